// The delivery commands on a live session in its slot: answers to waiting
// requests, interrupt and task stop, and the command bindings.
#include "command/registry.h"
#include "session/delivery_support.h"
#include "session/commands.h"
#include "session/manager.h"

#include <atomic>
#include <regex>
#include <thread>

using namespace tolk;
using namespace tolk::test;

namespace {

// The two options differ in how much they spell out: "deny" sets its kind and behavior, while
// "once" leaves both at the defaults of the option type. Tests that need another shape, such as a
// question, change the returned copy.
harness::PendingRequest bash_request()
{
    return {
        .tool_use_id = "tu-1",
        .tool_name = "Bash",
        .input = json::Json(nlohmann::json { { "command", "ls" } }),
        .options = harness::option_map({
            { .id = "once", .label = "Allow once" },
            { .id = "deny", .label = "Deny", .kind = PermissionOptionKind::Deny, .behavior = PermissionBehavior::Deny },
        }),
        .reply = harness::reply::Control {},
    };
}

command::Reply call(std::string_view name, std::string const& args)
{
    // Built on the first call, shared by later ones and never deleted, so the commands are bound
    // once and no destructor runs at exit.
    static command::Registry* registry = [] {
        auto* r = new command::Registry;
        session::bind_delivery_commands(*r);
        return r;
    }();
    auto const* entry = registry->find(name);
    EXPECT_NE(entry, nullptr) << name;
    command::CallArgs call;
    call.value = MUST(json::parse(args)); // the cases below are valid JSON
    // Blocks until the command's task has finished, so the reply is complete when a case checks
    // it.
    return rt::block_on(entry->task(*entry->spec, std::move(call)));
}

} // namespace

// Splits one CatSession in two: its session moves into the manager's slot, where the delivery
// commands look it up by id, while the rest stays in held so the test can still read what the
// agent received. Use live() for the session and cat for received() after go_live().
struct Answers : DeliveryFixture {
    session::SlotRef slot;
    CatSession* cat = nullptr;
    std::optional<CatSession> held;

    // A live session in its slot; the echo side stays with the test.
    void go_live(session::Transport transport = {})
    {
        held.emplace(cat_session(uuid_v7(), std::move(transport)));
        cat = &*held;
        // The slot is found by the session's id, so this must come before the next line moves the
        // session away.
        slot = run(session::manager().slot(cat->session.id));
        slot->session.emplace(std::move(cat->session));
    }
    session::Session& live() { return *slot->session; }
    // Waits for the child after killing it. Only once it is gone does a write to its input fail
    // reliably with the broken pipe that the tests expect.
    void kill_live()
    {
        (void)live().child.kill();
        (void)run(live().child.wait());
    }
    void TearDown() override
    {
        // The slot stays null in a test that never calls go_live(). Otherwise the session is
        // destroyed here, before the base fixture tears down what it set up.
        if (slot)
            slot->session.reset();
        DeliveryFixture::TearDown();
    }
};

TEST_F(Answers, APermissionIsAnsweredOnceWithTheChosenOption)
{
    go_live();
    auto id = live().id;
    live().pending->insert("r1", bash_request());

    // The option is checked before the request is removed, so this failure must leave r1 in the
    // table for the valid answer that follows.
    auto wrong = run(session::respond_permission(id, "r1", "always"));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().text(), "unknown permission option always");
    EXPECT_EQ(live().pending->size(), 1u) << "a mistyped option leaves the request answerable";

    ASSERT_TRUE(run(session::respond_permission(id, "r1", "deny")));
    // The reply joins three sources: request_id is the table key, toolUseID comes from the stored
    // request, and behavior comes from the chosen option.
    EXPECT_EQ(cat->received(),
        R"({"response":{"request_id":"r1","response":{"behavior":"deny","message":"The user denied permission to use Bash.","toolUseID":"tu-1"},"subtype":"success"},"type":"control_response"})");
    auto shown = events_named("agent_event");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]["payload"].dump(),
        R"({"automatic":false,"behavior":"deny","label":"Deny","requestId":"r1","toolUseId":"tu-1","type":"permission_decided"})");
    EXPECT_TRUE(log_of(id).empty()) << "decisions are never logged";

    // The first answer took r1 out of the table, so a repeat fails at the lookup and cannot send a
    // second response.
    auto again = run(session::respond_permission(id, "r1", "deny"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "no pending permission request r1");
}

// 2026-12: the answer looked its request up and took it out under two
// holds of the table's lock, so an agent reissuing the id in between got
// the earlier request's option. A reissuer races the answers here: every
// answer must carry the option of the request it took.
TEST(PendingAnswers, AnAnswerTakesTheRequestItChoseItsOptionFrom)
{
    // The letter goes into both the tool use id and the option label, which makes a mix-up
    // visible: "B" gives "tu-B" and "Allow B".
    auto request_of = [](std::string which) {
        harness::PendingRequest r {
            .tool_use_id = "tu-" + which,
            .tool_name = "Bash",
            .options = harness::option_map({ { .id = "once", .label = "Allow " + which } }),
            .reply = harness::reply::Control {},
        };
        return r;
    };
    harness::PendingTable table;
    using Missing = harness::PendingTable::Missing;
    // Gives the reason an answer was refused, or nullopt if a request was actually taken. In that
    // case the request has left the table.
    auto missing = [&](std::string_view id, std::string_view option) {
        auto taken = table.take_answered(id, option);
        auto const* m = std::get_if<Missing>(&taken);
        return m ? std::optional<Missing>(*m) : std::nullopt;
    };
    EXPECT_EQ(missing("r1", "once"), Missing::Request);
    table.insert("r1", request_of("A"));
    EXPECT_EQ(missing("r1", "always"), Missing::Option);
    EXPECT_EQ(table.size(), 1u) << "a mistyped option leaves the request waiting";

    // The reissuer keeps going until the answers have overlapped it for a
    // while: on a busy machine it could otherwise finish before the first
    // answer is tried.
    constexpr int REISSUES = 20000;
    constexpr int OVERLAPPING_ANSWERS = 200;
    std::atomic<bool> done = false, stop = false;
    std::atomic<int> answered = 0;
    std::thread agent([&] {
        // Runs until at least 20000 inserts and 200 answers have both happened, unless stop ends
        // it early. All inserts use the id r1, with "A" on even rounds and "B" on odd ones.
        for (int i = 0; !stop && (i < REISSUES || answered < OVERLAPPING_ANSWERS); ++i)
            table.insert("r1", request_of(i % 2 ? "B" : "A"));
        done = true;
    });
    // Often finds the table empty between two inserts. That result is Missing rather than
    // Answered, and the loop simply tries again.
    while (!done) {
        auto taken = table.take_answered("r1", "once");
        if (auto const* a = std::get_if<harness::PendingTable::Answered>(&taken)) {
            int const n = ++answered;
            // substr(3) drops "tu-", so "tu-B" must come with "Allow B". "tu-B" with "Allow A"
            // would mean that the option was read from one request and another was taken.
            if ("Allow " + a->request.tool_use_id.substr(3) != a->option.label) {
                // Stop must be set before the join: the thread may still be waiting for answers
                // that nobody takes any more. The join must come before FAIL, which returns from
                // the test, because destroying a joinable thread terminates the program.
                stop = true;
                agent.join();
                FAIL() << "answer " << n << " took " << a->request.tool_use_id << " with " << a->option.label;
            }
        }
    }
    agent.join();
    EXPECT_GE(answered, OVERLAPPING_ANSWERS);
}

TEST_F(Answers, SkippedQuestionsAllowWithEmptyAnswers)
{
    go_live();
    auto request = bash_request();
    request.tool_name = "AskUserQuestion";
    // A question is answered with a map of answers rather than an option id, so the request needs
    // no options.
    request.options.clear();
    live().pending->insert("q1", request);

    ASSERT_TRUE(run(session::answer_questions(live().id, "q1", {})));

    // The answers are merged into the tool's original input: "command":"ls" survives beside the
    // empty "answers" object.
    EXPECT_EQ(cat->received(),
        R"({"response":{"request_id":"q1","response":{"behavior":"allow","toolUseID":"tu-1","updatedInput":{"answers":{},"command":"ls"}},"subtype":"success"},"type":"control_response"})");
    auto shown = events_named("agent_event");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]["payload"]["label"], "Skipped");
    EXPECT_EQ(shown[0]["payload"]["behavior"], "allow");
}

// The request is taken before the response is written and the event is emitted only after a
// successful write. A dead agent therefore leaves an empty table and no event.
TEST_F(Answers, AFailedAnswerLeavesTheRequestGoneAndShowsNothing)
{
    go_live();
    live().pending->insert("r1", bash_request());
    kill_live();

    auto sent = run(session::respond_permission(live().id, "r1", "once"));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().text(), "Broken pipe (os error 32)");
    EXPECT_EQ(live().pending->size(), 0u);
    EXPECT_TRUE(emitted.empty());
}

TEST_F(Answers, HarnessesThatCannotAnswerSaySo)
{
    go_live(session::transport::Pi {});
    live().pending->insert("r1", bash_request());
    auto permission = run(session::respond_permission(live().id, "r1", "once"));
    ASSERT_FALSE(permission);
    EXPECT_EQ(permission.error().text(), "this control is not wired for this harness");
    // The refusal comes after the request was taken, so it is gone even though this transport
    // could not carry the answer.
    EXPECT_EQ(live().pending->size(), 0u);

    // No r2 was ever inserted, and the error speaks of the session rather than of a missing
    // request.
    auto questions = run(session::answer_questions(live().id, "r2", { { "q", "a" } }));
    ASSERT_FALSE(questions);
    EXPECT_EQ(questions.error().text(), "that pi session is no longer running");

    auto stop = run(session::stop_task(live().id, "t1"));
    ASSERT_FALSE(stop);
    EXPECT_EQ(stop.error().text(), "this control is not wired for this harness");
}

TEST_F(Answers, InterruptAndTaskStopWriteTheirControlLines)
{
    go_live();
    // Nothing runs: the stop has nothing to stop and writes nothing.
    ASSERT_TRUE(run(session::interrupt_session(live().id)));
    // Sets up a running turn by hand, since no prompt was sent. With busy set, the same call now
    // writes a line.
    live().status->value.busy = true;
    live().status->value.turn_from = session::next_arrival();
    ASSERT_TRUE(run(session::interrupt_session(live().id)));
    ASSERT_TRUE(run(session::stop_task(live().id, "not known")));

    // The request id is new for each line, so only its shape is matched. The capture group holds
    // the request body.
    std::regex line(R"re(\{"type":"control_request","request_id":"[0-9a-f-]{36}","request":(.*)\})re");
    std::smatch m;
    auto first = cat->received();
    auto second = cat->received();
    ASSERT_TRUE(std::regex_match(first, m, line)) << first;
    EXPECT_EQ(m[1], R"({"subtype":"interrupt"})");
    // The second line being the task stop proves that only one of the two interrupts was written.
    // It also shows that an unknown task id is passed on as given.
    ASSERT_TRUE(std::regex_match(second, m, line)) << second;
    EXPECT_EQ(m[1], R"({"subtype":"stop_task","task_id":"not known"})");

    kill_live();
    // The session still counts as busy after the earlier interrupt. If it did not, this call would
    // write nothing and succeed instead of hitting the broken pipe.
    auto closed = run(session::interrupt_session(live().id));
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().text(), "Broken pipe (os error 32)");
}

TEST_F(Answers, EveryCommandRefusesASessionThatIsNotRunning)
{
    auto id = uuid_v7();
    // One argument object carries the keys for all the commands called here, so the same text
    // serves each call.
    std::string args = R"({"sessionId":")" + id + R"(","requestId":"r","optionId":"o","taskId":"t","answers":{}})";
    for (auto name : { "interrupt_session", "stop_task", "respond_permission", "answer_questions" }) {
        SCOPED_TRACE(name);
        auto reply = call(name, args);
        EXPECT_FALSE(reply.ok);
        // An error reply is also JSON: the message is encoded as a quoted string.
        EXPECT_EQ(reply.json, json::encode("no running session " + id));
    }
    // Taking back a queued message is the exception: with no session there is nothing to return,
    // which is a successful null and not an error.
    auto cancelled = call("cancel_queued", args);
    EXPECT_TRUE(cancelled.ok);
    EXPECT_EQ(cancelled.json, "null");
}

TEST_F(Answers, MarkingALiveSessionReadFlipsItsTracker)
{
    go_live();
    // The status lives both in the stored index item and in the live tracker. Both start as
    // Completed so that the checks below can tell whether each was changed.
    add_index_item(live().id, session::SessionStatus::Completed);
    live().status->value.status = session::SessionStatus::Completed;

    auto reply = call("mark_session_read", R"({"sessionId":")" + live().id + R"(","read":true})");

    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.json, R"("idle")");
    EXPECT_EQ(live().status->value.status, session::SessionStatus::Idle);
    EXPECT_EQ((*run(store::get_session_index_item(live().id)))->status, session::SessionStatus::Idle);
    // The caller learns the new status from the reply, and no status event is sent.
    EXPECT_TRUE(events_named("session_status").empty());
}
