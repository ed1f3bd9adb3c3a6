#include "workspace/docs.h"

#include "base/fd.h"
#include "base/ids.h"
#include "base/utf8.h"
#include "rt/async.h"
#include "rt/sync.h"
#include "store/home.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <algorithm>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace tolk::workspace::docs {

namespace fs = std::filesystem;

namespace {

Fail os_message(int err)
{
    return Fail(std::strerror(err));
}

// Everything but the access kinds (open, read, close without writing).
constexpr std::uint32_t WATCH_MASK = IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO
    | IN_DELETE_SELF | IN_MOVE_SELF;

// One inotify instance and its reader thread per scope. Dropping it stops
// the thread before the handler's map goes away.
class Watcher {
public:
    static Result<std::unique_ptr<Watcher>> create(DocChanged emit, std::unordered_map<std::string, std::string> map)
    {
        std::unique_ptr<Watcher> w(new Watcher());
        w->emit = std::move(emit);
        w->map = std::move(map);
        w->inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (w->inotify < 0)
            return os_message(errno);
        w->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (w->wake < 0)
            return os_message(errno);
        return w;
    }

    Result<void> watch(std::string const& dir)
    {
        int wd = ::inotify_add_watch(inotify, dir.c_str(), WATCH_MASK | IN_ONLYDIR);
        if (wd < 0)
            return os_message(errno);
        dirs[wd] = dir;
        return {};
    }

    void start()
    {
        thread = std::thread([this] { run(); });
    }

    ~Watcher()
    {
        if (thread.joinable()) {
            std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
            thread.join();
        }
        if (inotify >= 0)
            ::close(inotify);
        if (wake >= 0)
            ::close(wake);
    }

private:
    Watcher() = default;

    void run()
    {
        alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
        pollfd fds[2] = { { inotify, POLLIN, 0 }, { wake, POLLIN, 0 } };
        for (;;) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (fds[1].revents)
                return;
            auto n = ::read(inotify, buffer, sizeof buffer);
            if (n <= 0)
                continue;
            for (char* p = buffer; p < buffer + n;) {
                auto* e = reinterpret_cast<inotify_event*>(p);
                p += sizeof(inotify_event) + e->len;
                if (e->mask & IN_Q_OVERFLOW)
                    continue;
                auto dir = dirs.find(e->wd);
                if (dir == dirs.end())
                    continue;
                std::string path = e->len ? dir->second + "/" + e->name : dir->second;
                if (auto hit = map.find(path); hit != map.end())
                    emit(hit->second);
            }
        }
    }

    DocChanged emit;
    std::unordered_map<std::string, std::string> map;
    std::unordered_map<int, std::string> dirs;
    int inotify = -1;
    int wake = -1;
    std::thread thread;
};

std::mutex WATCH_MUTEX;
std::map<std::string, std::unique_ptr<Watcher>> WATCH;

std::optional<std::string> resolved_path(fs::path const& p)
{
    std::error_code ec;
    auto c = fs::canonical(p, ec);
    if (ec)
        return std::nullopt;
    return c.string();
}

// One lock per document, by its canonical path (its links and its target
// alike): a save's check of `expect` and its write are one step, so of two
// saves that saw the same text one writes and the other finds it stale, and
// saves of one document land one after the other, in the order they queue.
std::mutex SAVE_LOCKS_MUTEX;
std::map<std::string, std::weak_ptr<rt::AsyncMutex>> SAVE_LOCKS;

std::shared_ptr<rt::AsyncMutex> save_lock(std::string const& document)
{
    std::lock_guard lock(SAVE_LOCKS_MUTEX);
    std::erase_if(SAVE_LOCKS, [](auto const& entry) { return entry.second.expired(); });
    auto& slot = SAVE_LOCKS[document];
    auto held = slot.lock();
    if (!held) {
        held = std::make_shared<rt::AsyncMutex>();
        slot = held;
    }
    return held;
}

enum class SaveWay { Replace, InPlace };

// A rename puts a new file in the document's place: its other hard links
// keep the old text, and a folder the user may not write refuses the new
// entry, so a writable document there could not be saved at all. Asked
// with the effective ids, as the rename would be (root may write any folder).
SaveWay save_way(struct stat const& st, fs::path const& folder)
{
    if (st.st_nlink == 1 && ::faccessat(AT_FDCWD, folder.c_str(), W_OK, AT_EACCESS) == 0)
        return SaveWay::Replace;
    return SaveWay::InPlace;
}

std::mutex FAULT_MUTEX;
std::optional<WriteFault> FAULT;

// Writes the document's bytes at `offset`, stopping where a test asked.
Result<void> write_doc_bytes(int fd, std::string_view bytes, off_t offset)
{
    std::optional<WriteFault> fault;
    {
        std::lock_guard lock(FAULT_MUTEX);
        fault = FAULT;
    }
    std::size_t end = bytes.size();
    if (fault)
        end = std::min(end, fault->after_bytes);
    for (std::size_t done = 0; done < end;) {
        auto n = ::pwrite(fd, bytes.data() + done, end - done, offset + off_t(done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return os_message(errno);
        }
        done += std::size_t(n);
    }
    if (fault && end < bytes.size()) {
        {
            std::lock_guard lock(FAULT_MUTEX);
            FAULT.reset(); // one fault: the old text put back after it goes in whole
        }
        if (fault->then == WriteFault::Then::Kill)
            ::raise(SIGKILL);
        return os_message(EIO);
    }
    return {};
}

// `bytes` as the whole content of the open file, on disk before it returns.
Result<void> overwrite(int fd, std::string_view bytes)
{
    TRY(write_doc_bytes(fd, bytes, 0));
    if (::ftruncate(fd, off_t(bytes.size())) != 0 || ::fsync(fd) != 0)
        return os_message(errno);
    return {};
}

// Saves' own temporary names: "<document>.tolk-save-<uuid>". While a save
// lives it holds an flock on its file, so one no process holds is left by a
// kill and can go.
constexpr std::string_view TEMP_MARK = ".tolk-save-";
constexpr std::size_t UUID_TEXT_BYTES = 36;

bool is_save_temp_name(std::string_view name)
{
    if (name.size() <= TEMP_MARK.size() + UUID_TEXT_BYTES)
        return false;
    auto mark = name.size() - UUID_TEXT_BYTES - TEMP_MARK.size();
    return name.substr(mark, TEMP_MARK.size()) == TEMP_MARK && is_uuid_text(name.substr(mark + TEMP_MARK.size()));
}

// Removes `path` when it is a regular file no live save holds.
bool remove_if_abandoned(fs::path const& path)
{
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        return false;
    return ::unlink(path.c_str()) == 0;
}

// Saved through a sibling and a rename so a failed write (a full disk)
// never leaves the document half written. The sibling sits beside the
// link's target, so a symbolic link keeps pointing at the document, and
// takes over its owner and then its mode: a chown clears the set-user-ID bit.
// It is made unnamed (O_TMPFILE) and named only just before the rename, so
// a kill mostly leaves nothing behind; a name left by one goes at the next
// save or watch of the folder.
Result<SaveOutcome> replace_by_rename(std::string const& target, struct stat const& st, std::string const& text)
{
    auto folder = fs::path(target).parent_path();
    sweep_save_temps(folder.string());
    auto tmp = target + std::string(TEMP_MARK) + uuid_v7();
    bool named = false;
    Fd fd(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (!fd) {
        fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!fd)
            return os_message(errno);
        named = true;
    }
    auto fail_with = [&](Fail fail) -> Result<SaveOutcome> {
        if (named)
            ::unlink(tmp.c_str());
        return fail;
    };
    if (::flock(fd.get(), LOCK_EX) != 0)
        return fail_with(os_message(errno));
    [[maybe_unused]] int owned = ::fchown(fd.get(), st.st_uid, st.st_gid);
    if (::fchmod(fd.get(), st.st_mode & 07777) != 0)
        return fail_with(os_message(errno));
    if (auto w = write_doc_bytes(fd.get(), text, 0); !w)
        return fail_with(std::move(w).error());
    if (::fsync(fd.get()) != 0)
        return fail_with(os_message(errno));
    if (!named) {
        auto proc = "/proc/self/fd/" + std::to_string(fd.get());
        if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, tmp.c_str(), AT_SYMLINK_FOLLOW) != 0)
            return os_message(errno);
        named = true;
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0)
        return fail_with(os_message(errno));
    fd.reset();
    store::sync_directory(folder);
    return SaveOutcome::Saved;
}

// ---- in-place saves and their journal ----
//
// A save in place cannot be atomic, so the old text goes first into a
// journal under ~/.tolk/saves; the journal goes once the new text is on
// disk. One a kill left behind is settled at the next start: the old text
// comes back when the document holds what the interrupted write makes of
// it, a prefix of the new text over the old.

constexpr std::string_view JOURNAL_MAGIC = "tolk-save 1\n";
constexpr std::string_view JOURNAL_DONE = ".save";
constexpr std::string_view JOURNAL_PART = ".part";

struct Journal {
    std::string path;
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::string old_text;
    std::string new_text;
};

std::string encode(Journal const& j)
{
    std::string out(JOURNAL_MAGIC);
    out += std::to_string(j.dev) + " " + std::to_string(j.ino) + " " + std::to_string(j.path.size()) + " "
        + std::to_string(j.old_text.size()) + " " + std::to_string(j.new_text.size()) + "\n";
    return out + j.path + j.old_text + j.new_text;
}

std::optional<Journal> decode(std::string_view bytes)
{
    if (!bytes.starts_with(JOURNAL_MAGIC))
        return std::nullopt;
    bytes.remove_prefix(JOURNAL_MAGIC.size());
    auto line_end = bytes.find('\n');
    if (line_end == std::string_view::npos)
        return std::nullopt;
    std::string line(bytes.substr(0, line_end));
    unsigned long long dev = 0, ino = 0, path_len = 0, old_len = 0, new_len = 0;
    char extra = 0;
    if (std::sscanf(line.c_str(), "%llu %llu %llu %llu %llu%c", &dev, &ino, &path_len, &old_len, &new_len, &extra) != 5)
        return std::nullopt;
    bytes.remove_prefix(line_end + 1);
    if (path_len > bytes.size() || old_len > bytes.size() - path_len || new_len != bytes.size() - path_len - old_len)
        return std::nullopt;
    return Journal { .path = std::string(bytes.substr(0, path_len)), .dev = dev, .ino = ino,
        .old_text = std::string(bytes.substr(path_len, old_len)), .new_text = std::string(bytes.substr(path_len + old_len)) };
}

// What a write of `new_text` over `old_text` from the start, cut short
// anywhere before its truncation, can leave: new_text[0, k) + old_text[k, ...).
bool is_interrupted_write(std::string_view now, std::string_view old_text, std::string_view new_text)
{
    std::size_t prefix = 0;
    while (prefix < now.size() && prefix < new_text.size() && now[prefix] == new_text[prefix])
        ++prefix;
    if (now.size() == old_text.size())
        return now.substr(prefix) == old_text.substr(prefix);
    return now.size() > old_text.size() && prefix == now.size();
}

Result<std::string> read_fd_capped(int fd, std::uint64_t cap)
{
    auto bytes = TRY(read_at_most(fd, cap, ReadFrom::Start, &os_message));
    if (!bytes)
        return Fail(std::string(TOO_LARGE));
    return std::move(*bytes);
}

// The journal, whole and synced, under its final name; its descriptor
// keeps the flock that tells a concurrent start it is in use.
Result<Fd> write_journal(fs::path const& dir, std::string const& id, Journal const& journal)
{
    auto part = dir / (id + std::string(JOURNAL_PART));
    auto done = dir / (id + std::string(JOURNAL_DONE));
    Fd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd)
        return os_message(errno);
    auto written = ::flock(fd.get(), LOCK_EX) == 0 ? write_all(fd.get(), encode(journal), &os_message) : os_message(errno);
    if (written && ::fsync(fd.get()) != 0)
        written = os_message(errno);
    if (written && ::rename(part.c_str(), done.c_str()) != 0)
        written = os_message(errno);
    if (!written) {
        ::unlink(part.c_str());
        return std::move(written).error();
    }
    store::sync_directory(dir);
    return fd;
}

// The same inode keeps its links, mode and owner. The file is never
// truncated before the new text is written, and a failed write puts the
// old text back; should that fail as well, the journal keeps it.
Result<SaveOutcome> write_in_place(std::string const& target, std::string const& text)
{
    Fd fd(::open(target.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd)
        return os_message(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return os_message(errno);
    auto old_text = TRY(read_fd_capped(fd.get(), DOC_CAP));
    auto dir = store::sync::app_subdir(SAVES_DIR);
    if (!dir)
        return Fail(dir.error().chain());
    auto id = uuid_v7();
    auto journal_path = *dir / (id + std::string(JOURNAL_DONE));
    auto journal = TRY(write_journal(*dir, id,
        { .path = target, .dev = std::uint64_t(st.st_dev), .ino = std::uint64_t(st.st_ino), .old_text = old_text, .new_text = text }));
    if (auto w = overwrite(fd.get(), text); !w) {
        if (overwrite(fd.get(), old_text))
            ::unlink(journal_path.c_str());
        return std::move(w).error();
    }
    ::unlink(journal_path.c_str());
    return SaveOutcome::Saved;
}

// One journal left by an interrupted save: settled, or kept when the
// document holds something else and the old text would have nowhere else.
void settle_journal(fs::path const& path)
{
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        return; // a save of another process still runs
    auto name = path.filename().native();
    if (name.ends_with(JOURNAL_PART)) {
        ::unlink(path.c_str()); // the document was not touched yet
        return;
    }
    if (!name.ends_with(JOURNAL_DONE))
        return;
    auto bytes = read_fd_capped(fd.get(), 2 * DOC_CAP + 8192);
    auto journal = bytes ? decode(*bytes) : std::nullopt;
    if (!journal) {
        std::fprintf(stderr, "[docs] unreadable save journal kept: %s\n", path.c_str());
        return;
    }
    Fd doc(::open(journal->path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!doc || ::fstat(doc.get(), &st) != 0 || std::uint64_t(st.st_dev) != journal->dev
        || std::uint64_t(st.st_ino) != journal->ino) {
        ::unlink(path.c_str()); // gone or replaced since: not ours to write
        return;
    }
    auto now = read_fd_capped(doc.get(), std::max(journal->old_text.size(), journal->new_text.size()));
    if (now && *now == journal->new_text) {
        ::unlink(path.c_str());
        return;
    }
    if (!now || !is_interrupted_write(*now, journal->old_text, journal->new_text)) {
        std::fprintf(stderr, "[docs] %s changed after an interrupted save; its earlier text is kept in %s\n",
            journal->path.c_str(), path.c_str());
        return;
    }
    if (auto restored = overwrite(doc.get(), journal->old_text); !restored) {
        std::fprintf(stderr, "[docs] could not restore %s: %s\n", journal->path.c_str(), restored.error().text().c_str());
        return;
    }
    ::unlink(path.c_str());
}

} // namespace

Result<std::uint64_t> file_len(std::string const& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return Fail(std::string(NO_FILE));
    if (!S_ISREG(st.st_mode))
        return Fail(std::string(NOT_A_FILE_SHOW));
    return std::uint64_t(st.st_size);
}

Result<std::string> read_capped(std::string const& path, std::uint64_t cap)
{
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return os_message(errno);
    auto bytes = TRY(read_at_most(fd.get(), cap, ReadFrom::Position, &os_message));
    if (!bytes)
        return Fail(std::string(TOO_LARGE));
    return std::move(*bytes);
}

Result<std::string> read_file_capped(std::string const& path, std::uint64_t cap)
{
    auto size = TRY(file_len(path));
    if (size > cap)
        return Fail(std::string(TOO_LARGE));
    return read_capped(path, cap);
}

Result<std::string> read_doc_blocking(std::string const& path)
{
    auto bytes = TRY(read_file_capped(path, DOC_CAP));
    if (!is_valid_utf8(bytes))
        return Fail(std::string(NOT_UTF8));
    return bytes;
}

Result<SaveOutcome> save_doc_blocking(std::string const& path, std::string const& text, std::optional<std::string> const& expect)
{
    if (text.size() > DOC_CAP)
        return Fail(std::string(TOO_LARGE));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return Fail(std::string(NO_FILE));
    if (!S_ISREG(st.st_mode))
        return Fail(std::string(NOT_A_FILE_SAVE));
    if (expect) {
        auto current = TRY(read_capped(path, DOC_CAP));
        if (current != *expect)
            return SaveOutcome::Stale;
    }
    auto target = resolved_path(path);
    if (!target)
        return Fail(std::string(NO_FILE));
    if (save_way(st, fs::path(*target).parent_path()) == SaveWay::InPlace)
        return write_in_place(*target, text);
    return replace_by_rename(*target, st, text);
}

asio::awaitable<Result<std::string>> read_doc(std::string path)
{
    co_return co_await rt::run_blocking([&] { return read_doc_blocking(path); });
}

asio::awaitable<Result<SaveOutcome>> save_doc(std::string path, std::string text, std::optional<std::string> expect)
{
    // A path that does not resolve has nothing to lock: the save refuses it.
    auto document = co_await rt::run_blocking([&] { return resolved_path(path); });
    std::shared_ptr<rt::AsyncMutex> lock;
    rt::AsyncMutex::Guard guard;
    if (document) {
        lock = save_lock(*document);
        guard = co_await lock->lock();
    }
    co_return co_await rt::run_blocking([&] { return save_doc_blocking(path, text, expect); });
}

void set_write_fault_for_tests(std::optional<WriteFault> fault)
{
    std::lock_guard lock(FAULT_MUTEX);
    FAULT = fault;
}

void sweep_save_temps(std::string const& folder)
{
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (is_save_temp_name(it->path().filename().native()))
            remove_if_abandoned(it->path());
    }
}

void recover_saves()
{
    auto dir = store::sync::get_home_app_dir();
    if (!dir)
        return;
    std::error_code ec;
    for (auto it = fs::directory_iterator(*dir / SAVES_DIR, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        settle_journal(it->path());
}

Result<void> watch_docs(DocChanged emit, std::string const& scope, std::vector<std::string> const& paths)
{
    std::lock_guard lock(WATCH_MUTEX);
    if (paths.empty()) {
        WATCH.erase(scope);
        return {};
    }
    std::vector<std::string> dirs;
    std::unordered_map<std::string, std::string> map;
    auto add_dir = [&](std::string const& d) {
        if (std::find(dirs.begin(), dirs.end(), d) == dirs.end())
            dirs.push_back(d);
    };
    for (auto const& p : paths) {
        auto c = resolved_path(p);
        if (!c)
            continue;
        fs::path cp(*c);
        if (!cp.has_parent_path() || cp.parent_path() == cp)
            continue;
        add_dir(cp.parent_path().string());
        fs::path given(p);
        if (given.has_parent_path() && given.has_filename()) {
            if (auto d = resolved_path(given.parent_path())) {
                add_dir(*d);
                map[(fs::path(*d) / given.filename()).string()] = p;
            }
        }
        map[*c] = p;
    }
    for (auto const& d : dirs)
        sweep_save_temps(d);
    auto watcher = TRY(Watcher::create(std::move(emit), std::move(map)));
    for (auto const& d : dirs)
        TRY(watcher->watch(d));
    watcher->start();
    WATCH[scope] = std::move(watcher);
    return {};
}

} // namespace tolk::workspace::docs
