#pragma once
// The registry of live sessions: one slot per session id touched in this
// run, each slot holding at most one live Session. Slots are never removed,
// only emptied, so every reference handed out keeps pointing at the one
// slot of its id. The manager lock is held only for the map access.
//
//   auto slot = co_await manager().slot(id);
//   auto guard = co_await slot->mutex.lock();
//   if (slot->session) ...
#include "session/session.h"

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace tolk::session {

struct Slot {
    rt::AsyncMutex mutex;
    std::optional<Session> session; // guarded by mutex
};
using SlotRef = std::shared_ptr<Slot>;

class SessionManager {
public:
    // Found or created empty. Never fails.
    rt::Task<SlotRef> slot(std::string id);
    // Creates nothing.
    rt::Task<std::optional<SlotRef>> existing(std::string id);
    // Empties the slot and hands its session over; none when empty or absent.
    rt::Task<std::optional<Session>> take(std::string id);
    // take, stop the agent with its descendants, close the session's browser.
    rt::Task<Result<void>> settle(std::string id);

private:
    rt::AsyncMutex lock;
    std::unordered_map<std::string, SlotRef> slots; // guarded by lock
};

// The one manager of the process.
SessionManager& manager();

} // namespace tolk::session
