#include "harness/claude_code/claude_code.h"

#include "base/utf8.h"
#include "json/value.h"
#include "harness/claude_code/permissions.h"
#include "harness/rpc/unreadable.h"
#include "json/nlohmann.h"

#include <cstdio>
#include <optional>

namespace tolk::harness::claude_code {

namespace {

constexpr std::string_view RESUME_TARGET_NOT_FOUND = "resume_target_not_found";

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

// "Failed to parse: <the reader's reason>". The outermost message quotes the
// whole line, which the record already keeps as its raw line.
std::string parse_detail(Fail const& failure)
{
    std::string detail = "Failed to parse";
    auto const& messages = failure.messages(); // innermost first
    for (std::size_t i = messages.size(); i > 1; --i)
        detail += ": " + messages[i - 2];
    return detail;
}

// A result line claude writes when it cannot start at all ("--resume" of a
// conversation it no longer has, a configuration file that is not JSON):
// its "startup_failure_reason", else none.
std::optional<std::string> startup_failure(std::string const& raw)
{
    if (raw.find("\"startup_failure_reason\"") == std::string::npos)
        return std::nullopt;
    auto line = nlohmann::json::parse(raw, nullptr, false);
    // Any key may hold any type: a number where "type" is must not throw.
    auto type = line.is_object() ? line.find("type") : line.end();
    if (!line.is_object() || type == line.end() || *type != "result")
        return std::nullopt;
    auto reason = line.find("startup_failure_reason");
    if (reason == line.end() || !reason->is_string())
        return std::nullopt;
    return reason->get<std::string>();
}

// After /clear the agent's lines name its new conversation, not the session.
AgentEvent own(AgentEvent event, std::string const& session_id)
{
    if (!session_id.empty())
        event.sessionId = session_id;
    return event;
}

// Claude Code names the conversation a reset opens in the next "init".
void follow_reset(parser::ClaudeCodeEvent const& event, bool& after_reset, std::optional<std::string>& opened)
{
    if (std::holds_alternative<parser::line::ConversationReset>(event)) {
        after_reset = true;
        opened.reset();
        return;
    }
    auto const* s = std::get_if<parser::line::System>(&event);
    auto const* init = s ? std::get_if<parser::system::Init>(&s->event) : nullptr;
    if (init && after_reset) {
        after_reset = false;
        opened = init->session_id;
    }
}

// A result of `conversation` after a model turn: only then has claude a
// transcript to resume (the /clear's own result runs none).
bool ran_a_turn_in(parser::ClaudeCodeEvent const& event, std::string const& conversation)
{
    auto const* result = std::get_if<parser::line::Result>(&event);
    if (!result)
        return false;
    if (auto const* ok = std::get_if<parser::result::Success>(&result->event))
        return ok->session_id == conversation && ok->num_turns > 0;
    return std::get<parser::result::ErrorDuringExecution>(result->event).session_id == conversation;
}

// The turn's init, or its first streamed or whole message should the init
// not read.
bool opens_turn(parser::ClaudeCodeEvent const& event)
{
    if (auto const* s = std::get_if<parser::line::System>(&event))
        return std::holds_alternative<parser::system::Init>(s->event);
    return std::holds_alternative<parser::line::StreamEvent>(event) || std::holds_alternative<parser::line::Assistant>(event);
}

} // namespace

LineAction line_action(parser::ClaudeCodeEvent const& event)
{
    if (auto const* s = std::get_if<parser::line::System>(&event);
        s && std::holds_alternative<parser::system::Unrecognized>(s->event))
        return LineAction::MapUnknownSubtype;
    if (auto const* c = std::get_if<parser::line::ControlRequest>(&event);
        c && std::holds_alternative<parser::request::Unsupported>(c->request))
        return LineAction::DenyUnsupported;
    return LineAction::Map;
}

rt::Task<Result<void>> read_stdout(rt::proc::LineReader& lines, mapper::Mapper& mapper, StdoutHooks hooks)
{
    rpc::UnreadableRun unreadable;
    // A reset was read and the conversation it opened is not yet known.
    bool after_reset = false;
    // The conversation a reset (or this launch) opened, until a turn has run in it.
    std::optional<std::string> opened = hooks.unmade_conversation;
    // Between a turn's first line and its result.
    bool in_turn = false;
    for (;;) {
        auto next = co_await lines.next();
        if (!next) {
            auto failure = std::move(next).error();
            std::fprintf(stderr, "Failed to read Claude stdout: %s\n", failure.chain().c_str());
            co_await unreadable.end(hooks.record_failure);
            co_return std::move(failure).context("Failed to read Claude stdout");
        }
        if (!*next) {
            co_await unreadable.end(hooks.record_failure);
            break;
        }
        // A line that is not UTF-8 once ended this reader: nobody read the
        // rest and the turn stayed in progress. Bad bytes become U+FFFD, as
        // on stderr.
        if (!is_valid_utf8(**next))
            **next = lossy_utf8(**next);
        std::string const& raw = **next;
        if (blank(raw))
            continue;
        auto startup = startup_failure(raw);
        if (startup) {
            co_await unreadable.end(hooks.record_failure);
            bool gone = *startup == RESUME_TARGET_NOT_FOUND;
            if (hooks.startup_failed)
                hooks.startup_failed(std::move(*startup));
            // A conversation it no longer has is started anew by the
            // readers; any other refusal ends the turn with its errors, as
            // the process may outlive the line.
            if (gone)
                continue;
        } else if (hooks.line_read) {
            hooks.line_read();
        }
        // An agent's line with a repeated key or an out-of-range number is
        // read as far as it can be; the oddity is recorded, the text kept.
        std::vector<std::string> oddities;
        auto parsed = json::leniently(oddities, parser::parse_line, raw);
        for (auto& oddity : oddities)
            co_await hooks.record_failure("oddity", std::move(oddity), raw);
        // A line that is no JSON object (log text) joins a run of them; a
        // record that does not read stays a failure of its own.
        if (!parsed && raw[raw.find_first_not_of(" \t")] != '{') {
            co_await unreadable.add(hooks.record_failure, "parse", parse_detail(parsed.error()), raw);
            continue;
        }
        co_await unreadable.end(hooks.record_failure);
        if (!parsed) {
            co_await hooks.record_failure("parse", parse_detail(parsed.error()), raw);
            // A result ends the turn, read or not: otherwise the session
            // stays in progress and every later prompt waits for good.
            auto ending = parser::refused_turn_end(raw, rpc::UNREADABLE_TURN_END);
            if (!ending)
                continue;
            parsed = std::move(*ending);
        }
        switch (line_action(*parsed)) {
        case LineAction::MapUnknownSubtype:
            co_await hooks.record_failure("unknown_subtype", "unmodeled system subtype", raw);
            break;
        case LineAction::DenyUnsupported: {
            co_await hooks.record_failure("unsupported_request", "unanswerable", raw);
            auto const& id = std::get<parser::line::ControlRequest>(*parsed).request_id;
            auto written = co_await hooks.write_line(permissions::error_response(id, permissions::UNANSWERABLE));
            if (!written)
                std::fprintf(stderr, "[claude auto-deny err] %s\n", written.error().chain().c_str());
            continue;
        }
        case LineAction::Map:
            break;
        }
        follow_reset(*parsed, after_reset, opened);
        if (std::holds_alternative<parser::line::ConversationReset>(*parsed) && hooks.conversation_cleared)
            co_await hooks.conversation_cleared();
        if (!in_turn && opens_turn(*parsed)) {
            in_turn = true;
            if (hooks.turn_began)
                hooks.turn_began();
        }
        if (std::holds_alternative<parser::line::Result>(*parsed)) {
            in_turn = false;
            if (hooks.turn_ended)
                hooks.turn_ended();
        }
        // A refused start names the conversation, yet ran no turn in it.
        if (opened && !startup && ran_a_turn_in(*parsed, *opened)) {
            if (hooks.conversation_reset)
                co_await hooks.conversation_reset(*opened);
            opened.reset();
        }
        if (auto const* s = std::get_if<parser::line::System>(&*parsed)) {
            if (auto const* changed = std::get_if<parser::system::CommandsChanged>(&s->event); changed && hooks.commands_changed)
                hooks.commands_changed(changed->commands);
            if (auto const* named = std::get_if<parser::system::SessionTitleChanged>(&s->event); named && hooks.title_changed)
                co_await hooks.title_changed(named->title);
        }
        if (auto const* answer = std::get_if<parser::line::ControlResponse>(&*parsed); answer && hooks.control_answered)
            co_await hooks.control_answered(answer->response);
        for (auto& answer : mapper.unfinished_answers(*parsed))
            co_await hooks.ingest(own(std::move(answer), hooks.session_id));
        auto mapped = mapper.map(std::move(*parsed));
        if (!mapped) {
            co_await hooks.record_failure("map", mapped.error().text(), raw);
            continue;
        }
        if (*mapped)
            co_await hooks.ingest(own(std::move(**mapped), hooks.session_id));
    }
    auto tasks = co_await hooks.background_tasks();
    if (!tasks.empty()) {
        auto event = mapper.synthesize(hooks.session_id, BackgroundTasksChanged {});
        co_await hooks.end_of_output(std::move(event));
    }
    co_return Ok {};
}

} // namespace tolk::harness::claude_code
