#include "harness/stderr_drain.h"

#include "base/utf8.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <utility>

namespace tolk::harness {

void StderrTail::add(std::string_view line)
{
    // Only the few kept lines are ever searched for secrets, when shown: a
    // regex pass per line cost 64 s of a core for 100 MB of stderr.
    auto searched = utf8_prefix(line, STDERR_REDACT_BYTES);
    std::lock_guard lock(mutex);
    // A private key's body spans lines: what lies inside its block is known
    // only from the lines before, so it is marked as it comes.
    bool hidden = key_blocks.inside(line);
    if (kept.size() == STDERR_TAIL_LINES) {
        auto reused = std::move(kept.front());
        kept.pop_front();
        reused.text.assign(searched);
        reused.cut = searched.size() < line.size();
        reused.hidden = hidden;
        kept.push_back(std::move(reused));
        return;
    }
    kept.push_back({ std::string(searched), searched.size() < line.size(), hidden });
}

void StderrTail::close()
{
    std::lock_guard lock(mutex);
    done = true;
}

bool StderrTail::closed() const
{
    std::lock_guard lock(mutex);
    return done;
}

std::vector<std::string> StderrTail::lines() const
{
    std::vector<Kept> copied;
    {
        std::lock_guard lock(mutex);
        copied.assign(kept.begin(), kept.end());
    }
    std::vector<std::string> shown;
    for (auto const& line : copied) {
        // Redacted before the cut, which would leave half a key; the cut
        // falls on a character boundary.
        std::string redacted = line.hidden ? std::string("[redacted]") : redact_secrets(line.text);
        std::string cut(utf8_prefix(redacted, STDERR_TAIL_LINE_BYTES));
        if (cut.size() < redacted.size() || line.cut)
            cut += "…";
        shown.push_back(std::move(cut));
    }
    return shown;
}

namespace {

// Whole lines while the budget lasts, then none until it refills; the
// budget refills with time, up to its burst.
class RelayBudget {
public:
    bool take(std::size_t bytes)
    {
        auto now = std::chrono::steady_clock::now();
        std::chrono::duration<double> passed = now - last;
        last = now;
        tokens = std::min(double(STDERR_RELAY_BURST_BYTES), tokens + passed.count() * double(STDERR_RELAY_BYTES_PER_SECOND));
        if (tokens < double(bytes))
            return false;
        tokens -= double(bytes);
        return true;
    }

private:
    double tokens = double(STDERR_RELAY_BURST_BYTES);
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
};

void write_line(std::string const& line)
{
    std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string dropped_line(std::string const& prefix, std::uint64_t dropped)
{
    return prefix + "… " + std::to_string(dropped) + (dropped == 1 ? " line" : " lines") + " not shown\n";
}

rt::Task<Result<void>> drain(std::string const& prefix, rt::proc::PipeReader stderr_pipe, StderrTail* tail)
{
    rt::proc::LineReader lines(std::move(stderr_pipe), rt::proc::LineText::Lossy);
    RelayBudget budget;
    KeyBlocks keys;
    std::uint64_t dropped = 0;
    for (;;) {
        auto next = co_await lines.next();
        if (!next || !*next) {
            if (dropped)
                write_line(dropped_line(prefix, dropped));
            if (!next)
                co_return std::move(next).error();
            co_return Ok {};
        }
        if (is_white_space_only(**next))
            continue;
        bool hidden = keys.inside(**next);
        if (tail)
            tail->add(trim_white_space_end(**next));
        auto shown = utf8_prefix(**next, STDERR_RELAY_LINE_BYTES);
        std::string_view ending = shown.size() < (**next).size() ? "…\n" : "\n";
        // The count of what was dropped comes out of the same budget, or a
        // flood that refills it line by line prints a count line per refill.
        std::string count = dropped ? dropped_line(prefix, dropped) : std::string();
        if (!budget.take(count.size() + prefix.size() + shown.size() + ending.size())) {
            ++dropped;
            continue;
        }
        dropped = 0;
        // Our stderr goes to logs and terminals as the session's error goes
        // to the window: neither shows a key. Only relayed lines are
        // searched, so the budget bounds the search as well.
        // One call per line, so lines of concurrent drains interleave only whole.
        write_line(count + prefix + (hidden ? std::string("[redacted]") : redact_secrets(shown)) + std::string(ending));
    }
}

} // namespace

rt::Task<Result<void>> read_stderr(Harness harness, rt::proc::PipeReader stderr_pipe, std::shared_ptr<StderrTail> tail)
{
    std::string prefix = "[" + std::string(harness.wire_name()) + " stderr] ";
    auto drained = co_await drain(prefix, std::move(stderr_pipe), tail.get());
    if (tail)
        tail->close();
    co_return drained;
}

} // namespace tolk::harness
