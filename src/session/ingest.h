#pragma once
// The one door every harness reader hands its events through: complete
// (turn-end snapshot, archived tool images), emit, track the status, log
// unless transient, and let the queue go out where the agent can take it.
//
//   IngestContext context { .harness = HarnessKind::ClaudeCode, .session_id = id, ... };
//   co_await session::ingest(std::move(event), context);
#include "session/session.h"

#include <filesystem>
#include <string>

namespace tolk::session {

// Lent by the reader for the life of its agent process.
struct IngestContext {
    Harness harness;
    std::string session_id;
    std::filesystem::path work_dir; // the agent's directory; snapshot at turn end
    SharedStatus status;
    SharedQueue queue;
    SeqCounter seq;
    Transport transport;
};

// Never fails: every failure is printed on stderr and the event goes on.
// The caller awaits it before its next event, so `context` outlives it.
rt::Task<void> ingest(AgentEvent event, IngestContext const& context);

} // namespace tolk::session
