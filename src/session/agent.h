#pragma once
// The shape of one agent's session code: the steps the session layer calls
// for it, reached through the agent's Transport alternative (each names its
// `OPS`, defined in session/agent/<agent>.cpp). The rules that are data, not
// code, are the agent's row in events/agent_traits.h. A step left null is
// one this build does not take for that agent; the caller then answers as
// the step's comment says.
//
//   auto const& ops = agent_ops(session.transport);
//   if (!ops.interrupt) co_return not_in_this_build(session.harness, "interrupt");
#include "harness/claude_code/commands.h"
#include "harness/claude_code/permissions.h"
#include "harness/rpc/client.h"
#include "session/operations.h"
#include "session/session.h"
#include "store/attachments.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolk::command {
class Registry;
}

namespace tolk::session {

// What a live control says for a harness that has no such switch.
inline constexpr std::string_view NOT_WIRED = "this control is not wired for this harness";

// "<label> <what> is not available in this build yet": a step whose
// client lands with the agent's own issue.
Fail not_in_this_build(Harness const& harness, std::string_view what);
// "<label> sessions are not available in this build yet".
Fail sessions_not_in_this_build(Harness const& harness);

// An Agent Client Protocol agent's (fx's, Grok's) permission request
// answered: the chosen option's outcome, under the request's JSON-RPC id.
Result<void> send_chosen_outcome(harness::rpc::RpcClient const& client, harness::PendingRequest const& request,
    harness::ResolvedOption const& option);

struct AgentOps {
    // Starts the agent, or refuses what it cannot do (a worktree it cannot
    // make, a fork it cannot resume, a missing model).
    rt::Task<Result<Session>> (*launch)(LaunchRequest request) = nullptr;
    // The model a prompt names, from the agent's own listing; null: the
    // built-in catalog.
    rt::Task<std::optional<Model>> (*find_model)(std::string id) = nullptr;
    // Its orderly way out, with bounded waits; null: killed at once.
    rt::Task<void> (*stop)(Session& session) = nullptr;
    // Whether the agent was killed for not reading its input; null: never.
    bool (*broken)(Transport const& transport) = nullptr;
    // An agent launched to make its own worktree makes it before its first
    // line of output, and exits when it cannot: waits for that line, and
    // answers none once it came (or when neither happens for a long while),
    // else the agent's last lines on stderr. Null: the agent makes no worktree.
    rt::Task<std::optional<std::vector<std::string>>> (*ended_at_start)(Session& session) = nullptr;

    // Asked before a prompt that goes out is recorded, so that its failure
    // records nothing: the agent's own form of the prompt's text, handed to
    // deliver as `input`; null: none (deliver gets null).
    rt::Task<Result<json::Json>> (*prepare)(Transport const& transport, std::string text) = nullptr;
    // Hands a recorded prompt over; null: "delivery" is not in this build,
    // refused before anything is recorded.
    rt::Task<Result<void>> (*deliver)(Transport const& transport, store::attachments::Prepared prompt, json::Json input)
        = nullptr;
    // A prompt into the running turn (BusyPrompt::Steer); null: as deliver.
    rt::Task<Result<void>> (*steer)(Transport const& transport, store::attachments::Prepared prompt, json::Json input)
        = nullptr;
    // Before a steered prompt is recorded: what the running turn has
    // streamed is recorded first, so the log keeps the order the page
    // showed; null: nothing to record.
    rt::Task<void> (*record_streamed)(LiveSession const& live) = nullptr;
    // Opens one turn for prompts folded together (QueueFlush::OneTurn).
    rt::Task<Result<void>> (*open_turn)(Transport const& transport, std::string text) = nullptr;

    // The live switches its traits name; null: "<what> switching" is not in
    // this build. Each stores the applied value in the session.
    rt::Task<Result<void>> (*set_model)(Session& session, Model model) = nullptr;
    rt::Task<Result<void>> (*set_effort)(Session& session, Effort effort) = nullptr;
    rt::Task<Result<void>> (*set_permission_mode)(Session& session, ApprovalPolicy mode) = nullptr;
    rt::Task<Result<void>> (*set_fast)(Session& session, bool fast) = nullptr;
    // Takes into the session what the agent switched on its own since.
    void (*take_applied)(Session& session) = nullptr;
    // BusyPrompt::QueueWithControls: a queued prompt's controls wait with
    // it, and are dropped when the prompt goes out at once instead.
    void (*defer_controls)(Session& session, std::optional<Model> model, ApprovalPolicy mode,
        std::optional<Effort> effort)
        = nullptr;
    void (*drop_deferred)(Session& session) = nullptr;
    // QueueFlush::OneTurn: before the waiting prompts go out, the controls
    // deferred with them are applied; null: none are deferred.
    rt::Task<void> (*apply_deferred)(LiveSession live) = nullptr;

    // Null: "interrupt" is not in this build (or `dialogs_gone`).
    rt::Task<Result<void>> (*interrupt)(Session& session) = nullptr;
    // Null: NOT_WIRED.
    rt::Task<Result<void>> (*stop_task)(Session& session, std::string task_id) = nullptr;
    // Answers a permission request or a question dialog; null: NOT_WIRED.
    rt::Task<Result<void>> (*decide)(Session& session, std::string const& request_id,
        harness::PendingRequest const& request, harness::ResolvedOption const& option)
        = nullptr;
    rt::Task<Result<void>> (*answer)(Session& session, std::string const& request_id,
        harness::PendingRequest const& request, std::map<std::string, std::string> const& answers)
        = nullptr;
    // An agent whose dialogs and interrupts go through its own registry,
    // found by session id without the session's slot: the answer or the
    // interrupt there; none when the registry holds no such session.
    rt::Task<std::optional<Result<void>>> (*answer_registered)(std::string session_id, std::string request_id,
        std::map<std::string, std::string> answers)
        = nullptr;
    rt::Task<std::optional<Result<void>>> (*interrupt_registered)(std::string session_id) = nullptr;
    // The live session and agent the registry holds for the id, for a stop
    // that must see its turn end; none when it holds no such session.
    std::optional<RegisteredAgent> (*registered_agent)(std::string const& session_id) = nullptr;
    // What they answer when the session reaches the session layer instead.
    std::string_view dialogs_gone;

    // The composer's slash commands; null: none.
    rt::Task<Result<std::vector<harness::claude_code::commands::SlashCommand>>> (*slash_commands)(std::string cwd)
        = nullptr;
    // The one-shot run that titles a new session; null: "no title model".
    rt::Task<Result<title::TitleCommand>> (*title_command)(std::string prompt, std::filesystem::path dir) = nullptr;
    // Why sessions of this agent get no generated title.
    std::string_view no_title;
};

// Hands pi's model listing to the model catalog and the accounts probe.
void install_pi_sources();

// Lets list_models and refresh_models ask `codex app-server` for its models.
void install_codex_model_source();

// Lets list_models ask Grok's handshake for its models.
void install_grok_model_source();

// Lets list_models ask `fx models --json`, with the gateway catalog's ladders.
void install_fx_model_source();
// set_fx_provider.
void bind_fx_commands(command::Registry& r);

// A recognised harness's steps.
AgentOps const& agent_ops(Harness const& harness);
AgentOps const& agent_ops(Transport const& transport);

} // namespace tolk::session
