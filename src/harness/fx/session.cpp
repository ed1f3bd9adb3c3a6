/*
 * Runs an fx session through its RPC client: opens or resumes it, sets model, effort and mode, and
 * sends prompts; it also edits fx's settings file. note_config copies the options fx reports into
 * the session, and set_model and set_effort decide from that copy. send_prompt stores the id of
 * its request, and prompt_answer matches incoming lines against it. The session's mutex guards
 * this shared state, while write_setting has a lock of its own.
 */
#include "harness/fx/session.h"

#include "base/fd.h"
#include "harness/acp/servers.h"
#include "json/nlohmann.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tolk::harness::fx {

namespace fs = std::filesystem;

namespace {

// fx's word for a model it cannot name.
constexpr std::string_view UNKNOWN_MODEL = "unknown";
constexpr std::string_view PREAMBLE_TAG = "tolk_system_prompt";

// The result is an array with one object in it, a text block; the extra braces make the pairs an
// object.
nlohmann::json text_prompt(std::string text)
{
    return nlohmann::json::array({ { { "type", "text" }, { "text", std::move(text) } } });
}

std::string effort_names(std::vector<Effort> const& ladder)
{
    std::string out;
    for (auto e : ladder) {
        if (!out.empty())
            out += ", ";
        out += effort::name(e);
    }
    return out;
}

} // namespace

// A second call replaces the whole earlier set, so a model left out here is not carried over from
// before. record_applied merges instead.
void FxSession::defer_controls(std::optional<Model> model, ApprovalPolicy permission_mode, std::optional<Effort> effort)
{
    std::lock_guard lock(mutex);
    deferred = DeferredControls { .model = std::move(model), .permission_mode = permission_mode, .effort = effort };
}

// Reads and empties the slot under one lock, so a stored set is handed out at most once.
std::optional<DeferredControls> FxSession::take_deferred()
{
    std::lock_guard lock(mutex);
    return std::exchange(deferred, std::nullopt);
}

// Merges field by field until take_applied empties the slot: a model id recorded first and an
// effort recorded next are both kept. An unset field leaves the earlier value alone.
void FxSession::record_applied(AppliedControls a)
{
    std::lock_guard lock(mutex);
    if (!applied) {
        applied = std::move(a);
        return;
    }
    if (a.model_id)
        applied->model_id = std::move(a.model_id);
    if (a.permission_mode)
        applied->permission_mode = a.permission_mode;
    if (a.effort)
        applied->effort = a.effort;
}

std::optional<AppliedControls> FxSession::take_applied()
{
    std::lock_guard lock(mutex);
    return std::exchange(applied, std::nullopt);
}

// None means no options have been noted yet; an empty ladder means fx offered no effort option.
// set_effort treats the two differently.
std::optional<std::vector<Effort>> FxSession::efforts() const
{
    std::lock_guard lock(mutex);
    return effort_ladder;
}

std::optional<std::string> FxSession::provider() const
{
    std::lock_guard lock(mutex);
    return provider_slot;
}

std::optional<std::string> FxSession::landed() const
{
    std::lock_guard lock(mutex);
    return landed_model;
}

void FxSession::set_prompt_id(std::int64_t id)
{
    std::lock_guard lock(mutex);
    prompt_id = id;
}

// Takes the mutex that send_prompt holds from before its request goes out until the id is stored,
// so an early answer waits here and is matched against the new id.
std::optional<acp::AgentUpdate> FxSession::prompt_answer(std::string_view line)
{
    std::lock_guard lock(mutex);
    return acp::prompt_answer(line, prompt_id, "fx could not run this prompt", acp::ErrorData::Appended);
}

rt::Task<Result<OpenedSession>> open_session(harness::rpc::RpcClient client, fs::path work_dir,
    std::optional<std::string> resume, ServerList servers)
{
    nlohmann::json params = { { "cwd", work_dir.string() } };
    std::string method = "session/new";
    if (resume) {
        params["sessionId"] = *resume;
        method = "session/resume";
    }
    auto answer = co_await acp::open_with_servers(client, method, std::move(params), std::move(servers), "fx");
    if (!answer)
        co_return std::move(answer).error();
    OpenedSession opened { .config_options = acp::ConfigOptions::of(*answer), .modes = acp::Modes::of(*answer) };
    // A resumed session keeps the id it was asked for, whatever the answer holds. A new one has no
    // other source for its id, so an answer without one is an error.
    if (resume) {
        opened.session_id = std::move(*resume);
    } else {
        auto id = acp::session_id_of(*answer);
        if (!id)
            co_return Fail("session/new answered with no session id");
        opened.session_id = std::move(*id);
    }
    co_return opened;
}

std::optional<std::size_t> refused_server(ServerList const& servers, std::string_view message)
{
    return acp::refused_server(servers, message);
}

// Texts that name no known effort are dropped without an error; the rest keep their order.
std::vector<Effort> rungs(std::vector<std::string> const& texts)
{
    std::vector<Effort> out;
    for (auto const& text : texts)
        if (auto e = effort::from_arg(text))
            out.push_back(*e);
    return out;
}

// Empty options change nothing, so an answer without them does not wipe what is known. The mutex
// is released before the sink is called, which leaves the sink free to use the session's locking
// accessors.
void note_config(FxSession& session, acp::ConfigOptions const& options, std::optional<Effort> effort,
    LadderSink const& ladder)
{
    if (options.configOptions.empty())
        return;
    auto all = options.effort_levels();
    auto const* provider = options.find("provider");
    auto const* model = options.find("model");
    {
        std::lock_guard lock(session.mutex);
        // No effort option: this model takes none, and every request is refused.
        session.effort_ladder = all ? rungs(*all) : std::vector<Effort> {};
        // A provider or model missing from the options leaves the last known value in place.
        if (provider && provider->currentValue)
            session.provider_slot = *provider->currentValue;
        if (model && model->currentValue)
            session.landed_model = *model->currentValue;
    }
    if (!model || !model->currentValue || !ladder)
        return;
    // Stays unset when there is no effort option; learn_ladder turns that into an empty ladder.
    std::optional<LadderReading> reading;
    if (all) {
        reading.emplace();
        reading->model_rungs = rungs(*options.model_effort_levels());
        // The given effort counts as one of the model's own rungs even when the options do not
        // list it so: rungs Low, Medium with effort High become Low, Medium, High.
        if (effort && std::find(reading->model_rungs.begin(), reading->model_rungs.end(), *effort) == reading->model_rungs.end())
            reading->model_rungs.push_back(*effort);
        reading->all_rungs = rungs(*all);
    }
    ladder(*model->currentValue, std::move(reading));
}

// None means fx has reported no model yet, and an empty string means it reported one it cannot
// name.
std::optional<std::string> landed_model(FxSession const& session)
{
    auto landed = session.landed();
    if (landed && *landed == UNKNOWN_MODEL)
        return std::string();
    return landed;
}

std::string effort_refusal(FxSession const& session, Effort effort)
{
    auto ladder = session.efforts().value_or(std::vector<Effort> {});
    std::string name(effort::name(effort));
    if (ladder.empty())
        return "This model takes no reasoning effort, so " + name + " was not applied and the effort is unchanged.";
    return "This model does not take " + name + " \u2014 it offers " + effort_names(ladder) + ". The effort is unchanged.";
}

// Leaves the session's copy of the options as it was. The caller has to pass the answer to
// note_config for efforts, provider and landed to follow.
rt::Task<Result<acp::ConfigOptions>> set_config(std::shared_ptr<FxSession> session, std::string config_id,
    std::string value)
{
    nlohmann::json params = { { "configId", std::move(config_id) }, { "sessionId", session->session_id },
        { "value", std::move(value) } };
    auto answer = co_await session->client.request("session/set_config_option", json::Json(std::move(params)));
    if (!answer)
        co_return std::move(answer).error();
    co_return acp::ConfigOptions::of(*answer);
}

rt::Task<Result<acp::ConfigOptions>> set_model(std::shared_ptr<FxSession> session, Model model, LadderSink ladder)
{
    auto current = session->provider();
    // A provider not yet known compares unequal to any name, so it is set as well. An empty
    // model.provider skips the switch.
    if (!model.provider.empty() && current != model.provider) {
        auto switched = co_await set_config(session, "provider", model.provider);
        if (!switched)
            co_return std::move(switched).error();
        // Noted at once, because the model request below may still fail; the session then already
        // knows its new provider, and a retry does not switch again.
        note_config(*session, *switched, std::nullopt, ladder);
    }
    co_return co_await set_config(session, "model", model.arg.empty() ? model.id.text : model.arg);
}

rt::Task<Result<acp::ConfigOptions>> set_effort(std::shared_ptr<FxSession> session, Effort effort)
{
    // Refuses without asking fx when the known ladder lacks the effort, an empty ladder included.
    // With no ladder known, the request goes out and fx decides.
    if (auto ladder = session->efforts()) {
        if (std::find(ladder->begin(), ladder->end(), effort) == ladder->end())
            co_return Fail(effort_refusal(*session, effort));
    }
    co_return co_await set_config(session, "effort", std::string(effort::name(effort)));
}

std::string mode_id(ApprovalPolicy mode, acp::Modes const& modes)
{
    switch (mode) {
    case ApprovalPolicy::Plan:
        return modes.pick({ "ask", "plan", "default" });
    case ApprovalPolicy::Manual:
        return modes.pick({ "ask", "default" });
    case ApprovalPolicy::Auto:
        return modes.pick({ "code", "acceptEdits" });
    case ApprovalPolicy::DontAsk:
        return modes.pick({ "code", "dontAsk", "acceptEdits" });
    case ApprovalPolicy::BypassPermissions:
        return modes.pick({ "code", "bypassPermissions", "acceptEdits" });
    }
    // Reached only by a value outside the enumerators, since each case above returns.
    return "code";
}

rt::Task<Result<void>> set_mode(std::shared_ptr<FxSession> session, ApprovalPolicy mode)
{
    auto id = mode_id(mode, session->modes);
    // Recorded before the request is sent, so whatever arrives during the await finds the asked
    // mode in place.
    session->mode_state.asked(id);
    co_return co_await acp::set_session_mode(session->client, session->session_id, std::move(id));
}

Result<void> cancel(FxSession const& session)
{
    return acp::cancel_session(session.client, session.session_id);
}

// The text comes first and the preamble follows in its own tag: "hi" with "be brief" gives "hi", a
// blank line, then the opening tag, "be brief" and the closing tag on a line each.
std::string with_preamble(std::string_view text, std::string_view preamble)
{
    std::string out(text);
    out += "\n\n<";
    out += PREAMBLE_TAG;
    out += ">\n";
    out += preamble;
    out += "\n</";
    out += PREAMBLE_TAG;
    out += ">";
    return out;
}

Result<void> send_prompt(FxSession& session, std::string text, std::string_view preamble)
{
    bool fresh = session.fresh->load();
    if (fresh)
        text = with_preamble(text, preamble);
    nlohmann::json params = { { "prompt", text_prompt(std::move(text)) }, { "sessionId", session.session_id } };
    // The slot is set before the request can be answered: the reader matches
    // the answer against it.
    std::lock_guard lock(session.mutex);
    auto id = session.client.request_detached("session/prompt", json::Json(std::move(params)));
    if (!id)
        return std::move(id).error();
    session.prompt_id = *id;
    // Cleared only once the request has gone out. After a failed send the next prompt still
    // carries the preamble.
    if (fresh)
        session.fresh->store(false);
    return Ok();
}

} // namespace tolk::harness::fx

namespace tolk::harness::fx::models {

namespace {

// Covers the whole read, change and replace in write_setting. Without it, two threads setting
// different keys could both start from the old file and the later rename would drop the other's
// key; they would also share one temporary file, whose name differs only by process.
std::mutex SETTINGS_LOCK;

} // namespace

namespace {

// A settings file that is a link (a dotfiles checkout) is written where it
// points: replacing the link itself would cut it off and leave its target
// with the old settings. Links are followed as the kernel does, up to its
// own limit; a loop is left to the read below to report.
fs::path through_links(fs::path path)
{
    constexpr int MAX_LINKS = 40;
    for (int i = 0; i < MAX_LINKS; ++i) {
        std::error_code ec;
        // A path that does not exist also ends the loop, which lets write_setting create a new
        // file there.
        if (!fs::is_symlink(fs::symlink_status(path, ec)))
            break;
        auto target = fs::read_symlink(path, ec);
        if (ec)
            break;
        // A relative target counts from the link's own directory: /h/.fx/settings.json pointing to
        // ../dot/s.json gives /h/.fx/../dot/s.json.
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return path.lexically_normal();
}

} // namespace

// Changes one key and keeps the others, by writing a full copy beside the file and renaming it
// over the old one. Every failure before the rename leaves the old file untouched.
Result<void> write_setting(fs::path const& link, std::string const& key, json::Json value)
{
    std::lock_guard lock(SETTINGS_LOCK);
    fs::path const path = through_links(link);
    // The file holds fx's provider keys: the copy that replaces it keeps its
    // mode, and a new one is the owner's alone.
    mode_t mode = 0600;
    if (struct stat st {}; ::stat(path.c_str(), &st) == 0)
        mode = st.st_mode & 07777;
    auto text = read_whole_file(path.native());
    if (!text)
        return std::move(text).error().context("reading fx settings");
    nlohmann::json settings = nlohmann::json::object();
    // No text or empty text starts from an empty object. Text that does not parse is an error, so
    // a damaged file is not replaced by one holding a single key.
    if (*text && !(*text)->empty()) {
        auto parsed = json::Json::parse(**text);
        if (!parsed)
            return std::move(parsed).error().context("parsing fx settings");
        settings = parsed->get();
    }
    if (!settings.is_object())
        return Fail("fx settings is not an object");
    settings[key] = value.get();
    auto dir = path.parent_path();
    if (dir.empty())
        return Fail("fx settings has no parent dir");
    std::error_code ec;
    fs::create_directories(dir, ec);
    // In the same directory as the target, because rename cannot cross file systems.
    auto temp = dir / ("." + path.filename().native() + ".tolk." + std::to_string(::getpid()));
    // Callers build the Fail before this body runs, so unlink cannot overwrite the errno it
    // reports.
    auto failed = [&](Fail fail, char const* what) -> Result<void> {
        ::unlink(temp.c_str());
        return std::move(fail).context(what);
    };
    Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!out)
        return failed(Fail::os_errno(), "writing fx settings");
    // fchmod, not the open's mode: the file creation mask must not narrow it.
    if (::fchmod(out.get(), mode) != 0)
        return failed(Fail::os_errno(), "writing fx settings");
    if (auto written = write_all(out.get(), json::Json(settings).dump_pretty() + "\n"); !written)
        return failed(std::move(written).error(), "writing fx settings");
    // Closed explicitly because some file systems report a write error only here, and it must be
    // known before the old file is replaced.
    if (auto closed = out.close(); !closed)
        return failed(std::move(closed).error(), "writing fx settings");
    // The rename is atomic: a reader opening the path gets either the old file or the complete new
    // one.
    if (::rename(temp.c_str(), path.c_str()) != 0)
        return failed(Fail::os_errno(), "replacing fx settings");
    return {};
}

} // namespace tolk::harness::fx::models
