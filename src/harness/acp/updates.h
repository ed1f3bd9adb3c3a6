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
#include <optional>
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
};
struct ToolCallUpdate {
    std::string toolCallId;
    std::optional<ToolStatus> status;
    std::optional<std::vector<ToolContent>> content;
    std::optional<CommandResult> command_result;
};
// fx sends none of the two keys here; Grok names its session with "title".
struct SessionInfoUpdate {
    std::optional<std::string> title;
};
struct UsageUpdate {
    std::optional<std::uint64_t> used;
    std::optional<std::uint64_t> size;
};
struct AvailableCommandsUpdate {
    std::optional<std::vector<AvailableCommand>> availableCommands;
};
struct UserMessageChunk {};
struct CurrentModeUpdate {};
struct Plan {};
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
    ToolKind kind;
    json::Json rawInput;
};

struct PermissionRequest {
    ToolCallRef toolCall;
    std::vector<PermissionChoice> options;
};

struct PromptUsage {
    std::optional<std::uint64_t> inputTokens;
    std::optional<std::uint64_t> outputTokens;
    std::optional<std::uint64_t> cacheReadTokens;
    std::optional<std::uint64_t> cacheWriteTokens;
    std::optional<std::uint64_t> reasoningTokens;
};

struct PromptResponse {
    std::string stopReason;
    PromptUsage usage;
};

struct ConfigChoice {
    std::string value;
};
struct ConfigOption {
    std::string id;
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
};

// What a reader hands the mapper.
struct PromptError {
    std::string message;
};
using AgentUpdate = std::variant<SessionUpdate, PromptResponse, PromptError>;

Result<UpdateNotification> read_update(json::Json const& params);
Result<PermissionRequest> read_permission_request(json::Json const& params);
// A malformed result reads as the empty response.
PromptResponse read_prompt_response(json::Json const& result);

// The answer to the prompt request with id `*slot`, taken from one output
// line: none when the line is anything else (the slot is then untouched).
// The slot is cleared when it matches. `fallback` is the error text for an
// error answer without a message; `with_data` appends ": " and a non-empty
// text "data" of the error.
enum class ErrorData : std::uint8_t { Ignored, Appended };
std::optional<AgentUpdate> prompt_answer(std::string_view line, std::optional<std::int64_t>& slot,
    std::string_view fallback, ErrorData data = ErrorData::Ignored);

} // namespace tolk::harness::acp
