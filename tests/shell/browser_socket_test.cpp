// The real application under Xvfb, driven as an agent drives it: `tolk
// browser ...` over the companion socket, on a page served from 127.0.0.1.
// Each answer is the text the agent reads.
#include "support/invoke.h"

// gtest before Xlib: Xlib defines None and Bool as macros.
#include <gtest/gtest.h>

#include "x_util.h"

#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace tolk;
namespace fs = std::filesystem;

namespace {

constexpr char const* SESSION = "0190a0b0-0000-7000-8000-00000000b001";
// The window's first start under software rendering on a loaded machine.
constexpr auto SOCKET_WAIT = std::chrono::seconds(90);

constexpr char const* PAGE = R"(<!doctype html><html><head><title>Shop</title></head><body>
<h1>Welcome</h1>
<button onclick="document.getElementById('out').textContent = 'clicked ' + event.detail">Buy</button>
<input placeholder="Name">
<p id="out">idle</p>
<script>console.log("hello from page")</script>
</body></html>)";

struct Answer {
    std::string out; // standard output without its last line feed
    int exit = -1;
};

// Arguments are the test's own words: single-quoted for the shell.
Answer run_tolk(fs::path const& home, std::vector<std::string> const& args)
{
    std::string command = "TOLK_ENDPOINT=" + (home / ".tolk" / "tolk.sock").string() + " TOLK_SESSION_ID=" + SESSION
        + " " + (fs::path(TOLK_APP).parent_path() / "tolk").string() + " browser";
    for (auto const& a : args)
        command += " '" + a + "'";
    command += " 2>&1";
    Answer answer;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p))
            answer.out += buf;
        int status = pclose(p);
        answer.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (!answer.out.empty() && answer.out.back() == '\n')
        answer.out.pop_back();
    return answer;
}

} // namespace

TEST(BrowserSocket, AnAgentOpensReadsClicksTypesEvaluatesAndRecordsAPage)
{
    test::TempHome home;
    fs::path www = home.path() / "www";
    fs::create_directories(www);
    std::ofstream(www / "index.html") << PAGE;
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    std::string serve = std::string(TOLK_SOURCE_DIR) + "/tests/browser/serve.py";
    pid_t server_pid = fork();
    if (server_pid == 0) {
        ::dup2(out[1], 1);
        execlp("python3", "python3", serve.c_str(), www.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ::close(out[1]);
    test::Reap server { server_pid };
    FILE* printed = ::fdopen(out[0], "r");
    char port[32] = {};
    ASSERT_NE(std::fgets(port, sizeof port, printed), nullptr) << "the page server did not start";
    std::string origin = "http://127.0.0.1:" + std::string(port, std::strcspn(port, "\n")) + "/";

    fs::path records = home.path() / "records";
    fs::create_directories(records);
    pid_t child = test::start_app_with_fake_agents(TOLK_APP, std::string(TOLK_SOURCE_DIR) + "/tests/fixtures/agents",
        home.path().c_str(), records.string());
    test::Reap reap { child };
    fs::path socket = home.tolk() / "tolk.sock";
    for (auto until = std::chrono::steady_clock::now() + SOCKET_WAIT; !fs::exists(socket) && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(fs::exists(socket)) << "the application never served its socket";

    struct Step {
        std::vector<std::string> args;
        std::string out;
        int exit = 0;
    };
    std::vector<Step> const steps = {

        { { "snapshot" }, "Shop — " + origin + "\nheading \"Welcome\"\n@e1 button \"Buy\"\n@e2 textbox \"Name\"" },
        { { "click", "@e1" }, "clicked @e1" },
        { { "get", "text", "#out" }, "clicked 1" },
        { { "dbl_click", "button" }, "double-clicked button" },
        { { "get", "text", "#out" }, "clicked 2" },
        { { "fill", "input", "Ada" }, "filled input" },
        { { "get", "value", "input" }, "Ada" },
        { { "eval", "new Promise(r => setTimeout(() => r(6 * 7), 50))" }, "42" },
        { { "eval", "throw new Error(\"boom\")" }, "tolk: Error: boom", 1 },
        { { "console" }, "[log] hello from page" },
        { { "record", "start" }, "recording at 1440×900; `tolk browser record stop` when done" },
    };
    // The page's answer: its title when the view has reported it by then.
    auto opened = run_tolk(home.path(), { "open", origin });
    EXPECT_EQ(opened.exit, 0);
    EXPECT_TRUE(opened.out == origin || opened.out == "Shop — " + origin) << opened.out;
    for (auto const& step : steps) {
        SCOPED_TRACE(step.args[0]);
        auto answer = run_tolk(home.path(), step.args);
        EXPECT_EQ(answer.out, step.out);
        EXPECT_EQ(answer.exit, step.exit);
    }

    auto stopped = run_tolk(home.path(), { "record", "stop", "demo" });
    fs::path movie = home.tolk() / "browser" / "recordings" / SESSION / "demo.mp4";
    EXPECT_EQ(stopped.exit, 0) << stopped.out;
    EXPECT_NE(stopped.out.find(movie.string()), std::string::npos) << stopped.out;
    auto probe = test::run_text("ffprobe -v error -count_frames -show_entries stream=codec_name,nb_read_frames -of csv=p=0 "
        + movie.string() + " 2>&1");
    EXPECT_TRUE(probe.starts_with("h264,")) << probe;
    std::fclose(printed);
}
