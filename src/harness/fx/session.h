#pragma once
// The fx transport: the Agent Client Protocol client of one fx process,
// the id under which fx knows the conversation, and the small slots through
// which the application learns fx's configuration and keeps the controls
// fx takes only between turns.
//
//   auto opened = co_await harness::fx::open_session(client, work_dir, resume, servers);
//   auto fx = std::make_shared<harness::fx::FxSession>(client, opened->session_id, fresh);
//   auto set = co_await harness::fx::set_mode(fx, ApprovalPolicy::Plan);   // "ask"
#include "base/fail.h"
#include "events/models.h"
#include "events/permission_mode.h"
#include "harness/acp/updates.h"
#include "harness/rpc/client.h"
#include "json/json.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tolk::harness::fx {

// What fx is to take before its next turn.
struct DeferredControls {
    std::optional<Model> model;
    ApprovalPolicy permission_mode = ApprovalPolicy::Manual;
    std::optional<Effort> effort;
};

// What fx took since it was last asked; each only when it changed.
struct AppliedControls {
    std::optional<std::string> model_id;
    std::optional<ApprovalPolicy> permission_mode;
    std::optional<Effort> effort;
};

struct FxSession {
    FxSession(harness::rpc::RpcClient client, std::string session_id, std::shared_ptr<std::atomic<bool>> fresh)
        : client(std::move(client)), session_id(std::move(session_id)), fresh(std::move(fresh))
    {
    }

    harness::rpc::RpcClient client;
    std::string session_id; // fx's own id of the conversation
    acp::Modes modes; // as the opening answer advertised them; set before the session is shared
    // Set while the next prompt is to carry the application's preamble.
    std::shared_ptr<std::atomic<bool>> fresh;
    // The mode fx runs in, which it may switch itself.
    acp::ModeState mode_state;

    // Replaces any earlier deferral.
    void defer_controls(std::optional<Model> model, ApprovalPolicy permission_mode, std::optional<Effort> effort);
    std::optional<DeferredControls> take_deferred();
    // Merges what fx applied: each field given replaces the stored one.
    void record_applied(AppliedControls applied);
    std::optional<AppliedControls> take_applied();

    std::optional<std::vector<Effort>> efforts() const;
    std::optional<std::string> provider() const;
    std::optional<std::string> landed() const;

    // The JSON-RPC id of the "session/prompt" request in flight.
    void set_prompt_id(std::int64_t id);
    std::optional<acp::AgentUpdate> prompt_answer(std::string_view line);

    // Each slot's lock is held only for a copy, a swap or a merge.
    mutable std::mutex mutex;
    std::optional<std::vector<Effort>> effort_ladder; // guarded by mutex
    std::optional<std::string> provider_slot;        // guarded by mutex
    std::optional<std::string> landed_model;         // guarded by mutex
    std::optional<std::int64_t> prompt_id;           // guarded by mutex

private:
    std::optional<DeferredControls> deferred; // guarded by mutex
    std::optional<AppliedControls> applied;   // guarded by mutex
};

struct OpenedSession {
    std::string session_id;
    acp::ConfigOptions config_options;
    acp::Modes modes;
};

// The MCP server entries handed to fx, and why fx refused one.
using ServerList = std::vector<json::Json>;

// After "initialize" (acp::initialize): "session/new" for a new conversation, else
// "session/resume" of `resume`, fx's own id of the conversation; each
// carries the MCP servers, less any fx refuses.
rt::Task<Result<OpenedSession>> open_session(harness::rpc::RpcClient client, std::filesystem::path work_dir,
    std::optional<std::string> resume, ServerList servers);

// The position of the server an fx error names between single quotes.
std::optional<std::size_t> refused_server(ServerList const& servers, std::string_view message);

// Learns the effort ladder, provider and landed model from an answer's
// options. `ladder_changed` is told the model and its reading (null when
// fx offers no effort option).
struct LadderReading {
    std::vector<Effort> model_rungs;
    std::vector<Effort> all_rungs;
};
using LadderSink = std::function<void(std::string const& model, std::optional<LadderReading> reading)>;
void note_config(FxSession& session, acp::ConfigOptions const& options, std::optional<Effort> effort,
    LadderSink const& ladder = {});

// The texts of an option's choices as efforts, unknown ones dropped.
std::vector<Effort> rungs(std::vector<std::string> const& texts);

// The landed model; "unknown" reads as the empty text.
std::optional<std::string> landed_model(FxSession const& session);
std::string effort_refusal(FxSession const& session, Effort effort);

rt::Task<Result<acp::ConfigOptions>> set_config(std::shared_ptr<FxSession> session, std::string config_id,
    std::string value);
// The provider first when the model names another one; then the model.
rt::Task<Result<acp::ConfigOptions>> set_model(std::shared_ptr<FxSession> session, Model model,
    LadderSink ladder = {});
// Refused without a word to fx when the known ladder lacks the effort.
rt::Task<Result<acp::ConfigOptions>> set_effort(std::shared_ptr<FxSession> session, Effort effort);
// "ask" for plan and manual, "code" otherwise.
rt::Task<Result<void>> set_mode(std::shared_ptr<FxSession> session, ApprovalPolicy mode);
// fx's own ids, or the nearest ones the agent advertises.
std::string mode_id(ApprovalPolicy mode, acp::Modes const& modes = {});

// "session/cancel"; the turn's end arrives as the prompt's answer.
Result<void> cancel(FxSession const& session);

// The user's text, then the preamble in its tag.
std::string with_preamble(std::string_view text, std::string_view preamble);

// "session/prompt" with the text, its id kept in the prompt slot; the
// preamble goes with it while the session is fresh.
Result<void> send_prompt(FxSession& session, std::string text, std::string_view preamble);

} // namespace tolk::harness::fx

namespace tolk::harness::fx::models {

// Sets `key` in fx's settings file (~/.fx/settings.json), keeping every
// other key; a temporary file beside it renamed into place, under a
// process-wide lock.
Result<void> write_setting(std::filesystem::path const& path, std::string const& key, json::Json value);

} // namespace tolk::harness::fx::models
