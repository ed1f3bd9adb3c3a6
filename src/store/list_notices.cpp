#include "store/list_notices.h"

#include "base/fd.h"
#include "base/utf8.h"
#include "command/emit.h"
#include "store/home.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>

namespace tolk::store {

namespace {

constexpr char const* NOTICES_NAME = "rebuilt-notices.json";

std::string count(std::size_t n, char const* one, char const* many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// A few sentences each: a longer file is no list of them, and is not read.
constexpr std::uint64_t NOTICES_MAX_BYTES = 256 * 1024;
// The newest kept when many rebuilds came with no window to take them.
constexpr std::size_t NOTICES_KEPT = 16;

Result<fs::path> notices_path()
{
    auto dir = TRY(sync::app_subdir("sessions"));
    return dir / NOTICES_NAME;
}

Result<std::vector<std::string>> read_notices(fs::path const& path)
{
    auto fd = open_regular(path, O_RDONLY);
    if (!fd) {
        if (fd.error().os_error() == ENOENT)
            return std::vector<std::string>();
        return std::move(fd).error();
    }
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0)
        return Fail::os_errno();
    auto text = std::uint64_t(st.st_size) > NOTICES_MAX_BYTES ? std::optional<std::string>()
                                                               : TRY(read_at_most(fd->get(), NOTICES_MAX_BYTES));
    if (!text)
        return Fail(display_path(path) + " is larger than " + std::to_string(NOTICES_MAX_BYTES) + " bytes");
    if (!is_valid_utf8(*text))
        return Fail(display_path(path) + " is not UTF-8");
    if (text->find_first_not_of(" \t\r\n") == std::string::npos)
        return std::vector<std::string>();
    return json::decode<std::vector<std::string>>(*text);
}

// Under the notices' lock: the notices not yet taken. A file that is no
// list of them (damaged, a link, a folder, a FIFO, too large) would fail
// every take for good: it is set aside as a damaged index is, and holds
// none. An error of the system is returned as it is.
Result<std::vector<std::string>> pending_notices(fs::path const& path)
{
    auto read = read_notices(path);
    if (read || read.error().os_error() != 0)
        return read;
    auto aside = aside_name(path);
    if (::rename(path.c_str(), aside.c_str()) != 0)
        return with_cause("could not move " + display_path(path) + " aside", Fail::os_errno());
    std::fprintf(stderr, "[index] the notices of a rebuilt list did not read (%s); the file is kept as %s\n",
        read.error().chain().c_str(), display_path(aside).c_str());
    return std::vector<std::string>();
}

} // namespace

std::string rebuilt_notice_text(IndexRecovery const& recovery)
{
    std::string text;
    if (recovery.aside) {
        text = "The session list could not be read. It was made again: ";
        if (recovery.kept > 0)
            text += count(recovery.kept, "session", "sessions") + " kept as " + (recovery.kept == 1 ? "it was" : "they were")
                + ", ";
        text += count(recovery.relisted, "session", "sessions") + " listed again from "
            + (recovery.relisted == 1 ? "its log" : "their logs") + ". The damaged file is kept as "
            + lossy_utf8(recovery.aside->native()) + ".";
    } else {
        text = count(recovery.relisted, "session", "sessions") + " the session list had lost "
            + (recovery.relisted == 1 ? "was" : "were") + " listed again from " + (recovery.relisted == 1 ? "its log." : "their logs.");
    }
    return text;
}

void tell_list_rebuilt(IndexRecovery const& recovery)
{
    tell_list_notice(rebuilt_notice_text(recovery));
}

void tell_list_notice(std::string const& text)
{
    std::fprintf(stderr, "[index] %s\n", text.c_str());
    auto kept = [&]() -> Result<void> {
        auto path = TRY(notices_path());
        auto held = TRY(lock_beside_blocking(path));
        auto pending = TRY(pending_notices(path));
        pending.push_back(text);
        if (pending.size() > NOTICES_KEPT)
            pending.erase(pending.begin(), pending.end() - NOTICES_KEPT);
        return sync::write_atomic(path, json::encode(pending));
    }();
    if (!kept)
        std::fprintf(stderr, "[index] the notice was not kept for the window: %s\n", kept.error().chain().c_str());
    command::emit("session_list_rebuilt", text);
}

asio::awaitable<Result<std::vector<std::string>>> take_list_rebuilt()
{
    auto path = notices_path();
    if (!path)
        co_return std::move(path).error();
    auto held = co_await lock_beside(*path);
    if (!held)
        co_return std::move(held).error();
    auto pending = pending_notices(*path);
    if (!pending)
        co_return std::move(pending).error();
    if (pending->empty())
        co_return std::move(*pending);
    // Taken only once they are off the disk: none is shown twice.
    if (auto cleared = sync::write_atomic(*path, "[]"); !cleared)
        co_return std::move(cleared).error();
    co_return std::move(*pending);
}

} // namespace tolk::store
