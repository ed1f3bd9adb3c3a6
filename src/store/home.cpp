#include "store/home.h"

#include "base/fd.h"
#include "base/ids.h"
#include "base/user_home.h"
#include "base/utf8.h"
#include "rt/async.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <pwd.h>
#include <vector>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace tolk::store {

namespace {

std::mutex DIR_MUTEX;
std::optional<fs::path> DIR;

bool exists_quietly(fs::path const& path)
{
    std::error_code ec;
    return fs::exists(path, ec);
}

std::string mode_text(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", unsigned(mode & 07777));
    return text;
}

std::string account_of(uid_t uid)
{
    std::string text = "uid " + std::to_string(uid);
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
        return std::string(found->pw_name) + " (" + text + ")";
    return text;
}

// A home that was there before this process: the owner-only repair below
// cannot make another account's folder ours, nor undo what others could
// already put into a folder they could write.
Result<void> check_found_home(fs::path const& dir, struct stat const& st)
{
    if (st.st_uid != ::geteuid())
        return Fail(display_path(dir) + " belongs to " + account_of(st.st_uid) + ", not to " + account_of(::geteuid())
            + "; Tolk keeps its sessions and keys only in a folder of this account's own.");
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return Fail(display_path(dir) + " is mode " + mode_text(st.st_mode) + ": other accounts can change what Tolk keeps there. Run `chmod 700 "
            + display_path(dir) + "` and start again.");
    return {};
}

Result<fs::path> make_home_app_dir()
{
    auto home = user_home_dir();
    if (!home)
        return Fail("could not resolve home directory");
    auto dir = *home / ".tolk";
    if (!exists_quietly(dir)) {
        auto legacy = *home / ".vellamont";
        if (exists_quietly(legacy) && ::rename(legacy.c_str(), dir.c_str()) != 0)
            return with_cause("could not move " + display_path(legacy) + " to " + display_path(dir), Fail::os_errno());
    }
    struct stat st {};
    bool found = ::stat(dir.c_str(), &st) == 0;
    if (found && !S_ISDIR(st.st_mode))
        return Fail(display_path(dir) + (S_ISREG(st.st_mode) ? " is a file, not a folder" : " is not a folder"));
    if (found) {
        TRY(check_found_home(dir, st));
    } else {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec)
            return with_cause("could not create " + display_path(dir), Fail::os(ec.value()));
    }
    // The socket server refuses a home that group or others can enter.
    if (::chmod(dir.c_str(), 0700) != 0)
        std::fprintf(stderr, "[app dir permissions err] %s\n", Fail::os_errno().chain().c_str());
    return dir;
}

IndexStamp stamp_from(struct stat const& st)
{
    return {
        .dev = std::int64_t(st.st_dev),
        .ino = std::uint64_t(st.st_ino),
        .size = std::uint64_t(st.st_size),
        .mtime_sec = std::int64_t(st.st_mtim.tv_sec),
        .mtime_nsec = std::uint32_t(st.st_mtim.tv_nsec),
    };
}

} // namespace

std::string display_path(fs::path const& path)
{
    return lossy_utf8(path.native());
}

// By the time the directory is synced the new file is in place, so a
// failure here is not reported as a failed write.
void sync_directory(fs::path const& dir)
{
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

std::optional<IndexStamp> stamp_of(fs::path const& path)
{
    // lstat: a link in the file's place is no file this process wrote.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return std::nullopt;
    return stamp_from(st);
}

namespace {

constexpr std::string_view TEMP_SUFFIX = ".tmp";
// What earlier versions named every temporary: `<stem>.json.tmp`.
constexpr std::string_view FIXED_TEMP_SUFFIX = ".json.tmp";
constexpr std::size_t UUID_TEXT_BYTES = 36;

bool is_directory_nofollow(int dir, char const* name)
{
    struct stat st {};
    return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Removes the entry `name` of the open folder `dir`, a folder with all it
// holds; nothing is followed, so a link goes as a link.
Result<void> remove_entry_at(int dir, char const* name)
{
    if (!is_directory_nofollow(dir, name)) {
        if (::unlinkat(dir, name, 0) != 0 && errno != ENOENT)
            return Fail::os_errno();
        return {};
    }
    int sub = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0)
        return errno == ENOENT ? Result<void>() : Fail::os_errno();
    ::DIR* listing = ::fdopendir(sub);
    if (!listing) {
        auto fail = Fail::os_errno();
        ::close(sub);
        return fail;
    }
    Result<void> outcome;
    while (auto* entry = ::readdir(listing)) {
        std::string_view entry_name = entry->d_name;
        if (entry_name == "." || entry_name == "..")
            continue;
        outcome = remove_entry_at(sub, entry->d_name);
        if (!outcome)
            break;
    }
    ::closedir(listing);
    if (!outcome)
        return outcome;
    if (::unlinkat(dir, name, AT_REMOVEDIR) != 0 && errno != ENOENT)
        return Fail::os_errno();
    return {};
}

} // namespace

Fail with_cause(std::string outer, Fail const& cause)
{
    return Fail(outer + ": " + cause.chain(), cause.kind());
}

Result<Fd> open_nofollow(fs::path const& path, int flags, mode_t mode)
{
    Fd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd)
        return Fail::os_errno();
    return fd;
}

namespace {

// What is in the place of a store file, when it is not a regular file.
std::optional<Fail> odd_file(fs::path const& path, struct stat const& st)
{
    if (S_ISREG(st.st_mode))
        return std::nullopt;
    if (S_ISLNK(st.st_mode))
        return Fail(display_path(path) + " is a link, and links are not followed");
    return Fail(display_path(path) + " is not a regular file");
}

} // namespace

Result<Fd> open_regular(fs::path const& path, int flags, mode_t mode)
{
    Fd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
    struct stat st {};
    if (!fd) {
        int error = errno;
        // A link (ELOOP), a socket or a FIFO without a reader (ENXIO), a
        // folder opened for writing (EISDIR): say what is there.
        if (error != ENOENT && ::lstat(path.c_str(), &st) == 0)
            if (auto odd = odd_file(path, st))
                return *odd;
        return Fail::os(error);
    }
    if (::fstat(fd.get(), &st) != 0)
        return Fail::os_errno();
    if (auto odd = odd_file(path, st))
        return *odd;
    return fd;
}

Result<std::optional<std::string>> read_file_nofollow(fs::path const& path, base::BufferPages pages)
{
    auto fd = open_regular(path, O_RDONLY);
    if (!fd) {
        if (fd.error().os_error() == ENOENT)
            return std::optional<std::string>();
        return std::move(fd).error();
    }
    return read_at_most(fd->get(), SIZE_MAX, ReadFrom::Position, &Fail::os, pages);
}

std::uint64_t FileLock::writes() const
{
    std::uint64_t count = 0;
    if (::pread(m_fd.get(), &count, sizeof count, 0) != sizeof count)
        return 0;
    return count;
}

void FileLock::count_write()
{
    std::uint64_t count = writes() + 1;
    // Not synced: the count only has to outlive the processes that cache
    // the file, not a power cut.
    [[maybe_unused]] auto n = ::pwrite(m_fd.get(), &count, sizeof count, 0);
}

fs::path lock_path_of(fs::path const& file)
{
    auto lock = file;
    lock += ".lock";
    return lock;
}

namespace {

Result<Fd> open_lock_file(fs::path const& lock)
{
    auto fd = open_regular(lock, O_RDWR | O_CREAT, 0600);
    if (!fd)
        return with_cause("could not lock " + display_path(lock), fd.error());
    return fd;
}

} // namespace

namespace {

// Another process's edit of a store file takes milliseconds: one that waits
// this long says who holds the lock, and gives up after the bound (a
// stopped or hung process must not freeze every edit behind it).
constexpr auto LOCK_NOTICE_AFTER = std::chrono::seconds(1);

std::string holder_text(fs::path const& lock)
{
    if (auto pid = flock_holder(lock))
        return "another Tolk process (pid " + std::to_string(*pid) + ")";
    return "another process";
}

// Blocking: the exclusive flock on `fd` (the lock file `lock`), polled, so
// that the wait can end at `limit`; none means no bound.
Result<void> wait_for_lock(int fd, fs::path const& lock, std::optional<std::chrono::milliseconds> limit)
{
    auto began = std::chrono::steady_clock::now();
    bool said = false;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            if (said)
                std::fprintf(stderr, "[store] got the lock %s\n", display_path(lock).c_str());
            return {};
        }
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return with_cause("could not lock " + display_path(lock), Fail::os_errno());
        auto waited = std::chrono::steady_clock::now() - began;
        if (limit && waited >= *limit)
            return lock_wait_failure(lock);
        if (!said && waited >= LOCK_NOTICE_AFTER) {
            said = true;
            std::fprintf(stderr, "[store] waiting for the lock %s: %s holds it\n", display_path(lock).c_str(),
                holder_text(lock).c_str());
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

} // namespace

Fail lock_wait_failure(fs::path const& lock)
{
    return Fail("could not lock " + display_path(lock) + ": " + holder_text(lock) + " has held it for more than "
        + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(LOCK_WAIT_LIMIT).count())
        + " s; the change was not made");
}

Result<FileLock> lock_beside_blocking(fs::path const& file)
{
    auto lock = lock_path_of(file);
    auto fd = TRY(open_lock_file(lock));
    TRY(wait_for_lock(fd.get(), lock, LOCK_WAIT_LIMIT));
    return FileLock(std::move(fd));
}

asio::awaitable<Result<FileLock>> lock_beside(fs::path file, LockWait wait,
    std::optional<std::chrono::steady_clock::time_point> until)
{
    auto lock = lock_path_of(file);
    auto fd = open_lock_file(lock);
    if (!fd)
        co_return std::move(fd).error();
    if (::flock(fd->get(), LOCK_EX | LOCK_NB) == 0)
        co_return FileLock(std::move(*fd));
    if (errno != EWOULDBLOCK)
        co_return with_cause("could not lock " + display_path(lock), Fail::os_errno());
    if (wait == LockWait::No)
        co_return Fail(display_path(lock) + " is held by " + holder_text(lock));
    // Another process edits the file: wait off the I/O threads.
    int raw = fd->get();
    auto limit = LOCK_WAIT_LIMIT;
    if (until) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now());
        limit = std::max(left, std::chrono::milliseconds(0));
    }
    auto waited = co_await rt::run_blocking([raw, &lock, limit] { return wait_for_lock(raw, lock, limit); });
    if (!waited)
        co_return std::move(waited).error();
    co_return FileLock(std::move(*fd));
}

std::uint64_t writes_beside(fs::path const& file)
{
    auto fd = open_regular(lock_path_of(file), O_RDONLY);
    if (!fd)
        return 0;
    return FileLock(std::move(*fd)).writes();
}

namespace {

// The flock holder of the file `st` names in one listing of /proc/locks.
std::optional<pid_t> holder_listed(std::string_view listing, struct stat const& st)
{
    // "1: FLOCK  ADVISORY  WRITE 1234 fe:01:5678 0 EOF"; a waiter's line
    // has "->" after the number.
    while (!listing.empty()) {
        auto end = listing.find('\n');
        std::string line(listing.substr(0, end));
        listing.remove_prefix(end == std::string_view::npos ? listing.size() : end + 1);
        char kind[16] = {};
        int pid = 0;
        unsigned major_no = 0, minor_no = 0;
        unsigned long long inode = 0;
        if (std::sscanf(line.c_str(), "%*d: %15s %*s %*s %d %x:%x:%llu", kind, &pid, &major_no, &minor_no, &inode) != 5)
            continue;
        if (std::string_view(kind) == "FLOCK" && major_no == major(st.st_dev) && minor_no == minor(st.st_dev)
            && inode == st.st_ino)
            return pid_t(pid);
    }
    return std::nullopt;
}

} // namespace

std::optional<pid_t> flock_holder(fs::path const& file)
{
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0)
        return std::nullopt;
    // The kernel lists its locks a page per read(2), each read under its
    // lock of the list, the next going on by position: a lock let go
    // between two reads shifts the rest, so the listing can skip or end
    // before one held throughout (a quarter of the reads did, beside four
    // processes taking and letting go of 40 locks each). A listing that
    // ended inside its first page is whole; a longer one is read again
    // until it names the holder.
    constexpr int PASSES = 8;
    // Room for the longest line: a page's read that left less than this
    // unused may have stopped at the page, not at the end of the list.
    constexpr std::size_t LINE_ROOM = 256;
    auto const page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::string listing;
    char chunk[16384];
    for (int pass = 0; pass < PASSES; ++pass) {
        Fd locks(::open("/proc/locks", O_RDONLY | O_CLOEXEC));
        if (!locks)
            return std::nullopt;
        listing.clear();
        int reads = 0;
        for (;;) {
            auto n = ::read(locks.get(), chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return std::nullopt;
            if (n == 0)
                break;
            listing.append(chunk, static_cast<std::size_t>(n));
            ++reads;
        }
        if (auto holder = holder_listed(listing, st))
            return holder;
        if (reads == 0 || (reads == 1 && listing.size() + LINE_ROOM <= page))
            return std::nullopt;
    }
    return std::nullopt;
}

Result<void> remove_inside(fs::path const& home, fs::path const& path)
{
    auto relative = path.lexically_normal().lexically_relative(home.lexically_normal());
    if (relative.empty() || relative == "." || *relative.begin() == "..")
        return Fail(display_path(path) + " is not inside " + display_path(home));
    Fd dir(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir)
        return errno == ENOENT ? Result<void>() : Fail::os_errno();
    auto last = std::prev(relative.end());
    for (auto it = relative.begin(); it != last; ++it) {
        Fd next(::openat(dir.get(), it->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next)
            return errno == ENOENT ? Result<void>() : Fail::os_errno();
        dir = std::move(next);
    }
    return remove_entry_at(dir.get(), last->c_str());
}

bool is_atomic_temp_name(std::string_view name)
{
    if (name.ends_with(FIXED_TEMP_SUFFIX))
        return name.size() > FIXED_TEMP_SUFFIX.size();
    // ".<name>.<uuid>.tmp"
    if (!name.starts_with('.') || !name.ends_with(TEMP_SUFFIX))
        return false;
    auto core = name.substr(0, name.size() - TEMP_SUFFIX.size());
    if (core.size() < 1 + 1 + 1 + UUID_TEXT_BYTES)
        return false;
    return core[core.size() - UUID_TEXT_BYTES - 1] == '.' && is_uuid_text(core.substr(core.size() - UUID_TEXT_BYTES));
}

fs::path atomic_temp_beside(fs::path const& path)
{
    return path.parent_path() / ("." + path.filename().native() + "." + uuid_v4() + std::string(TEMP_SUFFIX));
}

Fd create_locked_temp(fs::path const& path, fs::path& tmp)
{
    for (;;) {
        tmp = atomic_temp_beside(path);
        Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!fd)
            return fd;
        ::flock(fd.get(), LOCK_EX);
        // The sweep unlinks only under the lock, so a name still linked now
        // stays ours.
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || st.st_nlink > 0)
            return fd;
    }
}

void sweep_atomic_temps(fs::path const& dir)
{
    Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder)
        return;
    int listed = ::dup(folder.get());
    ::DIR* listing = listed < 0 ? nullptr : ::fdopendir(listed);
    if (!listing) {
        if (listed >= 0)
            ::close(listed);
        return;
    }
    while (auto* entry = ::readdir(listing)) {
        if (!is_atomic_temp_name(entry->d_name))
            continue;
        Fd fd(::openat(folder.get(), entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
            continue; // a write of another process still runs
        ::unlinkat(folder.get(), entry->d_name, 0);
    }
    ::closedir(listing);
}

void sweep_home_temps()
{
    auto home = sync::get_home_app_dir();
    if (!home)
        return;
    sweep_atomic_temps(*home);
    sweep_atomic_temps(*home / "sessions");
    sweep_atomic_temps(*home / GIT_INDEXES);
}

namespace sync {

Result<fs::path> get_home_app_dir()
{
    std::lock_guard lock(DIR_MUTEX);
    if (DIR)
        return *DIR;
    auto made = make_home_app_dir();
    if (made)
        DIR = *made;
    return made;
}

Result<fs::path> app_subdir(std::string_view name)
{
    auto home = TRY(get_home_app_dir());
    auto dir = home / name;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        return with_cause("could not create " + display_path(dir), Fail::os(ec.value()));
    return dir;
}

Result<std::optional<IndexStamp>> write_atomic_stamped(fs::path const& path, std::string_view contents)
{
    // Locked until the rename: the start-up sweep of another process leaves
    // a locked temporary alone.
    fs::path tmp;
    Fd fd = create_locked_temp(path, tmp);
    if (!fd)
        return with_cause("could not write " + display_path(tmp), Fail::os_errno());
    auto fail_with = [&](std::string outer, Fail fail) -> Result<std::optional<IndexStamp>> {
        ::unlink(tmp.c_str());
        return with_cause(std::move(outer), fail);
    };
    auto written = write_all(fd.get(), contents);
    // Without this fsync a power cut after the rename can leave an empty
    // index, which the next edit would then rewrite as a single entry.
    if (written && ::fsync(fd.get()) != 0)
        written = Fail::os_errno();
    if (!written)
        return fail_with("could not write " + display_path(tmp), written.error());
    std::optional<IndexStamp> stamp;
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0)
        stamp = stamp_from(st);
    if (::rename(tmp.c_str(), path.c_str()) != 0)
        return fail_with("could not replace " + display_path(path), Fail::os_errno());
    fd.reset();
    sync_directory(path.parent_path());
    return stamp;
}

Result<void> write_atomic(fs::path const& path, std::string_view contents)
{
    TRY(write_atomic_stamped(path, contents));
    return {};
}

Result<std::optional<std::string>> read_json_text(fs::path const& path)
{
    auto cannot_open = [&](Fail fail) { return with_cause("could not open " + display_path(path), fail); };
    auto read = read_file_nofollow(path);
    if (!read)
        return cannot_open(std::move(read).error());
    if (!*read)
        return std::optional<std::string> {};
    auto& text = **read;
    if (!is_valid_utf8(text))
        return cannot_open(Fail("stream did not contain valid UTF-8"));
    if (text.find_first_not_of(" \t\r\n\f\v") == std::string::npos)
        return std::optional<std::string> {};
    return std::optional<std::string>(std::move(text));
}

} // namespace sync

Result<void> write_private_atomic(fs::path const& path, std::string_view bytes)
{
    auto tmp = path;
    tmp += ".tolk-" + uuid_v7();
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return Fail::os_errno();
    auto fail_with = [&](Fail fail) -> Result<void> {
        ::unlink(tmp.c_str());
        return fail;
    };
    auto written = write_all(fd, bytes);
    if (written && ::fsync(fd) != 0)
        written = Fail::os_errno();
    if (::close(fd) != 0 && written)
        written = Fail::os_errno();
    if (!written)
        return fail_with(std::move(written).error());
    if (::rename(tmp.c_str(), path.c_str()) != 0)
        return fail_with(Fail::os_errno());
    sync_directory(path.parent_path());
    return {};
}

Result<void> check_session_id(std::string_view id)
{
    if (!is_uuid_text(id))
        return Fail("not a valid session id: " + lossy_utf8(id.substr(0, SESSION_ID_MAX)));
    return {};
}

void forget_home_app_dir_for_tests()
{
    std::lock_guard lock(DIR_MUTEX);
    DIR.reset();
}

// The async forms: these calls are a few metadata operations and one small
// file each, so they run inline; callers with many files use the pool.
asio::awaitable<Result<fs::path>> get_home_app_dir()
{
    co_return sync::get_home_app_dir();
}

asio::awaitable<Result<fs::path>> app_subdir(std::string name)
{
    co_return sync::app_subdir(name);
}

asio::awaitable<Result<std::optional<IndexStamp>>> write_atomic_stamped(fs::path path, std::string contents)
{
    co_return sync::write_atomic_stamped(path, contents);
}

asio::awaitable<Result<void>> write_atomic(fs::path path, std::string contents)
{
    co_return sync::write_atomic(path, contents);
}

asio::awaitable<Result<std::optional<std::string>>> read_json_text(fs::path path)
{
    co_return sync::read_json_text(path);
}

} // namespace tolk::store
