/*
 * Turns one line of Claude Code's JSON output into a typed ClaudeCodeEvent and holds the helpers
 * that read or rewrite its parts. Most of it is compile-time tables: a RECORD binds JSON keys to
 * struct members, and a UNION picks a variant alternative by a tag key. The tables nest from
 * message content up to the envelope, so parse_line needs a single decode call. Content that may
 * be a string or a list has its own Codec, because no tag tells the two shapes apart.
 * refused_turn_end goes round the tables and reads a result line key by key, so a missing or
 * mistyped key does not stop it. There is no mutable shared state; each function works on its
 * arguments alone.
 */
#include "harness/claude_code/parser.h"

#include "json/codec.h"
#include "json/nlohmann.h"

namespace tolk::json {

namespace cp = ::tolk::harness::claude_code::parser;

// ---- message content

template<>
inline constexpr auto RECORD<cp::Usage> = record("Usage",
    optional("input_tokens", &cp::Usage::input_tokens),
    optional("output_tokens", &cp::Usage::output_tokens),
    optional("cache_read_input_tokens", &cp::Usage::cache_read_input_tokens),
    optional("cache_creation_input_tokens", &cp::Usage::cache_creation_input_tokens));

// A specialization has to be declared before the first use that would instantiate the primary
// template, so inner types stand above the types that hold them. Keep that order when adding one.
template<>
inline constexpr auto RECORD<cp::content::Text> = record("Text", required("text", &cp::content::Text::text));
// The key is defaulted here but required in ThinkingDelta: a finished block without its text still
// decodes, while a delta without text does not.
template<>
inline constexpr auto RECORD<cp::content::Thinking> = record("Thinking",
    defaulted("thinking", &cp::content::Thinking::thinking));
// The id is what a later tool result names in "tool_use_id", so it is required. A call without
// "input" keeps the member's default.
template<>
inline constexpr auto RECORD<cp::content::ToolUse> = record("ToolUse",
    required("id", &cp::content::ToolUse::id),
    required("name", &cp::content::ToolUse::name),
    defaulted("input", &cp::content::ToolUse::input));
// Binds no keys, so it has nothing to fail on and nothing of the block's content is kept.
template<>
inline constexpr auto RECORD<cp::content::Unrecognized> = record<cp::content::Unrecognized>("Unrecognized");
// The "type" value selects the alternative. The catch-all is the variant's last alternative, so
// Unrecognized must stay last; an alternative added after it would start receiving the unknown
// blocks.
template<>
inline constexpr auto UNION<cp::ContentBlock> = internally_tagged<cp::ContentBlock>("ContentBlock", "type",
    cp::CONTENT_BLOCK_TYPES, CatchAll::Last);

template<>
inline constexpr auto RECORD<cp::delta::TextDelta> = record("TextDelta",
    required("text", &cp::delta::TextDelta::text));
// The string is one fragment of a tool call's input and usually not valid JSON alone, so it is
// carried as text. The input is whole only once the block's fragments are joined in order.
template<>
inline constexpr auto RECORD<cp::delta::InputJsonDelta> = record("InputJsonDelta",
    required("partial_json", &cp::delta::InputJsonDelta::partial_json));
template<>
inline constexpr auto RECORD<cp::delta::ThinkingDelta> = record("ThinkingDelta",
    required("thinking", &cp::delta::ThinkingDelta::thinking));
template<>
inline constexpr auto RECORD<cp::delta::SignatureDelta> = record("SignatureDelta",
    required("signature", &cp::delta::SignatureDelta::signature));
template<>
inline constexpr auto RECORD<cp::delta::Unrecognized> = record<cp::delta::Unrecognized>("Unrecognized");
// A delta type that is not listed decodes as Unrecognized, so one new kind of delta does not fail
// the whole stream line.
template<>
inline constexpr auto UNION<cp::ContentDelta> = internally_tagged<cp::ContentDelta>("ContentDelta", "type",
    cp::DELTA_TYPES, CatchAll::Last);

// Reads just the id from the message object; that is the value the mapper keeps as the message now
// being streamed.
template<>
inline constexpr auto RECORD<cp::StreamMessage> = record("StreamMessage", required("id", &cp::StreamMessage::id));

template<>
inline constexpr auto RECORD<cp::frame::MessageStart> = record("MessageStart",
    required("message", &cp::frame::MessageStart::message));
// "index" ties a block's start, its deltas and its stop together. It is required in the three
// records, since a frame without it could not be matched to a block.
template<>
inline constexpr auto RECORD<cp::frame::ContentBlockStart> = record("ContentBlockStart",
    required("index", &cp::frame::ContentBlockStart::index),
    required("content_block", &cp::frame::ContentBlockStart::content_block));
template<>
inline constexpr auto RECORD<cp::frame::ContentBlockDelta> = record("ContentBlockDelta",
    required("index", &cp::frame::ContentBlockDelta::index),
    required("delta", &cp::frame::ContentBlockDelta::delta));
template<>
inline constexpr auto RECORD<cp::frame::ContentBlockStop> = record("ContentBlockStop",
    required("index", &cp::frame::ContentBlockStop::index));
// Has no bound keys, yet it is a type of its own: the frame stays distinguishable from an
// unrecognized one although its content is dropped.
template<>
inline constexpr auto RECORD<cp::frame::MessageDelta> = record<cp::frame::MessageDelta>("MessageDelta");
template<>
inline constexpr auto RECORD<cp::frame::MessageStop> = record<cp::frame::MessageStop>("MessageStop");
template<>
inline constexpr auto RECORD<cp::frame::Unrecognized> = record<cp::frame::Unrecognized>("Unrecognized");
template<>
inline constexpr auto UNION<cp::StreamFrame> = internally_tagged<cp::StreamFrame>("StreamFrame", "type",
    cp::FRAME_TYPES, CatchAll::Last);

// "usage" is optional, so a message without token counts still decodes, and a reader can tell "not
// reported" from a count of zero.
template<>
inline constexpr auto RECORD<cp::AssistantMessage> = record("AssistantMessage",
    required("id", &cp::AssistantMessage::id),
    required("model", &cp::AssistantMessage::model),
    required("role", &cp::AssistantMessage::role),
    required("content", &cp::AssistantMessage::content),
    optional("usage", &cp::AssistantMessage::usage));

// Lenient in both keys: a source without "data" decodes with the default, and
// ToolResultContent::images() then leaves that image out. The media type gets its fallback there
// as well, not here.
template<>
inline constexpr auto RECORD<cp::ImageSource> = record("ImageSource",
    defaulted("data", &cp::ImageSource::data),
    optional("media_type", &cp::ImageSource::media_type));

template<>
inline constexpr auto RECORD<cp::user::Text> = record("Text", required("text", &cp::user::Text::text));
// "content" may be absent (the default stays) or null (the Codec below stores Missing). "is_error"
// is optional, so an absent flag can be told from an explicit false.
template<>
inline constexpr auto RECORD<cp::user::ToolResult> = record("ToolResult",
    required("tool_use_id", &cp::user::ToolResult::tool_use_id),
    defaulted("content", &cp::user::ToolResult::content),
    optional("is_error", &cp::user::ToolResult::is_error));
template<>
inline constexpr auto RECORD<cp::user::Image> = record("Image", required("source", &cp::user::Image::source));
template<>
inline constexpr auto RECORD<cp::user::Unrecognized> = record<cp::user::Unrecognized>("Unrecognized");

using UserBlockVariant = decltype(cp::UserContentBlock::block);
// Blocks are recursive: a tool result holds a list of blocks and is a block itself. A variant
// cannot name itself, so the struct UserContentBlock wraps it, and the table is keyed on the type
// of the struct's member.
template<>
inline constexpr auto UNION<UserBlockVariant> = internally_tagged<UserBlockVariant>("UserContentBlock", "type",
    cp::USER_BLOCK_TYPES, CatchAll::Last);
// Flattening reads the variant from the block's own object. The JSON is
// {"type":"text","text":"hi"}, with no "block" key around it.
template<>
inline constexpr auto RECORD<cp::UserContentBlock> = record("UserContentBlock", flatten(&cp::UserContentBlock::block));

// Untagged: a string, else a list of blocks (null as well for a tool result).
template<>
struct Codec<cp::ToolResultContent> {
    // Chooses by JSON type, as there is no tag to look at. On failure `out` may already hold a
    // partly filled list, so a caller has to go by the return value and not by the content.
    static bool decode(Value const& v, cp::ToolResultContent& out, Decoder& d)
    {
        // Null gets its own alternative rather than an empty string, so the two can be told apart
        // in the variant, although as_text() returns "" for both.
        if (v.is_null()) {
            out.value = cp::ToolResultContent::Missing {};
            return true;
        }
        if (v.is_string()) {
            out.value = std::string(v.as_string());
            return true;
        }
        // The list is emplaced first and decoded in place, which saves a temporary vector. Its
        // elements go through the UserContentBlock table and so may hold tool results again.
        if (v.is_array())
            return read(v, out.value.emplace<std::vector<cp::UserContentBlock>>(), d);
        // Reached by objects, numbers and booleans. A lone block object such as
        // {"type":"text","text":"hi"} fails too, because blocks are accepted only inside an array.
        return d.fail(v, "data did not match any variant of untagged enum ToolResultContent");
    }
    static void encode(Writer& w, cp::ToolResultContent const&) { w.null(); } // never written
};

template<>
struct Codec<cp::UserContent> {
    // Same shape test as for a tool result, but without a null case: {"content": null} in a user
    // message is an error, whereas in a tool result it decodes.
    static bool decode(Value const& v, cp::UserContent& out, Decoder& d)
    {
        if (v.is_string()) {
            out.value = std::string(v.as_string());
            return true;
        }
        if (v.is_array())
            return read(v, out.value.emplace<std::vector<cp::UserContentBlock>>(), d);
        return d.fail(v, "data did not match any variant of untagged enum UserContent");
    }
    // Has to exist for the Codec to be complete, but it writes null and drops the content. Give it
    // a real body before any user message is encoded.
    static void encode(Writer& w, cp::UserContent const&) { w.null(); } // never written
};

template<>
inline constexpr auto RECORD<cp::UserMessage> = record("UserMessage", required("content", &cp::UserMessage::content));

// ---- system lines

template<>
inline constexpr auto RECORD<cp::TaskUsage> = record("TaskUsage",
    required("total_tokens", &cp::TaskUsage::total_tokens));
// Each key is optional, so "compact_metadata": {} decodes. CompactBoundary still requires the
// object itself.
template<>
inline constexpr auto RECORD<cp::CompactMetadata> = record("CompactMetadata",
    optional("trigger", &cp::CompactMetadata::trigger),
    optional("pre_tokens", &cp::CompactMetadata::pre_tokens),
    optional("post_tokens", &cp::CompactMetadata::post_tokens),
    optional("duration_ms", &cp::CompactMetadata::duration_ms));
template<>
inline constexpr auto RECORD<cp::BackgroundTask> = record("BackgroundTask",
    required("task_id", &cp::BackgroundTask::task_id),
    required("task_type", &cp::BackgroundTask::task_type),
    required("description", &cp::BackgroundTask::description));

namespace sys = cp::system;

// Only the session is bound; whatever else the line says about the hook is not carried further.
// HookResponse, TaskUpdated and PostTurnSummary are treated the same way.
template<>
inline constexpr auto RECORD<sys::HookStarted> = record("HookStarted",
    required("session_id", &sys::HookStarted::session_id));
template<>
inline constexpr auto RECORD<sys::HookResponse> = record("HookResponse",
    required("session_id", &sys::HookResponse::session_id));
// The keys mix snake_case with "permissionMode" because they have to match the wire exactly. A
// line that lacks one of the seven required keys fails as a whole, while a missing "agents" or
// "fast_mode_state" leaves the default.
template<>
inline constexpr auto RECORD<sys::Init> = record("Init",
    required("cwd", &sys::Init::cwd),
    required("session_id", &sys::Init::session_id),
    required("tools", &sys::Init::tools),
    required("mcp_servers", &sys::Init::mcp_servers),
    required("model", &sys::Init::model),
    required("permissionMode", &sys::Init::permissionMode),
    required("claude_code_version", &sys::Init::claude_code_version),
    defaulted("agents", &sys::Init::agents),
    defaulted("fast_mode_state", &sys::Init::fast_mode_state));
template<>
inline constexpr auto RECORD<sys::Status> = record("Status",
    optional("status", &sys::Status::status),
    required("session_id", &sys::Status::session_id));
// "tool_use_id" and "task_type" are defaulted rather than optional: when absent the member keeps
// its default value, so test for that default and not for an empty optional.
template<>
inline constexpr auto RECORD<sys::TaskStarted> = record("TaskStarted",
    required("task_id", &sys::TaskStarted::task_id),
    defaulted("tool_use_id", &sys::TaskStarted::tool_use_id),
    required("description", &sys::TaskStarted::description),
    optional("subagent_type", &sys::TaskStarted::subagent_type),
    defaulted("task_type", &sys::TaskStarted::task_type),
    optional("prompt", &sys::TaskStarted::prompt),
    required("session_id", &sys::TaskStarted::session_id));
// "usage" is required while a task runs but optional in TaskNotification, so code that reads the
// final notice must cope with having no token count.
template<>
inline constexpr auto RECORD<sys::TaskProgress> = record("TaskProgress",
    required("task_id", &sys::TaskProgress::task_id),
    defaulted("tool_use_id", &sys::TaskProgress::tool_use_id),
    required("description", &sys::TaskProgress::description),
    optional("subagent_type", &sys::TaskProgress::subagent_type),
    required("usage", &sys::TaskProgress::usage),
    defaulted("last_tool_name", &sys::TaskProgress::last_tool_name),
    required("session_id", &sys::TaskProgress::session_id));
template<>
inline constexpr auto RECORD<sys::TaskUpdated> = record("TaskUpdated",
    required("session_id", &sys::TaskUpdated::session_id));
template<>
inline constexpr auto RECORD<sys::TaskNotification> = record("TaskNotification",
    required("task_id", &sys::TaskNotification::task_id),
    defaulted("tool_use_id", &sys::TaskNotification::tool_use_id),
    required("status", &sys::TaskNotification::status),
    required("summary", &sys::TaskNotification::summary),
    optional("usage", &sys::TaskNotification::usage),
    required("session_id", &sys::TaskNotification::session_id));
template<>
inline constexpr auto RECORD<sys::PostTurnSummary> = record("PostTurnSummary",
    required("session_id", &sys::PostTurnSummary::session_id));
template<>
inline constexpr auto RECORD<sys::BackgroundTasksChanged> = record("BackgroundTasksChanged",
    required("tasks", &sys::BackgroundTasksChanged::tasks),
    required("session_id", &sys::BackgroundTasksChanged::session_id));
template<>
inline constexpr auto RECORD<sys::ThinkingTokens> = record("ThinkingTokens",
    required("estimated_tokens", &sys::ThinkingTokens::estimated_tokens),
    required("session_id", &sys::ThinkingTokens::session_id));
template<>
inline constexpr auto RECORD<sys::CompactBoundary> = record("CompactBoundary",
    required("compact_metadata", &sys::CompactBoundary::compact_metadata),
    required("session_id", &sys::CompactBoundary::session_id));
template<>
inline constexpr auto RECORD<sys::PermissionDenied> = record("PermissionDenied",
    required("tool_name", &sys::PermissionDenied::tool_name),
    required("tool_use_id", &sys::PermissionDenied::tool_use_id),
    required("message", &sys::PermissionDenied::message),
    required("session_id", &sys::PermissionDenied::session_id));
// "error_status" and "error" are optional apart from each other: a retry may come with a status, a
// text, both or neither.
template<>
inline constexpr auto RECORD<sys::ApiRetry> = record("ApiRetry",
    required("attempt", &sys::ApiRetry::attempt),
    required("max_retries", &sys::ApiRetry::max_retries),
    optional("error_status", &sys::ApiRetry::error_status),
    optional("error", &sys::ApiRetry::error),
    required("session_id", &sys::ApiRetry::session_id));
template<>
inline constexpr auto RECORD<sys::Notification> = record("Notification",
    required("key", &sys::Notification::key),
    required("text", &sys::Notification::text),
    required("session_id", &sys::Notification::session_id));
template<>
inline constexpr auto RECORD<sys::Informational> = record("Informational",
    required("content", &sys::Informational::content),
    optional("level", &sys::Informational::level),
    required("session_id", &sys::Informational::session_id));
template<>
inline constexpr auto RECORD<sys::SessionWritesLost> = record("SessionWritesLost",
    required("error_code", &sys::SessionWritesLost::error_code),
    defaulted("lost", &sys::SessionWritesLost::lost),
    required("session_id", &sys::SessionWritesLost::session_id));
template<>
inline constexpr auto RECORD<sys::ModelRefusal> = record("ModelRefusal",
    required("content", &sys::ModelRefusal::content),
    required("session_id", &sys::ModelRefusal::session_id));
template<>
inline constexpr auto RECORD<sys::ModelRefusalNoFallback> = record("ModelRefusalNoFallback",
    required("content", &sys::ModelRefusalNoFallback::content),
    required("session_id", &sys::ModelRefusalNoFallback::session_id));
template<>
inline constexpr auto RECORD<sys::CommandsChanged> = record("CommandsChanged",
    required("commands", &sys::CommandsChanged::commands),
    required("session_id", &sys::CommandsChanged::session_id));
template<>
inline constexpr auto RECORD<sys::LocalCommandOutput> = record("LocalCommandOutput",
    required("content", &sys::LocalCommandOutput::content),
    required("session_id", &sys::LocalCommandOutput::session_id));
template<>
inline constexpr auto RECORD<sys::PluginInstall> = record("PluginInstall",
    required("status", &sys::PluginInstall::status),
    optional("name", &sys::PluginInstall::name),
    optional("error", &sys::PluginInstall::error),
    required("session_id", &sys::PluginInstall::session_id));
// The file name is required and the reason is not, so a failure can be reported by name even when
// no cause is given.
template<>
inline constexpr auto RECORD<cp::system::FileFailure> = record("FileFailure",
    required("filename", &cp::system::FileFailure::filename),
    defaulted("error", &cp::system::FileFailure::error));
template<>
inline constexpr auto RECORD<sys::FilesPersisted> = record("FilesPersisted",
    defaulted("failed", &sys::FilesPersisted::failed),
    required("session_id", &sys::FilesPersisted::session_id));
template<>
inline constexpr auto RECORD<sys::MirrorError> = record("MirrorError",
    defaulted("error", &sys::MirrorError::error),
    required("session_id", &sys::MirrorError::session_id));
template<>
inline constexpr auto RECORD<sys::HookProgress> = record("HookProgress",
    defaulted("hook_name", &sys::HookProgress::hook_name),
    required("session_id", &sys::HookProgress::session_id));
template<>
inline constexpr auto RECORD<sys::SessionStateChanged> = record("SessionStateChanged",
    required("state", &sys::SessionStateChanged::state),
    required("session_id", &sys::SessionStateChanged::session_id));
template<>
inline constexpr auto RECORD<sys::ElicitationComplete> = record("ElicitationComplete",
    required("mcp_server_name", &sys::ElicitationComplete::mcp_server_name),
    required("elicitation_id", &sys::ElicitationComplete::elicitation_id),
    required("session_id", &sys::ElicitationComplete::session_id));
template<>
inline constexpr auto RECORD<sys::ControlRequestProgress> = record("ControlRequestProgress",
    required("request_id", &sys::ControlRequestProgress::request_id),
    required("status", &sys::ControlRequestProgress::status),
    required("session_id", &sys::ControlRequestProgress::session_id));
template<>
inline constexpr auto RECORD<sys::WorkerShuttingDown> = record("WorkerShuttingDown",
    defaulted("reason", &sys::WorkerShuttingDown::reason),
    required("session_id", &sys::WorkerShuttingDown::session_id));
template<>
inline constexpr auto RECORD<sys::MemoryRecall> = record("MemoryRecall",
    defaulted("mode", &sys::MemoryRecall::mode),
    required("session_id", &sys::MemoryRecall::session_id));
template<>
inline constexpr auto RECORD<sys::SessionTitleChanged> = record("SessionTitleChanged",
    required("title", &sys::SessionTitleChanged::title),
    required("session_id", &sys::SessionTitleChanged::session_id));
// Without a bound "session_id", a system line of unknown subtype cannot be assigned to a session
// from this record.
template<>
inline constexpr auto RECORD<sys::Unrecognized> = record<sys::Unrecognized>("Unrecognized");
// The tag is "subtype" since "type" is already used by the envelope. For
// {"type":"system","subtype":"init"} the outer union reads "system" and this one reads "init" from
// the same object.
template<>
inline constexpr auto UNION<cp::SystemEvent>
    = internally_tagged<cp::SystemEvent>("SystemEvent", "subtype", cp::SYSTEM_SUBTYPES, CatchAll::Last);

// ---- result and rate-limit lines

template<>
inline constexpr auto RECORD<cp::ResultOrigin> = record("ResultOrigin", required("kind", &cp::ResultOrigin::kind));
template<>
inline constexpr auto RECORD<cp::InvalidConfigFile> = record("InvalidConfigFile",
    required("path", &cp::InvalidConfigFile::path), optional("backup_path", &cp::InvalidConfigFile::backup_path));
// A success result can still carry "is_error": true, which is why the flag is required here: the
// subtype alone does not say that the turn went well.
template<>
inline constexpr auto RECORD<cp::result::Success> = record("Success",
    required("is_error", &cp::result::Success::is_error),
    required("duration_ms", &cp::result::Success::duration_ms),
    required("result", &cp::result::Success::result),
    optional("stop_reason", &cp::result::Success::stop_reason),
    required("session_id", &cp::result::Success::session_id),
    required("total_cost_usd", &cp::result::Success::total_cost_usd),
    required("usage", &cp::result::Success::usage),
    required("modelUsage", &cp::result::Success::modelUsage),
    optional("origin", &cp::result::Success::origin),
    defaulted("num_turns", &cp::result::Success::num_turns));
// No "is_error" or "result" is bound, because the alternative itself means failure; the reasons
// are in "errors", which may be absent and is then left at its default. tag_text stores the
// subtype's own text, so the exact kind of failure survives the choice of this alternative.
template<>
inline constexpr auto RECORD<cp::result::ErrorDuringExecution> = record("ErrorDuringExecution",
    required("duration_ms", &cp::result::ErrorDuringExecution::duration_ms),
    optional("stop_reason", &cp::result::ErrorDuringExecution::stop_reason),
    required("session_id", &cp::result::ErrorDuringExecution::session_id),
    required("total_cost_usd", &cp::result::ErrorDuringExecution::total_cost_usd),
    required("usage", &cp::result::ErrorDuringExecution::usage),
    required("modelUsage", &cp::result::ErrorDuringExecution::modelUsage),
    optional("terminal_reason", &cp::result::ErrorDuringExecution::terminal_reason),
    defaulted("errors", &cp::result::ErrorDuringExecution::errors),
    optional("startup_failure_reason", &cp::result::ErrorDuringExecution::startup_failure_reason),
    optional("invalid_config_file", &cp::result::ErrorDuringExecution::invalid_config_file),
    tag_text(&cp::result::ErrorDuringExecution::subtype));
// Here the catch-all is a record with content and not an empty Unrecognized: a subtype that is not
// listed still ends the turn with its session, cost and usage, provided the required keys are
// there.
template<>
inline constexpr auto UNION<cp::ResultEvent> = internally_tagged<cp::ResultEvent>("ResultEvent", "subtype",
    cp::RESULT_SUBTYPES, CatchAll::Last);

// No key is required, so an empty "rate_limit_info" object decodes, and a reader has to expect any
// of these values to be missing.
template<>
inline constexpr auto RECORD<cp::RateLimitInfo> = record("RateLimitInfo",
    optional("status", &cp::RateLimitInfo::status),
    optional("resetsAt", &cp::RateLimitInfo::resetsAt),
    optional("rateLimitType", &cp::RateLimitInfo::rateLimitType),
    optional("overageStatus", &cp::RateLimitInfo::overageStatus),
    optional("overageDisabledReason", &cp::RateLimitInfo::overageDisabledReason),
    optional("isUsingOverage", &cp::RateLimitInfo::isUsingOverage));

// ---- control requests

template<>
inline constexpr auto RECORD<cp::PermissionRule> = record("PermissionRule",
    required("toolName", &cp::PermissionRule::toolName),
    // Claude Code drops a rule written with "ruleContent": null, so a
    // whole-tool rule leaves the key out.
    optional_omitted("ruleContent", &cp::PermissionRule::ruleContent));

namespace up = cp::update;

// The update records serve both directions: they decode the suggestions in a permission request
// and encode them again in update_json. A renamed key therefore changes what is sent as well as
// what is understood.
template<>
inline constexpr auto RECORD<up::AddRules> = record("AddRules",
    required("rules", &up::AddRules::rules),
    required("behavior", &up::AddRules::behavior),
    required("destination", &up::AddRules::destination));
template<>
inline constexpr auto RECORD<up::ReplaceRules> = record("ReplaceRules",
    required("rules", &up::ReplaceRules::rules),
    required("behavior", &up::ReplaceRules::behavior),
    required("destination", &up::ReplaceRules::destination));
template<>
inline constexpr auto RECORD<up::RemoveRules> = record("RemoveRules",
    required("rules", &up::RemoveRules::rules),
    required("behavior", &up::RemoveRules::behavior),
    required("destination", &up::RemoveRules::destination));
template<>
inline constexpr auto RECORD<up::SetMode> = record("SetMode",
    required("mode", &up::SetMode::mode),
    required("destination", &up::SetMode::destination));
template<>
inline constexpr auto RECORD<up::AddDirectories> = record("AddDirectories",
    required("directories", &up::AddDirectories::directories),
    required("destination", &up::AddDirectories::destination));
template<>
inline constexpr auto RECORD<up::RemoveDirectories> = record("RemoveDirectories",
    required("directories", &up::RemoveDirectories::directories),
    required("destination", &up::RemoveDirectories::destination));
// The names are matched to the variant's alternatives by position, so reorder the two together.
// There is no catch-all: an unlisted type fails the decode. An update is also written back, and an
// empty record could not reproduce what it had been given.
template<>
inline constexpr auto UNION<cp::PermissionUpdate> = internally_tagged<cp::PermissionUpdate>("PermissionUpdate", "type",
    { "addRules", "replaceRules", "removeRules", "setMode", "addDirectories", "removeDirectories" });

// The tool, its input and the call id are required; the remaining keys are hints for presenting
// the question. The two flags are defaulted, so a request without them decodes like one that says
// nothing special.
template<>
inline constexpr auto RECORD<cp::PermissionRequest> = record("PermissionRequest",
    required("tool_name", &cp::PermissionRequest::tool_name),
    required("input", &cp::PermissionRequest::input),
    required("tool_use_id", &cp::PermissionRequest::tool_use_id),
    defaulted("permission_suggestions", &cp::PermissionRequest::permission_suggestions),
    optional("blocked_path", &cp::PermissionRequest::blocked_path),
    optional("decision_reason", &cp::PermissionRequest::decision_reason),
    optional("decision_reason_type", &cp::PermissionRequest::decision_reason_type),
    defaulted("suppress_always_allow_rule", &cp::PermissionRequest::suppress_always_allow_rule),
    defaulted("requires_user_interaction", &cp::PermissionRequest::requires_user_interaction),
    optional("title", &cp::PermissionRequest::title),
    optional("display_name", &cp::PermissionRequest::display_name),
    optional("description", &cp::PermissionRequest::description),
    optional("agent_id", &cp::PermissionRequest::agent_id));
// "url" and "requested_schema" are both optional, and the table does not tie either to "mode".
// Code that uses the request has to check that the one it needs is present.
template<>
inline constexpr auto RECORD<cp::ElicitationRequest> = record("ElicitationRequest",
    required("mcp_server_name", &cp::ElicitationRequest::mcp_server_name),
    required("message", &cp::ElicitationRequest::message),
    optional("mode", &cp::ElicitationRequest::mode),
    optional("url", &cp::ElicitationRequest::url),
    optional("elicitation_id", &cp::ElicitationRequest::elicitation_id),
    optional("requested_schema", &cp::ElicitationRequest::requested_schema),
    defaulted("property_order", &cp::ElicitationRequest::property_order),
    optional("title", &cp::ElicitationRequest::title),
    optional("display_name", &cp::ElicitationRequest::display_name),
    optional("description", &cp::ElicitationRequest::description));
template<>
inline constexpr auto RECORD<cp::request::Unsupported> = record<cp::request::Unsupported>("Unsupported");
// A subtype that is not listed becomes Unsupported and does not fail the line. The request id sits
// one level up, in the envelope record, so it is still at hand for an answer.
template<>
inline constexpr auto UNION<cp::ControlRequest> = internally_tagged<cp::ControlRequest>("ControlRequest", "subtype",
    cp::CONTROL_REQUEST_SUBTYPES, CatchAll::Last);

template<>
inline constexpr auto RECORD<cp::AskOption> = record("AskOption",
    required("label", &cp::AskOption::label),
    optional("description", &cp::AskOption::description),
    optional("preview", &cp::AskOption::preview));
// "options" must be present but nothing demands that it be non-empty: "options": [] decodes to a
// question without choices.
template<>
inline constexpr auto RECORD<cp::AskQuestion> = record("AskQuestion",
    required("question", &cp::AskQuestion::question),
    optional("header", &cp::AskQuestion::header),
    defaulted("multiSelect", &cp::AskQuestion::multiSelect),
    required("options", &cp::AskQuestion::options));
template<>
inline constexpr auto RECORD<cp::AskUserQuestionInput> = record("AskUserQuestionInput",
    required("questions", &cp::AskUserQuestionInput::questions));

// ---- the envelope

namespace ln = cp::line;

// Flattened, so the event reads its "subtype" and fields from the line's own object and not from a
// nested "event" key. StreamEvent differs: its "event" is a real key.
template<>
inline constexpr auto RECORD<ln::System> = record("System", flatten(&ln::System::event));
template<>
inline constexpr auto RECORD<ln::StreamEvent> = record("StreamEvent",
    required("event", &ln::StreamEvent::event),
    required("session_id", &ln::StreamEvent::session_id),
    optional("parent_tool_use_id", &ln::StreamEvent::parent_tool_use_id));
template<>
inline constexpr auto RECORD<ln::Assistant> = record("Assistant",
    required("message", &ln::Assistant::message),
    optional("parent_tool_use_id", &ln::Assistant::parent_tool_use_id),
    required("session_id", &ln::Assistant::session_id),
    optional("subagent_type", &ln::Assistant::subagent_type),
    optional("error", &ln::Assistant::error));
// "session_id" is defaulted here but required for an assistant line, so a user line may decode
// without naming its session. Check it before using it as a key.
template<>
inline constexpr auto RECORD<ln::User> = record("User",
    required("message", &ln::User::message),
    optional("parent_tool_use_id", &ln::User::parent_tool_use_id),
    defaulted("session_id", &ln::User::session_id),
    optional("timestamp", &ln::User::timestamp),
    optional("tool_use_result", &ln::User::tool_use_result),
    optional("subagent_type", &ln::User::subagent_type),
    defaulted("isReplay", &ln::User::isReplay),
    defaulted("isSynthetic", &ln::User::isSynthetic));
template<>
inline constexpr auto RECORD<ln::Result> = record("Result", flatten(&ln::Result::event));
template<>
inline constexpr auto RECORD<ln::RateLimitEvent> = record("RateLimitEvent",
    required("rate_limit_info", &ln::RateLimitEvent::rate_limit_info),
    required("session_id", &ln::RateLimitEvent::session_id));
template<>
inline constexpr auto RECORD<ln::ControlResponse> = record("ControlResponse",
    required("response", &ln::ControlResponse::response));
// The id belongs to the envelope and the question to "request", which is a tagged union of its
// own. ControlCancelRequest later refers to the question by this id alone.
template<>
inline constexpr auto RECORD<ln::ControlRequest> = record("ControlRequest",
    required("request_id", &ln::ControlRequest::request_id),
    required("request", &ln::ControlRequest::request));
template<>
inline constexpr auto RECORD<ln::ControlCancelRequest> = record("ControlCancelRequest",
    required("request_id", &ln::ControlCancelRequest::request_id));
template<>
inline constexpr auto RECORD<ln::ToolProgress> = record<ln::ToolProgress>("ToolProgress");
template<>
inline constexpr auto RECORD<ln::KeepAlive> = record<ln::KeepAlive>("KeepAlive");
template<>
inline constexpr auto RECORD<ln::ToolUseSummary> = record("ToolUseSummary",
    required("summary", &ln::ToolUseSummary::summary),
    required("session_id", &ln::ToolUseSummary::session_id));
template<>
inline constexpr auto RECORD<ln::AuthStatus> = record("AuthStatus",
    defaulted("isAuthenticating", &ln::AuthStatus::isAuthenticating),
    defaulted("output", &ln::AuthStatus::output),
    optional("error", &ln::AuthStatus::error),
    required("session_id", &ln::AuthStatus::session_id));
template<>
inline constexpr auto RECORD<ln::PromptSuggestion> = record("PromptSuggestion",
    required("suggestion", &ln::PromptSuggestion::suggestion),
    required("session_id", &ln::PromptSuggestion::session_id));
template<>
inline constexpr auto RECORD<cp::line::Goal> = record("Goal",
    required("condition", &cp::line::Goal::condition),
    defaulted("iterations", &cp::line::Goal::iterations),
    optional("last_reason", &cp::line::Goal::last_reason));
// "value" is optional, so a line without a goal is valid and decodes with none; do not take the
// line's arrival as proof that a goal is set.
template<>
inline constexpr auto RECORD<ln::ActiveGoal> = record("ActiveGoal",
    optional("value", &ln::ActiveGoal::value),
    required("session_id", &ln::ActiveGoal::session_id));
template<>
inline constexpr auto RECORD<ln::ConversationReset> = record("ConversationReset",
    required("new_conversation_id", &ln::ConversationReset::new_conversation_id),
    optional("trigger", &ln::ConversationReset::trigger),
    required("session_id", &ln::ConversationReset::session_id));
// The outermost union has no catch-all, unlike most of the inner ones: an unknown "type" makes
// parse_line fail, while an unknown system subtype or content block passes through it.
template<>
inline constexpr auto UNION<cp::ClaudeCodeEvent>
    = internally_tagged<cp::ClaudeCodeEvent>("ClaudeCodeEvent", "type", cp::LINE_TYPES);

} // namespace tolk::json

namespace tolk::harness::claude_code::parser {

// Strict route: the line must be valid JSON, have a known "type" and hold the keys its record
// requires. Nothing is returned in part.
tolk::Result<ClaudeCodeEvent> parse_line(std::string_view text)
{
    auto event = json::decode<ClaudeCodeEvent>(text);
    // The error carries the complete line, so its size follows the input and it includes whatever
    // the line contained, tool output too. Keep that in mind where the text is shown or stored.
    if (!event)
        return std::move(event).error().context("Failed to parse " + std::string(text));
    return event;
}

// Lenient route for a result line: a key of the wrong type counts as absent. The outcome is built
// as a failure whatever the subtype says, so
// {"type":"result","subtype":"success","is_error":true,"result":"Not logged in"} becomes an
// ErrorDuringExecution with subtype "success" and the one error "Not logged in". Duration, cost,
// usage and "terminal_reason" are not copied.
std::optional<ClaudeCodeEvent> refused_turn_end(std::string_view text, std::string_view no_error_text)
{
    // With the last argument false the parser does not throw on bad input but returns a discarded
    // value, which is_object() then rejects.
    auto line = nlohmann::json::parse(text, nullptr, false);
    // The object test must come first, because value() throws on anything else. The default is a
    // JSON null and not a string, so a missing or numeric "type" simply compares unequal instead
    // of raising a type error.
    if (!line.is_object() || line.value("type", nlohmann::json()) != "result")
        return std::nullopt;
    // Yields the value only if the key exists and holds a string. An empty string counts as
    // present, so the errors and result below test for emptiness themselves.
    auto text_of = [&](char const* key) -> std::optional<std::string> {
        auto found = line.find(key);
        if (found == line.end() || !found->is_string())
            return std::nullopt;
        return found->get<std::string>();
    };
    result::ErrorDuringExecution out;
    out.subtype = text_of("subtype").value_or("error_during_execution");
    out.session_id = text_of("session_id").value_or("");
    out.stop_reason = text_of("stop_reason");
    out.startup_failure_reason = text_of("startup_failure_reason");
    // Taken only when "path" is a string, since an entry without a path would name no file.
    // "backup_path" is not copied.
    if (auto file = line.find("invalid_config_file"); file != line.end() && file->is_object())
        if (auto path = file->find("path"); path != file->end() && path->is_string())
            out.invalid_config_file = InvalidConfigFile { .path = path->get<std::string>() };
    // Keeps the non-empty strings in their order. With ["", 5, "No such model"] only the last is
    // kept; with ["", 5] the list stays empty and the next source is tried.
    if (auto errors = line.find("errors"); errors != line.end() && errors->is_array())
        for (auto const& e : *errors)
            if (e.is_string() && !e.get<std::string>().empty())
                out.errors.push_back(e.get<std::string>());
    // Second source, used only if the list gave nothing. The result text counts as an error only
    // when "is_error" is the boolean true; a 1 or "true" does not match, and the text is then
    // ignored as an ordinary answer.
    if (out.errors.empty())
        if (auto said = text_of("result"); said && !said->empty() && line.value("is_error", nlohmann::json()) == true)
            out.errors.push_back(*said);
    // Last source: the caller's text. After this step the list has at least one entry, so a reader
    // of the returned event can rely on a first error.
    if (out.errors.empty())
        out.errors.emplace_back(no_error_text);
    return ClaudeCodeEvent { line::Result { .event = std::move(out) } };
}

// Encodes through the same table that decoded the suggestion. For a SetMode update the keys come
// out as "destination", "mode", "type", whatever order they arrived in.
json::Json update_json(PermissionUpdate const& update)
{
    // Written by the table, then re-read as a free-form value, which sorts
    // the keys as every answer line needs.
    return MUST(json::Json::parse(json::encode(update))); // our own compact output always reads back
}

// The tool input is held as a free-form value while the decoder takes text, hence the dump and
// second parse. Input without "questions", or with a question lacking "options", comes back as a
// failure and not as an empty list.
Result<AskUserQuestionInput> parse_ask_input(json::Json const& input)
{
    return json::decode<AskUserQuestionInput>(input.dump());
}

// Copies, so the result does not depend on the input's lifetime. Questions and options keep their
// order, and no questions give an empty vector.
std::vector<Question> to_questions(AskUserQuestionInput const& input)
{
    std::vector<Question> out;
    out.reserve(input.questions.size());
    for (auto const& q : input.questions) {
        std::vector<QuestionOption> options;
        for (auto const& o : q.options)
            options.push_back({ .label = o.label, .description = o.description, .preview = o.preview });
        // freeText has no key in the tool's input; it is set for each question, so the user can
        // type an answer instead of picking an option.
        out.push_back({ .question = q.question, .header = q.header, .multiSelect = q.multiSelect,
            .options = std::move(options), .freeText = true });
    }
    return out;
}

// Flattens the content to plain text: a string as it is, a list as its text blocks joined by
// newlines, and Missing as "". Text, image, text with "a" and "b" gives "a\nb".
std::string ToolResultContent::as_text() const
{
    if (auto const* s = std::get_if<std::string>(&value))
        return *s;
    std::string out;
    // A flag rather than a test for an empty `out`: with the texts "" and "b" the result is "\nb",
    // so a leading empty block keeps its line.
    bool first = true;
    if (auto const* blocks = std::get_if<std::vector<UserContentBlock>>(&value)) {
        for (auto const& b : *blocks) {
            // Other kinds of block are passed over without a separator. A nested tool result is
            // not descended into, so its text does not appear.
            if (auto const* t = std::get_if<user::Text>(&b.block)) {
                if (!first)
                    out += '\n';
                out += t->text;
                first = false;
            }
        }
    }
    return out;
}

// Gives (media type, data) pairs in block order. Both halves are strings, so swapping them would
// still compile. String or Missing content yields an empty vector.
std::vector<std::pair<std::string, std::string>> ToolResultContent::images() const
{
    std::vector<std::pair<std::string, std::string>> out;
    if (auto const* blocks = std::get_if<std::vector<UserContentBlock>>(&value)) {
        for (auto const& b : *blocks) {
            auto const* image = std::get_if<user::Image>(&b.block);
            // An image without inline data has nothing to show, for example when its source had no
            // "data" key and the table left the default.
            if (!image || image->source.data.empty())
                continue;
            // The fallback covers only an absent media type; one given as an empty string is
            // passed on unchanged.
            out.emplace_back(image->source.media_type.value_or("image/png"), image->source.data);
        }
    }
    return out;
}

} // namespace tolk::harness::claude_code::parser
