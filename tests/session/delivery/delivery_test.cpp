// Prompt delivery, the queue and its drains, and live controls, against a
// real child standing in for claude and a real store in a scratch HOME.
#include "session/delivery_support.h"
#include "session/manager.h"

#include <fstream>
#include <regex>

using namespace tolk;
using namespace tolk::test;
using session::DeliveryFlags;
using session::Prompt;

namespace {

constexpr std::string_view BROKEN_PIPE = "Broken pipe (os error 32)";

// A line written after the ones under test: when it is the next line the
// agent receives, nothing was written before it.
void expect_nothing_written(CatSession& s)
{
    auto marker = json::Json(nlohmann::json { { "marker", true } });
    // Writes straight to the child's input, past the delivery code. The std::get requires a
    // session on the ClaudeCode transport, so this helper does not fit the Fx or Codex cases.
    ASSERT_TRUE(run(session::write_line(std::get<session::transport::ClaudeCode>(s.session.transport).input, marker)));
    EXPECT_EQ(s.received(), R"({"marker":true})");
}

} // namespace

struct Delivery : DeliveryFixture {};

TEST_F(Delivery, PromptToIdleClaudeIsRecordedThenWrittenAsAPlainString)
{
    auto s = cat_session();
    add_index_item(s.session.id);

    ASSERT_TRUE(run(s.session.submit_prompt(std::nullopt, std::nullopt, "hi there", {}, {})));

    EXPECT_EQ(s.received(), R"({"message":{"content":"hi there","role":"user"},"parent_tool_use_id":null,"type":"user"})");
    auto log = log_of(s.session.id);
    ASSERT_EQ(log.size(), 1u);
    // Searches the raw log text because parsing would lose the order of the keys, which is part of
    // what is checked here. The nulls must be written out as well.
    EXPECT_NE(raw_log(s.session.id).find(
                  R"("payload":{"type":"user_message","text":"hi there","images":[],"issues":[],"baseline":null,"queued":false,"from":null,"cwd":null}})"),
        std::string::npos)
        << raw_log(s.session.id);
    EXPECT_EQ(log[0]["seq"], 0);
    EXPECT_TRUE(s.session.status->value.busy);
    EXPECT_EQ(s.session.status->value.status, session::SessionStatus::InProgress);
    auto statuses = events_named("session_status");
    // Going from idle to busy is announced once, even though both the busy flag and the status
    // change.
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0]["status"], "in_progress");
    EXPECT_TRUE(statuses[0]["modified"].is_string());
}

TEST_F(Delivery, ImageOnlyPromptSendsTheImageBlockAlone)
{
    auto s = cat_session();
    auto picture = home / "shot.png";
    // The eight-byte PNG signature followed by "fake", twelve bytes in all. That encodes to
    // exactly sixteen base64 characters without padding, the string expected below.
    std::ofstream(picture) << "\x89PNG\r\n\x1a\nfake";

    auto text = run(session::deliver_prompt(s.session.live(), Prompt { .attachment_paths = { picture.string() } },
        DeliveryFlags {}));

    ASSERT_TRUE(text) << text.error().chain();
    EXPECT_EQ(*text, "");
    auto line = nlohmann::json::parse(s.received());
    auto content = line["message"]["content"];
    // With an image the content is an array of blocks, not the plain string used for text alone.
    // The empty text must not add a block of its own, hence the size of one.
    ASSERT_TRUE(content.is_array());
    ASSERT_EQ(content.size(), 1u);
    EXPECT_EQ(content[0]["type"], "image");
    EXPECT_EQ(content[0]["source"]["media_type"], "image/png");
    EXPECT_EQ(content[0]["source"]["data"], "iVBORw0KGgpmYWtl");
    auto images = log_of(s.session.id).at(0)["payload"]["images"];
    ASSERT_EQ(images.size(), 1u);
    std::string copy = images[0]["path"];
    // The log names a copy in the session's own attachment folder rather than the picked file,
    // which lies directly in the scratch home.
    EXPECT_EQ(fs::path(copy).parent_path(), home / ".tolk" / "attachments" / s.session.id);
    EXPECT_TRUE(images[0]["url"].is_null());
    EXPECT_EQ(images[0]["mimeType"], "image/png");
}

// The prompt is logged before it is written to the agent, so a failed write leaves a user_message
// behind. The session turns busy only after a successful write, so here it stays idle and
// announces nothing.
TEST_F(Delivery, ExitedAgentKeepsTheRecordAndFailsWithTheBrokenPipe)
{
    auto s = cat_session();
    s.kill();

    auto sent = run(s.session.submit_prompt(std::nullopt, std::nullopt, "anyone?", {}, {}));

    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().text(), BROKEN_PIPE);
    // The record already exists, and this error must not be classed as undelivered.
    EXPECT_FALSE(session::is_undelivered(sent.error()));
    EXPECT_EQ(log_types(s.session.id), std::vector<std::string> { "user_message" });
    EXPECT_FALSE(s.session.status->value.busy);
    EXPECT_TRUE(events_named("session_status").empty());
}

TEST_F(Delivery, ControlLinesKeepDeclarationOrderAndFreshIds)
{
    namespace cc = harness::claude_code::control;
    auto s = cat_session();
    auto input = std::get<session::transport::ClaudeCode>(s.session.transport).input;

    ASSERT_TRUE(run(session::write_line(input, cc::ControlLine::make(cc::StopTask { .task_id = "t 1" }))));
    ASSERT_TRUE(run(session::write_line(input, cc::ControlLine::make(cc::Interrupt {}))));

    // Matches the whole line as text, so a changed key order fails too: type, request_id, request,
    // and inside the request the subtype before its arguments.
    std::regex stop(R"re(\{"type":"control_request","request_id":"([0-9a-f-]{36})","request":\{"subtype":"stop_task","task_id":"t 1"\}\})re");
    std::regex interrupt(R"re(\{"type":"control_request","request_id":"([0-9a-f-]{36})","request":\{"subtype":"interrupt"\}\})re");
    std::smatch a, b;
    auto first = s.received();
    auto second = s.received();
    ASSERT_TRUE(std::regex_match(first, a, stop)) << first;
    ASSERT_TRUE(std::regex_match(second, b, interrupt)) << second;
    // Each line gets its own request id, even when two are written back to back.
    EXPECT_NE(a[1].str(), b[1].str());
}

// ---- queue

struct Queue : DeliveryFixture {};

TEST_F(Queue, FlushingAnEmptyClaudeQueueDoesNothing)
{
    auto s = cat_session();
    auto& x = s.session;
    run(session::flush_queued(x.live()));
    EXPECT_TRUE(emitted.empty());
    EXPECT_TRUE(log_of(x.id).empty());
    expect_nothing_written(s);
}

TEST_F(Queue, BatchDeliversInOrderAndMarksTheSessionBusy)
{
    auto s = cat_session();
    auto& x = s.session;
    // queue_msg only stores the message. Nothing reaches the agent until flush_queued runs.
    run(x.queue_msg("first", {}, {}, std::nullopt));
    run(x.queue_msg("second", {}, {}, std::nullopt));

    run(session::flush_queued(x.live()));

    // Claude gets one line for each queued message, in the order they were queued. The fx flush
    // further down joins them into a single prompt instead.
    EXPECT_EQ(s.received(), R"({"message":{"content":"first","role":"user"},"parent_tool_use_id":null,"type":"user"})");
    EXPECT_EQ(s.received(), R"({"message":{"content":"second","role":"user"},"parent_tool_use_id":null,"type":"user"})");
    auto log = log_of(x.id);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0]["payload"]["queued"], true);
    EXPECT_EQ(log[1]["payload"]["text"], "second");
    EXPECT_TRUE(x.queue->value.empty());
    EXPECT_EQ(x.status->value.status, session::SessionStatus::InProgress);
}

// A failed write does not end the flush: "b" is still tried after "a" fails. Each message is
// recorded and followed by its own error, so the log pairs them up.
TEST_F(Queue, EveryFailedMessageIsRecordedAndReported)
{
    auto s = cat_session();
    auto& x = s.session;
    run(x.queue_msg("a", {}, {}, std::nullopt));
    run(x.queue_msg("b", {}, {}, std::nullopt));
    s.kill();

    ::testing::internal::CaptureStderr();
    run(session::flush_queued(x.live()));
    auto err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(log_types(x.id), (std::vector<std::string> { "user_message", "error", "user_message", "error" }));
    // The error is marked as not fatal and carries the system's reason after the fixed opening
    // words.
    EXPECT_NE(raw_log(x.id).find(
                  R"x("payload":{"type":"error","source":"process","message":"This message could not be sent: Broken pipe (os error 32)","fatal":false}})x"),
        std::string::npos)
        << raw_log(x.id);
    EXPECT_NE(err.find("[queued flush err] Broken pipe (os error 32)\n"), std::string::npos) << err;
    // No message got through, so the flush must not leave the session marked as working.
    EXPECT_FALSE(x.status->value.busy);
}

TEST_F(Queue, CancelTakesBackTheNewestFirst)
{
    auto s = cat_session();
    // Copied before the session is moved into the slot below, since the moved-from session can no
    // longer be relied on for its id.
    auto id = s.session.id;
    run(s.session.queue_msg("A", {}, {}, std::nullopt));
    run(s.session.queue_msg("B", {}, {}, std::nullopt));
    auto slot = run(session::manager().slot(id));
    slot->session.emplace(std::move(s.session));

    // Works from the back of the queue: with A then B queued, the calls give B, then A, then
    // nothing.
    auto first = run(session::cancel_queued(id));
    auto second = run(session::cancel_queued(id));
    auto third = run(session::cancel_queued(id));
    auto unknown = run(session::cancel_queued(uuid_v7()));

    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->text, "B");
    EXPECT_EQ(second->text, "A");
    EXPECT_FALSE(third);
    // An emptied queue and an id without a session give the same empty result, so a caller cannot
    // tell them apart.
    EXPECT_FALSE(unknown);
    // Only the two announcements of what was queued: cancelling tells the window nothing.
    ASSERT_EQ(emitted.size(), 2u);
    EXPECT_EQ(emitted[0].name, "message_queued");
    EXPECT_EQ(emitted[1].name, "message_queued");
    // This fixture does not empty the slot by itself, so the session is removed here before the
    // test ends.
    slot->session.reset();
}

TEST_F(Queue, QueuedMessageJsonKeepsItsKeysAndWritesFromAsNull)
{
    session::QueuedMessage m { .id = "q", .sessionId = "s", .text = "t", .attachmentPaths = { "/a" } };
    // A message without a sender still has its "from" key, with the value null, and an empty issue
    // list is written as [].
    EXPECT_EQ(json::encode(m), R"({"id":"q","sessionId":"s","text":"t","attachmentPaths":["/a"],"from":null,"issues":[]})");
}

// When the agent exits with prompts still queued, each is logged as a user_message with its sender
// and then as an error asking to send it again. The text is thus kept in the conversation, and the
// queue ends up empty.
TEST_F(Queue, StrandedPromptsAreRecordedThenReportedUnsent)
{
    auto s = cat_session();
    auto& x = s.session;
    run(x.queue_msg("wait for me", {}, {}, MessageSender { .sessionId = "other", .title = "Other" }));

    run(session::strand_queue_on_exit(x.live()));

    auto log = log_of(x.id);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0]["payload"]["type"], "user_message");
    EXPECT_EQ(log[0]["payload"]["queued"], true);
    EXPECT_EQ(log[0]["payload"]["from"]["sessionId"], "other");
    EXPECT_EQ(log[1]["payload"]["message"],
        "This message could not be sent: the agent exited before this queued message was sent — send it again to "
        "retry");
    // The prompt must have the lower sequence number, so that the error appears after the message
    // it refers to.
    EXPECT_LT(log[0]["seq"], log[1]["seq"]);
    EXPECT_TRUE(x.queue->value.empty());
}

TEST_F(Queue, FxFlushRecordsEveryPromptAndOpensOneTurn)
{
    auto s = cat_session(uuid_v7(), session::transport::Fx {});
    auto& x = s.session;
    // The session is put in the middle of a turn, and it must still be busy after the flush
    // because the queued prompts open the next one.
    x.status->value.busy = true;
    x.status->value.status = session::SessionStatus::InProgress;
    run(x.queue_msg("a", {}, {}, std::nullopt));
    run(x.queue_msg("b", {}, {}, std::nullopt));

    ::testing::internal::CaptureStderr();
    run(session::flush_queued(x.live()));
    ::testing::internal::GetCapturedStderr();

    // One turn for both.
    EXPECT_EQ(log_types(x.id), (std::vector<std::string> { "user_message", "user_message" }));
    using J = nlohmann::json;
    // The two prompts travel as one text block separated by a blank line: "a" and "b" become
    // "a\n\nb". They are still logged as two separate messages.
    auto sent = J::parse(s.received());
    EXPECT_EQ(sent["method"], "session/prompt");
    // Compared as parsed JSON, so the order of the keys does not matter here, unlike in the raw
    // string checks for Claude.
    EXPECT_EQ(sent["params"], J({ { "prompt", J::array({ { { "text", "a\n\nb" }, { "type", "text" } } }) }, { "sessionId", "fx-1" } }));
    EXPECT_TRUE(x.status->value.busy);
}

TEST_F(Queue, FxFlushOpensNoTurnWhenNothingWasRecorded)
{
    // An id the store refuses: every record fails, so nothing is joined.
    auto s = cat_session("not a session id", session::transport::Fx {});
    auto& x = s.session;
    // Starts as busy so that the final check means something: with no new turn opened, the flush
    // has to end the old one and move the status to Completed.
    x.status->value.busy = true;
    x.status->value.status = session::SessionStatus::InProgress;
    run(x.queue_msg("a", {}, {}, std::nullopt));

    ::testing::internal::CaptureStderr();
    run(session::flush_queued(x.live()));
    ::testing::internal::GetCapturedStderr();

    // Besides the page's notice that the log cannot take the conversation.
    std::vector<std::string> errors;
    // rfind with position 0 tests only the start of the message, so this keeps the errors that do
    // not begin with the notice's words.
    for (auto const& e : events_named("agent_event"))
        if (e["payload"]["type"] == "error"
            && e["payload"]["message"].get<std::string>().rfind("This conversation could not be saved", 0) != 0)
            errors.push_back(e["payload"]["message"]);
    ASSERT_EQ(errors.size(), 1u);
    // The remaining error is about recording the prompt. One that mentions fx delivery would mean
    // that a turn was attempted with nothing to send.
    EXPECT_EQ(errors[0].find("fx delivery"), std::string::npos) << errors[0];
    EXPECT_EQ(x.status->value.status, session::SessionStatus::Completed);
}

// ---- live controls

struct Controls : DeliveryFixture {};

TEST_F(Controls, ClaudeSwitchesModelModeAndFastInOrderAndKeepsItsEffort)
{
    auto s = cat_session();
    auto& x = s.session;
    // The id and the name sent to the agent differ on purpose: the control line below carries
    // "opus", while the session remembers "opus-id".
    auto model = Model::make("opus-id", "opus", "Opus", {}, std::nullopt);

    auto applied = run(session::apply_live_controls(x, model, "opus-id", Effort::High, ApprovalPolicy::Plan, true));

    ASSERT_TRUE(applied) << applied.error().chain();
    std::regex line(R"re(\{"type":"control_request","request_id":"[0-9a-f-]{36}","request":(.*)\})re");
    std::smatch m;
    std::vector<std::string> requests;
    for (int i = 0; i < 3; ++i) {
        auto got = s.received();
        ASSERT_TRUE(std::regex_match(got, m, line)) << got;
        requests.push_back(m[1]);
    }
    // The order is fixed: model first, then permission mode, then fast mode. Each is a separate
    // control request with its own line.
    EXPECT_EQ(requests, (std::vector<std::string> { R"({"subtype":"set_model","model":"opus"})",
                            R"({"subtype":"set_permission_mode","mode":"plan"})",
                            R"({"subtype":"apply_flag_settings","settings":{"fastMode":true}})" }));
    EXPECT_EQ(x.model, "opus-id");
    EXPECT_EQ(x.permission_mode, ApprovalPolicy::Plan);
    EXPECT_TRUE(x.fast);
    // High was requested, but no line is sent for it and the session's effort stays unset. The
    // call still succeeds.
    EXPECT_EQ(x.effort, std::nullopt);
    EXPECT_TRUE(emitted.empty());
}

TEST_F(Controls, NothingChangedOrNothingSwitchableSendsNothing)
{
    auto s = cat_session();
    auto& x = s.session;
    // The requested id equals the session's model, so no resolved Model is needed: the lookup
    // matters only when the model changes.
    x.model = "m";
    ASSERT_TRUE(run(session::apply_live_controls(x, std::nullopt, "m", std::nullopt, x.permission_mode, x.fast)));
    // An empty requested id with no resolved model skips the model step.
    ASSERT_TRUE(run(session::apply_live_controls(x, std::nullopt, "", std::nullopt, x.permission_mode, x.fast)));
    expect_nothing_written(s);

    // Here the model, effort, mode and fast setting are all requested, yet the call succeeds
    // without changing the session's model. Success therefore does not prove that a switch took
    // place.
    auto codex = cat_session(uuid_v7(), session::transport::Codex {});
    ASSERT_TRUE(run(session::apply_live_controls(codex.session, std::nullopt, "other", Effort::Max,
        ApprovalPolicy::BypassPermissions, true)));
    EXPECT_EQ(codex.session.model, "");
}

// The mode and fast mode would also change, but the model step comes first and fails on the
// unresolved id. Nothing may be sent before that, or the session would end up half switched.
TEST_F(Controls, AnUnknownModelFailsBeforeAnythingIsSent)
{
    auto s = cat_session();
    auto applied = run(session::apply_live_controls(s.session, std::nullopt, "nope", std::nullopt,
        ApprovalPolicy::Plan, true));
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().text(), "no model to switch the session to");
    expect_nothing_written(s);
}

// The caller stores the requested values in the index before the switch is tried. When the write
// fails, the item must go back to the session's own values, which change only after a successful
// switch.
TEST_F(Controls, AFailedModelSwitchPutsTheIndexBackToWhatRuns)
{
    auto s = cat_session();
    auto& x = s.session;
    x.model = "old";
    add_index_item(x.id);
    // What the caller stores before the call.
    ASSERT_TRUE(run(store::touch_session_index_item(x.id, "new", Effort::Low, ApprovalPolicy::Plan, true)));
    // Killed only after the index was updated, so the failure happens in the switch itself.
    s.kill();

    auto applied = run(session::apply_live_controls(x, Model::make("new", "new", "New", {}, std::nullopt), "new",
        Effort::Low, ApprovalPolicy::Plan, true));

    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().text(), BROKEN_PIPE);
    auto item = run(store::get_session_index_item(x.id));
    ASSERT_TRUE(item && *item);
    EXPECT_EQ((*item)->model.text, "old");
    EXPECT_EQ((*item)->permissionMode, x.permission_mode);
    EXPECT_FALSE((*item)->fast);
    EXPECT_EQ(x.model, "old");
}

// 2026-12: a refused control left the requested values in the item, so the
// index and the picker showed a model (or mode, or fast) that did not run.
TEST_F(Controls, ARefusedControlPutsTheIndexBackToWhatRunsForEveryHarness)
{
    struct Case {
        char const* name;
        session::Transport transport;
        // An empty string is replaced below by the session's own model id, so the model step has
        // nothing to do and the case reaches the mode or fast step.
        std::string model; // requested; "" keeps the session's
        ApprovalPolicy mode;
        bool fast;
        bool agent_gone; // its input fails: the switch itself is refused
        std::string message;
    };
    // The mode that each session starts with. A case that repeats it leaves the mode unchanged, so
    // only the control under test can fail.
    auto const runs = ApprovalPolicy::Manual;
    // The first four cases fail while the agent is alive, because the requested model cannot be
    // resolved. The last two keep the model and fail on the write to a dead agent.
    Case const cases[] = {
        { "claude code, a model it does not list", session::transport::ClaudeCode {}, "nope", runs, false, false,
            "no model to switch the session to" },
        { "pi, a model pi does not list", session::transport::Pi {}, "acme/nope", runs, false, false,
            "no model to switch the session to" },
        { "fx, a model fx does not list", session::transport::Fx {}, "nope", runs, false, false,
            "no model to switch the session to" },
        { "grok, a model grok does not list", session::transport::Grok {}, "nope", runs, false, false,
            "no model to switch the session to" },
        { "claude code, a permission mode it did not take", session::transport::ClaudeCode {}, "", ApprovalPolicy::Plan,
            false, true, std::string(BROKEN_PIPE) },
        { "claude code, fast mode it did not take", session::transport::ClaudeCode {}, "", runs, true, true,
            std::string(BROKEN_PIPE) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new session with a new id, so neither its index item nor a killed child
        // can affect the next one.
        auto s = cat_session(uuid_v7(), c.transport);
        auto& x = s.session;
        x.model = "runs";
        x.permission_mode = runs;
        add_index_item(x.id);
        // For an empty model this gives "runs", the same id the session already has; for the
        // others it gives the unlisted id, such as "nope".
        std::string requested = c.model.empty() ? x.model : c.model;
        // What the caller stores before the call.
        ASSERT_TRUE(run(store::touch_session_index_item(x.id, requested, std::nullopt, c.mode, c.fast)));
        if (c.agent_gone)
            s.kill();

        // No resolved Model is passed in any case. That is an error only where the requested id
        // differs from the running one.
        auto applied = run(session::apply_live_controls(x, std::nullopt, requested, std::nullopt, c.mode, c.fast));

        ASSERT_FALSE(applied);
        EXPECT_EQ(applied.error().text(), c.message);
        auto item = run(store::get_session_index_item(x.id));
        ASSERT_TRUE(item && *item);
        // All three values are checked in each case, including those that were not refused,
        // because the item is restored as a whole.
        EXPECT_EQ((*item)->model.text, "runs");
        EXPECT_EQ((*item)->permissionMode, runs);
        EXPECT_FALSE((*item)->fast);
    }
}

// A refused effort is treated differently from a refused model, mode or fast setting: it goes into
// the log as an error, and the call itself succeeds.
TEST_F(Controls, AFailedEffortSwitchIsReportedAndTheRestStillRuns)
{
    auto s = cat_session(uuid_v7(), session::transport::Fx {});
    auto& x = s.session;
    // Low is what runs now. The request for High differs from it and so triggers the effort step,
    // while the mode is asked for unchanged.
    x.effort = Effort::Low;
    x.permission_mode = ApprovalPolicy::Plan;
    // fx offers only low: high is refused without a word to fx.
    std::get<session::transport::Fx>(x.transport).session->effort_ladder = std::vector<Effort> { Effort::Low };
    add_index_item(x.id);

    auto applied = run(session::apply_live_controls(x, std::nullopt, "", Effort::High, ApprovalPolicy::Plan, false));

    ASSERT_TRUE(applied) << applied.error().chain();
    EXPECT_EQ(log_types(x.id), std::vector<std::string> { "error" });
    // The message names both the refused level and the ones on offer, taken from the ladder set
    // above: high was asked for and only low is available.
    EXPECT_EQ(log_of(x.id)[0]["payload"]["message"], "This model does not take high \u2014 it offers low. The effort is unchanged.");
    auto item = run(store::get_session_index_item(x.id));
    ASSERT_TRUE(item && *item);
    // The index must show the effort that still runs, not the one that was refused.
    EXPECT_EQ((*item)->effort, Effort::Low);
    EXPECT_EQ((*item)->permissionMode, ApprovalPolicy::Plan);
}
