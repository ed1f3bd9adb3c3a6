// Start-up maintenance through the headless driver: in_progress sessions
// come back idle, and an index neither pass changes is not rewritten.
#include "support/invoke.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace tolk;

namespace {

std::string item(std::string const& id, std::string const& status, std::string const& cwd)
{
    return R"({"sessionId":")" + id + R"(","harness":"claude_code","cwd":")" + cwd + R"(","projectPath":")" + cwd
        + R"(","branch":null,"worktreeName":null,"worktreeRemoved":false,"title":"t","model":"","effort":null,)"
          R"("permissionMode":"auto","fast":false,"status":")"
        + status
        + R"(","forkFrom":null,"threadId":null,"issues":[],"parentSessionId":null,)"
          R"("created":"2026-12-01T10:00:00.000Z","modified":"2026-12-01T10:00:00.000Z","archived":false,"pinned":false,"hidden":false})";
}

timespec mtime(std::filesystem::path const& p)
{
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mtim;
}

} // namespace

TEST(Startup, ResetsInProgressAndLeavesAnUnchangedIndexAlone)
{
    test::TempHome home;
    auto cwd = home.path().string();
    auto index = home.tolk() / "sessions" / "index.json";
    test::write_file(index,
        "[" + item("a1", "in_progress", cwd) + "," + item("b2", "idle", cwd) + "," + item("c3", "completed", cwd) + "]");

    auto first = test::run_invoke(home, {});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    auto text = test::read_file(index);
    EXPECT_EQ(text, "[" + item("a1", "idle", cwd) + "," + item("b2", "idle", cwd) + "," + item("c3", "completed", cwd) + "]");

    auto before = mtime(index);
    auto second = test::run_invoke(home, {});
    ASSERT_EQ(second.exit_code, 0) << second.err;
    auto after = mtime(index);
    EXPECT_EQ(before.tv_sec, after.tv_sec);
    EXPECT_EQ(before.tv_nsec, after.tv_nsec);
    EXPECT_EQ(test::read_file(index), text);
}

TEST(Startup, UnreadableIndexReportsBothPasses)
{
    // An index that cannot be opened as a file is no damage to set aside:
    // both passes say why they did nothing.
    test::TempHome home;
    std::filesystem::create_directories(home.tolk() / "sessions" / "index.json");
    auto run = test::run_invoke(home, { R"({"cmd":"Nope","args":{}})" });
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.err.find("[status reset err] "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("[worktree backfill err] "), std::string::npos) << run.err;
    ASSERT_EQ(run.replies.size(), 1u);
}

// A damaged one is set aside as it was and said so; the passes then run on
// the list made again.
TEST(Startup, ADamagedIndexIsSetAsideBeforeThePasses)
{
    test::TempHome home;
    test::write_file(home.tolk() / "sessions" / "index.json", "[{");
    auto run = test::run_invoke(home, { R"({"cmd":"Nope","args":{}})" });
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.err.find("[index] The session list could not be read. It was made again: 0 sessions listed again from "
                           "their logs. The damaged file is kept as "),
        std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("[status reset err] "), std::string::npos) << run.err;
    std::size_t aside = 0;
    for (auto const& entry : std::filesystem::directory_iterator(home.tolk() / "sessions"))
        if (entry.path().filename().string().starts_with("index.json.damaged-")) {
            ++aside;
            EXPECT_EQ(test::read_file(entry.path()), "[{");
        }
    EXPECT_EQ(aside, 1u);
    ASSERT_EQ(run.replies.size(), 1u);
}
