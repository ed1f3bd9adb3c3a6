#include "harness/pi/client.h"

#include "json/nlohmann.h"

namespace tolk::harness::pi {

namespace {

constexpr std::string_view PEER = "pi";

rt::Task<Result<json::Json>> failed(Fail fail) { co_return fail; }

} // namespace

PiClient::PiClient(rt::proc::PipeWriter stdin_pipe)
    : out(harness::rpc::spawn_writer(std::move(stdin_pipe)))
{
}

rt::Task<Result<json::Json>> PiClient::request_within(std::string type, std::optional<json::Json> fields,
    std::chrono::steady_clock::duration limit) const
{
    auto id = std::to_string(next_id->fetch_add(1));
    nlohmann::json line = nlohmann::json::object();
    if (fields && fields->get().is_object())
        line = fields->get();
    line["id"] = id;
    line["type"] = type;

    std::shared_ptr<Table> table;
    {
        std::lock_guard lock(mutex);
        if (exited)
            return failed(Fail(type + " was never answered \u2014 pi exited"));
        table = pending;
    }
    // Registered before writing, so an answer that comes back at once is not missed.
    auto waiter = table->register_id(id);
    if (closed() || !out.send(json::Json(std::move(line)).dump())) {
        table->forget(id);
        return failed(Fail("pi's input pipe is closed"));
    }
    return Table::wait(std::move(waiter), std::move(type), std::string(PEER), limit);
}

rt::Task<Result<json::Json>> PiClient::request(std::string type, std::optional<json::Json> fields) const
{
    return request_within(std::move(type), std::move(fields), DEFAULT_LIMIT);
}

bool PiClient::accept(std::string_view line) const
{
    auto parsed = json::Json::parse(line);
    if (!parsed || !parsed->get().is_object())
        return false;
    auto const& object = parsed->get();
    auto type = object.find("type");
    if (type == object.end() || *type != "response")
        return false;
    auto id = object.find("id");
    if (id == object.end() || !id->is_string())
        return false;
    harness::rpc::Reply<std::string> reply = json::Json();
    auto success = object.find("success");
    if (success != object.end() && success->is_boolean() && !success->get<bool>()) {
        std::string message = "pi refused the command";
        if (auto e = object.find("error"); e != object.end() && e->is_string())
            message = e->get<std::string>();
        reply = std::move(message);
    } else if (auto data = object.find("data"); data != object.end()) {
        reply = json::Json(*data);
    }
    std::shared_ptr<Table> table;
    {
        std::lock_guard lock(mutex);
        table = pending;
    }
    table->settle(id->get<std::string>(), std::move(reply));
    return true;
}

void PiClient::output_ended() const
{
    std::shared_ptr<Table> old;
    {
        std::lock_guard lock(mutex);
        exited = true;
        old = std::exchange(pending, std::make_shared<Table>());
    }
    // `old` goes here, outside the lock: its waiters wake with "pi exited".
}

void PiClient::close() const
{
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
