/*
 * Turns the JSON an ACP agent sends into the typed records of the header, and says which kinds of
 * update, request and notification are read, refused or dropped. The tables in tolk::json describe
 * each record's keys; read_json runs a value through them, and the public readers differ in what
 * they do when that fails: hand the error on, keep what can be kept, or return an empty value.
 * Fields whose type agents vary stay raw JSON and are narrowed later, by text_of or by reading a
 * list entry by entry. prompt_answer sits on top: it matches one output line to the pending prompt
 * and ends the turn as a response or an error.
 */
#include "harness/acp/updates.h"

#include "harness/rpc/unreadable.h"

#include "harness/rpc/client.h"
#include "json/codec.h"
#include "json/nlohmann.h"
#include "json/value.h"

#include <algorithm>

namespace tolk::json {

namespace acp = harness::acp;
namespace au = acp::update;

// The order of the entries is part of the format, here and in the tables below, because a record
// may also arrive as an array: [0, 1200] gives exit_code 0 and duration_ms 1200. Putting a new
// field between two old ones would shift the positions after it.
template<>
inline constexpr auto RECORD<acp::CommandResult> = record("CommandResult",
    optional_omitted("exit_code", &acp::CommandResult::exit_code),
    optional_omitted("duration_ms", &acp::CommandResult::duration_ms));
template<>
inline constexpr auto RECORD<acp::CommandInput> = record("CommandInput",
    optional_omitted("hint", &acp::CommandInput::hint));
// Only the name is required. An entry without one fails to read, and
// AvailableCommandsUpdate::commands() then leaves that entry out.
template<>
inline constexpr auto RECORD<acp::AvailableCommand> = record("AvailableCommand",
    required("name", &acp::AvailableCommand::name),
    defaulted("description", &acp::AvailableCommand::description),
    optional_omitted("input", &acp::AvailableCommand::input));

template<>
inline constexpr auto RECORD<au::AgentMessageChunk> = record("AgentMessageChunk",
    optional_omitted("messageId", &au::AgentMessageChunk::messageId),
    required("content", &au::AgentMessageChunk::content));
template<>
inline constexpr auto RECORD<au::AgentThoughtChunk> = record("AgentThoughtChunk",
    required("content", &au::AgentThoughtChunk::content));
// Only the id is required, since later updates refer to the call by it. rawInput and title are
// held as raw JSON, so a title of another type does not fail the whole call.
template<>
inline constexpr auto RECORD<au::ToolCall> = record("ToolCall",
    required("toolCallId", &au::ToolCall::toolCallId),
    optional_omitted("name", &au::ToolCall::name),
    defaulted("kind", &au::ToolCall::kind),
    defaulted("rawInput", &au::ToolCall::rawInput),
    defaulted("title", &au::ToolCall::title),
    optional_omitted("content", &au::ToolCall::content));
// status, content and command_result are optionals so that "not sent" stays apart from a sent but
// empty value: an update carries only what changed, and an absent field must not wipe what is
// already known.
template<>
inline constexpr auto RECORD<au::ToolCallUpdate> = record("ToolCallUpdate",
    required("toolCallId", &au::ToolCallUpdate::toolCallId),
    optional_omitted("status", &au::ToolCallUpdate::status),
    optional_omitted("content", &au::ToolCallUpdate::content),
    optional_omitted("command_result", &au::ToolCallUpdate::command_result),
    defaulted("rawInput", &au::ToolCallUpdate::rawInput),
    defaulted("title", &au::ToolCallUpdate::title));
template<>
inline constexpr auto RECORD<au::SessionInfoUpdate> = record("SessionInfoUpdate",
    defaulted("title", &au::SessionInfoUpdate::title));
template<>
inline constexpr auto RECORD<au::UsageUpdate> = record("UsageUpdate",
    optional_omitted("used", &au::UsageUpdate::used),
    optional_omitted("size", &au::UsageUpdate::size));
// The list is kept raw here and read entry by entry in commands(); typed as a vector, one bad
// entry would fail the whole update.
template<>
inline constexpr auto RECORD<au::AvailableCommandsUpdate> = record("AvailableCommandsUpdate",
    defaulted("availableCommands", &au::AvailableCommandsUpdate::availableCommands));
// With no fields there is no member pointer to deduce the record's type from, so it is named
// explicitly. What the update carries is not kept.
template<>
inline constexpr auto RECORD<au::UserMessageChunk> = record<au::UserMessageChunk>("UserMessageChunk");
template<>
inline constexpr auto RECORD<au::CurrentModeUpdate> = record("CurrentModeUpdate",
    defaulted("currentModeId", &au::CurrentModeUpdate::currentModeId));
// content is the one key an entry cannot do without; read_entries() skips an entry that lacks it.
template<>
inline constexpr auto RECORD<au::PlanEntry> = record("PlanEntry",
    required("content", &au::PlanEntry::content),
    defaulted("status", &au::PlanEntry::status),
    optional_omitted("priority", &au::PlanEntry::priority));
template<>
inline constexpr auto RECORD<au::Plan> = record("Plan",
    defaulted("entries", &au::Plan::entries));
template<>
inline constexpr auto RECORD<au::Unknown> = record<au::Unknown>("Unknown");
// The tags pair with the alternatives of SessionUpdate by position: "plan" is tenth in both, so a
// new kind must be inserted at the same place in each. CatchAll::Last sends a tag not listed here
// to the last alternative, update::Unknown, which therefore has to stay last.
template<>
inline constexpr auto UNION<acp::SessionUpdate> = internally_tagged<acp::SessionUpdate>("SessionUpdate",
    "sessionUpdate",
    { "agent_message_chunk", "agent_thought_chunk", "tool_call", "tool_call_update", "session_info_update",
        "usage_update", "available_commands_update", "user_message_chunk", "current_mode_update", "plan",
        "unknown" },
    CatchAll::Last);

template<>
inline constexpr auto RECORD<acp::UpdateNotification> = record("UpdateNotification",
    required("update", &acp::UpdateNotification::update));

// Unlike in ToolCall, the id is not required, so a permission request whose call has none can
// still be read and answered.
template<>
inline constexpr auto RECORD<acp::ToolCallRef> = record("ToolCallRef",
    defaulted("toolCallId", &acp::ToolCallRef::toolCallId),
    optional_omitted("name", &acp::ToolCallRef::name),
    optional("kind", &acp::ToolCallRef::kind),
    defaulted("rawInput", &acp::ToolCallRef::rawInput),
    defaulted("title", &acp::ToolCallRef::title));
template<>
inline constexpr auto RECORD<acp::PermissionRequest> = record("PermissionRequest",
    defaulted("toolCall", &acp::PermissionRequest::toolCall),
    defaulted("options", &acp::PermissionRequest::options));

// Both spellings of a count land in separate fields and are not merged here: cacheReadTokens and
// cachedReadTokens are two members, and whoever uses the counts has to look at both.
template<>
inline constexpr auto RECORD<acp::PromptUsage> = record("PromptUsage",
    optional_omitted("inputTokens", &acp::PromptUsage::inputTokens),
    optional_omitted("outputTokens", &acp::PromptUsage::outputTokens),
    optional_omitted("cacheReadTokens", &acp::PromptUsage::cacheReadTokens),
    optional_omitted("cacheWriteTokens", &acp::PromptUsage::cacheWriteTokens),
    optional_omitted("reasoningTokens", &acp::PromptUsage::reasoningTokens),
    optional_omitted("cachedReadTokens", &acp::PromptUsage::cachedReadTokens),
    optional_omitted("cachedWriteTokens", &acp::PromptUsage::cachedWriteTokens),
    optional_omitted("thoughtTokens", &acp::PromptUsage::thoughtTokens),
    optional_omitted("totalTokens", &acp::PromptUsage::totalTokens));
// `unread` has no entry because it is not a key of the protocol: read_prompt_response fills it. A
// missing stopReason reads as empty text, which prompt_answer turns into an error.
template<>
inline constexpr auto RECORD<acp::PromptResponse> = record("PromptResponse",
    defaulted("stopReason", &acp::PromptResponse::stopReason),
    defaulted("usage", &acp::PromptResponse::usage));

template<>
inline constexpr auto RECORD<acp::ConfigChoice> = record("ConfigChoice",
    defaulted("value", &acp::ConfigChoice::value));
// category is raw JSON, so an option whose category is null or not text still reads; id_for then
// just does not match it by category.
template<>
inline constexpr auto RECORD<acp::ConfigOption> = record("ConfigOption",
    defaulted("id", &acp::ConfigOption::id),
    defaulted("category", &acp::ConfigOption::category),
    optional_omitted("currentValue", &acp::ConfigOption::currentValue),
    defaulted("options", &acp::ConfigOption::options));
template<>
inline constexpr auto RECORD<acp::ConfigOptions> = record("ConfigOptions",
    defaulted("configOptions", &acp::ConfigOptions::configOptions));

} // namespace tolk::json

namespace tolk::harness::acp {

namespace {

// Read from the value, not its text: a position in a text made here would
// point nowhere in the agent's line.
template<class T>
Result<T> read_json(json::Json const& value)
{
    // The value is written out and parsed again because decode_value works on a parsed document's
    // root. If the parse fails, TRY returns that error from here.
    auto document = TRY(json::parse(value.dump()));
    return json::decode_value<T>(document.root());
}

} // namespace

Result<UpdateNotification> read_update(json::Json const& params) { return read_json<UpdateNotification>(params); }

namespace {

// user_message_chunk is missing on purpose although the union above has a tag for it: it decodes
// to an empty record and counts as ignored. A kind belongs either here or in IGNORED_UPDATES;
// READ_UNSHOWN is a subset of this list, not a third choice.
constexpr std::string_view READ_UPDATES[] = { "agent_message_chunk", "agent_thought_chunk", "tool_call",
    "tool_call_update", "session_info_update", "usage_update", "available_commands_update", "current_mode_update",
    "plan" };

// A kind the schema adds at a version bump is on neither list: the test
// of the pinned schema fails until it is read or listed here.
constexpr IgnoredKind IGNORED_UPDATES[] = {
    { "config_option_update", "the options' values as Tolk set them, or beside the current_mode_update of a mode the agent chose itself" },
    { "user_message_chunk", "the user's own words, which Tolk holds; an agent sends them back when it loads a conversation" },
    // Sent only to a client that announces the capability; Tolk announces none of them.
    { "compaction_summary_chunk", "sent only to a client that announces session.compaction, which Tolk does not" },
    { "compaction_update", "sent only to a client that announces session.compaction, which Tolk does not" },
    { "notice", "sent only to a client that announces session.notices, which Tolk does not" },
    { "plan_removed", "sent only to a client that announces plan, which Tolk does not" },
    { "plan_update", "sent only to a client that announces plan, which Tolk does not" },
    { "session_message", "sent only to a client that announces subagents, which Tolk does not" },
    { "session_message_chunk", "sent only to a client that announces subagents, which Tolk does not" },
    { "subagent_update", "sent only to a client that announces subagents, which Tolk does not" },
};

// Read, but never an event of the conversation by themselves.
constexpr IgnoredKind READ_UNSHOWN[] = {
    { "available_commands_update", "the slash-command list, which Grok's reader keeps for the command menu" },
    { "current_mode_update", "a mode the agent chose itself, which the session follows: stored and told to the window" },
    { "session_info_update", "the conversation's title, which Grok's reader takes as the session's" },
};

// These entries hold only while initialize() sends an empty clientCapabilities object. Announcing
// one of these capabilities there means its methods must leave this table and be answered.
constexpr IgnoredKind REFUSED_REQUESTS[] = {
    { "elicitation/create", "Tolk announces no elicitation capability" },
    { "fs/read_text_file", "Tolk announces no fs capability: the agent reads files itself" },
    { "fs/write_text_file", "Tolk announces no fs capability: the agent writes files itself" },
    { "terminal/create", "Tolk announces no terminal capability: the agent runs commands itself" },
    { "terminal/kill", "Tolk announces no terminal capability" },
    { "terminal/output", "Tolk announces no terminal capability" },
    { "terminal/release", "Tolk announces no terminal capability" },
    { "terminal/wait_for_exit", "Tolk announces no terminal capability" },
};

constexpr IgnoredKind IGNORED_NOTIFICATIONS[] = {
    { "elicitation/complete", "ends an elicitation, which Tolk never takes" },
};

// An exact, case-sensitive comparison over the table; the array's length is deduced, so entries
// can be added without touching this.
template<std::size_t N>
bool listed(IgnoredKind const (&table)[N], std::string_view name)
{
    for (auto const& entry : table)
        if (entry.name == name)
            return true;
    return false;
}

} // namespace

bool reads_update(std::string_view kind)
{
    for (auto name : READ_UPDATES)
        if (name == kind)
            return true;
    return false;
}

// The span, like those of the functions below, views a constant table with static lifetime, so it
// may be kept.
std::span<IgnoredKind const> ignored_updates() { return IGNORED_UPDATES; }

std::span<IgnoredKind const> read_unshown_updates() { return READ_UNSHOWN; }

bool reads_request(std::string_view method) { return method == "session/request_permission"; }

std::span<IgnoredKind const> refused_requests() { return REFUSED_REQUESTS; }

std::span<IgnoredKind const> ignored_notifications() { return IGNORED_NOTIFICATIONS; }

// Looks in the same table ignored_notifications() hands out, so the two cannot disagree.
bool is_ignored_notification(std::string_view method) { return listed(IGNORED_NOTIFICATIONS, method); }

bool reads_notification(std::string_view method) { return method == "session/update" || method == "$/cancel_request"; }

// Nothing is converted: the number 7 gives none, while an empty text gives an empty string, which
// is not the same as none.
std::optional<std::string> text_of(json::Json const& value)
{
    auto const& v = value.get();
    if (!v.is_string())
        return std::nullopt;
    return v.get<std::string>();
}

std::optional<std::string> update::SessionInfoUpdate::text_title() const { return text_of(title); }

// Keeps the agent's order. A value that is not a list gives an empty plan, so a caller cannot tell
// it from a list with no readable entries; commands() below does make that difference.
std::vector<update::PlanEntry> update::Plan::read_entries() const
{
    std::vector<PlanEntry> out;
    auto const& list = entries.get();
    if (!list.is_array())
        return out;
    for (auto const& entry : list)
        if (auto read = read_json<PlanEntry>(json::Json(entry)))
            out.push_back(std::move(read).value());
    return out;
}

// None means the key held no list; an empty vector means a list came but no entry of it could be
// read, or it had none.
std::optional<std::vector<AvailableCommand>> update::AvailableCommandsUpdate::commands() const
{
    auto const& list = availableCommands.get();
    if (!list.is_array())
        return std::nullopt;
    std::vector<AvailableCommand> out;
    // One odd entry costs that entry, not the list.
    for (auto const& entry : list)
        if (auto read = read_json<AvailableCommand>(json::Json(entry)))
            out.push_back(std::move(read).value());
    return out;
}

// A failure goes back to the caller as an error, unlike in read_prompt_response, which folds it
// into its value.
Result<PermissionRequest> read_permission_request(json::Json const& params)
{
    // Params left out altogether read as an empty request.
    if (params.get().is_null())
        return PermissionRequest {};
    return read_json<PermissionRequest>(params);
}

// Has no failure result: the caller learns of one from a non-empty `unread`. For {"stopReason":
// "refusal"} with a usage that does not decode, the stop reason stays "refusal", the usage is
// empty and `unread` holds the decoder's text.
PromptResponse read_prompt_response(json::Json const& result)
{
    auto read = read_json<PromptResponse>(result);
    if (read)
        return std::move(read).value();
    // A usage Tolk cannot read must not hide a refusal or a cut-off answer.
    PromptResponse kept { .unread = read.error().text() };
    // Goes back to the raw value, since the failed decode left no record to take the stop reason
    // from. Without a text stop reason it stays empty.
    auto const& r = result.get();
    if (r.is_object())
        if (auto reason = r.find("stopReason"); reason != r.end() && reason->is_string())
            kept.stopReason = reason->get<std::string>();
    return kept;
}

// All or nothing: when the decode fails no partial list is kept, and lookups then behave as if the
// agent had offered no options.
ConfigOptions ConfigOptions::of(json::Json const& result)
{
    auto read = read_json<ConfigOptions>(result);
    if (!read)
        return ConfigOptions {};
    return std::move(read).value();
}

// The pointer leads into configOptions, so it is valid only while this object lives and its vector
// is unchanged; do not call this on a temporary and keep the result. With duplicate ids the first
// wins.
ConfigOption const* ConfigOptions::find(std::string_view id) const
{
    for (auto const& option : configOptions)
        if (option.id == id)
            return &option;
    return nullptr;
}

// With a single option of id "m1" and category "model", id_for("model", "model") finds no such id,
// matches the category and gives "m1"; id_for("thought_level", "effort") matches neither and gives
// "effort" back.
std::string ConfigOptions::id_for(std::string_view category, std::string_view id) const
{
    if (find(id))
        return std::string(id);
    for (auto const& option : configOptions)
        if (text_of(option.category) == category)
            return option.id;
    return std::string(id);
}

// Walks the raw value by hand rather than through a table, so an entry without a text id costs
// only that entry. Any missing or mistyped level on the way gives no ids.
Modes Modes::of(json::Json const& result)
{
    Modes out;
    auto const& r = result.get();
    if (!r.is_object())
        return out;
    auto modes = r.find("modes");
    if (modes == r.end() || !modes->is_object())
        return out;
    auto available = modes->find("availableModes");
    if (available == modes->end() || !available->is_array())
        return out;
    for (auto const& mode : *available)
        if (mode.is_object())
            if (auto id = mode.find("id"); id != mode.end() && id->is_string())
                out.ids.push_back(id->get<std::string>());
    return out;
}

// The order of `wanted` is the preference, not the agent's order: with ids a and b, wanted {x, b,
// a} gives "b", and {x, y} gives "x". `wanted` must not be empty, as its first word is the
// fallback.
std::string Modes::pick(std::initializer_list<std::string_view> wanted) const
{
    for (auto word : wanted)
        if (std::find(ids.begin(), ids.end(), word) != ids.end())
            return std::string(word);
    return std::string(*wanted.begin());
}

// None means there is no option with the id "effort"; an empty vector means there is one without
// choices. The lookup is by id only, not by category as in id_for.
std::optional<std::vector<std::string>> ConfigOptions::effort_levels() const
{
    auto const* effort = find("effort");
    if (!effort)
        return std::nullopt;
    std::vector<std::string> out;
    for (auto const& choice : effort->options)
        out.push_back(choice.value);
    return out;
}

// With choices low, medium, high and current value medium this gives low and high; with no current
// value it gives all three.
std::optional<std::vector<std::string>> ConfigOptions::model_effort_levels() const
{
    auto const* effort = find("effort");
    if (!effort)
        return std::nullopt;
    std::vector<std::string> out;
    for (auto const& choice : effort->options)
        if (!effort->currentValue || choice.value != *effort->currentValue)
            out.push_back(choice.value);
    return out;
}

// Call it with each output line while a prompt is pending. Everything up to the id comparison only
// looks, so a line that is not the answer can still go to the other readers.
std::optional<AgentUpdate> prompt_answer(std::string_view line, std::optional<std::int64_t>& slot,
    std::string_view fallback, ErrorData data)
{
    auto parsed = json::Json::parse(line);
    if (!parsed)
        return std::nullopt;
    // A message with a "method" is the agent's own request or notification. Its requests carry ids
    // too, which may equal the one in the slot, so they are ruled out before ids are compared.
    auto const& message = parsed->get();
    if (!message.is_object() || message.contains("method"))
        return std::nullopt;
    auto id = message.find("id");
    if (id == message.end())
        return std::nullopt;
    // As every answer: "7" answers request 7, an id above the signed range none.
    auto read = rpc::RequestId::read(*id);
    auto number = read ? read->answered_number() : std::nullopt;
    if (!slot || !number || *slot != *number)
        return std::nullopt;
    // Cleared before the content is looked at, so a malformed answer ends the turn as well, and a
    // second answer with the same id finds no slot and gives none.
    slot.reset();
    // An "error" member decides the outcome even if a "result" stands beside it. The fallback text
    // holds unless the error is an object with a text message.
    if (auto error = message.find("error"); error != message.end()) {
        std::string text(fallback);
        if (error->is_object()) {
            auto m = error->find("message");
            if (m != error->end() && m->is_string())
                text = m->get<std::string>();
            // The detail is added only if the message does not already contain it: message
            // "Internal error" with detail "quota exceeded" becomes "Internal error: quota
            // exceeded", but a message already quoting the detail stays as it is.
            auto d = error->find("data");
            if (data == ErrorData::Appended && d != error->end())
                if (auto detail = rpc::detail_of(json::Json(*d)); !detail.empty() && text.find(detail) == std::string::npos)
                    text += ": " + detail;
        }
        return AgentUpdate { PromptError { .message = std::move(text) } };
    }
    // An absent result takes the same path as a malformed one: it yields no stop reason and ends
    // in the error below.
    auto result = message.find("result");
    auto response = read_prompt_response(result == message.end() ? json::Json() : json::Json(*result));
    // Tests the stop reason, not `unread`: a result that read only in part but kept its stop
    // reason still counts as a response, and carries `unread` along. If the result read whole yet
    // named no reason, `unread` is empty and a text of our own explains the error.
    if (response.stopReason.empty()) {
        auto why = response.unread.empty() ? std::string("the answer gives no stop reason") : std::move(response.unread);
        return AgentUpdate { PromptError { .message = std::string(rpc::UNREADABLE_TURN_END), .unread = std::move(why) } };
    }
    return AgentUpdate { std::move(response) };
}

} // namespace tolk::harness::acp
