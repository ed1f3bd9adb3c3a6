/*
 * Each command gets an id and a waiter in a shared table, its line is queued for pi's stdin, and
 * the caller suspends until the waiter is settled. The reader side hands every output line to
 * accept, which finds the id and settles the matching waiter from the response. One mutex guards
 * the table, the exit flag and the list of commands in flight; another orders queued lines against
 * the close marker. When the output ends the table is swapped out, so callers still waiting are
 * woken and later requests are refused.
 */
#include "harness/pi/client.h"

#include "harness/pi/parser.h"
#include "json/nlohmann.h"

#include <algorithm>

namespace tolk::harness::pi {

namespace {

constexpr std::string_view PEER = "pi";
constexpr std::string_view SAID_NOTHING = "pi refused the command and said nothing about why";

// Lets request_within, which is a plain function and not a coroutine, return an early error as a
// task.
rt::Task<Result<json::Json>> failed(Fail fail) { co_return fail; }

} // namespace

PiClient::PiClient(rt::proc::PipeWriter stdin_pipe)
    : out(harness::rpc::spawn_writer(std::move(stdin_pipe)))
{
}

rt::Task<Result<json::Json>> PiClient::request_within(std::string type, std::optional<json::Json> fields,
    std::chrono::steady_clock::duration limit) const
{
    // The counter starts at 1 and is atomic, so concurrent callers get "d1", "d2" and so on
    // without taking the mutex.
    auto id = "d" + std::to_string(next_id->fetch_add(1));
    nlohmann::json line = nlohmann::json::object();
    if (fields && fields->get().is_object())
        line = fields->get();
    // Written after the caller's fields are copied in, so an "id" or "type" among those fields is
    // overwritten.
    line["id"] = id;
    line["type"] = type;

    std::shared_ptr<Table> table;
    {
        std::lock_guard lock(mutex);
        if (exited)
            return failed(Fail(type + " was never answered \u2014 pi exited"));
        // The exit check and the table are read under one lock. If the output ends just after it,
        // the waiter is registered in the old table, which goes away with this last reference, so
        // the caller still wakes.
        table = pending;
        in_flight.emplace_back(id, type);
    }
    // Registered before writing, so an answer that comes back at once is not missed.
    auto waiter = table->register_id(id);
    auto sent = send(json::Json(std::move(line)));
    if (!sent) {
        // Both registrations are undone, or a later answer without an id could be matched to a
        // command that was never queued.
        table->forget(id);
        done_with(id);
        return failed(std::move(sent).error());
    }
    return wait(std::move(waiter), std::move(id), std::move(type), limit);
}

rt::Task<Result<json::Json>> PiClient::wait(Table::Receiver waiter, std::string id, std::string type,
    std::chrono::steady_clock::duration limit) const
{
    auto answer = co_await Table::wait(std::move(waiter), std::move(type), std::string(PEER), limit);
    // Runs after an answer, a timeout and an exit alike, so a command that has given up no longer
    // draws answers that carry no id.
    done_with(id);
    co_return answer;
}

rt::Task<Result<json::Json>> PiClient::request(std::string type, std::optional<json::Json> fields) const
{
    return request_within(std::move(type), std::move(fields), DEFAULT_LIMIT);
}

Result<void> PiClient::send(json::Json value) const
{
    std::string text = value.dump();
    // Held across both the closed check and the queueing, so close cannot slip its marker in
    // between them.
    std::lock_guard lock(send_mutex);
    if (is_closed->load())
        return Fail("pi's stdin is closed");
    if (!out.send(std::move(text)))
        return Fail("the input queue has closed").context("pi's stdin writer has stopped");
    return Ok {};
}

void PiClient::done_with(std::string const& id) const
{
    std::lock_guard lock(mutex);
    std::erase_if(in_flight, [&](auto const& entry) { return entry.first == id; });
}

void PiClient::settle(std::string const& id, harness::rpc::Reply<std::string> reply, bool& received) const
{
    std::shared_ptr<Table> table;
    {
        std::lock_guard lock(mutex);
        table = pending;
    }
    received = table->settle(id, std::move(reply));
}

PiClient::Accepted PiClient::accept(std::string_view line) const
{
    auto parsed = json::Json::parse(line);
    if (!parsed)
        return Accepted::NotJson;
    auto const& object = parsed->get();
    if (!object.is_object())
        return Accepted::Other;
    auto type = object.find("type");
    if (type == object.end() || *type != "response")
        return Accepted::Other;
    auto response = parser::parse_response(line);
    if (!response)
        return Accepted::NotReceived;
    std::optional<std::string> id = response->id;
    if (!id) {
        // pi 0.73 answers a command it does not know without the id.
        std::lock_guard lock(mutex);
        // Entries are appended as commands are registered, so the first match is the one waiting
        // longest: with "d3" and "d5" both of this name, "d3" is settled.
        auto it = std::find_if(in_flight.begin(), in_flight.end(),
            [&](auto const& entry) { return entry.second == response->command; });
        if (it == in_flight.end())
            return Accepted::NotReceived;
        id = it->first;
    }
    // A success carries the response's data; a refusal replaces it with pi's error text, or a
    // stock sentence when pi gave none.
    harness::rpc::Reply<std::string> reply = std::move(response->data);
    if (!response->success)
        reply = response->error.value_or(std::string(SAID_NOTHING));
    bool received = false;
    settle(*id, std::move(reply), received);
    return received ? Accepted::Received : Accepted::NotReceived;
}

void PiClient::output_ended() const
{
    std::shared_ptr<Table> old;
    {
        std::lock_guard lock(mutex);
        // Set under the same lock as the swap, so no request can register in the fresh table,
        // where nothing would ever answer it.
        exited = true;
        old = std::exchange(pending, std::make_shared<Table>());
    }
    // `old` goes here, outside the lock: its waiters wake with "pi exited".
}

bool PiClient::takes_echo(std::string const& text) const
{
    // An exact text is preferred to an empty entry: with [none, "b"] expected, an incoming "b"
    // removes the second entry and leaves the first for words pi expanded itself.
    std::lock_guard lock(echoes->mutex);
    auto& expected = echoes->expected;
    // The same words first, wherever they wait (a steer may overtake).
    for (auto it = expected.begin(); it != expected.end(); ++it)
        if (*it && **it == text) {
            expected.erase(it);
            return true;
        }
    for (auto it = expected.begin(); it != expected.end(); ++it)
        if (!*it) {
            expected.erase(it);
            return true;
        }
    return false;
}

void PiClient::set_held(std::vector<std::string> texts) const
{
    std::lock_guard lock(held->mutex);
    held->texts = std::move(texts);
}

std::vector<std::string> PiClient::held_texts() const
{
    std::lock_guard lock(held->mutex);
    return held->texts;
}

void PiClient::close() const
{
    std::lock_guard lock(send_mutex);
    is_closed->store(true);
    out.send(harness::rpc::CloseInput {});
}

rt::Task<void> shutdown(std::shared_ptr<PiClient> client, rt::proc::Child& child)
{
    client->close();
    auto exited = co_await rt::timeout(SHUTDOWN_GRACE, child.wait());
    if (exited)
        co_return;
    if (child.id()) {
        (void)child.kill();
        (void)co_await child.wait();
    }
}

std::vector<std::string> tools_for(ApprovalPolicy mode)
{
    // There is no default case, so a compiler that checks switches can point out a policy added
    // later; the final return covers values outside the enumerators.
    switch (mode) {
    case ApprovalPolicy::Plan:
        return { "read", "grep", "find", "ls" };
    case ApprovalPolicy::Manual:
    case ApprovalPolicy::Auto:
    case ApprovalPolicy::DontAsk:
    case ApprovalPolicy::BypassPermissions:
        return {};
    }
    return {};
}

} // namespace tolk::harness::pi
