// The installed pi (tests/real/node_modules) completes a turn through
// tolk-invoke, offline: its model is a custom provider served by
// chat_server.py on the loopback interface, which answers with one bash call
// and then a text.
#include "support/invoke.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <sys/wait.h>

using namespace tolk::test;
using J = nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr char const* SID = "0190a5b2-7c1e-4000-8000-00000000e0a1";
fs::path const REAL = fs::path(TOLK_SOURCE_DIR) / "tests" / "real";

// The chat server, stopped with the test.
struct ChatServer {
    int port = 0;
    int pid = 0;
    explicit ChatServer(fs::path const& log)
    {
        std::string command = "CHAT_LOG='" + log.string() + "' python3 '" + (REAL / "chat_server.py").string() + "'";
        pipe = ::popen(command.c_str(), "r");
        if (pipe && std::fscanf(pipe, "%d %d", &port, &pid) != 2)
            port = 0;
    }
    ~ChatServer()
    {
        if (pid > 0)
            ::kill(pid, SIGTERM);
        if (pipe)
            ::pclose(pipe);
    }
    FILE* pipe = nullptr;
};

} // namespace

TEST(RealPi, CompletesATurnOffline)
{
    if (!fs::exists(REAL / "node_modules" / ".bin" / "pi"))
        GTEST_SKIP() << "tests/real/node_modules is not installed (scripts/setup installs it)";
    TempHome home;
    fs::path repo = home.path() / "work";
    fs::create_directories(repo);
    ChatServer server(home.path() / "chat.jsonl");
    ASSERT_NE(server.port, 0);
    J models = { { "providers",
        { { "local",
            { { "baseUrl", "http://127.0.0.1:" + std::to_string(server.port) + "/v1" }, { "api", "openai-completions" },
                { "apiKey", "offline" },
                { "models",
                    J::array({ { { "id", "scripted" }, { "name", "Scripted" }, { "reasoning", false },
                        { "input", J::array({ "text" }) }, { "contextWindow", 32000 }, { "maxTokens", 1000 },
                        { "cost", { { "input", 0 }, { "output", 0 }, { "cacheRead", 0 }, { "cacheWrite", 0 } } } } }) } } } } } };
    write_file(home.path() / ".pi" / "agent" / "models.json", models.dump());

    J send = { { "sessionId", SID }, { "prompt", "say hi" }, { "attachmentPaths", J::array() }, { "harness", "pi" },
        { "model", "local/scripted" }, { "effort", nullptr }, { "permissionMode", "manual" }, { "fast", false },
        { "cwd", repo.string() }, { "branch", nullptr }, { "useWorktree", false }, { "worktreeName", nullptr },
        { "isNewSession", true } };
    InvokeOptions options;
    // A cold pi on a loaded machine takes seconds to start, twice (the
    // model probe, then the session); the turn needs two model rounds.
    options.flags = { "--no-startup", "--linger", "60000" };
    options.timeout_seconds = 240;
    options.env = { { "PATH", (REAL / "node_modules" / ".bin").string() + ":" + std::getenv("PATH") } };
    auto r = run_invoke(home, { J { { "cmd", "send_msg" }, { "args", send } }.dump() }, options);

    ASSERT_EQ(r.replies.size(), 1u) << r.err;
    EXPECT_TRUE(J::parse(r.replies[0]).contains("ok")) << r.replies[0] << "\n" << r.err;
    std::string text;
    J completed;
    bool tool_ran = false;
    for (auto const& line : r.events) {
        auto e = J::parse(line);
        if (e["event"] != "agent_event")
            continue;
        auto const& payload = e["payload"]["payload"];
        if (payload["type"] == "assistant_text")
            text += payload["text"].get<std::string>();
        if (payload["type"] == "tool_call_completed")
            tool_ran = payload["result"]["text"] == "hi\n";
        if (payload["type"] == "turn_completed")
            completed = payload;
    }
    EXPECT_TRUE(tool_ran) << r.err;
    EXPECT_EQ(text, "All done.") << r.err;
    EXPECT_EQ(completed["status"], "success") << r.err;
}
