#pragma once
// The drain of an agent's stderr, the same for every harness.
//
//   auto drained = co_await harness::read_stderr(HarnessKind::Pi, std::move(*child.take_stderr()));
//   if (!drained) std::cerr << "Failed to read pi stderr: " << drained.error().chain() << '\n';
#include "base/fail.h"
#include "events/harness.h"
#include "rt/async.h"
#include "rt/child.h"

namespace tolk::harness {

// Echoes each non-blank stderr line as "[<wire name> stderr] <line>" until
// the child closes the stream. Bytes that are not UTF-8 are replaced, never
// fatal, so a chatty agent never blocks on a full pipe; only a failed read
// ends the drain early.
rt::Task<Result<void>> read_stderr(Harness harness, rt::proc::PipeReader stderr_pipe);

} // namespace tolk::harness
