#pragma once
// Who owns a session: the one process of the home that may run its agent,
// by an flock on ~/.tolk/running/<id>.lock. The kernel lets it go when the
// process ends, a crash included, so no session stays locked. Every
// operation that would run, stop or remove a session's agent or its log
// asks here first.
//
//   auto claim = store::claim_session(id);   // refused while another process runs it
//   if (!claim) co_return std::move(claim).error();
//   ... // the flock is held while any hold of this process lives
#include "base/fail.h"

#include <cstddef>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>

namespace tolk::store {

// One hold of this process's claim on a session. The holds of one id share
// one flock, which goes with the last of them: the live agent holds one,
// and so does each operation that must not meet an agent of another
// process while it runs (a prompt on its way, a deletion, an archive).
class SessionClaim {
public:
    SessionClaim() = default;
    SessionClaim(SessionClaim&& other) noexcept;
    SessionClaim& operator=(SessionClaim&& other) noexcept;
    SessionClaim(SessionClaim const&) = delete;
    SessionClaim& operator=(SessionClaim const&) = delete;
    ~SessionClaim();

    explicit operator bool() const { return !session_id.empty(); }

private:
    friend Result<SessionClaim> claim_session(std::string const& session_id);
    explicit SessionClaim(std::string id) : session_id(std::move(id)) { }
    void release();
    std::string session_id;
};

// A hold of the id's claim: shared when this process holds it already,
// else taken. Fails with "this session is running in another Tolk process
// (pid N)" while another process holds it. Blocking (a few system calls).
Result<SessionClaim> claim_session(std::string const& session_id);

struct SessionOwner {
    enum class Kind {
        Nobody,
        ThisProcess,
        OtherProcess,
    };
    Kind kind = Kind::Nobody;
    // The other process, when the kernel names it.
    std::optional<pid_t> pid;
};
// Who holds the id's claim now. Creates no file.
SessionOwner session_owner(std::string const& session_id);
// Whether another process holds it.
bool session_claimed_elsewhere(std::string const& session_id);
// The refusal of an operation on a session another process runs.
Fail running_elsewhere(std::optional<pid_t> pid);
// Blocking: the claim file of a deleted session goes with it, unless
// another process holds it (this process's own hold, a deletion's, does
// not keep it).
void remove_session_claim(std::string const& session_id);
// Blocking, at start-up: the claim files no process holds (their sessions
// ended or were deleted); how many went. A claim made meanwhile is made
// again by its claimer (claim_session checks the file it locked is there).
std::size_t sweep_stale_claims();

} // namespace tolk::store
