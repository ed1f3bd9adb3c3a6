// expand_tags in this process, against the Linear mock and the fake gh, on
// a scratch HOME: what a prompt becomes, what goes with it, what is linked.
#include "issues/issues.h"
#include "issues/mock.h"
#include "store/home.h"
#include "support/paths.h"

#include <cstdlib>

using namespace tolk;
using namespace tolk::test;
using J = nlohmann::json;
namespace fs = std::filesystem;

namespace {

struct Tags : ::testing::Test {
    TempHome home;
    LinearMock linear;

    void SetUp() override
    {
        rt::init_process();
        ::setenv("HOME", home.path().c_str(), 1);
        store::forget_home_app_dir_for_tests();
        auto rules = home.path() / "gh-rules.json";
        // Every gh run fails with a message that is not a sign-in hint.
        write_file(rules, R"([{"args":[],"stderr":"HTTP 502: Bad Gateway","exit":1}])");
        ::setenv("FAKE_GH_RULES", rules.c_str(), 1);
        ::setenv("SHELL", "/nonexistent/shell", 1);
        ::setenv("PATH", (source_dir() + "/tests/fixtures/gh:/usr/bin:/bin").c_str(), 1);
        J seven = { { "id", "id-7" }, { "identifier", "TLK-7" }, { "title", "Crash on start" },
            { "url", "https://linear.app/t/issue/TLK-7" } };
        ASSERT_NO_FATAL_FAILURE(linear.start(home.path(), "linear",
            { { "graphql", { { { "json", { { "data", { { "issues", { { "nodes", { seven } } } } } } } } } } } }));
        ::setenv("TOLK_LINEAR_ENDPOINT", linear.endpoint().c_str(), 1);
    }

    void TearDown() override { ::unsetenv("TOLK_LINEAR_ENDPOINT"); }

    void store_key()
    {
        fs::create_directories(home.tolk());
        write_file(home.tolk() / "credentials.json", R"({"linear":"k-7"})");
    }

    issues::ExpandedTags expand(std::string prompt, std::vector<std::string> named)
    {
        return rt::block_on(issues::expand_tags(std::move(prompt), std::move(named)));
    }
};

IssueRef const SEVEN { IssueTracker::Linear, "id-7", "TLK-7", "Crash on start", "https://linear.app/t/issue/TLK-7" };

} // namespace

TEST_F(Tags, NamedIssueIsAppendedAndLinked)
{
    store_key();
    auto out = expand("Please look", { "#tlk-7" });
    EXPECT_EQ(out.text, "Please look\n\n#TLK-7 Crash on start");
    EXPECT_EQ(out.issues, std::vector<IssueRef> { SEVEN });
    EXPECT_EQ(out.link, std::vector<IssueRef> { SEVEN });
    auto requests = linear.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["authorization"], "k-7");
    EXPECT_EQ(J::parse(requests[0]["body"].get<std::string>())["variables"], J::parse(R"({"key":"TLK","number":7.0})"));
}

TEST_F(Tags, TypedTagTravelsWithTheMessageOnly)
{
    store_key();
    auto out = expand("Fix (#TLK-7), then #TLK-7 again", {});
    EXPECT_EQ(out.text, "Fix (#TLK-7), then #TLK-7 again");
    EXPECT_EQ(out.issues, std::vector<IssueRef> { SEVEN });
    EXPECT_TRUE(out.link.empty());
    EXPECT_EQ(linear.requests().size(), 1u);
}

TEST_F(Tags, WithoutKeyNamedIssueIsLinkedBareAndNothingIsAsked)
{
    testing::internal::CaptureStderr();
    auto out = expand("Please look", { "TLK-7" });
    auto err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.text, "Please look\n\n#TLK-7");
    IssueRef bare { IssueTracker::Linear, "TLK-7", "TLK-7", "", "" };
    EXPECT_EQ(out.link, std::vector<IssueRef> { bare });
    EXPECT_TRUE(linear.requests().empty());
    EXPECT_EQ(err, "");
}

TEST_F(Tags, FailedGithubTagIsDroppedWithOneLine)
{
    testing::internal::CaptureStderr();
    auto out = expand("see #octo/web#4", {});
    auto err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.text, "see #octo/web#4");
    EXPECT_TRUE(out.issues.empty() && out.link.empty());
    EXPECT_EQ(err, "[issue tag octo/web#4] Other(\"HTTP 502: Bad Gateway\")\n");
}

TEST_F(Tags, PromptWithoutTagsReadsNothing)
{
    // An unreadable credentials file would print a line if it were read.
    fs::create_directories(home.tolk());
    write_file(home.tolk() / "credentials.json", "[]");
    testing::internal::CaptureStderr();
    auto out = expand("no tags #12 here", {});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(out.text, "no tags #12 here");
    EXPECT_TRUE(linear.requests().empty());
}

// 2026-12: tags were fetched one after another, 20 s each, and gh had no
// limit: three tags while Linear hung held the prompt a minute, a hanging gh
// as long as it hung. They are fetched together, and the prompt goes within
// a few seconds with what came.
TEST_F(Tags, HangingTrackersHoldThePromptAFewSecondsAtMost)
{
    store_key();
    LinearMock slow;
    ASSERT_NO_FATAL_FAILURE(slow.start(home.path(), "slow", { { "graphql", J::array({ { { "delay", 9 }, { "json", nullptr } } }) } }));
    ::setenv("TOLK_LINEAR_ENDPOINT", slow.endpoint().c_str(), 1);
    write_file(home.path() / "gh-rules.json", R"([{"args":[],"sleep":9}])");
    testing::internal::CaptureStderr();
    auto began = std::chrono::steady_clock::now();
    auto out = expand("Look at #octo/web#4", { "TLK-7", "TLK-8", "TLK-9" });
    auto took = std::chrono::steady_clock::now() - began;
    auto err = testing::internal::GetCapturedStderr();
    EXPECT_LT(took, std::chrono::seconds(15)) << err;
    EXPECT_EQ(out.text, "Look at #octo/web#4\n\n#TLK-7\n#TLK-8\n#TLK-9");
    EXPECT_EQ(out.link.size(), 3u);
    EXPECT_NE(err.find("[issue tag TLK-8] not fetched within 5 s"), std::string::npos) << err;
    EXPECT_NE(err.find("[issue tag octo/web#4] not fetched within 5 s"), std::string::npos) << err;
}
