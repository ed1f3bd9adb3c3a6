#include "harness/codex/parser.h"

#include "json/codec.h"
#include "json/nlohmann.h"

#include <array>
#include <utility>

namespace cp = tolk::harness::codex::parser;

namespace tolk::json {

namespace {

// A status word this build does not know reads as the last value, so a new
// word from a newer Codex never makes its notification unreadable.
enum class ObjectForm { Refused, Accepted };

template<class E, std::size_t N>
bool read_open_enum(Value const& v, E& out, Decoder& d, std::array<std::string_view, N> const& names,
    ObjectForm object_form = ObjectForm::Refused)
{
    std::string_view text;
    if (v.is_string()) {
        text = v.as_string();
    } else if (object_form == ObjectForm::Accepted && v.is_object() && v.size() == 1 && v.members()[0].value.is_null()) {
        // {"completed": null}: a status without content written as an object.
        text = v.members()[0].key;
    } else {
        return d.invalid_type(v, "a status string");
    }
    out = static_cast<E>(N);
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == text)
            out = static_cast<E>(i);
    return true;
}

constexpr std::array<std::string_view, 4> TURN_STATUS = { "inProgress", "completed", "interrupted", "failed" };
constexpr std::array<std::string_view, 4> ITEM_STATUS = { "inProgress", "completed", "failed", "declined" };

template<class E, std::size_t N>
void write_open_enum(Writer& w, E e, std::array<std::string_view, N> const& names)
{
    auto i = static_cast<std::size_t>(e);
    w.string(i < N ? names[i] : std::string_view("unknown"));
}

} // namespace

template<>
struct Codec<cp::TurnStatus> {
    static bool decode(Value const& v, cp::TurnStatus& out, Decoder& d)
    {
        return read_open_enum(v, out, d, TURN_STATUS, ObjectForm::Accepted);
    }
    static void encode(Writer& w, cp::TurnStatus s) { write_open_enum(w, s, TURN_STATUS); }
};

template<>
struct Codec<cp::ItemStatus> {
    static bool decode(Value const& v, cp::ItemStatus& out, Decoder& d) { return read_open_enum(v, out, d, ITEM_STATUS); }
    static void encode(Writer& w, cp::ItemStatus s) { write_open_enum(w, s, ITEM_STATUS); }
};

template<>
inline constexpr auto RECORD<cp::TurnError> = record("TurnError",
    required("message", &cp::TurnError::message),
    optional("codexErrorInfo", &cp::TurnError::codexErrorInfo),
    optional("additionalDetails", &cp::TurnError::additionalDetails));

template<>
inline constexpr auto RECORD<cp::Turn> = record("Turn",
    required("id", &cp::Turn::id),
    defaulted("status", &cp::Turn::status),
    optional("error", &cp::Turn::error),
    optional("durationMs", &cp::Turn::durationMs));

template<>
inline constexpr auto RECORD<cp::TurnNotification> = record("TurnNotification",
    required("threadId", &cp::TurnNotification::threadId),
    required("turn", &cp::TurnNotification::turn));

template<>
inline constexpr auto RECORD<cp::FileChangeEntry> = record("FileChangeEntry",
    required("path", &cp::FileChangeEntry::path),
    optional("kind", &cp::FileChangeEntry::kind),
    optional("diff", &cp::FileChangeEntry::diff));

template<>
inline constexpr auto RECORD<cp::WebSearchResult> = record("WebSearchResult",
    optional("title", &cp::WebSearchResult::title),
    optional("url", &cp::WebSearchResult::url));

template<>
inline constexpr auto RECORD<cp::item::AgentMessage> = record("ThreadItem::AgentMessage",
    required("id", &cp::item::AgentMessage::id),
    defaulted("text", &cp::item::AgentMessage::text));

template<>
inline constexpr auto RECORD<cp::item::Reasoning> = record("ThreadItem::Reasoning",
    required("id", &cp::item::Reasoning::id),
    optional("summary", &cp::item::Reasoning::summary),
    optional("content", &cp::item::Reasoning::content));

template<>
inline constexpr auto RECORD<cp::item::CommandExecution> = record("ThreadItem::CommandExecution",
    required("id", &cp::item::CommandExecution::id),
    defaulted("command", &cp::item::CommandExecution::command),
    defaulted("status", &cp::item::CommandExecution::status),
    optional("aggregatedOutput", &cp::item::CommandExecution::aggregatedOutput),
    optional("exitCode", &cp::item::CommandExecution::exitCode),
    optional("durationMs", &cp::item::CommandExecution::durationMs));

template<>
inline constexpr auto RECORD<cp::item::FileChange> = record("ThreadItem::FileChange",
    required("id", &cp::item::FileChange::id),
    optional("changes", &cp::item::FileChange::changes),
    defaulted("status", &cp::item::FileChange::status));

template<>
inline constexpr auto RECORD<cp::item::WebSearch> = record("ThreadItem::WebSearch",
    required("id", &cp::item::WebSearch::id),
    optional("query", &cp::item::WebSearch::query),
    optional("results", &cp::item::WebSearch::results));

template<>
inline constexpr auto RECORD<cp::item::ImageView> = record("ThreadItem::ImageView",
    required("id", &cp::item::ImageView::id),
    required("path", &cp::item::ImageView::path));

template<>
inline constexpr auto RECORD<cp::item::McpToolCall> = record("ThreadItem::McpToolCall",
    required("id", &cp::item::McpToolCall::id),
    defaulted("server", &cp::item::McpToolCall::server),
    defaulted("tool", &cp::item::McpToolCall::tool),
    defaulted("status", &cp::item::McpToolCall::status),
    optional("arguments", &cp::item::McpToolCall::arguments),
    optional("result", &cp::item::McpToolCall::result),
    optional("error", &cp::item::McpToolCall::error));

template<>
inline constexpr auto RECORD<cp::item::SubAgentActivity> = record("ThreadItem::SubAgentActivity",
    required("id", &cp::item::SubAgentActivity::id),
    optional("kind", &cp::item::SubAgentActivity::kind),
    optional("agentThreadId", &cp::item::SubAgentActivity::agentThreadId),
    optional("agentPath", &cp::item::SubAgentActivity::agentPath));

template<>
inline constexpr auto RECORD<cp::item::CollabAgentToolCall> = record("ThreadItem::CollabAgentToolCall",
    required("id", &cp::item::CollabAgentToolCall::id),
    defaulted("tool", &cp::item::CollabAgentToolCall::tool),
    defaulted("status", &cp::item::CollabAgentToolCall::status),
    optional("prompt", &cp::item::CollabAgentToolCall::prompt),
    optional("receiverThreadIds", &cp::item::CollabAgentToolCall::receiverThreadIds));

template<>
inline constexpr auto RECORD<cp::item::Extension> = record("ThreadItem::Extension",
    required("id", &cp::item::Extension::id),
    optional("kind", &cp::item::Extension::kind),
    optional("query", &cp::item::Extension::query),
    optional("results", &cp::item::Extension::results));

template<>
inline constexpr auto RECORD<cp::item::ContextCompaction> = record("ThreadItem::ContextCompaction",
    required("id", &cp::item::ContextCompaction::id));

template<>
inline constexpr auto RECORD<cp::item::Other> = record<cp::item::Other>("ThreadItem::Other");

template<>
inline constexpr auto UNION<cp::ThreadItem> = internally_tagged<cp::ThreadItem>("ThreadItem", "type",
    { "agentMessage", "reasoning", "commandExecution", "fileChange", "webSearch", "imageView", "mcpToolCall",
        "subAgentActivity", "collabAgentToolCall", "extension", "contextCompaction", "other" },
    CatchAll::Last);

template<>
inline constexpr auto RECORD<cp::ItemNotification> = record("ItemNotification",
    required("threadId", &cp::ItemNotification::threadId),
    required("item", &cp::ItemNotification::item));

template<>
inline constexpr auto RECORD<cp::DeltaNotification> = record("DeltaNotification",
    optional("threadId", &cp::DeltaNotification::threadId),
    required("itemId", &cp::DeltaNotification::itemId),
    required("delta", &cp::DeltaNotification::delta));

template<>
inline constexpr auto RECORD<cp::TokenCounts> = record("TokenCounts",
    defaulted("totalTokens", &cp::TokenCounts::totalTokens),
    defaulted("inputTokens", &cp::TokenCounts::inputTokens),
    defaulted("cachedInputTokens", &cp::TokenCounts::cachedInputTokens),
    defaulted("outputTokens", &cp::TokenCounts::outputTokens),
    defaulted("reasoningOutputTokens", &cp::TokenCounts::reasoningOutputTokens));

template<>
inline constexpr auto RECORD<cp::TokenUsage> = record("TokenUsage",
    optional("total", &cp::TokenUsage::total),
    optional("last", &cp::TokenUsage::last),
    optional("modelContextWindow", &cp::TokenUsage::modelContextWindow));

template<>
inline constexpr auto RECORD<cp::TokenUsageNotification> = record("TokenUsageNotification",
    optional("threadId", &cp::TokenUsageNotification::threadId),
    required("tokenUsage", &cp::TokenUsageNotification::tokenUsage));

template<>
inline constexpr auto RECORD<cp::ErrorNotification> = record("ErrorNotification",
    required("error", &cp::ErrorNotification::error),
    defaulted("willRetry", &cp::ErrorNotification::willRetry));

template<>
inline constexpr auto RECORD<cp::PlanStep> = record("PlanStep",
    defaulted("step", &cp::PlanStep::step),
    optional("status", &cp::PlanStep::status));

template<>
inline constexpr auto RECORD<cp::PlanNotification> = record("PlanNotification",
    optional("threadId", &cp::PlanNotification::threadId),
    optional("turnId", &cp::PlanNotification::turnId),
    optional("explanation", &cp::PlanNotification::explanation),
    optional("plan", &cp::PlanNotification::plan));

template<>
inline constexpr auto RECORD<cp::ApprovalRequest> = record("ApprovalRequest",
    required("itemId", &cp::ApprovalRequest::itemId),
    optional("reason", &cp::ApprovalRequest::reason),
    optional("command", &cp::ApprovalRequest::command),
    optional("cwd", &cp::ApprovalRequest::cwd),
    optional("grantRoot", &cp::ApprovalRequest::grantRoot),
    optional("availableDecisions", &cp::ApprovalRequest::availableDecisions),
    optional("proposedExecpolicyAmendment", &cp::ApprovalRequest::proposedExecpolicyAmendment),
    optional("proposedNetworkPolicyAmendments", &cp::ApprovalRequest::proposedNetworkPolicyAmendments));

} // namespace tolk::json

namespace tolk::harness::codex::parser {

namespace {

// Methods whose params are never read. Codex announces more than the
// harness acts on; these are known and dropped without a record.
constexpr std::array<std::string_view, 45> IGNORED = { "account/rateLimits/updated", "account/updated",
    "autoApprovalReview/strictReviewRequired", "command/exec/outputDelta", "deprecationNotice",
    "fs/changed", "guardianWarning", "hook/completed", "hook/started", "item/autoApprovalReview/completed",
    "item/autoApprovalReview/started", "item/commandExecution/outputDelta",
    "item/commandExecution/terminalInteraction", "item/fileChange/outputDelta", "item/fileChange/patchUpdated",
    "item/mcpToolCall/progress", "item/plan/delta", "item/reasoning/summaryPartAdded",
    "mcpServer/event/stream/notification", "mcpServer/oauthLogin/completed", "model/safetyBuffering/updated", "model/verification", "process/exited", "process/outputDelta",
    "project/changed", "rawResponse/completed", "rawResponseItem/completed", "remoteControl/status/changed",
    "skills/changed", "thread/archived", "thread/closed", "thread/deleted",
    "thread/environment/connected", "thread/environment/disconnected", "thread/goal/cleared", "thread/goal/updated",
    "thread/name/updated", "thread/project/updated", "thread/queue/changed", "thread/reverted",
    "thread/settings/updated", "thread/started", "thread/unarchived", "turn/diff/updated",
    "turn/moderationMetadata" };

template<class T>
Result<T> read(json::Json const& params)
{
    return json::decode<T>(params.dump());
}

template<class Event, class Note>
Result<CodexEvent> wrap(json::Json const& params)
{
    auto note = read<Note>(params);
    if (!note)
        return std::move(note).error();
    return CodexEvent { Event { std::move(*note) } };
}

std::optional<std::string> text_at(nlohmann::json const& params, char const* key)
{
    auto found = params.find(key);
    if (found == params.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

// The notices are read by hand and leniently: one of another shape is
// dropped, never recorded on every occurrence of a chatty method.
CodexEvent notice(std::optional<std::string> thread, std::optional<std::string> text)
{
    if (!text || text->empty())
        return event::Ignored {};
    return event::Notice { .threadId = std::move(thread), .text = std::move(*text) };
}

CodexEvent read_notice(std::string_view method, nlohmann::json const& p)
{
    if (!p.is_object())
        return event::Ignored {};
    auto thread = text_at(p, "threadId");
    if (method == "warning")
        return notice(thread, text_at(p, "message"));
    if (method == "configWarning") {
        auto summary = text_at(p, "summary");
        if (!summary)
            return event::Ignored {};
        std::string text = "Codex configuration: " + *summary;
        if (auto path = text_at(p, "path")) {
            text += " (" + *path;
            auto range = p.find("range");
            if (range != p.end() && range->is_object()) {
                auto start = range->find("start");
                if (start != range->end() && start->is_object()) {
                    auto line = start->find("line");
                    if (line != start->end() && line->is_number_integer() && line->get<std::int64_t>() > 0)
                        text += ":" + std::to_string(line->get<std::int64_t>());
                }
            }
            text += ")";
        }
        if (auto details = text_at(p, "details"); details && !details->empty())
            text += "\n" + *details;
        return notice(thread, std::move(text));
    }
    if (method == "model/rerouted") {
        auto from = text_at(p, "fromModel");
        auto to = text_at(p, "toModel");
        if (!from || !to)
            return event::Ignored {};
        std::string text = "Codex moved this turn from " + *from + " to " + *to;
        if (auto reason = text_at(p, "reason"))
            text += " (" + *reason + ")";
        return notice(thread, std::move(text));
    }
    if (method == "mcpServer/startupStatus/updated") {
        if (text_at(p, "status") != "failed")
            return event::Ignored {};
        std::string text = "MCP server " + text_at(p, "name").value_or("") + " failed to start";
        if (auto error = text_at(p, "error"); error && !error->empty())
            text += ": " + *error;
        if (auto reason = text_at(p, "failureReason"); reason == "reauthenticationRequired")
            text += " (it needs signing in again)";
        return notice(thread, std::move(text));
    }
    // thread/status/changed: only a system error is news to the user.
    auto status = p.find("status");
    if (status == p.end() || !status->is_object() || text_at(*status, "type") != "systemError")
        return event::Ignored {};
    return notice(thread, std::string("Codex reported a system error on this thread"));
}

constexpr std::string_view NOTICES[] = { "warning", "configWarning", "model/rerouted", "mcpServer/startupStatus/updated",
    "thread/status/changed" };

} // namespace

Result<CodexEvent> parse_notification(std::string_view method, json::Json params)
{
    if (method == "turn/started")
        return wrap<event::TurnStarted, TurnNotification>(params);
    if (method == "turn/completed")
        return wrap<event::TurnCompleted, TurnNotification>(params);
    if (method == "item/started")
        return wrap<event::ItemStarted, ItemNotification>(params);
    if (method == "item/completed")
        return wrap<event::ItemCompleted, ItemNotification>(params);
    if (method == "item/agentMessage/delta" || method == "item/reasoning/textDelta"
        || method == "item/reasoning/summaryTextDelta")
        return wrap<event::Delta, DeltaNotification>(params);
    if (method == "thread/tokenUsage/updated")
        return wrap<event::TokenUsageUpdated, TokenUsageNotification>(params);
    if (method == "error")
        return wrap<event::Error, ErrorNotification>(params);
    if (method == "turn/plan/updated")
        return wrap<event::PlanUpdated, PlanNotification>(params);
    for (auto name : NOTICES)
        if (name == method)
            return read_notice(method, params.get());
    if (method == "serverRequest/resolved") {
        auto const& p = params.get();
        auto id = p.is_object() ? p.find("requestId") : p.end();
        if (!p.is_object() || id == p.end() || !(id->is_string() || id->is_number_integer()))
            return Fail("serverRequest/resolved: `requestId` is neither a string nor an integer");
        return CodexEvent { event::RequestResolved { .requestId = json::Json(*id) } };
    }
    for (auto name : IGNORED)
        if (name == method)
            return CodexEvent { event::Ignored {} };
    return CodexEvent { event::UnknownMethod {} };
}

Result<ApprovalRequest> read_approval(json::Json const& params) { return read<ApprovalRequest>(params); }

Result<ThreadItem> read_item(json::Json const& value) { return read<ThreadItem>(value); }

} // namespace tolk::harness::codex::parser
