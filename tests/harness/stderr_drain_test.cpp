// The stderr drain every harness shares, against a real child's pipe.
#include "harness/stderr_drain.h"

#include <algorithm>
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

} // namespace
