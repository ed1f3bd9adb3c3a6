#include "store/home.h"

#include "base/fd.h"
#include "base/ids.h"
#include "base/user_home.h"
#include "base/utf8.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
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

Result<fs::path> make_home_app_dir()
{
    auto home = user_home_dir();
    if (!home)
        return Fail("could not resolve home directory");
    auto dir = *home / ".tolk";
    if (!exists_quietly(dir)) {
        auto legacy = *home / ".vellamont";
        if (exists_quietly(legacy) && ::rename(legacy.c_str(), dir.c_str()) != 0)
            return Fail::os_errno();
    }
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        return Fail::os(ec.value());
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

std::string display(fs::path const& path)
{
    return lossy_utf8(path.native());
}

} // namespace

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
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return stamp_from(st);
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
        return Fail::os(ec.value()).context("could not create " + display(dir));
    return dir;
}

Result<std::optional<IndexStamp>> write_atomic_stamped(fs::path const& path, std::string_view contents)
{
    auto tmp = path;
    tmp.replace_extension("json.tmp");
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return Fail::os_errno().context("could not write " + display(tmp));
    auto written = write_all(fd, contents);
    // Without this fsync a power cut after the rename can leave an empty
    // index, which the next edit would then rewrite as a single entry.
    if (written && ::fsync(fd) != 0)
        written = Fail::os_errno();
    std::optional<IndexStamp> stamp;
    if (written) {
        struct stat st {};
        if (::fstat(fd, &st) == 0)
            stamp = stamp_from(st);
    }
    ::close(fd);
    if (!written)
        return std::move(written).error().context("could not write " + display(tmp));
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        auto fail = Fail::os_errno();
        ::unlink(tmp.c_str());
        return std::move(fail).context("could not replace " + display(path));
    }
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
    auto cannot_open = [&](Fail fail) { return std::move(fail).context("could not open " + display(path)); };
    auto read = read_whole_file(path.native());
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
