#pragma once
// The one door every harness reader hands its events through: complete
// (turn-end snapshot, archived tool images), track the status, log unless
// transient, then emit, and let the queue go out where the agent can take it.
//
//   LiveSession live { .harness = HarnessKind::ClaudeCode, .session_id = id, ... };
//   co_await session::ingest(std::move(event), live);
#include "session/session.h"

#include <filesystem>
#include <string>

namespace tolk::session {

// Never fails: every failure is printed on stderr and the event goes on;
// an event the log cannot take is held and written later (keep_and_show).
// The reader lends `live` for the life of its agent process and awaits
// each call before its next event, so `live` outlives it.
rt::Task<void> ingest(AgentEvent event, LiveSession const& live);

} // namespace tolk::session
