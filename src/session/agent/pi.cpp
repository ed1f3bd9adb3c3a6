// pi's steps beside its launch (launch/pi.cpp): prompts and steering, the
// live model and thinking level, interrupts and dialog answers through the
// session's desk (pi_desk.cpp), and the probes that list pi's models
// and slash commands.
#include "session/agent.h"

#include "agents/accounts.h"
#include "agents/binpath.h"
#include "events/model_listing.h"
#include "events/probe_cache.h"
#include "harness/pi/client.h"
#include "harness/pi/models.h"
#include "json/nlohmann.h"
#include "session/agent/pi_desk.h"
#include "session/delivery.h"
#include "session/harness_text.h"
#include "session/ingest.h"
#include "session/launch.h"

#include <cstdio>
#include <mutex>
#include <set>

namespace tolk::session {

namespace pim = harness::pi::models;

// Named: every agent's steps go by the same names, and a unity batch holds
// several agents' files.
namespace pi_steps {
namespace {

using Commands = std::vector<SlashCommand>;
using Client = std::shared_ptr<harness::pi::PiClient>;

// pi answers "get_available_models" and "get_commands" after loading its
// settings and extensions, within the bound any first answer of its gets.
// One model list for every project, and slash commands per project.
constexpr std::chrono::seconds PI_PROBE_TTL { 120 };

Client const& client_of(Transport const& transport) { return std::get<transport::Pi>(transport).client; }

std::optional<std::uint64_t> context_window_of(json::Json const& state)
{
    auto const& s = state.get();
    if (!s.is_object() || !s.contains("model") || !s["model"].is_object())
        return std::nullopt;
    auto it = s["model"].find("contextWindow");
    if (it == s["model"].end() || !it->is_number_integer() || (!it->is_number_unsigned() && it->get<std::int64_t>() < 0))
        return std::nullopt;
    return it->get<std::uint64_t>();
}

rt::Task<Result<Session>> launch(LaunchRequest request)
{
    if (request.worktree)
        co_return Fail("pi cannot create a worktree \u2014 it has to be made first");
    if (request.fork_from)
        co_return Fail("a pi fork is the copied session file \u2014 there is nothing to resume from");
    co_return co_await launch_pi(std::move(request));
}

rt::Task<void> stop(Session& session)
{
    co_await harness::pi::shutdown(client_of(session.transport), session.child);
}

json::Json prompt_request(store::attachments::Prepared const& prompt, bool steer)
{
    nlohmann::json body = nlohmann::json::object();
    body["message"] = prompt.text;
    if (!prompt.images.empty()) {
        body["images"] = nlohmann::json::array();
        for (auto const& image : prompt.images)
            body["images"].push_back({ { "data", image.data }, { "mimeType", image.mime }, { "type", "image" } });
    }
    if (steer)
        body["streamingBehavior"] = "steer";
    return json::Json(std::move(body));
}

// What pi echoes for a prompt: the text itself; for a slash command of a
// template or a skill, words of pi's own; for an extension's command, no
// message at all (the command may send one of its own, which is news).
rt::Task<void> expect_echo(Client const& client, std::string const& text, bool steer)
{
    std::optional<std::optional<std::string>> echo = std::optional<std::string>(text);
    if (text.starts_with("/")) {
        auto name = text.substr(1, text.find_first_of(" \t\n", 1) - 1);
        echo = std::optional<std::string>();
        auto listed = co_await client->request_within("get_commands", std::nullopt, std::chrono::seconds(5));
        if (listed)
            for (auto const& command : pim::read_commands(*listed))
                if (command.name == name && command.source == "extension")
                    echo.reset();
    }
    std::lock_guard lock(client->echoes->mutex);
    // A new turn: what the last one never echoed is not coming.
    if (!steer)
        client->echoes->expected.clear();
    if (echo)
        client->echoes->expected.push_back(std::move(*echo));
}

rt::Task<Result<void>> send_prompt(Client client, store::attachments::Prepared prompt, bool steer)
{
    // Dialogs are welcome again once the user starts a new turn, and an
    // interrupt of the turn before is spent.
    if (!steer) {
        client->interrupted->store(false);
        client->abort_on_start->store(false);
        client->turn_started->store(false);
        std::lock_guard lock(client->command_failure->mutex);
        client->command_failure->text.reset();
    }
    co_await expect_echo(client, prompt.text, steer);
    auto answered = co_await client->request("prompt", prompt_request(prompt, steer));
    if (!answered)
        co_return std::move(answered).error().context(std::string(UNDELIVERED));
    // pi answers a prompt before its run starts, and answers an extension
    // command it ran at once the same way, with no run ever: once it says
    // it is not streaming (a run sets that before pi reads its next
    // command), none is coming, and the turn the prompt opened ends.
    if (!steer && !client->turn_started->load() && client->started_nothing) {
        auto state = co_await client->request("get_state", std::nullopt);
        if (state && !client->turn_started->load()) {
            auto const& s = state->get();
            auto streaming = s.is_object() ? s.find("isStreaming") : s.end();
            if (s.is_object() && streaming != s.end() && streaming->is_boolean() && !streaming->get<bool>())
                client->started_nothing();
        }
    }
    co_return Ok {};
}

rt::Task<Result<void>> deliver(Transport const& transport, store::attachments::Prepared prompt, json::Json)
{
    co_return co_await send_prompt(client_of(transport), std::move(prompt), false);
}

rt::Task<Result<void>> steer(Transport const& transport, store::attachments::Prepared prompt, json::Json)
{
    co_return co_await send_prompt(client_of(transport), std::move(prompt), true);
}

rt::Task<void> record_streamed(LiveSession const& live)
{
    auto desk = pi_desk::find(live.session_id);
    if (!desk || !desk->stream)
        co_return;
    std::vector<AgentEvent> cut;
    {
        std::lock_guard lock(desk->stream->mutex);
        cut = desk->stream->mapper.cut();
    }
    for (auto& event : cut)
        co_await ingest(std::move(event), live);
}

rt::Task<Result<void>> set_model(Session& session, Model model)
{
    auto const& client = client_of(session.transport);
    nlohmann::json fields = { { "provider", model.provider }, { "modelId", model.arg } };
    auto switched = co_await client->request("set_model", json::Json(std::move(fields)));
    if (!switched)
        co_return std::move(switched).error();
    client->context_window->store(0);
    auto state = co_await client->request("get_state", std::nullopt);
    if (!state)
        co_return std::move(state).error();
    if (auto window = context_window_of(*state))
        client->context_window->store(*window);
    session.model = model.id.text;
    co_return Ok {};
}

rt::Task<Result<void>> set_effort(Session& session, Effort effort)
{
    nlohmann::json fields = { { "level", std::string(effort::name(effort)) } };
    auto set = co_await client_of(session.transport)->request("set_thinking_level", json::Json(std::move(fields)));
    if (!set)
        co_return std::move(set).error();
    session.effort = effort;
    co_return Ok {};
}

rt::Task<std::optional<Result<void>>> interrupt_registered(std::string session_id)
{
    auto desk = pi_desk::find(session_id);
    if (!desk)
        co_return std::nullopt;
    co_return std::optional<Result<void>> { co_await desk->stop() };
}

std::optional<RegisteredAgent> registered_agent(std::string const& session_id)
{
    auto desk = pi_desk::find(session_id);
    if (!desk || !desk->live)
        return std::nullopt;
    return RegisteredAgent { .live = *desk->live, .agent = desk->agent };
}

rt::Task<std::optional<Result<void>>> answer_registered(std::string session_id, std::string request_id,
    std::map<std::string, std::string> answers)
{
    auto desk = pi_desk::find(session_id);
    if (!desk)
        co_return std::nullopt;
    co_return std::optional<Result<void>> { co_await desk->answer(std::move(request_id), std::move(answers)) };
}

// ---- probes: a short-lived pi without a session file

struct Probe {
    rt::proc::Child child;
    Client client;
    std::string program;
};

rt::Task<void> read_probe(rt::proc::PipeReader out, Client client)
{
    rt::proc::LineReader lines(std::move(out), rt::proc::LineText::Lossy);
    for (;;) {
        auto line = co_await lines.next();
        if (!line || !*line)
            break;
        client->accept(**line);
    }
    client->output_ended();
}

rt::Task<Result<Probe>> spawn_probe(std::optional<std::string> cwd, std::string what)
{
    auto program = co_await agents::binpath::pi();
    rt::proc::Options options {
        .program = program.string(),
        .args = { "--mode", "rpc", "--no-session" },
        .cwd = std::move(cwd),
        .stdin_mode = rt::proc::Stdio::Pipe,
        .stdout_mode = rt::proc::Stdio::Pipe,
        .stderr_mode = rt::proc::Stdio::Null,
        .kill_on_drop = rt::proc::KillOnDrop::Yes,
        // Killing it kills its group: nothing it started outlives the probe.
        .group = rt::proc::ProcessGroup::Own,
    };
    options.env_set.emplace_back("PATH", session::agent_path(program));
    auto child = rt::proc::spawn(options);
    if (!child)
        co_return std::move(child).error().context("couldn't start pi to ask for its " + what);
    auto in = child->take_stdin();
    if (!in)
        co_return Fail("failed to take stdin");
    auto out = child->take_stdout();
    if (!out)
        co_return Fail("failed to take stdout");
    auto client = std::make_shared<harness::pi::PiClient>(std::move(*in));
    rt::spawn(read_probe(std::move(*out), client), "pi probe stdout");
    co_return Probe { .child = std::move(*child), .client = std::move(client), .program = program.string() };
}

ProbeCache<std::vector<Model>>& model_cache()
{
    static auto* cache = new ProbeCache<std::vector<Model>>(PI_PROBE_TTL);
    return *cache;
}

// The model pi runs when named none, as the last model probe found.
struct PiDefault {
    std::mutex mutex;
    std::optional<std::string> id;
};

PiDefault& pi_default()
{
    static auto* known = new PiDefault;
    return *known;
}

void remember_default(std::optional<std::string> id)
{
    std::lock_guard lock(pi_default().mutex);
    pi_default().id = std::move(id);
}

std::optional<std::string> agent_default()
{
    std::lock_guard lock(pi_default().mutex);
    return pi_default().id;
}

ProbeCache<Commands>& command_cache()
{
    static auto* cache = new ProbeCache<Commands>(PI_PROBE_TTL);
    return *cache;
}

// pi 0.73 knows no "get_available_thinking_levels"; a program that said so
// once is not asked again, nor for every one of its models.
struct NoLevels {
    std::mutex mutex;
    std::set<std::string> programs;
};

NoLevels& no_levels()
{
    static auto* known = new NoLevels;
    return *known;
}

bool lacks_levels(std::string const& program)
{
    auto& known = no_levels();
    std::lock_guard lock(known.mutex);
    return known.programs.contains(program);
}

// True the first time the program is found lacking.
bool remember_no_levels(std::string const& program)
{
    auto& known = no_levels();
    std::lock_guard lock(known.mutex);
    return known.programs.insert(program).second;
}

bool unknown_command(Fail const& error) { return error.text().find("Unknown command") != std::string::npos; }

rt::Task<Result<std::vector<Effort>>> ask_levels(Client client, json::Json const& row, bool ask)
{
    auto key = pim::row_key(row);
    if (!key)
        co_return std::move(key).error();
    if (!ask)
        co_return std::vector<Effort> {};
    nlohmann::json fields = { { "provider", key->first }, { "modelId", key->second } };
    auto set = co_await client->request("set_model", json::Json(std::move(fields)));
    if (!set)
        co_return std::move(set).error();
    auto levels = co_await client->request("get_available_thinking_levels", std::nullopt);
    if (!levels)
        co_return std::move(levels).error();
    co_return pim::efforts_of(*levels);
}

// The "<provider>/<id>" of the model in a get_state answer.
std::optional<std::string> current_model(json::Json const& state)
{
    auto const& s = state.get();
    if (!s.is_object() || !s.contains("model") || !s["model"].is_object())
        return std::nullopt;
    auto key = pim::row_key(json::Json(s["model"]));
    if (!key)
        return std::nullopt;
    return key->first + "/" + key->second;
}

rt::Task<Result<std::vector<Model>>> probe_models()
{
    auto probe = co_await spawn_probe(std::nullopt, "models");
    if (!probe)
        co_return std::move(probe).error();
    auto answer = co_await probe->client->request_within("get_available_models", std::nullopt, agents::answer_limit());
    if (!answer && answer.error().kind() == FailKind::Timeout) {
        co_await harness::pi::shutdown(probe->client, probe->child);
        co_return Fail(agents::unanswered(HarnessKind::Pi), FailKind::Timeout);
    }
    if (!answer) {
        co_await harness::pi::shutdown(probe->client, probe->child);
        co_return std::move(answer).error();
    }
    // Asked before any row's set_model: the model a session named none runs.
    auto state = co_await probe->client->request("get_state", std::nullopt);
    if (!state)
        std::fprintf(stderr, "[pi models] no default model: %s\n", state.error().chain(": ").c_str());
    remember_default(state ? current_model(*state) : std::nullopt);
    std::vector<Model> models;
    auto const& data = answer->get();
    if (data.is_object() && data.contains("models") && data["models"].is_array()) {
        for (auto const& element : data["models"]) {
            json::Json row(element);
            // pi's rows carry what it derives its levels from; only a row
            // without them makes the probe ask.
            if (auto derived = pim::row_efforts(row)) {
                if (auto model = pim::row_to_model(row, std::move(*derived)))
                    models.push_back(std::move(*model));
                continue;
            }
            auto efforts = co_await ask_levels(probe->client, row, !lacks_levels(probe->program));
            if (!efforts && unknown_command(efforts.error())) {
                if (remember_no_levels(probe->program))
                    std::fprintf(stderr, "[pi models] no thinking levels from %s: %s\n", probe->program.c_str(),
                        efforts.error().chain(": ").c_str());
                efforts = std::vector<Effort> {};
            } else if (!efforts) {
                std::fprintf(stderr, "[pi models] no thinking levels for a row: %s\n", efforts.error().chain(": ").c_str());
                efforts = std::vector<Effort> {};
            }
            if (auto model = pim::row_to_model(row, std::move(*efforts))) {
                models.push_back(std::move(*model));
            }
        }
    }
    co_await harness::pi::shutdown(probe->client, probe->child);
    co_return models;
}

rt::Task<std::vector<Model>> list_models()
{
    auto probed = co_await model_cache().get_or_probe("", [] { return probe_models(); });
    if (!probed) {
        std::fprintf(stderr, "[pi models] %s\n", probed.error().chain(": ").c_str());
        co_return std::vector<Model> {};
    }
    co_return std::move(*probed);
}

rt::Task<std::optional<Model>> find_model(std::string id)
{
    for (auto& model : co_await list_models())
        if (model.id.text == id)
            co_return std::move(model);
    co_return std::nullopt;
}

rt::Task<Result<std::vector<std::string>>> list_providers()
{
    // A pi that did not answer is said so, not taken for one with no models.
    auto probed = co_await model_cache().get_or_probe("", [] { return probe_models(); });
    if (!probed && probed.error().kind() == FailKind::Timeout)
        co_return std::move(probed).error();
    if (!probed)
        std::fprintf(stderr, "[pi models] %s\n", probed.error().chain(": ").c_str());
    auto models = probed ? std::move(*probed) : std::vector<Model> {};
    std::vector<std::string> providers;
    for (auto const& group : pim::by_provider(models))
        providers.push_back(group.first);
    co_return providers;
}

rt::Task<Result<Commands>> probe_commands(std::string cwd)
{
    auto probe = co_await spawn_probe(cwd, "commands");
    if (!probe)
        co_return std::move(probe).error();
    auto answer = co_await probe->client->request_within("get_commands", std::nullopt, agents::answer_limit());
    co_await harness::pi::shutdown(probe->client, probe->child);
    if (!answer)
        co_return std::move(answer).error();
    Commands out;
    for (auto& command : pim::read_commands(*answer))
        out.push_back(SlashCommand { .name = std::move(command.name), .description = std::move(command.description) });
    co_return out;
}

rt::Task<Result<Commands>> slash_commands(std::string cwd)
{
    // Named, not a temporary of the co_await (g++ 12 may destroy one twice).
    auto probe = [cwd] { return probe_commands(cwd); };
    auto probing = command_cache().get_or_probe(cwd, std::move(probe));
    auto probed = co_await std::move(probing);
    if (!probed) {
        std::fprintf(stderr, "[pi commands] %s\n", probed.error().chain(": ").c_str());
        co_return Commands {};
    }
    co_return std::move(*probed);
}

} // namespace
} // namespace pi_steps

void install_pi_sources()
{
    events::models::set_pi_source(
        { .list = pi_steps::list_models, .forget = [] { pi_steps::model_cache().forget(); },
            .agent_default = pi_steps::agent_default });
    agents::accounts::set_pi_models(
        { .providers = pi_steps::list_providers, .forget = [] { pi_steps::model_cache().forget(); } });
}

AgentOps const transport::Pi::OPS {
    .launch = pi_steps::launch,
    .find_model = pi_steps::find_model,
    .stop = pi_steps::stop,
    .deliver = pi_steps::deliver,
    .steer = pi_steps::steer,
    .record_streamed = pi_steps::record_streamed,
    .set_model = pi_steps::set_model,
    .set_effort = pi_steps::set_effort,
    .answer_registered = pi_steps::answer_registered,
    .interrupt_registered = pi_steps::interrupt_registered,
    .registered_agent = pi_steps::registered_agent,
    // The desk is gone with pi's output; the session layer is reached only then.
    .dialogs_gone = "that pi session is no longer running",
    .slash_commands = pi_steps::slash_commands,
    .no_title = "pi has no cheap model to title with yet",
};

} // namespace tolk::session
