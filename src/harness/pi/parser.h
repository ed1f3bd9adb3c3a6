#pragma once
// The event lines `pi --mode rpc` writes on stdout, read straight into typed
// records. A line becomes a whole PiEvent or fails whole.
//
//   auto event = harness::pi::parser::parse_line(line);
//   if (!event) record_failure("parse", event.error().text(), line);
//
// The field tables live in parser.cpp: only parse_line instantiates them.
#include "base/fail.h"
#include "json/json.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolk::harness::pi::parser {

// ---- messages, content blocks, usage

namespace block {
struct Text {
    std::string text;
};
struct Thinking {
    std::string thinking;
};
// Tool calls reach us through the tool execution lines; the block only
// keeps its place in the content list.
struct ToolCall {};
struct Unknown {};
} // namespace block
using ContentBlock = std::variant<block::Text, block::Thinking, block::ToolCall, block::Unknown>;

struct Usage {
    std::uint64_t input = 0;
    std::uint64_t output = 0;
    std::uint64_t cacheRead = 0;
    std::uint64_t cacheWrite = 0;
    std::uint64_t reasoning = 0;
    std::uint64_t totalTokens = 0;
};

namespace message {
struct User {
    json::Json content; // a text, or text and image blocks
};
struct Assistant {
    std::vector<ContentBlock> content;
    std::optional<std::string> stopReason;
    std::optional<std::string> errorMessage;
    std::optional<Usage> usage;
};
struct ToolResult {};
struct Unknown {};
} // namespace message
using PiMessage = std::variant<message::User, message::Assistant, message::ToolResult, message::Unknown>;

struct CompactionResult {
    std::optional<std::uint64_t> tokensBefore;
    std::optional<std::uint64_t> estimatedTokensAfter;
};

// ---- assistant message updates

namespace update {
struct TextStart {
    std::uint32_t contentIndex = 0;
};
struct TextDelta {
    std::uint32_t contentIndex = 0;
    std::string delta;
};
struct TextEnd {
    std::uint32_t contentIndex = 0;
};
struct ThinkingStart {
    std::uint32_t contentIndex = 0;
};
struct ThinkingDelta {
    std::uint32_t contentIndex = 0;
    std::string delta;
};
struct ThinkingEnd {
    std::uint32_t contentIndex = 0;
};
// pi 0.73 sends neither the call's id nor its name here, only the message
// so far ("partial"), whose block at contentIndex may carry them; else they
// come with the block's end ("toolCall").
struct ToolcallStart {
    std::uint32_t contentIndex = 0;
    std::optional<std::string> id;
    std::optional<std::string> toolName;
    json::Json partial;
};
struct ToolcallDelta {
    std::uint32_t contentIndex = 0;
    std::string delta;
};
struct ToolcallEnd {
    std::uint32_t contentIndex = 0;
    json::Json toolCall;
};
struct Unknown {};
} // namespace update
using AssistantEvent = std::variant<update::TextStart, update::TextDelta, update::TextEnd, update::ThinkingStart,
    update::ThinkingDelta, update::ThinkingEnd, update::ToolcallStart, update::ToolcallDelta, update::ToolcallEnd,
    update::Unknown>;

// ---- event lines

struct ResponseLine {
    std::optional<std::string> id;
    std::string command;
    bool success = false;
    json::Json data;
    std::optional<std::string> error;
};

namespace event {
struct AgentStart {};
struct AgentEnd {};
struct AgentSettled {};
struct TurnStart {};
struct TurnEnd {};
struct MessageStart {
    PiMessage message;
};
struct MessageEnd {
    PiMessage message;
};
struct MessageUpdate {
    AssistantEvent assistantMessageEvent;
};
struct ToolExecutionStart {
    std::string toolCallId;
    std::string toolName;
    json::Json args;
};
struct ToolExecutionUpdate {};
struct ToolExecutionEnd {
    std::string toolCallId;
    json::Json result;
    bool isError = false;
};
struct ExtensionUiRequest {
    std::string id;
    std::string method;
    std::optional<std::string> title;
    std::optional<std::string> message;
    std::optional<std::vector<json::Json>> options;
    // notify: "info", "warning" or "error"; kept as written, so an odd
    // value costs the notice its level only, never the line.
    json::Json notifyType;
};
struct ModelChanged {};
// pi's level now: the one set, or pi's own after a model change (clamped
// to what the model offers).
struct ThinkingLevelChanged {
    std::optional<std::string> level;
};
// What pi still holds back, steering and follow-up texts (arrays; null
// when absent). Only string elements are texts.
struct QueueUpdate {
    json::Json steering;
    json::Json followUp;
};
struct CompactionStart {};
struct CompactionEnd {
    std::optional<std::string> reason;
    std::optional<CompactionResult> result;
    bool aborted = false;
};
struct AutoRetryStart {
    std::optional<std::uint32_t> attempt;
    std::optional<std::uint32_t> maxAttempts;
    std::optional<std::string> errorMessage;
};
struct AutoRetryEnd {};
struct EntryAppended {};
struct SessionInfoChanged {};
struct BashExecutionUpdate {};
struct UserBash {};
struct SummarizationRetryScheduled {};
struct SummarizationRetryAttemptStart {};
struct SummarizationRetryFinished {};
struct ExtensionError {
    std::optional<std::string> extensionPath;
    std::optional<std::string> error;
    json::Json event; // where it threw: "command" for an extension command
};
struct Unknown {};
} // namespace event

using PiEvent = std::variant<ResponseLine, event::AgentStart, event::AgentEnd, event::AgentSettled, event::TurnStart,
    event::TurnEnd, event::MessageStart, event::MessageEnd, event::MessageUpdate, event::ToolExecutionStart,
    event::ToolExecutionUpdate, event::ToolExecutionEnd, event::ExtensionUiRequest, event::ModelChanged,
    event::ThinkingLevelChanged, event::QueueUpdate, event::CompactionStart, event::CompactionEnd,
    event::AutoRetryStart, event::AutoRetryEnd, event::EntryAppended, event::SessionInfoChanged,
    event::BashExecutionUpdate, event::UserBash, event::SummarizationRetryScheduled,
    event::SummarizationRetryAttemptStart, event::SummarizationRetryFinished, event::ExtensionError, event::Unknown>;

// ---- the kinds the reader tells apart

// The "type" of each PiEvent alternative, in its order; "unknown", last,
// stands for every other type (recorded as an unmodelled line).
inline constexpr std::string_view EVENT_KINDS[] = { "response", "agent_start", "agent_end", "agent_settled",
    "turn_start", "turn_end", "message_start", "message_end", "message_update", "tool_execution_start",
    "tool_execution_update", "tool_execution_end", "extension_ui_request", "model_changed",
    "thinking_level_changed", "queue_update", "compaction_start", "compaction_end", "auto_retry_start",
    "auto_retry_end", "entry_appended", "session_info_changed", "bash_execution_update", "user_bash",
    "summarization_retry_scheduled", "summarization_retry_attempt_start", "summarization_retry_finished",
    "extension_error", "unknown" };
// The "type" of each AssistantEvent alternative; "unknown", last, stands for
// the rest, dropped without a record.
inline constexpr std::string_view UPDATE_KINDS[] = { "text_start", "text_delta", "text_end", "thinking_start",
    "thinking_delta", "thinking_end", "toolcall_start", "toolcall_delta", "toolcall_end", "unknown" };

// A kind pi writes that the reader drops on purpose, and why.
struct Ignored {
    std::string_view kind;
    std::string_view why;
};
// Event types that are read (no failure record) and then dropped.
inline constexpr Ignored IGNORED_EVENTS[] = {
    { "turn_start", "one model round inside a run: the user's turn is agent_start to agent_end" },
    { "turn_end", "one model round inside a run: its message and tool results came on their own lines" },
    { "tool_execution_update", "partial tool output: tool_execution_end carries the whole result" },
    { "session_info_changed", "pi's own session name: Tolk titles its sessions itself" },
    { "auto_retry_end", "auto_retry_start showed the retry; what follows is the next message or its error" },
};
// Event types read whose lines never show by themselves, and why.
inline constexpr Ignored READ_UNSHOWN[] = {
    { "extension_ui_request", "an extension's question or notice, which the session's dialog with pi reads, not the mapper" },
    { "message_start", "opens a message that its updates and its end show" },
    { "queue_update", "pi's queue of steered and follow-up prompts, which Tolk keeps itself" },
    { "response", "answers a command of Tolk's own; the command waiting for it reads it" },
    { "thinking_level_changed", "the thinking level, which Tolk sets itself" },
};
// Assistant message updates that come in as "unknown" and are dropped.
inline constexpr Ignored IGNORED_UPDATES[] = {
    { "start", "message_start opened the message already" },
    { "done", "message_end carries the finished message" },
    { "error", "message_end carries the failed message, its stopReason and errorMessage" },
};

// One stdout line; the failure's text is the reader's message.
Result<PiEvent> parse_line(std::string_view text);
// A response line read alone (the client's answer matching).
Result<ResponseLine> parse_response(std::string_view text);

// What an unmodelled line is, for the failure record.
std::string describe_line(std::string_view text);

} // namespace tolk::harness::pi::parser
