#pragma once
// The registry of live sessions: one slot per session id touched in this
// run, each slot holding at most one live Session. Slots are never removed,
// only emptied, so every reference handed out keeps pointing at the one
// slot of its id. The manager lock is held only for the map access.
//
//   auto slot = co_await manager().slot(id);
//   auto guard = co_await slot->mutex.lock();
//   if (slot->session) ...
#include "session/session.h"

#include "base/fd.h"
#include "store/owner.h"

#include <atomic>
#include <cstdint>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace tolk::session {

struct Slot {
    rt::AsyncMutex mutex;
    std::optional<Session> session; // guarded by mutex
    // Shared with the inputs of the agents started for this id, also before
    // one sits in `session` (a new session's first prompt).
    std::shared_ptr<StalledWrites> stalls = std::make_shared<StalledWrites>();
    // Deletions and worktree removals running for the id, and deletions
    // finished: a prompt that meets one is refused, or it would start an
    // agent the deletion leaves running (or one inside the folder being
    // removed). Read without the lock: a prompt checks on entry too.
    std::atomic<int> deleting { 0 };
    std::atomic<int> moving { 0 };
    std::atomic<std::uint64_t> deletions { 0 };
};
using SlotRef = std::shared_ptr<Slot>;

enum class Leaving {
    Deleted,
    WorktreeRemoved,
};

// Marks a slot for as long as it lives: prompts to the id are refused.
class LeavingMark {
public:
    LeavingMark(SlotRef slot, Leaving why);
    ~LeavingMark();
    LeavingMark(LeavingMark const&) = delete;
    LeavingMark& operator=(LeavingMark const&) = delete;
    // The deletion went through: a prompt that entered before it is refused
    // even once the mark is gone.
    void deleted();

private:
    SlotRef slot;
    Leaving why;
};

// What a prompt notes on entry, before it may wait for the slot.
std::uint64_t deletions_seen(Slot const& slot);
// Why a prompt to this slot is refused now: a deletion or worktree removal
// runs, or a deletion finished since `seen` was taken.
std::optional<Fail> refused_prompt(Slot const& slot, std::uint64_t seen, std::string const& id);
// A hold of the id's claim for a prompt on its way (store::claim_session):
// a second process on the home refuses a prompt to a session another one
// runs ("this session is running in another Tolk process (pid N)"). The
// agent it starts holds the claim from then on, and lets it go with its end.
Result<store::SessionClaim> claim_for_prompt(std::string const& id);
// What a request for the id's live agent (a stop, an answer) says when this
// process runs none: the process that runs it, or "no running session".
Fail no_running_session(std::string const& id);

// Whether killing an agent for a stalled write reaches its descendants.
enum class Descendants {
    Spared,
    Killed,
};

// The slot's lock for a stop request, never queued behind a stalled write:
// when a write to one of the id's agents stalls first, that agent is killed
// (its writer then fails and lets go), then the lock is taken.
rt::Task<rt::AsyncMutex::Guard> lock_for_stop(SlotRef slot, Descendants descendants);
// Returns once an agent of the id was killed because a write to it stalled.
rt::Task<void> kill_when_stalled(std::shared_ptr<StalledWrites> stalls, Descendants descendants);

// A prompt the dispatcher took for `id` and has not yet handed to its agent
// (or refused), for as long as the mark lives: a stop sent right behind it
// waits for it (prompts_handed_over), or the stop would find no turn and
// the whole answer would run. `arrival` is its place among the arrivals.
struct PromptUnderway {
    std::string id;
    std::uint64_t arrival = 0;
    PromptUnderway(std::string id, std::uint64_t arrival);
    ~PromptUnderway();
    PromptUnderway(PromptUnderway const&) = delete;
    PromptUnderway& operator=(PromptUnderway const&) = delete;
};
std::shared_ptr<PromptUnderway> prompt_underway(std::string id);
// Returns once no prompt of `id` that arrived before `arrival` is underway;
// later ones do not hold it, however many come. Cancellable.
rt::Task<void> prompts_handed_over(std::string id, std::uint64_t arrival);

class SessionManager {
public:
    // Found or created empty. Never fails.
    rt::Task<SlotRef> slot(std::string id);
    // Creates nothing.
    rt::Task<std::optional<SlotRef>> existing(std::string id);
    // Empties the slot and hands its session over, to be stopped; none when
    // empty or absent. Locks as lock_for_stop does.
    rt::Task<std::optional<Session>> take(std::string id, Descendants descendants);
    // take, close the turn it runs (end_stopped_turn), stop the agent with
    // its descendants, close the session's browser.
    rt::Task<Result<void>> settle(std::string id, StopReason why = StopReason::Settled);
    // The end of the process: every live agent, all at once, taken and sent
    // SIGTERM with everything it started; up to `grace` for them to leave,
    // SIGKILL to what is left, then the usual stop (Session::kill_tree).
    // Returns once all are done.
    rt::Task<void> stop_all(std::chrono::steady_clock::duration grace);

private:
    rt::AsyncMutex lock;
    std::unordered_map<std::string, SlotRef> slots; // guarded by lock
};

// The one manager of the process.
SessionManager& manager();

} // namespace tolk::session
