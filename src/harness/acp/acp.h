#pragma once
// The Agent Client Protocol vocabulary fx and Grok share: content blocks,
// tool content, tool kinds and statuses, permission choices, the streamed
// block a mapper accumulates and its commit, and the waiting form of a
// "session/request_permission" request.
//
//   auto events = acp::commit(*open, acp::EventContext { session_id, HarnessKind::Fx, counter });
//   auto waiting = acp::pending_for({ .harness = "fx", .tool_call_id = "t1", ... });
//   table->insert(waiting.event.requestId, std::move(waiting.request));
#include "harness/rpc/request_id.h"
#include "events/event.h"
#include "harness/claude_code/permissions.h"
#include "json/json.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolk::harness::acp {

namespace content {
struct Text {
    std::string text;
};
struct Other {};
} // namespace content
// Tagged by "type"; only text carries anything here.
using ContentBlock = std::variant<content::Text, content::Other>;

namespace tool_content {
struct Content {
    ContentBlock content;
};
// A file the call changes; no old text for a new file.
struct Diff {
    std::string path;
    std::optional<std::string> oldText;
    std::string newText;
};
struct Other {};
} // namespace tool_content
using ToolContent = std::variant<tool_content::Content, tool_content::Diff, tool_content::Other>;

// Any other text reads as other.
struct ToolKind {
    enum Kind : std::uint8_t { Read, Edit, Delete, Move, Search, Execute, Think, Fetch, SwitchMode, Other };
    Kind kind = Other;
    static ToolKind from_wire_name(std::string_view name);
    std::string_view wire_name() const;
    friend bool operator==(ToolKind const&, ToolKind const&) = default;
};

// Any other text reads as Unknown.
struct ToolStatus {
    enum Kind : std::uint8_t { Pending, InProgress, Completed, Failed, Unknown };
    Kind kind = Unknown;
    std::string text; // as received, for Unknown
    static ToolStatus from_wire_name(std::string_view name);
    std::string_view wire_name() const;
};

// One option of "session/request_permission".
struct PermissionChoice {
    std::string optionId;
    std::string name;
    std::string kind; // allow_once, allow_always, reject_once, reject_always
};

enum class BlockKind : std::uint8_t { Text, Thinking };

// A streamed block being accumulated.
struct OpenBlock {
    std::string id;
    BlockKind kind = BlockKind::Text;
    std::string text;
};

using SeqCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

// What every event a mapper mints carries.
struct EventContext {
    std::string session_id;
    Harness harness;
    SeqCounter counter;

    AgentEvent mint(AgentEventPayload payload, std::optional<Subagent> subagent = std::nullopt) const;
};

// block_stop for the block, then "reasoning" (thinking) or "assistant_text"
// (text) with the whole text.
std::vector<AgentEvent> commit(OpenBlock block, EventContext const& context);

// A permission request in the application's waiting form, and the event
// that shows it.
struct PermissionAsk {
    std::string tool_call_id;
    std::string tool_name;
    ToolKind kind;
    json::Json raw_input; // null when absent
    std::optional<std::string> title;
    std::vector<PermissionChoice> options;
    rpc::RequestId rpc_id;
};
struct Pending {
    PendingRequest request;
    PermissionRequested event; // requestId is a fresh UUID v7
};
Pending pending_for(PermissionAsk ask);

// What the user's choice sends back: {"outcome":{"outcome":"selected","optionId":…}}.
json::Json selected_outcome(std::string_view option_id);
// {"outcome":{"outcome":"cancelled"}}
json::Json cancelled_outcome();

// The policy an agent's mode id stands for: "plan"; "ask" and "default"
// (asking); "code" and "acceptEdits"; "dontAsk"; "bypassPermissions". None
// for any other id.
std::optional<ApprovalPolicy> policy_of_mode(std::string_view mode_id);

// The mode an agent runs in: the one Tolk last asked for, or one it chose
// itself ("current_mode_update", e.g. into plan mode), which the session
// follows. Shared by the session's handle and its output reader.
class ModeState {
public:
    // What Tolk sent in "session/set_mode": the agent's echo of it is no
    // switch of its own.
    void asked(std::string mode_id);
    // The agent's report of its mode: the policy to follow when it chose
    // another itself; none for Tolk's own or an id no policy stands for
    // (an agent's "review"), which marks the mode strayed.
    std::optional<ApprovalPolicy> reported(std::string const& mode_id);
    // The policy the agent moved to since the last take; none when it
    // moved nowhere.
    std::optional<ApprovalPolicy> take();
    // Whether the agent moved to a mode no policy stands for since the
    // last take: Tolk cannot follow it there, so it sets its own again.
    bool take_strayed();

private:
    std::mutex mutex;
    std::string asked_id; // guarded by mutex
    std::optional<ApprovalPolicy> followed; // guarded by mutex
    bool strayed = false; // guarded by mutex
};

// The "sessionId" of an answer; none when it has no text one.
std::optional<std::string> session_id_of(json::Json const& result);

} // namespace tolk::harness::acp

namespace tolk::json {

template<>
inline constexpr auto RECORD<harness::acp::content::Text> = record("Text",
    required("text", &harness::acp::content::Text::text));
template<>
inline constexpr auto RECORD<harness::acp::content::Other> = record<harness::acp::content::Other>("Other");
template<>
inline constexpr auto UNION<harness::acp::ContentBlock> = internally_tagged<harness::acp::ContentBlock>(
    "ContentBlock", "type", { "text", "other" }, CatchAll::Last);

template<>
inline constexpr auto RECORD<harness::acp::tool_content::Content> = record("Content",
    required("content", &harness::acp::tool_content::Content::content));
template<>
inline constexpr auto RECORD<harness::acp::tool_content::Diff> = record("Diff",
    required("path", &harness::acp::tool_content::Diff::path),
    optional_omitted("oldText", &harness::acp::tool_content::Diff::oldText),
    defaulted("newText", &harness::acp::tool_content::Diff::newText));
template<>
inline constexpr auto RECORD<harness::acp::tool_content::Other> = record<harness::acp::tool_content::Other>("Other");
template<>
inline constexpr auto UNION<harness::acp::ToolContent> = internally_tagged<harness::acp::ToolContent>(
    "ToolContent", "type", { "content", "diff", "other" }, CatchAll::Last);

template<>
inline constexpr auto RECORD<harness::acp::PermissionChoice> = record("PermissionChoice",
    defaulted("optionId", &harness::acp::PermissionChoice::optionId),
    defaulted("name", &harness::acp::PermissionChoice::name),
    defaulted("kind", &harness::acp::PermissionChoice::kind));

} // namespace tolk::json
