#include "store/list_notices.h"

#include "base/utf8.h"
#include "command/emit.h"
#include "store/home.h"

#include <cstdio>

namespace tolk::store {

namespace {

constexpr char const* NOTICES_NAME = "rebuilt-notices.json";

std::string count(std::size_t n, char const* one, char const* many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

Result<fs::path> notices_path()
{
    auto dir = TRY(sync::app_subdir("sessions"));
    return dir / NOTICES_NAME;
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
        auto pending = TRY(read_json_blocking<std::vector<std::string>>(path));
        pending.push_back(text);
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
    auto pending = read_json_blocking<std::vector<std::string>>(*path);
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
