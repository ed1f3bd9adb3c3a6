/*
 * Runs conversations with a Grok process over the Agent Client Protocol, lists its models and
 * finds the working directory of a stored conversation. open_session yields the opening answer;
 * GrokSession::note_opening takes from such an answer the modes and option ids that set_model,
 * set_effort and set_mode rely on, so it has to come before them. send_prompt leaves its request
 * id in a slot under the session's mutex, and prompt_answer matches incoming lines against it. The
 * model list comes from a separate, short-lived process started by handshake and is kept in a
 * process-wide cache.
 */
#include "harness/grok/grok.h"

#include "harness/acp/servers.h"
#include "harness/rpc/request_id.h"
#include "json/codec.h"
#include "json/nlohmann.h"
#include "rt/async.h"
#include "rt/child.h"
#include "rt/group.h"
#include "rt/process.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace tolk::harness::grok {

namespace wire {
// These structs hold the agent's question request as decoded by the RECORD tables below;
// read_question_request then moves their contents into the application's own types.
struct Choice {
    std::string label;
    std::optional<std::string> description;
};
struct Asked {
    std::string question;
    std::optional<std::string> header;
    bool multiSelect = false;
    std::vector<Choice> options;
};
struct Request {
    std::string toolCallId;
    std::vector<Asked> questions;
};
} // namespace wire

} // namespace tolk::harness::grok

namespace tolk::json {

namespace gw = harness::grok::wire;

template<>
inline constexpr auto RECORD<gw::Choice> = record("Choice",
    required("label", &gw::Choice::label),
    optional_omitted("description", &gw::Choice::description));
template<>
inline constexpr auto RECORD<gw::Asked> = record("Asked",
    required("question", &gw::Asked::question),
    optional_omitted("header", &gw::Asked::header),
    defaulted("multiSelect", &gw::Asked::multiSelect),
    defaulted("options", &gw::Asked::options));
template<>
inline constexpr auto RECORD<gw::Request> = record("Request",
    defaulted("toolCallId", &gw::Request::toolCallId),
    required("questions", &gw::Request::questions));

} // namespace tolk::json

namespace tolk::harness::grok {

namespace {

// The fast variant of a Grok model is listed under its argument plus this.
constexpr std::string_view FAST_SUFFIX = "-fast";

} // namespace

// handshake starts its own Grok with the same arguments, so a change here affects the model
// listing too.
std::vector<std::string> acp_args() { return { "agent", "--no-leader", "stdio" }; }

namespace {

// The option an agent sets the reasoning effort with: the one of category
// "thought_level", else one with the id the protocol's examples use.
acp::ConfigOption const* effort_option(acp::ConfigOptions const& options)
{
    for (auto const& option : options.configOptions)
        if (acp::text_of(option.category) == "thought_level")
            return &option;
    return options.find("reasoning_effort");
}

} // namespace

// Takes no lock, and the setters read these fields without one, so it must finish before they can
// run alongside it.
void GrokSession::note_opening(json::Json const& result)
{
    modes = acp::Modes::of(result);
    auto options = acp::ConfigOptions::of(result);
    model_config = options.id_for("model", "model");
    // Cleared first, so that an answer without an effort option leaves no stale id behind;
    // set_effort refuses when the id is absent.
    effort_config.reset();
    effort_choices.clear();
    if (auto const* effort = effort_option(options)) {
        effort_config = effort->id;
        for (auto const& choice : effort->options)
            effort_choices.push_back(choice.value);
    }
}

void GrokSession::set_prompt_id(std::int64_t id)
{
    std::lock_guard lock(mutex);
    prompt_id = id;
}

// Takes the lock that send_prompt holds while sending, so an answer that arrives at once waits
// until the new id is stored.
std::optional<acp::AgentUpdate> GrokSession::prompt_answer(std::string_view line)
{
    std::lock_guard lock(mutex);
    return acp::prompt_answer(line, prompt_id, "Grok could not run this prompt", acp::ErrorData::Appended);
}

rt::Task<Result<OpenedSession>> open_session(harness::rpc::RpcClient client, std::filesystem::path work_dir,
    Opening opening, std::optional<std::string> source, ServerList servers)
{
    nlohmann::json params = { { "cwd", work_dir.string() } };
    std::string method = "session/new";
    if (opening != Opening::New) {
        // Loading and forking both need the id of an existing conversation, so a missing one fails
        // before anything is sent.
        if (!source)
            co_return Fail("this session has no Grok conversation to resume");
        params["sessionId"] = *source;
        method = opening == Opening::Resume ? "session/load" : "session/fork";
    }
    auto answer = co_await acp::open_with_servers(client, method, std::move(params), std::move(servers), "grok");
    if (!answer)
        co_return std::move(answer).error();
    // The whole answer is kept because note_opening reads the modes and options out of it.
    OpenedSession opened { .result = *answer };
    auto id = acp::session_id_of(*answer);
    // A loaded conversation keeps its id, so an answer without one falls back to `source`. A new
    // or forked one has an id that only the agent knows; using `source` for a fork would send
    // later prompts to the conversation it was forked from.
    if (opening == Opening::Resume)
        opened.session_id = id.value_or(*source);
    else if (id)
        opened.session_id = std::move(*id);
    else
        co_return Fail(method + " answered with no session id");
    co_return opened;
}

// The shared pointer is taken by value so that the session outlives the wait for the answer.
rt::Task<Result<json::Json>> set_config(std::shared_ptr<GrokSession> session, std::string config_id, std::string value)
{
    nlohmann::json params = { { "configId", std::move(config_id) }, { "sessionId", session->session_id },
        { "value", std::move(value) } };
    co_return co_await session->client.request("session/set_config_option", json::Json(std::move(params)));
}

// With `fast` and a model that supports it, "grok-4.5" becomes "grok-4.5-fast"; without that
// support the flag is ignored. supportsFast is set in grok_model when the suffixed id is itself
// listed, so the name built here is one the agent gave.
std::string model_arg(Model const& model, bool fast)
{
    std::string arg = model.arg.empty() ? model.id.text : model.arg;
    if (fast && model.supportsFast)
        arg += FAST_SUFFIX;
    return arg;
}

rt::Task<Result<void>> set_model(std::shared_ptr<GrokSession> session, Model model, bool fast)
{
    // Copied out before the call, since argument evaluation order is unspecified and `session` may
    // already be moved from when another argument would read it.
    auto id = session->model_config;
    auto set = co_await set_config(std::move(session), std::move(id), model_arg(model, fast));
    if (!set)
        co_return std::move(set).error();
    co_return Ok();
}

// Returns the text to show when the effort is refused, or nothing when it may be sent. An empty
// list means that the model's efforts are unknown, which is no reason to refuse.
std::optional<std::string> effort_refusal(Model const& model, Effort effort)
{
    auto const& offered = model.efforts;
    if (offered.empty() || std::find(offered.begin(), offered.end(), effort) != offered.end())
        return std::nullopt;
    std::string names;
    for (auto e : offered) {
        if (!names.empty())
            names += ", ";
        names += effort::name(e);
    }
    return model.label + " does not take " + std::string(effort::name(effort)) + " \u2014 it offers " + names
        + ". The effort is unchanged.";
}

rt::Task<Result<void>> set_effort(std::shared_ptr<GrokSession> session, Effort effort, std::optional<Model> model)
{
    // The checks run from the most specific to the least: the model's own list, then whether the
    // agent has an effort option at all, then that option's choices. Each refusal returns before a
    // request is made, so the agent's setting stays as it was.
    if (model) {
        if (auto refused = effort_refusal(*model, effort))
            co_return Fail(std::move(*refused));
    }
    std::string name(effort::name(effort));
    // Sending an option the agent never advertised only earns an internal error.
    if (!session->effort_config)
        co_return Fail("This agent offers no reasoning effort, so " + name + " was not applied and the effort is unchanged.");
    auto const& choices = session->effort_choices;
    // An option advertised without choices gives nothing to check against, so the value is sent
    // and the agent decides.
    if (!choices.empty() && std::find(choices.begin(), choices.end(), name) == choices.end()) {
        std::string offered;
        for (auto const& c : choices)
            offered += (offered.empty() ? "" : ", ") + c;
        co_return Fail((model ? model->label : std::string("This model")) + " does not take " + name
            + " \u2014 it offers " + offered + ". The effort is unchanged.");
    }
    // `choices` refers into the session and the id is read from it, so both are finished with
    // before the pointer is moved into set_config.
    auto id = *session->effort_config;
    auto set = co_await set_config(std::move(session), std::move(id), std::move(name));
    if (!set)
        co_return std::move(set).error();
    co_return Ok();
}

rt::Task<Result<void>> set_mode(std::shared_ptr<GrokSession> session, ApprovalPolicy mode)
{
    std::string id;
    switch (mode) {
    case ApprovalPolicy::Plan:
        id = session->modes.pick({ "ask", "plan", "default" });
        break;
    case ApprovalPolicy::Manual:
        id = session->modes.pick({ "ask", "default" });
        break;
    // Every policy but Plan and Manual ends up here, so one added later asks for a mode that edits
    // code unless it gets its own case.
    default:
        id = session->modes.pick({ "code", "acceptEdits" });
        break;
    }
    // Noted before the request goes out, so it is already in place if the agent reports a mode
    // while the call waits. It also has to precede the move of `id` below.
    session->mode_state.asked(id);
    co_return co_await acp::set_session_mode(session->client, session->session_id, std::move(id));
}

// Leaves the prompt slot as it is, so the answer to the cancelled prompt can still be matched by
// prompt_answer.
Result<void> cancel(GrokSession const& session)
{
    return acp::cancel_session(session.client, session.session_id);
}

Result<void> send_prompt(GrokSession& session, std::string text)
{
    nlohmann::json params = {
        { "prompt", nlohmann::json::array({ { { "type", "text" }, { "text", std::move(text) } } }) },
        { "sessionId", session.session_id },
    };
    // Held across the send: the answer is matched against the slot.
    std::lock_guard lock(session.mutex);
    // The detached request hands back its id instead of waiting for the turn to end. If sending
    // fails, the slot keeps its earlier value; if it succeeds, the new id replaces that value, so
    // one prompt is tracked at a time.
    auto id = session.client.request_detached("session/prompt", json::Json(std::move(params)));
    if (!id)
        return std::move(id).error();
    session.prompt_id = *id;
    return Ok();
}

// Waits for the agent to accept the text but keeps nothing of the answer. The prompt slot is
// untouched, so the running prompt is still the one whose answer is awaited.
rt::Task<Result<void>> interject(std::shared_ptr<GrokSession> session, std::string text)
{
    nlohmann::json params = { { "sessionId", session->session_id }, { "text", std::move(text) } };
    auto answered = co_await session->client.request("_x.ai/interject", json::Json(std::move(params)));
    if (!answered)
        co_return std::move(answered).error();
    co_return Ok();
}

// Answers are keyed by the question's text: "Deploy?" answered "Yes" gives
// {"answers":{"Deploy?":"Yes"},"outcome":"accepted"}. An empty map means that the user answered
// nothing and is sent as a skip.
json::Json question_answer(std::map<std::string, std::string> const& answers)
{
    if (answers.empty())
        return json::Json(nlohmann::json { { "outcome", "skip_interview" } });
    nlohmann::json given = nlohmann::json::object();
    for (auto const& [question, answer] : answers)
        given[question] = answer;
    return json::Json(nlohmann::json { { "answers", std::move(given) }, { "outcome", "accepted" } });
}

Result<QuestionRequest> read_question_request(json::Json const& params)
{
    // Written out as text and decoded again, so the RECORD tables above decide which shapes are
    // accepted; a failed decode is returned to the caller.
    auto read = TRY(json::decode<wire::Request>(params.dump()));
    QuestionRequest out { .toolCallId = std::move(read.toolCallId) };
    for (auto& asked : read.questions) {
        Question q { .question = std::move(asked.question), .header = std::move(asked.header),
            .multiSelect = asked.multiSelect };
        for (auto& choice : asked.options)
            q.options.push_back(QuestionOption { .label = std::move(choice.label), .description = std::move(choice.description) });
        out.questions.push_back(std::move(q));
    }
    return out;
}

} // namespace tolk::harness::grok

namespace tolk::harness::grok {

// Undoes percent encoding in one pass: in "%2Fwork" the "2F" is 2 * 16 + 15 = 47, a slash, giving
// "/work". A percent sign without two hex digits after it stays as it is, and decoded text is not
// decoded again, so "%252F" gives "%2F".
std::string percent_decoded(std::string_view name)
{
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '%' && i + 2 < name.size() && hex(name[i + 1]) >= 0 && hex(name[i + 2]) >= 0) {
            out += static_cast<char>(hex(name[i + 1]) * 16 + hex(name[i + 2]));
            i += 2;
        } else {
            out += name[i];
        }
    }
    return out;
}

// Looks through the session store, where each folder is named after a percent-encoded working
// directory and holds entries named after conversations. The result has three forms: a path, an
// empty optional when no entry matches, and an error when there is no home directory or the store
// can't be opened.
Result<std::optional<std::filesystem::path>> stored_cwd(std::string_view conversation_id)
{
    namespace fs = std::filesystem;
    fs::path root;
    if (char const* set = std::getenv("GROK_HOME"); set && *set) {
        root = set;
    } else {
        char const* home = std::getenv("HOME");
        if (!home || !*home)
            return Fail("no home directory");
        root = fs::path(home) / ".grok";
    }
    auto store = root / "sessions";
    std::error_code ec;
    // A store that doesn't exist yet means no conversations. If the check itself fails, the code
    // goes on so that opening the directory reports the error.
    if (!fs::exists(store, ec) && !ec)
        return std::optional<fs::path>();
    fs::directory_iterator folders(store, ec);
    if (ec)
        return Fail::os(ec.value()).context("couldn't read grok's session store");
    for (; folders != fs::directory_iterator(); folders.increment(ec)) {
        if (ec)
            return Fail::os(ec.value()).context("couldn't read grok's session store");
        std::error_code kind_ec;
        if (!folders->is_directory(kind_ec))
            continue;
        // Each folder has its own error code, so one that can't be read ends its own scan and the
        // search goes on with the next.
        std::error_code inner_ec;
        for (fs::directory_iterator entry(folders->path(), inner_ec); !inner_ec && entry != fs::directory_iterator();
             entry.increment(inner_ec)) {
            auto name = entry->path().filename().string();
            // For the id "abc" both "abc" and "abc.json" match, but "abcd" does not: a longer name
            // needs a dot right after the id.
            if (name == conversation_id
                || (name.size() > conversation_id.size() && name.starts_with(conversation_id)
                    && name[conversation_id.size()] == '.'))
                return std::optional<fs::path>(percent_decoded(folders->path().filename().string()));
        }
    }
    return std::optional<fs::path>();
}

} // namespace tolk::harness::grok

namespace tolk::harness::grok::models {

namespace {

// A killed process is gone at once unless the kernel holds it.
constexpr auto GROUP_GONE_LIMIT = std::chrono::seconds(5);

// Grok takes these efforts; none of its models lists its own.
std::vector<Effort> grok_efforts() { return { Effort::Low, Effort::Medium, Effort::High }; }

// `ids` is the full list, searched for this id plus the suffix: with "grok-4.5" and
// "grok-4.5-fast" both listed, the first supports fast and the second does not.
Model grok_model(std::string id, std::string label, std::vector<std::string> const& ids, std::vector<Effort> efforts)
{
    auto model = Model::make(id, id, std::move(label), std::move(efforts), std::nullopt);
    model.provider = "grok";
    model.acceptsImages = false;
    model.supportsFast = std::find(ids.begin(), ids.end(), id + std::string(FAST_SUFFIX)) != ids.end();
    return model;
}

} // namespace

// Reads the models from an answer to "session/new". An unexpected shape gives an empty list, which
// read_models reports as a failure, and entries without a usable "modelId" are skipped one by one.
std::vector<Model> from_state(json::Json const& result)
{
    std::vector<Model> out;
    auto const& r = result.get();
    // `r` is const, and nlohmann's const operator[] must not be given a missing key, so contains
    // is asked first.
    if (!r.is_object() || !r.contains("models") || !r["models"].is_object())
        return out;
    auto const& available = r["models"].value("availableModels", nlohmann::json::array());
    if (!available.is_array())
        return out;
    // All ids are collected before a model is made, because a fast variant may be listed after its
    // base model.
    std::vector<std::string> ids;
    std::vector<std::string> labels;
    for (auto const& m : available) {
        if (!m.is_object() || !m.contains("modelId") || !m["modelId"].is_string() || m["modelId"].get_ref<std::string const&>().empty())
            continue;
        ids.push_back(m["modelId"].get<std::string>());
        labels.push_back(m.contains("name") && m["name"].is_string() ? m["name"].get<std::string>() : ids.back());
    }
    // Only the efforts the agent advertises are offered.
    std::vector<Effort> efforts;
    // The option belongs to the session, so the models all get the same efforts. If none is
    // advertised their lists stay empty, and effort_refusal then lets any effort pass.
    auto options = acp::ConfigOptions::of(result);
    if (auto const* option = effort_option(options))
        for (auto const& choice : option->options)
            if (auto e = effort::from_arg(choice.value))
                efforts.push_back(*e);
    for (std::size_t i = 0; i < ids.size(); ++i)
        out.push_back(grok_model(ids[i], labels[i], ids, efforts));
    return out;
}

// Used by `all` when the handshake fails. None of these ids has a fast variant in the list, so
// supportsFast is false for them all.
std::vector<Model> fallback()
{
    std::vector<std::string> ids = { "grok-4.7", "grok-4.6", "grok-4.5" };
    std::vector<Model> out;
    for (auto const& id : ids)
        out.push_back(grok_model(id, id, ids, grok_efforts()));
    return out;
}

bool in_picker(Model const& model) { return !model.arg.ends_with("-build-fast"); }

ProbeCache<std::vector<Model>>& cache()
{
    // Allocated on the first call and never freed, so no destructor runs at exit while a probe
    // might still be using it.
    static auto* models = new ProbeCache<std::vector<Model>>(ProbeCache<std::vector<Model>>::FOREVER);
    return *models;
}

namespace {

// The models of the first answer to session/new among `lines`; none till it comes.
rt::Task<Result<std::vector<Model>>> read_models(rt::proc::PipeReader out)
{
    rt::proc::LineReader lines(std::move(out), rt::proc::LineText::Lossy);
    for (;;) {
        auto next = co_await lines.next();
        if (!next)
            co_return std::move(next).error().context("couldn't read grok's handshake");
        if (!*next)
            co_return Fail("grok's handshake listed no models this build could read");
        // Parsing without exceptions turns a stray log line into a discarded value, which is
        // skipped here. Lines with "method" are the agent's own requests and notifications; their
        // ids are counted separately and could equal 1 or 2.
        auto line = nlohmann::json::parse(**next, nullptr, false);
        if (!line.is_object() || line.contains("method"))
            continue;
        if (!line.contains("id"))
            continue;
        // Matched as every answer is: "2" answers request 2.
        auto id = harness::rpc::RequestId::read(line["id"]);
        auto number = id ? id->answered_number() : std::nullopt;
        // A refused opening ends it too: the agent need not leave after one.
        if ((number == 1 || number == 2) && line.contains("error"))
            co_return Fail("grok refused its handshake: " + line["error"].dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        // A successful answer to request 1 is passed over, since the models come with the answer
        // to request 2.
        if (number != 2 || !line.contains("result"))
            continue;
        auto models = from_state(json::Json(line["result"]));
        if (models.empty())
            co_return Fail("grok's handshake listed no models this build could read");
        co_return models;
    }
}

// One handshake with a Grok of its own: its answer to session/new lists the
// models. It ends at that answer: an agent may stay after its input ends.
rt::Task<Result<std::vector<Model>>> handshake(std::string program, std::vector<std::pair<std::string, std::string>> env,
    std::chrono::steady_clock::duration limit)
{
    char const* home = std::getenv("HOME");
    // read_models looks for the ids 1 and 2 used here, so they have to change together. Both
    // requests are written at once, without waiting for the first answer.
    nlohmann::json init = { { "id", 1 }, { "jsonrpc", "2.0" }, { "method", "initialize" },
        { "params", { { "protocolVersion", 1 }, { "clientCapabilities", nlohmann::json::object() } } } };
    nlohmann::json open = { { "id", 2 }, { "jsonrpc", "2.0" }, { "method", "session/new" },
        { "params", { { "cwd", home ? home : "/" }, { "mcpServers", nlohmann::json::array() } } } };
    rt::proc::Options options {
        .program = std::move(program),
        .args = acp_args(),
        .env_set = std::move(env),
        .cwd = home ? std::optional<std::string>(home) : std::nullopt,
        .stdin_mode = rt::proc::Stdio::Pipe,
        .stdout_mode = rt::proc::Stdio::Pipe,
        .stderr_mode = rt::proc::Stdio::Null,
        .kill_on_drop = rt::proc::KillOnDrop::Yes,
        .group = rt::proc::ProcessGroup::Own,
        // A daemon Grok starts may keep its output open: Grok's exit ends it.
        .output_end = rt::proc::OutputEnd::ChildExit,
    };
    auto child = rt::proc::spawn(options);
    if (!child)
        co_return std::move(child).error().context("couldn't start grok to read its handshake");
    auto in = child->take_stdin();
    auto out = child->take_stdout();
    if (!in || !out)
        co_return Fail("couldn't start grok to read its handshake: no pipes");
    // Taken while the child is still running. As it leads its own process group, this id also
    // names the group that is ended below.
    auto group = child->id();
    // Grok's input stays open until the answer: an agent may leave once it ends.
    (void)co_await in->write_all(init.dump() + "\n" + open.dump() + "\n");
    // Two layers come back: an empty outer value means that the time ran out, and the inner result
    // holds the models or the reason why reading failed. Neither is looked at until the process
    // has been cleaned up.
    auto read = co_await rt::timeout(limit, read_models(std::move(*out)));
    in->close();
    (void)child->kill();
    (void)co_await child->wait();
    // Killing Grok leaves the processes it started, so the rest of its group is ended as well.
    // This wait comes on top of `limit`.
    if (group)
        co_await rt::proc::end_group(*group, GROUP_GONE_LIMIT);
    if (!read)
        co_return Fail("timed out reading grok's handshake");
    co_return std::move(*read);
}

} // namespace

// Callers get a list in either case: a failed probe is printed to stderr and the fixed fallback
// list takes its place.
rt::Task<std::vector<Model>> all(std::string program, std::vector<std::pair<std::string, std::string>> env,
    std::chrono::steady_clock::duration limit)
{
    // Named, not a temporary of the co_await: g++ 12 destroyed that lambda
    // (and its copy of `env`) twice once the cache could keep the probe.
    auto probe = [program, env, limit] { return handshake(program, env, limit); };
    auto probing = cache().get_or_probe("", std::move(probe));
    auto listed = co_await std::move(probing);
    if (!listed) {
        std::fprintf(stderr, "[grok models] %s\n", listed.error().chain(": ").c_str());
        co_return fallback();
    }
    co_return std::move(*listed);
}

// Returns a copy, so the result stays valid after `models` is gone; an unknown id gives nothing.
std::optional<Model> find(std::vector<Model> const& models, std::string_view id)
{
    for (auto const& m : models)
        if (m.id.text == id)
            return m;
    return std::nullopt;
}

} // namespace tolk::harness::grok::models
