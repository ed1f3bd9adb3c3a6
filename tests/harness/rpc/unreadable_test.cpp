/*
 * Feeds scripted lines to an UnreadableRun and compares what it passes to a recording callback.
 * Each case plays in a coroutine driven by block_on: a non-empty entry goes to add(), an empty one
 * to end(), and the callback joins the three values it gets with bars. A last part outside the
 * table feeds one huge line to check how much of it is kept.
 */
#include "harness/rpc/unreadable.h"
#include "rt/runtime.h"

#include <gtest/gtest.h>

using namespace tolk;
using harness::rpc::UnreadableRun;

// A run of unreadable lines costs two records at most, whatever its length:
// its first line at once, and its count with the last one when it ends.
TEST(UnreadableRun, ARunIsItsFirstLineThenItsCountWithItsLastLine)
{
    struct Case {
        char const* name;
        std::vector<std::string> lines; // "stage:raw", or "" for a readable line
        std::vector<std::string> recorded;
    };
    Case const cases[] = {
        { "one line", { "parse:a", "" }, { "parse|detail a|a" } },
        { "three lines", { "parse:a", "parse:b", "parse:c", "" },
            { "parse|detail a|a", "parse|2 more unreadable lines after it, the last one kept|c" } },
        { "two runs", { "parse:a", "parse:b", "", "parse:c", "" },
            { "parse|detail a|a", "parse|1 more unreadable line after it, the last one kept|b", "parse|detail c|c" } },
        { "the output ends in a run", { "parse:a", "parse:b" },
            { "parse|detail a|a", "parse|1 more unreadable line after it, the last one kept|b" } },
        { "another stage ends the run", { "parse:a", "parse:b", "map:c", "map:d" },
            { "parse|detail a|a", "parse|1 more unreadable line after it, the last one kept|b", "map|detail c|c",
                "map|1 more unreadable line after it, the last one kept|d" } },
        { "no run", { "", "" }, {} },
    };
    rt::init_process();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> recorded;
        harness::rpc::RecordFailure record = [&](std::string stage, std::string detail, std::string raw) -> rt::Task<void> {
            recorded.push_back(stage + "|" + detail + "|" + raw);
            co_return;
        };
        auto body = [&]() -> rt::Task<void> {
            UnreadableRun run;
            for (auto const& line : c.lines) {
                if (line.empty()) {
                    co_await run.end(record);
                    continue;
                }
                // The first colon splits stage from raw, so "parse:a" gives stage parse, raw a and
                // detail "detail a"; each non-empty entry needs a colon.
                auto colon = line.find(':');
                std::string raw = line.substr(colon + 1);
                co_await run.add(record, line.substr(0, colon), "detail " + raw, raw);
            }
            // Cases whose entries close with "" reach end() twice in a row here, so ending when no
            // run is open must record nothing.
            co_await run.end(record);
        };
        rt::block_on(body());
        EXPECT_EQ(recorded, c.recorded);
    }
    // The last line is kept only so far: a run's memory is bounded.
    std::vector<std::string> recorded;
    harness::rpc::RecordFailure record = [&](std::string, std::string, std::string raw) -> rt::Task<void> {
        recorded.push_back(std::move(raw));
        co_return;
    };
    // The closure is a temporary that lives until this whole statement ends, which keeps its
    // captures valid while block_on runs the coroutine.
    rt::block_on([&]() -> rt::Task<void> {
        UnreadableRun run;
        co_await run.add(record, "parse", "d", "a");
        co_await run.add(record, "parse", "d", std::string(1 << 20, 'x'));
        co_await run.end(record);
    }());
    // Stops the test before recorded[1] could be read out of range.
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[1].size(), harness::rpc::UNREADABLE_KEPT_BYTES);
}
