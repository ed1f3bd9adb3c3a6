// fork_session, delete_session, remove_session_worktree and
// list_slash_commands through tolk-invoke on a scratch home and a real repo.
#include "session/live_invoke.h"
#include "session/ops_support.h"

#include "session/operations.h"

#include <csignal>
#include <fstream>
#include <map>
#include <functional>
#include <sys/resource.h>
#include <thread>

using namespace tolk;
using namespace tolk::test;

namespace {

// Lower case and full length, the form fork_session accepts. SOURCE is the seeded conversation,
// FORK the id most tests ask for.
std::string const SOURCE = "0190a0b0-0000-7000-8000-000000000001";
std::string const FORK = "0190a0b0-0000-7000-8000-0000000000f1";

// Counts a last line without a newline too, and gives 0 for a file that is empty or cannot be
// opened, so a caller that must tell those two apart checks that the file exists first.
std::size_t line_count(fs::path const& file)
{
    std::ifstream in(file);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);)
        ++n;
    return n;
}

// Adds a small conversation with one picture to the shared fixture; the fork tests start from it
// or seed their own log.
struct Fork : OpsFixture {
    fs::path attachments() const { return tolk() / "attachments"; }

    // Leaves one index item, one picture on disk and a log of two events. The picture's path is
    // stored in full and runs through SOURCE's own attachments folder, so a fork that merely
    // copied the log would go on pointing at the source's file.
    void seed_conversation(Harness harness = HarnessKind::ClaudeCode, std::string title = "Add dark mode")
    {
        seed({ item(SOURCE, harness, title) });
        auto image = attachments() / SOURCE / "shots" / "a.png";
        write_file(image, "png");
        append(SOURCE, UserMessage { .text = "hi", .images = { ImageRef { .path = image.string() } } });
        append(SOURCE, AssistantText { .text = "hello" });
    }
};

} // namespace

TEST_F(Fork, CopiesTheLogUnderTheForkIdWithTheTitleSuffixed)
{
    seed_conversation();
    // The bytes before the fork, compared at the end: forking must not add to or rewrite the
    // source's log.
    auto before = read_file(log_of(SOURCE));
    auto r = invoke({ request("fork_session", { { "sessionId", SOURCE }, { "forkId", FORK }, { "worktree", false } }) });
    auto answer = reply(r);
    ASSERT_TRUE(answer.contains("ok")) << r.replies[0];
    auto const& fork = answer["ok"];
    EXPECT_EQ(fork["sessionId"], FORK);
    EXPECT_EQ(fork["forkFrom"], SOURCE);
    EXPECT_EQ(fork["title"], "Add dark mode (fork)");
    EXPECT_EQ(fork["cwd"], repo.string());
    EXPECT_TRUE(fork["olderBefore"].is_null());
    // The two seeded events. The index record that ends the fork's log is not part of the answer's
    // events.
    ASSERT_EQ(fork["events"].size(), 2u);

    // Every line of the fork's log names the fork; the image points into the
    // fork's own copy of the attachments; the source is untouched.
    std::ifstream in(log_of(FORK));
    // Counts conversation events alone: the index record leaves the loop body early, so two lines
    // are expected here although the file holds three.
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line);) {
        auto event = nlohmann::json::parse(line);
        EXPECT_EQ(event["sessionId"], FORK);
        // The fork's item, last: the source's is not copied.
        if (event["payload"]["type"] == "index_record") {
            EXPECT_EQ(event["payload"]["forkFrom"], SOURCE);
            continue;
        }
        ++lines;
        if (event["payload"]["type"] == "user_message") {
            EXPECT_EQ(event["payload"]["cwd"], repo.string());
            EXPECT_EQ(event["payload"]["images"][0]["path"], (attachments() / FORK / "shots" / "a.png").string());
        }
    }
    EXPECT_EQ(lines, 2u);
    EXPECT_EQ(read_file(attachments() / FORK / "shots" / "a.png"), "png");
    EXPECT_EQ(read_file(log_of(SOURCE)), before);
    auto items = index();
    // The fork's item goes in behind the source's, which is why it is read at position 1.
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1].sessionId, FORK);
}

// A log several read pieces long, with a line longer than a piece, a
// damaged line and an end cut off by a crash: the fork's log and its answer
// hold exactly what rewriting the whole parsed log gives.
TEST_F(Fork, ALongLogForksToWhatRewritingItWholeGives)
{
    seed_conversation();
    std::string text = read_file(log_of(SOURCE));
    auto image = (attachments() / SOURCE / "shots" / "a.png").string();
    // The seeded log already holds two events, so the added ones are numbered from 2.
    std::uint64_t seq = 2;
    auto add = [&](AgentEventPayload payload) {
        text += event_line(AgentEvent::mint(SOURCE, HarnessKind::ClaudeCode, seq++, std::nullopt, std::nullopt, std::move(payload)));
    };
    // The size is checked before each round, so the text ends a little past three read pieces. The
    // oversized and the damaged line come at rounds 50 and 60: much longer ordinary lines could
    // end the loop before them, and the test would pass without covering either.
    for (int i = 0; text.size() < 3 * store::LOG_READ_CHUNK; ++i) {
        if (i % 10 == 0)
            add(UserMessage { .text = "again " + std::to_string(i), .images = { ImageRef { .path = image } } });
        else
            add(AssistantText { .text = std::string(400, char('a' + i % 26)) });
        // A thousand characters more than a piece, so wherever the line starts, no single piece
        // can hold it whole.
        if (i == 50)
            add(AssistantText { .text = std::string(store::LOG_READ_CHUNK + 1000, 'L') });
        if (i == 60)
            text += "{\"damaged\n";
    }
    // Neither closed nor ended by a newline, like a line whose writing was interrupted.
    text += R"({"id":"cut)";
    write_file(log_of(SOURCE), text);
    // The expected result takes another road than the fork does: the whole log is parsed into
    // memory, and then the events are rewritten in one go.
    auto expected = run(store::list_session_events(SOURCE));
    ASSERT_TRUE(expected);
    // Gives the events the fork's id, moves picture paths from the source's attachments to the
    // fork's, and sets the folder, the same changes the first test checks field by field.
    store::repoint_events(*expected, FORK, attachments() / SOURCE, attachments() / FORK, repo.string());

    auto r = invoke({ request("fork_session", { { "sessionId", SOURCE }, { "forkId", FORK }, { "worktree", false } }) });
    auto answer = reply(r);
    ASSERT_TRUE(answer.contains("ok")) << r.err;
    auto const& fork = answer["ok"];
    // The fork's log: the events, then its item's record.
    auto fork_log = read_file(log_of(FORK));
    auto conversation = log_text(*expected);
    // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both logs, several read pieces
    // long, when they differ.
    EXPECT_TRUE(fork_log.substr(0, conversation.size()) == conversation) << "the fork's log differs";
    // Stops here if nothing follows the conversation: parsing the empty rest on the next line
    // would throw.
    ASSERT_GT(fork_log.size(), conversation.size());
    EXPECT_EQ(nlohmann::json::parse(fork_log.substr(conversation.size()))["payload"]["type"], "index_record");
    // Each expected event is encoded as a log line and parsed again, so both sides of the
    // comparison are plain JSON and the order of keys does not matter.
    auto events = nlohmann::json::array();
    for (auto const& e : *expected)
        events.push_back(nlohmann::json::parse(event_line(e)));
    EXPECT_TRUE(fork["events"] == events) << "the answer's events differ";
    EXPECT_TRUE(fork["olderBefore"].is_null());
    // The answer carries the fork's index item spread over its top level, next to the events.
    // Going through the item's own keys also covers fields this test does not name.
    auto item = nlohmann::json::parse(json::encode(index()[1]));
    for (auto const& [key, value] : item.items())
        EXPECT_EQ(fork[key], value) << key;
    EXPECT_EQ(read_file(log_of(SOURCE)), text);
}

// A link planted among the source's attachments is neither followed nor
// copied: the fork gets the pictures that really are the session's.
TEST_F(Fork, ALinkAmongTheAttachmentsIsNotCopied)
{
    seed_conversation();
    write_file(home->path() / "outside" / "secret", "keep");
    // Placed beside the real picture in the same folder, so the copy has to tell the two apart
    // entry by entry.
    fs::create_symlink(home->path() / "outside" / "secret", attachments() / SOURCE / "shots" / "b.png");
    auto r = invoke({ request("fork_session", { { "sessionId", SOURCE }, { "forkId", FORK }, { "worktree", false } }) });
    ASSERT_TRUE(reply(r).contains("ok")) << r.replies[0];
    EXPECT_EQ(read_file(attachments() / FORK / "shots" / "a.png"), "png");
    // symlink_status looks at the link itself. A plain exists would follow it, and a copied link
    // whose target had gone would pass as absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(attachments() / FORK / "shots" / "b.png")));
    EXPECT_EQ(read_file(home->path() / "outside" / "secret"), "keep");
}

// A write that fails (here past the file size limit, as past a full disk)
// leaves no log for the fork, and says why.
TEST_F(Fork, AFailedWriteLeavesNoLogForTheFork)
{
    seed_conversation();
    // 64 KiB in one event against a limit of 16 KiB, so the copy of the log cannot fit whatever
    // else it holds.
    append(SOURCE, AssistantText { .text = std::string(64 * 1024, 'x') });
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // By default this signal ends the process. Ignored, it lets the write fail with EFBIG, number
    // 27 on Linux, which is the error expected below.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Only the soft limit is lowered. The hard one keeps its old value, so the process may raise
    // the limit again without special rights.
    small.rlim_cur = 16 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // Called directly, not through tolk-invoke, so the write happens in the process whose limit
    // was just lowered.
    auto forked = run(session::fork(SOURCE, FORK, false));
    // Limit and signal handling are put back before the result is checked. A failed assertion
    // returns from the test at once and would otherwise leave both in force for the tests after
    // it.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(forked);
    EXPECT_EQ(forked.error().text(), "could not write " + log_of(FORK).string() + ": File too large (os error 27)");
    EXPECT_FALSE(fs::exists(log_of(FORK)));
    // The source's item alone: a fork that failed must not be listed.
    EXPECT_EQ(index().size(), 1u);
}

TEST_F(Fork, ForkingAForkDoesNotDoubleTheSuffix)
{
    // The source's title already ends in the suffix, and the fork must come out with the same
    // title, not with "(fork) (fork)".
    seed_conversation(HarnessKind::ClaudeCode, "Add dark mode (fork)");
    auto r = invoke({ request("fork_session", { { "sessionId", SOURCE }, { "forkId", FORK }, { "worktree", false } }) });
    EXPECT_EQ(reply(r)["ok"]["title"], "Add dark mode (fork)");
}

TEST_F(Fork, WithAWorktreeNamesOneWithoutMakingIt)
{
    seed_conversation();
    auto r = invoke({ request("fork_session", { { "sessionId", SOURCE }, { "forkId", FORK }, { "worktree", true } }) });
    auto fork = reply(r)["ok"];
    ASSERT_TRUE(fork["worktreeName"].is_string()) << r.replies[0];
    // The name is chosen by the command, so the test takes it from the answer and derives the
    // folder and the branch from it: a name of x gives .claude/worktrees/x and worktree-x.
    std::string name = fork["worktreeName"];
    EXPECT_EQ(fork["cwd"], (repo / ".claude/worktrees" / name).string());
    EXPECT_EQ(fork["branch"], "worktree-" + name);
    // The item already points into this folder although it does not exist yet, so code that reads
    // a fork's cwd cannot count on finding a directory there.
    EXPECT_FALSE(fs::exists(repo / ".claude/worktrees" / name));
}

// Regression guard: a fork id that already has a log (or an item) must
// never truncate that log.
TEST_F(Fork, RefusesAnIdThatIsTaken)
{
    seed_conversation();
    // First half: a log without an item. The file is not even valid JSON, which shows that its
    // presence is enough to take the id.
    write_file(log_of(FORK), "someone else's log\n");
    auto r = invoke({ request("fork_session", { { "sessionId", SOURCE }, { "forkId", FORK }, { "worktree", false } }) });
    EXPECT_EQ(reply(r)["err"], "a session with the id " + FORK + " already exists");
    EXPECT_EQ(read_file(log_of(FORK)), "someone else's log\n");
    // The refusal comes before the pictures are copied, so nothing is left behind under the taken
    // id.
    EXPECT_FALSE(fs::exists(attachments() / FORK));
    EXPECT_EQ(index().size(), 1u);

    // Second half: the log goes and an item for the same id is added, so now the index alone has
    // to cause the refusal.
    fs::remove(log_of(FORK));
    auto items = index();
    items.push_back(item(FORK));
    seed(items);
    r = invoke({ request("fork_session", { { "sessionId", SOURCE }, { "forkId", FORK }, { "worktree", false } }) });
    EXPECT_EQ(reply(r)["err"], "a session with the id " + FORK + " already exists");
    EXPECT_FALSE(fs::exists(log_of(FORK)));
}

TEST_F(Fork, Refusals)
{
    struct Case {
        char const* name;
        Harness harness;
        // False leaves the session with an item but no log, the state in which there is nothing to
        // fork.
        bool with_log;
        // The id asked for. It differs from the seeded SOURCE in the last case alone, where the
        // message has to repeat it.
        std::string source;
        std::string message;
    };
    Case const cases[] = {
        { "no conversation", HarnessKind::ClaudeCode, false, SOURCE, "this session has no conversation to fork yet" },
        { "codex", HarnessKind::Codex, true, SOURCE, "Codex sessions cannot be forked yet" },
        { "fx", HarnessKind::Fx, true, SOURCE, "fx sessions cannot be forked yet" },
        { "unrecognised", Harness::from_wire_name("zed"), true, SOURCE, "zed sessions cannot be forked yet" },
        { "unknown", HarnessKind::ClaudeCode, true, "0190a0b0-0000-7000-8000-00000000dead",
            "unknown session 0190a0b0-0000-7000-8000-00000000dead" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears index and logs, since a log left by one case would give the "no conversation"
        // state something to fork if the cases were reordered.
        fs::remove_all(tolk() / "sessions");
        seed({ item(SOURCE, c.harness) });
        if (c.with_log)
            append(SOURCE, AssistantText { .text = "hello" });
        auto r = invoke({ request("fork_session", { { "sessionId", c.source }, { "forkId", FORK }, { "worktree", false } }) });
        EXPECT_EQ(reply(r)["err"], c.message);
        EXPECT_FALSE(fs::exists(log_of(FORK)));
        // One item, the seeded one: a refusal adds nothing to the index.
        EXPECT_EQ(index().size(), 1u);
    }
}

// Grok resumes a fork from its own store, filed under the directory it ran
// in: without Grok's record the fork could never be opened.
TEST_F(Fork, AGrokForkNeedsGroksRecordOfTheConversation)
{
    auto grok_home = home->path() / "grok-home";
    // The folder searched for the conversation: its entries are directories named after a path,
    // and the records lie inside them.
    auto store = grok_home / "sessions";
    struct Case {
        char const* name;
        std::function<void()> arrange;
        bool forks;
    };
    // A record matches by the source's thread id, conv-7, as a file with .jsonl or as a folder;
    // conv-8 does not count. The two matches lie under different directories, so where the record
    // is filed does not decide. In the last case the store is a plain file and cannot be listed:
    // failing to look is not taken as proof that the record is missing, so the fork goes ahead.
    Case const cases[] = {
        { "no store", [] {}, false },
        { "other conversations only", [&] { write_file(store / "%2Fsrv%2Frepo" / "conv-8.jsonl", "{}"); }, false },
        { "filed as a file", [&] { write_file(store / "%2Fsrv%2Frepo" / "conv-7.jsonl", "{}"); }, true },
        { "filed as a folder", [&] { fs::create_directories(store / "%2Fgone" / "conv-7"); }, true },
        { "an unreadable store goes on", [&] { write_file(store, "not a folder"); }, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tolk() / "sessions");
        fs::remove_all(grok_home);
        // An empty home is made before the case is arranged, so "no store" really means a home
        // without a sessions folder.
        fs::create_directories(grok_home);
        c.arrange();
        auto source = item(SOURCE, HarnessKind::Grok);
        // The id the conversation has in Grok's own store; the lookup goes by it and not by the
        // session id.
        source.threadId = "conv-7";
        seed({ source });
        append(SOURCE, AssistantText { .text = "hello" });
        auto r = invoke({ request("fork_session", { { "sessionId", SOURCE }, { "forkId", FORK }, { "worktree", false } }) },
            { .env = { { "GROK_HOME", grok_home.string() } } });
        if (c.forks) {
            EXPECT_TRUE(reply(r).contains("ok")) << r.replies[0];
        } else {
            EXPECT_EQ(reply(r)["err"], "grok has no record of this conversation \u2014 it files one under the directory "
                                       "it ran in, and that directory is gone");
            EXPECT_FALSE(fs::exists(log_of(FORK)));
        }
    }
}

// The fork id becomes the log's name and claude's `--session-id` value.
TEST_F(Fork, OnlyAnIdInTheFormTolkMakesBecomesAFork)
{
    seed_conversation();
    // On a file system that ignores case this would name the source's own log, so the fork would
    // land on the conversation it copies.
    std::string const twin = "0190A0B0-0000-7000-8000-000000000001"; // SOURCE in upper case
    // The first would read as an option on a command line, the second has the right length but the
    // wrong case, and the third has eleven digits in its last group where twelve are needed.
    for (std::string fork_id : { std::string("--"), twin, std::string("0190a0b0-0000-7000-8000-0000000000f") }) {
        SCOPED_TRACE(fork_id);
        auto r = invoke({ request("fork_session", { { "sessionId", SOURCE }, { "forkId", fork_id }, { "worktree", false } }) });
        EXPECT_EQ(reply(r)["err"], "not a valid session id: " + fork_id);
        EXPECT_FALSE(fs::exists(log_of(fork_id)));
    }
    EXPECT_EQ(index().size(), 1u);
}

TEST_F(Fork, PiCopiesItsSessionFileOrLeavesTheLogWithoutAnItem)
{
    seed_conversation(HarnessKind::Pi);
    auto r = invoke({ request("fork_session", { { "sessionId", SOURCE }, { "forkId", FORK }, { "worktree", false } }) });
    // Not written yet: the first fork has to fail on exactly this path.
    auto pi_source = tolk() / "pi-sessions" / (SOURCE + ".jsonl");
    EXPECT_EQ(reply(r)["err"], "could not copy " + pi_source.string() + ": No such file or directory (os error 2)");
    // Shows the order of the steps: the log is copied first, then Pi's file, and the item is added
    // last. A failure in the middle leaves a log that the index does not list.
    EXPECT_TRUE(fs::exists(log_of(FORK)));
    EXPECT_EQ(index().size(), 1u);

    // A fresh id, because the failed attempt left a log under FORK and that id would now be
    // refused as taken.
    std::string const other = "0190a0b0-0000-7000-8000-0000000000f2";
    write_file(pi_source, "{\"pi\":1}\n");
    r = invoke({ request("fork_session", { { "sessionId", SOURCE }, { "forkId", other }, { "worktree", false } }) });
    ASSERT_TRUE(reply(r).contains("ok")) << r.replies[0];
    EXPECT_EQ(read_file(tolk() / "pi-sessions" / (other + ".jsonl")), "{\"pi\":1}\n");
}

// Regression: a kill in the middle of forking a long log left a cut-off
// `<fork>.jsonl` with no index item (22,661 to 135,182 of 200,000 lines),
// kept for good. The copy is written under a temporary name and renamed
// once whole; what a kill leaves the next start-up removes.
TEST_F(Fork, AKillWhileCopyingLeavesTheWholeLogOrNone)
{
    // Large enough that the copy takes a while, so some of the delays below can fall in the middle
    // of it.
    constexpr std::size_t LINES = 100'000;
    seed({ item(SOURCE) });
    std::string text;
    // The text goes to disk in one write, since appending a hundred thousand events one by one
    // would be far slower.
    for (std::size_t seq = 0; seq < LINES; ++seq)
        text += event_line(AgentEvent::mint(SOURCE, HarnessKind::ClaudeCode, seq, std::nullopt, std::nullopt,
            AssistantText { .text = "line " + std::to_string(seq) + " of a long conversation about the store" }));
    write_file(log_of(SOURCE), text);
    auto sessions = tolk() / "sessions";
    // Looks for the id anywhere in the name, so that a temporary file counts as well as the final
    // log.
    auto any_of_fork = [&] {
        for (auto const& entry : fs::directory_iterator(sessions))
            if (entry.path().filename().string().find(FORK) != std::string::npos)
                return true;
        return false;
    };
    // Milliseconds after the fork's first file appeared.
    for (int delay_ms : { 0, 1, 5, 20, 60, 150 }) {
        SCOPED_TRACE("kill after " + std::to_string(delay_ms) + " ms");
        // Undoes the round before. A log or an item left under FORK would make the next fork a
        // refusal, and the wait below would see the old file.
        fs::remove(log_of(FORK));
        seed({ item(SOURCE) });
        {
            // The inner scope ends the Live object before the files are examined, so the checks do
            // not run beside it.
            Live live({ { "HOME", home->path().string() } });
            live.send("fork_session", { { "sessionId", SOURCE }, { "forkId", FORK }, { "worktree", false } });
            wait_for(any_of_fork, "the fork's first file");
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            ::kill(live.pid(), SIGKILL);
        }
        // The fork's id is reserved by an empty log first; what fills it
        // comes whole or not at all.
        if (fs::exists(log_of(FORK))) {
            // 0 is the empty reservation, 100,001 the finished copy with its item record. A number
            // in between would be a log cut off under its final name.
            auto lines = line_count(log_of(FORK));
            // Whole: the conversation and the fork's item record.
            EXPECT_TRUE(lines == 0 || lines == LINES + 1) << "a cut-off log of " << lines << " lines under the fork's name";
        }
        // The next start-up removes what the kill left under a temporary name.
        auto r = run_invoke(*home, {});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // Names that begin with a dot are the temporary ones, so none may remain after the start.
        for (auto const& entry : fs::directory_iterator(sessions))
            EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
    }
}

namespace {

// A conversation's log as an agent's run leaves it: the turn's start with
// the folder it ran in, the prompt, the answer.
std::string conversation_log(std::string const& id, Harness harness, std::string const& cwd, std::string const& prompt)
{
    // Three events numbered 0, 1 and 2. They hold what an item can be rebuilt from: the harness on
    // the events, the folder in the turn's start, and the prompt, which the start-up tests expect
    // back as the title.
    std::string text;
    std::uint64_t seq = 0;
    text += event_line(AgentEvent::mint(id, harness, seq++, std::nullopt, std::nullopt,
        TurnStarted { .info = SessionInfo { .cwd = cwd, .model = std::nullopt } }));
    text += event_line(AgentEvent::mint(id, harness, seq++, std::nullopt, std::nullopt, UserMessage { .text = prompt }));
    text += event_line(AgentEvent::mint(id, harness, seq++, std::nullopt, std::nullopt, AssistantText { .text = "Done." }));
    return text;
}

} // namespace

// What start-up does with logs no index item lists: an empty reservation
// a kill left goes once it is old; a log with lines is a conversation, kept
// and listed again; links are left alone.
TEST_F(Fork, StartUpKeepsAndListsConversationsNoItemLists)
{
    std::string const listed = "0190a0b0-0000-7000-8000-0000000000c1";
    std::string const unlisted = "0190a0b0-0000-7000-8000-0000000000c2";
    // Far enough back to count as old. Files written by the test and not backdated count as fresh.
    auto two_hours_ago = std::chrono::file_clock::now() - std::chrono::hours(2);
    struct Case {
        char const* name;
        // True writes an index that lists the first session alone; false leaves no index file, so
        // both conversations have to be found from their logs.
        bool index_exists;
        bool backdated;
        // Puts the unlisted conversation outside the store with a link to it under the log's name.
        bool as_link;
        // An empty log, the mark a fork sets to reserve its id before it has copied anything.
        bool empty;
        // Kept means that the entry in the folder survives, listed that the index gains an item. A
        // fresh empty reservation is kept but not listed, as a fork may still be filling it.
        bool unlisted_kept;
        bool unlisted_listed;
    };
    Case const cases[] = {
        { "an old conversation is kept and listed", true, true, false, false, true, true },
        { "a fresh conversation is kept and listed", true, false, false, false, true, true },
        { "without an index a conversation is listed", false, true, false, false, true, true },
        { "an old empty reservation goes", true, true, false, true, false, false },
        { "a fresh empty reservation stays", true, false, false, true, true, false },
        { "a link is not a log of the store", true, true, true, false, true, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tolk() / "sessions");
        if (c.index_exists)
            seed({ item(listed) });
        else
            write_file(log_of(listed), conversation_log(listed, HarnessKind::ClaudeCode, repo.string(), "Listed"));
        if (c.index_exists)
            write_file(log_of(listed), "{}\n");
        auto text = c.empty ? std::string() : conversation_log(unlisted, HarnessKind::Codex, repo.string(), "Fix the login page");
        if (c.as_link) {
            // The target holds a full conversation and is backdated, so it would be listed if it
            // were an ordinary file. Being a link is what keeps it out.
            write_file(home->path() / "elsewhere.jsonl", text);
            fs::create_symlink(home->path() / "elsewhere.jsonl", log_of(unlisted));
        } else {
            write_file(log_of(unlisted), text);
        }
        if (c.backdated) {
            fs::last_write_time(log_of(listed), two_hours_ago);
            fs::last_write_time(c.as_link ? home->path() / "elsewhere.jsonl" : log_of(unlisted), two_hours_ago);
        }
        // Twice: what the first start keeps, the second must keep too.
        for (int start = 1; start <= 2; ++start) {
            SCOPED_TRACE("start " + std::to_string(start));
            auto r = run_invoke(*home, {});
            EXPECT_EQ(r.exit_code, 0) << r.err;
            // The session the index knows, or that is found from its log, must come through every
            // case. Looking at the entry itself keeps this check the same as the one for a link
            // below.
            EXPECT_TRUE(fs::exists(fs::symlink_status(log_of(listed))));
            EXPECT_EQ(fs::exists(fs::symlink_status(log_of(unlisted))), c.unlisted_kept);
            // The content is compared for real conversations; for a link or an empty log there is
            // no text of the store's own to protect.
            if (c.unlisted_kept && !c.as_link && !c.empty) {
                EXPECT_EQ(read_file(log_of(unlisted)), text);
            }
            auto items = index();
            auto found = std::find_if(items.begin(), items.end(), [&](auto const& i) { return i.sessionId == unlisted; });
            EXPECT_EQ(found != items.end(), c.unlisted_listed);
            // Counted as well as found, because a second start that listed the conversation again
            // would leave two items with one id.
            EXPECT_EQ(std::count_if(items.begin(), items.end(), [&](auto const& i) { return i.sessionId == unlisted; }),
                c.unlisted_listed ? 1 : 0);
            if (found != items.end()) {
                EXPECT_EQ(found->title, "Fix the login page");
                // Codex differs from the harness of the other log, so a rebuilt item that took a
                // fixed value instead of reading the log would fail here.
                EXPECT_EQ(found->harness, Harness(HarnessKind::Codex));
                EXPECT_EQ(found->cwd, repo.string());
                EXPECT_EQ(found->projectPath, repo.string());
                // The message belongs to the first start. By the second the item is in the index
                // and there is nothing to list again.
                if (start == 1) {
                    EXPECT_NE(r.err.find("listed again"), std::string::npos) << r.err;
                }
            }
        }
        // Lies outside the sessions folder, so clearing that folder for the next case would not
        // remove it.
        fs::remove(home->path() / "elsewhere.jsonl");
    }
}

// 2026-12: with an index of [] (an older one restored, or the way out of a
// damaged one) every conversation older than an hour was deleted at the
// second start, and nothing was said.
TEST_F(Fork, ConversationsWhoseItemsWereLostAreListedAgainAtStart)
{
    auto two_hours_ago = std::chrono::file_clock::now() - std::chrono::hours(2);
    std::vector<std::string> ids = { "0190a0b0-0000-7000-8000-0000000000d1", "0190a0b0-0000-7000-8000-0000000000d2",
        "0190a0b0-0000-7000-8000-0000000000d3" };
    // An index that exists and reads well but holds no items, which is a different start from
    // having no index or a damaged one.
    seed({});
    std::map<std::string, std::string> texts;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        texts[ids[i]] = conversation_log(ids[i], HarnessKind::ClaudeCode, repo.string(), "Task number " + std::to_string(i + 1));
        write_file(log_of(ids[i]), texts[ids[i]]);
        // Backdated so that the logs have the age at which an empty reservation would be removed;
        // having lines is what has to save them.
        fs::last_write_time(log_of(ids[i]), two_hours_ago);
    }
    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        // The list is asked for in the same run as the start, so the answer shows that the rebuilt
        // items are there before the first request is served.
        auto r = run_invoke(*home, { request("list_session_index_items", { { "archived", false } }) });
        ASSERT_EQ(r.exit_code, 0) << r.err;
        if (start == 1) {
            EXPECT_NE(r.err.find("3 conversations no index item listed were listed again"), std::string::npos) << r.err;
        }
        auto listed = reply(r);
        ASSERT_TRUE(listed.contains("ok")) << r.replies[0];
        EXPECT_EQ(listed["ok"].size(), 3u);
        for (std::size_t i = 0; i < ids.size(); ++i) {
            EXPECT_EQ(read_file(log_of(ids[i])), texts[ids[i]]);
            bool titled = false;
            // Searches the list instead of comparing positions, so the order in which the
            // conversations were found does not matter. The log at position 0 must appear as "Task
            // number 1".
            for (auto const& item : listed["ok"])
                titled |= item["sessionId"] == ids[i] && item["title"] == "Task number " + std::to_string(i + 1);
            EXPECT_TRUE(titled) << ids[i];
        }
    }
}

// 2026-12: a damaged index.json was a dead end ("could not parse …"). It is
// set aside as it was, said so, and the list made again from the logs.
TEST_F(Fork, ADamagedIndexIsSetAsideAndTheListMadeAgain)
{
    std::string const id = "0190a0b0-0000-7000-8000-0000000000e1";
    struct Case {
        char const* name;
        std::string text;
    };
    // Four ways for the read to fail: JSON that stops inside a key, text that is no JSON, valid
    // JSON with a number where the id's text belongs, and bytes that cannot occur in UTF-8.
    Case const cases[] = {
        { "cut off", "[{\"sessionId\":\"" + id + "\",\"harn" },
        { "not JSON", "garbage\n" },
        { "an item that does not read", "[{\"sessionId\":7}]" },
        { "not UTF-8", "[\"\xff\xfe\"]" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tolk() / "sessions");
        fs::create_directories(tolk() / "sessions");
        write_file(tolk() / "sessions" / "index.json", c.text);
        // The conversation the damaged index should have listed. Its log is the one place its
        // title can be recovered from.
        auto log = conversation_log(id, HarnessKind::ClaudeCode, repo.string(), "Keep my work");
        write_file(log_of(id), log);
        auto r = run_invoke(*home, { request("list_session_index_items", { { "archived", false } }) });
        ASSERT_EQ(r.exit_code, 0) << r.err;
        auto listed = reply(r);
        ASSERT_TRUE(listed.contains("ok")) << r.replies[0] << "\n" << r.err;
        ASSERT_EQ(listed["ok"].size(), 1u);
        EXPECT_EQ(listed["ok"][0]["title"], "Keep my work");
        std::vector<fs::path> aside;
        for (auto const& entry : fs::directory_iterator(tolk() / "sessions"))
            if (entry.path().filename().string().starts_with("index.json.damaged-"))
                aside.push_back(entry.path());
        // Exactly one: the damaged file is moved once, and the fresh index written in its place is
        // not taken for damaged in turn.
        ASSERT_EQ(aside.size(), 1u);
        // The file set aside keeps its bytes, so whatever can still be read in it remains to be
        // recovered by hand.
        EXPECT_EQ(read_file(aside[0]), c.text);
        // The full path is in the message, which tells the user where the old index went.
        EXPECT_NE(r.err.find(aside[0].string()), std::string::npos) << r.err;
        EXPECT_EQ(read_file(log_of(id)), log);
    }
}

namespace {

// The family the deletion tests use: PARENT has a hidden child and a visible one, and the hidden
// child has a hidden child of its own.
std::string const PARENT = "0190a0b0-0000-7000-8000-0000000000a1";
std::string const CHILD = "0190a0b0-0000-7000-8000-0000000000a2";
std::string const GRANDCHILD = "0190a0b0-0000-7000-8000-0000000000a3";
std::string const VISIBLE = "0190a0b0-0000-7000-8000-0000000000a4";

struct Delete : OpsFixture {
    // Parent and hidden are the two fields that decide whether deleting one session takes another
    // with it.
    store::SessionIndexItem child_of(std::string id, std::string parent, bool hidden)
    {
        auto i = item(std::move(id));
        i.parentSessionId = std::move(parent);
        i.hidden = hidden;
        return i;
    }
};

} // namespace

TEST_F(Delete, LeavesNothingOfTheSessionOrItsHiddenChildren)
{
    // Made with git directly, but with the folder and the branch name the application uses for a
    // worktree called wt1, so the deletion recognises it as its own.
    git_out(repo, { "worktree", "add", "-q", "-b", "worktree-wt1", (repo / ".claude/worktrees/wt1").string() });
    auto parent = item(PARENT);
    parent.worktreeName = "wt1";
    parent.cwd = (repo / ".claude/worktrees/wt1").string();
    // GRANDCHILD names CHILD as its parent, not PARENT, so removing it takes a walk down the
    // hidden chain and not one look at direct children.
    seed({ parent, child_of(CHILD, PARENT, true), child_of(GRANDCHILD, CHILD, true), child_of(VISIBLE, PARENT, false) });
    // The four sessions get the same set of files, so a difference afterwards can come only from
    // their place in the family.
    for (auto const& id : { PARENT, CHILD, GRANDCHILD, VISIBLE }) {
        append(id, AssistantText { .text = "hello" });
        write_file(tolk() / "attachments" / id / "x.png", "png");
        write_file(tolk() / "pi-sessions" / (id + ".jsonl"), "{}\n");
        write_file(tolk() / "browser" / "recordings" / id / "1765000000000.mp4", "movie");
    }
    auto r = invoke({ request("delete_session", { { "sessionId", PARENT } }) });
    EXPECT_EQ(reply(r)["ok"], true) << r.err;
    for (auto const& id : { PARENT, CHILD, GRANDCHILD }) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(fs::exists(log_of(id)));
        EXPECT_FALSE(fs::exists(tolk() / "attachments" / id));
        EXPECT_FALSE(fs::exists(tolk() / "pi-sessions" / (id + ".jsonl")));
        EXPECT_FALSE(fs::exists(tolk() / "browser" / "recordings" / id));
    }
    EXPECT_FALSE(fs::exists(repo / ".claude/worktrees/wt1"));
    // git prints nothing when no branch matches, so empty output means the branch went with the
    // worktree.
    EXPECT_EQ(git_out(repo, { "branch", "--list", "worktree-wt1" }), "");
    auto items = index();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].sessionId, VISIBLE);
    // The visible child keeps the id of a parent that no longer exists, so code that follows this
    // field has to cope with finding no session.
    EXPECT_EQ(items[0].parentSessionId, PARENT);
    EXPECT_TRUE(fs::exists(log_of(VISIBLE)));
    EXPECT_TRUE(fs::exists(tolk() / "browser" / "recordings" / VISIBLE / "1765000000000.mp4"));
    // A step that fails is reported with "could not" while the answer may still be true, so the
    // error output is checked too.
    EXPECT_EQ(r.err.find("could not"), std::string::npos) << r.err;
}

TEST_F(Delete, AnUnknownIdRunsEveryStepAndAnswersFalse)
{
    seed({ item(VISIBLE) });
    auto r = invoke({ request("delete_session", { { "sessionId", PARENT } }) });
    EXPECT_EQ(reply(r)["ok"], false);
    // Files that are not there are no failure: the steps find nothing to remove and say nothing.
    EXPECT_EQ(r.err.find("could not"), std::string::npos) << r.err;
    EXPECT_EQ(index().size(), 1u);
}

// The session's folders linked out of the home, for an id the index does
// not hold: what the links point at stays, the links go.
TEST_F(Delete, LinkedFoldersLeaveWhatTheyPointAtAlone)
{
    auto outside = home->path() / "outside";
    write_file(outside / "attachments" / PARENT / "x.png", "theirs");
    write_file(outside / "recordings" / PARENT / "1765000000000.mp4", "theirs");
    write_file(outside / "pi" / (PARENT + ".jsonl"), "theirs");
    write_file(outside / "own" / "y.png", "theirs");
    fs::create_directories(tolk() / "browser");
    // Here the folder above the session's own is the link, so the session's path leads to real
    // files outside the home.
    fs::create_symlink(outside / "attachments", tolk() / "attachments");
    fs::create_symlink(outside / "recordings", tolk() / "browser" / "recordings");
    fs::create_symlink(outside / "pi", tolk() / "pi-sessions");
    auto r = invoke({ request("delete_session", { { "sessionId", PARENT } }) });
    EXPECT_EQ(reply(r)["ok"], false) << r.err;
    EXPECT_EQ(read_file(outside / "attachments" / PARENT / "x.png"), "theirs");
    EXPECT_EQ(read_file(outside / "recordings" / PARENT / "1765000000000.mp4"), "theirs");
    EXPECT_EQ(read_file(outside / "pi" / (PARENT + ".jsonl")), "theirs");

    // A link in the session's own place goes as a link.
    fs::remove(tolk() / "attachments");
    fs::create_directories(tolk() / "attachments");
    // Now the parent is real and the session's own entry is the link. Deleting has to unlink it
    // and not empty the folder it leads to.
    fs::create_symlink(outside / "own", tolk() / "attachments" / PARENT);
    r = invoke({ request("delete_session", { { "sessionId", PARENT } }) });
    EXPECT_EQ(reply(r)["ok"], false) << r.err;
    // Checked without following the link, so a link left behind counts as a failure even if its
    // target were gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tolk() / "attachments" / PARENT)));
    EXPECT_EQ(read_file(outside / "own" / "y.png"), "theirs");
}

TEST_F(Delete, AnIdThatIsNotAnIdTouchesNoFile)
{
    // With a tolk folder directly in the home, "../../keep" joined to a folder inside it would
    // lead to this directory, which makes it the thing a missing check would delete.
    write_file(home->path() / "keep" / "x", "x");
    auto r = invoke({ request("delete_session", { { "sessionId", "../../keep" } }) });
    EXPECT_TRUE(reply(r).contains("err"));
    EXPECT_TRUE(fs::exists(home->path() / "keep" / "x"));
}

namespace {

std::string const TREE = "0190a0b0-0000-7000-8000-0000000000b1";

// Works on one session, TREE, and one worktree, wt1, under the repository's .claude/worktrees.
struct RemoveWorktree : OpsFixture {
    fs::path worktree() const { return repo / ".claude/worktrees/wt1"; }

    // The name sets only what the item records. The folder and the branch are wt1's whatever is
    // passed, so a test can make the item disagree with what is on disk.
    void seed_in_worktree(std::string name = "wt1")
    {
        git_out(repo, { "worktree", "add", "-q", "-b", "worktree-wt1", worktree().string() });
        auto i = item(TREE);
        i.worktreeName = std::move(name);
        i.cwd = worktree().string();
        i.branch = "worktree-wt1";
        seed({ i });
    }
};

} // namespace

TEST_F(RemoveWorktree, RemovesTreeAndBranchAndRepointsTheItem)
{
    seed_in_worktree();
    auto r = invoke({ request("remove_session_worktree", { { "sessionId", TREE } }) });
    auto answer = reply(r);
    ASSERT_TRUE(answer.contains("ok")) << r.replies[0];
    EXPECT_EQ(answer["ok"]["cwd"], repo.string());
    EXPECT_EQ(answer["ok"]["projectPath"], repo.string());
    EXPECT_TRUE(answer["ok"]["worktreeName"].is_null());
    EXPECT_EQ(answer["ok"]["worktreeRemoved"], true);
    // The item still gives the branch's name although the branch itself is deleted, as the last
    // check shows.
    EXPECT_EQ(answer["ok"]["branch"], "worktree-wt1");
    EXPECT_FALSE(fs::exists(worktree()));
    EXPECT_EQ(git_out(repo, { "branch", "--list", "worktree-wt1" }), "");
}

// Regression: a kill in the middle of a worktree's removal left a half
// folder (3 of 7 early kills); its disposition read "0 changed files" for a
// tree missing most of its files, and a second removal answered ok, marked
// the item removed and left the folder. Killed at chosen points (git with
// it), the disposition says the tree is touched, and the next removal
// finishes the work. The first removal's git is held at its point (a
// fixture on PATH) until the kill: polled, a fast removal could finish first.
namespace {

// Live git processes working in `repo` (their directory in it).
int gits_in(fs::path const& repo)
{
    // Reads /proc, so it works on Linux alone. Processes come and go during the walk, and an entry
    // that can no longer be read is passed over.
    int n = 0;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        std::string comm;
        std::getline(std::ifstream(it->path() / "comm"), comm);
        if (comm != "git")
            continue;
        std::ifstream stat(it->path() / "stat");
        std::string line;
        std::getline(stat, line);
        // The state is the letter after the closing bracket of the name. In "12 (git) S 1" the
        // bracket is at 7 and the state at 9. The search runs from the end because a name may hold
        // brackets itself. Z is a zombie, which has ended and touches no files.
        auto paren = line.rfind(')');
        if (paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] == 'Z')
            continue;
        // An error of its own, so a process whose folder cannot be read is skipped without ending
        // the walk, which stops on ec.
        std::error_code link_ec;
        auto cwd = fs::read_symlink(it->path() / "cwd", link_ec).string();
        // Compares the beginning of the path, so a git running inside a worktree below the
        // repository counts as well.
        if (!link_ec && cwd.starts_with(repo.string()))
            ++n;
    }
    return n;
}

} // namespace

TEST_F(RemoveWorktree, ASecondRemovalFinishesWhatAKilledOneBegan)
{
    // 40 folders of 50 files make 2,000 tracked files, so a partly removed tree differs from its
    // commit by a visible amount.
    constexpr int FOLDERS = 40;
    constexpr int FILES = 50;
    for (int d = 0; d < FOLDERS; ++d)
        for (int f = 0; f < FILES; ++f)
            write_file(repo / "data" / ("d" + std::to_string(d)) / ("f" + std::to_string(f)), "content\n");
    git_out(repo, { "add", "data" });
    git_out(repo, { "commit", "-q", "-m", "many files" });
    // From is included and to is not: folders(0, 4) names d0 to d3. With 40 folders the cases take
    // 4, 20 and 37 of them, and the last leaves d37 to d39.
    auto folders = [](int from, int to) {
        std::string out;
        for (int d = from; d < to; ++d)
            out += "data/d" + std::to_string(d) + "\n";
        return out;
    };
    struct Case {
        char const* name;
        std::string removed; // what the held git has taken, one a line
    };
    Case const cases[] = {
        { "its .git gone", ".git" },
        { "a tenth of it gone", folders(0, FOLDERS / 10) },
        { "half of it gone, its .git with it", ".git\n" + folders(0, FOLDERS / 2) },
        { "most of it gone", folders(0, FOLDERS - 3) },
    };
    // The file that tells the test the held git has reached its point. It lies beside the
    // repository, where it cannot count as a changed file.
    auto held = repo.parent_path() / "removal-held";
    auto held_git = fs::path(source_dir()) / "tests/fixtures/held-git";
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string("killed with ") + c.name);
        fs::remove_all(worktree());
        // Order matters: git refuses to delete a branch that a worktree still has checked out, so
        // the record of the removed folder is pruned first. The branch must go too, because
        // seeding creates it anew.
        git_out(repo, { "worktree", "prune" });
        if (!git_out(repo, { "branch", "--list", "worktree-wt1" }).empty())
            git_out(repo, { "branch", "-D", "worktree-wt1" });
        seed_in_worktree();
        // Left from the case before, it would end the wait at once, and the kill would come before
        // the removal had begun.
        fs::remove(held);
        {
            Live live({ { "HOME", home->path().string() },
                { "PATH", held_git.string() + ":" + agents_dir().string() + ":" + std::getenv("PATH") },
                { "TOLK_HOLD_REMOVE", c.removed }, { "TOLK_HOLD_HELD", held.string() } });
            live.send("remove_session_worktree", { { "sessionId", TREE } });
            wait_for([&] { return fs::exists(held); }, "the removal held at its point");
            // git goes with it, as when the whole application is killed.
            rt::proc::stop_blocking(live.pid());
            rt::proc::kill_descendants_blocking(live.pid());
            ::kill(live.pid(), SIGKILL);
        }
        // A git the stop missed (forked while the back end was being
        // stopped) would race the second removal.
        // (One killed takes a moment to go.)
        for (int i = 0; i < 200 && gits_in(repo) > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The loop above waits at most 200 times 10 ms, two seconds in all, before this check
        // decides.
        EXPECT_EQ(gits_in(repo), 0) << "a git of the killed back end runs on";
        auto d = reply(invoke({ request("worktree_disposition", { { "sessionId", TREE } }) }));
        ASSERT_TRUE(d.contains("ok")) << d;
        // An answer that the tree no longer exists is accepted too. If it does exist it must look
        // touched, either through the damaged flag, read as false when the key is absent, or
        // through changed files.
        if (d["ok"]["exists"] == true) {
            EXPECT_TRUE(d["ok"].value("damaged", false) || d["ok"]["changedFiles"] > 0)
                << "a half-removed tree reads as unchanged: " << d;
        }

        auto r = invoke({ request("remove_session_worktree", { { "sessionId", TREE } }) });
        auto answer = reply(r);
        ASSERT_TRUE(answer.contains("ok")) << r.replies[0];
        EXPECT_TRUE(answer["ok"]["worktreeName"].is_null());
        // Tells a finished removal from one that merely marked the item: the folder, the branch
        // and git's own record of the worktree must be gone.
        EXPECT_FALSE(fs::exists(fs::symlink_status(worktree()))) << "what the kill left is still there";
        EXPECT_EQ(git_out(repo, { "branch", "--list", "worktree-wt1" }), "") << r.err;
        EXPECT_EQ(git_out(repo, { "worktree", "list", "--porcelain" }).find("wt1"), std::string::npos);
    }
}

TEST_F(RemoveWorktree, RefusesWhatItDidNotMakeAndWhatALiveProcessHolds)
{
    // The item's name climbs out of the worktrees folder, while the real worktree stays at wt1.
    seed_in_worktree("../../elsewhere");
    auto r = invoke({ request("remove_session_worktree", { { "sessionId", TREE } }) });
    EXPECT_EQ(reply(r)["err"],
        (repo / ".claude/worktrees/../../elsewhere").string() + " is not a worktree Tolk created, so it will not be removed");
    // A refusal leaves the item as it was, so the session does not lose its worktree name.
    EXPECT_EQ(index()[0].worktreeName, "../../elsewhere");

    // The same item, now with its true name, so that the lock is the one thing left to refuse.
    auto items = index();
    items[0].worktreeName = "wt1";
    seed(items);
    // Another live process (this test) holds the worktree's lock.
    std::string reason = "claude agent (pid " + std::to_string(::getpid()) + ")";
    git_out(repo, { "worktree", "lock", "--reason", reason, worktree().string() });
    r = invoke({ request("remove_session_worktree", { { "sessionId", TREE } }) });
    EXPECT_EQ(reply(r)["err"], "that worktree is in use by another session (" + reason + ")");
    EXPECT_TRUE(fs::exists(worktree()));
    EXPECT_EQ(index()[0].worktreeName, "wt1");
}

TEST_F(RemoveWorktree, Refusals)
{
    seed({ item(TREE) });
    // Two requests in one run, answered in order: TREE is listed but has no worktree, and PARENT
    // is not in the index.
    auto r = invoke({ request("remove_session_worktree", { { "sessionId", TREE } }),
        request("remove_session_worktree", { { "sessionId", PARENT } }) });
    EXPECT_EQ(reply(r, 0)["err"], "that session is not running in a worktree");
    EXPECT_EQ(reply(r, 1)["err"], "no session " + PARENT);
}

TEST_F(RemoveWorktree, AGoneDirectoryStillLosesItsBranch)
{
    seed_in_worktree();
    // Takes the folder behind git's back. The branch and git's record of the worktree are still
    // there, and the removal has to go on to them instead of stopping at the missing folder.
    fs::remove_all(worktree());
    auto r = invoke({ request("remove_session_worktree", { { "sessionId", TREE } }) });
    EXPECT_EQ(reply(r)["ok"]["worktreeRemoved"], true) << r.replies[0];
    EXPECT_EQ(git_out(repo, { "branch", "--list", "worktree-wt1" }), "");
}

using SlashCommands = OpsFixture;

TEST_F(SlashCommands, ClaudeCodeIsProbedOncePerDirectoryText)
{
    auto probes = home->path() / "probes.log";
    auto list = [&](std::string const& cwd) { return request("list_slash_commands", { { "cwd", cwd }, { "harness", "claude_code" } }); };
    // One process serves the three requests, so what the first one learned can be used again. The
    // third names the same directory with a slash at the end.
    auto r = invoke({ list(repo.string()), list(repo.string()), list(repo.string() + "/") },
        { .env = { { "FAKE_PROBE_LOG", probes.string() } } });
    auto first = reply(r, 0);
    ASSERT_TRUE(first.contains("ok")) << r.replies[0] << r.err;
    // All four keys, in their order, empty ones included; "clear" is the app's own.
    EXPECT_EQ(r.replies[0],
        R"({"ok":[{"name":"compact","description":"Clear history but keep a summary.","argumentHint":"<instructions>","aliases":[]},)"
        R"({"name":"review","description":"","argumentHint":"","aliases":["r"]}]})");
    EXPECT_EQ(reply(r, 1), first);
    EXPECT_EQ(reply(r, 2), first);
    // One probe for the first two requests and a second for the path with the slash: answers are
    // kept by the text of the path, which is not normalised first.
    EXPECT_EQ(line_count(probes), 2u);
}

// A failure is remembered for a while and answered at once; a refresh
// (forget) asks again.
TEST_F(SlashCommands, AFailedProbeIsRememberedForAWhile)
{
    auto probes = home->path() / "probes.log";
    auto list = request("list_slash_commands", { { "cwd", repo.string() }, { "harness", "claude_code" } });
    // In this mode the CLI ends without an answer. Both requests get the same error, and the log's
    // single line shows that the second came from memory.
    auto r = invoke({ list, list }, { .env = { { "FAKE_PROBE_LOG", probes.string() }, { "FAKE_PROBE_MODE", "silent" } } });
    EXPECT_EQ(reply(r, 0)["err"], "the CLI closed without answering the initialize request");
    EXPECT_EQ(reply(r, 1)["err"], "the CLI closed without answering the initialize request");
    EXPECT_EQ(line_count(probes), 1u);
}

TEST_F(SlashCommands, OtherHarnesses)
{
    auto list = [&](char const* harness) { return request("list_slash_commands", { { "cwd", repo.string() }, { "harness", harness } }); };
    auto r = invoke({ list("grok"), list("zed"), list("fx") });
    // For Grok, commands not known yet are an error; a harness with no commands to offer gives an
    // empty list, and so does the name "zed", which is not recognised.
    EXPECT_EQ(reply(r, 0)["err"], "grok has not published its commands for this directory yet");
    EXPECT_EQ(reply(r, 1)["ok"], nlohmann::json::array());
    EXPECT_EQ(reply(r, 2)["ok"], nlohmann::json::array());
}
