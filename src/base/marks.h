#pragma once
// Start-up marks for the start-up benchmark: with TOLK_STARTUP_MARKS naming
// a file, each mark appends "<CLOCK_MONOTONIC microseconds> <what>" as a
// line, so the benchmark can place each stage on its own clock. Without the
// variable a mark costs one branch.
#include <string_view>

namespace tolk::base {

// Only the first marks are written: the benchmark reads start-up alone.
constexpr int STARTUP_MARKS_KEPT = 400;

void startup_mark(std::string_view what);

} // namespace tolk::base
