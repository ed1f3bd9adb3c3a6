// What the store reads back of its own records, written as a damaged disk
// or a copied home would write them: the item records in the logs a
// rebuild takes, the notices kept for the window, the memory of logs no
// item stands for. Through tolk-invoke on a scratch home, with the fake
// claude recording how it was started.
#include "session/live_invoke.h"
#include "session/ops_support.h"

#include "store/item_log.h"

#include <functional>
#include <map>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace tolk;
using namespace tolk::test;
using J = nlohmann::json;
using Items = std::map<std::string, J>;

namespace {

// These ids differ in their last digit alone, so one log can be told from another's in a failure
// message. NOBODY gets neither a log nor an index entry in these tests: it stands for a parent
// that no session is.
std::string const GOOD = "0190a0b0-0000-7000-8000-0000000000c1";
std::string const OTHER = "0190a0b0-0000-7000-8000-0000000000c2";
std::string const FIRST = "0190a0b0-0000-7000-8000-0000000000c3";
std::string const SECOND = "0190a0b0-0000-7000-8000-0000000000c4";
std::string const CHILD = "0190a0b0-0000-7000-8000-0000000000c5";
std::string const NOBODY = "0190a0b0-0000-7000-8000-0000000000c6";
// Has the shape of a UUID, unlike "thread-4242" and the option string used below. The cases rely
// on this difference to show which conversation ids a Claude item may keep.
std::string const CONVERSATION = "5d0b8f3e-8c1a-4f7e-9b2d-3a6c1e0f4b7a";
std::string const TS = "2026-12-01T10:00:00.000Z";

// Builds one log line from a minted event, then overwrites the time with TS so that the text does
// not depend on the clock. log() joins two of these with nothing between them, so the text has to
// bring its own line end.
std::string line(std::string const& id, Harness harness, AgentEventPayload payload, std::uint64_t seq = 0)
{
    auto e = AgentEvent::mint(id, harness, seq, std::nullopt, std::nullopt, std::move(payload));
    e.ts = TS;
    return event_line(e);
}

// Fixture for what is read back: it writes logs and store files by hand, runs tolk-invoke over the
// scratch home, and looks at the listed items, the replies or the recorded launches.
struct ReadBack : OpsFixture {
    // Handed to the fake claude as FAKE_RECORD_DIR. It is filled across every send() of one test
    // and not emptied between them, so launch counts add up.
    fs::path records;

    void SetUp() override
    {
        // The base runs first because the records folder is placed under the home it sets up.
        OpsFixture::SetUp();
        records = home->path() / "records";
        fs::create_directories(records);
    }

    fs::path sessions() const { return tolk() / "sessions"; }

    // A log as Tolk writes it: the first prompt, then the item's record,
    // the record's line under `as` (another session's id, another agent).
    std::string log(store::SessionIndexItem const& i, std::optional<std::pair<std::string, Harness>> as = std::nullopt)
    {
        // The prompt line keeps the item's own id and agent whatever `as` says; only the record's
        // line changes. When a record is refused, the prompt is still there to title the item,
        // which is why such cases expect "first prompt" and not "Kept title".
        return line(i.sessionId, i.harness, UserMessage { .text = "first prompt" })
            + line(as ? as->first : i.sessionId, as ? as->second : i.harness, store::record_of(i), 1);
    }

    // An item with a fixed creation time and a title that differs from the log's first prompt, so
    // a title tells whether the record or the prompt was used.
    store::SessionIndexItem kept(std::string id, Harness harness = HarnessKind::ClaudeCode)
    {
        auto i = item(std::move(id), harness, "Kept title");
        i.created = TS;
        return i;
    }

    // Every item the index lists, archived or not, by id; a start first.
    std::map<std::string, J> rebuilt()
    {
        // Both lists are asked for in one run, and the two answers are merged by session id.
        auto r = run_invoke(*home,
            { request("list_session_index_items", { { "archived", false } }),
                request("list_session_index_items", { { "archived", true } }) });
        EXPECT_EQ(r.exit_code, 0) << r.err;
        std::map<std::string, J> out;
        for (std::size_t i = 0; i < 2; ++i) {
            // Held in a variable on purpose: looping straight over reply(r, i).at("ok") would keep
            // just the reference that at() gives, and a temporary reply would be gone before the
            // first item was read.
            auto answer = reply(r, i);
            for (auto const& listed : answer.at("ok"))
                out[listed.at("sessionId").get<std::string>()] = listed;
        }
        return out;
    }

    // Runs the lines with the fake claude recording its launches. Use this rather than run_invoke
    // where a test looks at launches().
    InvokeRun send(std::vector<std::string> const& lines)
    {
        InvokeOptions o;
        o.env.emplace_back("FAKE_RECORD_DIR", records.string());
        // No title run names a session over its first prompt's title.
        o.env.emplace_back("FAKE_TITLE_EXIT", "1");
        return invoke(lines, o);
    }

    // Polls up to 500 times with 20 ms between, about ten seconds, and reads the file afresh each
    // time. It returns once `expected` launches are there, or with whatever it has when time runs
    // out, so callers must check the size themselves. A launch that comes after the return is not
    // seen.
    std::vector<J> launches(std::size_t expected) const
    {
        std::vector<J> out;
        for (int i = 0; i < 500; ++i) {
            out.clear();
            for (auto const& l : complete_lines(records / "launches.jsonl"))
                out.push_back(J::parse(l));
            if (out.size() >= expected)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return out;
    }
};

// Arguments for send_msg with the options at plain values. The cwd is left empty, so a test that
// starts a new session sets it on the result.
J prompt_args(std::string const& id, std::string prompt, bool fresh)
{
    return { { "sessionId", id }, { "prompt", std::move(prompt) }, { "attachmentPaths", J::array() },
        { "harness", "claude_code" }, { "model", "sonnet" }, { "effort", nullptr }, { "permissionMode", "manual" },
        { "fast", false }, { "cwd", "" }, { "branch", nullptr }, { "useWorktree", false }, { "worktreeName", nullptr },
        { "isNewSession", fresh } };
}

// A line that makes tolk-invoke wait before its next step. It gets no reply, so a send of one
// request and one wait still has one reply.
std::string wait_ms(int ms) { return J { { "wait", ms } }.dump(); }

} // namespace

// 2027-01 audit: a rebuild took a log's record of its item unchecked: an
// option for a thread, a parent or a fork source that is the session
// itself, another session's record whole, a title of any length, a cwd
// climbing out with "..", a model its agent does not run.
TEST_F(ReadBack, EachValueOfARecordIsCheckedAsARebuildTakesIt)
{
    // One rebuild: `seeded` goes into the index, `logs` are written next to it, and `check` looks
    // at what is then listed. `logs` is a function so that files a case needs are made after the
    // sessions folder was emptied. `check` takes the map as non-const because it reads with
    // operator[].
    struct Case {
        char const* name;
        std::vector<store::SessionIndexItem> seeded;
        std::function<std::vector<std::pair<std::string, std::string>>()> logs; // id, text
        std::function<void(std::map<std::string, J>&)> check;
    };
    auto one = [&](std::function<void(store::SessionIndexItem&)> change, Harness harness = HarnessKind::ClaudeCode) {
        // The inner lambda copies `change` and `harness`: it runs in the loop at the end, long
        // after this call has returned, and references to the parameters would dangle.
        return [this, change, harness] {
            auto i = kept(GOOD, harness);
            change(i);
            return std::vector<std::pair<std::string, std::string>> { { GOOD, log(i) } };
        };
    };
    // Sets the parent and the hidden flag together. A hidden item is reached through its parent,
    // so the flag makes sense only while the parent is one that can be reached.
    auto hidden_under = [&](std::string id, std::string parent) {
        auto i = kept(std::move(id));
        i.parentSessionId = std::move(parent);
        i.hidden = true;
        return i;
    };
    // 30 << 20 is 31,457,280 bytes. It is declared before the table because a case refers to it
    // and does not copy it until its logs are made.
    std::string const big(30u << 20, 'x');
    Case const cases[] = {
        { "a Claude conversation that reads as an option", {},
            one([](auto& i) { i.threadId = "--dangerously-skip-permissions"; }),
            [](Items& items) { EXPECT_TRUE(items[GOOD]["threadId"].is_null()) << items[GOOD]; } },
        { "a Codex thread on a Claude item; a Claude conversation is kept", {},
            [&] {
                // Two logs in one rebuild: the first must lose its thread id and the second must
                // keep its own. Dropping the field from every Claude item would fail the second
                // check.
                auto codexish = kept(GOOD);
                codexish.threadId = "thread-4242";
                auto claude = kept(OTHER);
                claude.threadId = CONVERSATION;
                return std::vector<std::pair<std::string, std::string>> { { GOOD, log(codexish) }, { OTHER, log(claude) } };
            },
            [](Items& items) {
                EXPECT_TRUE(items[GOOD]["threadId"].is_null()) << items[GOOD];
                EXPECT_EQ(items[OTHER]["threadId"], CONVERSATION);
            } },
        { "another session's record in the log", {},
            [&] {
                // The record names GOOD inside, but its line carries OTHER's id. The mismatch is
                // in the line around the record, so a check of the record alone would let it
                // through.
                auto theirs = kept(GOOD);
                theirs.threadId = CONVERSATION;
                theirs.title = "Their title";
                return std::vector<std::pair<std::string, std::string>> {
                    { GOOD, log(theirs, std::pair<std::string, Harness>(OTHER, HarnessKind::ClaudeCode)) }
                };
            },
            [](Items& items) {
                // One item exactly: the line's foreign id must not bring up a second session
                // either.
                ASSERT_EQ(items.size(), 1u);
                EXPECT_TRUE(items[GOOD]["threadId"].is_null()) << items[GOOD];
                EXPECT_EQ(items[GOOD]["title"], "first prompt");
            } },
        { "another agent's record in a Claude log", {},
            [&] {
                // Here the ids agree and the agent on the line is what differs. The item has to
                // stay a Claude one, without the thread id and title of the refused record.
                auto theirs = kept(GOOD);
                theirs.threadId = "thread-4242";
                theirs.title = "Their title";
                return std::vector<std::pair<std::string, std::string>> {
                    { GOOD, log(theirs, std::pair<std::string, Harness>(GOOD, HarnessKind::Codex)) }
                };
            },
            [](Items& items) {
                EXPECT_EQ(items[GOOD]["harness"], "claude_code");
                EXPECT_TRUE(items[GOOD]["threadId"].is_null()) << items[GOOD];
                EXPECT_EQ(items[GOOD]["title"], "first prompt");
            } },
        { "a parent and a fork source that are the session itself", {},
            one([](auto& i) {
                // Hidden is set as well, because dropping the parent while keeping the flag would
                // leave a session that no list shows and no parent leads to.
                i.parentSessionId = GOOD;
                i.hidden = true;
                i.forkFrom = GOOD;
            }),
            [](Items& items) {
                EXPECT_TRUE(items[GOOD]["parentSessionId"].is_null()) << items[GOOD];
                EXPECT_EQ(items[GOOD]["hidden"], false);
                EXPECT_TRUE(items[GOOD]["forkFrom"].is_null()) << items[GOOD];
            } },
        { "a parent no session is, a cycle of hidden parents; a listed parent keeps its child hidden", { kept(OTHER) },
            [&] {
                // Three outcomes in one rebuild. GOOD's parent does not exist, so it must be
                // shown. FIRST and SECOND hide under each other. CHILD hides under OTHER, which is
                // in the seeded index, so it keeps both its parent and its flag.
                return std::vector<std::pair<std::string, std::string>> { { GOOD, log(hidden_under(GOOD, NOBODY)) },
                    { FIRST, log(hidden_under(FIRST, SECOND)) }, { SECOND, log(hidden_under(SECOND, FIRST)) },
                    { CHILD, log(hidden_under(CHILD, OTHER)) } };
            },
            [](Items& items) {
                EXPECT_EQ(items[GOOD]["hidden"], false);
                EXPECT_TRUE(items[GOOD]["parentSessionId"].is_null()) << items[GOOD];
                // Does not say which of the two is shown, just that one is: with both hidden,
                // neither could be opened from the list.
                EXPECT_FALSE(items[FIRST]["hidden"] == true && items[SECOND]["hidden"] == true) << "neither reachable";
                EXPECT_EQ(items[CHILD]["hidden"], true);
                EXPECT_EQ(items[CHILD]["parentSessionId"], OTHER);
            } },
        { "a title of 30 MB, a Codex thread and a branch of 1 MB", {},
            one(
                [&](auto& i) {
                    // The title is expected to be cut, the thread id and the branch to be dropped
                    // whole. A shortened title still reads as a title, but a shortened id or
                    // branch name would point at something else.
                    i.title = big;
                    i.threadId = std::string(1u << 20, 't');
                    i.branch = std::string(1u << 20, 'b');
                },
                HarnessKind::Codex),
            [](Items& items) {
                auto title = items[GOOD]["title"].get<std::string>();
                // Compared inside EXPECT_TRUE so that a failure prints the length and not up to 30
                // MB of text. The ellipsis takes three bytes in UTF-8, so the expected size is
                // TITLE_MAX + 3 bytes.
                EXPECT_TRUE(title == std::string(store::TITLE_MAX, 'x') + "\u2026") << title.size() << " bytes";
                EXPECT_TRUE(items[GOOD]["threadId"].is_null());
                EXPECT_TRUE(items[GOOD]["branch"].is_null());
            } },
        { "a cwd and a project path that climb with ..", {},
            [&] {
                // A folder that is there: one that is not is moved off at a start.
                fs::create_directories(repo.parent_path() / "outside");
                // The path leads to the folder made just above, so it is the ".." that has to be
                // refused and not a missing folder. The item falls back to the repo.
                auto climbing = kept(GOOD);
                climbing.cwd = repo.string() + "/../outside";
                auto project = kept(OTHER);
                project.projectPath = repo.string() + "/..";
                return std::vector<std::pair<std::string, std::string>> { { GOOD, log(climbing) }, { OTHER, log(project) } };
            },
            [&](Items& items) {
                EXPECT_EQ(items[GOOD]["cwd"], repo.string());
                EXPECT_EQ(items[OTHER]["cwd"], repo.string());
                EXPECT_EQ(items[OTHER]["projectPath"], repo.string());
            } },
        { "a model the agent does not run", {},
            [&] {
                // Each agent is given a model of the other's and must end with an empty one. FIRST
                // shows that a model its agent does run survives the same rebuild.
                auto claude = kept(GOOD);
                claude.model = ModelId("gpt55");
                auto codex = kept(OTHER, HarnessKind::Codex);
                codex.model = ModelId("claude-opus-9");
                auto listed = kept(FIRST);
                listed.model = ModelId("sonnet");
                return std::vector<std::pair<std::string, std::string>> { { GOOD, log(claude) }, { OTHER, log(codex) },
                    { FIRST, log(listed) } };
            },
            [](Items& items) {
                EXPECT_EQ(items[GOOD]["model"], "");
                EXPECT_EQ(items[OTHER]["model"], "");
                EXPECT_EQ(items[FIRST]["model"], "sonnet");
            } },
    };
    // The cases reuse the same ids, so the sessions folder is emptied before each: a log left from
    // the case before would be listed too and upset checks such as the count of one item.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(sessions());
        seed(c.seeded);
        for (auto const& [id, text] : c.logs())
            write_file(log_of(id), text);
        auto items = rebuilt();
        c.check(items);
    }
}

// 2027-01 audit: a rebuilt conversation id "--dangerously-skip-permissions"
// reached claude after --resume, which read it as its own flag; a first
// prompt's bidi controls stayed in the title until the title run.
TEST_F(ReadBack, NoIdOfARecordReachesClaudeAsAnOptionAndAPromptsTitleHasNoBidiControls)
{
    std::string const option = "--dangerously-skip-permissions";
    // Rebuilt from its log: the conversation is not taken, the session's
    // own id is resumed.
    seed({});
    auto rebuilt_item = kept(GOOD);
    rebuilt_item.threadId = option;
    write_file(log_of(GOOD), log(rebuilt_item));
    ASSERT_TRUE(rebuilt().contains(GOOD));
    // The wait keeps the run alive for 1.5 seconds after the request, time for claude to be
    // started and to write its record.
    auto run = send({ request("send_msg", prompt_args(GOOD, "again", false)), wait_ms(1500) });
    ASSERT_EQ(run.replies.size(), 1u) << run.err;
    EXPECT_TRUE(reply(run).contains("ok")) << run.replies[0];
    auto started = launches(1);
    ASSERT_EQ(started.size(), 1u) << run.err;
    auto argv = started[0]["argv"].get<std::vector<std::string>>();
    // Looks through every argument, not just the one after --resume, since the option would act as
    // a flag anywhere on the command line.
    EXPECT_EQ(std::find(argv.begin(), argv.end(), option), argv.end()) << started[0]["argv"];
    // Guards the next line, where argv.end() - 2 is valid only with two arguments or more.
    ASSERT_GE(argv.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(argv.end() - 2, argv.end()), (std::vector<std::string> { "--resume", GOOD }));

    // In the index itself: refused, nothing started.
    struct Listed {
        char const* name;
        std::function<void(store::SessionIndexItem&)> change;
        std::string error;
    };
    Listed const listed_cases[] = {
        { "a conversation", [&](auto& i) { i.threadId = option; },
            "this session's Claude Code conversation id is not valid: " + option },
        { "a fork source", [&](auto& i) { i.forkFrom = option; }, "the forked session's id is not valid: " + option },
    };
    // Each case runs in a lambda called on the spot. A failed ASSERT returns from the function it
    // stands in, so it ends that case and the remaining ones still run.
    for (auto const& c : listed_cases) [&] {
        SCOPED_TRACE(c.name);
        auto listed = kept(OTHER);
        c.change(listed);
        // The bad id is put in the index itself, so no rebuild gets to drop it first. The send has
        // to answer with an error instead of resuming by the session's own id.
        seed({ listed });
        write_file(log_of(OTHER), log(listed));
        auto refused = send({ request("send_msg", prompt_args(OTHER, "again", false)), wait_ms(700) });
        ASSERT_EQ(refused.replies.size(), 1u) << refused.err;
        EXPECT_EQ(reply(refused), J({ { "err", c.error } }));
        // The one launch counted is the earlier resume of GOOD, still in the records folder. A
        // count of two would mean a refused send had started claude after all.
        EXPECT_EQ(launches(1).size(), 1u);
    }();

    // A new session titled by its first prompt.
    auto titled = send({ request("send_msg", [&] {
        // The five direction controls vanish, the tab becomes a space, and the escape byte goes
        // while the plain "[2J" after it stays. What is left is "evil fix it now[2J".
        auto a = prompt_args(FIRST, "\u202Eevil\u202C fix\u2066 it\u2069\u200F\tnow\x1b[2J", true);
        a["cwd"] = repo.string();
        return a;
    }()), wait_ms(700) });
    ASSERT_EQ(titled.replies.size(), 1u) << titled.err;
    ASSERT_TRUE(reply(titled).contains("ok")) << titled.replies[0];
    EXPECT_EQ(reply(titled)["ok"]["snapshot"]["title"], "evil fix it now[2J");
    // The title is checked a second time in the stored index, since the reply could be cleaned
    // while the saved item was not.
    auto now = index();
    auto found = std::find_if(now.begin(), now.end(), [&](auto const& i) { return i.sessionId == FIRST; });
    ASSERT_NE(found, now.end());
    EXPECT_EQ(found->title, "evil fix it now[2J");
}

// 2027-01 audit: a notices file that did not read (damaged, a link, a
// folder, a FIFO) answered an error at every take, after every restart;
// a large one was read whole into the answer.
TEST_F(ReadBack, NoticesThatDoNotReadAreSetAsideAndTheNextNoticeIsTaken)
{
    // `plant` puts something unreadable, or too large, at the path it is given. The checks after
    // it are the same for every case.
    struct Case {
        char const* name;
        std::function<void(fs::path const&)> plant;
    };
    auto outside = home->path() / "outside.json";
    Case const cases[] = {
        { "damaged", [](fs::path const& p) { write_file(p, "[\"cut off"); } },
        { "not UTF-8", [](fs::path const& p) { write_file(p, "[\"\xff\"]"); } },
        { "a list of numbers", [](fs::path const& p) { write_file(p, "[1,2]"); } },
        { "a link", [&](fs::path const& p) {
             // The link's target is a well-formed list of notices, so nothing but the link itself
             // can be the reason to refuse it.
             write_file(outside, "[\"from outside\"]");
             fs::create_symlink(outside, p);
         } },
        { "a folder", [](fs::path const& p) { fs::create_directories(p / "inside"); } },
        { "a FIFO", [](fs::path const& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); } },
        { "300 MB", [](fs::path const& p) {
             // Grown by resize_file rather than written, so 314,572,800 bytes cost little time,
             // and little disk where the file system keeps holes.
             write_file(p, "");
             fs::resize_file(p, 300u << 20);
         } },
        { "a list of 2 MB", [](fs::path const& p) {
             // Valid JSON that is merely too long. Each entry adds 1003 bytes, so the loop stops
             // after 2091 entries at 2,097,274 bytes; the last comma is then turned into the
             // closing bracket.
             std::string text = "[";
             while (text.size() < (2u << 20))
                 text += "\"" + std::string(1000, 'n') + "\",";
             text.back() = ']';
             write_file(p, text);
         } },
    };
    for (auto const& c : cases) [&] {
        SCOPED_TRACE(c.name);
        fs::remove_all(sessions());
        fs::remove(outside);
        seed({});
        auto notices = sessions() / "rebuilt-notices.json";
        c.plant(notices);
        // Taken at a start, and at the next: nothing, and no error.
        for (int start = 0; start < 2; ++start) {
            // Asked in two separate runs: the first has to move the file out of the way, and the
            // second shows that the error does not come back after a restart.
            auto taken = run_invoke(*home, { request("take_list_rebuilt", J::object()) });
            ASSERT_EQ(taken.replies.size(), 1u) << taken.err;
            EXPECT_EQ(reply(taken), J({ { "ok", J::array() } })) << "start " << start;
        }
        std::size_t kept_aside = 0;
        for (auto const& entry : fs::directory_iterator(sessions()))
            if (entry.path().filename().string().starts_with("rebuilt-notices.json.damaged-"))
                ++kept_aside;
        // One and not two: the second start found nothing left to set aside.
        EXPECT_EQ(kept_aside, 1u) << "what stood there is kept aside";
        if (fs::exists(outside)) {
            // This file exists in the link case alone, being removed before each. Its text must be
            // unchanged, so the link was neither written through nor emptied at its target.
            EXPECT_EQ(read_file(outside), "[\"from outside\"]");
        }
        // The next rebuild's notice is kept and taken once.
        write_file(sessions() / "index.json", "[{\"sessionId\":");
        // The order matters. Listing meets the cut-off index and rebuilds it, which leaves a
        // notice; the first take returns that notice and the second finds none.
        auto told = run_invoke(*home,
            { request("list_session_index_items", { { "archived", false } }), request("take_list_rebuilt", J::object()),
                request("take_list_rebuilt", J::object()) });
        ASSERT_EQ(told.replies.size(), 3u) << told.err;
        auto first = reply(told, 1);
        ASSERT_TRUE(first.contains("ok")) << first;
        // Exactly the new notice: nothing of the file set aside may turn up in the answer.
        ASSERT_EQ(first["ok"].size(), 1u) << first;
        EXPECT_TRUE(first["ok"][0].get<std::string>().starts_with("The session list could not be read.")) << first;
        EXPECT_EQ(reply(told, 2), J({ { "ok", J::array() } }));
    }();
}

// Notices no window took grew without end, until the file was too large
// to read: the newest are kept.
TEST_F(ReadBack, NoticesNoWindowTookKeepTheNewest)
{
    seed({});
    J old = J::array();
    // Twenty old notices, "notice 0" to "notice 19", and the rebuild below adds one more.
    for (int n = 0; n < 20; ++n)
        old.push_back("notice " + std::to_string(n));
    write_file(sessions() / "rebuilt-notices.json", old.dump());
    write_file(sessions() / "index.json", "[{\"sessionId\":");
    auto told = run_invoke(*home,
        { request("list_session_index_items", { { "archived", false } }), request("take_list_rebuilt", J::object()) });
    ASSERT_EQ(told.replies.size(), 2u) << told.err;
    auto taken = reply(told, 1)["ok"];
    // Of the 21 notices 16 are kept, so the oldest five, 0 to 4, go. "notice 5" comes first and
    // the new one sits last, at index 15.
    ASSERT_EQ(taken.size(), 16u) << taken;
    EXPECT_EQ(taken[0], "notice 5");
    EXPECT_TRUE(taken[15].get<std::string>().starts_with("The session list could not be read.")) << taken[15];
}

// 2027-01 audit: a stamp planted in unlistable.json with a good log's
// name, length and time hid that conversation from every rebuild.
TEST_F(ReadBack, AStampHidesNoLogThatReads)
{
    seed({});
    auto good = kept(GOOD);
    good.title = "The good one";
    write_file(log_of(GOOD), log(good));
    // Read after the log is written, as the stamp must match the file's final length and time; a
    // later write to the log would make the stamp stale and the test would prove nothing.
    struct stat st {};
    ASSERT_EQ(::stat(log_of(GOOD).c_str(), &st), 0);
    // Seconds are widened to 64 bits before the multiplication, then the nanoseconds are added.
    // Around 1.8 billion seconds this gives about 1.8e18, within the range of a signed 64-bit
    // number.
    J stamp = { { "name", GOOD + ".jsonl" }, { "size", st.st_size },
        { "mtimeNs", std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec } };
    write_file(sessions() / "unlistable.json", J::array({ stamp }).dump());
    auto items = rebuilt();
    // Asserted before the lookup, because operator[] on a missing id would insert an empty entry.
    // The title then shows that the log's record was read, as the first prompt alone would give
    // another.
    ASSERT_TRUE(items.contains(GOOD));
    EXPECT_EQ(items[GOOD]["title"], "The good one");
}
