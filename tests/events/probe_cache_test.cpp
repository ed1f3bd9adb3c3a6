#include "base/fail.h"
#include "events/probe_cache.h"
#include "rt/async.h"

#include <gtest/gtest.h>
#include <atomic>
#include <thread>

using namespace tolk;
using namespace std::chrono_literals;

namespace {

using Cache = ProbeCache<std::vector<std::string>>;

TEST(ProbeCache, EntriesExpireButStayUntilReplaced)
{
    Cache cache(200ms);
    cache.insert("/a", { "x" });
    cache.insert("/b", {}); // an empty list is a value too
    EXPECT_EQ(cache.peek("/a"), std::vector<std::string> { "x" });
    EXPECT_EQ(cache.peek("/b"), std::vector<std::string> {});
    std::this_thread::sleep_for(250ms);
    EXPECT_FALSE(cache.peek("/a"));
    cache.insert("/a", { "y" });
    EXPECT_EQ(cache.peek("/a"), std::vector<std::string> { "y" });

    Cache forever(Cache::FOREVER);
    forever.insert("k", { "v" });
    forever.insert("j", { "w" });
    EXPECT_TRUE(forever.peek("k"));
    forever.remove("k");
    EXPECT_FALSE(forever.peek("k"));
    EXPECT_TRUE(forever.peek("j"));
    forever.forget();
    EXPECT_FALSE(forever.peek("j"));
}

TEST(ProbeCache, GetOrProbeStoresSuccessesOnly)
{
    Cache cache(Cache::FOREVER);
    int probes = 0;
    auto failing = [&]() -> rt::Task<Result<std::vector<std::string>>> {
        ++probes;
        co_return Fail("couldn't start pi to ask for its commands");
    };
    auto working = [&]() -> rt::Task<Result<std::vector<std::string>>> {
        ++probes;
        co_return std::vector<std::string> { "/compact" };
    };
    auto failed = rt::block_on(cache.get_or_probe("/w", failing));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "couldn't start pi to ask for its commands");
    EXPECT_FALSE(cache.peek("/w"));
    // A remembered failure is answered as it is until it is forgotten.
    cache.forget();
    auto probed = rt::block_on(cache.get_or_probe("/w", working));
    ASSERT_TRUE(probed);
    auto cached = rt::block_on(cache.get_or_probe("/w", failing));
    ASSERT_TRUE(cached);
    EXPECT_EQ(*cached, std::vector<std::string> { "/compact" });
    EXPECT_EQ(probes, 2);
}

// 2026-12: a hanging agent cost its whole probe limit on every listing. A
// failure is answered at once while it is remembered; once it is older, a
// call still answers it at once and one retry runs behind it.
TEST(ProbeCache, AFailureIsAnsweredAtOnceAndRetriedInTheBackground)
{
    Cache cache(Cache::FOREVER, 300ms);
    std::atomic<int> probes = 0;
    std::atomic<bool> works = false;
    auto probe = [&]() -> rt::Task<Result<std::vector<std::string>>> {
        ++probes;
        if (!works)
            co_return Fail("pi took too long to list its models");
        co_return std::vector<std::string> { "local/scripted" };
    };
    EXPECT_FALSE(rt::block_on(cache.get_or_probe("", probe)));
    EXPECT_EQ(probes, 1);
    for (int i = 0; i < 3; ++i) {
        auto again = rt::block_on(cache.get_or_probe("", probe));
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().text(), "pi took too long to list its models");
    }
    EXPECT_EQ(probes, 1); // remembered: nobody waited for another probe

    works = true;
    std::this_thread::sleep_for(350ms);
    // Old now: still answered at once, while one retry starts.
    EXPECT_FALSE(rt::block_on(cache.get_or_probe("", probe)));
    for (int i = 0; i < 200 && !cache.peek(""); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(cache.peek(""), std::vector<std::string> { "local/scripted" });
    EXPECT_EQ(probes, 2);
    auto listed = rt::block_on(cache.get_or_probe("", probe));
    ASSERT_TRUE(listed);
    EXPECT_EQ(probes, 2);
}

} // namespace
