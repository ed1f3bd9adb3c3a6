/*
 * Takes the browser host's place for as long as one object lives: the constructor installs it for
 * the whole program and the destructor takes it out again. A test fills the tables with add_tab,
 * then the code under test works through the Host overrides. A DevTools message goes through
 * send_devtools, which records it, gets a Reply from the page function and hands that to the
 * observer before returning. So an observer must be set before the first message, unless silent is
 * on. One mutex guards the tables and logs, and the page function and observer run without it, so
 * they may call back in.
 */
#pragma once
// A browser host without a browser: tabs in a table, and DevTools messages
// answered the way the window's host answers them, by a page function the
// test gives. Every message and host call is recorded.
#include "browser/host.h"

#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tolk::test {

struct Sent {
    std::int32_t tab = 0;
    std::int32_t id = 0;
    std::string method;
    nlohmann::json params;
};

struct Reply {
    bool success = true;
    std::string body = "{}";
};

// DevTools-shaped answers of Runtime.evaluate.
inline Reply value(nlohmann::json v) { return { true, nlohmann::json { { "result", { { "type", "object" }, { "value", v } } } }.dump() }; }
inline Reply undefined_value() { return { true, R"({"result":{"type":"undefined"}})" }; }
// success stays true because the evaluate call itself worked; the exception shows up as
// exceptionDetails inside the body.
inline Reply thrown(std::string description)
{
    nlohmann::json details { { "text", "Uncaught" }, { "exception", { { "description", description } } } };
    return { true, nlohmann::json { { "result", { { "type", "object" } } }, { "exceptionDetails", details } }.dump() };
}

class FakeHost final : public browser::Host {
public:
    using Page = std::function<Reply(Sent const&)>;

    // A bare this is handed over, so the object must outlive the code that reaches the host
    // through it.
    explicit FakeHost(Page page = {}) : page(std::move(page)) { browser::install_host(this); }
    ~FakeHost() override { browser::install_host(nullptr); }

    // A tab of `session`, the active one when `active`.
    std::int32_t add_tab(std::string const& session, std::string url, std::string title, bool active = true)
    {
        std::lock_guard lock(mutex);
        std::int32_t id = next_tab++;
        // The old rows are cleared before the new one is pushed, so the new tab ends as the
        // session's one active tab. With active false no row changes, and a session can have no
        // active tab at all.
        if (active)
            for (auto& row : sessions[session])
                row.active = false;
        // A tab is kept twice, as a row of its session and as a state by id. Code that changes its
        // url or title must write both, as browser_open does.
        sessions[session].push_back({ .id = id, .url = url, .title = title, .active = active });
        states[id] = { .url = url, .title = title, .loading = false };
        return id;
    }

    std::vector<Sent> sent_messages()
    {
        std::lock_guard lock(mutex);
        return sent;
    }
    std::vector<std::string> host_calls()
    {
        std::lock_guard lock(mutex);
        return calls;
    }
    void log(std::int32_t tab, bool is_error, std::string text)
    {
        std::lock_guard lock(mutex);
        console[tab].emplace_back(is_error, std::move(text));
    }

    std::vector<browser::TabInfo> tabs_of(std::string const& session_id) override
    {
        std::lock_guard lock(mutex);
        auto found = sessions.find(session_id);
        return found == sessions.end() ? std::vector<browser::TabInfo> {} : found->second;
    }
    std::optional<std::int32_t> active_id(std::string const& session_id) override
    {
        // tabs_of locks and returns a copy. Locking here as well would deadlock, since the mutex
        // is not recursive.
        for (auto const& row : tabs_of(session_id))
            if (row.active)
                return row.id;
        return std::nullopt;
    }
    std::optional<browser::TabState> tab_state(std::int32_t tab) override
    {
        std::lock_guard lock(mutex);
        auto found = states.find(tab);
        if (found == states.end())
            return std::nullopt;
        return found->second;
    }
    Ok on_main(std::function<void()> op) override
    {
        // With main_available off the operation is dropped, not queued. Otherwise it runs inline
        // on the calling thread.
        if (!main_available)
            return Fail(std::string(browser::NOT_AVAILABLE));
        op();
        return {};
    }
    void reveal(std::int32_t tab) override { record("reveal " + std::to_string(tab)); }
    void apply_layout() override { record("layout"); }
    rt::Task<Ok> browser_open(std::string session_id, std::string url, bool new_tab) override
    {
        record("open " + session_id + " " + url + (new_tab ? " new" : ""));
        auto active = active_id(session_id);
        // The first open in an empty session makes a tab even with new_tab false, say 7; a second
        // open with new_tab false then rewrites tab 7 in place.
        if (new_tab || !active) {
            add_tab(session_id, url, title_for(url));
        } else {
            std::lock_guard lock(mutex);
            states[*active] = { .url = url, .title = title_for(url), .loading = false };
            for (auto& row : sessions[session_id])
                if (row.id == *active)
                    row.url = url, row.title = title_for(url);
        }
        co_return Ok {};
    }
    Ok browser_nav(std::string const& session_id, std::string const& action) override
    {
        record("nav " + session_id + " " + action);
        return {};
    }
    // Recorded but not carried out: tabs_of still lists the tab afterwards. The same holds for
    // activate.
    Ok browser_close(std::string const& session_id, std::int32_t tab) override
    {
        record("close " + session_id + " " + std::to_string(tab));
        return {};
    }
    Ok browser_activate(std::string const& session_id, std::int32_t tab) override
    {
        record("activate " + session_id + " " + std::to_string(tab));
        return {};
    }
    void set_devtools_observer(browser::DevToolsObserver o) override { observer = std::move(o); }
    void send_devtools(std::int32_t tab, std::int32_t message_id, std::string message) override
    {
        // Text that isn't JSON, or has no string method, throws here. A message without params
        // gets null.
        auto parsed = nlohmann::json::parse(message);
        Sent s { .tab = tab, .id = message_id, .method = parsed["method"], .params = parsed["params"] };
        bool known;
        {
            std::lock_guard lock(mutex);
            sent.push_back(s);
            raw.push_back(message);
            known = states.count(tab) > 0;
        }
        // A tab that isn't in the table fails without the page function being asked.
        Reply reply = !known ? Reply { false, R"({"message":"that tab is gone"})" } : page ? page(s) : Reply {};
        if (!silent)
            observer(tab, message_id, reply.success, reply.body);
    }
    std::vector<std::pair<bool, std::string>> console_of(std::int32_t tab) override
    {
        std::lock_guard lock(mutex);
        // Reading drains: a second call returns nothing until log adds more lines.
        auto lines = std::move(console[tab]);
        console.erase(tab);
        return lines;
    }
    void close_session(std::string const&) override { }

    static std::string title_for(std::string const& url) { return url == "about:blank" ? "" : "Page at " + url; }

    Page page;
    bool main_available = true;
    bool silent = false; // never answers
    // raw[i] is the text that sent[i] was parsed from.
    std::vector<std::string> raw;

private:
    // Takes the mutex itself, so callers must not hold it.
    void record(std::string call)
    {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }

    std::mutex mutex;
    std::map<std::string, std::vector<browser::TabInfo>> sessions;
    std::map<std::int32_t, browser::TabState> states;
    std::map<std::int32_t, std::vector<std::pair<bool, std::string>>> console;
    std::vector<Sent> sent;
    std::vector<std::string> calls;
    browser::DevToolsObserver observer;
    std::int32_t next_tab = 7;
};

} // namespace tolk::test
