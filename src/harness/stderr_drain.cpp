#include "harness/stderr_drain.h"

#include "base/utf8.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <regex>
#include <utility>

namespace tolk::harness {

namespace {

struct Redaction {
    std::regex pattern;
    char const* replacement;
};

std::vector<Redaction> const& redactions()
{
    using std::regex_constants::ECMAScript;
    using std::regex_constants::icase;
    static std::vector<Redaction> const table {
        // Anthropic and OpenAI style keys: sk-ant-..., sk-proj-..., sk-...
        { std::regex(R"(\bsk-[A-Za-z0-9_\-]{6,})", ECMAScript), "[redacted]" },
        { std::regex(R"(\b(Bearer|Basic)\s+[A-Za-z0-9._~+/=\-]+)", ECMAScript | icase), "$1 [redacted]" },
        // GitHub's tokens carry their kind in a prefix: ghp_, gho_, ghu_, ghs_, ghr_, github_pat_
        { std::regex(R"(\b(gh[pousr]_[A-Za-z0-9]{16,}|github_pat_[A-Za-z0-9_]{16,}))", ECMAScript), "[redacted]" },
        // api_key=..., "token": "...", x-api-key: ..., PASSWORD=...
        { std::regex(R"re((\b[A-Za-z0-9_\-]*(key|token|secret|password|passwd)"?\s*[=:]\s*"?)[^\s"'&,;]+)re",
              ECMAScript | icase),
            "$1[redacted]" },
    };
    return table;
}

// Every pattern holds one of these words (ASCII letter case aside): a line
// without any is left as it is, without the regex passes, which cost far
// more than reading it.
constexpr std::string_view SECRET_WORDS[] = { "sk-", "bearer", "basic", "ghp_", "gho_", "ghu_", "ghs_", "ghr_",
    "github_pat_", "key", "token", "secret", "passw" };

bool might_hold_secret(std::string_view line)
{
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    for (auto word : SECRET_WORDS) {
        auto hit = std::search(line.begin(), line.end(), word.begin(), word.end(),
            [&](char a, char b) { return lower(a) == b; });
        if (hit != line.end())
            return true;
    }
    return false;
}

} // namespace

std::atomic<std::uint64_t> REDACTIONS_RUN { 0 };

std::string redact_secrets(std::string_view line)
{
    REDACTIONS_RUN.fetch_add(1, std::memory_order_relaxed);
    std::string out(line);
    if (!might_hold_secret(line))
        return out;
    for (auto const& r : redactions())
        out = std::regex_replace(out, r.pattern, r.replacement);
    return out;
}

std::uint64_t redactions_run()
{
    return REDACTIONS_RUN.load(std::memory_order_relaxed);
}

void StderrTail::add(std::string_view line)
{
    // Only the few kept lines are ever searched for secrets, when shown: a
    // regex pass per line cost 64 s of a core for 100 MB of stderr.
    auto searched = utf8_prefix(line, STDERR_REDACT_BYTES);
    std::lock_guard lock(mutex);
    if (kept.size() == STDERR_TAIL_LINES) {
        auto reused = std::move(kept.front());
        kept.pop_front();
        reused.text.assign(searched);
        reused.cut = searched.size() < line.size();
        kept.push_back(std::move(reused));
        return;
    }
    kept.push_back({ std::string(searched), searched.size() < line.size() });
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
        std::string redacted = redact_secrets(line.text);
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

// A relayed line is longer than what one regex pass may search (see
// STDERR_REDACT_BYTES): it is searched in pieces cut after white space,
// which no secret the patterns take holds.
std::string redact_relayed(std::string_view line)
{
    std::string out;
    while (line.size() > STDERR_REDACT_BYTES) {
        auto piece = utf8_prefix(line, STDERR_REDACT_BYTES);
        auto space = piece.find_last_of(" \t");
        if (space != std::string_view::npos && space > 0)
            piece = piece.substr(0, space + 1);
        out += redact_secrets(piece);
        line.remove_prefix(piece.size());
    }
    return out + redact_secrets(line);
}

std::string dropped_line(std::string const& prefix, std::uint64_t dropped)
{
    return prefix + "… " + std::to_string(dropped) + (dropped == 1 ? " line" : " lines") + " not shown\n";
}

rt::Task<Result<void>> drain(std::string const& prefix, rt::proc::PipeReader stderr_pipe, StderrTail* tail)
{
    rt::proc::LineReader lines(std::move(stderr_pipe), rt::proc::LineText::Lossy);
    RelayBudget budget;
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
        write_line(count + prefix + redact_relayed(shown) + std::string(ending));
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
