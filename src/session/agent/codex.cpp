// Codex's steps: prompts, interrupts and answers go through the thread's
// JSON-RPC client; the launch and the reader are launch/codex.cpp. Model,
// effort, permission mode and fast are thread settings: changing one
// restarts an idle agent (its traits row), so there are no live switches.
#include "session/agent.h"

#include "agents/accounts.h"
#include "agents/binpath.h"
#include "events/model_listing.h"
#include "harness/codex/codex.h"
#include "harness/codex/commands.h"
#include "harness/codex/models.h"
#include "harness/codex/probe.h"
#include "json/nlohmann.h"
#include "session/earlier_conversation.h"
#include "session/harness_text.h"
#include "session/launch.h"
#include "store/home.h"

#include <cstdio>

namespace tolk::session {

namespace codex = harness::codex;

// Named: every agent's steps go by the same names, and a unity batch holds
// several agents' files.
namespace codex_steps {
namespace {

std::shared_ptr<codex::Thread> const& thread_of(Transport const& transport)
{
    return std::get<transport::Codex>(transport).thread;
}

rt::Task<Result<Session>> launch(LaunchRequest request)
{
    if (request.worktree)
        co_return Fail("Codex cannot create a worktree \u2014 it has to be made first");
    if (request.fork_from)
        co_return Fail("Codex sessions cannot be forked yet");
    if (!request.model)
        co_return Fail("a Codex session needs a model");
    co_return co_await launch_codex(std::move(request));
}

// Only a prompt that starts with "/" asks the agent for its skills: the
// skill goes in as an item of its own. Asked before the prompt is recorded:
// a prompt Codex cannot be handed is not logged. Images reach the event and
// the attachments directory only; Codex is sent the text.
rt::Task<Result<json::Json>> turn_input(Transport const& transport, std::string text)
{
    if (!codex::commands::asked_skill(text))
        co_return codex::commands::turn_input(text, nullptr);
    auto thread = thread_of(transport);
    auto listed = co_await thread->client.request("skills/list", json::Json::object());
    // The user is shown the outermost message alone: the cause goes in it.
    if (!listed)
        co_return Fail("couldn't ask codex which skills it has: " + listed.error().chain());
    auto skills = codex::commands::read_rows(*listed);
    co_return codex::commands::turn_input(text, &skills);
}

// The earlier conversation goes before the prompt's text.
void hand_earlier(nlohmann::json& input, std::string const& earlier)
{
    if (!input.is_array())
        return;
    for (auto& item : input)
        if (item.is_object() && item.value("type", "") == "text" && item.contains("text") && item["text"].is_string()) {
            item["text"] = with_earlier_conversation(earlier, item["text"].get<std::string>());
            return;
        }
    input.insert(input.begin(), nlohmann::json { { "type", "text" }, { "text", with_earlier_conversation(earlier, "") } });
}

rt::Task<Result<void>> deliver(Transport const& transport, store::attachments::Prepared, json::Json input)
{
    auto thread = thread_of(transport);
    auto const& settings = thread->settings;
    if (!thread->earlier_context.empty())
        hand_earlier(input.get(), std::exchange(thread->earlier_context, {}));
    nlohmann::json params = {
        { "threadId", thread->thread_id },
        { "input", std::move(input.get()) },
        { "model", settings.model },
        { "approvalPolicy", settings.approvalPolicy },
        { "serviceTier", settings.serviceTier },
    };
    if (settings.effort)
        params["effort"] = *settings.effort;
    auto started = co_await thread->client.request("turn/start", json::Json(std::move(params)));
    if (!started)
        co_return std::move(started).error();
    if (auto id = codex::turn_id_from(*started)) {
        auto guard = co_await thread->running->mutex.lock();
        // Unless the reader saw it start (and maybe end) already.
        if (!thread->running->started)
            thread->running->turn_id = std::move(*id);
    }
    co_return Ok {};
}

rt::Task<Result<void>> interrupt(Session& session)
{
    auto thread = thread_of(session.transport);
    std::optional<std::string> turn;
    {
        auto guard = co_await thread->running->mutex.lock();
        auto& running = *thread->running;
        turn = running.turn_id;
        // Taken but not yet active: stopped as it starts.
        if (turn && !running.started) {
            running.stop_when_started = turn;
            co_return Ok {};
        }
    }
    // Nothing runs: there is nothing to stop.
    if (!turn)
        co_return Ok {};
    nlohmann::json params = { { "threadId", thread->thread_id }, { "turnId", *turn } };
    auto sent = co_await thread->client.request("turn/interrupt", json::Json(std::move(params)));
    if (!sent)
        co_return std::move(sent).error();
    co_return Ok {};
}

rt::Task<Result<void>> decide(Session& session, std::string const&, harness::PendingRequest const& request,
    harness::ResolvedOption const& option)
{
    auto const* rpc = std::get_if<harness::reply::Rpc>(&request.reply);
    if (!rpc)
        co_return Fail(std::string(NOT_WIRED));
    if (!option.outcome)
        co_return Fail("this option carries no decision to send");
    nlohmann::json result = { { "decision", option.outcome->get() } };
    co_return thread_of(session.transport)->client.respond(rpc->id, json::Json(std::move(result)));
}

rt::Task<Result<json::Json>> ask_codex(std::string method, json::Json params, std::optional<std::string> cwd)
{
    auto program = co_await agents::binpath::codex();
    auto path = session::agent_path(program);
    // Its first answer within the bound Accounts gives it, said in Accounts' words past it.
    auto answer = co_await codex::probe::ask(program, std::move(path), std::move(method), std::move(params), std::move(cwd),
        agents::answer_limit());
    bool silent = !answer && answer.error().kind() == FailKind::Timeout;
    if (silent)
        co_return Fail(agents::unanswered(HarnessKind::Codex), FailKind::Timeout);
    co_return answer;
}

rt::Task<Result<std::vector<codex::commands::Skill>>> probe_skills(std::string cwd)
{
    auto listed = co_await ask_codex("skills/list", json::Json::object(), cwd);
    if (!listed)
        co_return std::move(listed).error();
    co_return codex::commands::read_rows(*listed);
}

struct SkillsProbe {
    std::string cwd;
    rt::Task<Result<std::vector<codex::commands::Skill>>> operator()() const { return probe_skills(cwd); }
};

rt::Task<Result<std::vector<SlashCommand>>> slash_commands(std::string cwd)
{
    SkillsProbe probe { cwd };
    auto skills = co_await codex::commands::CACHE.get_or_probe(cwd, std::move(probe));
    std::vector<SlashCommand> commands;
    if (!skills) {
        std::fprintf(stderr, "[codex commands] %s\n", skills.error().chain().c_str());
        co_return commands;
    }
    for (auto const& skill : *skills)
        commands.push_back(SlashCommand { .name = skill.name,
            .description = harness::claude_code::commands::first_sentence(skill.description) });
    co_return commands;
}

rt::Task<Result<json::Json>> ask_model_page(json::Json params)
{
    co_return co_await ask_codex("model/list", std::move(params), std::nullopt);
}

rt::Task<std::vector<Model>> list_codex_models() { co_return co_await codex::models::list(ask_model_page); }

rt::Task<std::optional<Model>> find_model(std::string id)
{
    auto listed = co_await list_codex_models();
    co_return codex::models::resolve(ModelId(std::move(id)), listed);
}

rt::Task<Result<title::TitleCommand>> title_command(std::string prompt, std::filesystem::path)
{
    title::TitleCommand command;
    command.program = co_await agents::binpath::codex();
    // The user's config stays: it names the model provider Codex reaches
    // (without it Codex asks OpenAI's, which a custom provider never signs in to).
    // A title run runs no tool, whatever the model asks: no shell, and every
    // approval refused for what is left (a patch, say) in its read-only sandbox.
    command.args = { "exec", "--model", "gpt-5.6-luna", "-c", "model_reasoning_effort=low", "-c",
        "project_doc_max_bytes=0", "-c", "approval_policy=\"never\"", "--disable", "shell_tool", "--disable",
        "unified_exec", "--ignore-rules", "--ephemeral", "--skip-git-repo-check", "-s", "read-only", "--color", "never",
        prompt };
    auto scratch = co_await store::app_subdir("title-scratch");
    if (!scratch)
        co_return std::move(scratch).error();
    command.cwd = *scratch;
    co_return command;
}

} // namespace
} // namespace codex_steps

void install_codex_model_source()
{
    events::models::set_codex_source({
        .list = codex_steps::list_codex_models,
        .forget = [] { codex::models::CACHE.forget(); },
    });
}

AgentOps const transport::Codex::OPS {
    .launch = codex_steps::launch,
    .find_model = codex_steps::find_model,
    .prepare = codex_steps::turn_input,
    .deliver = codex_steps::deliver,
    .interrupt = codex_steps::interrupt,
    .decide = codex_steps::decide,
    .slash_commands = codex_steps::slash_commands,
    .title_command = codex_steps::title_command,
};

} // namespace tolk::session
