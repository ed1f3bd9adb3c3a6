#include "harness/fx/session.h"

#include "json/nlohmann.h"

#include <fstream>
#include <sstream>
#include <system_error>
#include <unistd.h>

namespace tolk::harness::fx {

namespace fs = std::filesystem;

void FxSession::defer_controls(std::optional<Model> model, ApprovalPolicy permission_mode, std::optional<Effort> effort)
{
    std::lock_guard lock(mutex);
    deferred = DeferredControls { .model = std::move(model), .permission_mode = permission_mode, .effort = effort };
}

std::optional<DeferredControls> FxSession::take_deferred()
{
    std::lock_guard lock(mutex);
    return std::exchange(deferred, std::nullopt);
}

void FxSession::note_applied(AppliedControls a)
{
    std::lock_guard lock(mutex);
    if (!applied)
        applied.emplace();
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

rt::Task<Result<OpenedSession>> open_session(harness::rpc::RpcClient client, fs::path work_dir,
    std::optional<std::string> resume)
{
    nlohmann::json params = { { "cwd", work_dir.string() }, { "mcpServers", nlohmann::json::array() } };
    std::string method = "session/new";
    bool is_new_session = !resume;
    if (resume) {
        params["sessionId"] = *resume;
        method = "session/resume";
    }
    auto answer = co_await client.request(method, json::Json(std::move(params)));
    if (!answer)
        co_return std::move(answer).error();
    auto const& result = answer->get();
    OpenedSession opened;
    if (is_new_session) {
        auto id = result.is_object() ? result.find("sessionId") : result.end();
        if (!result.is_object() || id == result.end() || !id->is_string() || id->get<std::string>().empty())
            co_return Fail("session/new answered with no session id");
        opened.session_id = id->get<std::string>();
    } else {
        opened.session_id = std::move(*resume);
    }
    if (result.is_object())
        if (auto options = result.find("configOptions"); options != result.end())
            opened.config_options = json::Json(*options);
    co_return opened;
}

void note_config(FxSession& session, json::Json const& config_options, std::optional<Effort>)
{
    auto const& options = config_options.get();
    if (!options.is_array())
        return;
    std::lock_guard lock(session.mutex);
    for (auto const& option : options) {
        if (!option.is_object())
            continue;
        auto id = option.value("id", std::string());
        if (id == "provider" && option.contains("currentValue") && option["currentValue"].is_string())
            session.provider = option["currentValue"].get<std::string>();
        if (id == "effort" && option.contains("options") && option["options"].is_array()) {
            session.effort_ladder.clear();
            for (auto const& choice : option["options"])
                if (choice.is_object() && choice.contains("value") && choice["value"].is_string())
                    session.effort_ladder.push_back(choice["value"].get<std::string>());
        }
    }
}

rt::Task<Result<void>> set_model(std::shared_ptr<FxSession> session, Model model)
{
    nlohmann::json params = { { "modelId", model.arg.empty() ? model.id.text : model.arg },
        { "sessionId", session->session_id } };
    auto answer = co_await session->client.request("session/set_model", json::Json(std::move(params)));
    if (!answer)
        co_return std::move(answer).error();
    co_return Ok();
}

rt::Task<Result<json::Json>> set_effort(std::shared_ptr<FxSession> session, Effort effort)
{
    nlohmann::json params = { { "configId", "effort" }, { "sessionId", session->session_id },
        { "value", std::string(effort::name(effort)) } };
    auto answer = co_await session->client.request("session/set_config_option", json::Json(std::move(params)));
    if (!answer)
        co_return std::move(answer).error();
    auto const& result = answer->get();
    if (result.is_object())
        if (auto options = result.find("configOptions"); options != result.end())
            co_return json::Json(*options);
    co_return json::Json();
}

std::string_view mode_id(ApprovalPolicy mode)
{
    switch (mode) {
    case ApprovalPolicy::Plan:
    case ApprovalPolicy::Manual:
        return "ask";
    case ApprovalPolicy::Auto:
    case ApprovalPolicy::DontAsk:
    case ApprovalPolicy::BypassPermissions:
        return "code";
    }
    return "code";
}

rt::Task<Result<void>> set_mode(std::shared_ptr<FxSession> session, ApprovalPolicy mode)
{
    nlohmann::json params = { { "modeId", std::string(mode_id(mode)) }, { "sessionId", session->session_id } };
    auto answer = co_await session->client.request("session/set_mode", json::Json(std::move(params)));
    if (!answer)
        co_return std::move(answer).error();
    co_return Ok();
}

} // namespace tolk::harness::fx

namespace tolk::harness::fx::models {

namespace {

std::mutex SETTINGS_LOCK;

} // namespace

Result<void> write_setting(fs::path const& path, std::string const& key, json::Json value)
{
    std::lock_guard lock(SETTINGS_LOCK);
    nlohmann::json settings = nlohmann::json::object();
    std::error_code ec;
    if (fs::exists(path, ec)) {
        std::ifstream in(path, std::ios::binary);
        if (!in)
            return Fail::os_errno().context("reading fx settings");
        std::stringstream text;
        text << in.rdbuf();
        if (in.bad())
            return Fail::os_errno().context("reading fx settings");
        if (!text.str().empty()) {
            auto parsed = json::Json::parse(text.str());
            if (!parsed)
                return std::move(parsed).error().context("parsing fx settings");
            settings = parsed->get();
        }
    }
    if (!settings.is_object())
        return Fail("fx settings is not an object");
    settings[key] = value.get();
    auto dir = path.parent_path();
    if (dir.empty())
        return Fail("fx settings has no parent dir");
    fs::create_directories(dir, ec);
    auto temp = dir / ("settings.json.tmp-" + std::to_string(::getpid()));
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << json::Json(settings).dump_pretty() << '\n';
        out.close();
        if (!out)
            return Fail::os_errno().context("writing fx settings");
    }
    fs::rename(temp, path, ec);
    if (ec) {
        fs::remove(temp, ec);
        return Fail::os(ec.value()).context("replacing fx settings");
    }
    return {};
}

} // namespace tolk::harness::fx::models
