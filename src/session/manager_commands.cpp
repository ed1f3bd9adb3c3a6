#include "session/commands.h"

#include "agents/local_servers.h"
#include "command/registry.h"
#include "session/harness_text.h"
#include "session/manager.h"
#include "session/neighbours.h"
#include "session/prompt_entry.h"
#include "store/index.h"

namespace tolk::session {

namespace {

rt::Task<Result<SendOutcome>> send_msg_command(std::string sessionId, std::string prompt,
    std::vector<std::string> attachmentPaths, Harness harness, std::string model, std::optional<Effort> effort,
    ApprovalPolicy permissionMode, bool fast, std::string cwd, std::optional<std::string> branch, bool useWorktree,
    std::optional<std::string> worktreeName, bool isNewSession, command::Admitted admitted)
{
    auto const* underway = static_cast<PromptUnderway const*>(admitted.mark.get());
    if (!session::known_from_wire_name(harness.wire_name()))
        co_return Fail("invalid harness");
    neighbours::track_active_day();
    SendRequest request {
        .session_id = std::move(sessionId),
        .prompt = std::move(prompt),
        .attachment_paths = std::move(attachmentPaths),
        .harness = harness,
        .model = std::move(model),
        .effort = effort,
        .permission_mode = permissionMode,
        .fast = fast,
        .cwd = std::move(cwd),
        .branch = std::move(branch),
        .use_worktree = useWorktree,
        .worktree_name = std::move(worktreeName),
        .is_new_session = isNewSession,
        .hidden = false,
        .parent_session_id = std::nullopt,
        .base_ref = std::nullopt,
        .issues = {},
        .sender = std::nullopt,
        // A tag in the window's prompt was picked from the tracker ("Work
        // on it" writes one too): the session works on that issue.
        .typed_tags = issues::TypedTags::Link,
        .arrival = underway ? underway->arrival : 0,
    };
    auto outcome = co_await send_msg(std::move(request));
    // Handed over, or refused: a stop that waited for it goes on now.
    admitted.mark.reset();
    // The title run may have named a new session while it started, and its
    // "session_title" reached the page before this answer: answer with the
    // title as it is stored now, so the page keeps it.
    if (outcome && outcome->snapshot)
        if (auto now = co_await store::get_session_index_item(outcome->snapshot->item.sessionId); now && *now)
            outcome->snapshot->item.title = std::move((*now)->title);
    co_return outcome;
}

// The live agent's process id, for the local-server listing.
rt::Task<std::optional<std::uint32_t>> live_agent_pid(std::string session_id)
{
    auto slot = co_await manager().existing(std::move(session_id));
    if (!slot)
        co_return std::nullopt;
    auto guard = co_await (*slot)->mutex.lock();
    if (!(*slot)->session)
        co_return std::nullopt;
    auto pid = (*slot)->session->child.id();
    if (!pid)
        co_return std::nullopt;
    co_return static_cast<std::uint32_t>(*pid);
}

rt::Task<Result<std::optional<std::string>>> session_cwd(std::string session_id)
{
    auto item = co_await store::get_session_index_item(std::move(session_id));
    if (!item)
        co_return std::move(item).error();
    if (!item.value())
        co_return std::optional<std::string> {};
    co_return std::optional<std::string> { item.value()->cwd };
}

} // namespace

void bind_manager_commands(command::Registry& r)
{
    r.task<&send_msg_command>("send_msg");
    // Marked in the order the calls arrive: a Stop sent right behind a
    // prompt finds it underway even when its own task runs first.
    r.admit("send_msg", [](command::CallArgs const& call) -> std::shared_ptr<void> {
        auto const* id = call.value ? call.value->root().find("sessionId") : nullptr;
        if (!id || !id->is_string())
            return nullptr;
        return std::static_pointer_cast<void>(prompt_underway(std::string(id->as_string())));
    });
    agents::local_servers::set_session_lookup({ .agent_pid = live_agent_pid, .cwd = session_cwd });
}

} // namespace tolk::session
