// The stderr drain every harness shares, against a real child's pipe.
#include "harness/stderr_drain.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>

using namespace tolk;

namespace {

// Runs `script` under sh with its stderr drained by read_stderr; gives what
// the drain printed.
std::string drain(std::string script, Result<void>* outcome = nullptr)
{
    rt::init_process();
    rt::proc::Options options { .program = "/bin/sh", .args = { "-c", std::move(script) } };
    options.stderr_mode = rt::proc::Stdio::Pipe;
    auto child = MUST(rt::proc::spawn(options)); // /bin/sh is always there
    ::testing::internal::CaptureStderr();
    auto drained = rt::block_on(harness::read_stderr(HarnessKind::Pi, std::move(*child.take_stderr())));
    auto printed = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(rt::block_on(child.wait()));
    if (outcome)
        *outcome = std::move(drained);
    return printed;
}

TEST(ReadStderr, EchoesTextLinesAndDropsBlankOnes)
{
    Result<void> outcome;
    auto printed = drain(R"(printf ' \t \n  padded  \r\n\n\342\200\203\nbad \377 byte\nafter\ntail' >&2)", &outcome);
    EXPECT_TRUE(outcome);
    EXPECT_EQ(printed, "[pi stderr]   padded  \n[pi stderr] bad \xEF\xBF\xBD byte\n[pi stderr] after\n[pi stderr] tail\n");
}

TEST(ReadStderr, KeepsDrainingAChattyAgentThroughBadBytes)
{
    // Far beyond a pipe's 64 KiB: the child only exits if the drain keeps reading.
    auto printed = drain(R"(i=0; while [ $i -lt 20000 ]; do printf 'line %d \377\376 of noise\n' $i >&2; i=$((i+1)); done)");
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 20000);
    EXPECT_NE(printed.find("[pi stderr] line 19999 \xEF\xBF\xBD\xEF\xBF\xBD of noise\n"), std::string::npos);
}

// Regression: an agent flooding stderr was relayed without limit (2.8 MB
// in 2 s). Beyond the burst lines are dropped, and counted in one line.
TEST(ReadStderr, RelaysAFloodWithinItsBudgetAndCountsWhatItDrops)
{
    constexpr int LINES = 100000; // 4.5 MB printed, were every line shown
    auto started = std::chrono::steady_clock::now();
    auto searched_before = harness::redactions_run();
    auto printed = drain("yes 'flooding the log with one line of noise, again' | head -n " + std::to_string(LINES) + " >&2");
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    auto budget = double(harness::STDERR_RELAY_BURST_BYTES) + took.count() * double(harness::STDERR_RELAY_BYTES_PER_SECOND);
    EXPECT_LE(double(printed.size()), budget + 200);
    std::size_t shown = 0, dropped = 0;
    std::size_t at = 0;
    while (at < printed.size()) {
        auto end = printed.find('\n', at);
        auto line = printed.substr(at, end - at);
        at = end + 1;
        if (line == "[pi stderr] flooding the log with one line of noise, again")
            ++shown;
        else if (line.starts_with("[pi stderr] … ") && line.ends_with(" lines not shown"))
            dropped += std::stoul(line.substr(std::strlen("[pi stderr] … ")));
        else
            ADD_FAILURE() << "unexpected line: " << line;
    }
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(shown + dropped, std::size_t(LINES));
    // Only relayed lines are searched for secrets: the budget bounds that cost too.
    EXPECT_LE(harness::redactions_run() - searched_before, shown);

    // One line of a minified bundle is cut, not relayed whole.
    auto one = drain("head -c 200000 /dev/zero | tr '\\0' x >&2");
    EXPECT_EQ(one, "[pi stderr] " + std::string(harness::STDERR_RELAY_LINE_BYTES, 'x') + "…\n");
    // Relayed lines are longer than one secret search takes: a key past it is hidden too.
    auto late = drain("printf '%06000d password=zzz9 and %05000d Bearer yyy8\\n' 0 0 >&2");
    EXPECT_EQ(late, "[pi stderr] " + std::string(6000, '0') + " password=[redacted] and " + std::string(5000, '0')
            + " Bearer [redacted]\n");
}

TEST(RedactSecrets, HidesKeysTokensAndPasswordsKeepsTheRest)
{
    struct Case {
        char const* name;
        std::string_view line;
        std::string_view shown;
    };
    constexpr Case CASES[] = {
        { "sk key", "bad key sk-ant-api03-AbC_12-xyz in env", "bad key [redacted] in env" },
        { "bearer", "Authorization: Bearer abc.def-ghi/+=", "Authorization: Bearer [redacted]" },
        { "bearer lower case", "authorization: bearer tok123", "authorization: bearer [redacted]" },
        { "key=", "OPENAI_API_KEY=abc123 next", "OPENAI_API_KEY=[redacted] next" },
        { "token= in a query", "GET /v1?access_token=zzz&page=2", "GET /v1?access_token=[redacted]&page=2" },
        { "json token", R"({"token": "t0p", "user": "me"})", R"({"token": "[redacted]", "user": "me"})" },
        { "header key", "x-api-key: 12345", "x-api-key: [redacted]" },
        { "password", "PASSWORD=hunter2", "PASSWORD=[redacted]" },
        { "plain error", "Error: Can only use --worktree in a git repository", "Error: Can only use --worktree in a git repository" },
        { "token count", "used 1200 tokens: ok", "used 1200 tokens: ok" },
        { "short sk- word", "ask-me sk-abc", "ask-me sk-abc" },
        { "github token", "remote: ghp_ABCDEFGHIJKLMNOPqrstuvwxyz0123 rejected", "remote: [redacted] rejected" },
        { "github fine-grained token", "GH=github_pat_11AAAA0123456789_abcdefghijklmnopq", "GH=[redacted]" },
        { "github word that is no token", "see ghp_docs and gho_x", "see ghp_docs and gho_x" },
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(harness::redact_secrets(c.line), c.shown);
    }
}

TEST(StderrTail, KeepsTheLastLinesEachCutOnACharacterBoundary)
{
    harness::StderrTail tail;
    for (std::size_t i = 1; i <= harness::STDERR_TAIL_LINES; ++i)
        tail.add("line " + std::to_string(i));
    EXPECT_EQ(tail.lines().front(), "line 1");
    tail.add("line 7");
    EXPECT_EQ(tail.lines().size(), harness::STDERR_TAIL_LINES);
    EXPECT_EQ(tail.lines().front(), "line 2");
    EXPECT_EQ(tail.lines().back(), "line 7");

    std::string fits(harness::STDERR_TAIL_LINE_BYTES, 'a');
    tail.add(fits);
    EXPECT_EQ(tail.lines().back(), fits);
    // one more byte, and the last character is two bytes wide: both go
    tail.add(std::string(harness::STDERR_TAIL_LINE_BYTES - 1, 'a') + "\xC3\xA9");
    EXPECT_EQ(tail.lines().back(), std::string(harness::STDERR_TAIL_LINE_BYTES - 1, 'a') + "…");

    // A line of hundreds of kilobytes (a minified bundle in a stack dump)
    // used to overflow the stack in the secret search.
    tail.add("token=" + std::string(300'000, 'b'));
    EXPECT_EQ(tail.lines().back(), "token=[redacted]…");
}

TEST(ReadStderr, ClosesItsTailAtTheEndOfTheStream)
{
    rt::init_process();
    rt::proc::Options options { .program = "/bin/sh", .args = { "-c", "printf 'one\\n\\ntwo  \\n' >&2" } };
    options.stderr_mode = rt::proc::Stdio::Pipe;
    auto child = MUST(rt::proc::spawn(options)); // /bin/sh is always there
    auto tail = std::make_shared<harness::StderrTail>();
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(rt::block_on(harness::read_stderr(HarnessKind::Pi, std::move(*child.take_stderr()), tail)));
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(rt::block_on(child.wait()));
    EXPECT_TRUE(tail->closed());
    EXPECT_EQ(tail->lines(), (std::vector<std::string> { "one", "two" }));
}

// Regression: every line was searched for secrets as it was read, though
// the tail keeps six: 100 MB of stderr cost a minute of a core. The tail
// searches only what it shows, and the drain only what it relays, and
// neither shows a secret.
TEST(StderrTail, SearchesForSecretsOnlyTheLinesItShows)
{
    rt::init_process();
    struct Case {
        char const* name;
        char const* script;
        std::vector<std::string> shown;
    };
    Case const cases[] = {
        { "many lines with keys", "i=0; while [ $i -lt 20000 ]; do echo \"token=t$i\" >&2; i=$((i+1)); done",
            { "token=[redacted]", "token=[redacted]", "token=[redacted]", "token=[redacted]", "token=[redacted]",
                "token=[redacted]" } },
        { "fewer lines than kept", "echo 'api_key=abc and more' >&2; echo plain >&2", { "api_key=[redacted] and more", "plain" } },
        { "a long line cut after its key", "printf 'sk-abcdefghij %05000d\\n' 0 >&2",
            { "[redacted] " + std::string(harness::STDERR_TAIL_LINE_BYTES - 11, '0') + "…" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        rt::proc::Options options { .program = "/bin/sh", .args = { "-c", c.script } };
        options.stderr_mode = rt::proc::Stdio::Pipe;
        auto child = MUST(rt::proc::spawn(options)); // /bin/sh is always there
        auto tail = std::make_shared<harness::StderrTail>();
        auto before = harness::redactions_run();
        ::testing::internal::CaptureStderr();
        EXPECT_TRUE(rt::block_on(harness::read_stderr(HarnessKind::Pi, std::move(*child.take_stderr()), tail)));
        auto relayed = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(rt::block_on(child.wait()));
        // A relayed line is searched in pieces of at most STDERR_REDACT_BYTES,
        // each ending at the last white space that fits, or cut there: a
        // short piece is followed by a whole one.
        auto relayed_lines = std::size_t(std::count(relayed.begin(), relayed.end(), '\n'));
        EXPECT_LE(harness::redactions_run() - before, relayed_lines + 2 * relayed.size() / harness::STDERR_REDACT_BYTES);
        for (char const* secret : { "=t1", "abc", "sk-abcdefghij" })
            EXPECT_EQ(relayed.find(secret), std::string::npos) << secret;
        before = harness::redactions_run();
        EXPECT_EQ(tail->lines(), c.shown);
        EXPECT_EQ(harness::redactions_run() - before, c.shown.size());
    }
}

} // namespace
