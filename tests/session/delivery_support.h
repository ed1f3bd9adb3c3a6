#pragma once
// A live session for the delivery tests without the launch: a real `cat`
// child stands in for claude, so every line written to its stdin comes back
// on its stdout to be read and compared. Events go to a recording sink; the
// store lives in a scratch HOME.
#include "command/emit.h"
#include "base/ids.h"
#include "harness/fx/session.h"
#include "harness/grok/grok.h"
#include "json/nlohmann.h"
#include "rt/runtime.h"
#include "session/delivery.h"
#include "store/home.h"
#include "store/index.h"
#include "store/session_log.h"
#include "support/invoke.h"

#include <chrono>
#include <fstream>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace tolk::test {

namespace fs = std::filesystem;

template<class T>
T run(rt::Task<T> task)
{
    return rt::block_on(std::move(task));
}

struct Emitted {
    std::string name;
    std::string payload;
};

struct DeliveryFixture : ::testing::Test {
    fs::path home;
    std::mutex emitted_mutex;
    std::vector<Emitted> emitted;

    void SetUp() override
    {
        rt::init_process();
        char tmpl[] = "/tmp/tolk-delivery-XXXXXX";
        if (!::mkdtemp(tmpl))
            throw std::runtime_error("mkdtemp failed");
        home = fs::canonical(tmpl);
        ::setenv("HOME", home.c_str(), 1);
        store::forget_home_app_dir_for_tests();
        command::set_event_sink([this](std::string_view name, std::string const& payload) {
            on_emit(name, payload);
            std::lock_guard guard(emitted_mutex);
            emitted.push_back({ std::string(name), payload });
        });
    }
    void TearDown() override
    {
        command::set_event_sink({});
        store::forget_home_app_dir_for_tests();
        std::error_code ec;
        fs::remove_all(home, ec);
    }
    virtual void on_emit(std::string_view, std::string const&) {}

    std::vector<nlohmann::json> events_named(std::string_view name)
    {
        std::lock_guard guard(emitted_mutex);
        std::vector<nlohmann::json> out;
        for (auto const& e : emitted)
            if (e.name == name)
                out.push_back(nlohmann::json::parse(e.payload));
        return out;
    }
    std::vector<std::string> emitted_types()
    {
        std::vector<std::string> out;
        for (auto const& e : events_named("agent_event"))
            out.push_back(e["payload"]["type"]);
        return out;
    }

    std::string raw_log(std::string const& session_id)
    {
        std::ifstream in(home / ".tolk" / "sessions" / (session_id + ".jsonl"));
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }
    // The conversation's log lines of a session, parsed (the store's records
    // of its item left out).
    std::vector<nlohmann::json> log_of(std::string const& session_id)
    {
        // a last line without its newline is still being written
        std::vector<nlohmann::json> out;
        for (auto const& line : complete_lines(home / ".tolk" / "sessions" / (session_id + ".jsonl")))
            if (auto e = nlohmann::json::parse(line); e["payload"]["type"] != "index_record")
                out.push_back(std::move(e));
        return out;
    }
    std::vector<std::string> log_types(std::string const& session_id)
    {
        std::vector<std::string> out;
        for (auto const& e : log_of(session_id))
            out.push_back(e["payload"]["type"]);
        return out;
    }

    void add_index_item(std::string const& session_id, session::SessionStatus status = session::SessionStatus::Idle)
    {
        auto item = store::SessionIndexItem::make_new({ .session_id = session_id, .cwd = home.string(),
            .project_path = home.string(), .prompt = "hello" });
        item.status = status;
        ASSERT_TRUE(run(store::append_session_index_item(item)));
    }
};

// A session whose "claude" is `cat`: what it is sent comes back as lines.
struct CatSession {
    session::Session session;
    rt::proc::LineReader echoed;

    // The next line the agent received; a test failure instead of a hang.
    std::string received()
    {
        auto line = run(rt::timeout(std::chrono::seconds(5), echoed.next()));
        if (!line || !*line || !**line) {
            ADD_FAILURE() << "the agent received no line";
            return {};
        }
        return ***line;
    }
    // Ends the agent; its stdin then fails with a broken pipe.
    void kill()
    {
        (void)session.child.kill();
        (void)run(session.child.wait());
    }
};

inline CatSession cat_session(std::string session_id = uuid_v7(), session::Transport transport = {})
{
    rt::proc::Options options { .program = "/bin/cat" };
    options.stdin_mode = rt::proc::Stdio::Pipe;
    options.stdout_mode = rt::proc::Stdio::Pipe;
    options.kill_on_drop = rt::proc::KillOnDrop::Yes;
    auto child = rt::proc::spawn(options);
    if (!child)
        throw std::runtime_error(child.error().chain());
    auto input = std::make_shared<session::ClaudeStdin>();
    input->pipe = child->take_stdin();
    auto out = child->take_stdout();
    bool claude = std::holds_alternative<session::transport::ClaudeCode>(transport);
    // fx and Grok write their JSON-RPC lines into cat, which echoes them.
    auto* fx = std::get_if<session::transport::Fx>(&transport);
    auto* grok = std::get_if<session::transport::Grok>(&transport);
    if ((fx && !fx->session) || (grok && !grok->session)) {
        harness::rpc::RpcClient client(std::move(*input->pipe));
        input->pipe.reset();
        if (fx)
            fx->session = std::make_shared<harness::fx::FxSession>(client, "fx-1", std::make_shared<std::atomic<bool>>(false));
        else
            grok->session = std::make_shared<harness::grok::GrokSession>(client, "grok-1");
    }
    constexpr HarnessKind KINDS[] = { HarnessKind::ClaudeCode, HarnessKind::Codex, HarnessKind::Pi, HarnessKind::Fx,
        HarnessKind::Grok };
    Harness harness(KINDS[transport.index()]);
    if (claude)
        transport = session::transport::ClaudeCode { .input = input };
    return CatSession {
        .session = session::Session {
            .id = std::move(session_id),
            .child = std::move(*child),
            .transport = std::move(transport),
            .seq = std::make_shared<std::atomic<std::uint64_t>>(0),
            .status = std::make_shared<session::Locked<session::StatusTracker>>(),
            .pending = std::make_shared<harness::PendingTable>(),
            .queue = std::make_shared<session::Locked<std::vector<session::QueuedMessage>>>(),
            .harness = harness,
        },
        .echoed = rt::proc::LineReader(std::move(*out)),
    };
}

} // namespace tolk::test
