#pragma once
// The store side of the session list commands: snapshots and pages,
// detaching, flags, and the walk over hidden descendants.
#include "store/index.h"
#include "store/session_log.h"

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolk::store {

asio::awaitable<Result<std::optional<SessionSnapshot>>> get_session_by_id(std::string session_id, std::optional<std::uint32_t> turns);
asio::awaitable<Result<SessionPage>> get_session_page(std::string session_id, std::uint64_t before, std::uint32_t turns);
asio::awaitable<Result<std::optional<SessionIndexItem>>> detach_session(std::string session_id);

struct FlagsChange {
    std::vector<std::string> features; // "settle", "unsettle", "pin", "unpin", in that order
    SessionIndexItem item;
};
asio::awaitable<Result<std::optional<FlagsChange>>> set_session_flags(std::string session_id,
    std::optional<bool> archived, std::optional<bool> pinned, std::optional<bool> hidden);

// Breadth-first over hidden children to any depth; every reached entry gets
// `archived`. Ids already reached are not walked again, so a cycle of
// parent links in a hand-edited index ends the walk instead of looping.
asio::awaitable<Result<std::vector<std::string>>> archive_hidden_descendants(std::string root_id, bool archived);

// What the session list commands need of the application around the store;
// the shell installs them, tests may. Unset hooks do nothing (and delete
// falls back to the store's own index-and-log deletion).
struct SessionHooks {
    std::function<void(std::string_view feature)> feature_used;
    std::function<asio::awaitable<Result<void>>(std::string session_id)> settle;
    std::function<asio::awaitable<Result<bool>>(std::string session_id)> delete_session;
};
void set_session_hooks(SessionHooks hooks);
SessionHooks session_hooks();

} // namespace tolk::store
