#pragma once
// The store side of the session list commands: snapshots and pages,
// detaching, flags, and the walk over hidden descendants.
#include "store/index.h"
#include "store/session_log.h"

#include <string>
#include <utility>
#include <vector>

namespace tolk::store {

// The SessionSnapshot as JSON text; none when the index has no such session.
asio::awaitable<Result<std::optional<json::Encoded>>> get_session_by_id(std::string session_id, std::optional<std::uint32_t> turns);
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

} // namespace tolk::store
