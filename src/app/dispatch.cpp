/*
 * Checks command handlers against the command table as they are bound, and routes each call to its
 * handler. A mismatch at binding aborts the process, so dispatch can rely on a bound entry
 * agreeing with its spec. A call is then answered either before dispatch returns or later from a
 * spawned task.
 */
#include "app/dispatch.h"
#include "app/registry.h"

#include <cstdio>
#include <cstdlib>

namespace tolk::app {

Reply reply_error_text(std::string const& message)
{
    return { false, json::encode(message) };
}

namespace {

// Arguments that are text for a person or an agent, where a NUL byte is
// content; every other argument names something (a path, an id, a name).
constexpr std::string_view FREE_TEXT_KEYS[] = { "prompt", "text", "expect", "title", "body", "answers", "query" };

// Walks arrays and objects recursively and stops at the first NUL; object keys are searched as
// well as values.
bool any_nul(json::Value const& value)
{
    switch (value.type()) {
    case json::Type::String:
        return value.as_string().find('\0') != std::string_view::npos;
    case json::Type::Array:
        for (auto const& item : value.items())
            if (any_nul(item))
                return true;
        return false;
    case json::Type::Object:
        for (auto const& member : value.members())
            if (member.key.find('\0') != std::string_view::npos || any_nul(member.value))
                return true;
        return false;
    case json::Type::Null:
    case json::Type::Bool:
    case json::Type::Number:
        return false;
    }
    return false;
}

} // namespace

// Only the argument's own key earns the exemption: "a\0b" passes under "title" but is refused
// under "path", and a "title" nested inside another argument is still searched.
bool holds_refused_nul(std::string_view key, json::Value const& value)
{
    for (auto text_key : FREE_TEXT_KEYS)
        if (key == text_key)
            return false;
    return any_nul(value);
}

Registry& registry()
{
    static Registry* const REGISTRY = new Registry; // never destroyed: tasks may outlive main
    return *REGISTRY;
}

// Running tasks keep the returned pointer, so entries must stay in place once dispatching begins.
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
    // Ends the process, which is why the checks below can use spec without testing it again.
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
    // Must precede the loop, which indexes the keys and the optional flags by the same count.
    if (spec->keys.size() != arity)
        die("the handler's parameters differ from the table's keys");
    for (std::size_t i = 0; i < arity; ++i) {
        // A trailing '?' in the table marks an optional key: "limit?" needs a handler parameter
        // that is optional, "limit" one that is not.
        bool table_optional = !spec->keys[i].empty() && spec->keys[i].back() == '?';
        if (table_optional != optional[i])
            die("an argument's optionality differs from the table");
    }
    m_entries.push_back({ spec, std::move(main), std::move(task) });
}

std::string not_found_text(std::string_view name)
{
    return "Command " + std::string(name) + " not found";
}

// False means the table lacks the name and respond was not called, so the caller must answer; a
// known but unbound command gets an error reply and true.
bool dispatch(std::string_view name, std::optional<std::string_view> args_json, std::function<void(Reply)> respond)
{
    CommandSpec const* spec = find_command(name);
    if (!spec)
        return false;
    Registry::Entry const* entry = registry().find(name);
    if (!entry) {
        respond(reply_error_text(std::string(name) + " is not available yet"));
        return true;
    }
    CallArgs call;
    if (args_json) {
        auto parsed = json::parse(*args_json);
        // Text that is no JSON reaches us only from a broken peer; treat it
        // as the shell treats a raw-bytes payload.
        if (parsed)
            call.value = std::move(parsed).value();
    }
    if (spec->runs == Runs::Main) {
        respond(entry->main(*spec, call));
        return true;
    }
    // Captures nothing: parameters are kept in the coroutine's own frame, while captures would die
    // with this lambda when dispatch returns.
    auto body = [](Registry::Entry const* entry, CommandSpec const* spec, CallArgs call,
                    std::function<void(Reply)> respond) -> rt::Task<void> {
        Reply reply;
        try {
            reply = co_await entry->task(*spec, std::move(call));
        } catch (std::exception const& e) {
            // A programming error (a poisoned lock, a bug): answer rather than
            // leave the page waiting forever.
            std::fprintf(stderr, "[command panic] %s: %s\n", spec->name.data(), e.what());
            reply = reply_error_text(std::string(spec->name) + " failed unexpectedly: " + e.what());
        }
        // Outside the try, so an exception from respond cannot cause a second answer.
        respond(std::move(reply));
    };
    rt::spawn(body(entry, spec, std::move(call), std::move(respond)), "command err");
    return true;
}

} // namespace tolk::app
