/*
 * Translates an agent's wire words and JSON into the harness's own types and builds the JSON
 * outcomes that answer it. Finished blocks become events through EventContext, whose counter
 * numbers them. A permission ask becomes a Pending with two halves, a request kept for the reply
 * and an event that shows the choices. ModeState remembers the current mode under a mutex: asked
 * and reported write it, take and take_strayed drain what changed.
 */
#include "harness/acp/acp.h"

#include "base/ids.h"
#include "json/nlohmann.h"

#include <array>

namespace tolk::harness::acp {

namespace {

// The position is the enum value, so "edit" at index 1 must be the Kind with value 1. The
// assertion below checks the count, not the order.
constexpr std::array<std::string_view, 10> TOOL_KINDS = { "read", "edit", "delete", "move", "search", "execute",
    "think", "fetch", "switch_mode", "other" };
static_assert(TOOL_KINDS.size() == ToolKind::Other + 1);

constexpr std::array<std::string_view, 4> TOOL_STATUSES = { "pending", "in_progress", "completed", "failed" };
// No + 1 here, unlike above: Unknown has no word in the table and sits just past its end.
static_assert(TOOL_STATUSES.size() == ToolStatus::Unknown);

struct ChoiceKind {
    std::string_view wire;
    PermissionOptionKind kind;
    PermissionBehavior behavior;
};
// Both reject words become Deny, so kind and behavior cannot tell them apart; the option id sent
// back does.
constexpr ChoiceKind CHOICE_KINDS[] = {
    { "allow_once", PermissionOptionKind::Once, PermissionBehavior::Allow },
    { "allow_always", PermissionOptionKind::AlwaysRule, PermissionBehavior::Allow },
    { "reject_once", PermissionOptionKind::Deny, PermissionBehavior::Deny },
    { "reject_always", PermissionOptionKind::Deny, PermissionBehavior::Deny },
};

} // namespace

ToolKind ToolKind::from_wire_name(std::string_view name)
{
    for (std::size_t i = 0; i < TOOL_KINDS.size(); ++i)
        if (TOOL_KINDS[i] == name)
            return ToolKind { static_cast<Kind>(i) };
    // The original word is dropped: an unlisted "browse" becomes Other and is written back as
    // "other".
    return ToolKind { Other };
}

std::string_view ToolKind::wire_name() const { return TOOL_KINDS[kind]; }

ToolStatus ToolStatus::from_wire_name(std::string_view name)
{
    for (std::size_t i = 0; i < TOOL_STATUSES.size(); ++i)
        if (TOOL_STATUSES[i] == name)
            return ToolStatus { static_cast<Kind>(i), std::string(name) };
    // Here the word is kept, so an unlisted "paused" comes back from wire_name unchanged.
    return ToolStatus { Unknown, std::string(name) };
}

// Unknown must be tested first, as its value would index past the table. The view then points into
// this object's text and must not outlive it.
std::string_view ToolStatus::wire_name() const { return kind == Unknown ? std::string_view(text) : TOOL_STATUSES[kind]; }

AgentEvent EventContext::mint(AgentEventPayload payload, std::optional<Subagent> subagent) const
{
    // fetch_add returns the value before the increment, so successive events get 7, then 8. The
    // method is const, yet it advances the counter it points to.
    return AgentEvent::mint(session_id, harness, counter->fetch_add(1), std::nullopt, std::move(subagent),
        std::move(payload));
}

std::vector<AgentEvent> commit(OpenBlock block, EventContext const& context)
{
    BlockRef ref { .messageId = block.id, .index = 0 };
    std::vector<AgentEvent> out;
    // The stop goes out before the full text, and both carry the same ref, so a receiver can match
    // them.
    out.push_back(context.mint(Delta { .delta = BlockStop { .block = ref } }));
    switch (block.kind) {
    case BlockKind::Thinking:
        out.push_back(context.mint(Reasoning { .block = ref, .text = std::move(block.text) }));
        break;
    case BlockKind::Text:
        out.push_back(context.mint(AssistantText { .block = ref, .text = std::move(block.text) }));
        break;
    }
    return out;
}

json::Json selected_outcome(std::string_view option_id)
{
    // The outer outcome key wraps an object with its own outcome key:
    // {"outcome":{"outcome":"selected","optionId":"a"}}.
    return json::Json(nlohmann::json { { "outcome", { { "outcome", "selected" }, { "optionId", option_id } } } });
}

json::Json cancelled_outcome() { return json::Json(nlohmann::json { { "outcome", { { "outcome", "cancelled" } } } }); }

Pending pending_for(PermissionAsk ask)
{
    std::vector<ResolvedOption> resolved;
    std::vector<PermissionOption> shown;
    for (auto const& choice : ask.options) {
        // An option kind this build does not know is offered as a one-off
        // approval: the agent named it, and only the agent knows what it does.
        ResolvedOption option { .id = choice.optionId, .label = choice.name.empty() ? choice.optionId : choice.name };
        for (auto const& known : CHOICE_KINDS)
            if (known.wire == choice.kind) {
                option.kind = known.kind;
                option.behavior = known.behavior;
            }
        option.outcome = selected_outcome(choice.optionId);
        // The copies for the event have to be made before option is moved away below.
        shown.push_back(PermissionOption { .id = option.id, .label = option.label, .kind = option.kind,
            .behavior = option.behavior });
        resolved.push_back(std::move(option));
    }
    // A null input becomes {}, so both halves hold the same value and neither holds null.
    auto input = ask.raw_input.get().is_null() ? json::Json(nlohmann::json::object()) : ask.raw_input;
    auto request_id = uuid_v7();
    Pending pending {
        .request = PendingRequest {
            .tool_use_id = ask.tool_call_id,
            .tool_name = ask.tool_name,
            .input = input,
            .options = option_map(std::move(resolved)),
            .reply = reply::Rpc { .id = ask.rpc_id },
        },
        .event = PermissionRequested {
            .requestId = request_id,
            .toolUseId = ask.tool_call_id,
            .toolName = ask.tool_name,
            .title = std::move(ask.title),
            .input = input,
            .options = std::move(shown),
        },
    };
    return pending;
}

std::optional<std::string> session_id_of(json::Json const& result)
{
    auto const& r = result.get();
    if (!r.is_object())
        return std::nullopt;
    auto id = r.find("sessionId");
    // The order matters: get_ref throws on a value that is not a string. An empty id counts as
    // none.
    if (id == r.end() || !id->is_string() || id->get_ref<std::string const&>().empty())
        return std::nullopt;
    return id->get<std::string>();
}

// Matching is exact and several words share a policy: "ask" and "default" both give Manual, while
// "Plan" gives nothing.
std::optional<ApprovalPolicy> policy_of_mode(std::string_view mode_id)
{
    if (mode_id == "plan")
        return ApprovalPolicy::Plan;
    if (mode_id == "ask" || mode_id == "default")
        return ApprovalPolicy::Manual;
    if (mode_id == "code" || mode_id == "acceptEdits")
        return ApprovalPolicy::Auto;
    if (mode_id == "dontAsk")
        return ApprovalPolicy::DontAsk;
    if (mode_id == "bypassPermissions")
        return ApprovalPolicy::BypassPermissions;
    return std::nullopt;
}

void ModeState::asked(std::string mode_id)
{
    std::lock_guard lock(mutex);
    asked_id = std::move(mode_id);
    // A new request cancels a change that was reported but not yet taken.
    followed.reset();
    strayed = false;
}

std::optional<ApprovalPolicy> ModeState::reported(std::string const& mode_id)
{
    std::lock_guard lock(mutex);
    // An echo of the requested mode, or a repeat, is no change. After asked("code"),
    // reported("code") gives nothing, reported("plan") gives Plan, and a second "plan" gives
    // nothing.
    if (mode_id == asked_id)
        return std::nullopt;
    auto policy = policy_of_mode(mode_id);
    asked_id = mode_id;
    // An unknown mode clears followed and a known one clears strayed, so the two are not pending
    // together.
    if (!policy) {
        followed.reset();
        strayed = true;
        return std::nullopt;
    }
    followed = policy;
    strayed = false;
    return policy;
}

std::optional<ApprovalPolicy> ModeState::take()
{
    std::lock_guard lock(mutex);
    // Read and cleared under one lock, so a change is handed out once.
    return std::exchange(followed, std::nullopt);
}

bool ModeState::take_strayed()
{
    std::lock_guard lock(mutex);
    return std::exchange(strayed, false);
}

} // namespace tolk::harness::acp
