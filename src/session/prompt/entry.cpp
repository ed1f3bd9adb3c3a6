// The first phase of every prompt and the outcome's JSON form.
#include "session/prompt_entry.h"

#include "agents/accounts.h"
#include "events/agent_traits.h"
#include "session/agent.h"
#include "issues/issues.h"
#include "session/harness_text.h"
#include "store/home.h"

#include <algorithm>

namespace tolk::session {

namespace {

std::optional<Effort> effective_effort(std::optional<Model> const& model, std::optional<Effort> asked)
{
    if (!model || model->efforts.empty())
        return std::nullopt;
    if (!asked)
        return model->defaultEffort;
    if (std::find(model->efforts.begin(), model->efforts.end(), *asked) != model->efforts.end())
        return asked;
    return model->defaultEffort;
}

bool effective_fast(Harness harness, std::optional<Model> const& model, bool asked)
{
    auto rule = events::traits(harness).fast;
    if (!asked || rule == events::FastRule::Never)
        return false;
    if (model)
        return model->supportsFast;
    return rule == events::FastRule::ModelSaysOrOn;
}

} // namespace

Result<Prepared> prepare(SendRequest const& request)
{
    Prepared prepared;
    ModelId id(request.model);
    // Only Claude Code (and a harness this build does not know) is looked
    // up here; the other harnesses' model lists come with their harnesses.
    prepared.model = events::models::find_model(id);
    if (!prepared.model)
        return Fail("unknown model " + request.model);
    if (!request.model.empty() && !events::models::runs_on(id, request.harness))
        return Fail(prepared.model->label + " is not a " + session::label(request.harness) + " model");
    prepared.effort = effective_effort(prepared.model, request.effort);
    prepared.fast = effective_fast(request.harness, prepared.model, request.fast);
    return prepared;
}

// An agent that lists its own models: a model it does not list leaves the
// prompt without model and effort; the built-in models of other agents are refused.
rt::Task<Result<Prepared>> prepare_listed(SendRequest const& request)
{
    Prepared prepared;
    ModelId id(request.model);
    // Only a built-in model of another agent is refused: a listing may hold
    // models no built-in list knows.
    bool foreign = id.empty() || events::models::find_model(id);
    if (!request.model.empty() && foreign && !events::models::runs_on(id, request.harness))
        co_return Fail(request.model + " is not a " + session::label(request.harness) + " model");
    if (!request.model.empty()) {
        // The listing, finding the program included, is the first of the
        // send's waits on the agent's program, all within one bound (a codex
        // that never answers costs its "--help" probe and its listing's
        // bound). Late, it runs on: it still fills the caches.
        auto asked = std::chrono::steady_clock::now();
        auto listing = rt::spawn_join(agent_ops(request.harness).find_model(request.model));
        auto found = co_await rt::timeout(agents::answer_limit(), listing.join());
        if (found)
            prepared.model = std::move(*found);
        prepared.answer_spent = std::chrono::steady_clock::now() - asked;
    }
    prepared.effort = effective_effort(prepared.model, request.effort);
    prepared.fast = effective_fast(request.harness, prepared.model, request.fast);
    co_return prepared;
}

rt::Task<ExpandedTags> expand_tags(std::string prompt, std::vector<std::string> named, issues::TypedTags typed)
{
    auto expanded = co_await issues::expand_tags(std::move(prompt), std::move(named), typed);
    co_return ExpandedTags {
        .prompt = std::move(expanded.text),
        .prompt_refs = std::move(expanded.issues),
        .to_link = std::move(expanded.link),
    };
}

rt::Task<Result<SendOutcome>> send_msg(SendRequest request)
{
    // Before any lookup or launch: the id becomes claude's `--session-id` or
    // `--resume` value, where "--" would read as an option.
    if (auto checked = store::check_session_id(request.session_id); !checked)
        co_return std::move(checked).error();
    // An unrecognised harness goes on to the launch, which says to update.
    if (request.harness.recognized() && !events::traits(request.harness).sessions)
        co_return sessions_not_in_this_build(request.harness);
    // Prompts to one session go to it in the order they arrived: with the
    // window's calls run in parallel, a later prompt's task may get here
    // first, and it would be delivered while the earlier one queued behind it.
    if (request.arrival != 0)
        co_await prompts_handed_over(request.session_id, request.arrival);
    // A new session's slot is held from here to its agent's install: a Stop
    // or a follow-up sent while it is being prepared and started waits for
    // the agent instead of finding no session (or starting a second one).
    auto slot = co_await manager().slot(request.session_id);
    auto seen = deletions_seen(*slot);
    if (auto refused = refused_prompt(*slot, seen, request.session_id))
        co_return std::move(*refused);
    // Before anything is made or started: two processes on one home would
    // run two agents on one conversation.
    auto claim = claim_for_prompt(request.session_id);
    if (!claim)
        co_return std::move(claim).error();
    std::optional<std::pair<SlotRef, rt::AsyncMutex::Guard>> held;
    if (request.is_new_session) {
        auto guard = co_await slot->mutex.lock();
        if (auto refused = refused_prompt(*slot, seen, request.session_id))
            co_return std::move(*refused);
        held.emplace(slot, std::move(guard));
    }
    bool listed = request.harness.recognized() && agent_ops(request.harness).find_model;
    Result<Prepared> prepared = Fail("no model looked up");
    if (listed)
        prepared = co_await prepare_listed(request);
    else
        prepared = prepare(request);
    if (!prepared)
        co_return std::move(prepared).error();
    prepared->tags = co_await session::expand_tags(request.prompt, request.issues, request.typed_tags);
    if (held)
        co_return co_await start_new_session(std::move(request), std::move(*prepared), std::move(held->first),
            std::move(held->second));
    co_return co_await prompt_live_session(std::move(request), std::move(*prepared), std::move(slot), seen);
}

} // namespace tolk::session

namespace tolk::json {

void Codec<session::SendOutcome>::encode(Writer& w, session::SendOutcome const& outcome)
{
    w.begin_object();
    w.key("snapshot");
    write(w, outcome.snapshot);
    w.key("queued");
    if (outcome.queued) {
        auto const& q = *outcome.queued;
        w.begin_object();
        w.key("id");
        w.string(q.id);
        w.key("sessionId");
        w.string(q.sessionId);
        w.key("text");
        w.string(q.text);
        w.key("attachmentPaths");
        write(w, q.attachmentPaths);
        w.end_object();
    } else {
        w.null();
    }
    w.key("issues");
    write(w, outcome.issues);
    w.end_object();
}

} // namespace tolk::json
