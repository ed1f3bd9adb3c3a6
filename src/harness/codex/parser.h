#pragma once
// What `codex app-server` sends: the params of its notifications, the
// thread items inside them and its approval requests, read into records,
// and the notification classifier. Read only; nothing here is written back.
//
//   auto event = codex::parser::parse_notification(note.method, std::move(note.params));
//   // failure: the reader's message, which names the key or the expected type
#include "base/fail.h"
#include "json/json.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolk::harness::codex::parser {

// Any string this build does not know reads as Unknown; a non-string fails.
enum class TurnStatus : std::uint8_t { InProgress, Completed, Interrupted, Failed, Unknown };
enum class ItemStatus : std::uint8_t { InProgress, Completed, Failed, Declined, Unknown };

struct TurnError {
    std::string message;
    std::optional<json::Json> codexErrorInfo;
    std::optional<std::string> additionalDetails;
};

struct Turn {
    std::string id;
    TurnStatus status = TurnStatus::InProgress;
    std::optional<TurnError> error;
    std::optional<std::uint64_t> durationMs;
};

struct TurnNotification {
    std::string threadId;
    Turn turn;
};

struct FileChangeEntry {
    std::string path;
    std::optional<json::Json> kind;
    std::optional<std::string> diff;
};

struct WebSearchResult {
    std::optional<std::string> title;
    std::optional<std::string> url;
};

// Lists Codex may send as null are held as optionals: none reads as empty.
template<class T>
std::vector<T> const& or_empty(std::optional<std::vector<T>> const& list)
{
    static std::vector<T> const EMPTY;
    return list ? *list : EMPTY;
}

namespace item {
struct AgentMessage {
    std::string id;
    std::string text;
};
struct Reasoning {
    std::string id;
    std::optional<std::vector<std::string>> summary;
    std::optional<std::vector<std::string>> content;
};
struct CommandExecution {
    std::string id;
    std::string command;
    ItemStatus status = ItemStatus::InProgress;
    std::optional<std::string> aggregatedOutput;
    std::optional<std::int64_t> exitCode;
    std::optional<std::uint64_t> durationMs;
};
struct FileChange {
    std::string id;
    std::optional<std::vector<FileChangeEntry>> changes;
    ItemStatus status = ItemStatus::InProgress;
};
struct WebSearch {
    std::string id;
    std::optional<std::string> query; // none reads as the empty text
    std::optional<std::vector<WebSearchResult>> results;
};
struct ImageView {
    std::string id;
    std::string path;
};
struct McpToolCall {
    std::string id;
    std::string server;
    std::string tool;
    ItemStatus status = ItemStatus::InProgress;
    std::optional<json::Json> arguments;
    std::optional<json::Json> result;
    std::optional<json::Json> error;
};
struct SubAgentActivity {
    std::string id;
    std::optional<std::string> kind;
    std::optional<std::string> agentThreadId;
    std::optional<std::string> agentPath;
};
struct CollabAgentToolCall {
    std::string id;
    std::string tool;
    ItemStatus status = ItemStatus::InProgress;
    std::optional<std::string> prompt;
    std::optional<std::vector<std::string>> receiverThreadIds;
};
struct Extension {
    std::string id;
    std::optional<std::string> kind;
    std::optional<std::string> query; // none stays none
    std::optional<std::vector<WebSearchResult>> results;
};
struct ContextCompaction {
    std::string id;
};
// Every other kind; holds nothing, not even its type.
struct Other {};
} // namespace item

// The `type` of each ThreadItem, in variant order ("other" is the catch-all).
inline constexpr std::string_view ITEM_TYPES[] = { "agentMessage", "reasoning", "commandExecution", "fileChange",
    "webSearch", "imageView", "mcpToolCall", "subAgentActivity", "collabAgentToolCall", "extension",
    "contextCompaction", "other" };
// Index = the order of ITEM_TYPES: never reorder.
using ThreadItem = std::variant<item::AgentMessage, item::Reasoning, item::CommandExecution, item::FileChange,
    item::WebSearch, item::ImageView, item::McpToolCall, item::SubAgentActivity, item::CollabAgentToolCall,
    item::Extension, item::ContextCompaction, item::Other>;

struct ItemNotification {
    std::string threadId;
    ThreadItem item;
};

struct DeltaNotification {
    std::optional<std::string> threadId;
    std::string itemId;
    std::string delta;
};

struct TokenCounts {
    std::uint64_t totalTokens = 0;
    std::uint64_t inputTokens = 0;
    std::uint64_t cachedInputTokens = 0;
    std::uint64_t outputTokens = 0;
    std::uint64_t reasoningOutputTokens = 0;
};

struct TokenUsage {
    std::optional<TokenCounts> total;
    std::optional<TokenCounts> last;
    std::optional<std::uint64_t> modelContextWindow;
};

struct TokenUsageNotification {
    std::optional<std::string> threadId;
    TokenUsage tokenUsage;
};

struct ErrorNotification {
    TurnError error;
    bool willRetry = false;
};

struct PlanStep {
    std::string step;
    std::optional<std::string> status; // the agent's own words
};

struct PlanNotification {
    std::optional<std::string> threadId;
    std::optional<std::string> turnId;
    std::optional<std::string> explanation;
    std::optional<std::vector<PlanStep>> plan;
};

// The params of both approval requests.
struct ApprovalRequest {
    std::string itemId;
    std::optional<std::string> reason;
    std::optional<std::string> command;
    std::optional<std::string> cwd;
    std::optional<std::string> grantRoot;
    std::optional<std::vector<json::Json>> availableDecisions;
    // Read only when `availableDecisions` is absent; any shape reads, so a
    // new one never makes the approval unanswerable.
    std::optional<json::Json> proposedExecpolicyAmendment;
    std::optional<json::Json> proposedNetworkPolicyAmendments;
};

namespace event {
struct TurnStarted {
    TurnNotification note;
};
struct TurnCompleted {
    TurnNotification note;
};
struct ItemStarted {
    ItemNotification note;
};
struct ItemCompleted {
    ItemNotification note;
};
struct Delta {
    DeltaNotification note;
};
struct TokenUsageUpdated {
    TokenUsageNotification note;
};
struct Error {
    ErrorNotification note;
};
struct PlanUpdated {
    PlanNotification note;
};
struct Ignored {};
struct UnknownMethod {};
// Something Codex tells the user outside a turn's items: a warning, a
// broken config.toml, a rerouted model, an MCP server that failed to
// start, a thread in a system error. `text` is ready to show.
struct Notice {
    std::optional<std::string> threadId;
    std::string text;
    // Codex's own words inside `text`: a configWarning told before the
    // thread comes again as the thread's "warning".
    std::string gist;
    // About the user's own configuration: news, not a fault.
    bool about_settings = false;
};
// "thread/compacted": the thread's context was compacted (Codex also tells
// it as a contextCompaction item; the mapper shows one of the two).
struct Compacted {
    std::optional<std::string> threadId;
};
// A server request Codex no longer waits for (answered, or settled by an
// interrupt): its JSON-RPC id, a string or an integer.
struct RequestResolved {
    json::Json requestId;
};
} // namespace event

using CodexEvent = std::variant<event::TurnStarted, event::TurnCompleted, event::ItemStarted, event::ItemCompleted,
    event::Delta, event::TokenUsageUpdated, event::Error, event::PlanUpdated, event::Ignored, event::UnknownMethod,
    event::Notice, event::RequestResolved, event::Compacted>;

// Chooses by the exact method name; the params of ignored and unknown
// methods are never read.
Result<CodexEvent> parse_notification(std::string_view method, json::Json params);

// A turn/completed that parse_notification refused, as the failed turn it
// still ends: the error message it carries, else `no_error_text`, and what
// ids it names. None for any other method.
std::optional<CodexEvent> refused_turn_end(std::string_view method, json::Json const& params, std::string_view no_error_text);

// A method Codex's schema defines that Tolk reads as nothing, and why.
struct IgnoredMethod {
    std::string_view method;
    std::string_view reason;
};
// The notifications dropped without a record.
std::span<IgnoredMethod const> ignored_notifications();
// Notifications read whose lines show only in some forms, or never by
// themselves, and why.
std::span<IgnoredMethod const> read_unshown();
// The thread item types the schema defines that read as item::Other, and why.
std::span<IgnoredMethod const> ignored_items();
// The server requests refused (-32601): Tolk never turns on what would make
// Codex ask them. One that comes all the same is recorded, as the agent's
// question is lost.
std::span<IgnoredMethod const> refused_requests();
// Whether parse_notification reads the method into an event of its own.
bool reads_notification(std::string_view method);

Result<ApprovalRequest> read_approval(json::Json const& params);

// Exposed for the tests of the item table.
Result<ThreadItem> read_item(json::Json const& value);

} // namespace tolk::harness::codex::parser
