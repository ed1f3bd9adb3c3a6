#pragma once
// The Grok transport: the Agent Client Protocol client of one `grok agent
// stdio` process, Grok's id of the conversation and the prompt request in
// flight; Grok's configuration requests, its models from the handshake, and
// the answers to its questions.
//
//   auto opened = co_await grok::open_session(client, work_dir, grok::Opening::New, std::nullopt);
//   auto session = std::make_shared<grok::GrokSession>(client, opened->session_id);
//   co_await grok::set_model(session, model, fast);
#include "base/fail.h"
#include "events/models.h"
#include "events/permission_mode.h"
#include "events/probe_cache.h"
#include "harness/acp/updates.h"
#include "harness/rpc/client.h"
#include "json/json.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tolk::harness::grok {

// What Grok's child gets besides the session's own variables: the session's
// folder is the user's choice already, and an update mid-session would
// replace the program under the running agent.
inline constexpr std::pair<std::string_view, std::string_view> CHILD_ENV[] = {
    { "GROK_FOLDER_TRUST", "1" },
    { "GROK_DISABLE_AUTOUPDATER", "1" },
};
// `grok agent --no-leader stdio`: the Agent Client Protocol on stdin and stdout.
std::vector<std::string> acp_args();

struct GrokSession {
    GrokSession(harness::rpc::RpcClient client, std::string session_id)
        : client(std::move(client)), session_id(std::move(session_id))
    {
    }

    harness::rpc::RpcClient client;
    std::string session_id; // Grok's own id of the conversation
    // What the opening answer advertised; set before the session is shared.
    acp::Modes modes;
    std::string model_config = "model";
    // The agent's effort option ("thought_level") and its choices; none
    // when it advertises none, and then no effort is sent.
    std::optional<std::string> effort_config;
    std::vector<std::string> effort_choices;
    // The mode Grok runs in, which it may switch itself.
    acp::ModeState mode_state;
    void note_opening(json::Json const& result);

    void set_prompt_id(std::int64_t id);
    std::optional<acp::AgentUpdate> prompt_answer(std::string_view line);

    mutable std::mutex mutex;
    std::optional<std::int64_t> prompt_id; // guarded by mutex
};

enum class Opening : std::uint8_t { New, Resume, Fork };

struct OpenedSession {
    std::string session_id;
    json::Json result; // the whole answer, for its model state
};

// The MCP server entries handed to Grok.
using ServerList = std::vector<json::Json>;

// After "initialize" (acp::initialize): "session/new", "session/load" of `source` (Resume) or
// "session/fork" of `source` (Fork); each carries the MCP servers, less
// any Grok refuses.
rt::Task<Result<OpenedSession>> open_session(harness::rpc::RpcClient client, std::filesystem::path work_dir,
    Opening opening, std::optional<std::string> source, ServerList servers = {});

rt::Task<Result<json::Json>> set_config(std::shared_ptr<GrokSession> session, std::string config_id,
    std::string value);
// The model's argument, or its fast variant when fast is asked and listed.
rt::Task<Result<void>> set_model(std::shared_ptr<GrokSession> session, Model model, bool fast);
std::string model_arg(Model const& model, bool fast);
// Why `model` cannot take `effort`: none when it lists that effort, or no
// efforts at all (then Grok is asked unchecked).
std::optional<std::string> effort_refusal(Model const& model, Effort effort);
// Refused as above before anything is sent, for the model the session runs
// (none when Grok does not list it), and when the agent advertises no effort
// option or not this choice; otherwise the advertised option is set.
rt::Task<Result<void>> set_effort(std::shared_ptr<GrokSession> session, Effort effort, std::optional<Model> model);
// "ask" for plan and manual, "code" otherwise, as for fx.
rt::Task<Result<void>> set_mode(std::shared_ptr<GrokSession> session, ApprovalPolicy mode);
Result<void> cancel(GrokSession const& session);
// "session/prompt" with the text; its id goes into the prompt slot.
Result<void> send_prompt(GrokSession& session, std::string text);
// "_x.ai/interject": the text joins the running turn, whose prompt request
// keeps the slot (its answer still ends the turn). The result is dropped.
rt::Task<Result<void>> interject(std::shared_ptr<GrokSession> session, std::string text);

// The answer to a question dialog.
json::Json question_answer(std::map<std::string, std::string> const& answers);

// The questions of a "session/request_input" request.
struct QuestionRequest {
    std::string toolCallId;
    std::vector<Question> questions;
};
Result<QuestionRequest> read_question_request(json::Json const& params);

// Where Grok filed a conversation: its store ($GROK_HOME/sessions, else
// ~/.grok/sessions) keeps one folder per working directory, named by the
// directory percent-encoded, holding an entry per conversation (the id, or
// the id and an extension). None when no folder holds it.
Result<std::optional<std::filesystem::path>> stored_cwd(std::string_view conversation_id);
// "%2Fhome%2Fme" -> "/home/me"; a stray "%" stays as it is.
std::string percent_decoded(std::string_view name);

} // namespace tolk::harness::grok

namespace tolk::harness::grok::models {

// The models an answer's "models" state lists ({"availableModels":[{"modelId","name"}]}),
// each offering the efforts of the answer's effort option (none without one).
std::vector<Model> from_state(json::Json const& result);
// The built-in list, when Grok cannot be asked.
std::vector<Model> fallback();
bool in_picker(Model const& model);

// Never expires while the application runs.
ProbeCache<std::vector<Model>>& cache();

// How long one handshake may take unless the caller bounds it.
constexpr std::chrono::seconds HANDSHAKE_LIMIT { 15 };

// The listing: cached, else one handshake with `program` within `limit`,
// else the fallback.
rt::Task<std::vector<Model>> all(std::string program, std::vector<std::pair<std::string, std::string>> env,
    std::chrono::steady_clock::duration limit = HANDSHAKE_LIMIT);
std::optional<Model> find(std::vector<Model> const& models, std::string_view id);

} // namespace tolk::harness::grok::models
