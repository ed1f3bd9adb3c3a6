// fx's steps beside its launch (launch/fx.cpp): prompts, live controls
// (at once while idle; deferred to the turn's end while one runs), cancel
// and answers, all through its Agent Client Protocol client.
#include "session/agent.h"

#include "agents/accounts.h"
#include "agents/binpath.h"
#include "base/quoted.h"
#include "base/user_home.h"
#include "command/registry.h"
#include "events/model_listing.h"
#include "harness/acp/acp.h"
#include "harness/fx/catalog.h"
#include "harness/fx/models.h"
#include "harness/fx/session.h"
#include "harness/fx/skills.h"
#include "session/delivery.h"
#include "session/harness_text.h"
#include "json/nlohmann.h"
#include "session/launch.h"
#include "store/home.h"

namespace tolk::session {

// Named: every agent's steps go by the same names, and a unity batch holds
// several agents' files.
namespace fx_steps {
namespace {

// fx's answer to "session/close", then its exit once its input is closed.
constexpr std::chrono::seconds FX_CLOSE_LIMIT { 2 };
// Counted separately from the close limit, so an fx that neither answers nor exits holds stop up
// for about 2 + 2 = 4 seconds before it is killed.
constexpr std::chrono::seconds FX_EXIT_LIMIT { 2 };

// The reference points into the transport. A step that goes on using the session across a co_await
// copies the shared_ptr first, as stop and set_model do, so the session stays alive while the step
// is suspended.
std::shared_ptr<harness::fx::FxSession> const& fx_of(Transport const& transport)
{
    // Throws if the transport holds another agent's kind, so these steps may run only on an fx
    // session.
    return std::get<transport::Fx>(transport).session;
}

std::shared_ptr<harness::fx::FxSession> const& fx_of(Session const& session) { return fx_of(session.transport); }

rt::Task<Result<Session>> launch(LaunchRequest request)
{
    // Both refusals come before launch_fx is called, so a refused request starts nothing.
    if (request.worktree)
        co_return Fail("fx cannot create a worktree \u2014 it has to be made first");
    if (request.fork_from)
        co_return Fail("fx sessions cannot be forked");
    co_return co_await launch_fx(std::move(request));
}

rt::Task<std::optional<Model>> find_model(std::string id)
{
    // The id must match exactly. An id that is not listed gives nullopt rather than an error, and
    // the match can be moved out because the list is this coroutine's own.
    auto listed = co_await events::models::fx_all();
    for (auto& m : listed)
        if (m.id.text == id)
            co_return std::move(m);
    co_return std::nullopt;
}

// Ends fx in steps of rising force: ask it to close the session, close its input, wait, then kill.
// The results of the first two are dropped because the wait decides whether the kill is needed.
rt::Task<void> stop(Session& session)
{
    auto fx = fx_of(session);
    auto& child = session.child;
    nlohmann::json params = { { "sessionId", fx->session_id } };
    (void)co_await fx->client.request_within("session/close", json::Json(std::move(params)), FX_CLOSE_LIMIT);
    // False once the writer has ended: the input is already closed then.
    (void)fx->client.outbound().send(harness::rpc::CloseInput {});
    auto exited = co_await rt::timeout(FX_EXIT_LIMIT, child.wait());
    if (exited)
        co_return;
    // The wait after the kill collects the ended process. It runs even if the kill reports a
    // failure, and has no limit here.
    if (child.id()) {
        (void)child.kill();
        (void)co_await child.wait();
    }
}

// Only the prompt's text is passed on; prepared images and the Json input go unused here.
rt::Task<Result<void>> deliver(Transport const& transport, store::attachments::Prepared prompt, json::Json)
{
    co_return harness::fx::send_prompt(*fx_of(transport), std::move(prompt.text), FX_PREAMBLE);
}

// Sends exactly as deliver does, preamble included, but from bare text with no prepared
// attachments.
rt::Task<Result<void>> open_turn(Transport const& transport, std::string text)
{
    co_return harness::fx::send_prompt(*fx_of(transport), std::move(text), FX_PREAMBLE);
}

// The session's model changes only after fx has accepted the switch, so a refusal leaves the
// session as it was.
rt::Task<Result<void>> set_model(Session& session, Model model)
{
    auto fx = fx_of(session);
    auto switched = co_await harness::fx::set_model(fx, model, fx_ladders());
    if (!switched)
        co_return std::move(switched).error();
    // No effort is passed because this switch chose none; set_effort passes the one it has just
    // set.
    harness::fx::note_config(*fx, *switched, std::nullopt, fx_ladders());
    session.model = model.id.text;
    co_return Ok();
}

rt::Task<Result<void>> set_effort(Session& session, Effort effort)
{
    auto fx = fx_of(session);
    auto set = co_await harness::fx::set_effort(fx, effort);
    if (!set)
        co_return std::move(set).error();
    harness::fx::note_config(*fx, *set, effort, fx_ladders());
    session.effort = effort;
    co_return Ok();
}

rt::Task<Result<void>> set_permission_mode(Session& session, ApprovalPolicy mode)
{
    auto set = co_await harness::fx::set_mode(fx_of(session), mode);
    if (!set)
        co_return std::move(set).error();
    session.permission_mode = mode;
    co_return Ok();
}

// Brings the session's fields up to date with what the fx session has gathered since the last
// call. Each take hands its value over, so what is read here must be stored here.
void take_applied(Session& session)
{
    auto& modes = fx_of(session)->mode_state;
    if (auto chosen = modes.take())
        session.permission_mode = *chosen;
    if (modes.take_strayed())
        session.mode_strayed = true;
    // Read after the mode state on purpose or not, the order matters: if both carry a permission
    // mode, the one applied here overwrites the one chosen above.
    auto applied = fx_of(session)->take_applied();
    if (!applied)
        return;
    if (applied->model_id)
        session.model = *applied->model_id;
    if (applied->permission_mode)
        session.permission_mode = *applied->permission_mode;
    // An absent effort means no change, so it must not clear the session's value.
    if (applied->effort)
        session.effort = applied->effort;
}

// Leaves the session's own fields alone; they change in take_applied. The mode is handed over
// every time, while model and effort may be absent.
void defer_controls(Session& session, std::optional<Model> model, ApprovalPolicy mode, std::optional<Effort> effort)
{
    fx_of(session)->defer_controls(std::move(model), mode, effort);
}

void drop_deferred(Session& session) { (void)fx_of(session)->take_deferred(); }

// Permission requests are settled only once the cancel has been sent; if it fails, they stay
// pending and can still be answered.
rt::Task<Result<void>> interrupt(Session& session)
{
    auto const& agent = *fx_of(session);
    auto cancelled = harness::fx::cancel(agent);
    if (!cancelled)
        co_return cancelled;
    settle_cancelled_permissions(session, agent.client);
    co_return Ok();
}

rt::Task<Result<void>> decide(Session& session, std::string const&, harness::PendingRequest const& request,
    harness::ResolvedOption const& option)
{
    co_return send_chosen_outcome(fx_of(session)->client, request, option);
}

// fx is never asked: its commands are the skills on disk.
rt::Task<Result<std::vector<SlashCommand>>> slash_commands(std::string cwd)
{
    // Without a home directory the walk still runs, with an empty home path.
    auto home = user_home_dir().value_or(std::filesystem::path());
    std::filesystem::path project(cwd);
    // The disk walk is kept off the event loop. Capturing by reference works because this
    // coroutine is suspended, with both paths in its frame, until the walk returns.
    co_return co_await rt::run_blocking([&project, &home] { return harness::fx::commands::walk(project, home); });
}

rt::Task<Result<events::models::FxListing>> probe_models()
{
    auto program = co_await agents::binpath::fx();
    // Within the bound Accounts gives its first answer: a send waits for it.
    co_return co_await harness::fx::models::probe(program.string(), agent_path(program), agents::answer_limit());
}

std::vector<Model> models_for_names(std::vector<std::string> const& names, std::string const& provider)
{
    return harness::fx::models::ids_to_models(names, provider);
}

asio::awaitable<Result<void>> set_fx_provider_command(std::string provider)
{
    // Checked first, so an unknown name fails before the home directory or the program is looked
    // up.
    if (!harness::fx::models::is_provider(provider))
        co_return Fail("fx has no provider named " + quoted_literal(provider));
    auto home = user_home_dir();
    if (!home)
        co_return Fail("no home dir");
    auto program = co_await agents::binpath::fx();
    co_return co_await harness::fx::models::set_provider(*home, std::move(provider), program.string(), agent_path(program));
}

rt::Task<Result<title::TitleCommand>> title_command(std::string prompt, std::filesystem::path)
{
    title::TitleCommand command;
    command.program = co_await agents::binpath::fx();
    command.args = { "ask", "--no-save", "--no-color", "--system", "You write short titles. Nothing else.", prompt };
    // Picks the title model by provider: "grok" gives grok-4.6, for example. A provider other than
    // the three below adds no FX_MODEL.
    auto provider = events::models::fx_active_provider().value_or("");
    if (provider == "grok")
        command.env.emplace_back("FX_MODEL", "grok-4.6");
    else if (provider == "codex")
        command.env.emplace_back("FX_MODEL", "gpt-5.6-luna");
    else if (provider == "gateway")
        command.env.emplace_back("FX_MODEL", "openai/gpt-5.4-nano");
    command.env.emplace_back("FX_SOUND", "off");
    // Titles run in a scratch directory; the path passed in is ignored.
    auto scratch = co_await store::app_subdir("title-scratch");
    if (!scratch)
        co_return std::move(scratch).error();
    command.cwd = *scratch;
    co_return command;
}

} // namespace
} // namespace fx_steps

// Designated initializers must follow the order in which AgentOps declares its fields. Steps left
// out, such as steer and set_fast, keep their defaults.
AgentOps const transport::Fx::OPS {
    .launch = fx_steps::launch,
    .find_model = fx_steps::find_model,
    .stop = fx_steps::stop,
    .deliver = fx_steps::deliver,
    .open_turn = fx_steps::open_turn,
    .set_model = fx_steps::set_model,
    .set_effort = fx_steps::set_effort,
    .set_permission_mode = fx_steps::set_permission_mode,
    .take_applied = fx_steps::take_applied,
    .defer_controls = fx_steps::defer_controls,
    .drop_deferred = fx_steps::drop_deferred,
    .apply_deferred = apply_fx_deferred,
    .interrupt = fx_steps::interrupt,
    .decide = fx_steps::decide,
    .slash_commands = fx_steps::slash_commands,
    .title_command = fx_steps::title_command,
};

void install_fx_model_source()
{
    events::models::set_fx_source({
        .list_once = fx_steps::probe_models,
        .ids_to_models = fx_steps::models_for_names,
        .forget_catalog = harness::fx::catalog::forget,
        .with_ladders = harness::fx::models::with_ladders,
    });
}

// Callers use this string, not the function's name, so renaming the function must leave it
// unchanged.
void bind_fx_commands(command::Registry& r) { r.task<&fx_steps::set_fx_provider_command>("set_fx_provider"); }

} // namespace tolk::session
