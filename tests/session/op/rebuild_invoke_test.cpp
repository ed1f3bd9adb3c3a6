// The session list made again after damage, through tolk-invoke on a
// scratch home: what a damaged item costs, what a rebuild takes from a log,
// what the user is told, and the locks a list's edits wait for.
#include "session/live_invoke.h"
#include "session/ops_support.h"

#include "store/item_log.h"

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <sys/wait.h>

using namespace tolk;
using namespace tolk::test;
using J = nlohmann::json;

namespace {

std::string const GOOD = "0190a0b0-0000-7000-8000-0000000000b1";
std::string const BAD = "0190a0b0-0000-7000-8000-0000000000b2";
std::string const OTHER = "0190a0b0-0000-7000-8000-0000000000b3";

struct Rebuild : OpsFixture {
    fs::path index_file() const { return tolk() / "sessions" / "index.json"; }

    std::vector<fs::path> set_aside() const
    {
        std::vector<fs::path> out;
        for (auto const& entry : fs::directory_iterator(tolk() / "sessions"))
            if (entry.path().filename().string().starts_with("index.json.damaged-"))
                out.push_back(entry.path());
        return out;
    }

    // Every item the index lists, archived or not, by id.
    std::map<std::string, J> listed(InvokeRun const& r, std::size_t first = 0)
    {
        std::map<std::string, J> out;
        for (std::size_t i = first; i < first + 2; ++i) {
            auto answer = reply(r, i);
            for (auto const& item : answer.at("ok"))
                out[item.at("sessionId").get<std::string>()] = item;
        }
        return out;
    }

    static std::vector<std::string> listings()
    {
        return { request("list_session_index_items", { { "archived", false } }),
            request("list_session_index_items", { { "archived", true } }) };
    }

    // A log as Tolk writes it: the conversation, then the item's record.
    std::string log_with_record(store::SessionIndexItem const& item, std::string const& prompt)
    {
        std::string text;
        text += event_line(AgentEvent::mint(item.sessionId, item.harness, 0, std::nullopt, std::nullopt, UserMessage { .text = prompt }));
        text += event_line(AgentEvent::mint(item.sessionId, item.harness, 1, std::nullopt, std::nullopt, AssistantText { .text = "Done." }));
        text += store::record_line(item);
        return text;
    }

    InvokeRun start(std::vector<std::string> requests) { return run_invoke(*home, requests); }
};

// A session as the user left it: pinned, archived, titled by its title run,
// in plan mode on its Codex thread.
store::SessionIndexItem set_up(store::SessionIndexItem item)
{
    item.harness = HarnessKind::Codex;
    item.title = "Title from the title run";
    item.permissionMode = ApprovalPolicy::Plan;
    item.threadId = "thr-kept";
    item.model = ModelId("gpt55");
    item.pinned = true;
    item.archived = true;
    return item;
}

} // namespace

// 2026-12: one item that did not read set the whole index aside and every
// item was made again from its log: pins, archived flags, titles, threads
// and modes of the good ones were lost. Each shape of a damaged item: the
// good ones stay as they were, only the bad one is made again from its log,
// the file is kept aside as it was and the window is told where.
TEST_F(Rebuild, ADamagedItemIsMadeAgainAloneAndTheOthersStayAsTheyWere)
{
    struct Case {
        char const* name;
        std::function<std::string(std::string)> damage; // the bad item's stored text, spoilt
    };
    auto replace = [](std::string text, std::string const& from, std::string const& to) {
        auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
    Case const cases[] = {
        { "a status this build does not know", [&](std::string t) { return replace(t, "\"status\":\"idle\"", "\"status\":5"); } },
        { "a missing key", [&](std::string t) { return replace(t, ",\"archived\":false", ""); } },
        { "a key twice", [&](std::string t) { return replace(t, "\"pinned\":false", "\"pinned\":false,\"pinned\":true"); } },
        { "bytes that are not UTF-8", [&](std::string t) { return replace(t, "the title run", "the \xff run"); } },
        { "not an object", [](std::string) { return std::string("7"); } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tolk() / "sessions");
        auto good = set_up(item(GOOD));
        auto other = item(OTHER, HarnessKind::Pi, "Another one");
        other.permissionMode = ApprovalPolicy::Manual;
        auto bad = set_up(item(BAD, HarnessKind::ClaudeCode, "Bad one"));
        bad.pinned = false;
        bad.archived = false;
        seed({ good, other });
        write_file(log_of(GOOD), log_with_record(good, "first prompt of the good one"));
        write_file(log_of(OTHER), log_with_record(other, "first prompt of the other"));
        write_file(log_of(BAD), log_with_record(bad, "first prompt of the bad one"));
        // The bad item between the good ones, as the file holds it.
        auto text = read_file(index_file());
        auto bad_text = c.damage(json::encode(bad));
        auto cut = text.find(",{\"sessionId\":\"" + OTHER);
        ASSERT_NE(cut, std::string::npos);
        text = text.substr(0, cut) + "," + bad_text + text.substr(cut);
        write_file(index_file(), text);

        auto r = start(listings());
        ASSERT_EQ(r.exit_code, 0) << r.err;
        auto items = listed(r);
        ASSERT_EQ(items.size(), 3u) << r.err;
        auto kept_good = json::decode<store::SessionIndexItem>(items[GOOD].dump());
        auto kept_other = json::decode<store::SessionIndexItem>(items[OTHER].dump());
        ASSERT_TRUE(kept_good && kept_other);
        EXPECT_EQ(json::encode(*kept_good), json::encode(good)) << "changed";
        EXPECT_EQ(json::encode(*kept_other), json::encode(other)) << "changed";
        // The bad one, from its log's record.
        EXPECT_EQ(items[BAD]["title"], "Title from the title run");
        EXPECT_EQ(items[BAD]["permissionMode"], "plan");
        EXPECT_EQ(items[BAD]["threadId"], "thr-kept");
        // The list's order: the good ones where they were, the rebuilt one after.
        auto order = nlohmann::json::parse(read_file(index_file()));
        ASSERT_EQ(order.size(), 3u);
        EXPECT_EQ(order[0]["sessionId"], GOOD);
        EXPECT_EQ(order[1]["sessionId"], OTHER);
        EXPECT_EQ(order[2]["sessionId"], BAD);

        auto aside = set_aside();
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(read_file(aside[0]), text);
        // Told once, with the kept file's name.
        auto told = start({ request("take_list_rebuilt", J::object()), request("take_list_rebuilt", J::object()) });
        auto first = reply(told, 0)["ok"];
        ASSERT_EQ(first.size(), 1u) << told.replies[0];
        EXPECT_EQ(first[0], "The session list could not be read. It was made again: 2 sessions kept as they were, 1 session "
                            "listed again from its log. The damaged file is kept as " + aside[0].string() + ".");
        EXPECT_EQ(reply(told, 1)["ok"], J::array());
    }
}

namespace {

std::string line(std::string const& id, Harness harness, std::string ts, AgentEventPayload payload)
{
    auto e = AgentEvent::mint(id, harness, 0, std::nullopt, std::nullopt, std::move(payload));
    e.ts = std::move(ts);
    return event_line(e);
}

// Another process holding an flock on `file`: flock(1) with a child that
// sleeps, in a group of its own with no output of the test's, ended whole
// with the test, however it ends.
struct LockHolder {
    pid_t pid = -1;
    explicit LockHolder(fs::path const& file)
    {
        pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            int null = ::open("/dev/null", O_RDWR);
            dup2(null, 1);
            dup2(null, 2);
            execlp("flock", "flock", file.c_str(), "sleep", "300", static_cast<char*>(nullptr));
            _exit(127);
        }
        setpgid(pid, pid);
        wait_for([&] { return store::flock_holder(file).has_value(); }, "the other process's lock");
    }
    ~LockHolder()
    {
        kill(-pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
};

} // namespace

// 2026-12: a rebuilt item trusted its log: an unknown agent was listed
// (every prompt then failed), a `created` that is no time was kept, a cwd
// with control characters or a relative one was kept, a title with bidi
// controls showed reversed. Each value a rebuild takes is checked.
TEST_F(Rebuild, WhatARebuildTakesFromALogIsChecked)
{
    auto home_dir = home->path().string();
    auto const ts = std::string("2026-12-01T10:00:00.000Z");
    auto record = [&](std::function<void(store::SessionIndexItem&)> change) {
        auto i = item(GOOD, HarnessKind::Codex, "Kept title");
        i.created = ts;
        change(i);
        return line(GOOD, HarnessKind::Codex, ts, store::record_of(i));
    };
    struct Case {
        char const* name;
        std::string log;
        std::function<void(J const&)> check; // the listed item; null: not listed
    };
    Case const cases[] = {
        { "an agent this build does not know is not listed",
            line(GOOD, Harness::from_wire_name("teleporter"), ts, UserMessage { .text = "hi" }), [](J const& i) { EXPECT_TRUE(i.is_null()) << i; } },
        { "a created that is no time: the first line's time",
            line(GOOD, HarnessKind::Codex, "yesterday", UserMessage { .text = "hi" })
                + line(GOOD, HarnessKind::Codex, ts, AssistantText { .text = "Done." }),
            [&](J const& i) { EXPECT_EQ(i["created"], ts); } },
        { "a record's created that is no time", record([](auto& i) { i.created = "soon"; }), [&](J const& i) { EXPECT_EQ(i["created"], ts); } },
        { "a cwd with a control character",
            line(GOOD, HarnessKind::Codex, ts, TurnStarted { .info = SessionInfo { .cwd = repo.string() + "\n/x" } }),
            [&](J const& i) { EXPECT_EQ(i["cwd"], home_dir); } },
        { "a relative cwd", line(GOOD, HarnessKind::Codex, ts, TurnStarted { .info = SessionInfo { .cwd = "repo" } }),
            [&](J const& i) { EXPECT_EQ(i["cwd"], home_dir); } },
        { "a record's relative cwd: its project", record([&](auto& i) { i.cwd = "repo"; }), [&](J const& i) {
             EXPECT_EQ(i["cwd"], repo.string());
             EXPECT_EQ(i["projectPath"], repo.string());
         } },
        { "a title with bidi controls", line(GOOD, HarnessKind::Codex, ts, UserMessage { .text = "\u202Eevil\u202C title\u2066x\u2069" }),
            [](J const& i) { EXPECT_EQ(i["title"], "evil titlex"); } },
        { "a record's title with control characters", record([](auto& i) { i.title = "one\x1b[31m two\u200F"; }),
            [](J const& i) { EXPECT_EQ(i["title"], "one[31m two"); } },
        { "a record's mode this build does not know: the one that asks",
            [&] {
                auto text = record([](auto&) {});
                auto at = text.find("\"permissionMode\":\"auto\"");
                return text.replace(at, 23, "\"permissionMode\":\"yolo\"");
            }(),
            [](J const& i) { EXPECT_EQ(i["permissionMode"], "manual"); } },
        { "a record's worktree that is not its folder's", record([&](auto& i) { i.worktreeName = "../../etc"; }),
            [](J const& i) { EXPECT_TRUE(i["worktreeName"].is_null()); } },
        { "a record's thread with a control character", record([](auto& i) { i.threadId = "thr\x07"; }),
            [](J const& i) { EXPECT_TRUE(i["threadId"].is_null()); } },
        { "a record's parent that is no session id", record([](auto& i) { i.parentSessionId = "../x"; i.hidden = true; }),
            [](J const& i) {
                EXPECT_TRUE(i["parentSessionId"].is_null());
                EXPECT_EQ(i["hidden"], false);
            } },
        { "a log without a record: the mode that asks, not auto",
            line(GOOD, HarnessKind::Codex, ts, UserMessage { .text = "hi" }), [](J const& i) { EXPECT_EQ(i["permissionMode"], "manual"); } },
        { "a log without a record: Claude Code's reported model is not taken",
            line(GOOD, HarnessKind::ClaudeCode, ts, TurnStarted { .info = SessionInfo { .cwd = repo.string(), .model = "claude-opus-5-6" } }),
            [](J const& i) { EXPECT_EQ(i["model"], ""); } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tolk() / "sessions");
        seed({});
        write_file(log_of(GOOD), c.log);
        auto r = start(listings());
        ASSERT_EQ(r.exit_code, 0) << r.err;
        auto items = listed(r);
        c.check(items.contains(GOOD) ? items[GOOD] : J());
        for (auto const& [id, listed_item] : items) {
            auto title = listed_item["title"].get<std::string>();
            EXPECT_EQ(title, store::clean_title(title)) << "a title with control characters";
        }
    }
}

// 2026-12: a large log no item could stand for was read again at every
// start; a session's running/<id>.lock stayed after it was deleted.
TEST_F(Rebuild, AnUnlistableLogIsReadOnceAndAClaimGoesWithItsSession)
{
    // An unknown agent's log, large: said once, then left unread while it
    // stays as it is.
    std::string big;
    while (big.size() < (4u << 20))
        big += line(BAD, Harness::from_wire_name("teleporter"), "2026-12-01T10:00:00.000Z", AssistantText { .text = std::string(1000, 'x') });
    seed({ item(GOOD) });
    write_file(log_of(GOOD), line(GOOD, HarnessKind::ClaudeCode, "2026-12-01T10:00:00.000Z", UserMessage { .text = "hi" }));
    write_file(log_of(BAD), big);
    auto first = start({});
    EXPECT_NE(first.err.find(log_of(BAD).string() + " is kept but could not be listed"), std::string::npos) << first.err;
    auto second = start({});
    EXPECT_EQ(second.err.find(log_of(BAD).string()), std::string::npos) << "read again: " << second.err;
    EXPECT_EQ(read_file(log_of(BAD)), big);
    // Changed, it is read again.
    write_file(log_of(BAD), big + line(BAD, HarnessKind::Codex, "2026-12-01T10:00:01.000Z", UserMessage { .text = "now" }));
    auto third = start(listings());
    EXPECT_NE(third.err.find(log_of(BAD).string()), std::string::npos) << third.err;

    // Claims: a deleted session's goes with it; a stale one at start; one
    // another process holds stays.
    auto running = tolk() / "running";
    fs::create_directories(running);
    write_file(running / (GOOD + ".lock"), "");
    write_file(running / (OTHER + ".lock"), "");
    std::string const HELD = "0190a0b0-0000-7000-8000-0000000000b4";
    write_file(running / (HELD + ".lock"), "");
    LockHolder held(running / (HELD + ".lock"));
    auto deleted = invoke({ request("delete_session", { { "sessionId", GOOD } }) });
    EXPECT_TRUE(reply(deleted).contains("ok")) << deleted.replies[0];
    EXPECT_FALSE(fs::exists(running / (GOOD + ".lock")));
    EXPECT_TRUE(fs::exists(running / (OTHER + ".lock")));
    start({});
    EXPECT_FALSE(fs::exists(running / (OTHER + ".lock")));
    EXPECT_TRUE(fs::exists(running / (HELD + ".lock")));
}

// 2026-12: a damage while the app ran ("could not parse …") refused every
// read until a restart nothing suggested. It is mended at the read that
// meets it, and the window told once where the old file went.
TEST_F(Rebuild, ADamageWhileRunningIsMendedAtOnceAndToldOnce)
{
    auto good = set_up(item(GOOD));
    seed({ good });
    write_file(log_of(GOOD), log_with_record(good, "first prompt"));
    Live live({ { "HOME", home->path().string() } });
    live.send("list_session_index_items", { { "archived", true } });
    ASSERT_EQ(live.reply(1)["ok"].size(), 1u);
    // Cut short by another program while the app runs.
    write_file(index_file(), "[{\"sessionId\":\"" + GOOD + "\",\"harn");
    live.send("list_session_index_items", { { "archived", true } });
    auto listed_again = live.reply(2);
    ASSERT_TRUE(listed_again.contains("ok")) << listed_again;
    ASSERT_EQ(listed_again["ok"].size(), 1u) << listed_again;
    EXPECT_EQ(listed_again["ok"][0]["title"], "Title from the title run");
    EXPECT_EQ(listed_again["ok"][0]["permissionMode"], "plan");
    auto aside = set_aside();
    ASSERT_EQ(aside.size(), 1u);
    auto told = live.named("session_list_rebuilt");
    EXPECT_EQ(told, "The session list could not be read. It was made again: 1 session listed again from its log. The "
                    "damaged file is kept as " + aside[0].string() + ".");
    live.send("take_list_rebuilt", J::object());
    EXPECT_EQ(live.reply(3)["ok"], J::array({ told }));
    live.send("take_list_rebuilt", J::object());
    EXPECT_EQ(live.reply(4)["ok"], J::array());
    // An edit meets the next damage: mended too, and made.
    write_file(index_file(), "");
    live.send("set_session_flags", { { "sessionId", GOOD }, { "pinned", false } });
    auto edited = live.reply(5);
    ASSERT_TRUE(edited.contains("ok")) << edited;
    EXPECT_EQ(edited["ok"]["pinned"], false);
    EXPECT_EQ(set_aside().size(), 2u);
    live.finish();
}

// 2026-12: edits queued behind the index lock another process held each
// waited their own 10 s in turn: the fifth answered after 50 s. Each gives
// up 10 s after it was asked.
TEST_F(Rebuild, EditsQueuedBehindAnotherProcesssLockEachGiveUpTenSecondsAfterTheyWereAsked)
{
    seed({ item(GOOD) });
    auto lock = tolk() / "sessions" / "index.json.lock";
    LockHolder holder(lock);
    Live live({ { "HOME", home->path().string() } }, {}, true);
    auto asked = std::chrono::steady_clock::now();
    for (int n = 1; n <= 5; ++n)
        live.send("set_session_flags", { { "sessionId", GOOD }, { "pinned", n % 2 == 1 } });
    for (int n = 1; n <= 5; ++n) {
        SCOPED_TRACE("edit " + std::to_string(n));
        auto answer = live.reply(n, std::chrono::seconds(60));
        auto after = std::chrono::steady_clock::now() - asked;
        ASSERT_TRUE(answer.contains("err")) << answer;
        EXPECT_NE(answer["err"].get<std::string>().find("another Tolk process (pid " + std::to_string(holder.pid)
                      + ") has held it for more than 10 s; the change was not made"),
            std::string::npos)
            << answer;
        EXPECT_GE(after, std::chrono::milliseconds(9500));
        // Each within its own bound of the asking (a loaded machine's slack
        // aside), never one bound after the one before.
        EXPECT_LT(after, std::chrono::seconds(20));
    }
    live.finish();
}
