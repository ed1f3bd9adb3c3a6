// Grok Build's steps beside its launch (launch/grok.cpp): prompts (a
// prompt during a turn steers it), live model, effort and fast switches,
// cancel, and the answers to its permission requests and questions.
#include "session/agent.h"

#include "agents/accounts.h"
#include "agents/binpath.h"
#include "events/model_listing.h"
#include "harness/grok/grok.h"
#include "session/delivery.h"
#include "session/harness_text.h"
#include "session/launch.h"

namespace tolk::session {

namespace grok = harness::grok;

// Named: every agent's steps go by the same names, and a unity batch holds
// several agents' files.
namespace grok_steps {
namespace {

std::shared_ptr<grok::GrokSession> const& grok_of(Transport const& transport)
{
    return std::get<transport::Grok>(transport).session;
}

rt::Task<Result<Session>> launch(LaunchRequest request)
{
    if (request.worktree)
        co_return Fail("grok cannot create a worktree \u2014 it has to be made first");
    co_return co_await launch_grok(std::move(request));
}

rt::Task<std::vector<Model>> list_grok_models()
{
    auto program = co_await agents::binpath::grok();
    std::vector<std::pair<std::string, std::string>> env;
    for (auto const& [name, value] : grok::CHILD_ENV)
        env.emplace_back(name, value);
    env.emplace_back("PATH", agent_path(program));
    // Its first answer within the bound Accounts gives it.
    co_return co_await grok::models::all(program.string(), std::move(env), agents::answer_limit());
}

rt::Task<std::optional<Model>> find_model(std::string id)
{
    auto listed = co_await list_grok_models();
    co_return grok::models::find(listed, id);
}

rt::Task<Result<void>> deliver(Transport const& transport, store::attachments::Prepared prompt, json::Json)
{
    co_return grok::send_prompt(*grok_of(transport), std::move(prompt.text));
}

// A prompt sent while one runs joins that turn; the running prompt's answer
// still ends it. A refusal leaves the message recorded but not sent.
rt::Task<Result<void>> steer(Transport const& transport, store::attachments::Prepared prompt, json::Json)
{
    auto joined = co_await grok::interject(grok_of(transport), std::move(prompt.text));
    if (!joined)
        co_return std::move(joined).error().context(std::string(UNDELIVERED));
    co_return Ok();
}

rt::Task<Result<void>> set_model(Session& session, Model model)
{
    auto set = co_await grok::set_model(grok_of(session.transport), model, session.fast);
    if (!set)
        co_return std::move(set).error();
    session.model = model.id.text;
    co_return Ok();
}

rt::Task<Result<void>> set_effort(Session& session, Effort effort)
{
    // The model as it is now: a model switch in the same change ran first.
    auto listed = co_await list_grok_models();
    auto model = grok::models::find(listed, session.model);
    auto set = co_await grok::set_effort(grok_of(session.transport), effort, std::move(model));
    if (!set)
        co_return std::move(set).error();
    session.effort = effort;
    co_return Ok();
}

rt::Task<Result<void>> set_fast(Session& session, bool fast)
{
    auto listed = co_await list_grok_models();
    auto model = grok::models::find(listed, session.model);
    if (!model)
        co_return Fail("this session's model is not one grok lists");
    auto set = co_await grok::set_model(grok_of(session.transport), *model, fast);
    if (!set)
        co_return std::move(set).error();
    session.fast = fast;
    co_return Ok();
}

rt::Task<Result<void>> interrupt(Session& session)
{
    auto const& agent = *grok_of(session.transport);
    auto cancelled = grok::cancel(agent);
    if (!cancelled)
        co_return cancelled;
    settle_cancelled_permissions(session, agent.client);
    co_return Ok();
}

rt::Task<Result<void>> decide(Session& session, std::string const&, harness::PendingRequest const& request,
    harness::ResolvedOption const& option)
{
    co_return send_chosen_outcome(grok_of(session.transport)->client, request, option);
}

rt::Task<Result<void>> answer(Session& session, std::string const&, harness::PendingRequest const& request,
    std::map<std::string, std::string> const& answers)
{
    auto const* rpc = std::get_if<harness::reply::Rpc>(&request.reply);
    if (!rpc)
        co_return Fail(std::string(NOT_WIRED));
    co_return grok_of(session.transport)->client.respond(rpc->id, grok::question_answer(answers));
}

// A mode Grok chose itself is the session's: the next prompt's mode is
// compared with it, and a different one sets the asked mode again.
void take_applied(Session& session)
{
    auto& modes = grok_of(session.transport)->mode_state;
    if (auto chosen = modes.take())
        session.permission_mode = *chosen;
    if (modes.take_strayed())
        session.mode_strayed = true;
}

rt::Task<Result<std::vector<SlashCommand>>> slash_commands(std::string cwd)
{
    if (auto listed = GROK_COMMANDS.peek(cwd))
        co_return std::move(*listed);
    co_return Fail("grok has not published its commands for this directory yet");
}

} // namespace
} // namespace grok_steps

void install_grok_model_source()
{
    events::models::set_grok_source({
        .list = grok_steps::list_grok_models,
        .forget = [] { grok::models::cache().forget(); },
    });
}

AgentOps const transport::Grok::OPS {
    .launch = grok_steps::launch,
    .find_model = grok_steps::find_model,
    .deliver = grok_steps::deliver,
    .steer = grok_steps::steer,
    .set_model = grok_steps::set_model,
    .set_effort = grok_steps::set_effort,
    .set_fast = grok_steps::set_fast,
    .take_applied = grok_steps::take_applied,
    .interrupt = grok_steps::interrupt,
    .decide = grok_steps::decide,
    .answer = grok_steps::answer,
    .slash_commands = grok_steps::slash_commands,
    .no_title = "grok titles its own sessions on the wire",
};

} // namespace tolk::session
