#pragma once
// Session log appends that keep their order through failed writes. A line
// the log could not take (a full disk) is held in memory, every later line
// of its session queues behind it, and the held lines are retried, oldest
// first, until the log takes them: what the page was shown is what ends up
// in the file, in the same order.
//
//   auto kept = co_await store::append_in_order(id, std::move(event), store::OnFailure::Hold);
//   if (kept.began_holding) tell_the_page(*kept.error);
#include "base/fail.h"
#include "events/event.h"

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tolk::store {

// How long the held lines of a session wait before they are tried again.
inline constexpr std::chrono::milliseconds HELD_RETRY_INTERVAL { 1000 };

enum class OnFailure {
    Hold,   // keep the event behind the held ones and retry it
    Refuse, // give the event back unwritten: its caller fails instead
};

enum class LogState { Written, Held, Refused };

struct LogOutcome {
    LogState state = LogState::Written;
    // Why the event is not in the log (yet); none when written.
    std::optional<Fail> error;
    // Nothing was held for the session before this event.
    bool began_holding = false;
};

// Writes the session's held lines, then `event`. A failure holds `event`
// (and starts the retries) or refuses it, as `on_failure` says.
asio::awaitable<LogOutcome> append_in_order(std::string session_id, AgentEvent event, OnFailure on_failure);
// Tries the held lines once, in order; true when none is left.
asio::awaitable<bool> write_held(std::string session_id);
asio::awaitable<std::size_t> held_count(std::string session_id);
// Forgets a deleted session's held lines, so no retry brings its log back.
asio::awaitable<void> drop_held(std::string session_id);

// How many sessions hold lines their log has not taken yet. Any thread, no
// waiting: the quit prompt asks it.
std::size_t sessions_holding_lines();
// At exit: tries the held lines of every session once more; the ids of the
// sessions that still hold some.
asio::awaitable<std::vector<std::string>> write_all_held();

} // namespace tolk::store
