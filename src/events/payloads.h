/*
 * Models what an agent does as a variant of plain value structs, and binds their members to JSON
 * keys through compile-time tables. A kind's position in the variant ties the parts together:
 * payload_tag uses it to index PAYLOAD_TAGS, is_transient switches on the bare number, and the
 * union table in payloads.cpp lists its tags in the same order. Decoding and encoding enter
 * through Codec<AgentEventPayload>, which hands over to the generic union code, and that works
 * from the record tables here. Transient kinds reach the front end but not the session log, so
 * whatever a replay needs must also be carried by a logged kind.
 */
#pragma once
// The 27 kinds of AgentEventPayload and their companion records. Each record
// is declared once with its field table; the tables are the wire format of
// the session logs and of "agent_event", so their order is the key order.
#include "events/issue_ref.h"
#include "events/permission_mode.h"
#include "events/usage.h"
#include "json/codec.h"
#include "json/json.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolk {

// ---- streaming deltas

struct BlockRef {
    std::string messageId;
    // The 0 is just the value of a freshly made struct; the record table marks the key as
    // required, so it does not stand in for an index absent from the JSON.
    std::uint32_t index = 0;
    // The defaulted comparison covers the members in declaration order, so a new member joins in
    // without a change here. Its type must have == as well, or this operator is deleted and
    // comparing payloads stops compiling.
    friend bool operator==(BlockRef const&, BlockRef const&) = default;
};

namespace block {
// Has no members because the choice of alternative is the whole message. Two BlockType values
// holding Text are therefore equal, while Text and Thinking differ by variant index alone.
struct Text {
    friend bool operator==(Text const&, Text const&) = default;
};
struct Thinking {
    friend bool operator==(Thinking const&, Thinking const&) = default;
};
// The one block type with data of its own: the call's id and the tool's name are known at block
// start, while the input follows piece by piece as InputDelta.
struct ToolUse {
    std::string id;
    std::string name;
    friend bool operator==(ToolUse const&, ToolUse const&) = default;
};
} // namespace block
using BlockType = std::variant<block::Text, block::Thinking, block::ToolUse>;

// The one delta event that tells the block's type. TextDelta, InputDelta and BlockStop carry just
// the BlockRef, so a consumer has to remember the type from here for as long as the block is open.
struct BlockStart {
    BlockRef block;
    BlockType blockType;
    friend bool operator==(BlockStart const&, BlockStart const&) = default;
};
// Does not say whether the text belongs to a text or a thinking block; look that up from the
// BlockStart with an equal BlockRef.
struct TextDelta {
    BlockRef block;
    std::string text;
    friend bool operator==(TextDelta const&, TextDelta const&) = default;
};
// Pieces of one block must be joined in order of arrival before parsing: {"a": followed by 1}
// gives {"a":1}, though neither piece parses alone.
struct InputDelta {
    BlockRef block;
    std::string partialJson; // a piece of the tool input's JSON text, not JSON by itself
    friend bool operator==(InputDelta const&, InputDelta const&) = default;
};
struct BlockStop {
    BlockRef block;
    friend bool operator==(BlockStop const&, BlockStop const&) = default;
};
using DeltaEvent = std::variant<BlockStart, TextDelta, InputDelta, BlockStop>;

// ---- tool calls

enum class ToolType : std::uint8_t { Shell, FileRead, FileEdit, Search, Web, Mcp, SubagentSpawn, Other };
// There is no value for a rename; that shows in FileEdit::movePath beside whichever change is
// given here.
enum class FileChange : std::uint8_t { Add, Update, Delete };

// Nothing in the type demands a path or a url. Since the url is cleared before logging, an image
// that had no path comes back from the log with neither, and readers must cope with that.
struct ImageRef {
    std::optional<std::string> path;
    std::optional<std::string> url; // a data URL as a harness received it; cleared before logging
    std::optional<std::string> mimeType;
    friend bool operator==(ImageRef const&, ImageRef const&) = default;
};

struct ToolResult {
    std::string text;
    bool isError = false;
    // A JSON null and an absent value both end as none, so a tool that answered null cannot be
    // told from one that gave no structured result. ToolCallStarted::input, a plain Json, does
    // keep its null.
    std::optional<json::Json> structured; // a JSON null reads as none
    // Optional because 0 is a real exit code: none means no code was reported, not success.
    std::optional<std::int32_t> exitCode;
    std::optional<std::uint64_t> durationMs;
    std::vector<ImageRef> images;
    friend bool operator==(ToolResult const&, ToolResult const&) = default;
};

struct FileEdit {
    std::string path;
    // Update is the value of a freshly made struct; on the wire the key is required, so a missing
    // change is not taken for an update.
    FileChange change = FileChange::Update;
    std::optional<std::string> unifiedDiff;
    std::optional<std::string> movePath; // a rename's new path; left out when none
    friend bool operator==(FileEdit const&, FileEdit const&) = default;
};

// ---- turn and message payloads

struct McpServer {
    std::string name;
    std::string status; // the agent's own word
    friend bool operator==(McpServer const&, McpServer const&) = default;
};

// The agent's session settings as it reports them (not AppSettings).
struct Settings {
    std::optional<std::string> model;
    std::optional<PermissionMode> approvalPolicy;
    std::optional<std::string> sandbox;
    // Not optional, unlike its neighbours, so an empty list may mean either no writable roots or
    // none reported.
    std::vector<std::string> writableRoots;
    // Three states: none is not reported, false is off and true is on. Testing just whether the
    // optional is set would take a reported false for access.
    std::optional<bool> networkAccess;
    std::optional<std::string> fastMode; // the agent's words, not a boolean
    friend bool operator==(Settings const&, Settings const&) = default;
};

struct SessionInfo {
    std::optional<std::string> cwd;
    // Separate from Settings::model, and nothing here keeps the two equal. On the wire this one is
    // "model" and the other sits inside "settings".
    std::optional<std::string> model;
    std::optional<std::string> harnessVersion;
    std::vector<std::string> tools;
    std::vector<McpServer> mcpServers;
    std::vector<std::string> subagentTypes;
    // None and a Settings with nothing filled in are different values and compare unequal,
    // although both tell a reader nothing.
    std::optional<Settings> settings;
    friend bool operator==(SessionInfo const&, SessionInfo const&) = default;
};

enum class TurnStatus : std::uint8_t { Success, Error };

struct MessageSender {
    std::string sessionId;
    std::string title;
    friend bool operator==(MessageSender const&, MessageSender const&) = default;
};

// A wrapper that gives the session information its own place in the variant. Its member is
// flattened, so the name "info" does not appear in the JSON.
struct TurnStarted {
    SessionInfo info;
    friend bool operator==(TurnStarted const&, TurnStarted const&) = default;
};

struct TurnCompleted {
    TurnStatus status = TurnStatus::Success;
    std::optional<std::string> stopReason;
    std::optional<std::string> finalText;
    std::optional<Usage> usage;
    std::optional<std::uint64_t> durationMs;
    std::optional<std::string> head; // snapshot tree id, set by the event intake
    // Kept apart from status, so a login failure can be spotted without reading the text fields.
    // Nothing here forces status to be Error when this is true; code that builds the payload sets
    // both.
    bool authFailed = false;
    friend bool operator==(TurnCompleted const&, TurnCompleted const&) = default;
};

struct UserMessage {
    std::string text;
    std::vector<ImageRef> images;
    std::vector<IssueRef> issues;
    std::optional<std::string> baseline;
    bool queued = false;
    std::optional<MessageSender> from;
    std::optional<std::string> cwd; // filled only in copies made for a fork
    friend bool operator==(UserMessage const&, UserMessage const&) = default;
};

// Logged, while the deltas of the same text are transient, so a session replayed from its log has
// its assistant text from these records and not from TextDelta. The block may be none, so code
// that matches finished text to streamed blocks needs a path for text without one.
struct AssistantText {
    std::optional<BlockRef> block;
    std::string text;
    friend bool operator==(AssistantText const&, AssistantText const&) = default;
};

struct Reasoning {
    std::optional<BlockRef> block;
    std::string text;
    bool encrypted = false;
    friend bool operator==(Reasoning const&, Reasoning const&) = default;
};

// Two tags share one JSON object here: "type" picks this kind and "delta" picks the event within
// it, as in
// {"type":"delta","delta":"text_delta","block":{"messageId":"m1","index":0},"text":"Hi"}.
struct Delta {
    DeltaEvent delta;
    friend bool operator==(Delta const&, Delta const&) = default;
};

struct ToolCallStarted {
    std::string callId;
    std::string name;
    ToolType toolType = ToolType::Other;
    // Needs no optional around it because Json can hold null by itself.
    json::Json input; // null stays null
    std::optional<std::string> rawInput;
    std::optional<std::string> title;
    friend bool operator==(ToolCallStarted const&, ToolCallStarted const&) = default;
};

// Carries neither the tool's name nor its type; a reader finds them by matching callId with the
// earlier ToolCallStarted.
struct ToolCallCompleted {
    std::string callId;
    ToolResult result;
    friend bool operator==(ToolCallCompleted const&, ToolCallCompleted const&) = default;
};

struct FileEdits {
    // None when the edits are not tied to a tool call, so grouping edits under calls needs a place
    // for the ones left over.
    std::optional<std::string> callId;
    std::vector<FileEdit> edits;
    friend bool operator==(FileEdits const&, FileEdits const&) = default;
};

// ---- subagents and background tasks

struct SubagentStarted {
    std::string agentId; // empty where the harness gives none: tell subagents apart by the event's subagent
    std::string label;
    std::optional<std::string> description;
    std::optional<std::string> prompt;
    friend bool operator==(SubagentStarted const&, SubagentStarted const&) = default;
};

// Has no label, so showing progress by name means keeping the label from SubagentStarted.
struct SubagentProgress {
    std::string agentId;
    std::optional<std::string> description;
    std::optional<std::string> lastTool;
    std::optional<Usage> usage;
    friend bool operator==(SubagentProgress const&, SubagentProgress const&) = default;
};

struct SubagentCompleted {
    std::string agentId;
    std::string status; // free text: "completed", "failed" or the agent's word
    std::optional<std::string> summary;
    std::optional<Usage> usage;
    friend bool operator==(SubagentCompleted const&, SubagentCompleted const&) = default;
};

struct BackgroundTask {
    std::string taskId;
    std::string taskType;
    std::string description;
    friend bool operator==(BackgroundTask const&, BackgroundTask const&) = default;
};

struct BackgroundTasksChanged {
    // Being a full list and not a change, it also tells what ended: after tasks A and B, a list
    // with B alone means A is gone, and an empty list means nothing is running.
    std::vector<BackgroundTask> tasks; // replaces the earlier list
    friend bool operator==(BackgroundTasksChanged const&, BackgroundTasksChanged const&) = default;
};

// Transient, so these running figures are lost on a replay. TurnCompleted is logged and has a
// usage of its own, which may be none.
struct UsageUpdate {
    Usage usage;
    friend bool operator==(UsageUpdate const&, UsageUpdate const&) = default;
};

// ---- permissions and questions

enum class PermissionOptionKind : std::uint8_t { Once, AlwaysRule, AlwaysDirectory, SwitchMode, Deny };
enum class PermissionBehavior : std::uint8_t { Allow, Deny };

// Kind and behavior are independent members, and nothing here ties the Deny kind to the Deny
// behavior. An option built without setting them is Once and Allow, so code that makes a refusal
// has to set behavior as well as kind.
struct PermissionOption {
    std::string id;
    std::string label;
    PermissionOptionKind kind = PermissionOptionKind::Once;
    PermissionBehavior behavior = PermissionBehavior::Allow;
    friend bool operator==(PermissionOption const&, PermissionOption const&) = default;
};

// Has no id, unlike PermissionOption, so the label is what tells one option from another; two
// equal labels within a question could not be kept apart by it.
struct QuestionOption {
    std::string label;
    std::optional<std::string> description;
    std::optional<std::string> preview;
    friend bool operator==(QuestionOption const&, QuestionOption const&) = default;
};

// The two flags do not depend on each other, and the type allows an empty options list, so a
// question may be answerable by free text alone.
struct Question {
    std::string question;
    std::optional<std::string> header;
    bool multiSelect = false;
    std::vector<QuestionOption> options;
    bool freeText = false;
    friend bool operator==(Question const&, Question const&) = default;
};

// Transient, like the PermissionDecided that answers it with the same requestId: a log replay
// shows neither. Whoever must offer an open request again has to keep it outside the log.
struct PermissionRequested {
    std::string requestId;
    std::string toolUseId;
    std::string toolName;
    std::optional<std::string> displayName;
    std::optional<std::string> title;
    std::optional<std::string> description;
    json::Json input;
    std::optional<std::string> blockedPath;
    std::optional<std::string> decisionReason;
    std::optional<std::string> decisionReasonType;
    std::optional<std::string> agentId;
    std::vector<PermissionOption> options;
    friend bool operator==(PermissionRequested const&, PermissionRequested const&) = default;
};

struct QuestionsAsked {
    std::string requestId;
    std::string toolUseId;
    std::vector<Question> questions;
    friend bool operator==(QuestionsAsked const&, QuestionsAsked const&) = default;
};

// Settles a request by requestId. It holds the chosen option's label but not its id or kind, so a
// consumer that needs those must still have the request at hand.
struct PermissionDecided {
    std::string requestId;
    std::string toolUseId;
    PermissionBehavior behavior = PermissionBehavior::Allow;
    std::string label;
    bool automatic = false; // settled without the user's answer
    friend bool operator==(PermissionDecided const&, PermissionDecided const&) = default;
};

// Unlike PermissionDecided this kind is logged, and it has no requestId, so toolUseId is the link
// back to the call.
struct PermissionDenied {
    std::string toolName;
    std::string toolUseId;
    std::string message;
    friend bool operator==(PermissionDenied const&, PermissionDenied const&) = default;
};

// ---- status notices

struct RateLimited {
    std::optional<std::string> status;
    // Text and not a number, in the form reset_time_text gives: 86400 becomes
    // 1970-01-02T00:00:00.000Z, and -1 becomes 1969-12-31T23:59:59.000Z because its days are
    // rounded down.
    std::optional<std::string> resetsAt; // see reset_time_text
    std::optional<std::string> limitType;
    std::optional<std::string> overageStatus;
    bool usingOverage = false;
    std::optional<std::string> overageDisabledReason;
    friend bool operator==(RateLimited const&, RateLimited const&) = default;
};

struct FastModeNotice {
    std::string text;
    friend bool operator==(FastModeNotice const&, FastModeNotice const&) = default;
};

// An empty signal and transient. ContextCompactionStarted looks alike but is not in the list of
// is_transient, so that one does count as a log kind.
struct ModelRequestStarted {
    friend bool operator==(ModelRequestStarted const&, ModelRequestStarted const&) = default;
};

struct ContextCompactionStarted {
    friend bool operator==(ContextCompactionStarted const&, ContextCompactionStarted const&) = default;
};

struct ApiRetry {
    std::uint32_t attempt = 0;
    std::uint32_t maxRetries = 0;
    std::optional<std::uint32_t> status;
    std::optional<std::string> reason;
    friend bool operator==(ApiRetry const&, ApiRetry const&) = default;
};

// Any of the figures may be none. Check both token counts before subtracting, and their order too:
// they are unsigned, so 1000 - 1200 would wrap to a huge number.
struct ContextCompacted {
    std::optional<std::string> trigger;
    std::optional<std::uint64_t> preTokens;
    std::optional<std::uint64_t> postTokens;
    std::optional<std::uint64_t> durationMs;
    friend bool operator==(ContextCompacted const&, ContextCompacted const&) = default;
};

enum class ErrorSource : std::uint8_t { Harness, Parser, Process };
// A notice is news, not a failure ("Conversation cleared…", a command's
// output): the window draws it as a note. Written only when a notice.
enum class ErrorLevel : std::uint8_t { Error, Notice };

// A freshly made value is a non-fatal failure of the Process source, so a notice needs its level
// set by hand.
struct Error {
    ErrorSource source = ErrorSource::Process;
    std::string message;
    bool fatal = false;
    ErrorLevel level = ErrorLevel::Error;
    friend bool operator==(Error const&, Error const&) = default;
};

// What the session's index item holds that its log does not: written into
// the log by the store whenever one of these changes, never by an agent, and
// never shown (the store's reads for the window leave it out), so that an
// item lost with its index is rebuilt as it was, field for field. Every
// value is text, a flag or the linked issues as free JSON, checked only by
// the rebuild: a word a later build adds never spoils the line.
struct IndexRecord {
    // The plain strings of this record have no state for "absent": a key missing from the log line
    // reads as an empty string, and the rebuild cannot tell the two apart.
    std::string cwd;
    std::string projectPath;
    std::optional<std::string> branch;
    std::optional<std::string> worktreeName;
    bool worktreeRemoved = false;
    std::string title;
    std::string model;
    std::optional<std::string> effort;
    std::optional<std::string> effortAbove;
    // Held as text and not as PermissionMode, so that a word unknown to the enumeration does not
    // make decoding fail.
    std::string permissionMode;
    bool fast = false;
    std::optional<std::string> threadId;
    bool threadFresh = false;
    // The linked issues as the index stores them; null: none.
    json::Json issues;
    std::optional<std::string> forkFrom;
    std::optional<std::string> parentSessionId;
    std::string created;
    std::string modified;
    // "completed" while the last turn's end is unread.
    std::string status;
    bool archived = false;
    bool pinned = false;
    bool hidden = false;
    friend bool operator==(IndexRecord const&, IndexRecord const&) = default;
};

// Every tag this build does not know; written back as {"type":"unrecognized"}.
struct Unrecognized {
    // Neither the unknown tag nor its fields are kept, so two of these are equal even when they
    // came from different tags, and writing one back loses what was read.
    friend bool operator==(Unrecognized const&, Unrecognized const&) = default;
};

// Index = the kind's ordinal, tested elsewhere: never reorder.
using AgentEventPayload = std::variant<TurnStarted, TurnCompleted, UserMessage, AssistantText, Reasoning, Delta,
    ToolCallStarted, ToolCallCompleted, FileEdits, SubagentStarted, SubagentProgress, SubagentCompleted,
    BackgroundTasksChanged, UsageUpdate, RateLimited, PermissionRequested, QuestionsAsked, PermissionDecided,
    PermissionDenied, FastModeNotice, ModelRequestStarted, ContextCompactionStarted, ApiRetry, ContextCompacted,
    Error, IndexRecord, Unrecognized>;

// Must follow the variant's order. A new kind belongs just before "unrecognized", which has to
// stay last as the catch-all. Placed earlier it shifts the later ordinals: one put before "delta"
// would make delta 6, while is_transient would still treat 5 as transient. The tag list in
// payloads.cpp needs the same change.
inline constexpr std::string_view PAYLOAD_TAGS[] = { "turn_started", "turn_completed", "user_message",
    "assistant_text", "reasoning", "delta", "tool_call_started", "tool_call_completed", "file_edits",
    "subagent_started", "subagent_progress", "subagent_completed", "background_tasks_changed", "usage_update",
    "rate_limited", "permission_requested", "questions_asked", "permission_decided", "permission_denied",
    "fast_mode_notice", "model_request_started", "context_compaction_started", "api_retry", "context_compacted",
    "error", "index_record", "unrecognized" };
// Checks the count alone, which keeps payload_tag from indexing past the end. That the entries
// agree with the union's own tags is checked one by one in payloads.cpp.
static_assert(std::size(PAYLOAD_TAGS) == std::variant_size_v<AgentEventPayload>);

// The kinds emitted to the front end but never appended to a session log:
// delta, usage_update, permission_requested, questions_asked,
// permission_decided and model_request_started.
bool is_transient(AgentEventPayload const& payload);
// Indexes PAYLOAD_TAGS by variant position, so the payload must hold a value; a variant left
// valueless by an exception has no usable index. The view points at a string literal and may
// outlive the payload.
std::string_view payload_tag(AgentEventPayload const& payload);

// A reset time given as seconds since 1970 as RFC 3339 with ".000Z"; a date
// beyond what the calendar type holds becomes 1970-01-01T00:00:00.000Z.
std::string reset_time_text(std::int64_t seconds);

} // namespace tolk

namespace tolk::json {

// ---- streaming deltas

template<>
inline constexpr auto RECORD<BlockRef> = record("BlockRef",
    required("messageId", &BlockRef::messageId),
    required("index", &BlockRef::index));

// The type is spelled out because a record without fields has no member pointer from which it
// could be deduced.
template<>
inline constexpr auto RECORD<block::Text> = record<block::Text>("Text");
template<>
inline constexpr auto RECORD<block::Thinking> = record<block::Thinking>("Thinking");
template<>
inline constexpr auto RECORD<block::ToolUse> = record("ToolUse",
    required("id", &block::ToolUse::id),
    required("name", &block::ToolUse::name));
// Tags pair with the alternatives by position, "text" with Text and so on. Swapping two entries in
// either list alone would relabel the data, so change both together.
template<>
inline constexpr auto UNION<BlockType> = internally_tagged<BlockType>("BlockType", "type",
    { "text", "thinking", "tool_use" });

// The type is a nested object with its own "type" key, which therefore does not clash with the
// payload's: "blockType":{"type":"tool_use","id":"t1","name":"Read"}.
template<>
inline constexpr auto RECORD<BlockStart> = record("BlockStart",
    required("block", &BlockStart::block),
    required("blockType", &BlockStart::blockType));
template<>
inline constexpr auto RECORD<TextDelta> = record("TextDelta",
    required("block", &TextDelta::block),
    required("text", &TextDelta::text));
template<>
inline constexpr auto RECORD<InputDelta> = record("InputDelta",
    required("block", &InputDelta::block),
    required("partialJson", &InputDelta::partialJson));
template<>
inline constexpr auto RECORD<BlockStop> = record("BlockStop",
    required("block", &BlockStop::block));
// Tagged by "delta" and not "type", because Delta flattens this union into the payload's object,
// where "type" already holds the payload's kind.
template<>
inline constexpr auto UNION<DeltaEvent> = internally_tagged<DeltaEvent>("DeltaEvent", "delta",
    { "block_start", "text_delta", "input_delta", "block_stop" });

// ---- tool calls

template<>
inline constexpr auto ENUM<ToolType> = enumeration<ToolType>("ToolType", {
    { ToolType::Shell, "shell" },
    { ToolType::FileRead, "file_read" },
    { ToolType::FileEdit, "file_edit" },
    { ToolType::Search, "search" },
    { ToolType::Web, "web" },
    { ToolType::Mcp, "mcp" },
    { ToolType::SubagentSpawn, "subagent_spawn" },
    { ToolType::Other, "other" },
});

// Enumerators are paired with their words explicitly, so their order may change freely, but
// changing a word would leave existing log lines unreadable under the new table.
template<>
inline constexpr auto ENUM<FileChange> = enumeration<FileChange>("FileChange", {
    { FileChange::Add, "add" },
    { FileChange::Update, "update" },
    { FileChange::Delete, "delete" },
});

template<>
inline constexpr auto RECORD<ImageRef> = record("ImageRef",
    optional("path", &ImageRef::path),
    optional("url", &ImageRef::url),
    optional("mimeType", &ImageRef::mimeType));

template<>
inline constexpr auto RECORD<ToolResult> = record("ToolResult",
    required("text", &ToolResult::text),
    defaulted("isError", &ToolResult::isError),
    optional("structured", &ToolResult::structured),
    optional("exitCode", &ToolResult::exitCode),
    optional("durationMs", &ToolResult::durationMs),
    defaulted("images", &ToolResult::images));

// The two optional paths differ when none: movePath leaves its key out, while unifiedDiff uses the
// plain form.
template<>
inline constexpr auto RECORD<FileEdit> = record("FileEdit",
    required("path", &FileEdit::path),
    required("change", &FileEdit::change),
    optional("unifiedDiff", &FileEdit::unifiedDiff),
    optional_omitted("movePath", &FileEdit::movePath));

// ---- turn and message payloads
// Fields that may be left off the end of the array form are `defaulted`
// (their default being none where they are optional).

template<>
inline constexpr auto RECORD<McpServer> = record("McpServer",
    required("name", &McpServer::name),
    required("status", &McpServer::status));

template<>
inline constexpr auto RECORD<Settings> = record("Settings",
    defaulted("model", &Settings::model),
    defaulted("approvalPolicy", &Settings::approvalPolicy),
    defaulted("sandbox", &Settings::sandbox),
    defaulted("writableRoots", &Settings::writableRoots),
    defaulted("networkAccess", &Settings::networkAccess),
    defaulted("fastMode", &Settings::fastMode));

// Nothing is required, so {"type":"turn_started"} by itself is a valid payload with empty lists
// and no settings.
template<>
inline constexpr auto RECORD<SessionInfo> = record("SessionInfo",
    defaulted("cwd", &SessionInfo::cwd),
    defaulted("model", &SessionInfo::model),
    defaulted("harnessVersion", &SessionInfo::harnessVersion),
    defaulted("tools", &SessionInfo::tools),
    defaulted("mcpServers", &SessionInfo::mcpServers),
    defaulted("subagentTypes", &SessionInfo::subagentTypes),
    defaulted("settings", &SessionInfo::settings));

template<>
inline constexpr auto ENUM<TurnStatus> = enumeration<TurnStatus>("TurnStatus",
    { { TurnStatus::Success, "success" }, { TurnStatus::Error, "error" } });

template<>
inline constexpr auto RECORD<MessageSender> = record("MessageSender",
    required("sessionId", &MessageSender::sessionId),
    required("title", &MessageSender::title));

template<>
inline constexpr auto RECORD<TurnStarted> = record("TurnStarted", flatten(&TurnStarted::info));

// The last two fields are defaulted, so a shorter array form still reads. Add new fields at the
// end in the same way; one placed in the middle would shift the positions of those after it.
template<>
inline constexpr auto RECORD<TurnCompleted> = record("TurnCompleted",
    required("status", &TurnCompleted::status),
    optional("stopReason", &TurnCompleted::stopReason),
    optional("finalText", &TurnCompleted::finalText),
    optional("usage", &TurnCompleted::usage),
    optional("durationMs", &TurnCompleted::durationMs),
    defaulted("head", &TurnCompleted::head),
    defaulted("authFailed", &TurnCompleted::authFailed));

// Text alone is required: {"type":"user_message","text":"Hi"} gives empty lists, queued false and
// no sender.
template<>
inline constexpr auto RECORD<UserMessage> = record("UserMessage",
    required("text", &UserMessage::text),
    defaulted("images", &UserMessage::images),
    defaulted("issues", &UserMessage::issues),
    defaulted("baseline", &UserMessage::baseline),
    defaulted("queued", &UserMessage::queued),
    defaulted("from", &UserMessage::from),
    defaulted("cwd", &UserMessage::cwd));

// The block stands before the required text, so it cannot be left off the end of the array form;
// hence optional and not defaulted.
template<>
inline constexpr auto RECORD<AssistantText> = record("AssistantText",
    optional("block", &AssistantText::block),
    required("text", &AssistantText::text));

template<>
inline constexpr auto RECORD<Reasoning> = record("Reasoning",
    optional("block", &Reasoning::block),
    required("text", &Reasoning::text),
    defaulted("encrypted", &Reasoning::encrypted));

template<>
inline constexpr auto RECORD<Delta> = record("Delta", flatten(&Delta::delta));

// The input key is required although its value may be null: a call without input says
// "input":null.
template<>
inline constexpr auto RECORD<ToolCallStarted> = record("ToolCallStarted",
    required("callId", &ToolCallStarted::callId),
    required("name", &ToolCallStarted::name),
    required("toolType", &ToolCallStarted::toolType),
    required("input", &ToolCallStarted::input),
    optional("rawInput", &ToolCallStarted::rawInput),
    optional("title", &ToolCallStarted::title));

// The result is nested, not flattened, as in
// {"type":"tool_call_completed","callId":"c1","result":{"text":"ok"}}, where isError reads as
// false.
template<>
inline constexpr auto RECORD<ToolCallCompleted> = record("ToolCallCompleted",
    required("callId", &ToolCallCompleted::callId),
    required("result", &ToolCallCompleted::result));

template<>
inline constexpr auto RECORD<FileEdits> = record("FileEdits",
    optional("callId", &FileEdits::callId),
    defaulted("edits", &FileEdits::edits));

// ---- subagents and background tasks

template<>
inline constexpr auto RECORD<SubagentStarted> = record("SubagentStarted",
    required("agentId", &SubagentStarted::agentId),
    required("label", &SubagentStarted::label),
    optional("description", &SubagentStarted::description),
    optional("prompt", &SubagentStarted::prompt));

template<>
inline constexpr auto RECORD<SubagentProgress> = record("SubagentProgress",
    required("agentId", &SubagentProgress::agentId),
    optional("description", &SubagentProgress::description),
    optional("lastTool", &SubagentProgress::lastTool),
    optional("usage", &SubagentProgress::usage));

// The status is required but has no enumeration behind it, so any word an agent uses decodes.
template<>
inline constexpr auto RECORD<SubagentCompleted> = record("SubagentCompleted",
    required("agentId", &SubagentCompleted::agentId),
    required("status", &SubagentCompleted::status),
    optional("summary", &SubagentCompleted::summary),
    optional("usage", &SubagentCompleted::usage));

template<>
inline constexpr auto RECORD<BackgroundTask> = record("BackgroundTask",
    required("taskId", &BackgroundTask::taskId),
    required("taskType", &BackgroundTask::taskType),
    required("description", &BackgroundTask::description));

// A missing list reads as empty and, since the list replaces the earlier one, clears the tasks.
template<>
inline constexpr auto RECORD<BackgroundTasksChanged> = record("BackgroundTasksChanged",
    defaulted("tasks", &BackgroundTasksChanged::tasks));

// Flattened, so the usage keys stand beside "type"; in TurnCompleted and the subagent records they
// sit under "usage". A Usage key called "type" would clash with the tag here.
template<>
inline constexpr auto RECORD<UsageUpdate> = record("UsageUpdate", flatten(&UsageUpdate::usage));

// ---- permissions and questions

template<>
inline constexpr auto ENUM<PermissionOptionKind> = enumeration<PermissionOptionKind>("PermissionOptionKind", {
    { PermissionOptionKind::Once, "once" },
    { PermissionOptionKind::AlwaysRule, "always_rule" },
    { PermissionOptionKind::AlwaysDirectory, "always_directory" },
    { PermissionOptionKind::SwitchMode, "switch_mode" },
    { PermissionOptionKind::Deny, "deny" },
});

template<>
inline constexpr auto ENUM<PermissionBehavior> = enumeration<PermissionBehavior>("PermissionBehavior",
    { { PermissionBehavior::Allow, "allow" }, { PermissionBehavior::Deny, "deny" } });

// Kind and behavior are required so that the struct's defaults, Once and Allow, do not fill in for
// a missing key and turn an incomplete option into a grant.
template<>
inline constexpr auto RECORD<PermissionOption> = record("PermissionOption",
    required("id", &PermissionOption::id),
    required("label", &PermissionOption::label),
    required("kind", &PermissionOption::kind),
    required("behavior", &PermissionOption::behavior));

template<>
inline constexpr auto RECORD<QuestionOption> = record("QuestionOption",
    required("label", &QuestionOption::label),
    optional("description", &QuestionOption::description),
    optional("preview", &QuestionOption::preview));

template<>
inline constexpr auto RECORD<Question> = record("Question",
    required("question", &Question::question),
    optional("header", &Question::header),
    required("multiSelect", &Question::multiSelect),
    required("options", &Question::options),
    required("freeText", &Question::freeText));

template<>
inline constexpr auto RECORD<PermissionRequested> = record("PermissionRequested",
    required("requestId", &PermissionRequested::requestId),
    required("toolUseId", &PermissionRequested::toolUseId),
    required("toolName", &PermissionRequested::toolName),
    optional("displayName", &PermissionRequested::displayName),
    optional("title", &PermissionRequested::title),
    optional("description", &PermissionRequested::description),
    required("input", &PermissionRequested::input),
    optional("blockedPath", &PermissionRequested::blockedPath),
    optional("decisionReason", &PermissionRequested::decisionReason),
    optional("decisionReasonType", &PermissionRequested::decisionReasonType),
    optional("agentId", &PermissionRequested::agentId),
    required("options", &PermissionRequested::options));

template<>
inline constexpr auto RECORD<QuestionsAsked> = record("QuestionsAsked",
    required("requestId", &QuestionsAsked::requestId),
    required("toolUseId", &QuestionsAsked::toolUseId),
    required("questions", &QuestionsAsked::questions));

// The behavior must be given, so a missing one is not read as Allow; a missing "automatic" reads
// as false, a decision made by the user.
template<>
inline constexpr auto RECORD<PermissionDecided> = record("PermissionDecided",
    required("requestId", &PermissionDecided::requestId),
    required("toolUseId", &PermissionDecided::toolUseId),
    required("behavior", &PermissionDecided::behavior),
    required("label", &PermissionDecided::label),
    defaulted("automatic", &PermissionDecided::automatic));

template<>
inline constexpr auto RECORD<PermissionDenied> = record("PermissionDenied",
    required("toolName", &PermissionDenied::toolName),
    required("toolUseId", &PermissionDenied::toolUseId),
    required("message", &PermissionDenied::message));

// ---- status notices

template<>
inline constexpr auto RECORD<RateLimited> = record("RateLimited",
    optional("status", &RateLimited::status),
    optional("resetsAt", &RateLimited::resetsAt),
    optional("limitType", &RateLimited::limitType),
    optional("overageStatus", &RateLimited::overageStatus),
    defaulted("usingOverage", &RateLimited::usingOverage),
    optional("overageDisabledReason", &RateLimited::overageDisabledReason));

template<>
inline constexpr auto RECORD<FastModeNotice> = record("FastModeNotice",
    required("text", &FastModeNotice::text));

template<>
inline constexpr auto RECORD<ModelRequestStarted> = record<ModelRequestStarted>("ModelRequestStarted");
template<>
inline constexpr auto RECORD<ContextCompactionStarted> = record<ContextCompactionStarted>("ContextCompactionStarted");

template<>
inline constexpr auto RECORD<ApiRetry> = record("ApiRetry",
    required("attempt", &ApiRetry::attempt),
    required("maxRetries", &ApiRetry::maxRetries),
    optional("status", &ApiRetry::status),
    optional("reason", &ApiRetry::reason));

template<>
inline constexpr auto RECORD<ContextCompacted> = record("ContextCompacted",
    optional("trigger", &ContextCompacted::trigger),
    optional("preTokens", &ContextCompacted::preTokens),
    optional("postTokens", &ContextCompacted::postTokens),
    optional("durationMs", &ContextCompacted::durationMs));

template<>
inline constexpr auto ENUM<ErrorSource> = enumeration<ErrorSource>("ErrorSource", {
    { ErrorSource::Harness, "harness" },
    { ErrorSource::Parser, "parser" },
    { ErrorSource::Process, "process" },
});

template<>
inline constexpr auto ENUM<ErrorLevel> = enumeration<ErrorLevel>("ErrorLevel", {
    { ErrorLevel::Error, "error" },
    { ErrorLevel::Notice, "notice" },
});

// The omitted default is named here: an Error level is written without its key, and a line without
// the key reads as Error, so both levels survive a round trip.
template<>
inline constexpr auto RECORD<Error> = record("Error",
    required("source", &Error::source),
    required("message", &Error::message),
    defaulted("fatal", &Error::fatal),
    defaulted_omitted("level", &Error::level, ErrorLevel::Error));

// Nothing is required, so a record with few keys still decodes. The five omitted fields,
// effortAbove, threadFresh, issues, modified and status, drop their keys while at their defaults
// and read back as those same defaults.
template<>
inline constexpr auto RECORD<IndexRecord> = record("IndexRecord",
    defaulted("cwd", &IndexRecord::cwd),
    defaulted("projectPath", &IndexRecord::projectPath),
    defaulted("branch", &IndexRecord::branch),
    defaulted("worktreeName", &IndexRecord::worktreeName),
    defaulted("worktreeRemoved", &IndexRecord::worktreeRemoved),
    defaulted("title", &IndexRecord::title),
    defaulted("model", &IndexRecord::model),
    defaulted("effort", &IndexRecord::effort),
    defaulted_omitted("effortAbove", &IndexRecord::effortAbove),
    defaulted("permissionMode", &IndexRecord::permissionMode),
    defaulted("fast", &IndexRecord::fast),
    defaulted("threadId", &IndexRecord::threadId),
    defaulted_omitted("threadFresh", &IndexRecord::threadFresh),
    defaulted_omitted("issues", &IndexRecord::issues),
    defaulted("forkFrom", &IndexRecord::forkFrom),
    defaulted("parentSessionId", &IndexRecord::parentSessionId),
    defaulted("created", &IndexRecord::created),
    defaulted_omitted("modified", &IndexRecord::modified),
    defaulted_omitted("status", &IndexRecord::status),
    defaulted("archived", &IndexRecord::archived),
    defaulted("pinned", &IndexRecord::pinned),
    defaulted("hidden", &IndexRecord::hidden));

template<>
inline constexpr auto RECORD<Unrecognized> = record<Unrecognized>("Unrecognized");

// The union's reader and writer are compiled once, in payloads.cpp.
template<>
struct Codec<AgentEventPayload> {
    // Returns the generic union reader's result unchanged. The tag table it needs is specialized
    // in payloads.cpp and not visible to includers, so other code must decode through this
    // function. A tag outside the table ends as Unrecognized, the last alternative.
    static bool decode(Value const& v, AgentEventPayload& out, Decoder& d);
    // Opens and closes the JSON object itself around the union body, so a caller must not wrap the
    // call in an object of its own.
    static void encode(Writer& w, AgentEventPayload const& p);
};

} // namespace tolk::json
