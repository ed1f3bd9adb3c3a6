/*
 * Drives the JSON-RPC client against a child process over real pipes, and in places feeds it lines
 * directly. A request goes out under a fresh id and waits; a reader task passes each line of the
 * peer's output to accept(), which classifies it and wakes the request whose id it carries, so an
 * answer arrives only while something reads. What the reader classified is kept under a mutex, and
 * tests poll it with a bounded wait. The last tests use the writer and the table of waiting
 * requests without a client.
 */
#include "harness/rpc/client.h"
#include "json/nlohmann.h"
#include "support/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

using namespace tolk;
using namespace std::chrono_literals;
using rt::Task;
using harness::rpc::RpcClient;

namespace {

std::string const PEER = tolk::test::fixtures_dir() + "/rpc_peer";

json::Json parse(std::string_view text) { return MUST(json::Json::parse(text)); } // test literals are valid JSON

// The fixture peer with a reader task that hands every stdout line to
// accept() and keeps what it classified. The reader holds a copy of the
// client until the peer's stdout ends, as a harness reader does.
struct Peer {
    rt::proc::Child child;
    // Optional so that a test can give up this holder with reset() while the Peer lives on; the
    // reader's copy is a separate one.
    std::shared_ptr<std::optional<RpcClient>> client = std::make_shared<std::optional<RpcClient>>();
    // Written by the reader task and read by the test, so both fields need the mutex.
    struct Seen {
        std::mutex mutex;
        std::vector<harness::rpc::Incoming> incoming;
        bool ended = false;
    };
    // Shared because the reader task can still be running when the Peer is destroyed.
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();

    static Peer start()
    {
        rt::init_process();
        rt::proc::Options options { .program = PEER };
        options.stdin_mode = options.stdout_mode = rt::proc::Stdio::Pipe;
        Peer p { MUST(rt::proc::spawn(options)) }; // the fixture is built beside the test
        // The client must exist before the reader is spawned, since the reader is handed a copy of
        // it.
        p.client->emplace(std::move(*p.child.take_stdin()));
        rt::spawn(read(**p.client, std::move(*p.child.take_stdout()), p.seen), "rpc test reader");
        return p;
    }

    // The parameters are taken by value: a coroutine keeps those in its own frame, whereas
    // references could dangle once the Peer is gone.
    static Task<void> read(RpcClient client, rt::proc::PipeReader out, std::shared_ptr<Seen> seen)
    {
        rt::proc::LineReader lines(std::move(out));
        for (;;) {
            auto line = co_await lines.next();
            // A failed read and the end of the output both stop the loop.
            if (!line || !*line)
                break;
            // accept() runs before the lock is taken, so a waiting request can be woken before its
            // line appears in incoming. Tests therefore wait with saw() even after a call has
            // returned.
            auto incoming = client.accept(**line);
            // The guard ends with the loop body, so the mutex is not held across the next
            // co_await.
            std::lock_guard guard(seen->mutex);
            seen->incoming.push_back(std::move(incoming));
        }
        std::lock_guard guard(seen->mutex);
        seen->ended = true;
    }

    RpcClient& rpc() { return **client; }

    // Waits (bounded) until `pred` holds for what the reader saw.
    bool saw(std::function<bool(std::vector<harness::rpc::Incoming> const&, bool ended)> pred)
    {
        // 500 tries with 10ms between them give up after about five seconds.
        for (int i = 0; i < 500; ++i) {
            {
                // The predicate runs under this lock, so it must not lock the mutex itself. The
                // lock is released before the sleep so that the reader can add lines.
                std::lock_guard guard(seen->mutex);
                if (pred(seen->incoming, seen->ended))
                    return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // The line of the first "got" notification whose line contains `needle`.
    std::optional<std::string> got(std::string_view needle)
    {
        // Filled from inside the predicate, so it stays empty when the wait runs out.
        std::optional<std::string> found;
        saw([&](auto const& all, bool) {
            for (auto const& in : all)
                if (auto const* n = std::get_if<harness::rpc::Notification>(&in); n && n->method == "got") {
                    // The peer reports a line it received as text in params, which lets a test
                    // compare the exact bytes the client wrote.
                    auto line = n->params.get()["line"].template get<std::string>();
                    if (line.find(needle) != std::string::npos)
                        return found.emplace(line), true;
                }
            return false;
        });
        return found;
    }
};

// Blocks the test until the answer or the limit. The params must be valid JSON text, as parse()
// insists on it.
Result<json::Json> call(RpcClient const& client, std::string method, std::string_view params = "null",
    std::chrono::steady_clock::duration limit = RpcClient::DEFAULT_LIMIT)
{
    return rt::block_on(client.request_within(std::move(method), parse(params), limit));
}

TEST(RpcClient, AnswersAndErrorsAsTheCallerSeesThem)
{
    auto peer = Peer::start();
    struct Case {
        char const* method;
        char const* params;
        std::optional<char const*> result; // none: fails with `error`
        char const* error;
    };
    // An error reads as method, message and code. A null error becomes "unknown error" with code
    // 0, while one that merely lacks a message keeps its own code, 7. Detail in the data follows
    // the message after a colon. The echo row also shows that object keys come back sorted: b, a
    // goes in and a, b comes out.
    Case const cases[] = {
        { "echo", R"({"b":[1,2],"a":"x"})", R"({"a":"x","b":[1,2]})", "" },
        { "empty", "null", "null", "" },
        { "fail", "null", std::nullopt, "fail failed: Method not found (code -32601)" },
        { "error_null", "null", std::nullopt, "error_null failed: unknown error (code 0)" },
        { "error_nomsg", "null", std::nullopt, "error_nomsg failed: unknown error (code 7)" },
        // 2026-12: the data was dropped, leaving only "Internal error (code -32603)".
        { "error_data", "null", std::nullopt,
            "error_data failed: Internal error: Unknown config option: reasoning_effort (code -32603)" },
        { "error_data_text", "null", std::nullopt, "error_data_text failed: Refused: quota (code -32000)" },
    };
    // One peer serves all the rows, so a failed request must leave the client usable for the next.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.method);
        auto answer = call(peer.rpc(), c.method, c.params);
        if (c.result) {
            ASSERT_TRUE(answer) << answer.error().chain();
            EXPECT_EQ(answer->dump(), *c.result);
        } else {
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error().text(), c.error);
        }
    }
}

TEST(RpcClient, WritesSortedCompactLinesWithFreshIds)
{
    auto peer = Peer::start();
    auto first = call(peer.rpc(), "raw", R"({"z":null,"a":1})");
    ASSERT_TRUE(first) << first.error().chain();
    // The peer answers raw with the line it read, as a JSON string; the first get() reaches the
    // JSON value and the second takes the text out.
    EXPECT_EQ(first->get().get<std::string>(), R"({"id":1,"jsonrpc":"2.0","method":"raw","params":{"a":1,"z":null}})");
    auto second = call(peer.rpc(), "raw");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->get().get<std::string>(), R"({"id":2,"jsonrpc":"2.0","method":"raw","params":null})");

    ASSERT_TRUE(peer.rpc().notify("note/me", parse(R"({"k":true})")));
    EXPECT_EQ(peer.got("note/me"), R"({"jsonrpc":"2.0","method":"note/me","params":{"k":true}})");
    // Id 0 is an ordinary id, and a null result is still written out, since a response needs its
    // result key.
    ASSERT_TRUE(peer.rpc().respond(0, json::Json()));
    EXPECT_EQ(peer.got(R"("result")"), R"({"id":0,"jsonrpc":"2.0","result":null})");
    ASSERT_TRUE(peer.rpc().respond_err(9, -32601, "This client cannot answer that request yet."));
    EXPECT_EQ(peer.got(R"("error")"),
        R"({"error":{"code":-32601,"message":"This client cannot answer that request yet."},"id":9,"jsonrpc":"2.0"})");
    // Returns the id without waiting for the answer. The two raw calls used 1 and 2, and the
    // notification and the responses took none, so this one is 3.
    auto detached = peer.rpc().request_detached("echo", parse("[3]"));
    ASSERT_TRUE(detached);
    EXPECT_EQ(*detached, 3);
    // Nobody waits for a detached request: its answer is a response no one received.
    EXPECT_TRUE(peer.saw([](auto const& all, bool) {
        for (auto const& in : all)
            if (auto const* r = std::get_if<harness::rpc::Response>(&in); r && r->id == 3)
                return !r->delivered;
        return false;
    }));
}

TEST(RpcClient, ConcurrentRequestsEachGetTheirOwnAnswer)
{
    auto peer = Peer::start();
    // The peer holds the first swap and answers the second before it.
    auto a = rt::spawn_join(peer.rpc().request("swap", parse(R"("first")")));
    // Both requests must be under way before either is joined: the first gets its answer only
    // after the second arrives, so joining it at once would wait in vain.
    auto b = rt::spawn_join(peer.rpc().request("swap", parse(R"("second")")));
    auto first = rt::block_on(a.join());
    auto second = rt::block_on(b.join());
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->dump(), R"("first")");
    EXPECT_EQ(second->dump(), R"("second")");
}

TEST(RpcClient, ServerRequestsNotificationsAndJunkAreClassified)
{
    auto peer = Peer::start();
    auto done = call(peer.rpc(), "chatter");
    ASSERT_TRUE(done);
    // The call above can return before the reader has stored the answer it was woken by, hence the
    // wait for all five lines.
    ASSERT_TRUE(peer.saw([](auto const& all, bool) { return all.size() >= 5; }));
    // Held to the end of the test because in refers to the guarded vector. Calling saw() or got()
    // from here on would lock the same mutex twice.
    std::lock_guard guard(peer.seen->mutex);
    auto const& in = peer.seen->incoming;
    auto const* note = std::get_if<harness::rpc::Notification>(&in[0]);
    ASSERT_TRUE(note);
    EXPECT_EQ(note->method, "note");
    EXPECT_EQ(note->params.dump(), R"({"n":1})");
    auto const* ask = std::get_if<harness::rpc::Request>(&in[1]);
    ASSERT_TRUE(ask);
    EXPECT_EQ(ask->id.text(), "0");
    EXPECT_EQ(ask->method, "ask");
    EXPECT_TRUE(std::holds_alternative<harness::rpc::NotJsonRpc>(in[2]));
    auto const* stray = std::get_if<harness::rpc::Response>(&in[3]); // under a string id: not Tolk's
    ASSERT_TRUE(stray);
    EXPECT_FALSE(stray->delivered);
    auto const* answer = std::get_if<harness::rpc::Response>(&in[4]);
    ASSERT_TRUE(answer);
    // The peer's four lines before this one used no id of the client's, so its own first request
    // is still 1.
    EXPECT_EQ(answer->id, 1);
    EXPECT_TRUE(answer->delivered);
}

TEST(RpcClient, AcceptClassifiesEveryShape)
{
    // The client needs a pipe to be built, but this test sends nothing, so the read end can be
    // closed straight away.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    RpcClient client { rt::proc::PipeWriter(fds[1]) };
    // The order must match the alternatives of Incoming, because the loop compares the value with
    // the variant's index.
    enum Kind { Req, Note, Resp, Not };
    struct Case {
        char const* name;
        char const* line;
        Kind kind;
        char const* params = "null";
        char const* id = "";  // a request's id as it goes back
    };
    // A text method with an integer, string or null id is a request; with another sort of id, such
    // as 1.0 or {}, it is a notification. An id without a text method is a response, so method 5
    // under id 4 counts as one. A request's id keeps its type: "7" goes back with its quotes, not
    // as the number 7. 9223372036854775808 is one more than an i64 holds, so that line is no
    // message at all.
    Case const cases[] = {
        { "request", R"({"id":5,"method":"m","params":{"x":1}})", Req, R"({"x":1})", "5" },
        { "request without params", R"({"method":"m","id":-2})", Req, "null", "-2" },
        { "request under a string id", R"({"id":"perm-1","method":"m"})", Req, "null", R"("perm-1")" },
        { "request under a string of digits", R"({"id":"7","method":"m"})", Req, "null", R"("7")" },
        { "request under the null id", R"({"id":null,"method":"m"})", Req, "null", "null" },
        { "notification", R"({"method":"n","params":[1]})", Note, "[1]" },
        { "float id is no id", R"({"id":1.0,"method":"n"})", Note },
        { "object id is no id", R"({"id":{},"method":"n"})", Note },
        { "response nobody waits for", R"({"id":3,"result":1})", Resp },
        { "method that is not a string", R"({"id":4,"method":5})", Resp },
        { "answer under a string id", R"({"id":"x","result":1})", Resp },
        { "id beyond i64", R"({"id":9223372036854775808,"result":1})", Not },
        { "array", "[1,2]", Not },
        { "value and more text", R"({"id":1,"result":1} x)", Not },
        { "not json", "Loading...", Not },
        { "empty object", "{}", Not },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto in = client.accept(c.line);
        ASSERT_EQ(in.index(), static_cast<std::size_t>(c.kind));
        if (auto const* r = std::get_if<harness::rpc::Request>(&in)) {
            EXPECT_EQ(r->params.dump(), c.params);
            EXPECT_EQ(r->id.text(), c.id);
        }
        if (auto const* n = std::get_if<harness::rpc::Notification>(&in)) {
            EXPECT_EQ(n->params.dump(), c.params);
        }
        if (auto const* r = std::get_if<harness::rpc::Response>(&in)) {
            // This client made no request, so no response can find one waiting.
            EXPECT_FALSE(r->delivered);
        }
    }
}

// 2026-12: an answer under a string copy of Tolk's id ("1" for 1) waited
// for nothing, and its request waited on until its limit, or for good. The
// id is matched by its value; the peer's own requests keep theirs (above).
TEST(RpcClient, AnAnswerUnderItsIdAsTextAnswersThatRequest)
{
    rt::init_process();
    struct Case {
        char const* name;
        char const* line;
        bool answers;
    };
    // Text matches when it is exactly how the number would be written: "1" does, while "01", "+1"
    // and "1.0" do not, although they have the same value.
    Case const cases[] = {
        { "the number", R"({"id":1,"result":5})", true },
        { "its decimal text", R"({"id":"1","result":5})", true },
        { "an error under it", R"({"id":"1","error":{"code":-32000,"message":"no"}})", true },
        { "a leading zero", R"({"id":"01","result":5})", false },
        { "a sign", R"({"id":"+1","result":5})", false },
        { "a space", R"({"id":" 1","result":5})", false },
        { "a fraction's text", R"({"id":"1.0","result":5})", false },
        { "another number's text", R"({"id":"2","result":5})", false },
        { "beyond i64", R"({"id":"9223372036854775808","result":5})", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A new pipe and client for each row, so that the request gets id 1 each time. The read
        // end stays open until the row is done, so that the client's write does not meet a closed
        // pipe.
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        RpcClient client { rt::proc::PipeWriter(fds[1]) };
        // accept() follows without waiting for the spawned task, so the id has to be registered by
        // the call itself and not when the task first runs.
        auto asked = rt::spawn_join(client.request_within("m", json::Json::object(), 10s));
        auto in = client.accept(c.line);
        auto const* r = std::get_if<harness::rpc::Response>(&in);
        // Text that matches no request still makes the line a response, just an undelivered one.
        ASSERT_TRUE(r);
        EXPECT_EQ(r->delivered, c.answers);
        // What answers nothing leaves the request to its own answer.
        if (!c.answers)
            EXPECT_TRUE(std::get<harness::rpc::Response>(client.accept(R"({"id":1,"result":6})")).delivered);
        // The value shows which line answered: 6 comes from the second line, sent after one that
        // matched nothing, and 5 from the row's own. The error row must reach the caller as a
        // failure.
        auto answer = rt::block_on(asked.join());
        if (!c.answers)
            EXPECT_EQ(answer->dump(), "6");
        else if (std::string_view(c.line).find("error") == std::string_view::npos)
            EXPECT_EQ(answer->dump(), "5");
        else
            EXPECT_FALSE(answer);
        ::close(fds[0]);
    }
}

TEST(RpcClient, UnansweredRequestTimesOutAndItsLateAnswerIsStray)
{
    auto peer = Peer::start();
    // The peer answers after 1500ms and the limit is 1s, so the request fails first and the answer
    // comes about half a second later.
    auto late = call(peer.rpc(), "delay", R"({"ms":1500})", 1s);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text(), "delay went unanswered for 1s");
    // The request's waiter is gone by then, so the answer under id 1 is recorded as undelivered
    // and does no harm.
    EXPECT_TRUE(peer.saw([](auto const& all, bool) {
        for (auto const& in : all)
            if (auto const* r = std::get_if<harness::rpc::Response>(&in); r && r->id == 1)
                return !r->delivered;
        return false;
    }));
}

TEST(RpcClient, PeerExitingWithRequestsPending)
{
    // Nothing clears the table when the child exits: a request ends at its
    // deadline while someone still holds the client...
    {
        auto peer = Peer::start();
        auto gone = call(peer.rpc(), "exit", "null", 1s);
        ASSERT_FALSE(gone);
        EXPECT_EQ(gone.error().text(), "exit went unanswered for 1s");
        // ...and once the writer has met the closed pipe, every send fails.
        bool refused = false;
        // The writer learns of the closed pipe by writing to it, so the first notifications may
        // still be accepted. The loop allows about two seconds for the refusal.
        for (int i = 0; i < 200 && !refused; ++i) {
            refused = !peer.rpc().notify("ping", json::Json());
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(refused);
        EXPECT_EQ(peer.rpc().notify("ping", json::Json()).error().text(), "the agent's input pipe is closed");
        // A request now fails with the pipe's error, not with a timeout, so it does not sit out
        // its limit.
        auto request = call(peer.rpc(), "echo");
        ASSERT_FALSE(request);
        EXPECT_EQ(request.error().text(), "the agent's input pipe is closed");
    }
    // ...and at once when the last holder goes: here the reader, at the end
    // of the peer's output.
    {
        auto peer = Peer::start();
        // Both requests are made before the client is given up, and they are awaited only
        // afterwards.
        auto waiting = peer.rpc().request("silent", json::Json());
        auto gone = peer.rpc().request("exit", json::Json());
        // Leaves the reader's copy as the last one. The two tasks must not hold the client
        // themselves, or the waiters would outlive the reader and the waits would run on.
        peer.client->reset();
        auto started = std::chrono::steady_clock::now();
        auto silent = rt::block_on(std::move(waiting));
        auto exited = rt::block_on(std::move(gone));
        ASSERT_FALSE(silent);
        ASSERT_FALSE(exited);
        EXPECT_EQ(silent.error().text(), "silent was never answered \u2014 the agent exited");
        EXPECT_EQ(exited.error().text(), "exit was never answered \u2014 the agent exited");
        // A loose bound: the waits must end with the peer's output and not drag on towards a
        // limit.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    }
}

TEST(Outbound, CloseEndsInputAfterWhatWasQueued)
{
    rt::init_process();
    rt::proc::Options options { .program = PEER };
    options.stdin_mode = options.stdout_mode = rt::proc::Stdio::Pipe;
    auto child = MUST(rt::proc::spawn(options)); // built beside the test
    // The writer owns the child's input from here on, and the test can only queue things for it.
    auto out = harness::rpc::spawn_writer(std::move(*child.take_stdin()));
    ASSERT_TRUE(out.send(std::string(R"({"method":"a"})")));
    ASSERT_TRUE(out.send(std::string(R"({"method":"b"})")));
    // The close waits its turn in the queue. If it overtook the lines, the peer would read fewer
    // than two and exit with a smaller count.
    ASSERT_TRUE(out.send(harness::rpc::CloseInput {}));
    auto status = rt::block_on(child.wait());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->exit_code(), 2); // the peer counts the lines it read
    bool refused = false;
    // The writer finishes on its own time, so the queue may take a few more sends before it
    // refuses; the loop allows about a second.
    for (int i = 0; i < 200 && !refused; ++i) {
        refused = !out.send(std::string("{}"));
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(refused);
}

TEST(Outbound, ALineTheChildDoesNotReadEndsTheWriterAtTheLimit)
{
    // A child that never reads; the line is more than its pipe holds.
    rt::init_process();
    rt::proc::Options options { .program = "sleep", .args = { "600" } };
    options.stdin_mode = rt::proc::Stdio::Pipe;
    // The child would otherwise go on sleeping for ten minutes after the test is over.
    options.kill_on_drop = rt::proc::KillOnDrop::Yes;
    auto child = MUST(rt::proc::spawn(options)); // coreutils' sleep is always there
    auto out = harness::rpc::spawn_writer(std::move(*child.take_stdin()), 200ms);
    // The send succeeds because it only queues the line; the writer is what gets stuck, as 256 KiB
    // is more than the 64 KiB a Linux pipe holds by default.
    ASSERT_TRUE(out.send(std::string(256 * 1024, 'x')));
    bool refused = false;
    // Allows about ten seconds, far more than the 200ms limit, so a slow machine does not fail the
    // test.
    for (int i = 0; i < 1000 && !refused; ++i) {
        refused = !out.send(std::string("{}"));
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(refused) << "later sends still queue behind the stuck line";
}

TEST(Pending, TextIdsReplacementAndGoneWaiters)
{
    using Table = harness::rpc::Pending<std::string, std::string>;
    // Used directly here, with text ids and with text as the error type, so the test plays both
    // the asker and the reader.
    Table table;
    auto answered = table.register_id("d1");
    // Settling before anyone waits is fine: the answer is kept in the waiter and read below. True
    // means that a waiter took it.
    EXPECT_TRUE(table.settle("d1", json::Json(nlohmann::json(42))));
    auto got = rt::block_on(Table::wait(std::move(answered), "get_state", "pi", 5s));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->dump(), "42");

    auto refused = table.register_id("d2");
    // A value of the error type settles the request as a failure, and wait() puts the method's
    // name in front of it.
    EXPECT_TRUE(table.settle("d2", std::string("no model")));
    EXPECT_EQ(rt::block_on(Table::wait(std::move(refused), "set_model", "pi", 5s)).error().text(),
        "set_model failed: no model");

    // A newer registration of the same id closes the older waiter.
    auto older = table.register_id("d3");
    auto newer = table.register_id("d3");
    // A replaced waiter cannot be told from one whose agent exited: both give this text, with the
    // agent's name taken from the argument.
    EXPECT_EQ(rt::block_on(Table::wait(std::move(older), "prompt", "pi", 5s)).error().text(),
        "prompt was never answered \u2014 pi exited");

    EXPECT_FALSE(table.settle("d9", json::Json())); // nobody registered
    {
        // Moving the waiter into a local destroys it at the closing brace, as when a caller stops
        // waiting.
        auto dropped = std::move(newer);
    }
    // False although d3 was registered: an answer counts as delivered only if its waiter is still
    // there.
    EXPECT_FALSE(table.settle("d3", json::Json())); // the waiter went away

    // A limit beyond the clock never expires: the answer still arrives.
    auto patient = table.register_id("d4");
    // Adding the largest duration to the current time would overflow, and a deadline that wrapped
    // into the past would end the wait at once.
    auto wait = rt::spawn_join(Table::wait(std::move(patient), "abort", "pi", std::chrono::steady_clock::duration::max()));
    // Gives the wait time to start, so that a deadline already past would show before the answer
    // is settled.
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(table.settle("d4", json::Json()));
    EXPECT_TRUE(rt::block_on(wait.join()));
}

} // namespace
