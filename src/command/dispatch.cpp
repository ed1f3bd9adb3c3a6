/*
 * Takes a named call to the handler bound for it. Binding checks handlers against the command
 * table and aborts the process on a mismatch, so a call can rely on the two agreeing. A call
 * passes the table, the registry and the session-owner check, then runs in place or as a spawned
 * coroutine. Running tasks keep a pointer into the registry's entries, so binding has to be
 * finished before the first task starts.
 */
#include "command/dispatch.h"
#include "command/registry.h"
#include "json/json.h"

#include <cstdio>
#include <cstdlib>

namespace tolk::command {

Registry& registry()
{
    static Registry* const REGISTRY = [] {
        return new Registry; // never destroyed: tasks may outlive main
    }();
    return *REGISTRY;
}

Registry::Entry const* Registry::find(std::string_view name) const
{
    for (auto const& entry : m_entries) {
        if (entry.spec->name == name)
            return &entry;
    }
    return nullptr;
}

void Registry::bind(std::string_view name, Runs runs, std::size_t arity, std::vector<bool> optional, MainHandler main,
    TaskHandler task)
{
    auto die = [&](char const* why) {
        std::fprintf(stderr, "command binding %.*s: %s\n", int(name.size()), name.data(), why);
        std::abort();
    };
    CommandSpec const* spec = find_command(name);
    if (!spec)
        die("no such command in the table");
    if (find(name))
        die("bound twice");
    if (spec->runs != runs)
        die(runs == Runs::Main ? "the table runs it as a task" : "the table runs it on the main thread");
    if (spec->owner == Owner::Undeclared)
        die("the table does not say how it meets another process's session");
    if (spec->keys.size() != arity)
        die("the handler's parameters differ from the table's keys");
    for (std::size_t i = 0; i < arity; ++i) {
        // A key "dir?" gives true and needs a std::optional parameter at the same index; a key
        // "dir" gives false and needs a plain one.
        bool table_optional = !spec->keys[i].empty() && spec->keys[i].back() == '?';
        if (table_optional != optional[i])
            die("an argument's optionality differs from the table");
    }
    // Growing the vector can move the entries, which invalidates pointers handed out by find.
    m_entries.push_back({ spec, std::move(main), std::move(task), {} });
}

void Registry::admit(std::string_view name, Admit admit)
{
    // Matches one entry at most, since bind refuses duplicates. The command must already be bound,
    // and a second admission replaces the first.
    for (auto& entry : m_entries)
        if (entry.spec->name == name && entry.spec->runs == Runs::Task) {
            entry.admit = std::move(admit);
            return;
        }
    std::fprintf(stderr, "command admission %.*s: no such task command bound\n", int(name.size()), name.data());
    std::abort();
}

namespace {

OwnerCheck& owner_check()
{
    static auto* const CHECK = new OwnerCheck; // never destroyed: tasks may outlive main
    return *CHECK;
}

// What the call's Owner asks of the session it names: a hold to keep until
// the answer (none for Any, Asks and a call without a readable id, which
// its argument reading refuses), or the refusal's text.
std::variant<std::shared_ptr<void>, std::string> meet_owner(CommandSpec const& spec, CallArgs const& call)
{
    if (spec.owner == Owner::Any)
        return std::shared_ptr<void>();
    auto const* id = call.value ? call.value->root().find("sessionId") : nullptr;
    if (!id || !id->is_string())
        return std::shared_ptr<void>();
    std::string session_id(id->as_string());
    auto const& check = owner_check();
    // Both callbacks are required even though a command uses just one; until they are set, a call
    // naming a session is refused.
    if (!check.claim || !check.ask)
        return std::string(spec.name) + " is not available yet";
    // With "archived" false, absent or not a boolean the call goes on without a hold; with true it
    // falls through to the claim below.
    if (spec.owner == Owner::ClaimsToArchive) {
        auto const* archived = call.value->root().find("archived");
        if (!archived || !archived->is_bool() || !archived->as_bool())
            return std::shared_ptr<void>();
    }
    if (spec.owner != Owner::Asks)
        return check.claim(session_id);
    // A value here is the refusal's text; an empty optional lets the call through.
    if (auto refused = check.ask(session_id))
        return std::move(*refused);
    return std::shared_ptr<void>();
}

} // namespace

void set_owner_check(OwnerCheck check)
{
    owner_check() = std::move(check);
}

bool dispatch(std::string_view name, CallArgs&& call_args, std::function<void(Reply)> respond)
{
    CommandSpec const* spec = find_command(name);
    if (!spec)
        return false;
    Registry::Entry const* entry = registry().find(name);
    if (!entry) {
        respond(reply_error_text(std::string(spec->name) + " is not available yet"));
        return true;
    }
    // Moved only once the command is known, because a false return must leave the caller's
    // arguments alone. `name` may point into them, so spec->name is used from here on.
    CallArgs call = std::move(call_args);
    auto owner = meet_owner(*spec, call);
    if (auto const* refused = std::get_if<std::string>(&owner)) {
        respond(reply_error_text(*refused));
        return true;
    }
    auto hold = std::get<std::shared_ptr<void>>(std::move(owner));
    if (spec->runs == Runs::Main) {
        // `hold` is a local, so the claim outlasts this answer and is let go on return.
        respond(entry->main(*spec, call));
        return true;
    }
    std::shared_ptr<void> mark = entry->admit ? entry->admit(call) : nullptr;
    // The handler gets the admission's mark alone; the session hold is joined to `mark`
    // afterwards.
    call.admitted = mark;
    // Let go with the admission's mark, once the answer is made.
    if (hold)
        mark = std::make_shared<std::pair<std::shared_ptr<void>, std::shared_ptr<void>>>(std::move(mark), std::move(hold));
    // The lambda captures nothing: its closure is gone when dispatch returns, while parameters are
    // copied into the coroutine's frame and live as long as it does.
    auto body = [](Registry::Entry const* entry, CommandSpec const* spec, CallArgs call,
                    std::function<void(Reply)> respond, std::shared_ptr<void> mark) -> rt::Task<void> {
        Reply reply;
        try {
            reply = co_await entry->task(*spec, std::move(call));
        } catch (std::exception const& e) {
            // A programming error (a poisoned lock, a bug): answer rather than
            // leave the page waiting forever.
            std::fprintf(stderr, "[command panic] %s: %s\n", spec->name.data(), e.what());
            reply = reply_error_text(std::string(spec->name) + " failed unexpectedly: " + e.what());
        }
        // Released before responding, so a caller that reacts to the answer with another call does
        // not find this one's claim still held.
        mark.reset();
        respond(std::move(reply));
    };
    rt::spawn(body(entry, spec, std::move(call), std::move(respond), std::move(mark)), "command err");
    return true;
}

} // namespace tolk::command
