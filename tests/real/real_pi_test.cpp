// The installed pi (tests/real/node_modules) completes a turn through
// tolk-invoke, offline: its model is a custom provider served by
// chat_server.py on the loopback interface, which answers with one bash call
// and then a text.
#include "session/live_invoke.h"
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
    // A cold pi on a loaded machine takes seconds to start, twice (the
    // model probe, then the session); the turn needs two model rounds.
    constexpr std::chrono::seconds TURN_LIMIT { 150 };
    Live live({ { "HOME", home.path().string() },
        { "PATH", (REAL / "node_modules" / ".bin").string() + ":" + std::getenv("PATH") } });
    live.send("send_msg", send);
    auto reply = live.reply(1);
    ASSERT_TRUE(reply.contains("ok")) << reply;
    auto completed = live.event("turn_completed", 1, TURN_LIMIT);
    EXPECT_EQ(completed["status"], "success") << completed;
    std::string text;
    for (auto const& t : live.all("assistant_text"))
        text += t["text"].get<std::string>();
    bool tool_ran = false;
    for (auto const& c : live.all("tool_call_completed"))
        tool_ran = tool_ran || c["result"]["text"] == "hi\n";
    EXPECT_TRUE(tool_ran);
    EXPECT_EQ(text, "All done.");
    live.finish();
}
