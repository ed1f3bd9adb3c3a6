#include "session/agent_output.h"
#include "json/nlohmann.h"
#include "store/home.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <sys/stat.h>

using namespace tolk;
namespace fs = std::filesystem;

namespace {

struct AgentOutput : ::testing::Test {
    fs::path home;
    std::vector<std::string> reports;
    std::mutex reports_mutex;

    void SetUp() override
    {
        rt::init_process();
        char tmpl[] = "/tmp/tolk-session-XXXXXX";
        home = ::mkdtemp(tmpl);
        ::setenv("HOME", home.c_str(), 1);
        store::forget_home_app_dir_for_tests();
        session::set_failure_reporter([this](std::string_view kind, json::Json properties) {
            std::lock_guard guard(reports_mutex);
            reports.push_back(std::string(kind) + " " + properties.dump());
        });
    }
    void TearDown() override
    {
        session::set_failure_reporter({});
        store::forget_home_app_dir_for_tests();
        std::error_code ec;
        fs::remove_all(home, ec);
    }

    fs::path log() const { return home / ".tolk" / "parse_failures.jsonl"; }
    std::vector<std::string> log_lines() const
    {
        std::ifstream in(log());
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
};

TEST_F(AgentOutput, RecordsEveryFailureAndReportsEachKindOnce)
{
    ::testing::internal::CaptureStderr();
    rt::block_on(session::record_failure(HarnessKind::Codex, "s-1", "parse_once", "not a JSON-RPC message", "Loading..."));
    rt::block_on(session::record_failure(HarnessKind::Codex, "s-1", "parse_once", "not a JSON-RPC message", "again"));
    rt::block_on(session::record_failure(HarnessKind::Pi, "s-2", "parse_once", "bad", "x"));
    auto err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(err,
        "[codex parse_once err] not a JSON-RPC message\n"
        "[parse_once err] raw line: Loading...\n"
        "[codex parse_once err] not a JSON-RPC message\n"
        "[parse_once err] raw line: again\n"
        "[pi parse_once err] bad\n"
        "[parse_once err] raw line: x\n");
    EXPECT_EQ(reports, (std::vector<std::string> { R"(parse_failure {"harness":"codex","stage":"parse_once"})",
                           R"(parse_failure {"harness":"pi","stage":"parse_once"})" }));

    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 3u);
    auto first = nlohmann::json::parse(lines[0]);
    // Key order as written, not nlohmann's sorted view.
    EXPECT_EQ(lines[0].substr(0, 7), R"({"ts":")");
    EXPECT_NE(lines[0].find(R"(","sessionId":"s-1","stage":"parse_once","detail":"not a JSON-RPC message","raw":"Loading..."})"),
        std::string::npos) << lines[0];
    EXPECT_TRUE(std::regex_match(first["ts"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
        << first["ts"];
}

TEST_F(AgentOutput, TheLogIsOwnerOnlyAndHoldsAwkwardLinesIntact)
{
    std::string const raw = "quote \" backslash \\ tab \t nul " + std::string(1, '\0') + " bell \x07 newline \n end";
    ::testing::internal::CaptureStderr();
    rt::block_on(session::record_failure(HarnessKind::Grok, "s-3", "map_awkward", "odd", raw));
    rt::block_on(session::record_failure(HarnessKind::Grok, "s-3", "map_awkward", "odd", "{\"type\":1}"));
    ::testing::internal::GetCapturedStderr();

    struct stat st {};
    ASSERT_EQ(::stat(log().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(lines[0])["raw"].get<std::string>(), raw);
    EXPECT_EQ(nlohmann::json::parse(lines[1])["raw"].get<std::string>(), "{\"type\":1}");
}

// 2026-12: an unreadable line was recorded verbatim, a key inside it, on
// stderr and in the file.
TEST_F(AgentOutput, AKeyInAnUnreadableLineIsRedactedOnStderrAndInTheFile)
{
    std::string const raw = R"({"type":"x","env":{"ANTHROPIC_API_KEY":"sk-ant-api03-abcdefghij"},"remote":"https://me:hunter2@example.com/r"})";
    ::testing::internal::CaptureStderr();
    rt::block_on(session::record_failure(HarnessKind::ClaudeCode, "s-4", "parse_key", "bad Bearer abc.def", raw));
    auto err = ::testing::internal::GetCapturedStderr();
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 1u);
    for (auto const& text : { err, lines[0] })
        for (char const* secret : { "sk-ant-api03", "hunter2", "abc.def" })
            EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    EXPECT_EQ(nlohmann::json::parse(lines[0])["raw"].get<std::string>(),
        R"({"type":"x","env":{"ANTHROPIC_API_KEY":"[redacted]"},"remote":"https://me:[redacted]@example.com/r"})");
    EXPECT_EQ(nlohmann::json::parse(lines[0])["detail"].get<std::string>(), "bad Bearer [redacted]");
}

TEST(Shortened, KeepsTheHeadAndTailOfALongLineWholeCharactersOnly)
{
    std::string const limit(session::KEPT_HEAD_BYTES + session::KEPT_TAIL_BYTES, 'x');
    std::string const head(session::KEPT_HEAD_BYTES, 'h');
    std::string const tail(session::KEPT_TAIL_BYTES, 't');
    // An "é" across the head's end, a "€" across the tail's start: both
    // are left out whole.
    std::string split = head.substr(1) + "\xC3\xA9" + std::string(100, 'm') + "\xE2\x82\xAC" + tail.substr(1);
    struct Case {
        char const* name;
        std::string text;
        std::string kept;
    };
    Case const cases[] = {
        { "at the limit", limit, limit },
        { "one byte over", head + "m" + tail, head + "\u2026[1 of 5121 bytes left out]\u2026" + tail },
        { "characters across the cuts", split,
            head.substr(1) + "\u2026[105 of 5223 bytes left out]\u2026" + tail.substr(1) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(session::shortened(c.text), c.kept);
    }
}

// A 50 MB garbage line once added 100 MB to the file and as much to stderr;
// then the file kept only 5 KB of a 5 MB line, too little to mend a format.
TEST_F(AgentOutput, AHugeLineIsShortenedOnStderrAndKeptWholeUpToTheFileLimit)
{
    std::string const raw = "{\"type\":" + std::string(5 * 1024 * 1024, '[') + "\"end\"";
    std::string const kept = session::shortened(raw);
    ASSERT_LT(kept.size(), session::KEPT_HEAD_BYTES + session::KEPT_TAIL_BYTES + 64);
    std::string const over(session::PARSE_FAILURE_LOG_LIMIT + 10, '#');
    ::testing::internal::CaptureStderr();
    rt::block_on(session::record_failure(HarnessKind::ClaudeCode, "s-5", "parse_huge", "Failed to parse: too deep", raw));
    rt::block_on(session::record_failure(HarnessKind::ClaudeCode, "s-5", "parse_huge", "too long", over));
    rt::block_on(session::record_failure(HarnessKind::ClaudeCode, "s-5", "parse_huge", "small", "x"));
    auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.substr(0, err.find('\n', err.find('\n') + 1) + 1),
        "[claude_code parse_huge err] Failed to parse: too deep\n[parse_huge err] raw line: " + kept + "\n");
    EXPECT_NE(err.find("[parse_huge err] raw line: " + session::shortened(over) + "\n"), std::string::npos);

    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 3u);
    auto whole = nlohmann::json::parse(lines[0]);
    EXPECT_EQ(whole["detail"], "Failed to parse: too deep");
    EXPECT_EQ(whole["raw"], raw);
    // Longer than the file may grow: its head and its length.
    auto cut = nlohmann::json::parse(lines[1]);
    EXPECT_EQ(cut["raw"], std::string(session::KEPT_HEAD_BYTES, '#') + "\u2026[8384522 of 8388618 bytes left out]");
    EXPECT_LT(lines[1].size(), session::KEPT_HEAD_BYTES + 200);
    // The file is far from its limit: no notice, the next record whole.
    EXPECT_EQ(nlohmann::json::parse(lines[2])["raw"], "x");
}

// An agent stuck printing garbage once grew the file by 128 MB in 8 s.
TEST_F(AgentOutput, TheLogStopsAtItsLimitWithOneLineSayingSo)
{
    auto record = [](std::string raw) {
        rt::block_on(session::record_failure(HarnessKind::Codex, "s-6", "parse_full", "bad", std::move(raw)));
    };
    ::testing::internal::CaptureStderr();
    record("x");
    auto one = fs::file_size(log()); // every "x" record is as long: the time has a fixed width
    // The next "x" ends one byte below the limit.
    std::ofstream(log(), std::ios::app) << std::string(session::PARSE_FAILURE_LOG_LIMIT - 1 - 2 * one - 1, 'f') << '\n';
    record("x");
    ASSERT_EQ(fs::file_size(log()), session::PARSE_FAILURE_LOG_LIMIT - 1);
    record(std::string(5 * 1024 * 1024, '#'));
    auto full = fs::file_size(log());
    record("x");
    record(std::string(5 * 1024 * 1024, '#'));
    auto err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(fs::file_size(log()), full);
    EXPECT_LT(full, session::PARSE_FAILURE_LOG_LIMIT + 8 * 1024);
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 5u);
    auto last = nlohmann::json::parse(lines[3]);
    EXPECT_EQ(last["raw"].get<std::string>().substr(0, 3), "###");
    auto notice = nlohmann::json::parse(lines[4]);
    EXPECT_EQ(notice["sessionId"], "s-6");
    EXPECT_EQ(notice["stage"], "log_full");
    EXPECT_EQ(notice["detail"], "parse_failures.jsonl reached 8388608 bytes: later failures are printed, not recorded");
    EXPECT_EQ(notice["raw"], "");
    // Still printed, two lines each.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 10);
}

TEST_F(AgentOutput, AFailedAppendIsPrintedAndSwallowed)
{
    fs::create_directories(log()); // a directory where the file should be
    ::testing::internal::CaptureStderr();
    rt::block_on(session::record_failure(HarnessKind::Fx, "s-4", "parse_blocked", "bad", "x"));
    auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("\n[fx parse-failure write err] failed to open parse failure log: Is a directory"), std::string::npos) << err;
}

TEST(FirstOfItsKind, OncePerKey)
{
    EXPECT_TRUE(session::first_of_its_kind("claude_code/first_test"));
    EXPECT_FALSE(session::first_of_its_kind("claude_code/first_test"));
    EXPECT_TRUE(session::first_of_its_kind("codex/first_test"));
}

} // namespace
