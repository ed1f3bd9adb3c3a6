#pragma once
// A run of lines an agent prints that cannot be read (a flood of log text on
// stdout), recorded as one: its first line at once, then, when a readable
// line or the end of the output ends the run, one record of how many more
// there were, with the last of them. A record per line cost about 130 µs of
// CPU and 120 bytes of stderr each, and the turn's real lines waited.
//
//   harness::UnreadableRun unreadable;
//   if (!parsed) { co_await unreadable.add(hooks.record_failure, "parse", detail, raw); continue; }
//   co_await unreadable.end(hooks.record_failure);
#include "rt/async.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tolk::harness::rpc {

// record_failure(stage, detail, raw line), as the readers' hooks take it.
using RecordFailure = std::function<rt::Task<void>(std::string stage, std::string detail, std::string raw)>;

// Why a turn ended whose closing line (a result, a turn/completed) did not
// read and carried no error of its own: such a line still ends the turn.
inline constexpr std::string_view UNREADABLE_TURN_END = "the agent's turn ended with a line Tolk could not read";

// The last line of a run is kept this far: a run's memory stays bounded.
constexpr std::size_t UNREADABLE_KEPT_BYTES = 4096;

class UnreadableRun {
public:
    // Records the run's first line, counts the others.
    rt::Task<void> add(RecordFailure const& record, std::string stage, std::string detail, std::string raw);
    // Ends the run: "<n> more unreadable lines" with the last of them, when
    // there were more than the first.
    rt::Task<void> end(RecordFailure const& record);
    bool open() const { return m_open; }
    std::uint64_t more() const { return m_more; }

private:
    bool m_open = false;
    std::uint64_t m_more = 0;
    std::string m_stage;
    std::string m_last;
};

} // namespace tolk::harness::rpc
