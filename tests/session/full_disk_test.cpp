// A turn that streams while the home's disk is full: the page is told the
// conversation is not being saved, and once there is room again the log
// gets every event the page was shown, in the order shown. The home is a
// small tmpfs of its own (mounting one needs root; the test skips without).
#include "live_invoke.h"
#include "ops_support.h"

#include <cerrno>
#include <cstring>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <sys/mount.h>
#include <thread>
#include <unistd.h>

using namespace tolk;
using namespace tolk::test;
using J = nlohmann::json;

namespace {

constexpr char const* SID = "0190a5b2-7c1e-7000-8000-0000000d15c0";
constexpr auto HOME_SIZE = "size=2m";

// Longer than a page of tmpfs: its line needs room the full disk lacks,
// while a short line could still fit in the log's last page.
std::string const ANSWER = [] {
    std::string text;
    while (text.size() < 12000)
        text += "The answer goes on, word after word. ";
    return text;
}();

J claude_stream(J event) { return { { "type", "stream_event" }, { "session_id", "${SESSION_ID}" }, { "event", std::move(event) } }; }

J claude_script()
{
    J turn = J::array({
        { { "type", "system" }, { "subtype", "init" }, { "cwd", "/w" }, { "session_id", "${SESSION_ID}" },
            { "tools", J::array() }, { "mcp_servers", J::array() }, { "model", "sonnet" }, { "permissionMode", "default" } },
        { { "$gate", "full" } },
        claude_stream({ { "type", "message_start" }, { "message", { { "id", "msg_1" } } } }),
        claude_stream({ { "type", "content_block_start" }, { "index", 0 }, { "content_block", { { "type", "text" }, { "text", "" } } } }),
        claude_stream({ { "type", "content_block_delta" }, { "index", 0 }, { "delta", { { "type", "text_delta" }, { "text", ANSWER } } } }),
        claude_stream({ { "type", "content_block_stop" }, { "index", 0 } }),
        { { "type", "assistant" }, { "session_id", "${SESSION_ID}" }, { "parent_tool_use_id", nullptr },
            { "message", { { "id", "msg_1" }, { "type", "message" }, { "role", "assistant" }, { "model", "sonnet" },
                             { "content", J::array({ { { "type", "text" }, { "text", ANSWER } } }) }, { "stop_reason", "end_turn" } } } },
        claude_stream({ { "type", "message_stop" } }),
        { { "type", "result" }, { "subtype", "success" }, { "is_error", false }, { "duration_ms", 9 }, { "result", ANSWER },
            { "session_id", "${SESSION_ID}" }, { "total_cost_usd", 0 }, { "num_turns", 1 },
            { "usage", { { "input_tokens", 3 }, { "output_tokens", 1 }, { "cache_read_input_tokens", 0 }, { "cache_creation_input_tokens", 0 } } },
            { "modelUsage", J::object() } },
    });
    return { { "turns", J::array({ turn }) } };
}

// Kinds the page is shown and the log never keeps.
bool transient(std::string const& type)
{
    return type == "delta" || type == "usage_update" || type == "permission_requested" || type == "questions_asked"
        || type == "permission_decided" || type == "model_request_started";
}

// Writes zeros into `file` until the file system has no byte left.
void fill(fs::path const& file)
{
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::string zeros(65536, '\0');
    for (std::size_t chunk = zeros.size(); chunk > 0; chunk /= 2)
        while (::write(fd, zeros.data(), chunk) > 0) { }
    EXPECT_EQ(errno, ENOSPC);
    ::close(fd);
}

struct FullDisk : OpsFixture {
    fs::path small_home;
    fs::path records;
    std::unique_ptr<Live> live;

    void SetUp() override
    {
        OpsFixture::SetUp();
        small_home = repo.parent_path() / "small-home";
        records = repo.parent_path() / "records";
        fs::create_directories(small_home);
        fs::create_directories(records);
        if (::mount("tmpfs", small_home.c_str(), "tmpfs", 0, HOME_SIZE) != 0)
            GTEST_SKIP() << "cannot mount a tmpfs home (needs root): " << std::strerror(errno);
        mounted = true;
        write_file(records / "script.json", claude_script().dump());
    }

    void TearDown() override
    {
        live.reset();
        if (mounted)
            ::umount2(small_home.c_str(), MNT_DETACH);
        OpsFixture::TearDown();
    }

    void start()
    {
        live = std::make_unique<Live>(std::vector<std::pair<std::string, std::string>> {
            { "HOME", small_home.string() },
            { "PATH", agents_dir().string() + ":" + std::getenv("PATH") },
            { "FAKE_RECORD_DIR", records.string() },
            { "FAKE_CLAUDE_SCRIPT", (records / "script.json").string() },
        }, records / "stderr.txt");
    }

    J logged() const
    {
        J out = J::array();
        for (auto const& line : text_lines(small_home / ".tolk/sessions" / (std::string(SID) + ".jsonl")))
            if (auto e = J::parse(line); e["payload"]["type"] != "index_record")
                out.push_back(std::move(e));
        return out;
    }

    // The ids of what the page was shown and the log is to keep, in order.
    std::vector<std::string> shown_ids()
    {
        std::vector<std::string> ids;
        for (auto const& line : live->lines())
            if (line.rfind("{\"event\":\"agent_event\"", 0) == 0) {
                auto e = J::parse(line)["payload"];
                if (!transient(e["payload"]["type"]))
                    ids.push_back(e["id"]);
            }
        return ids;
    }

    bool mounted = false;
};

} // namespace

TEST_F(FullDisk, WhatStreamedWhileTheDiskWasFullIsWrittenInOrderOnceThereIsRoom)
{
    start();
    live->send("send_msg", { { "sessionId", SID }, { "prompt", "Explain it at length" }, { "attachmentPaths", J::array() },
                               { "harness", "claude_code" }, { "model", "sonnet" }, { "effort", nullptr }, { "permissionMode", "manual" },
                               { "fast", false }, { "cwd", repo.string() }, { "branch", nullptr }, { "useWorktree", false },
                               { "worktreeName", nullptr }, { "isNewSession", true } });
    ASSERT_TRUE(live->reply(1).contains("ok")) << live->reply(1);
    wait_for([&] { return logged().size() >= 1; }, "the logged prompt");

    // The disk fills up while the agent thinks; then the answer streams.
    fill(small_home / "filler");
    write_file(records / "gate-full", "");
    live->event("turn_completed");
    EXPECT_EQ(live->event("assistant_text")["text"], ANSWER);
    auto notice = live->event("error");
    EXPECT_NE(notice["message"].get<std::string>().find("No space left on device"), std::string::npos) << notice;
    EXPECT_EQ(live->all("error").size(), 1u) << "one notice per outage";
    for (auto const& e : logged())
        EXPECT_NE(e["payload"]["type"], "assistant_text") << "written while the disk was full?";

    // Room again: the held events follow, in the order the page saw them.
    fs::remove(small_home / "filler");
    auto shown = shown_ids();
    std::vector<std::string> kept;
    wait_for([&] {
        kept.clear();
        for (auto const& e : logged())
            kept.push_back(e["id"]);
        return kept.size() >= shown.size();
    }, "the held events in the log");
    EXPECT_EQ(kept, shown);

    // A restart reads the answer back.
    live->finish();
    start();
    live->send("get_session_by_id", { { "sessionId", SID }, { "turns", nullptr } });
    auto reopened = live->reply(1);
    ASSERT_TRUE(reopened.contains("ok")) << reopened;
    std::vector<std::string> answers;
    for (auto const& e : reopened["ok"]["events"])
        if (e["payload"]["type"] == "assistant_text")
            answers.push_back(e["payload"]["text"]);
    EXPECT_EQ(answers, std::vector<std::string> { ANSWER });
}

// Regression: lines held while the disk was full were lost without a word
// when the application quit before the next retry. At exit they get one
// more try; what still finds no room is named on stderr.
TEST_F(FullDisk, QuittingTriesTheHeldLinesOnceMoreAndSaysWhatIsLost)
{
    struct Case {
        char const* name;
        bool room_before_quitting;
    };
    Case const cases[] = { { "room made just before quitting", true }, { "still no room at exit", false } };
    bool first = true;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        if (!first) {
            TearDown();
            SetUp();
        }
        first = false;
        start();
        live->send("send_msg", { { "sessionId", SID }, { "prompt", "Explain it at length" }, { "attachmentPaths", J::array() },
                                   { "harness", "claude_code" }, { "model", "sonnet" }, { "effort", nullptr }, { "permissionMode", "manual" },
                                   { "fast", false }, { "cwd", repo.string() }, { "branch", nullptr }, { "useWorktree", false },
                                   { "worktreeName", nullptr }, { "isNewSession", true } });
        ASSERT_TRUE(live->reply(1).contains("ok")) << live->reply(1);
        wait_for([&] { return logged().size() >= 1; }, "the logged prompt");
        fill(small_home / "filler");
        write_file(records / "gate-full", "");
        live->event("turn_completed");
        live->event("error");
        // Quitting at once: the held lines' next retry is still to come.
        if (c.room_before_quitting)
            fs::remove(small_home / "filler");
        live->finish();
        bool answer_logged = false;
        for (auto const& e : logged())
            answer_logged = answer_logged || e["payload"]["type"] == "assistant_text";
        auto err = read_file(records / "stderr.txt");
        auto lost = std::string("[session log] unsaved lines of 1 session lost at exit: ") + SID;
        if (c.room_before_quitting) {
            EXPECT_TRUE(answer_logged) << "the held answer was lost at exit";
            EXPECT_EQ(err.find(lost), std::string::npos) << err;
        } else {
            EXPECT_FALSE(answer_logged);
            EXPECT_NE(err.find(lost), std::string::npos) << err;
        }
        fs::remove(small_home / "filler");
        fs::remove(records / "gate-full");
    }
}
