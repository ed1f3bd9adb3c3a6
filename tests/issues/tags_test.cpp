// expand_tags in this process, against the Linear mock and the fake gh, on
// a scratch HOME: what a prompt becomes, what goes with it, what is linked.
#include "github/github.h"
#include "issues/issues.h"
#include "issues/mock.h"
#include "store/home.h"
#include "support/paths.h"
#include "support/proc.h"

#include <cstdlib>
#include <fstream>
#include <signal.h>
#include <thread>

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

namespace {

// The fake gh's own id and its child's, once it has started both.
std::optional<std::pair<pid_t, pid_t>> gh_pids(fs::path const& file)
{
    for (int i = 0; i < 3000 && !fs::exists(file); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(file);
    pid_t gh = 0, child = 0;
    if (!(in >> gh >> child))
        return std::nullopt;
    return std::pair { gh, child };
}

// Gone, or a zombie nobody reaps yet: either way it runs no more.
bool ended(pid_t pid)
{
    // read(2): an ifstream throws when the process is reaped mid-read
    auto text = test::read_proc("/proc/" + std::to_string(pid) + "/stat");
    auto close = text.rfind(')');
    return text.empty() || (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z');
}

// Well below gh's own 60 s limit, far above what a kill takes.
bool ends_within_half_a_minute(pid_t pid)
{
    for (int i = 0; i < 3000 && !ended(pid); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ended(pid);
}

} // namespace

// 2026-12: a tag's gh given up at the prompt's bound ran on to its 60 s
// limit, and past the application's end with parent 1.
TEST_F(Tags, AGhGivenUpAtTheBoundEndsWithItsChild)
{
    auto pids_file = home.path() / "gh-pids";
    write_file(home.path() / "gh-rules.json", J::array({ { { "args", J::array() }, { "sleep", 600 }, { "child", pids_file.string() } } }).dump());
    testing::internal::CaptureStderr();
    auto out = expand("see #octo/web#4", {});
    auto err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.text, "see #octo/web#4");
    EXPECT_NE(err.find("[issue tag octo/web#4] not fetched within 5 s"), std::string::npos) << err;
    auto pids = gh_pids(pids_file);
    ASSERT_TRUE(pids);
    EXPECT_TRUE(ends_within_half_a_minute(pids->first));
    EXPECT_TRUE(ends_within_half_a_minute(pids->second));
}

// What the way out runs ends an awaited gh and its child, however long its
// own limit.
TEST_F(Tags, AnAwaitedGhEndsWithItsChildAtExit)
{
    auto pids_file = home.path() / "gh-pids";
    write_file(home.path() / "gh-rules.json", J::array({ { { "args", J::array() }, { "sleep", 600 }, { "child", pids_file.string() } } }).dump());
    auto run = rt::spawn_join(github::gh(home.path().string(), { "issue", "view", "4", "-R", "octo/web" },
        { .limit = github::GH_LIMIT, .at_exit = rt::proc::KillOnDrop::Yes }));
    auto pids = gh_pids(pids_file);
    ASSERT_TRUE(pids);
    rt::proc::end_owned_children();
    EXPECT_TRUE(ends_within_half_a_minute(pids->first));
    EXPECT_TRUE(ends_within_half_a_minute(pids->second));
    auto answer = rt::block_on(run.join());
    EXPECT_FALSE(answer);
}
