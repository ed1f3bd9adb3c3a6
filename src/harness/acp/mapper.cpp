/*
 * Turns one agent update at a time into events: map picks a handler by the update's type, and the
 * handlers append to one list whose order is the order of events. Text and thoughts run through
 * stream, which keeps at most one block open and commits it when another begins or a tool call,
 * plan or turn end comes. Calls announced without input wait in held, and while one waits no block
 * is open and the turn is. A turn opens at its first visible content and ends in turn_completed,
 * which drops most of the per-turn memory. The free functions reshape tool inputs, results and
 * file changes.
 */
#include "harness/acp/mapper.h"

#include "base/utf8.h"
#include "json/nlohmann.h"

#include <algorithm>
#include <cctype>

namespace tolk::harness::acp {

namespace {

// Inherits the call operators of several lambdas, so std::visit picks one by the held alternative.
// An alternative that no lambda accepts fails to compile.
template<class... F>
struct overloaded : F... {
    using F::operator()...;
};
template<class... F>
overloaded(F...) -> overloaded<F...>;

// The id of message chunks that name none.
constexpr std::string_view DEFAULT_MESSAGE_ID = "message";
constexpr std::string_view SUBAGENT_LABEL = "Subagent";
// The name the window knows a task list's call by.
constexpr std::string_view PLAN_TOOL = "todo_write";
// Notes fx streams as message text that are not the agent's answer.
constexpr std::string_view SUPPRESSED_PREFIXES[] = { "[context]", "skill discovery warning:" };
// A subagent's result: {"ok":true,"result":"<report>","error_code":null}.
constexpr std::string_view ENVELOPE_HEAD = "{\"ok\":true,\"result\":\"";
constexpr std::string_view ENVELOPE_TAIL = "\",\"error_code\":null}";
// A session handle fx answers instead of output; the gathered output stands.
constexpr std::string_view SESSION_HANDLE_HEAD = "{\"session_id\":";
constexpr std::string_view SESSION_HANDLE_MARK = "\"backend\":";
// unwrap_report tries the full length and the 12 cut points below it: the
// envelope's tail beyond the closing quote is never longer.
constexpr std::size_t REPORT_CUT_POINTS = 13;
// Keys of fx's shell calls that say how it runs the command, not what.
constexpr std::string_view EXECUTE_RUNNER_KEYS[] = { "action", "profile", "yield_time_ms", "cwd" };
// Looked up in a lower-cased message, so entries must be lower case themselves.
constexpr std::string_view AUTH_WORDS[] = { "login", "log in", "sign in", "not authenticated" };

// The name stands in when a call brings none of its own.
struct KindRow {
    std::string_view name;
    ToolType type;
};
// Index = ToolKind::Kind.
constexpr KindRow KIND_ROWS[] = {
    { "read", ToolType::FileRead },
    { "edit", ToolType::FileEdit },
    { "delete", ToolType::FileEdit },
    { "move", ToolType::FileEdit },
    { "search", ToolType::Search },
    { "shell", ToolType::Shell },
    { "think", ToolType::Other },
    { "fetch", ToolType::Web },
    { "switch_mode", ToolType::Other },
    { "tool", ToolType::Other },
};
// Other is the last kind, so its value plus one is the row count, here 9 + 1 = 10. A new kind put
// before it without a row stops the build, but the order of the rows has to be kept by hand.
static_assert(std::size(KIND_ROWS) == ToolKind::Other + 1);

// The result is a view into the argument and must not outlive it.
std::string_view trim_start(std::string_view text)
{
    auto at = text.find_first_not_of(" \t\r\n\f\v");
    return at == std::string_view::npos ? std::string_view() : text.substr(at);
}

std::string trim(std::string_view text)
{
    auto first = text.find_first_not_of(" \t\r\n\f\v");
    // Text of nothing but whitespace has no first character to cut from, and substr would throw on
    // npos.
    if (first == std::string_view::npos)
        return {};
    auto last = text.find_last_not_of(" \t\r\n\f\v");
    return std::string(text.substr(first, last - first + 1));
}

// The lambda takes unsigned char because tolower is undefined for the negative values a plain char
// can hold.
std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

BlockRef ref_of(std::string const& id) { return BlockRef { .messageId = id, .index = 0 }; }

// Joins the text entries with no separator. Diffs and non-text content are skipped, and absent
// content reads as empty.
std::string gathered_text(std::optional<std::vector<ToolContent>> const& content)
{
    std::string out;
    if (!content)
        return out;
    for (auto const& entry : *content)
        if (auto const* c = std::get_if<tool_content::Content>(&entry))
            if (auto const* text = std::get_if<content::Text>(&c->content))
                out += text->text;
    return out;
}

// Makes an object of whatever input came, since events carry tool input as one. Null becomes {},
// and the bare string ls becomes {"_unparsed":"\"ls\""}, as dump keeps the JSON quotes.
json::Json tool_input(json::Json const& raw, ToolKind kind)
{
    auto const& value = raw.get();
    nlohmann::json input;
    if (value.is_null())
        input = nlohmann::json::object();
    else if (value.is_object())
        input = value;
    else
        input = nlohmann::json { { "_unparsed", value.dump() } };
    // Erasing by key throws on anything but an object, so this has to follow the wrapping above. A
    // key that is absent is simply passed over.
    if (kind.kind == ToolKind::Execute)
        for (auto key : EXECUTE_RUNNER_KEYS)
            input.erase(std::string(key));
    return json::Json(std::move(input));
}

// Chooses the text of a finished call: the last update's own text first, the output gathered from
// earlier updates when that is empty or only a session handle, and the bare report when it is a
// subagent's envelope.
std::string result_text(std::string fresh, std::string gathered)
{
    if (fresh.empty())
        return gathered;
    std::string_view f = fresh;
    if (f.starts_with(SESSION_HANDLE_HEAD) && f.find(SESSION_HANDLE_MARK) != std::string_view::npos)
        return gathered;
    if (f.starts_with(ENVELOPE_HEAD)) {
        auto inner = f.substr(ENVELOPE_HEAD.size());
        // With the exact tail gone, inner is the still escaped JSON string. With another ending it
        // stays on: {"ok":true,"result":"hi"} leaves hi"} and unwrap_report then drops the last
        // two characters to get hi.
        if (f.size() >= ENVELOPE_HEAD.size() + ENVELOPE_TAIL.size() && inner.ends_with(ENVELOPE_TAIL))
            inner.remove_suffix(ENVELOPE_TAIL.size());
        if (auto report = unwrap_report(inner))
            return std::move(*report);
    }
    // Also reached by an envelope whose report could not be read, which is then shown as it came.
    return fresh;
}

// Only null and {} count as empty. An empty string or array is an input and does not hold the call
// back.
bool empty_input(json::Json const& raw)
{
    auto const& v = raw.get();
    return v.is_null() || (v.is_object() && v.empty());
}

// A final newline ends the last line and adds no empty one: both "a\nb" and "a\nb\n" give two
// lines. The views point into the text, which must outlive them.
std::vector<std::string_view> lines_of(std::string_view text)
{
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto end = text.find('\n');
        if (end == std::string_view::npos) {
            out.push_back(text);
            break;
        }
        out.push_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    return out;
}

// Start counts from zero while the header counts from one: start 4 with 7 lines gives "5,7", and
// start 0 with none gives "0,0".
std::string hunk_range(std::size_t start, std::size_t count)
{
    // A range of no lines names the line before it.
    return std::to_string(count == 0 ? start : start + 1) + "," + std::to_string(count);
}

constexpr std::size_t DIFF_CONTEXT = 3;

} // namespace

// Strips the lines common to both ends and treats everything between as one change, so two distant
// edits share a hunk with the unchanged lines between them removed and added again. Old a, b, c
// against new a, X, c gives head 1 and tail 1, then "@@ -1,3 +1,3 @@" and the lines " a", "-b",
// "+X", " c".
std::string unified_diff(std::string_view old_text, std::string_view new_text)
{
    if (old_text == new_text)
        return {};
    auto a = lines_of(old_text);
    auto b = lines_of(new_text);
    std::size_t head = 0;
    while (head < a.size() && head < b.size() && a[head] == b[head])
        ++head;
    std::size_t tail = 0;
    // Counting only past head keeps a line from being used at both ends. Old "a" against new "a,
    // a" on two lines has head 1, so tail stays 0 and one "a" is added.
    while (tail < a.size() - head && tail < b.size() - head && a[a.size() - 1 - tail] == b[b.size() - 1 - tail])
        ++tail;
    // The sizes are unsigned, so a head shorter than the context must not be subtracted from: head
    // 10 starts at 7, head 2 at 0.
    std::size_t from = head > DIFF_CONTEXT ? head - DIFF_CONTEXT : 0;
    std::size_t keep_tail = std::min(tail, DIFF_CONTEXT);
    // One past the last line shown on the old side: the changed lines and up to three lines of the
    // common tail.
    std::size_t a_end = a.size() - tail + keep_tail;
    std::size_t b_end = b.size() - tail + keep_tail;
    // Both sides start at the same line because everything before head is equal. For a new file of
    // two lines this gives "@@ -0,0 +1,2 @@".
    std::string out = "@@ -" + hunk_range(from, a_end - from) + " +" + hunk_range(from, b_end - from) + " @@\n";
    for (std::size_t i = from; i < head; ++i)
        out.append(" ").append(a[i]).append("\n");
    for (std::size_t i = head; i < a.size() - tail; ++i)
        out.append("-").append(a[i]).append("\n");
    for (std::size_t i = head; i < b.size() - tail; ++i)
        out.append("+").append(b[i]).append("\n");
    for (std::size_t i = a.size() - tail; i < a_end; ++i)
        out.append(" ").append(a[i]).append("\n");
    // The header ends in a newline, so there is one to drop even when no line follows it.
    out.pop_back();
    return out;
}

// Checks the type at each step, as the agent's input may have any shape, and a missing or odd part
// means no task.
std::optional<std::string> subagent_task(json::Json const& input)
{
    auto const& v = input.get();
    if (!v.is_object())
        return std::nullopt;
    auto request = v.find("request");
    if (request == v.end() || !request->is_object())
        return std::nullopt;
    auto task = request->find("task");
    if (task == request->end() || !task->is_string())
        return std::nullopt;
    auto text = trim(task->get_ref<std::string const&>());
    if (text.empty())
        return std::nullopt;
    return text;
}

// Puts quotes around ever shorter prefixes and lets the JSON parser judge and unescape them, so
// the longest readable report wins. A prefix that holds a bare quote or ends inside an escape does
// not parse. A text of 20 bytes is tried from 20 down to 8.
std::optional<std::string> unwrap_report(std::string_view text)
{
    std::size_t lowest = text.size() >= REPORT_CUT_POINTS - 1 ? text.size() - (REPORT_CUT_POINTS - 1) : 0;
    // Starting one above the size and decreasing in the test tries the full length first and also
    // reaches a cut of 0 without wrapping round.
    for (std::size_t cut = text.size() + 1; cut-- > lowest;) {
        // A cut inside a UTF-8 character is no cut point.
        if (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
            continue;
        std::string quoted = "\"" + std::string(text.substr(0, cut)) + "\"";
        // The false turns parse errors into a discarded value instead of an exception; most tries
        // are expected to fail.
        auto parsed = nlohmann::json::parse(quoted, nullptr, false);
        if (!parsed.is_discarded() && parsed.is_string())
            return parsed.get<std::string>();
    }
    return std::nullopt;
}

std::vector<AgentEvent> Mapper::map(AgentUpdate update)
{
    std::vector<AgentEvent> out;
    std::visit(overloaded {
                   [&](PromptResponse& response) { prompt_result(out, std::move(response)); },
                   [&](PromptError& error) { prompt_error(out, std::move(error)); },
                   [&](SessionUpdate& session_update) {
                       std::visit(overloaded {
                                      [&](update::AgentMessageChunk& chunk) { message_chunk(out, std::move(chunk)); },
                                      [&](update::AgentThoughtChunk& chunk) {
                                          auto* text = std::get_if<content::Text>(&chunk.content);
                                          if (!text)
                                              return;
                                          ensure_turn(out);
                                          flush_held(out);
                                          end_block();
                                          // A thought carries on the open thinking block, and
                                          // after anything that closed it the next one gets a new
                                          // number. The counter outlives the turn, so an id is not
                                          // used again by this mapper.
                                          std::string id;
                                          if (open && open->kind == BlockKind::Thinking)
                                              id = open->id;
                                          else
                                              id = "thought-" + std::to_string(++thoughts);
                                          stream(out, BlockKind::Thinking, std::move(id), std::move(text->text));
                                      },
                                      [&](update::ToolCall& call) { tool_call(out, std::move(call)); },
                                      [&](update::ToolCallUpdate& call) { tool_call_update(out, std::move(call)); },
                                      [&](update::UsageUpdate& usage) {
                                          Usage u;
                                          // A size of 0 would make the window meaningless, so the
                                          // last good one is kept for the turn's end. The event
                                          // goes out either way, without a window when the numbers
                                          // are missing.
                                          if (usage.used && usage.size && *usage.size != 0) {
                                              window = ContextWindow { .usedTokens = *usage.used, .maxTokens = *usage.size };
                                              u.contextWindow = window;
                                          }
                                          out.push_back(context.mint(UsageUpdate { .usage = std::move(u) }));
                                      },
                                      [&](update::SessionInfoUpdate&) {},
                                      [&](update::AvailableCommandsUpdate&) {},
                                      [&](update::UserMessageChunk&) {},
                                      [&](update::CurrentModeUpdate&) {},
                                      [&](update::Plan& plan) { this->plan(out, plan); },
                                      [&](update::Unknown&) {},
                                  },
                           session_update);
                   },
               },
        update);
    return out;
}

void Mapper::plan(std::vector<AgentEvent>& out, update::Plan const& plan)
{
    // Comes before ensure_turn so that an unreadable plan does not open a turn.
    if (!plan.entries.get().is_array())
        return;
    ensure_turn(out);
    flush_held(out);
    close_open(out);
    end_block();
    // Shown and kept as the other agents' task lists are: a to-do call whose
    // input is the whole list, which the window's task list folds.
    auto todos = nlohmann::json::array();
    for (auto const& entry : plan.read_entries()) {
        nlohmann::json todo = { { "content", entry.content }, { "status", entry.status } };
        if (entry.priority)
            todo["priority"] = *entry.priority;
        todos.push_back(std::move(todo));
    }
    auto started = context.mint(ToolCallStarted { .name = std::string(PLAN_TOOL), .toolType = ToolType::Other,
        .input = json::Json(nlohmann::json { { "todos", std::move(todos) } }) });
    // Named by its event's number, which a restarted agent never repeats.
    auto id = "plan-" + std::to_string(started.seq);
    // The id needs the number that mint assigns, so the event is made first and named before it
    // goes out: number 42 gives "plan-42".
    std::get<ToolCallStarted>(started.payload).callId = id;
    out.push_back(std::move(started));
    out.push_back(context.mint(ToolCallCompleted { .callId = std::move(id), .result = ToolResult {} }));
}

// Drops non-text chunks and suppressed notes before ensure_turn, so neither opens a turn.
void Mapper::message_chunk(std::vector<AgentEvent>& out, update::AgentMessageChunk chunk)
{
    auto* text = std::get_if<content::Text>(&chunk.content);
    if (!text)
        return;
    std::string id = chunk.messageId.value_or(std::string(DEFAULT_MESSAGE_ID));
    if (suppressed.contains(id))
        return;
    // The trimmed view serves the test only; the text is streamed with its leading whitespace. A
    // prefix is recognised only when it stands whole at the start of one chunk.
    auto head = trim_start(text->text);
    for (auto prefix : SUPPRESSED_PREFIXES)
        if (head.starts_with(prefix)) {
            // Remembering the id drops the rest of the same message, whose later chunks no longer
            // carry the prefix.
            suppressed.insert(std::move(id));
            return;
        }
    ensure_turn(out);
    flush_held(out);
    stream(out, BlockKind::Text, std::move(id), std::move(text->text));
}

std::vector<AgentEvent> Mapper::flush()
{
    std::vector<AgentEvent> out;
    flush_held(out);
    return out;
}

// Empties held before starting the calls, and clears it explicitly because a moved-from vector has
// no promised content. The calls start in the order announced.
void Mapper::flush_held(std::vector<AgentEvent>& out)
{
    auto calls = std::move(held);
    held.clear();
    for (auto& call : calls)
        start_call(out, std::move(call));
}

// Reports a call's diffs once per turn, from its start or from the first update that has them.
// Content without a diff leaves the id unmarked, so a later update can still report.
void Mapper::file_edits(std::vector<AgentEvent>& out, std::string const& id, std::optional<std::vector<ToolContent>> const& content)
{
    if (!content || edited.contains(id))
        return;
    FileEdits edits { .callId = id };
    for (auto const& entry : *content)
        if (auto const* diff = std::get_if<tool_content::Diff>(&entry))
            edits.edits.push_back(FileEdit { .path = diff->path,
                .change = diff->oldText ? FileChange::Update : FileChange::Add,
                .unifiedDiff = unified_diff(diff->oldText.value_or(""), diff->newText) });
    if (edits.edits.empty())
        return;
    edited.insert(id);
    out.push_back(context.mint(std::move(edits)));
}

void Mapper::end_block()
{
    // Suppressing the shared id for longer would silence every later chunk
    // that names no message: the whole rest of the agent's answers.
    suppressed.erase(std::string(DEFAULT_MESSAGE_ID));
}

// Does nothing within an open turn, so handlers can call it before their first event without
// checking.
void Mapper::ensure_turn(std::vector<AgentEvent>& out)
{
    if (turn_open)
        return;
    turn_open = true;
    out.push_back(context.mint(TurnStarted {}));
    out.push_back(context.mint(ModelRequestStarted {}));
}

// A new id or kind commits the old block before the new one starts, so blocks never overlap.
void Mapper::stream(std::vector<AgentEvent>& out, BlockKind kind, std::string id, std::string text)
{
    if (!open || open->id != id || open->kind != kind) {
        close_open(out);
        BlockType type = kind == BlockKind::Text ? BlockType { block::Text {} } : BlockType { block::Thinking {} };
        out.push_back(context.mint(Delta { .delta = BlockStart { .block = ref_of(id), .blockType = type } }));
        open = OpenBlock { .id = id, .kind = kind, .text = {} };
    }
    // Has to come before the delta, which moves the text away; commit later needs the whole of it.
    open->text += text;
    out.push_back(context.mint(Delta { .delta = TextDelta { .block = ref_of(id), .text = std::move(text) } }));
}

void Mapper::close_open(std::vector<AgentEvent>& out)
{
    if (!open)
        return;
    auto block = std::move(*open);
    // Moving the value out leaves the optional engaged, so without the reset the next chunk would
    // join a block already committed.
    open.reset();
    for (auto& event : commit(std::move(block), context))
        out.push_back(std::move(event));
}

// The callers have already flushed held and closed the open block. Subagents and the context
// window are kept, so a subagent that finishes in a later turn is still reported.
void Mapper::turn_completed(std::vector<AgentEvent>& out, TurnCompleted payload)
{
    out.push_back(context.mint(std::move(payload)));
    turn_open = false;
    tool_outputs.clear();
    suppressed.clear();
    edited.clear();
}

void Mapper::tool_call(std::vector<AgentEvent>& out, update::ToolCall call)
{
    ensure_turn(out);
    close_open(out);
    end_block();
    // An agent that streams a call announces it before its input is known and
    // sends the input in an update: started now, it would be logged as {}.
    if (empty_input(call.rawInput)) {
        // Nothing is sent until an update for the same id or flush_held starts it. A later call
        // that arrives with its input does not flush this one and so starts ahead of it.
        held.push_back(std::move(call));
        return;
    }
    start_call(out, std::move(call));
}

void Mapper::start_call(std::vector<AgentEvent>& out, update::ToolCall call)
{
    auto const& row = KIND_ROWS[call.kind.kind];
    // An unnamed call takes its kind's name, so an execute call shows as "shell".
    std::string name = call.name.value_or(std::string(row.name));
    ToolType type = row.type;
    if (name == "glob_files")
        type = ToolType::Search;
    else if (name == "subagent")
        type = ToolType::SubagentSpawn;
    auto input = tool_input(call.rawInput, call.kind);
    std::optional<std::string> task;
    if (name == "subagent")
        task = subagent_task(input);
    // Goes out before the file edits and the subagent's start, which both refer to this call's id.
    out.push_back(context.mint(ToolCallStarted { .callId = call.toolCallId, .name = name, .toolType = type, .input = input,
        .title = text_of(call.title) }));
    file_edits(out, call.toolCallId, call.content);
    // Only a call with a task counts as a subagent started. Its entry in subagents is what later
    // lets tool_call_update send the matching completion.
    if (task) {
        subagents.insert(call.toolCallId);
        out.push_back(context.mint(
            SubagentStarted { .agentId = "", .label = std::string(SUBAGENT_LABEL), .description = std::move(task) },
            Subagent { .id = call.toolCallId, .label = std::string(SUBAGENT_LABEL) }));
    }
}

void Mapper::tool_call_update(std::vector<AgentEvent>& out, update::ToolCallUpdate call)
{
    auto waiting = std::find_if(held.begin(), held.end(), [&](auto const& c) { return c.toolCallId == call.toolCallId; });
    if (waiting != held.end()) {
        // Any update for a held call starts it, even one without input, in which case the input is
        // logged as {}. Fields the update lacks keep their announced values.
        auto started = std::move(*waiting);
        held.erase(waiting);
        if (!call.rawInput.get().is_null())
            started.rawInput = call.rawInput;
        if (text_of(call.title))
            started.title = call.title;
        start_call(out, std::move(started));
    }
    file_edits(out, call.toolCallId, call.content);
    auto fresh = gathered_text(call.content);
    // A missing or unknown status counts as still running, so its text is only gathered and no
    // event is sent for it.
    bool final = call.status && (call.status->kind == ToolStatus::Completed || call.status->kind == ToolStatus::Failed);
    if (!final) {
        if (!fresh.empty())
            tool_outputs[call.toolCallId] += fresh;
        return;
    }
    // Output from "a" and "b" followed by a completion without text gives "ab"; a completion that
    // says "done" gives "done" alone.
    std::string gathered;
    if (auto it = tool_outputs.find(call.toolCallId); it != tool_outputs.end()) {
        gathered = std::move(it->second);
        tool_outputs.erase(it);
    }
    bool failed = call.status->kind == ToolStatus::Failed;
    ToolResult result { .text = result_text(std::move(fresh), std::move(gathered)), .isError = failed };
    if (call.command_result) {
        // Passing through 32 unsigned bits keeps the bit pattern, so a code given as 4294967295
        // becomes -1.
        if (call.command_result->exit_code)
            result.exitCode = static_cast<std::int32_t>(static_cast<std::uint32_t>(*call.command_result->exit_code));
        result.durationMs = call.command_result->duration_ms;
    }
    out.push_back(context.mint(ToolCallCompleted { .callId = call.toolCallId, .result = std::move(result) }));
    // The erase succeeds only for a call whose start was reported, and only once, so starts and
    // completions stay paired.
    if (subagents.erase(call.toolCallId))
        out.push_back(context.mint(SubagentCompleted { .agentId = "", .status = failed ? "failed" : "completed" },
            Subagent { .id = call.toolCallId, .label = std::string(SUBAGENT_LABEL) }));
    out.push_back(context.mint(ModelRequestStarted {}));
}

void Mapper::prompt_result(std::vector<AgentEvent>& out, PromptResponse response)
{
    // Calls still waiting for input must start before the turn ends, or they would surface in the
    // next one.
    flush_held(out);
    close_open(out);
    end_block();
    TurnCompleted payload { .status = TurnStatus::Success, .stopReason = response.stopReason };
    auto const& reason = response.stopReason;
    if (reason == "max_turn_requests")
        payload.finalText = std::string(texts.max_turn_requests);
    else if (reason == "max_tokens")
        payload.finalText = std::string(texts.max_tokens);
    else if (reason == "refused" || reason == "refusal")
        payload.finalText = std::string(texts.refused);
    // A final text is set only for the early stops above, so its presence marks the turn as
    // failed. Any other reason, known or not, leaves it a success.
    if (payload.finalText)
        payload.status = TurnStatus::Error;
    auto const& u = response.usage;
    // Three of the counts can come under either of two names, and the first is preferred. The
    // window is the last one reported, possibly in an earlier turn.
    payload.usage = Usage {
        .inputTokens = u.inputTokens,
        .outputTokens = u.outputTokens,
        .cachedInputTokens = u.cacheReadTokens ? u.cacheReadTokens : u.cachedReadTokens,
        .cacheWriteTokens = u.cacheWriteTokens ? u.cacheWriteTokens : u.cachedWriteTokens,
        .reasoningTokens = u.reasoningTokens ? u.reasoningTokens : u.thoughtTokens,
        .totalTokens = u.totalTokens,
        .contextWindow = window,
    };
    turn_completed(out, std::move(payload));
}

void Mapper::prompt_error(std::vector<AgentEvent>& out, PromptError error)
{
    flush_held(out);
    close_open(out);
    end_block();
    // Made before the message is moved into the payload. "Please Log In" becomes "please log in"
    // and matches "log in".
    auto lowered = lower(error.message);
    bool auth = std::any_of(std::begin(AUTH_WORDS), std::end(AUTH_WORDS),
        [&](std::string_view word) { return lowered.find(word) != std::string::npos; });
    TurnCompleted payload { .status = TurnStatus::Error, .finalText = std::move(error.message), .authFailed = auth };
    if (window)
        payload.usage = Usage { .contextWindow = window };
    turn_completed(out, std::move(payload));
}

} // namespace tolk::harness::acp
