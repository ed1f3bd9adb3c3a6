#include "harness/stderr_drain.h"

#include "base/utf8.h"

#include <cstdio>

namespace tolk::harness {

rt::Task<Result<void>> read_stderr(Harness harness, rt::proc::PipeReader stderr_pipe)
{
    std::string prefix = "[" + std::string(harness.wire_name()) + " stderr] ";
    rt::proc::LineReader lines(std::move(stderr_pipe), rt::proc::LineText::Lossy);
    for (;;) {
        auto next = co_await lines.next();
        if (!next)
            co_return std::move(next).error();
        if (!*next)
            co_return Ok {};
        if (is_white_space_only(**next))
            continue;
        // One call per line, so lines of concurrent drains interleave only whole.
        auto line = prefix + **next + '\n';
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
}

} // namespace tolk::harness
