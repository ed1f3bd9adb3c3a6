// Event ingest and the status tracker: what is emitted, logged, tracked and
// flushed for each event, with real files, a real git repository and a real
// child standing in for claude.
#include "session/delivery_support.h"
#include "session/ingest.h"

#include <fstream>
#include <sys/stat.h>
#include <thread>

using namespace tolk;
using namespace tolk::test;

namespace {

// Pushes hand-built agent events through session::ingest and compares what comes out on every
// side: the events recorded by the fixture's sink, the session's log file, the tracker's fields,
// the message queue and the lines echoed by the cat child. The ingest tests build a session with
// cat_session, wrap it with context_of and mint events with event_of. The context holds the same
// status, queue and seq pointers as the session, so what ingest changes can be read back from
// s.session. The StatusTracker tests call the tracker directly with no session or files, and the
// Status tests work on index items in the scratch home.
session::LiveSession context_of(session::Session const& s, fs::path work_dir)
{
    return { .harness = s.harness, .session_id = s.id, .work_dir = std::move(work_dir), .status = s.status,
        .queue = s.queue, .seq = s.seq, .transport = s.transport };
}

// Draws the sequence number from the session's own counter, so events must be built in the order
// they are to be ingested. Without a subagent the event counts as the top-level agent's, which is
// what the tracker's tool call count depends on.
AgentEvent event_of(session::Session const& s, AgentEventPayload payload, std::optional<Subagent> subagent = {})
{
    return AgentEvent::mint(s.id, s.harness, session::next_seq(s.seq), std::string("turn-1"), std::move(subagent),
        std::move(payload));
}

// Blocks until git is done and returns its stdout. A failed start or a non-zero exit throws, so a
// broken setup ends the test there instead of surfacing later as a puzzling hash mismatch.
std::string git(fs::path const& dir, std::vector<std::string> args)
{
    rt::proc::Options options { .program = "/usr/bin/git", .args = std::move(args), .cwd = dir.string() };
    // git refuses to commit without an identity, and the fixture has pointed HOME at an empty
    // scratch directory, so no user configuration can supply one.
    options.env_set = { { "GIT_AUTHOR_NAME", "t" }, { "GIT_AUTHOR_EMAIL", "t@t" }, { "GIT_COMMITTER_NAME", "t" },
        { "GIT_COMMITTER_EMAIL", "t@t" } };
    auto out = run(rt::proc::output(options));
    if (!out || !out->status.success())
        throw std::runtime_error("git failed");
    auto text = out->out;
    // rev-parse ends its hash with a newline, which would make the comparison with an event's head
    // fail.
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

} // namespace

// Adds a check made at the moment of emission: the sink calls on_emit for an event before
// recording it, so the log file can be inspected while ingest is still under way.
struct Ingest : DeliveryFixture {
    std::string current_session;
    // ids of the events that were already in the log when they were emitted
    std::vector<std::string> logged_before_emit;

    void on_emit(std::string_view name, std::string const& payload) override
    {
        // Does nothing until a test sets current_session. Status events are skipped as well, since
        // their payload has no id to look for.
        if (name != "agent_event" || current_session.empty())
            return;
        auto id = nlohmann::json::parse(payload)["id"].get<std::string>();
        // Opened afresh for each event, so it shows just what has reached the file by now. A log
        // that does not exist yet reads as empty text, and the event then counts as not logged.
        std::ifstream in(home / ".tolk" / "sessions" / (current_session + ".jsonl"));
        std::string text((std::istreambuf_iterator<char>(in)), {});
        if (text.find(id) != std::string::npos)
            logged_before_emit.push_back(id);
    }
};

// Logged before it is emitted: a process that ends between the two never
// leaves shown an event its log lacks.
TEST_F(Ingest, LogsAllButTheTransientKindsBeforeEmittingThem)
{
    auto s = cat_session();
    // Has to be set before the first ingest, or on_emit would pass over the early events and
    // logged_before_emit would come out short.
    current_session = s.session.id;
    auto context = context_of(s.session, home);
    struct Case {
        char const* name;
        AgentEventPayload payload;
        bool logged;
    };
    // Six kinds go to the sink alone and three go to the log too. The payloads are nearly empty
    // because the kind by itself decides.
    Case const cases[] = {
        { "delta", Delta { .delta = TextDelta { .block = { .messageId = "m", .index = 0 }, .text = "x" } }, false },
        { "usage", UsageUpdate {}, false },
        { "permission requested", PermissionRequested { .requestId = "r" }, false },
        { "questions", QuestionsAsked { .requestId = "r" }, false },
        { "decided", PermissionDecided { .requestId = "r" }, false },
        { "model request", ModelRequestStarted {}, false },
        { "assistant text", AssistantText { .text = "hello" }, true },
        { "error", Error { .message = "boom" }, true },
        { "unrecognized", Unrecognized {}, true },
    };
    std::vector<std::string> want_logged;
    for (auto const& c : cases) {
        auto event = event_of(s.session, c.payload);
        // The id is taken here because the event is moved into ingest just below.
        if (c.logged)
            want_logged.push_back(event.id);
        run(session::ingest(std::move(event), context));
    }

    EXPECT_EQ(events_named("agent_event").size(), std::size(cases));
    std::vector<std::string> logged;
    for (auto const& e : log_of(s.session.id))
        logged.push_back(e["id"]);
    // Comparing whole vectors checks the order as well as the absence of the six transient kinds.
    EXPECT_EQ(logged, want_logged);
    // An id gets into this list only if it was found in the file during its own emission. Were the
    // log written after emitting, the list would be missing ids even though the log itself ended
    // up complete.
    EXPECT_EQ(logged_before_emit, want_logged);
    // None of these kinds starts or ends a turn, so the status has no change to publish.
    EXPECT_TRUE(events_named("session_status").empty());
}

TEST_F(Ingest, TurnEndCarriesTheWorkingTreeSnapshot)
{
    auto repo = home / "repo";
    fs::create_directories(repo);
    git(repo, { "init", "-q" });
    std::ofstream(repo / "a.txt") << "one\n";
    git(repo, { "add", "a.txt" });
    git(repo, { "commit", "-q", "-m", "first" });
    // Names the tree of the commit, not the commit itself. Nothing is edited after the commit, so
    // a snapshot of the working tree has this same hash.
    auto tree = git(repo, { "rev-parse", "HEAD^{tree}" });
    auto plain = home / "plain";
    fs::create_directories(plain);

    auto s = cat_session();
    // The head the agent supplies must not survive: inside a repository the tree hash replaces it,
    // and in a plain directory it becomes null. Both events belong to one session, so they land in
    // the same log in this order.
    run(session::ingest(event_of(s.session, TurnCompleted { .head = "agent's own" }), context_of(s.session, repo)));
    run(session::ingest(event_of(s.session, TurnCompleted { .head = "agent's own" }), context_of(s.session, plain)));

    auto emitted_events = events_named("agent_event");
    auto log = log_of(s.session.id);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(emitted_events[0]["payload"]["head"], tree);
    EXPECT_EQ(log[0]["payload"]["head"], tree);
    EXPECT_TRUE(emitted_events[1]["payload"]["head"].is_null());
    EXPECT_TRUE(log[1]["payload"]["head"].is_null());
}

TEST_F(Ingest, ToolResultImagesAreArchivedOnlyWhenSafe)
{
    auto s = cat_session();
    auto attachments = home / ".tolk" / "attachments" / s.session.id;
    fs::create_directories(attachments);
    auto outside_jpg = home / "photo.jpg";
    std::ofstream(outside_jpg) << "jpeg bytes";
    auto outside_bare = home / "noext";
    std::ofstream(outside_bare) << "bare bytes";
    auto inside = attachments / "already.png";
    std::ofstream(inside) << "kept";
    // Opening a FIFO for reading blocks until a writer appears, and none ever does here. Ingest
    // has to turn it down by its file type, or this test would hang.
    auto fifo = home / "pipe.png";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    // The checks below go by position, so a new entry belongs at the end, or the indexes there
    // must move with it.
    std::vector<ImageRef> images = {
        { .url = "data:image/png;base64,aGVsbG8=", .mimeType = "image/png" },
        { .url = "https://example.com/a.png" },
        { .url = "data:image/png;base64,not base64!" },
        { .url = "data:text/plain,hello" },
        { .path = outside_jpg.string() },
        { .path = outside_bare.string() },
        { .path = inside.string() },
        { .path = fifo.string() },
        { .path = (home / "missing.png").string() },
        {},
    };
    ::testing::internal::CaptureStderr();
    run(session::ingest(event_of(s.session, ToolCallCompleted { .callId = "c", .result = { .images = images } }),
        context_of(s.session, home)));
    auto err = ::testing::internal::GetCapturedStderr();

    auto shown = events_named("agent_event").at(0)["payload"]["result"]["images"];
    auto logged = log_of(s.session.id).at(0)["payload"]["result"]["images"];
    ASSERT_EQ(shown.size(), images.size());
    auto read = [](std::string const& path) {
        std::ifstream in(path);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    };
    // Tests for a string first, because an image that was not archived may have a null path, and
    // get would throw on that. The parent must be the attachments directory itself, not one nested
    // in it.
    auto in_attachments = [&](nlohmann::json const& image) {
        return image["path"].is_string() && fs::path(image["path"].get<std::string>()).parent_path() == attachments;
    };

    EXPECT_TRUE(in_attachments(shown[0]));
    EXPECT_EQ(fs::path(shown[0]["path"].get<std::string>()).extension(), ".png");
    EXPECT_EQ(read(shown[0]["path"]), "hello");
    // Once archived, the image is referred to by path alone, and the inline data is dropped from
    // the event.
    EXPECT_TRUE(shown[0]["url"].is_null());
    // A web address, broken base64 and a data URL without base64 are all shown unchanged.
    EXPECT_EQ(shown[1]["url"], "https://example.com/a.png");
    EXPECT_EQ(shown[2]["url"], "data:image/png;base64,not base64!");
    EXPECT_EQ(shown[3]["url"], "data:text/plain,hello");
    EXPECT_TRUE(in_attachments(shown[4]));
    EXPECT_EQ(fs::path(shown[4]["path"].get<std::string>()).extension(), ".jpg");
    EXPECT_EQ(read(shown[4]["path"]), "jpeg bytes");
    EXPECT_TRUE(in_attachments(shown[5]));
    // Neither the file name nor a MIME type tells the format here, and the copy is then named
    // .png.
    EXPECT_EQ(fs::path(shown[5]["path"].get<std::string>()).extension(), ".png");
    // A file already in the session's attachments keeps its path and is not copied again, which
    // the count of four below confirms.
    EXPECT_EQ(shown[6]["path"], inside.string());
    EXPECT_EQ(shown[7]["path"], fifo.string()) << "a FIFO is never read";
    EXPECT_EQ(shown[8]["path"], (home / "missing.png").string());
    EXPECT_TRUE(shown[9]["path"].is_null());
    // archived: the data URL, the jpg, the bare file; plus the one already there
    EXPECT_EQ(std::distance(fs::directory_iterator(attachments), fs::directory_iterator {}), 4);
    EXPECT_NE(err.find("tool image not archived: " + fifo.string() + " is not a regular file"), std::string::npos)
        << err;

    // The log drops every url, even the three that are still shown, while the paths agree in both.
    // Inline image data therefore never ends up in the log.
    for (std::size_t i = 0; i < images.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(logged[i]["url"].is_null());
        EXPECT_EQ(logged[i]["path"], shown[i]["path"]);
    }
}

TEST_F(Ingest, TheTrackerCountsTopLevelToolCallsAndPublishesOnlyChanges)
{
    auto s = cat_session();
    // The final check reads the stored status back from this item, so it must exist before the
    // first status change.
    add_index_item(s.session.id);
    auto context = context_of(s.session, home);
    // Refers to the tracker inside the shared state, so each expectation sees what the ingest
    // before it did.
    auto& tracker = s.session.status->value;
    Subagent helper { .id = "sub" };

    run(session::ingest(event_of(s.session, TurnStarted {}), context));
    EXPECT_TRUE(tracker.busy);
    run(session::ingest(event_of(s.session, ToolCallStarted { .callId = "s1" }, helper), context));
    EXPECT_EQ(tracker.open_tool_calls, 0u);
    run(session::ingest(event_of(s.session, ToolCallStarted { .callId = "c1" }), context));
    run(session::ingest(event_of(s.session, ToolCallStarted { .callId = "c2" }), context));
    EXPECT_EQ(tracker.open_tool_calls, 2u);
    run(session::ingest(event_of(s.session, ToolCallCompleted { .callId = "c1" }), context));
    // The subagent's call did not raise the count, so its end must not lower it: two open, one
    // after c1 completes, still one after s1.
    run(session::ingest(event_of(s.session, ToolCallCompleted { .callId = "s1" }, helper), context));
    EXPECT_EQ(tracker.open_tool_calls, 1u);
    run(session::ingest(event_of(s.session, BackgroundTasksChanged { .tasks = { { .taskId = "t1" } } }), context));
    EXPECT_EQ(tracker.tasks, std::vector<std::string> { "t1" });
    // c2 is still open here, and the turn's end resets the count to zero regardless. The second
    // turn end clears auth_failed but publishes nothing, as the status is already completed.
    run(session::ingest(event_of(s.session, TurnCompleted { .authFailed = true }), context));
    run(session::ingest(event_of(s.session, TurnCompleted {}), context));

    EXPECT_EQ(tracker.open_tool_calls, 0u);
    EXPECT_FALSE(tracker.busy);
    EXPECT_FALSE(tracker.auth_failed) << "the last turn end decides";
    std::vector<std::string> published;
    for (auto const& e : events_named("session_status"))
        published.push_back(e["status"]);
    EXPECT_EQ(published, (std::vector<std::string> { "in_progress", "completed" }));
    auto item = run(store::get_session_index_item(s.session.id));
    EXPECT_EQ((*item)->status, session::SessionStatus::Completed);
}

TEST_F(Ingest, ClaudeFlushesAtToolBoundariesAndTurnEndsOnly)
{
    auto s = cat_session();
    auto context = context_of(s.session, home);
    run(s.session.queue_msg("after the delta?", {}, {}, std::nullopt));

    run(session::ingest(event_of(s.session, Delta { .delta = TextDelta { .block = { .messageId = "m" } } }), context));
    run(session::ingest(event_of(s.session, AssistantText { .text = "working" }), context));
    // Neither streamed nor finished text is a point at which Claude's queue is flushed.
    EXPECT_EQ(s.session.queue->value.size(), 1u);

    run(session::ingest(event_of(s.session, ToolCallStarted { .callId = "c" }, Subagent { .id = "sub" }), context));
    EXPECT_TRUE(s.session.queue->value.empty()) << "a subagent's tool call flushes too";
    EXPECT_EQ(s.received(), R"({"message":{"content":"after the delta?","role":"user"},"parent_tool_use_id":null,"type":"user"})");
    // The delta is absent because it is transient, and the user message follows the tool call that
    // released it.
    EXPECT_EQ(log_types(s.session.id),
        (std::vector<std::string> { "assistant_text", "tool_call_started", "user_message" }));
}

TEST_F(Ingest, FxTurnEndWithWaitingPromptsStaysBusyAndFlushesOnItsOwnTask)
{
    // The Fx transport comes without a session, so cat_session gives it one that writes its
    // JSON-RPC lines into cat.
    auto s = cat_session(uuid_v7(), session::transport::Fx {});
    auto context = context_of(s.session, home);
    run(session::ingest(event_of(s.session, TurnStarted {}), context));
    run(s.session.queue_msg("a", {}, {}, std::nullopt));
    run(s.session.queue_msg("b", {}, {}, std::nullopt));

    run(session::ingest(event_of(s.session, TurnCompleted {}), context));
    // The flush runs beside us and opens the next turn with both prompts.
    auto sent = nlohmann::json::parse(s.received());
    // Both prompts travel in one request, joined by a blank line. Waiting for the echoed line is
    // also what lets the test catch up with the flush.
    EXPECT_EQ(sent["params"]["prompt"][0]["text"], "a\n\nb");

    std::vector<std::string> published;
    for (auto const& e : events_named("session_status"))
        published.push_back(e["status"]);
    EXPECT_EQ(published, (std::vector<std::string> { "in_progress" })) << "no \"completed\" at the turn end itself";
    // The agent got one joined prompt, yet each queued message has its own log entry.
    EXPECT_EQ(log_types(s.session.id),
        (std::vector<std::string> { "turn_started", "turn_completed", "user_message", "user_message" }));
}

TEST_F(Ingest, FxTurnEndWithAnEmptyQueueCompletes)
{
    auto s = cat_session(uuid_v7(), session::transport::Fx {});
    auto context = context_of(s.session, home);
    run(session::ingest(event_of(s.session, TurnStarted {}), context));
    run(session::ingest(event_of(s.session, TurnCompleted {}), context));
    EXPECT_EQ(s.session.status->value.status, session::SessionStatus::Completed);
    EXPECT_FALSE(s.session.status->value.busy);
    EXPECT_EQ(log_types(s.session.id), (std::vector<std::string> { "turn_started", "turn_completed" }));
}

// on_event returns a value only when the status really changes, so returned is true in exactly the
// rows where from and to differ.
TEST(StatusTracker, Rules)
{
    struct Case {
        char const* name;
        session::SessionStatus from;
        AgentEventPayload payload;
        session::SessionStatus to;
        bool returned;
    };
    Case const cases[] = {
        { "start from idle", session::SessionStatus::Idle, TurnStarted {}, session::SessionStatus::InProgress, true },
        { "start after completed", session::SessionStatus::Completed, TurnStarted {}, session::SessionStatus::InProgress, true },
        { "start while running", session::SessionStatus::InProgress, TurnStarted {}, session::SessionStatus::InProgress, false },
        { "end", session::SessionStatus::InProgress, TurnCompleted {}, session::SessionStatus::Completed, true },
        { "second end", session::SessionStatus::Completed, TurnCompleted {}, session::SessionStatus::Completed, false },
        { "other kinds", session::SessionStatus::InProgress, AssistantText {}, session::SessionStatus::InProgress, false },
        { "tasks", session::SessionStatus::Idle, BackgroundTasksChanged {}, session::SessionStatus::Idle, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        session::StatusTracker tracker { .status = c.from };
        auto changed = tracker.on_event(AgentEvent { .payload = c.payload });
        EXPECT_EQ(tracker.status, c.to);
        EXPECT_EQ(changed.has_value(), c.returned);
    }
}

TEST(StatusTracker, AnExitedAgentLeavesNothingRunning)
{
    struct Case {
        char const* name;
        session::SessionStatus from;
        session::SessionStatus to;
        bool returned;
    };
    Case const cases[] = {
        { "mid-turn", session::SessionStatus::InProgress, session::SessionStatus::Completed, true },
        { "after the turn", session::SessionStatus::Completed, session::SessionStatus::Completed, false },
        { "idle", session::SessionStatus::Idle, session::SessionStatus::Idle, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row starts busy with two open calls, even the idle and completed ones, to show
        // that an exit clears both whatever the status was.
        session::StatusTracker tracker { .open_tool_calls = 2, .busy = true, .status = c.from };
        auto changed = tracker.on_agent_exit();
        EXPECT_EQ(tracker.status, c.to);
        EXPECT_EQ(changed.has_value(), c.returned);
        EXPECT_FALSE(tracker.busy);
        EXPECT_FALSE(tracker.tool_call_open());
    }
}

struct Status : DeliveryFixture {};

TEST_F(Status, PublishingStoresTheStatusAndItsTime)
{
    auto id = uuid_v7();
    add_index_item(id);
    auto before = run(store::get_session_index_item(id));
    std::string created = (*before)->modified;
    // Lets the clock move on, so that a newly taken time cannot equal the creation time by chance.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));

    // The item is already idle, so this publishes its old time unchanged. The second call has no
    // item and gets a null time, and the third changes the status and so takes a new time.
    run(session::publish_status(id, session::SessionStatus::Idle));
    run(session::publish_status(uuid_v7(), session::SessionStatus::Completed));
    run(session::publish_status(id, session::SessionStatus::InProgress));

    auto published = events_named("session_status");
    ASSERT_EQ(published.size(), 3u);
    // Parsing and dumping sorts the keys, which is why modified comes first here although it does
    // not on the wire.
    EXPECT_EQ(published[0].dump(), R"({"modified":")" + created + R"(","sessionId":")" + id + R"(","status":"idle"})");
    EXPECT_TRUE(published[1]["modified"].is_null()) << "no item";
    EXPECT_NE(published[2]["modified"], created);
    EXPECT_EQ((*run(store::get_session_index_item(id)))->status, session::SessionStatus::InProgress);
    // Keys in record order on the wire.
    std::lock_guard guard(emitted_mutex);
    // Looks at the raw payload, because parsing would lose the key order; the prefix is 13
    // characters long. The guard above is held to the end of the test, so events_named, which
    // locks the same mutex, must not be called after it.
    EXPECT_EQ(emitted[0].payload.substr(0, 13), R"({"sessionId":)");
}

TEST_F(Status, MarkingReadFlipsOnlyFinishedSessions)
{
    auto done = uuid_v7();
    auto running = uuid_v7();
    add_index_item(done, session::SessionStatus::Completed);
    add_index_item(running, session::SessionStatus::InProgress);

    // Each call builds on the state left by the one before: completed turns idle, a repeat changes
    // nothing, and marking unread brings completed back. An empty optional means no change, which
    // is also the answer for a running session and an unknown id.
    EXPECT_EQ(*run(session::mark_session_read(done, true)), session::SessionStatus::Idle);
    EXPECT_EQ(*run(session::mark_session_read(done, true)), std::nullopt);
    EXPECT_EQ(*run(session::mark_session_read(done, false)), session::SessionStatus::Completed);
    EXPECT_EQ(*run(session::mark_session_read(running, true)), std::nullopt);
    EXPECT_EQ(*run(session::mark_session_read(uuid_v7(), true)), std::nullopt);
    EXPECT_EQ((*run(store::get_session_index_item(running)))->status, session::SessionStatus::InProgress);
    // The new status goes back to the caller alone; no event is published for it.
    EXPECT_TRUE(events_named("session_status").empty());
}
