#pragma once
// The task that reads a live claude child's stdout: lines are parsed,
// mapped and handed on one at a time (the next line waits for the handler).
// Its stderr goes through the drain every harness shares (stderr_drain.h).
//
//   auto r = co_await harness::claude_code::read_stdout(lines, mapper, hooks);
//
// The session wires the hooks: ingest, failure records, stdin writes and
// the status tracker's background-task list.
#include "events/event.h"
#include "harness/claude_code/mapper.h"
#include "json/json.h"
#include "rt/async.h"
#include "rt/child.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolk::harness::claude_code {

struct StdoutHooks {
    // session::ingest: emit, track, log, flush; awaited before the next line.
    std::function<rt::Task<void>(AgentEvent)> ingest;
    // session::record_failure(stage, detail, raw line); awaited, so the
    // records keep the order of the lines.
    std::function<rt::Task<void>(std::string stage, std::string detail, std::string raw)> record_failure;
    // session::write_line for a free-form line.
    std::function<rt::Task<Result<void>>(json::Json line)> write_line;
    // A copy of the status tracker's background task names.
    std::function<rt::Task<std::vector<std::string>>()> background_tasks;
    // Sends the closing "background_tasks_changed" to the front end and the
    // tracker, without logging it.
    std::function<rt::Task<void>(AgentEvent)> end_of_output;
    // The title the user gave the session in the agent (/rename).
    std::function<rt::Task<void>(std::string title)> title_changed;
    // The agent's new slash-command list (the cached one is stale).
    std::function<void(std::vector<commands::SlashCommand> const&)> commands_changed;
    // The conversation the agent goes on under after a reset (/clear, a plan
    // accepted with its context cleared): the one a restart must resume.
    // Claude Code names it as the session id of the first "init" after the
    // reset line (the reset's own "new_conversation_id" names no
    // transcript); it is handed on once a turn has run in it, since claude
    // cannot resume a conversation with no transcript yet. Awaited before
    // that turn's result is mapped.
    std::function<rt::Task<void>(std::string conversation_id)> conversation_reset;
    // A reset line was read: until a turn runs in the conversation it
    // opens, a restart must start afresh, never resume the cleared one.
    // Awaited before the line is mapped.
    std::function<rt::Task<void>()> conversation_cleared;
    // The conversation this launch started that has no transcript yet (a
    // fresh start under an id of ours): handed to conversation_reset once a
    // turn has run in it.
    std::optional<std::string> unmade_conversation;
    // claude could not start the conversation it was launched with
    // (`--resume` of one whose transcript is gone): its result line says
    // so, and is not mapped.
    std::function<void(std::string reason)> startup_failed;
    // A turn began (its "init", or its first message should the init not
    // read) or ended (its result); once each per turn, before the line is
    // mapped.
    std::function<void()> turn_began;
    std::function<void()> turn_ended;
    // The "response" of a control_response line, before it is mapped: the
    // answer to a control request of Tolk's, or to none.
    std::function<rt::Task<void>(json::Json response)> control_answered;
    // Each line that is not blank, before it is read: the agent is up.
    std::function<void()> line_read;
    // The session's own id: every event carries it, whatever conversation
    // id the agent's lines name.
    std::string session_id;
};

// Until the end of the output or a read failure: then "Failed to read
// Claude stdout: " and the error is printed and returned, and the
// end-of-output step is skipped. Bytes that are not UTF-8 are read as
// U+FFFD; a line that does not parse or map is recorded and skipped.
rt::Task<Result<void>> read_stdout(rt::proc::LineReader& lines, mapper::Mapper& mapper, StdoutHooks hooks);

// What one parsed line asks of the reader besides mapping.
enum class LineAction { Map, MapUnknownSubtype, DenyUnsupported };
LineAction line_action(parser::ClaudeCodeEvent const& event);

} // namespace tolk::harness::claude_code
