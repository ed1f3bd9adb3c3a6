#pragma once
// The application home ~/.tolk and the file primitives every store file is
// built on: atomic whole-file writes, owner-only writes, JSON file reads.
#include "base/fail.h"
#include "base/fd.h"
#include "base/utf8.h"
#include "json/codec.h"

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace tolk::store {

namespace fs = std::filesystem;

// A path in a message: its bytes as UTF-8, any that are not as U+FFFD.
std::string display_path(fs::path const& path);

// Metadata of a file just written; the index cache compares it with the
// target's metadata to know the file is still the one it parsed.
struct IndexStamp {
    std::int64_t dev = 0;
    std::uint64_t ino = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_sec = 0;
    std::uint32_t mtime_nsec = 0;
    bool operator==(IndexStamp const&) const = default;
};

// A rename is durable only once the directory entry is on disk: without
// this a power cut can bring back the old file, or none. Best effort.
void sync_directory(fs::path const& dir);

// The stamp of `path` now; none when its metadata cannot be read.
std::optional<IndexStamp> stamp_of(fs::path const& path);

// ~/.tolk, resolved once per process (moving ~/.vellamont into place the
// first time); a failed resolution is retried by the next call.
asio::awaitable<Result<fs::path>> get_home_app_dir();
// Creates `name` (and parents) under the home on every call.
asio::awaitable<Result<fs::path>> app_subdir(std::string name);

// Whole-file replacement through a fresh sibling `.<name>.<uuid>.tmp`, made
// with O_EXCL (so a link planted beside the target is never written
// through) and renamed over the target. The data is synced before the
// rename and the directory after it, so a power cut leaves the old file or
// the new one, never an empty one. A failed write removes its temporary.
asio::awaitable<Result<std::optional<IndexStamp>>> write_atomic_stamped(fs::path path, std::string contents);
asio::awaitable<Result<void>> write_atomic(fs::path path, std::string contents);

// A fresh temporary's name beside `path`, of the form the writes above use
// (`.<name>.<uuid>.tmp`): what a kill leaves under it, the start-up sweep
// removes, as long as the writer holds an flock on it while it writes.
fs::path atomic_temp_beside(fs::path const& path);
// Creates such a temporary beside `path`, named in `tmp`, and returns it
// open for writing with the flock held: a sweep that found it between the
// create and the lock, and removed it, is met by making another.
Fd create_locked_temp(fs::path const& path, fs::path& tmp);
// Whether `name` is a temporary of the writes above (or the fixed
// `<stem>.json.tmp` of earlier versions).
bool is_atomic_temp_name(std::string_view name);
// Start-up: removes the temporaries that writes cut short left in `dir`:
// only regular files of those names that no live write holds (a write keeps
// an flock on its temporary); links are left alone, never followed.
void sweep_atomic_temps(fs::path const& dir);
// The folder of the home where the git views keep each repository's last
// snapshot index (it writes them in the form above).
inline constexpr char const* GIT_INDEXES = "git-indexes";
// The same for the home, its `sessions` folder, where the store writes, and
// GIT_INDEXES.
void sweep_home_temps();

// The store's message with the system's reason after it ("could not write
// X: No space left on device"): the front end shows the outermost message
// alone, and without its reason a user cannot tell a full disk from a
// missing folder.
Fail with_cause(std::string outer, Fail const& cause);

// Files under the home are opened without following a final link: a link
// planted there would turn a write, a read or an append into one outside.
// `flags` get O_NOFOLLOW and O_CLOEXEC; a link fails with ELOOP.
Result<Fd> open_nofollow(fs::path const& path, int flags, mode_t mode = 0666);
// A store file: opened as above and with O_NONBLOCK, so that a FIFO in its
// place answers at once instead of waiting for a writer for good, and
// refused unless it is a regular file ("<path> is not a regular file";
// "<path> is a link, and links are not followed"). A missing file keeps
// the system's ENOENT.
Result<Fd> open_regular(fs::path const& path, int flags, mode_t mode = 0666);
// The whole file the same way; none when it does not exist.
Result<std::optional<std::string>> read_file_nofollow(fs::path const& path, base::BufferPages pages = base::BufferPages::Huge);

// An exclusive flock on `<file>.lock` beside a store file, held across one
// read-modify-write of it: two processes on one home (the window and a
// tolk-invoke, or two tolk-invoke) then never lose each other's edits. The
// in-process lock of the file is taken first, so only one task of a
// process waits here. The lock file also counts the writes made under it,
// which tells a cache of the file that another process wrote it.
class FileLock {
public:
    FileLock() = default;
    explicit FileLock(Fd fd) : m_fd(std::move(fd)) {}
    // Writes counted so far.
    std::uint64_t writes() const;
    // After the rename: one write more.
    void count_write();
    // The lock goes with the descriptor.
    void release() { m_fd.reset(); }

private:
    Fd m_fd;
};
// An edit waits this long for another process's lock, then gives up with
// "could not lock <file>: another Tolk process (pid N) has held it …";
// after a second of waiting it says on stderr who holds it.
inline constexpr std::chrono::milliseconds LOCK_WAIT_LIMIT { 10'000 };
// No: fail at once while another process holds it (start-up upkeep, which
// the next start does again).
enum class LockWait : std::uint8_t { Bounded, No };
// Waits on the blocking pool while another process holds it. "could not
// lock <file>" over the reason.
// `until`: the bound of an edit that has waited already (for its turn in
// the process): it gives up then, LOCK_WAIT_LIMIT after it was asked, not
// after it reached this lock.
asio::awaitable<Result<FileLock>> lock_beside(fs::path file, LockWait wait = LockWait::Bounded,
    std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);
// "could not lock <lock>: another Tolk process (pid N) has held it for
// more than 10 s; the change was not made".
Fail lock_wait_failure(fs::path const& lock);
Result<FileLock> lock_beside_blocking(fs::path const& file);
// The writes counted beside `file`, read without the lock; 0 when nothing
// was counted yet.
std::uint64_t writes_beside(fs::path const& file);
// The lock file of `file`.
fs::path lock_path_of(fs::path const& file);
// The desktop application holds an flock on this file of the home for as
// long as it runs (one window per home).
inline constexpr char const* APP_LOCK_NAME = "app.lock";
// The process holding an flock on `file` (from /proc/locks), or none.
std::optional<pid_t> flock_holder(fs::path const& file);

// Removes `path` (a file, a link or a whole folder) only when it is really
// inside `home`: every folder on the way from the home is opened without
// following a link, so a linked folder on the way leaves the path alone and
// fails with the system's error (ELOOP or ENOTDIR). A link at the end, or
// inside a removed folder, goes as a link. A missing path is no error.
Result<void> remove_inside(fs::path const& home, fs::path const& path);

// Owner-only replacement through a uniquely named 0600 sibling; fails with
// the bare operating-system error of the failed step. Blocks the caller.
Result<void> write_private_atomic(fs::path const& path, std::string_view bytes);

// The text of a JSON file; none when it is missing or only whitespace.
// "could not open <path>" when it cannot be read or is not UTF-8.
asio::awaitable<Result<std::optional<std::string>>> read_json_text(fs::path path);

// A missing or blank file reads as T's default; "could not parse <path>"
// over the reader's message otherwise.
template<class T>
Result<T> read_json_blocking(fs::path const& path);

template<class T>
asio::awaitable<Result<T>> read_json(fs::path path)
{
    co_return read_json_blocking<T>(path);
}

// Blocking cores of the above, for code already on the blocking pool.
namespace sync {
Result<fs::path> get_home_app_dir();
Result<fs::path> app_subdir(std::string_view name);
Result<std::optional<IndexStamp>> write_atomic_stamped(fs::path const& path, std::string_view contents);
Result<void> write_atomic(fs::path const& path, std::string_view contents);
Result<std::optional<std::string>> read_json_text(fs::path const& path);
}

// Session ids become file names under the home and agents' option values
// (`--session-id ID`): only the UUID text the front end and uuid_v4 make,
// so no id reaches outside the home, reads as an option ("--") or names a
// second log for one session (its upper-case twin).
Result<void> check_session_id(std::string_view id);
// A refused id is quoted up to this many bytes in the error.
constexpr std::size_t SESSION_ID_MAX = 64;

// Tests only: forgets the resolved home so the next call resolves afresh.
void forget_home_app_dir_for_tests();

} // namespace tolk::store

template<class T>
tolk::Result<T> tolk::store::read_json_blocking(fs::path const& path)
{
    auto text = TRY(sync::read_json_text(path));
    if (!text)
        return T {};
    auto decoded = json::decode<T>(*text);
    if (!decoded)
        return std::move(decoded).error().context("could not parse " + lossy_utf8(path.native()));
    return decoded;
}
