/*
 * Exercises the session log, a file of one event per line, through appending, reading whole,
 * paging backwards and copying for a fork. Logs are built either with append_session_event() or by
 * writing raw bytes made with event_line(), which is how the damaged ones come about. What the
 * readers return is then reduced to short strings such as "u:hi" and "a:yo" and compared in file
 * order. Two rules run through the tests: a read leaves the file's bytes as they are, and an
 * append may drop a tail that was cut off. The seq of a new event comes from what the log already
 * holds.
 */
#include "store_util.h"

#include "store/session_list.h"
#include "store/session_log.h"

namespace tolk::store::test {
namespace {

constexpr char const* SID = "0190a5b2-7c1e-7000-8000-00000000000a";

// The caller picks the seq, so a test can put numbers in the log that are out of order or have
// gaps.
AgentEvent user(std::uint64_t seq, std::string text, bool queued = false)
{
    UserMessage m;
    m.text = std::move(text);
    m.queued = queued;
    return AgentEvent::mint(SID, Harness(), seq, std::nullopt, std::nullopt, m);
}

AgentEvent reply(std::uint64_t seq, std::string text)
{
    AssistantText t;
    t.text = std::move(text);
    return AgentEvent::mint(SID, Harness(), seq, std::nullopt, std::nullopt, t);
}

// Payloads of other kinds are passed over, so the result can be shorter than the list of events.
// Tests that care about the exact number compare size() as well.
std::vector<std::string> texts(std::vector<AgentEvent> const& events)
{
    std::vector<std::string> out;
    for (auto const& e : events) {
        if (auto const* u = std::get_if<UserMessage>(&e.payload))
            out.push_back("u:" + u->text);
        else if (auto const* a = std::get_if<AssistantText>(&e.payload))
            out.push_back("a:" + a->text);
    }
    return out;
}

using LogTest = TempHome;

TEST_F(LogTest, AppendReadAndNextSeq)
{
    // A session without a log reads as an empty list and not as an error, and its numbering starts
    // at 0.
    EXPECT_TRUE(run(list_session_events(SID))->empty());
    EXPECT_EQ(*run(next_seq_by_session_id(SID)), 0u);
    ASSERT_TRUE(run(append_session_event(SID, user(41, "hi"))).has_value());
    // The second event has the lower seq on purpose. The list keeps the order of the file, while
    // the next seq is the highest plus one: 41 + 1 = 42, not 7 + 1 = 8.
    ASSERT_TRUE(run(append_session_event(SID, reply(7, "yo"))).has_value());
    EXPECT_EQ(texts(*run(list_session_events(SID))), (std::vector<std::string> { "u:hi", "a:yo" }));
    EXPECT_EQ(*run(next_seq_by_session_id(SID)), 42u);
    // Joined to the sessions folder, this id would lead to escape.jsonl one level up, which is
    // where the check below looks.
    auto bad = run(append_session_event("../escape", user(0, "x")));
    EXPECT_FALSE(bad.has_value());
    EXPECT_FALSE(fs::exists(tolk() / "escape.jsonl"));
}

TEST_F(LogTest, LineCutOffByACrashIsSkippedThenDroppedByTheNextAppend)
{
    ASSERT_TRUE(run(append_session_event(SID, user(1, "first"))).has_value());
    auto log = tolk() / "sessions" / (std::string(SID) + ".jsonl");
    auto whole = slurp(log);
    // The first 30 bytes of an event without a line feed are what a process stopped in the middle
    // of a write leaves behind.
    spit(log, whole + event_line(reply(2, "cut")).substr(0, 30));
    EXPECT_EQ(texts(*run(list_session_events(SID))), (std::vector<std::string> { "u:first" }));
    // The append has to cut the broken tail off first. Written straight after it, the new event
    // would join those 30 bytes in one unreadable line and be lost too.
    ASSERT_TRUE(run(append_session_event(SID, reply(3, "after"))).has_value());
    auto repaired = run(list_session_events(SID));
    ASSERT_TRUE(repaired.has_value()) << repaired.error().chain() << "\n" << slurp(log);
    EXPECT_EQ(texts(*repaired), (std::vector<std::string> { "u:first", "a:after" }));
    // A malformed line that is not the cut-off tail is damage: skipped with
    // one note, the file left as it is.
    auto damaged = slurp(log) + "\n" + event_line(reply(4, "z"));
    spit(log, damaged);
    ::testing::internal::CaptureStderr();
    auto read = run(list_session_events(SID));
    // The offset in the note is where the damaged line starts. The search finds the line feed that
    // ends the good line before it, and the empty line begins one byte later.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[session log] skipped a damaged line at byte "
            + std::to_string(damaged.find("\n\n") + 1) + " of " + log.string() + "\n");
    ASSERT_TRUE(read.has_value()) << read.error().chain();
    EXPECT_EQ(texts(*read), (std::vector<std::string> { "u:first", "a:after", "a:z" }));
    EXPECT_EQ(slurp(log), damaged);
}

// 2026-12: damaged lines were skipped without a sign in the conversation.
// A read for the window puts one notice where each run of them was; the
// log stays as it is and other readers (forks, resumes) see no notice.
TEST_F(LogTest, ARunOfDamagedLinesIsShownWhereItWas)
{
    auto log = tolk() / "sessions" / (std::string(SID) + ".jsonl");
    // One damaged line stands before the first event and two stand together between the events, so
    // two runs must give two notices, not three.
    std::string text = "garbage at the start\n" + event_line(user(1, "one")) + "{broken\n\x01\n" + event_line(reply(2, "r1"));
    spit(log, text);
    // Notices come as Error payloads, which texts() leaves out, so they are written here as
    // "!seq:message". For other events texts() must give one string, or at(0) throws.
    auto shown = [](std::vector<AgentEvent> const& events) {
        std::vector<std::string> out;
        for (auto const& e : events) {
            if (auto const* err = std::get_if<Error>(&e.payload))
                out.push_back("!" + std::to_string(e.seq) + ":" + err->message);
            else
                out.push_back(texts({ e }).at(0));
        }
        return out;
    };
    // The notice ahead of event 1 has seq 0, and the one between events 1 and 2 has seq 1. The
    // wording changes between one line and several.
    std::vector<std::string> want { "!0:1 line of this conversation could not be read and is not shown here.", "u:one",
        "!1:2 lines of this conversation could not be read and are not shown here.", "a:r1" };
    ::testing::internal::CaptureStderr();
    // Four turns are asked for and the log has one, so the page covers the whole file, the garbage
    // at its start included.
    auto page = run(read_session_page(SID, std::nullopt, 4));
    ASSERT_TRUE(page.has_value()) << page.error().chain();
    EXPECT_EQ(shown(page->events), want);
    auto item = SessionIndexItem::make_new({ .session_id = SID, .harness = Harness(), .cwd = "/w", .project_path = "/w" });
    auto whole = whole_snapshot_text(log, item);
    ASSERT_TRUE(whole.has_value());
    // The snapshot is made as text, so it is decoded again to compare its events with those of the
    // page.
    auto snapshot = json::decode<SessionSnapshot>(whole->text);
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error().chain();
    EXPECT_EQ(shown(snapshot->events), want);
    // The same id on every read: the window does not show it twice.
    EXPECT_EQ(snapshot->events[2].id, page->events[2].id);
    EXPECT_EQ(texts(*run(list_session_events(SID))), (std::vector<std::string> { "u:one", "a:r1" }));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(slurp(log), text);
}

// A line damaged only by bytes that are not UTF-8 still holds its seq: the
// next event must not be given that number again.
TEST_F(LogTest, NextSeqCountsALineThatIsNotUtf8)
{
    ASSERT_TRUE(run(append_session_event(SID, user(1, "first"))).has_value());
    auto log = tolk() / "sessions" / (std::string(SID) + ".jsonl");
    // The search in the next line needs the accented letter to stand in the line as its two raw
    // bytes. Were it written as an escape, find() would return npos and replace() would throw.
    auto last = event_line(reply(9, "caf\xC3\xA9"));
    // A lone E9 byte announces a longer UTF-8 sequence that does not follow, so the line is
    // invalid although its JSON structure and its seq are intact.
    last.replace(last.find("\xC3\xA9"), 2, "\xE9");
    spit(log, slurp(log) + last);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(texts(*run(list_session_events(SID))), (std::vector<std::string> { "u:first" }));
    ::testing::internal::GetCapturedStderr();
    // Counting only the readable event would give 2, and later numbers would run into the 9 that
    // is already taken.
    EXPECT_EQ(*run(next_seq_by_session_id(SID)), 10u);
}

TEST_F(LogTest, CompleteEventWithoutItsLineFeedIsKept)
{
    auto log = tolk() / "sessions" / (std::string(SID) + ".jsonl");
    auto line = event_line(user(1, "whole"));
    // Only the line feed is missing here. The append must tell this from a broken event: it keeps
    // the line and ends it before writing its own, where a cut-off one would be dropped.
    spit(log, line.substr(0, line.size() - 1));
    ASSERT_TRUE(run(append_session_event(SID, reply(2, "next"))).has_value());
    EXPECT_EQ(texts(*run(list_session_events(SID))), (std::vector<std::string> { "u:whole", "a:next" }));
}

TEST_F(LogTest, PagesWalkBackOneTurnAtATime)
{
    // Lines before the first turn start, three turns, a queued message and
    // a big turn that needs more than one read window.
    std::vector<AgentEvent> events { reply(0, "pre"), user(1, "one"), reply(2, "r1"), user(3, "two"), user(4, "queued", true),
        reply(5, std::string(PAGE_WINDOW, 'x')), user(6, "three"), reply(7, "r3") };
    for (auto const& e : events)
        ASSERT_TRUE(run(append_session_event(SID, e)).has_value());
    // Without a cursor the page is the newest. Each olderBefore is then handed back as the cursor
    // for the page before it.
    auto page = *run(read_session_page(SID, std::nullopt, 1));
    EXPECT_EQ(texts(page.events), (std::vector<std::string> { "u:three", "a:r3" }));
    ASSERT_TRUE(page.olderBefore);
    page = *run(read_session_page(SID, page.olderBefore, 1));
    // The count is checked first because the next line indexes into the list; the third event is
    // the long reply, which is better not printed on failure.
    ASSERT_EQ(page.events.size(), 3u);
    EXPECT_EQ(texts(page.events)[1], "u:queued");
    page = *run(read_session_page(SID, page.olderBefore, 1));
    EXPECT_EQ(texts(page.events), (std::vector<std::string> { "u:one", "a:r1" }));
    ASSERT_TRUE(page.olderBefore);
    // Events ahead of the first turn start make a page of their own, and the missing olderBefore
    // says that nothing lies before it.
    page = *run(read_session_page(SID, page.olderBefore, 1));
    EXPECT_EQ(texts(page.events), (std::vector<std::string> { "a:pre" }));
    EXPECT_FALSE(page.olderBefore);
    // Sixteen turns are more than the log has, so all eight events come at once, the one before
    // the first turn included.
    auto all = *run(read_session_page(SID, std::nullopt, 16));
    EXPECT_EQ(all.events.size(), events.size());
    EXPECT_FALSE(all.olderBefore);
    EXPECT_TRUE(run(read_session_page(SID, 0, 0))->events.empty());
    // A cursor inside a line is no damage of the log: it names the cursor.
    EXPECT_EQ(run(read_session_page(SID, 5, 1)).error().text(),
        "the page cursor 5 is not a line start in " + (tolk() / "sessions" / (std::string(SID) + ".jsonl")).string());
}

TEST_F(LogTest, ForkCopyRepointsAttachmentsAndSessionIds)
{
    auto fork = std::string("0190a5b2-7c1e-7000-8000-00000000000b");
    auto old_dir = tolk() / "attachments" / SID;
    spit(old_dir / "x.png", "png");
    UserMessage m;
    m.text = "look";
    // The second image lies in a folder whose name is the session's id with a "2" added. It shares
    // the prefix but is another folder, so repointing must match whole path parts and leave it
    // alone.
    m.images = { ImageRef { (old_dir / "x.png").string(), std::nullopt, std::nullopt },
        ImageRef { (tolk() / "attachments" / (std::string(SID) + "2") / "x.png").string(), std::nullopt, std::nullopt } };
    ASSERT_TRUE(run(append_session_event(SID, AgentEvent::mint(SID, Harness(), 0, std::nullopt, std::nullopt, m))).has_value());
    SessionIndexItem source;
    source.sessionId = SID;
    source.cwd = "/src";
    ASSERT_EQ(*run(copy_session_log(source, fork)), 1u);
    auto copied = *run(list_session_events(fork));
    auto const& u = std::get<UserMessage>(copied[0].payload);
    EXPECT_EQ(copied[0].sessionId, fork);
    // The message was stored without a cwd, so the copy fills in the one of the source session.
    EXPECT_EQ(u.cwd, "/src");
    EXPECT_EQ(*u.images[0].path, (tolk() / "attachments" / fork / "x.png").string());
    EXPECT_EQ(*u.images[1].path, *m.images[1].path);
    EXPECT_EQ(slurp(tolk() / "attachments" / fork / "x.png"), "png");
}

// A log several read pieces long, with a line longer than a piece and each
// kind of damage a whole read passes over: the snapshot and the fork's copy
// made a piece at a time hold exactly what the whole text parsed gives.
TEST_F(LogTest, PiecewiseWholeReadsAndForkCopiesMatchTheWholeText)
{
    auto const fork = std::string("0190a5b2-7c1e-7000-8000-00000000000b");
    auto old_dir = tolk() / "attachments" / SID;
    auto new_dir = tolk() / "attachments" / fork;
    spit(old_dir / "x.png", "png");
    std::string text;
    std::uint64_t seq = 0;
    for (int i = 0; text.size() < 3 * LOG_READ_CHUNK; ++i) {
        // Every tenth event is a message and the rest are replies of 300 to 499 letters, so line
        // ends fall at shifting places relative to the read pieces. Message 0 has an image and a
        // cwd, 10 has neither, 20 a cwd alone and 30 an image alone.
        if (i % 10 == 0) {
            UserMessage m;
            m.text = "question " + std::to_string(i);
            if (i % 30 == 0)
                m.images = { ImageRef { (old_dir / "x.png").string(), std::nullopt, std::nullopt } };
            if (i % 20 == 0)
                m.cwd = "/own";
            text += event_line(AgentEvent::mint(SID, Harness(), seq++, std::nullopt, std::nullopt, m));
        } else {
            text += event_line(reply(seq++, std::string(300 + i % 200, char('a' + i % 26))));
        }
        if (i == 100) {
            text += event_line(reply(seq++, "carriage return"));
            // The carriage return goes in just before the line feed, giving a line that ends in
            // "\r\n". It still reads as an event.
            text.insert(text.size() - 1, "\r");
        }
        if (i == 200)
            text += "not an event\n";
        if (i == 300)
            text += "\n";
        if (i == 400)
            text += "\xff\xfe{}\n";
        // At one and a half pieces this line cannot fit in a single read, so its parts must be
        // joined.
        if (i == 500)
            text += event_line(reply(seq++, std::string(LOG_READ_CHUNK + LOG_READ_CHUNK / 2, 'L')));
    }
    text += R"({"id":"cut","sessionId":")";
    spit(tolk() / "sessions" / (std::string(SID) + ".jsonl"), text);

    auto events = *run(list_session_events(SID));
    // The loop adds one event a round plus two extra ones, so more than 1000 events means it went
    // well past round 500 and all the special lines above are in the text.
    ASSERT_GT(events.size(), 1000u);
    SessionIndexItem source;
    source.sessionId = SID;
    source.cwd = "/src";
    source.title = "long";
    auto path = *run(get_session_path(SID));
    auto whole = whole_snapshot_text(path, source);
    ASSERT_TRUE(whole) << whole.error().chain();
    // The window's read marks the skipped lines as the text reader does.
    auto shown = parse_log_text(text, "log", 0, Unreadable::Shown);
    // The three extra events are the notices for the lines added in rounds 200, 300 and 400, each
    // a run of its own. The cut-off tail gets none.
    EXPECT_EQ(shown.size(), events.size() + 3);
    // Comparing inside EXPECT_TRUE keeps a failure to the short message instead of printing two
    // texts of several read pieces each.
    EXPECT_TRUE(whole->text == json::encode(SessionSnapshot { source, shown, std::nullopt })) << "the snapshot differs";

    ASSERT_EQ(*run(copy_session_log(source, fork)), events.size());
    // The expected log is made in memory from the events read earlier. It holds no damaged line,
    // no notice and no tail, so the fork's file must not either.
    repoint_events(events, fork, old_dir, new_dir, "/src");
    EXPECT_TRUE(slurp(tolk() / "sessions" / (fork + ".jsonl")) == log_text(events)) << "the fork's log differs";
    EXPECT_EQ(slurp(new_dir / "x.png"), "png");

    // Nothing to copy: no log, no attachments for the fork.
    auto empty = std::string("0190a5b2-7c1e-7000-8000-00000000000c");
    spit(tolk() / "sessions" / (empty + ".jsonl"), "");
    spit(tolk() / "attachments" / empty / "y.png", "png");
    // The source now has attachments but an empty log. The copy must return 0 before it makes
    // anything for the fork.
    source.sessionId = empty;
    ASSERT_EQ(*run(copy_session_log(source, "0190a5b2-7c1e-7000-8000-00000000000d")), 0u);
    EXPECT_FALSE(fs::exists(tolk() / "sessions" / "0190a5b2-7c1e-7000-8000-00000000000d.jsonl"));
    EXPECT_FALSE(fs::exists(tolk() / "attachments" / "0190a5b2-7c1e-7000-8000-00000000000d"));
}

} // namespace
} // namespace tolk::store::test
