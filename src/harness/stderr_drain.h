#pragma once
// The drain of an agent's stderr, the same for every harness.
//
//   auto drained = co_await harness::read_stderr(HarnessKind::Pi, std::move(*child.take_stderr()));
//   if (!drained) std::cerr << "Failed to read pi stderr: " << drained.error().chain() << '\n';
#include "base/fail.h"
#include "base/redact.h"
#include "events/harness.h"
#include "rt/async.h"
#include "rt/child.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tolk::harness {

// The one redaction lives in base; its callers here name it as before.
using tolk::KeyBlocks;
using tolk::redact_secrets;
using tolk::redactions_run;
using tolk::STDERR_REDACT_BYTES;

// An agent that exits at once says why only on stderr ("Error: Can only use
// --worktree in a git repository ..."); the session's error quotes its last
// lines. A few lines carry the cause; a longer tail is a stack dump.
constexpr std::size_t STDERR_TAIL_LINES = 6;
// One line of that quote at most: a minified stack frame can run to tens of
// kilobytes, and the error row is read by a person.
constexpr std::size_t STDERR_TAIL_LINE_BYTES = 300;

// The relay of an agent's stderr to ours is bounded: one agent flooding it
// (megabytes a second) must not flood the application's own log. A start-up
// dump or a long stack trace still shows whole; beyond the burst, lines
// are dropped while the budget refills, and their count is shown instead.
constexpr std::size_t STDERR_RELAY_BURST_BYTES = 1 << 20;
constexpr std::size_t STDERR_RELAY_BYTES_PER_SECOND = 16 << 10;
// A line relayed is cut here: a minified bundle quoted in one line would
// take the whole budget.
constexpr std::size_t STDERR_RELAY_LINE_BYTES = 16 << 10;


// The last lines a drain read, for the session's error when the agent dies,
// redacted and cut when they are asked for. Shared between the drain and
// the stdout reader.
class StderrTail {
public:
    void add(std::string_view line);
    void close();
    bool closed() const;
    std::vector<std::string> lines() const;

private:
    struct Kept {
        std::string text; // at most STDERR_REDACT_BYTES of the line
        bool cut = false; // the line went on beyond `text`
        bool hidden = false; // inside a private key's block
    };
    mutable std::mutex mutex;
    std::deque<Kept> kept;
    bool done = false;
    KeyBlocks key_blocks;
};

// Echoes each non-blank stderr line as "[<wire name> stderr] <line>", its
// secrets redacted as the tail's are, until
// the child closes the stream, within the relay's budget: lines beyond it
// are counted in one "[<wire name> stderr] … <n> lines not shown" line.
// Bytes that are not UTF-8 are replaced, never fatal, so a chatty agent
// never blocks on a full pipe; only a failed read ends the drain early.
// With a tail, each line also goes into it, and the tail is closed when the
// drain ends, however it ends.
rt::Task<Result<void>> read_stderr(Harness harness, rt::proc::PipeReader stderr_pipe,
    std::shared_ptr<StderrTail> tail = nullptr);

} // namespace tolk::harness
