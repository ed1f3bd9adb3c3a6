// The real `codex app-server` (the version tests/real/package.json pins)
// runs a turn through tolk-invoke offline: its model provider is a loopback
// server speaking the Responses API (responses_server.py).
#include "../session/live_invoke.h"
#include "../session/ops_support.h"

#include <csignal>

using namespace tolk;
using namespace tolk::test;
using J = nlohmann::json;

namespace {

constexpr char const* SID = "0190a5b2-7c1e-7000-8000-0000000c0de9";

fs::path real_dir() { return fs::path(TOLK_SOURCE_DIR) / "tests/real"; }

// The loopback model server, stopped with the test.
class ModelServer {
public:
    explicit ModelServer(fs::path const& dir)
    {
        auto port_file = dir / "port";
        pid = fork();
        if (pid == 0) {
            execlp("python3", "python3", (real_dir() / "responses_server.py").c_str(), port_file.c_str(),
                (dir / "requests.jsonl").c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        auto until = std::chrono::steady_clock::now() + EVENT_WAIT;
        while (!fs::exists(port_file) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        port = read_file(port_file);
    }
    ~ModelServer()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    pid_t pid = -1;
    std::string port;
};

} // namespace

TEST(RealCodex, ATurnCompletesThroughTolkOffline)
{
    if (!fs::exists(real_dir() / "node_modules/.bin/codex"))
        GTEST_SKIP() << "tests/real/node_modules is not installed (scripts/setup installs it)";
    rt::init_process();
    TempHome home;
    ::setenv("HOME", home.path().c_str(), 1);
    store::forget_home_app_dir_for_tests();
    auto repo = fs::canonical(home.path()) / "repo";
    fs::create_directories(repo);
    git_out(repo, { "init", "-q", "-b", "main" });

    ModelServer server(home.path());
    ASSERT_FALSE(server.port.empty());
    auto codex_home = home.path() / ".codex";
    write_file(codex_home / "config.toml",
        "model_provider = \"loopback\"\n\n"
        "[model_providers.loopback]\n"
        "name = \"Loopback\"\n"
        "base_url = \"http://127.0.0.1:" + server.port + "/v1\"\n"
        "wire_api = \"responses\"\n"
        "request_max_retries = 0\n"
        "stream_max_retries = 0\n");

    Live live({
        { "HOME", home.path().string() },
        { "CODEX_HOME", codex_home.string() },
        { "PATH", (real_dir() / "node_modules/.bin").string() + ":" + std::getenv("PATH") },
    });
    live.send("send_msg", { { "sessionId", SID }, { "prompt", "Say hello." }, { "attachmentPaths", J::array() },
        { "harness", "codex" }, { "model", "gpt-6-sol" }, { "effort", nullptr }, { "permissionMode", "manual" },
        { "fast", false }, { "cwd", repo.string() }, { "branch", nullptr }, { "useWorktree", false },
        { "worktreeName", nullptr }, { "isNewSession", true } });
    auto reply = live.reply(1);
    ASSERT_TRUE(reply.contains("ok")) << reply;
    auto done = live.event("turn_completed");
    EXPECT_EQ(done["status"], "success") << done;
    auto text = live.event("assistant_text");
    EXPECT_EQ(text["text"], "Hello from the loopback model.");
    auto lines = live.finish();

    auto requests = text_lines(home.path() / "requests.jsonl");
    ASSERT_FALSE(requests.empty());
    auto body = J::parse(J::parse(requests.back())["body"].get<std::string>());
    EXPECT_EQ(body["model"], "gpt-6-sol");
    EXPECT_EQ(body["stream"], true);
    // What the real agent sent that this build does not know is recorded, never fatal.
    auto failures = text_lines(home.tolk() / "parse_failures.jsonl");
    for (auto const& f : failures)
        EXPECT_EQ(J::parse(f)["stage"], "unknown_method") << f;
}
