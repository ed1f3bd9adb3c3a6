#pragma once
// The lines Claude Code writes on stdout in stream-JSON mode, read straight
// into typed records. A line becomes a whole ClaudeCodeEvent or fails whole.
//
//   auto event = harness::claude_code::parser::parse_line(line);
//   // failure: text() "Failed to parse <line>", the reader's message beneath
//
// The field tables live in parser.cpp: only parse_line instantiates them.
#include "base/fail.h"
#include "events/payloads.h"
#include "harness/claude_code/slash_command.h"
#include "json/json.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tolk::harness::claude_code::parser {

// ---- message content

// The model API's counts as Claude Code passes them on: a gateway or another
// provider may send any of them as null or leave it out (the cache counts
// are `number | null` in the SDK's own type): no value, never a lost line.
struct Usage {
    std::optional<std::uint64_t> input_tokens;
    std::optional<std::uint64_t> output_tokens;
    std::optional<std::uint64_t> cache_read_input_tokens;
    std::optional<std::uint64_t> cache_creation_input_tokens;
};

namespace content {
struct Text {
    std::string text;
};
struct Thinking {
    std::string thinking;
};
struct ToolUse {
    std::string id;
    std::string name;
    json::Json input;
};
struct Unrecognized {};
} // namespace content
using ContentBlock = std::variant<content::Text, content::Thinking, content::ToolUse, content::Unrecognized>;

namespace delta {
struct TextDelta {
    std::string text;
};
struct InputJsonDelta {
    std::string partial_json;
};
struct ThinkingDelta {
    std::string thinking;
};
struct SignatureDelta {
    std::string signature;
};
struct Unrecognized {};
} // namespace delta
using ContentDelta
    = std::variant<delta::TextDelta, delta::InputJsonDelta, delta::ThinkingDelta, delta::SignatureDelta, delta::Unrecognized>;

struct StreamMessage {
    std::string id;
};

namespace frame {
struct MessageStart {
    StreamMessage message;
};
struct ContentBlockStart {
    std::uint32_t index = 0;
    ContentBlock content_block;
};
struct ContentBlockDelta {
    std::uint32_t index = 0;
    ContentDelta delta;
};
struct ContentBlockStop {
    std::uint32_t index = 0;
};
struct MessageDelta {};
struct MessageStop {};
struct Unrecognized {};
} // namespace frame
using StreamFrame = std::variant<frame::MessageStart, frame::ContentBlockStart, frame::ContentBlockDelta,
    frame::ContentBlockStop, frame::MessageDelta, frame::MessageStop, frame::Unrecognized>;

struct AssistantMessage {
    std::string id;
    std::string model;
    std::string role;
    std::vector<ContentBlock> content;
    std::optional<Usage> usage;
};

struct ImageSource {
    std::string data; // base64 as sent, neither checked nor decoded
    std::optional<std::string> media_type;
};

struct UserContentBlock;

// A tool result's "content": a string, a list of blocks, or null/absent.
struct ToolResultContent {
    struct Missing {};
    std::variant<Missing, std::string, std::vector<UserContentBlock>> value;

    // Text blocks joined with "\n"; other blocks add nothing.
    std::string as_text() const;
    // (media type, data) of the image blocks with data; "image/png" when the
    // source names no type. Nested tool results are not searched.
    std::vector<std::pair<std::string, std::string>> images() const;
};

namespace user {
struct Text {
    std::string text;
};
struct ToolResult {
    std::string tool_use_id;
    ToolResultContent content;
    std::optional<bool> is_error;
};
struct Image {
    ImageSource source;
};
struct Unrecognized {};
} // namespace user

// A struct rather than a bare variant so a tool result can hold a list of them.
struct UserContentBlock {
    std::variant<user::Text, user::ToolResult, user::Image, user::Unrecognized> block;
};

// A user message's "content": a string or a list of blocks.
struct UserContent {
    std::variant<std::string, std::vector<UserContentBlock>> value;
};

struct UserMessage {
    UserContent content;
};

// ---- system lines

struct TaskUsage {
    std::uint64_t total_tokens = 0;
};

struct CompactMetadata {
    std::optional<std::string> trigger;
    std::optional<std::uint64_t> pre_tokens;
    std::optional<std::uint64_t> post_tokens;
    std::optional<std::uint64_t> duration_ms;
};

struct BackgroundTask {
    std::string task_id;
    std::string task_type;
    std::string description;
};

namespace system {
struct HookStarted {
    std::string session_id;
};
struct HookResponse {
    std::string session_id;
};
struct Init {
    std::string cwd;
    std::string session_id;
    std::vector<std::string> tools;
    std::vector<McpServer> mcp_servers;
    std::string model;
    PermissionMode permissionMode = PermissionMode::Default;
    std::string claude_code_version;
    std::vector<std::string> agents;
    std::string fast_mode_state;
};
struct Status {
    std::optional<std::string> status;
    std::string session_id;
};
struct TaskStarted {
    std::string task_id;
    std::string tool_use_id;
    std::string description;
    std::optional<std::string> subagent_type;
    std::string task_type;
    std::optional<std::string> prompt;
    std::string session_id;
};
// What the SDK leaves optional here (the tool call, the sub-agent's type,
// its last tool) reads as empty when absent.
struct TaskProgress {
    std::string task_id;
    std::string tool_use_id;
    std::string description;
    std::optional<std::string> subagent_type;
    TaskUsage usage;
    std::string last_tool_name;
    std::string session_id;
};
struct TaskUpdated {
    std::string session_id;
};
struct TaskNotification {
    std::string task_id;
    std::string tool_use_id;
    std::string status;
    std::string summary;
    std::optional<TaskUsage> usage;
    std::string session_id;
};
struct PostTurnSummary {
    std::string session_id;
};
struct BackgroundTasksChanged {
    std::vector<BackgroundTask> tasks;
    std::string session_id;
};
struct ThinkingTokens {
    std::uint64_t estimated_tokens = 0;
    std::string session_id;
};
struct CompactBoundary {
    CompactMetadata compact_metadata;
    std::string session_id;
};
struct PermissionDenied {
    std::string tool_name;
    std::string tool_use_id;
    std::string message;
    std::string session_id;
};
struct ApiRetry {
    std::uint32_t attempt = 0;
    std::uint32_t max_retries = 0;
    std::optional<std::uint32_t> error_status;
    std::optional<std::string> error;
    std::string session_id;
};
struct Notification {
    std::string key;
    std::string text;
    std::string session_id;
};
// A banner for the user: a hook's block reason, a status line.
struct Informational {
    std::string content;
    std::optional<std::string> level;
    std::string session_id;
};
// The transcript (or ~/.claude.json) could not be written: the disk is full.
struct SessionWritesLost {
    std::string error_code;
    std::vector<std::string> lost;
    std::string session_id;
};
// The model refused; the turn was retried on another model, or not.
struct ModelRefusal {
    std::string content;
    std::string session_id;
};
struct ModelRefusalNoFallback {
    std::string content;
    std::string session_id;
};
// The full slash-command list after a change during the session.
struct CommandsChanged {
    std::vector<commands::SlashCommand> commands;
    std::string session_id;
};
// What a local slash command (/cost, /context, …) printed.
struct LocalCommandOutput {
    std::string content;
    std::string session_id;
};
// A plugin being installed: "started", "installed", "failed", "completed".
struct PluginInstall {
    std::string status;
    std::optional<std::string> name;
    std::optional<std::string> error;
    std::string session_id;
};
struct FileFailure {
    std::string filename;
    std::string error;
};
// Files written out at the end of a turn; some may have failed.
struct FilesPersisted {
    std::vector<FileFailure> failed;
    std::string session_id;
};
// The session's remote mirror could not be written.
struct MirrorError {
    std::string error;
    std::string session_id;
};
struct HookProgress {
    std::string hook_name;
    std::string session_id;
};
// "idle", "running", "requires_action".
struct SessionStateChanged {
    std::string state;
    std::string session_id;
};
struct ElicitationComplete {
    std::string mcp_server_name;
    std::string elicitation_id;
    std::string session_id;
};
struct ControlRequestProgress {
    std::string request_id;
    std::string status;
    std::string session_id;
};
struct WorkerShuttingDown {
    std::string reason;
    std::string session_id;
};
struct MemoryRecall {
    std::string mode;
    std::string session_id;
};
// The user named the session (/rename). Not in the SDK's types: written by
// Claude Code 2.1.358 and earlier all the same.
struct SessionTitleChanged {
    std::string title;
    std::string session_id;
};
struct Unrecognized {};
} // namespace system
using SystemEvent = std::variant<system::HookStarted, system::HookResponse, system::Init, system::Status,
    system::TaskStarted, system::TaskProgress, system::TaskUpdated, system::TaskNotification,
    system::PostTurnSummary, system::BackgroundTasksChanged, system::ThinkingTokens, system::CompactBoundary,
    system::PermissionDenied, system::ApiRetry, system::Notification, system::Informational,
    system::SessionWritesLost, system::ModelRefusal, system::ModelRefusalNoFallback, system::CommandsChanged,
    system::LocalCommandOutput, system::PluginInstall, system::FilesPersisted, system::MirrorError,
    system::HookProgress, system::SessionStateChanged, system::ElicitationComplete, system::ControlRequestProgress,
    system::WorkerShuttingDown, system::MemoryRecall, system::SessionTitleChanged, system::Unrecognized>;

// The "subtype" of each SystemEvent, in variant order ("unrecognized" is
// the catch-all: no subtype of that name is sent).
inline constexpr std::string_view SYSTEM_SUBTYPES[] = { "hook_started", "hook_response", "init", "status",
    "task_started", "task_progress", "task_updated", "task_notification", "post_turn_summary",
    "background_tasks_changed", "thinking_tokens", "compact_boundary", "permission_denied", "api_retry",
    "notification", "informational", "session_writes_lost", "model_refusal_fallback", "model_refusal_no_fallback",
    "commands_changed", "local_command_output", "plugin_install", "files_persisted", "mirror_error",
    "hook_progress", "session_state_changed", "elicitation_complete", "control_request_progress",
    "worker_shutting_down", "memory_recall", "session_title_changed", "unrecognized" };

// ---- result and rate-limit lines

struct ResultOrigin {
    std::string kind;
};

// The configuration file a start refused as "config_file_invalid" names.
struct InvalidConfigFile {
    std::string path;
    std::optional<std::string> backup_path;
};

namespace result {
struct Success {
    bool is_error = false;
    std::uint64_t duration_ms = 0;
    std::string result;
    std::optional<std::string> stop_reason;
    std::string session_id;
    double total_cost_usd = 0;
    Usage usage;
    json::Json modelUsage;
    std::optional<ResultOrigin> origin;
    std::uint32_t num_turns = 0;
};
// Every result that is not a success: "error_during_execution",
// "error_max_turns", "error_max_budget_usd",
// "error_max_structured_output_retries" (and any later one: a result
// line always ends the turn).
struct ErrorDuringExecution {
    std::uint64_t duration_ms = 0;
    std::optional<std::string> stop_reason;
    std::string session_id;
    double total_cost_usd = 0;
    Usage usage;
    json::Json modelUsage;
    std::optional<std::string> terminal_reason;
    std::vector<std::string> errors;
    // Why claude could not start at all ("config_file_invalid", …); it
    // exits after this line.
    std::optional<std::string> startup_failure_reason;
    std::optional<InvalidConfigFile> invalid_config_file;
    std::string subtype;
};
} // namespace result
using ResultEvent = std::variant<result::Success, result::ErrorDuringExecution>;

inline constexpr std::string_view RESULT_SUBTYPES[] = { "success", "error_during_execution" };
// The error subtypes the SDK names; ErrorDuringExecution reads every one.
inline constexpr std::string_view ERROR_RESULT_SUBTYPES[] = { "error_during_execution", "error_max_turns",
    "error_max_budget_usd", "error_max_structured_output_retries" };

struct RateLimitInfo {
    std::optional<std::string> status;
    std::optional<std::int64_t> resetsAt;
    std::optional<std::string> rateLimitType;
    std::optional<std::string> overageStatus;
    std::optional<std::string> overageDisabledReason;
    std::optional<bool> isUsingOverage;
};

// ---- control requests from the agent

struct PermissionRule {
    std::string toolName;
    std::optional<std::string> ruleContent;
};

namespace update {
struct AddRules {
    std::vector<PermissionRule> rules;
    std::string behavior;
    std::string destination;
};
struct ReplaceRules {
    std::vector<PermissionRule> rules;
    std::string behavior;
    std::string destination;
};
struct RemoveRules {
    std::vector<PermissionRule> rules;
    std::string behavior;
    std::string destination;
};
struct SetMode {
    std::string mode;
    std::string destination;
};
struct AddDirectories {
    std::vector<std::string> directories;
    std::string destination;
};
struct RemoveDirectories {
    std::vector<std::string> directories;
    std::string destination;
};
} // namespace update
using PermissionUpdate = std::variant<update::AddRules, update::ReplaceRules, update::RemoveRules, update::SetMode,
    update::AddDirectories, update::RemoveDirectories>;

// The update as the agent reads it back: its variant's keys, sorted (a
// rule without content has no "ruleContent").
json::Json update_json(PermissionUpdate const& update);

struct PermissionRequest {
    std::string tool_name;
    json::Json input;
    std::string tool_use_id;
    std::vector<PermissionUpdate> permission_suggestions;
    std::optional<std::string> blocked_path;
    std::optional<std::string> decision_reason;
    std::optional<std::string> decision_reason_type;
    bool suppress_always_allow_rule = false;
    bool requires_user_interaction = false;
    std::optional<std::string> title;
    std::optional<std::string> display_name;
    std::optional<std::string> description;
    std::optional<std::string> agent_id;
};

// An MCP server asks the user for input: a form ("requested_schema") or a
// page to open ("url").
struct ElicitationRequest {
    std::string mcp_server_name;
    std::string message;
    std::optional<std::string> mode;
    std::optional<std::string> url;
    std::optional<std::string> elicitation_id;
    std::optional<json::Json> requested_schema;
    // The schema's property names in the server's order (the JSON value
    // here keeps its keys sorted).
    std::vector<std::string> property_order;
    std::optional<std::string> title;
    std::optional<std::string> display_name;
    std::optional<std::string> description;
};

namespace request {
struct Unsupported {};
} // namespace request
using ControlRequest = std::variant<PermissionRequest, ElicitationRequest, request::Unsupported>;

struct AskOption {
    std::string label;
    std::optional<std::string> description;
    std::optional<std::string> preview;
};
struct AskQuestion {
    std::string question;
    std::optional<std::string> header;
    bool multiSelect = false;
    std::vector<AskOption> options;
};
struct AskUserQuestionInput {
    std::vector<AskQuestion> questions;
};

// The "input" of an AskUserQuestion request; a failure here fails nothing
// but this reading (the request is then an ordinary permission request).
Result<AskUserQuestionInput> parse_ask_input(json::Json const& input);
// Each question as the event model's Question; free text always allowed.
std::vector<Question> to_questions(AskUserQuestionInput const& input);

// ---- the envelope

namespace line {
struct System {
    SystemEvent event;
};
struct StreamEvent {
    StreamFrame event;
    std::string session_id;
    std::optional<std::string> parent_tool_use_id;
};
struct Assistant {
    AssistantMessage message;
    std::optional<std::string> parent_tool_use_id;
    std::string session_id;
    std::optional<std::string> subagent_type;
    // Set on an answer Claude Code made of an API error ("invalid_request",
    // ...); its text quotes the API's answer. Any value marks it.
    std::optional<json::Json> error;
};
struct User {
    UserMessage message;
    std::optional<std::string> parent_tool_use_id;
    std::string session_id;
    std::optional<std::string> timestamp;
    std::optional<json::Json> tool_use_result;
    std::optional<std::string> subagent_type;
    bool isReplay = false;
    bool isSynthetic = false;
};
struct Result {
    ResultEvent event;
};
struct RateLimitEvent {
    RateLimitInfo rate_limit_info;
    std::string session_id;
};
struct ControlResponse {
    json::Json response; // null is a value here
};
struct ControlRequest {
    std::string request_id;
    parser::ControlRequest request;
};
struct ControlCancelRequest {
    std::string request_id;
};
struct ToolProgress {};
// A heartbeat; nothing to read.
struct KeepAlive {};
// A one-line summary of the tool calls before it.
struct ToolUseSummary {
    std::string summary;
    std::string session_id;
};
// A sign-in in progress, or its failure.
struct AuthStatus {
    bool isAuthenticating = false;
    std::vector<std::string> output;
    std::optional<std::string> error;
    std::string session_id;
};
// A prompt the agent suggests the user might send next.
struct PromptSuggestion {
    std::string suggestion;
    std::string session_id;
};
struct Goal {
    std::string condition;
    std::uint64_t iterations = 0;
    std::optional<std::string> last_reason;
};
// The /goal condition after its check: not yet met (a reason), or cleared (none).
struct ActiveGoal {
    std::optional<Goal> value;
    std::string session_id;
};
// The conversation was discarded (/clear, a plan accepted with its context
// cleared, …): every later turn runs under the new id.
struct ConversationReset {
    std::string new_conversation_id;
    std::optional<std::string> trigger;
    std::string session_id;
};
} // namespace line

using ClaudeCodeEvent = std::variant<line::System, line::StreamEvent, line::Assistant, line::User, line::Result,
    line::RateLimitEvent, line::ControlResponse, line::ControlRequest, line::ControlCancelRequest,
    line::ToolProgress, line::KeepAlive, line::ToolUseSummary, line::AuthStatus, line::PromptSuggestion,
    line::ActiveGoal, line::ConversationReset>;

// The "type" of each ClaudeCodeEvent, in variant order.
inline constexpr std::string_view LINE_TYPES[] = { "system", "stream_event", "assistant", "user", "result",
    "rate_limit_event", "control_response", "control_request", "control_cancel_request", "tool_progress",
    "keep_alive", "tool_use_summary", "auth_status", "prompt_suggestion", "active_goal", "conversation_reset" };

// Kinds the SDK defines that this reader takes no record for, each with
// why; a kind neither read nor listed here fails the declarations test.
struct IgnoredKind {
    std::string_view kind; // "type" or "type/subtype"
    std::string_view why;
};
// Empty while the pinned SDK's every kind is read.
inline constexpr std::array<IgnoredKind, 0> IGNORED_KINDS {};

// Kinds read whose lines never show in the conversation by themselves, each
// with why; the read-side test fails on a read kind that shows nothing and
// is not here.
inline constexpr IgnoredKind READ_UNSHOWN[] = {
    { "control_cancel_request", "withdraws a request already shown; it settles that request's card" },
    { "control_response", "answers a request of Tolk's own, taken off its list; only an error answer shows, as the session's error" },
    { "keep_alive", "a heartbeat" },
    { "prompt_suggestion", "a next prompt the agent suggests; Tolk offers none" },
    { "system/commands_changed", "the slash-command list: the reader refreshes the session's commands" },
    { "system/control_request_progress", "progress of a side question, a request Tolk never sends" },
    { "system/elicitation_complete", "ends an MCP server's question, whose card its answer settled" },
    { "system/hook_progress", "a hook of the user's running; what it blocks comes as an informational line" },
    { "system/hook_response", "a hook of the user's ending; what it blocks comes as an informational line" },
    { "system/hook_started", "a hook of the user's starting; what it blocks comes as an informational line" },
    { "system/memory_recall", "memories Claude Code recalled into its own context" },
    { "system/mirror_error", "trouble with a remote mirror of the session, which Tolk does not use" },
    { "system/session_state_changed", "the agent's own idle or running state; Tolk follows the turn by its lines" },
    { "system/task_updated", "a background task's changed state; its start, progress and end show" },
    { "system/worker_shutting_down", "a remote worker going down; Tolk reads its own process's end" },
    { "tool_progress", "a running tool's elapsed time; the call shows as running until its result" },
    { "tool_use_summary", "a one-line summary of tool calls already shown" },
};

// The kinds inside the lines, by the union they belong to, in variant
// order: each reads into a record of its own but the last, the catch-all
// ("unsupported", "unrecognized"), whose name no line carries.
inline constexpr std::string_view CONTROL_REQUEST_SUBTYPES[] = { "can_use_tool", "elicitation", "unsupported" };
inline constexpr std::string_view CONTENT_BLOCK_TYPES[] = { "text", "thinking", "tool_use", "unrecognized" };
inline constexpr std::string_view USER_BLOCK_TYPES[] = { "text", "tool_result", "image", "unrecognized" };
inline constexpr std::string_view FRAME_TYPES[] = { "message_start", "content_block_start", "content_block_delta",
    "content_block_stop", "message_delta", "message_stop", "unrecognized" };
inline constexpr std::string_view DELTA_TYPES[] = { "text_delta", "input_json_delta", "thinking_delta", "signature_delta",
    "unrecognized" };

// The rest the SDK declares, each with why it is not read: "<union>/<kind>"
// with the union "control_request", "content_block", "user_block" or
// "delta". A control request on no list is answered as unsupported; a block
// or delta reads as unrecognized and shows nothing.
namespace why {
inline constexpr std::string_view CLIENTS_OWN = "a request the client sends Claude Code, never one it sends";
inline constexpr std::string_view SERVER_TOOL
    = "a tool the model API runs itself, offered only by a request that names it; Claude Code's own tools come as tool_use";
inline constexpr std::string_view USER_PART
    = "part of what Claude Code sends the model back; Tolk shows the user's own prompt, and tool results as tool_result";
} // namespace why
inline constexpr IgnoredKind IGNORED_PARTS[] = {
    { "control_request/apply_flag_settings", why::CLIENTS_OWN },
    { "control_request/background_tasks", why::CLIENTS_OWN },
    { "control_request/cancel_async_message", why::CLIENTS_OWN },
    { "control_request/file_suggestions", why::CLIENTS_OWN },
    { "control_request/get_binary_version", why::CLIENTS_OWN },
    { "control_request/get_context_usage", why::CLIENTS_OWN },
    { "control_request/get_hooks_listing", why::CLIENTS_OWN },
    { "control_request/get_session_cost", why::CLIENTS_OWN },
    { "control_request/get_settings", why::CLIENTS_OWN },
    { "control_request/get_task_output", why::CLIENTS_OWN },
    { "control_request/get_usage", why::CLIENTS_OWN },
    { "control_request/hook_callback", "sent for the hook callbacks a client registers at initialize; Tolk registers none" },
    { "control_request/initialize", why::CLIENTS_OWN },
    { "control_request/interrupt", why::CLIENTS_OWN },
    { "control_request/list_models", why::CLIENTS_OWN },
    { "control_request/list_permission_rules", why::CLIENTS_OWN },
    { "control_request/mcp_call", why::CLIENTS_OWN },
    { "control_request/mcp_message", "reaches an MCP server a client hosts in its own process; Tolk hosts none" },
    { "control_request/mcp_read_resource", why::CLIENTS_OWN },
    { "control_request/mcp_reconnect", why::CLIENTS_OWN },
    { "control_request/mcp_set_servers", why::CLIENTS_OWN },
    { "control_request/mcp_status", why::CLIENTS_OWN },
    { "control_request/mcp_toggle", why::CLIENTS_OWN },
    { "control_request/read_file", why::CLIENTS_OWN },
    { "control_request/register_repo_root", why::CLIENTS_OWN },
    { "control_request/reload_output_styles", why::CLIENTS_OWN },
    { "control_request/reload_plugins", why::CLIENTS_OWN },
    { "control_request/reload_skills", why::CLIENTS_OWN },
    { "control_request/rename_session", why::CLIENTS_OWN },
    { "control_request/request_user_dialog", "sent only for the dialog kinds a client declares at initialize; Tolk declares none" },
    { "control_request/rewind_files", why::CLIENTS_OWN },
    { "control_request/seed_read_state", why::CLIENTS_OWN },
    { "control_request/set_color", why::CLIENTS_OWN },
    { "control_request/set_has_subscribers", why::CLIENTS_OWN },
    { "control_request/set_max_thinking_tokens", why::CLIENTS_OWN },
    { "control_request/set_model", why::CLIENTS_OWN },
    { "control_request/set_permission_mode", why::CLIENTS_OWN },
    { "control_request/stop_task", why::CLIENTS_OWN },
    { "control_request/update_settings", why::CLIENTS_OWN },
    { "content_block/advisor_tool_result", why::SERVER_TOOL },
    { "content_block/bash_code_execution_tool_result", why::SERVER_TOOL },
    { "content_block/code_execution_tool_result", why::SERVER_TOOL },
    { "content_block/compaction", "the model API's own summary of earlier messages; Claude Code tells its compaction as compact_boundary" },
    { "content_block/container_upload", why::SERVER_TOOL },
    { "content_block/fallback", "where a declining model's output ends; the answer goes on in the blocks after it" },
    { "content_block/mcp_tool_listing", why::SERVER_TOOL },
    { "content_block/mcp_tool_result", why::SERVER_TOOL },
    { "content_block/mcp_tool_use", why::SERVER_TOOL },
    { "content_block/redacted_thinking", "reasoning the model API sends encrypted: nothing to show" },
    { "content_block/server_tool_use", why::SERVER_TOOL },
    { "content_block/text_editor_code_execution_tool_result", why::SERVER_TOOL },
    { "content_block/tool_search_tool_result", why::SERVER_TOOL },
    { "content_block/web_fetch_tool_result", why::SERVER_TOOL },
    { "content_block/web_search_tool_result", why::SERVER_TOOL },
    { "user_block/bash_code_execution_tool_result", why::USER_PART },
    { "user_block/code_execution_tool_result", why::USER_PART },
    { "user_block/container_upload", why::USER_PART },
    { "user_block/document", why::USER_PART },
    { "user_block/redacted_thinking", why::USER_PART },
    { "user_block/search_result", why::USER_PART },
    { "user_block/server_tool_use", why::USER_PART },
    { "user_block/text_editor_code_execution_tool_result", why::USER_PART },
    { "user_block/thinking", why::USER_PART },
    { "user_block/tool_search_tool_result", why::USER_PART },
    { "user_block/tool_use", why::USER_PART },
    { "user_block/web_fetch_tool_result", why::USER_PART },
    { "user_block/web_search_tool_result", why::USER_PART },
    { "delta/citations_delta", "citations of a document a request gave the model; Tolk gives none" },
    { "delta/compaction_delta", "the model API's own summary of earlier messages, as content_block/compaction" },
};

// One stdout line as read (no terminator, untrimmed; whitespace around the
// value is allowed). No state, no side effects.
tolk::Result<ClaudeCodeEvent> parse_line(std::string_view text);

// A line of the turn-ending kind ("result") that parse_line refused, as the
// error result it still is: the errors it carries (its "errors" texts, or
// the "result" text of an is_error one), else `no_error_text`. None for a
// line of any other kind.
std::optional<ClaudeCodeEvent> refused_turn_end(std::string_view text, std::string_view no_error_text);

} // namespace tolk::harness::claude_code::parser
