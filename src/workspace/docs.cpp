#include "workspace/docs.h"

#include "base/fd.h"
#include "base/ids.h"
#include "base/utf8.h"
#include "rt/async.h"
#include "store/home.h"

#include <cerrno>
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

// The first read's buffer; it doubles up to the cap, so a small file costs
// no cap-sized allocation.
constexpr std::uint64_t FIRST_READ_BYTES = 65536;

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

// Saved through a sibling and a rename so a failed write (a full disk)
// never leaves the document half written. The sibling sits beside the
// link's target, so a symbolic link keeps pointing at the document, and
// takes over its owner and then its mode: a chown clears the set-user-ID bit.
Result<SaveOutcome> replace_by_rename(std::string const& target, struct stat const& st, std::string const& text)
{
    auto tmp = target + ".tolk-" + uuid_v7();
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd)
        return os_message(errno);
    auto fail_with = [&](Fail fail) -> Result<SaveOutcome> {
        fd.reset();
        ::unlink(tmp.c_str());
        return fail;
    };
    [[maybe_unused]] int owned = ::fchown(fd.get(), st.st_uid, st.st_gid);
    if (::fchmod(fd.get(), st.st_mode & 07777) != 0)
        return fail_with(os_message(errno));
    if (auto w = write_all(fd.get(), text, &os_message); !w)
        return fail_with(std::move(w).error());
    if (::fsync(fd.get()) != 0)
        return fail_with(os_message(errno));
    fd.reset();
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return os_message(err);
    }
    store::sync_directory(fs::path(target).parent_path());
    return SaveOutcome::Saved;
}

// The same inode keeps its links, mode and owner; a failed write can leave
// it half written, which the editor's copy can still put right.
Result<SaveOutcome> write_in_place(std::string const& target, std::string const& text)
{
    Fd fd(::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (!fd)
        return os_message(errno);
    auto written = write_all(fd.get(), text, &os_message);
    if (written && ::fsync(fd.get()) != 0)
        written = os_message(errno);
    if (!written)
        return std::move(written).error();
    return SaveOutcome::Saved;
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
    std::string out;
    out.resize(std::size_t(std::min<std::uint64_t>(cap + 1, FIRST_READ_BYTES)));
    std::size_t have = 0;
    for (;;) {
        if (have == out.size()) {
            if (have > cap)
                break;
            out.resize(std::size_t(std::min<std::uint64_t>(cap + 1, out.size() * 2)));
        }
        auto n = ::read(fd.get(), out.data() + have, out.size() - have);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return os_message(errno);
        }
        if (n == 0)
            break;
        have += std::size_t(n);
    }
    fd.reset();
    if (have > cap)
        return Fail(std::string(TOO_LARGE));
    out.resize(have);
    return out;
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
    co_return co_await rt::run_blocking([&] { return save_doc_blocking(path, text, expect); });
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
    auto watcher = TRY(Watcher::create(std::move(emit), std::move(map)));
    for (auto const& d : dirs)
        TRY(watcher->watch(d));
    watcher->start();
    WATCH[scope] = std::move(watcher);
    return {};
}

} // namespace tolk::workspace::docs
