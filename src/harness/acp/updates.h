#pragma once
// What an ACP agent sends the application, read into typed records: the
// params of "session/update" and "session/request_permission", the result
// of "session/prompt" and the configuration options of an answer. Keys a
// record does not list are ignored; a record may also arrive as an array of
// its fields in table order.
//
//   auto note = acp::read_update(params);          // "missing field `update`"
//   auto options = acp::ConfigOptions::of(result); // empty when unreadable
#include "base/fail.h"
#include "harness/acp/acp.h"
#include "json/json.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace tolk::harness::acp {

struct CommandResult {
    std::optional<std::int64_t> exit_code;
    std::optional<std::uint64_t> duration_ms;
};

// One command an agent offers (Grok announces these).
struct CommandInput {
    std::optional<std::string> hint;
};
struct AvailableCommand {
    std::string name;
    std::string description;
    std::optional<CommandInput> input;
};

namespace update {
struct AgentMessageChunk {
    std::optional<std::string> messageId;
    ContentBlock content;
};
struct AgentThoughtChunk {
    ContentBlock content;
};
struct ToolCall {
    std::string toolCallId;
    std::optional<std::string> name;
    ToolKind kind;
    json::Json rawInput; // null when absent
    json::Json title; // the call's own label; read only when text
    std::optional<std::vector<ToolContent>> content;
};
// Only changed fields come; rawInput is often the first full input of a call
// that started with an empty one.
struct ToolCallUpdate {
    std::string toolCallId;
    std::optional<ToolStatus> status;
    std::optional<std::vector<ToolContent>> content;
    std::optional<CommandResult> command_result;
    json::Json rawInput; // null when absent
    json::Json title; // read only when text
};
// fx sends none of the two keys here; Grok names its session with "title".
// Read as sent: a member of another type reads as absent, not as a
// malformed update.
struct SessionInfoUpdate {
    json::Json title;
    std::optional<std::string> text_title() const;
};
struct UsageUpdate {
    std::optional<std::uint64_t> used;
    std::optional<std::uint64_t> size;
};
struct AvailableCommandsUpdate {
    json::Json availableCommands;
    // The entries that read as commands; none when the key is not a list.
    std::optional<std::vector<AvailableCommand>> commands() const;
};
struct UserMessageChunk {};
// The mode the agent runs in now, which it may choose itself (into plan mode).
struct CurrentModeUpdate {
    json::Json currentModeId; // read only when text
};
// One entry of the agent's task list.
struct PlanEntry {
    std::string content;
    std::string status; // pending, in_progress, completed
    std::optional<std::string> priority;
};
// The agent's whole task list, sent again at each change. Entries read
// one at a time: an odd one costs that entry.
struct Plan {
    json::Json entries;
    std::vector<PlanEntry> read_entries() const;
};
struct Unknown {};
} // namespace update

using SessionUpdate = std::variant<update::AgentMessageChunk, update::AgentThoughtChunk, update::ToolCall,
    update::ToolCallUpdate, update::SessionInfoUpdate, update::UsageUpdate, update::AvailableCommandsUpdate,
    update::UserMessageChunk, update::CurrentModeUpdate, update::Plan, update::Unknown>;

struct UpdateNotification {
    SessionUpdate update;
};

struct ToolCallRef {
    std::string toolCallId;
    std::optional<std::string> name;
    std::optional<ToolKind> kind; // the schema lets it be null here
    json::Json rawInput;
    json::Json title; // read only when text
};

struct PermissionRequest {
    ToolCallRef toolCall;
    std::vector<PermissionChoice> options;
};

// fx names the counts as below; the protocol's own schema names three of
// them cachedReadTokens, cachedWriteTokens and thoughtTokens. Both are read.
struct PromptUsage {
    std::optional<std::uint64_t> inputTokens;
    std::optional<std::uint64_t> outputTokens;
    std::optional<std::uint64_t> cacheReadTokens;
    std::optional<std::uint64_t> cacheWriteTokens;
    std::optional<std::uint64_t> reasoningTokens;
    std::optional<std::uint64_t> cachedReadTokens;
    std::optional<std::uint64_t> cachedWriteTokens;
    std::optional<std::uint64_t> thoughtTokens;
    std::optional<std::uint64_t> totalTokens;
};

struct PromptResponse {
    std::string stopReason;
    PromptUsage usage;
    // Why the result did not read whole (its stop reason is kept); empty when it did.
    std::string unread;
};

struct ConfigChoice {
    std::string value;
};
struct ConfigOption {
    std::string id;
    json::Json category; // "model", "thought_level", "mode" or another text
    std::optional<std::string> currentValue;
    std::vector<ConfigChoice> options;
};
struct ConfigOptions {
    std::vector<ConfigOption> configOptions;

    // The "configOptions" of an answer; unreadable reads as none.
    static ConfigOptions of(json::Json const& result);
    // The choices of the first "effort" option in fx's order; none without one.
    std::optional<std::vector<std::string>> effort_levels() const;
    // The same without the choices equal to its current value.
    std::optional<std::vector<std::string>> model_effort_levels() const;
    ConfigOption const* find(std::string_view id) const;
    // `id` when an option has it, else the id of the first option of that
    // category, else `id`: agents name their options as they like.
    std::string id_for(std::string_view category, std::string_view id) const;
};

// The ids of the modes an answer's "modes.availableModes" advertises.
struct Modes {
    std::vector<std::string> ids;
    static Modes of(json::Json const& result);
    // The first of `wanted` the agent advertises; the first of `wanted` when
    // it advertises none of them (or no modes at all).
    std::string pick(std::initializer_list<std::string_view> wanted) const;
};

// What a reader hands the mapper.
struct PromptError {
    std::string message;
    // Why the answer's result did not read, for the record; empty for an error answer.
    std::string unread;
};
using AgentUpdate = std::variant<SessionUpdate, PromptResponse, PromptError>;

Result<UpdateNotification> read_update(json::Json const& params);

// A kind the protocol's schema defines that Tolk reads as nothing, and why.
struct IgnoredKind {
    std::string_view name;
    std::string_view reason;
};
// Whether a "session/update" of this kind is read into events (or, for
// Grok, its title and commands).
bool reads_update(std::string_view kind);
std::span<IgnoredKind const> ignored_updates();
// Kinds read whose updates show nothing in the conversation, each with why.
std::span<IgnoredKind const> read_unshown_updates();
// The agent's requests the reader answers: session/request_permission
// (Grok adds its own session/request_input).
bool reads_request(std::string_view method);
// The agent's requests refused (-32601): each needs a client capability
// Tolk does not announce in "initialize" (one that comes all the same is
// recorded).
std::span<IgnoredKind const> refused_requests();
// The agent's notifications the reader takes: "session/update" and
// "$/cancel_request" (a request of its own withdrawn).
bool reads_notification(std::string_view method);
// The agent's other notifications, dropped without a record.
std::span<IgnoredKind const> ignored_notifications();
bool is_ignored_notification(std::string_view method);
// A text member of a value read as any JSON; none for any other type.
std::optional<std::string> text_of(json::Json const& value);
Result<PermissionRequest> read_permission_request(json::Json const& params);
// A malformed result keeps its text stop reason, the rest dropped, and says
// why in `unread`.
PromptResponse read_prompt_response(json::Json const& result);

// The answer to the prompt request with id `*slot`, taken from one output
// line: none when the line is anything else (the slot is then untouched).
// The slot is cleared when it matches. `fallback` is the error text for an
// error answer without a message; `with_data` appends ": " and a non-empty
// text "data" of the error. A result without a stop reason (absent, null,
// empty, not an object) ends the turn as an error: the agent stopped for a
// reason Tolk cannot tell, and a failure must not show as a success.
enum class ErrorData : std::uint8_t { Ignored, Appended };
std::optional<AgentUpdate> prompt_answer(std::string_view line, std::optional<std::int64_t>& slot,
    std::string_view fallback, ErrorData data = ErrorData::Ignored);

} // namespace tolk::harness::acp
