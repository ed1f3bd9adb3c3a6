// fx's steps beside its launch (launch_fx.cpp). Its reader, turns and
// answers are not in this build yet.
#include "session/agent.h"

#include "agents/binpath.h"
#include "events/model_listing.h"
#include "harness/fx/session.h"
#include "json/nlohmann.h"
#include "session/launch.h"
#include "store/home.h"

namespace tolk::session {

namespace {

// fx's answer to "session/close", then its exit once its input is closed.
constexpr std::chrono::seconds FX_CLOSE_LIMIT { 2 };
// Counted from the moment the input is closed, not from the close request, so a silent fx can hold
// a stop for about 2 + 2 = 4 seconds before it is killed.
constexpr std::chrono::seconds FX_EXIT_LIMIT { 2 };

// The session must hold the Fx transport: std::get throws std::bad_variant_access for another one.
// The reference points into the session, so it must not outlive that transport.
std::shared_ptr<harness::fx::FxSession> const& fx_of(Session const& session)
{
    return std::get<transport::Fx>(session.transport).session;
}

rt::Task<Result<Session>> launch(LaunchRequest request)
{
    // Both refusals come before launch_fx is called, so a refused request never gets as far as the
    // launch.
    if (request.worktree)
        co_return Fail("fx cannot create a worktree \u2014 it has to be made first");
    if (request.fork_from)
        co_return Fail("fx sessions cannot be forked");
    co_return co_await launch_fx(std::move(request));
}

rt::Task<void> stop(Session& session)
{
    // A copy of the shared pointer, not a reference, keeps the fx session alive across the waits
    // below.
    auto fx = fx_of(session);
    auto& child = session.child;
    nlohmann::json params = { { "sessionId", fx->session_id } };
    (void)co_await fx->client.request_within("session/close", json::Json(std::move(params)), FX_CLOSE_LIMIT);
    // False once the writer has ended: the input is already closed then.
    (void)fx->client.outbound().send(harness::rpc::CloseInput {});
    // The close request's result is ignored, so a failed or late answer still leads here. Only an
    // exit within the limit skips the kill.
    auto exited = co_await rt::timeout(FX_EXIT_LIMIT, child.wait());
    if (exited)
        co_return;
    // The wait after the kill has no time limit.
    if (child.id()) {
        (void)child.kill();
        (void)co_await child.wait();
    }
}

rt::Task<Result<void>> open_turn(Transport const& transport, std::string)
{
    co_return not_in_this_build(harness_of(transport), "delivery");
}

void take_applied(Session& session)
{
    auto applied = fx_of(session)->take_applied();
    if (!applied)
        return;
    // Only the fields that are set overwrite the session's: with just a model_id, the permission
    // mode and effort stay as they were.
    if (applied->model_id)
        session.model = *applied->model_id;
    if (applied->permission_mode)
        session.permission_mode = *applied->permission_mode;
    if (applied->effort)
        session.effort = applied->effort;
}

void defer_controls(Session& session, std::optional<Model> model, ApprovalPolicy mode, std::optional<Effort> effort)
{
    // The session's own model, mode and effort are not touched here; take_applied is what changes
    // them.
    fx_of(session)->defer_controls(std::move(model), mode, effort);
}

void drop_deferred(Session& session) { (void)fx_of(session)->take_deferred(); }

rt::Task<Result<void>> decide(Session& session, std::string const&, harness::PendingRequest const& request,
    harness::ResolvedOption const& option)
{
    // The kind of reply is checked before the outcome, so a request of another kind gets NOT_WIRED
    // even when its option has no outcome either.
    if (!std::holds_alternative<harness::reply::Rpc>(request.reply))
        co_return Fail(std::string(NOT_WIRED));
    if (!option.outcome)
        co_return Fail("this option carries no outcome to send");
    co_return not_in_this_build(session.harness, "answers");
}

rt::Task<Result<title::TitleCommand>> title_command(std::string prompt, std::filesystem::path)
{
    title::TitleCommand command;
    command.program = co_await agents::binpath::fx();
    command.args = { "ask", "--no-save", "--no-color", "--system", "You write short titles. Nothing else.", prompt };
    // Picks the title model to match the active provider. With a provider other than these three,
    // no FX_MODEL is added.
    auto provider = events::models::fx_active_provider().value_or("");
    if (provider == "grok")
        command.env.emplace_back("FX_MODEL", "grok-4.6");
    else if (provider == "codex")
        command.env.emplace_back("FX_MODEL", "gpt-5.6-luna");
    else if (provider == "gateway")
        command.env.emplace_back("FX_MODEL", "openai/gpt-5.4-nano");
    command.env.emplace_back("FX_SOUND", "off");
    // The path passed in is unused: the command runs in this scratch folder, and without it there
    // is no title command.
    auto scratch = co_await store::app_subdir("title-scratch");
    if (!scratch)
        co_return std::move(scratch).error();
    command.cwd = *scratch;
    co_return command;
}

} // namespace

// Designated initializers must follow the order in which AgentOps declares its members.
AgentOps const transport::Fx::OPS {
    .launch = launch,
    .stop = stop,
    .open_turn = open_turn,
    .take_applied = take_applied,
    .defer_controls = defer_controls,
    .drop_deferred = drop_deferred,
    .decide = decide,
    // No slash_commands: fx's skill folders are read by its harness, not in
    // this build.
    .title_command = title_command,
};

} // namespace tolk::session
