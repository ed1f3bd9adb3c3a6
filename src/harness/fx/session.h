#pragma once
// The fx transport: the Agent Client Protocol client of one fx process,
// the id under which fx knows the conversation, and the controls waiting
// for, or applied at, fx's next turn.
//
//   auto opened = co_await harness::fx::open_session(client, work_dir, resume);
//   auto fx = std::make_shared<harness::fx::FxSession>(client, opened->session_id, fresh);
//   auto set = co_await harness::fx::set_mode(*fx, ApprovalPolicy::Plan);   // "ask"
#include "base/fail.h"
#include "events/models.h"
#include "events/permission_mode.h"
#include "harness/rpc/client.h"
#include "json/json.h"

#include <atomic>
#include <filesystem>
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
    // Set while the conversation is fresh: the prompt then carries the
    // application's system prompt.
    std::shared_ptr<std::atomic<bool>> fresh;

    // Replaces any earlier deferral.
    void defer_controls(std::optional<Model> model, ApprovalPolicy permission_mode, std::optional<Effort> effort);
    std::optional<DeferredControls> take_deferred();
    // Records what fx applied (the reader, after a deferred switch).
    void note_applied(AppliedControls applied);
    std::optional<AppliedControls> take_applied();

    // Learned from fx's configuration options. Guarded by mutex.
    std::vector<std::string> effort_ladder;
    std::optional<std::string> provider;

    std::mutex mutex;

private:
    std::optional<DeferredControls> deferred; // guarded by mutex
    std::optional<AppliedControls> applied;   // guarded by mutex
};

struct OpenedSession {
    std::string session_id;
    json::Json config_options; // null when fx reported none
};

// "session/new" for a new conversation, else "session/resume" of `resume`,
// fx's own id of the conversation (the session keeps it in its index item).
rt::Task<Result<OpenedSession>> open_session(harness::rpc::RpcClient client, std::filesystem::path work_dir,
    std::optional<std::string> resume);

// Learns the effort ladder and provider from fx's configuration options.
void note_config(FxSession& session, json::Json const& config_options, std::optional<Effort> effort);

rt::Task<Result<void>> set_model(std::shared_ptr<FxSession> session, Model model);
// The configuration options fx answered with (null when none).
rt::Task<Result<json::Json>> set_effort(std::shared_ptr<FxSession> session, Effort effort);
// "ask" for plan and manual, "code" otherwise.
rt::Task<Result<void>> set_mode(std::shared_ptr<FxSession> session, ApprovalPolicy mode);
std::string_view mode_id(ApprovalPolicy mode);

} // namespace tolk::harness::fx

namespace tolk::harness::fx::models {

// Sets `key` in fx's settings file (~/.fx/settings.json), keeping every
// other key; a temporary file beside it renamed into place, under a
// process-wide lock.
Result<void> write_setting(std::filesystem::path const& path, std::string const& key, json::Json value);

} // namespace tolk::harness::fx::models
