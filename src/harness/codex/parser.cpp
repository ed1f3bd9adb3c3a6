/*
 * Turns what a Codex child sends, already held as JSON, into typed values for the harness. The
 * first half maps JSON member names to struct fields through the codec's RECORD and UNION tables,
 * with hand-written codecs where the input may vary in shape. The second half picks a reader by
 * method name: parse_notification decodes strictly through wrap, reads notices leniently by hand,
 * and sorts the rest into ignored and unknown. A payload that fails the strict path comes back as
 * an error, and refused_turn_end can still make a failed turn out of a turn/completed. The
 * constant tables also tell callers which methods, items and requests are read, dropped or
 * refused, so they must change together with the branches.
 */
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

// Needs E to number its values from 0 in the order of names, with one more value, the unknown one,
// at N. The match is exact and case matters. Input that is neither a string nor an accepted object
// is a type error, whereas a string with an unfamiliar word is not.
template<class E, std::size_t N>
bool read_open_enum(Value const& v, E& out, Decoder& d, std::array<std::string_view, N> const& names,
    ObjectForm object_form = ObjectForm::Refused)
{
    // A view, not a copy: it points into v, which outlives this call, and nothing keeps it
    // afterwards.
    std::string_view text;
    if (v.is_string()) {
        // Only an object with a single null member passes for a status. One whose member has
        // content, such as {"failed": {"code": 1}}, falls through to the type error, since its
        // content would otherwise be lost unseen.
        text = v.as_string();
    } else if (object_form == ObjectForm::Accepted && v.is_object() && v.size() == 1 && v.members()[0].value.is_null()) {
        // {"completed": null}: a status without content written as an object.
        text = v.members()[0].key;
    } else {
        return d.invalid_type(v, "a status string");
    }
    // Starts at the unknown value and is overwritten on a match. With the four turn words,
    // "completed" gives 1, while a word outside the table leaves 4.
    out = static_cast<E>(N);
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == text)
            out = static_cast<E>(i);
    return true;
}

// The position of a word is the numeric value of its TurnStatus, so the order here must follow the
// enum's declaration. A word added here also moves the unknown value up by one.
constexpr std::array<std::string_view, 4> TURN_STATUS = { "inProgress", "completed", "interrupted", "failed" };
// Tied to ItemStatus by position in the same way. The two tables do not share an order: "failed"
// is 2 here but 3 in TURN_STATUS, so one cannot stand in for the other.
constexpr std::array<std::string_view, 4> ITEM_STATUS = { "inProgress", "completed", "failed", "declined" };

// The reverse of read_open_enum. The bounds test keeps the unknown value, which equals N, from
// indexing past the table; it is written as "unknown", a word in neither table, so reading it back
// gives the unknown value again. The word first received is not kept.
template<class E, std::size_t N>
void write_open_enum(Writer& w, E e, std::array<std::string_view, N> const& names)
{
    auto i = static_cast<std::size_t>(e);
    w.string(i < N ? names[i] : std::string_view("unknown"));
}

} // namespace

// Takes the object form as well as the plain string, so {"completed": null} and "completed" both
// read as the value 1. Writing always uses the plain string.
template<>
struct Codec<cp::TurnStatus> {
    static bool decode(Value const& v, cp::TurnStatus& out, Decoder& d)
    {
        return read_open_enum(v, out, d, TURN_STATUS, ObjectForm::Accepted);
    }
    static void encode(Writer& w, cp::TurnStatus s) { write_open_enum(w, s, TURN_STATUS); }
};

// Leaves the object form at its default, Refused: {"completed": null} is a type error for an item
// though it is accepted for a turn.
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

// Status goes through the open-enum codec, so a new status word does not make the turn unreadable.
// The id is required; a turn/completed that fails here can still be ended through
// refused_turn_end.
template<>
inline constexpr auto RECORD<cp::Turn> = record("Turn",
    required("id", &cp::Turn::id),
    defaulted("status", &cp::Turn::status),
    optional("error", &cp::Turn::error),
    optional("durationMs", &cp::Turn::durationMs));

// Serves both turn/started and turn/completed; parse_notification tells them apart by the event it
// wraps the note in.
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
struct Codec<cp::WebSearchResult> {
    // Opaque JSON in Codex's schema (new result kinds pass through without a
    // release): a result of another shape holds no title or url, and never
    // costs the item.
    static bool decode(Value const& v, cp::WebSearchResult& out, Decoder&)
    {
        if (!v.is_object())
            return true;
        for (auto const& member : v.members()) {
            // Skips a title or url that is null or a number, leaving that field as it was instead
            // of failing the item around it.
            if (!member.value.is_string())
                continue;
            if (member.key == "title")
                out.title = std::string(member.value.as_string());
            else if (member.key == "url")
                out.url = std::string(member.value.as_string());
        }
        return true;
    }
    static void encode(Writer& w, cp::WebSearchResult const&) { w.null(); } // never written
};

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

// The path is required here, while the other items require nothing beyond their id: an image view
// without a path has nothing to point at.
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

// The type has to be spelled out because there are no member pointers to deduce it from. With no
// fields listed, nothing in such an item can be missing, not even an id.
template<>
inline constexpr auto RECORD<cp::item::Other> = record<cp::item::Other>("ThreadItem::Other");

// The "type" member selects the alternative by its place in ITEM_TYPES, and a type not found there
// goes to the last one. That makes the order of the alternatives part of the contract: the
// catch-all has to stay at the end, and the names have to line up with the rest.
template<>
inline constexpr auto UNION<cp::ThreadItem>
    = internally_tagged<cp::ThreadItem>("ThreadItem", "type", cp::ITEM_TYPES, CatchAll::Last);

template<>
inline constexpr auto RECORD<cp::ItemNotification> = record("ItemNotification",
    required("threadId", &cp::ItemNotification::threadId),
    required("item", &cp::ItemNotification::item));

// Shared by the three delta methods. The thread is optional here, unlike in the turn and item
// notifications, so a consumer must be ready for a delta that names only its item.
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

// The two sets of counts are independent options, so either may be absent while the other is
// present; check each before use. The context window is optional as well.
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

// Describes a request, not a notification, so it is reached through read_approval and not
// parse_notification. Only itemId is required, which lets one record serve requests that carry a
// command and requests that carry a grantRoot.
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
// harness acts on; these are known and dropped without a record, each for
// the reason given. A method Codex adds at a version bump is in neither
// table and is recorded as unknown until it is read or listed here.
constexpr IgnoredMethod IGNORED[] = {
    { "account/gatewayOAuth/changed", "sign-in is the codex program's own, outside Tolk" },
    { "account/login/completed", "answers a login Tolk never starts" },
    { "account/rateLimits/updated", "rate-limit figures; Tolk shows no quota for Codex" },
    { "account/updated", "sign-in is the codex program's own, outside Tolk" },
    { "app/list/updated", "the connector list of a client that lists apps; Tolk lists none" },
    { "autoApprovalReview/strictReviewRequired", "the automatic reviewer's state; its approvals come as requests" },
    { "command/exec/outputDelta", "output of a command/exec Tolk never sends" },
    { "externalAgentConfig/import/completed", "answers an import Tolk never starts" },
    { "externalAgentConfig/import/progress", "answers an import Tolk never starts" },
    { "fs/changed", "answers a file watch Tolk never sets up" },
    { "fuzzyFileSearch/sessionCompleted", "answers a file search Tolk never starts" },
    { "fuzzyFileSearch/sessionUpdated", "answers a file search Tolk never starts" },
    { "guardianWarning", "the automatic reviewer's own notes; its approvals come as requests" },
    { "hook/completed", "Codex's hooks run on their own; their effects come as items" },
    { "hook/started", "Codex's hooks run on their own; their effects come as items" },
    { "item/autoApprovalReview/completed", "the automatic reviewer's progress; its outcome comes as items" },
    { "item/autoApprovalReview/started", "the automatic reviewer's progress; its outcome comes as items" },
    { "item/commandExecution/outputDelta", "streamed output; the completed item carries it all" },
    { "item/commandExecution/terminalInteraction", "input written to a running command; the item carries its output" },
    { "item/fileChange/outputDelta", "streamed patch output; the completed item carries the changes" },
    { "item/fileChange/patchUpdated", "a patch as it is written; the completed item carries it" },
    { "item/mcpToolCall/progress", "progress of an MCP call; the completed item carries its result" },
    { "item/plan/delta", "a plan item as it streams; the turn's plan comes whole in turn/plan/updated" },
    { "item/reasoning/summaryPartAdded", "a boundary inside the reasoning summary; its text comes as deltas" },
    { "mcpServer/event/stream/notification", "an MCP server's own event stream, for clients that subscribe" },
    { "mcpServer/oauthLogin/completed", "answers an MCP sign-in Tolk never starts" },
    { "model/safetyBuffering/updated", "output held for a safety check; the text follows as deltas" },
    { "model/verification", "the provider's account check; a failure comes as an error" },
    { "modelProvider/authRecoveryCompleted", "a retry of the provider's sign-in; a failure comes as an error" },
    { "modelProvider/authRecoveryStarted", "a retry of the provider's sign-in; a failure comes as an error" },
    { "process/exited", "answers a process/spawn Tolk never sends" },
    { "process/outputDelta", "answers a process/spawn Tolk never sends" },
    { "project/changed", "Codex's project list; Tolk keeps its own projects" },
    { "remoteControl/status/changed", "remote control, off for a client on stdio" },
    { "skills/changed", "Tolk reads the skills when it lists the slash commands" },
    { "thread/archived", "Tolk's own sessions are archived by Tolk" },
    { "thread/attachment/updated", "threads attached to others; Tolk attaches none" },
    { "thread/closed", "the thread's end follows the child's exit, which Tolk watches" },
    { "thread/deleted", "Tolk's own sessions are deleted by Tolk" },
    { "thread/environment/connected", "remote environments; Tolk runs Codex locally" },
    { "thread/environment/disconnected", "remote environments; Tolk runs Codex locally" },
    { "thread/goal/cleared", "thread goals; Tolk sets none" },
    { "thread/goal/updated", "thread goals; Tolk sets none" },
    { "thread/name/updated", "Tolk titles its sessions itself" },
    { "thread/prediction/updated", "a guess at the user's next prompt; Tolk offers none" },
    { "thread/project/updated", "Codex's project list; Tolk keeps its own projects" },
    { "thread/queue/changed", "Codex's own prompt queue; Tolk queues prompts itself" },
    { "thread/readState/changed", "read marks of a client's thread list; Tolk keeps its own" },
    { "thread/realtime/closed", "voice sessions; Tolk starts none" },
    { "thread/realtime/error", "voice sessions; Tolk starts none" },
    { "thread/realtime/item/completed", "voice sessions; Tolk starts none" },
    { "thread/realtime/item/started", "voice sessions; Tolk starts none" },
    { "thread/realtime/item/transcript/delta", "voice sessions; Tolk starts none" },
    { "thread/realtime/itemAdded", "voice sessions; Tolk starts none" },
    { "thread/realtime/outputAudio/delta", "voice sessions; Tolk starts none" },
    { "thread/realtime/sdp", "voice sessions; Tolk starts none" },
    { "thread/realtime/started", "voice sessions; Tolk starts none" },
    { "thread/realtime/transcript/delta", "voice sessions; Tolk starts none" },
    { "thread/realtime/transcript/done", "voice sessions; Tolk starts none" },
    { "thread/reverted", "answers a rollback Tolk never sends" },
    { "thread/sample/textDelta", "answers a sampling request Tolk never sends" },
    { "thread/search/partial", "answers a thread search Tolk never sends" },
    { "thread/section/changed", "sections of a client's thread list; Tolk keeps its own" },
    { "thread/settings/updated", "echoes the settings Tolk itself sent" },
    { "thread/started", "Tolk takes the thread from the answer to thread/start" },
    { "thread/unarchived", "Tolk's own sessions are archived by Tolk" },
    { "turn/diff/updated", "the turn's whole diff; Tolk shows each file change and reads git" },
    { "turn/moderationMetadata", "moderation bookkeeping with no text for the user" },
    { "windows/worldWritableWarning", "Windows only" },
    { "windowsSandbox/setupCompleted", "Windows only" },
};

// Sent by some Codex builds though their schema does not define them.
// Read, but an event of the conversation only in some forms, or never.
constexpr IgnoredMethod READ_UNSHOWN[] = {
    { "deprecationNotice", "shown only when it is about the user's own settings; the rest are for the developers of Codex's clients" },
    { "serverRequest/resolved", "a request Codex settled itself; the reader withdraws its card" },
};

// A thread item type Codex adds at a version bump is in neither ITEM_TYPES
// nor here, and the schema test fails until it is read or listed.
constexpr IgnoredMethod IGNORED_ITEMS[] = {
    { "dynamicToolCall", "calls a client's own tools; Tolk registers none at thread/start" },
    { "enteredReviewMode", "marks a review, which only review/start begins; Tolk never sends it" },
    { "exitedReviewMode", "marks a review, which only review/start begins; Tolk never sends it" },
    { "functionCallOutput", "the output of a client's own tool; Tolk registers none at thread/start" },
    { "hookPrompt", "what a hook of the user's adds to the prompt; the turn's own items show what it led to" },
    { "imageGeneration", "an image the model generated; Tolk does not show generated images" },
    { "plan", "a plan proposed in a collaboration mode Tolk never sets; the task list comes as turn/plan/updated" },
    { "sleep", "a pause of the model's clock tool: nothing to show" },
    { "userMessage", "the user's own prompt, which Tolk holds and shows" },
};

// Dropped by parse_notification just like IGNORED, but kept apart and returned by no accessor: a
// caller of ignored_notifications does not see these names.
constexpr IgnoredMethod UNDECLARED[] = {
    { "rawResponse/completed", "the model's raw answer; its items come as items" },
    { "rawResponseItem/completed", "the model's raw answer; its items come as items" },
};

// These are requests, which expect an answer. parse_notification does not consult this table; it
// only goes out through refused_requests, and the refusing itself is up to the caller.
constexpr IgnoredMethod REFUSED[] = {
    { "account/chatgptAuthTokens/refresh", "asked only of a client that manages ChatGPT tokens itself" },
    { "applyPatchApproval", "the old approval API; Tolk's threads get item/fileChange/requestApproval" },
    { "attestation/generate", "asked only of a client that declares it can attest" },
    { "execCommandApproval", "the old approval API; Tolk's threads get item/commandExecution/requestApproval" },
    { "item/permissions/requestApproval", "asked only when a feature flag Tolk leaves off gives the model that tool" },
    { "item/tool/call", "calls a client's own tools; Tolk registers none at thread/start" },
    { "item/tool/requestUserInput", "asked only in a collaboration mode Tolk never sets" },
    { "mcpServer/elicitation/request", "a form an MCP server asks the user to fill; Codex takes the refusal as a decline" },
};

// What parse_notification reads into an event of its own.
constexpr std::string_view READ[] = { "turn/started", "turn/completed", "item/started", "item/completed",
    "item/agentMessage/delta", "item/reasoning/textDelta", "item/reasoning/summaryTextDelta",
    "thread/tokenUsage/updated", "error", "turn/plan/updated", "warning", "configWarning", "model/rerouted",
    "mcpServer/startupStatus/updated", "thread/status/changed", "serverRequest/resolved", "thread/compacted",
    "deprecationNotice" };

// The decoder takes JSON text, so the value is serialised and parsed again. That costs a second
// pass over the payload, which matters most for large items and frequent deltas.
template<class T>
Result<T> read(json::Json const& params)
{
    return json::decode<T>(params.dump());
}

// Event must be constructible from a Note alone. A decoding error is passed on unchanged, so the
// caller can tell an unreadable payload from an ignored or unknown method, which are ordinary
// events.
template<class Event, class Note>
Result<CodexEvent> wrap(json::Json const& params)
{
    auto note = read<Note>(params);
    if (!note)
        return std::move(note).error();
    return CodexEvent { Event { std::move(*note) } };
}

// A missing key, a null and a value of another type all give nullopt. An empty string is still a
// value, so callers that would print it test for that themselves. On a JSON value that is not an
// object, find yields end(), so the result is nullopt there too.
std::optional<std::string> text_at(nlohmann::json const& params, char const* key)
{
    auto found = params.find(key);
    if (found == params.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

// The notices are read by hand and leniently: one of another shape is
// dropped, never recorded on every occurrence of a chatty method.
CodexEvent notice(std::optional<std::string> thread, std::optional<std::string> text, std::string gist = {},
    bool about_settings = false)
{
    // A notice without words would be an empty message to the user, so absent and empty text are
    // both dropped here, sparing the callers that check.
    if (!text || text->empty())
        return event::Ignored {};
    // The gist falls back to the full text. This copy has to be made before text is moved from
    // below.
    if (gist.empty())
        gist = *text;
    return event::Notice { .threadId = std::move(thread), .text = std::move(*text), .gist = std::move(gist),
        .about_settings = about_settings };
}

// Codex tells of deprecations in the user's own config.toml ("`[features].x`
// is deprecated and ignored.") and in its client's calls ("Full-history
// hydration is deprecated …"); only the first are the user's to act on.
bool about_settings(std::string const& summary, std::optional<std::string> const& details)
{
    // Looks for either word anywhere in the text, and is used on the summary and the details
    // alike.
    auto names_settings = [](std::string const& text) {
        return text.find("config.toml") != std::string::npos || text.find("configuration") != std::string::npos;
    };
    // "`[features].x` is deprecated" passes on its first two characters. "Full-history hydration
    // is deprecated" passes none of the summary tests, so it counts only if its details mention
    // config.toml or configuration.
    return summary.starts_with("`[") || summary.starts_with("`features.") || names_settings(summary)
        || (details && names_settings(*details));
}

// Expects a method from NOTICES. Each branch returns, and whatever matches none of them is treated
// as thread/status/changed at the end, so a name added to NOTICES needs its own branch above that
// point. Nothing here returns an error: a payload of the wrong shape becomes Ignored.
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
            // The type is checked at each level of range.start.line, so a malformed range costs
            // only the line number and the path is still shown.
            if (range != p.end() && range->is_object()) {
                auto start = range->find("start");
                if (start != range->end() && start->is_object()) {
                    auto line = start->find("line");
                    // A line of 0 or below is left out; a positive one is printed as received,
                    // with no shift between counting from 0 and from 1.
                    if (line != start->end() && line->is_number_integer() && line->get<std::int64_t>() > 0)
                        text += ":" + std::to_string(line->get<std::int64_t>());
                }
            }
            text += ")";
        }
        if (auto details = text_at(p, "details"); details && !details->empty())
            text += "\n" + *details;
        // The gist is the bare summary, without the prefix, path or details. The last argument
        // marks the notice as being about the user's own settings.
        return notice(thread, std::move(text), *summary, true);
    }
    if (method == "model/rerouted") {
        auto from = text_at(p, "fromModel");
        auto to = text_at(p, "toModel");
        // Both names are needed for the sentence, so one alone drops the notice. The reason is
        // optional: "a" to "b" for "load" reads "Codex moved this turn from a to b (load)".
        if (!from || !to)
            return event::Ignored {};
        std::string text = "Codex moved this turn from " + *from + " to " + *to;
        if (auto reason = text_at(p, "reason"))
            text += " (" + *reason + ")";
        return notice(thread, std::move(text));
    }
    if (method == "mcpServer/startupStatus/updated") {
        // Comparing the optional directly also covers a missing status: nullopt differs from
        // "failed", so it is ignored along with the other states.
        if (text_at(p, "status") != "failed")
            return event::Ignored {};
        std::string text = "MCP server " + text_at(p, "name").value_or("") + " failed to start";
        if (auto error = text_at(p, "error"); error && !error->empty())
            text += ": " + *error;
        // Added after the error text, so a server "docs" with error "401" and this reason reads
        // "MCP server docs failed to start: 401 (it needs signing in again)".
        if (auto reason = text_at(p, "failureReason"); reason == "reauthenticationRequired")
            text += " (it needs signing in again)";
        return notice(thread, std::move(text));
    }
    if (method == "deprecationNotice") {
        auto summary = text_at(p, "summary");
        auto details = text_at(p, "details");
        // The missing summary is tested first because the second test dereferences it. A
        // deprecation that is not about settings ends here as Ignored, though its method counts as
        // read.
        if (!summary || !about_settings(*summary, details))
            return event::Ignored {};
        std::string text = "Codex configuration: " + *summary;
        if (details && !details->empty())
            text += "\n" + *details;
        return notice(thread, std::move(text), *summary, true);
    }
    // thread/status/changed: only a system error is news to the user.
    auto status = p.find("status");
    // The state sits one level down, as in {"status": {"type": "systemError"}}. A status given as
    // a plain string is not an object and is ignored.
    if (status == p.end() || !status->is_object() || text_at(*status, "type") != "systemError")
        return event::Ignored {};
    return notice(thread, std::string("Codex reported a system error on this thread"));
}

// The methods parse_notification hands to read_notice. Each must also be in READ, or
// reads_notification would deny a method that is in fact read.
constexpr std::string_view NOTICES[] = { "warning", "configWarning", "model/rerouted", "mcpServer/startupStatus/updated",
    "thread/status/changed", "deprecationNotice" };

} // namespace

// Reads a turn/completed by hand so that the end of a turn is not lost when the strict decoding
// refuses it. It gives nullopt only for another method; for this one it returns an event whatever
// the params hold, even if they are not an object.
std::optional<CodexEvent> refused_turn_end(std::string_view method, json::Json const& params, std::string_view no_error_text)
{
    if (method != "turn/completed")
        return std::nullopt;
    auto const& p = params.get();
    // An empty object to fall back on. It is static and const so that both arms of the
    // conditionals below are lvalues of one type: turn and error then bind to existing objects
    // without a copy. With no turn, turn is NONE, which has no "error", so error becomes NONE too.
    static nlohmann::json const NONE = nlohmann::json::object();
    auto const& turn = p.is_object() && p.contains("turn") && p["turn"].is_object() ? p["turn"] : NONE;
    auto const& error = turn.contains("error") && turn["error"].is_object() ? turn["error"] : NONE;
    TurnNotification note;
    // Missing ids become empty strings, so a caller that matches by thread or turn must allow for
    // an empty one.
    note.threadId = p.is_object() ? text_at(p, "threadId").value_or("") : "";
    note.turn.id = text_at(turn, "id").value_or("");
    // Set without looking at the status in the payload: even a turn that says "completed" is
    // reported as failed here.
    note.turn.status = TurnStatus::Failed;
    auto message = text_at(error, "message");
    // The error is always filled in. A message of "quota reached" is kept, while a missing or
    // empty one is replaced by no_error_text. Any codexErrorInfo in the payload is dropped and
    // only additionalDetails is carried over.
    note.turn.error = TurnError { .message = message && !message->empty() ? *message : std::string(no_error_text),
        .codexErrorInfo = std::nullopt, .additionalDetails = text_at(error, "additionalDetails") };
    // Takes only a non-negative whole number: 1500 is kept, while -5 or 1.5 leaves the duration
    // unset.
    if (auto ms = turn.find("durationMs"); ms != turn.end() && ms->is_number_unsigned())
        note.turn.durationMs = ms->get<std::uint64_t>();
    return CodexEvent { event::TurnCompleted { std::move(note) } };
}

// Has three kinds of outcome: an event, an error for a known method whose params cannot be read,
// and Ignored or UnknownMethod as ordinary events. Names are compared exactly, and the readers
// come before the ignore tables, so a method listed in both would be read.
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
    // All three become the same event, and the method name is not passed along: the consumer has
    // to tell answer text from reasoning by the itemId, through the item it belongs to.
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
        // The object test comes first, since the id is only meaningful for an object. The id must
        // be a string or an integer; a missing, null or fractional one is an error, as no request
        // could be matched to it.
        if (!p.is_object() || id == p.end() || !(id->is_string() || id->is_number_integer()))
            return Fail("serverRequest/resolved: `requestId` is neither a string nor an integer");
        // Keeps the id as JSON and not as text, so 7 and "7" stay distinct when compared with the
        // id of the pending request.
        return CodexEvent { event::RequestResolved { .requestId = json::Json(*id) } };
    }
    // Needs nothing from its params: with no readable threadId the event is still sent, only
    // without a thread.
    if (method == "thread/compacted") {
        auto const& p = params.get();
        return CodexEvent { event::Compacted { .threadId = p.is_object() ? text_at(p, "threadId") : std::nullopt } };
    }
    for (auto const& ignored : IGNORED)
        if (ignored.method == method)
            return CodexEvent { event::Ignored {} };
    for (auto const& ignored : UNDECLARED)
        if (ignored.method == method)
            return CodexEvent { event::Ignored {} };
    // Reached only when no reader and no ignore table knows the name. It is a value and not an
    // error, so the caller can record the method and go on.
    return CodexEvent { event::UnknownMethod {} };
}

// This and the three accessors below return views of constants with static storage, so the spans
// stay valid for the whole run and callers need not copy them.
std::span<IgnoredMethod const> ignored_notifications() { return IGNORED; }

// For comparison only: decoding does not consult this list. An item of a type that ITEM_TYPES
// lacks still decodes, into the catch-all of the ThreadItem union.
std::span<IgnoredMethod const> ignored_items() { return IGNORED_ITEMS; }

// Both entries are in READ as well, so reads_notification answers true for them.
std::span<IgnoredMethod const> read_unshown() { return READ_UNSHOWN; }

std::span<IgnoredMethod const> refused_requests() { return REFUSED; }

// True means that parse_notification has a reader for the method, not that an event will be shown:
// a "warning" without a message still ends as Ignored. Names in the ignore tables give false, as
// unknown ones do. READ is kept by hand, so a new branch in parse_notification needs its name
// added there.
bool reads_notification(std::string_view method)
{
    for (auto name : READ)
        if (name == method)
            return true;
    return false;
}

// Strict, like the notifications: params without an itemId give an error, and it is the caller who
// must still answer the request.
Result<ApprovalRequest> read_approval(json::Json const& params) { return read<ApprovalRequest>(params); }

// Decodes a single item outside a notification, by the same union, so types that are not read end
// in the catch-all here as well.
Result<ThreadItem> read_item(json::Json const& value) { return read<ThreadItem>(value); }

} // namespace tolk::harness::codex::parser
