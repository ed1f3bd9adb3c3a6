// The real application under Xvfb, driven as an agent drives it: `tolk
// browser ...` over the companion socket, on a page served from 127.0.0.1.
// Each answer is the text the agent reads.
// gtest before Xlib: Xlib defines None and Bool as macros.
#include <gtest/gtest.h>

#include "support/window.h"
#include "support/paths.h"

#include <chrono>
#include <cstring>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace tolk;
namespace fs = std::filesystem;

namespace {

constexpr char const* SESSION = "0190a0b0-0000-7000-8000-00000000b001";
// A well-formed id the index does not hold.
constexpr char const* STRANGER = "0190a0b0-0000-7000-8000-00000000b0ff";
// As many as one process may have open at once, each slower than a listing.
constexpr int SLOW_REQUESTS = 16;
constexpr int SLOW_MS = 12000;
// The window's first start under software rendering on a loaded machine.
constexpr auto SOCKET_WAIT = std::chrono::seconds(90);

// Served under /csp/, with a policy that forbids eval and inline scripts:
// the page's own script is a file of its origin.
constexpr char const* PAGE = R"(<!doctype html><html><head><title>Shop</title><script src="shop.js" defer></script></head><body>
<h1>Welcome</h1>
<button id="buy">Buy</button>
<input placeholder="Name">
<textarea id="notes">kept</textarea>
<label><input type="checkbox" id="agree"> Agree</label>
<p id="out">idle</p>
<a id="pop" href="popup.html" target="_blank">Pop</a>
</body></html>)";
constexpr char const* SCRIPT = R"(document.getElementById('buy').addEventListener('click', (e) => {
  document.getElementById('out').textContent = 'clicked ' + e.detail;
});
window.shopReady = 6;
console.log("hello from page");
)";
constexpr char const* POPUP = R"(<!doctype html><html><head><title>Popup</title><script src="popup.js"></script></head><body>
<p>popped</p></body></html>)";

struct Answer {
    std::string out; // standard output without its last line feed
    int exit = -1;
};

// Arguments are the test's own words: single-quoted for the shell.
Answer run_tolk(fs::path const& home, std::vector<std::string> const& args, char const* verb = "browser")
{
    std::string command = "TOLK_ENDPOINT=" + (home / ".tolk" / "tolk.sock").string() + " TOLK_SESSION_ID=" + SESSION
        + " " + (fs::path(tolk::test::app_path()).parent_path() / "tolk").string() + " " + verb;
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

// Connects and writes one request line; the connection stays open for its answer.
int send_request(fs::path const& socket, std::string const& line)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
        ::close(fd);
        return -1;
    }
    ::shutdown(fd, SHUT_WR);
    return fd;
}

bool readable(int fd)
{
    pollfd ready { .fd = fd, .events = POLLIN, .revents = 0 };
    return ::poll(&ready, 1, 0) > 0;
}

std::string read_to_end(int fd)
{
    timeval bound { .tv_sec = 120, .tv_usec = 0 }; // fail, not hang
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    std::string out;
    char chunk[4096];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;)
        out.append(chunk, std::size_t(n));
    ::close(fd);
    return out;
}

// The session the agent runs in (browser requests name one of the index),
// the application on a scratch home, and `www` served from 127.0.0.1.
struct Started {
    test::TempHome home;
    std::string root; // http://127.0.0.1:PORT/
    pid_t server_pid = -1;
    pid_t child = -1;
    std::unique_ptr<test::Reap> server, app;
};

void start(Started& s, std::vector<std::pair<fs::path, std::string>> const& pages)
{
    fs::path www = s.home.path() / "www";
    for (auto const& [path, text] : pages) {
        fs::create_directories((www / path).parent_path());
        std::ofstream(www / path) << text;
    }
    s.root = test::serve_pages(www, s.server_pid);
    s.server = std::make_unique<test::Reap>(s.server_pid);
    ASSERT_FALSE(s.root.empty()) << "the page server did not start";
    fs::path repo = test::add_project(s.home, "shop");
    test::write_file(s.home.tolk() / "sessions" / "index.json",
        R"([{"sessionId":")" + std::string(SESSION) + R"(","harness":"claude_code","cwd":")" + repo.string()
            + R"(","projectPath":")" + repo.string() + R"(","branch":"main","worktreeName":null,"worktreeRemoved":false,)"
              R"("title":"shop","model":"opus","effort":null,"permissionMode":"auto","fast":false,"status":"idle",)"
              R"("forkFrom":null,"threadId":null,"issues":[],"parentSessionId":null,"created":"2026-12-01T10:00:00.000Z",)"
              R"("modified":"2026-12-01T10:00:00.000Z","archived":false,"pinned":false,"hidden":false}])");
    fs::path records = s.home.path() / "records";
    fs::create_directories(records);
    s.child = test::start_app(s.home.path(), { .records = records });
    s.app = std::make_unique<test::Reap>(s.child);
    fs::path socket = s.home.tolk() / "tolk.sock";
    for (auto until = std::chrono::steady_clock::now() + SOCKET_WAIT; !fs::exists(socket) && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(fs::exists(socket)) << "the application never served its socket";
}

struct Step {
    std::vector<std::string> args;
    std::string out;
    int exit = 0;
};

void run_steps(fs::path const& home, std::vector<Step> const& steps)
{
    for (auto const& step : steps) {
        std::string said;
        for (auto const& a : step.args)
            said += (said.empty() ? "" : " ") + a;
        SCOPED_TRACE(said);
        auto answer = run_tolk(home, step.args);
        EXPECT_EQ(answer.out, step.out);
        EXPECT_EQ(answer.exit, step.exit);
    }
}

} // namespace

TEST(BrowserSocket, AnAgentOpensReadsClicksTypesEvaluatesAndRecordsAPage)
{
    Started s;
    start(s, { { "csp/index.html", PAGE }, { "csp/shop.js", SCRIPT }, { "csp/popup.html", POPUP },
                 { "csp/popup.js", "console.log('hello from popup');\n" } });
    if (HasFatalFailure())
        return;
    test::TempHome const& home = s.home;
    fs::path socket = home.tolk() / "tolk.sock";
    std::string origin = s.root + "csp/";

    std::vector<Step> const steps = {

        // Every verb below runs on a page that forbids eval.
        { { "snapshot" }, "Shop — " + origin + "\nheading \"Welcome\"\n@e1 button \"Buy\"\n@e2 textbox \"Name\"\n"
            "@e3 textbox \"kept\" value=\"kept\"\n@e4 checkbox \"Agree\" [ ]\n@e5 link \"Pop\" → " + origin + "popup.html" },
        { { "click", "@e1" }, "clicked @e1" },
        { { "get", "text", "#out" }, "clicked 1" },
        { { "dbl_click", "#buy" }, "double-clicked #buy" },
        { { "get", "text", "#out" }, "clicked 2" },
        // Each answer comes once the page handled the click: the state reads back at once.
        { { "check", "#agree" }, "checked #agree" },
        { { "is", "checked", "#agree" }, "true" },
        { { "uncheck", "#agree" }, "unchecked #agree" },
        { { "is", "checked", "#agree" }, "false" },
        { { "check", "@e4" }, "checked @e4" },
        // One form for every read: the plain value, or with --json the answer's data.
        { { "is", "checked", "#agree" }, "true" },
        { { "--json", "is", "checked", "#agree" }, R"({"value":true})" },
        { { "get", "url" }, origin },
        { { "--json", "get", "url" }, R"({"value":")" + origin + R"("})" },
        { { "get", "title" }, "Shop" },
        { { "--json", "get", "title" }, R"({"value":"Shop"})" },
        { { "fill", "input", "Ada" }, "filled input" },
        { { "get", "value", "input" }, "Ada" },
        // A text with "=" stays the text.
        { { "fill", "input", "1+1=2" }, "filled input" },
        { { "get", "value", "input" }, "1+1=2" },
        // Shift+Tab moves the focus back, as a user's does.
        { { "press", "Shift+Tab" }, "pressed Shift+Tab" },
        { { "eval", "document.activeElement.id" }, "buy" },
        // Typing into a field that holds a text keeps it (WebKit selects the
        // whole field when a script first focuses it); an empty text types nothing.
        { { "type", "#notes", "" }, "typed into #notes" },
        { { "type", "#notes", " too" }, "typed into #notes" },
        { { "get", "value", "#notes" }, "kept too" },
        // A field that takes no typing is refused and keeps its value; an
        // element out of the page's reach is not visible, not covered.
        { { "eval", "document.body.insertAdjacentHTML(\"beforeend\", \"<input id=locked value=locked readonly>"
                    "<input id=off value=off disabled><button id=away style=position:fixed;left:-500px>Away</button>\")" },
            "undefined" },
        { { "fill", "#locked", "x" }, "tolk: #locked is read-only", 1 },
        { { "type", "#locked", "x" }, "tolk: #locked is read-only", 1 },
        { { "get", "value", "#locked" }, "locked" },
        { { "fill", "#off", "x" }, "tolk: #off is disabled", 1 },
        { { "get", "value", "#off" }, "off" },
        { { "click", "#away" }, "tolk: #away is not visible", 1 },
        { { "eval", "1+1" }, "2" },
        { { "eval", "(()=>42)()" }, "42" },
        { { "eval", "window.shopReady" }, "6" },
        { { "eval", "let n = 20; n + 1" }, "21" },
        { { "eval", "new Promise(r => setTimeout(() => r(6 * 7), 50))" }, "42" },
        { { "eval", "throw new Error(\"boom\")" }, "tolk: Error: boom", 1 },
        { { "get", "text", "h1" }, "Welcome" },
        { { "wait", "100" }, "waited 100ms" },
        { { "console" }, "[log] hello from page" },
        // The popup becomes the active tab; its console line is its own.
        { { "click", "#pop" }, "clicked #pop" },
        { { "wait", "--text", "popped" }, "popped is there" },
        { { "get", "title" }, "Popup" },
        { { "tab" }, "1   Shop — " + origin + "\n2 * Popup — " + origin + "popup.html" },
        { { "console" }, "[log] hello from popup" },
        { { "tab", "switch", "1" }, "Shop — " + origin },
        { { "console" }, "nothing logged" },
        // The page line names the reloaded page's title at once.
        { { "reload" }, "Shop — " + origin },
        // A new #fragment loads within the document, with no load events.
        { { "open", origin + "#top" }, "Shop — " + origin + "#top" },
        { { "record", "start" }, "recording at 1440×900; `tolk browser record stop` when done" },
    };
    // The page's answer names its title: WebKit reports a title only at its
    // next rendering update, often after the load ended.
    // The session given after the verb, as agents also write it.
    auto opened = run_tolk(home.path(), { "open", origin, "--session", SESSION });
    EXPECT_EQ(opened.exit, 0);
    EXPECT_EQ(opened.out, "Shop — " + origin);

    // A session the index does not hold gets no browser, and no profile.
    auto stranger = run_tolk(home.path(), { "--session", STRANGER, "open", origin });
    EXPECT_EQ(stranger.exit, 1);
    EXPECT_EQ(stranger.out, std::string("tolk: no session ") + STRANGER);
    EXPECT_FALSE(fs::exists(home.tolk() / "browser" / STRANGER));

    // Slow requests being answered do not hold a listing up: it is
    // answered before any of them is.
    std::string slow_line = R"({"v":6,"cmd":"browser","sessionId":")" + std::string(SESSION)
        + R"(","action":{"action":"wait","ms":)" + std::to_string(SLOW_MS) + "}}\n";
    std::vector<int> slow;
    for (int i = 0; i < SLOW_REQUESTS; ++i) {
        slow.push_back(send_request(socket, slow_line));
        ASSERT_GE(slow.back(), 0) << i;
    }
    auto listed = run_tolk(home.path(), { "--all" }, "ls");
    EXPECT_EQ(listed.exit, 0) << listed.out;
    EXPECT_NE(listed.out.find(SESSION), std::string::npos) << listed.out;
    int answered = 0;
    for (int fd : slow)
        answered += readable(fd);
    EXPECT_EQ(answered, 0) << "slow requests answered before the listing";
    for (int fd : slow)
        EXPECT_EQ(read_to_end(fd), R"({"status":"browser","output":"waited )" + std::to_string(SLOW_MS)
                + R"(ms","data":{"ok":true}})" "\n");

    run_steps(home.path(), steps);

    auto full = run_tolk(home.path(), { "screenshot", "--full" });
    EXPECT_EQ(full.exit, 0) << full.out;
    EXPECT_TRUE(fs::exists(full.out)) << full.out;

    auto stopped = run_tolk(home.path(), { "record", "stop", "demo" });
    fs::path movie = home.tolk() / "browser" / "recordings" / SESSION / "demo.mp4";
    EXPECT_EQ(stopped.exit, 0) << stopped.out;
    EXPECT_NE(stopped.out.find(movie.string()), std::string::npos) << stopped.out;
    auto probe = test::run_text("ffprobe -v error -count_frames -show_entries stream=codec_name,nb_read_frames -of csv=p=0 "
        + movie.string() + " 2>&1");
    EXPECT_TRUE(probe.starts_with("h264,")) << probe;
}

namespace {

// Each kind of field an agent may be pointed at, and the buttons beside them.
constexpr char const* FIELDS = R"(<!doctype html><html><head><title>Fields</title></head><body>
<input id="plain" value="plain">
<fieldset disabled><input id="fenced" value="fenced"> <button id="fencedbtn">Fenced</button></fieldset>
<input id="unseen" value="unseen" style="visibility:hidden">
<input id="gone" value="gone" style="display:none">
<input id="secret" type="hidden" value="secret">
<input id="box" type="checkbox">
<div id="fixed" contenteditable="false">fixed</div>
<div inert><input id="asleep" value="asleep"> <button id="asleepbtn">Asleep</button></div>
<div id="note" contenteditable="true">note</div>
<input id="count" type="number" value="7">
<button id="off" disabled>Off</button> <button id="on">On</button>
<p id="out"></p>
<script>
for (const b of document.querySelectorAll('button'))
  b.addEventListener('click', () => { document.getElementById('out').textContent += b.id + ' '; });
</script>
</body></html>)";

} // namespace

// Every field kind under fill, type, is enabled and click: a field a user
// could not type into is refused before anything is cleared, and keeps its
// value; success is answered only when the text went in.
TEST(BrowserSocket, AFieldThatTakesNoTextIsRefusedAndKeepsItsValue)
{
    Started s;
    start(s, { { "fields.html", FIELDS } });
    if (HasFatalFailure())
        return;
    std::string page = s.root + "fields.html";
    auto opened = run_tolk(s.home.path(), { "open", page });
    ASSERT_EQ(opened.out, "Fields — " + page);

    struct Field {
        std::string at;
        std::string fill, type;  // the answers to fill "x" and then type "y"
        std::string read, value; // `get read at` afterwards
        std::string enabled, click;
    };
    auto refused = [](std::string const& at, std::string const& why) { return "tolk: " + at + " " + why; };
    std::vector<Field> const fields = {
        { "#plain", "filled #plain", "typed into #plain", "value", "xy", "true", "clicked #plain" },
        { "#note", "filled #note", "typed into #note", "text", "xy", "true", "clicked #note" },
        { "#fenced", refused("#fenced", "is disabled"), refused("#fenced", "is disabled"), "value", "fenced", "false",
            refused("#fenced", "is disabled") },
        { "#unseen", refused("#unseen", "is not visible"), refused("#unseen", "is not visible"), "value", "unseen", "true",
            refused("#unseen", "is not visible") },
        { "#gone", refused("#gone", "is not visible"), refused("#gone", "is not visible"), "value", "gone", "true",
            refused("#gone", "is not visible") },
        { "#secret", refused("#secret", "takes no text"), refused("#secret", "takes no text"), "value", "secret", "true",
            refused("#secret", "is not visible") },
        { "#box", refused("#box", "takes no text"), refused("#box", "takes no text"), "value", "on", "true", "clicked #box" },
        { "#fixed", refused("#fixed", "takes no text"), refused("#fixed", "takes no text"), "text", "fixed", "true",
            "clicked #fixed" },
        { "#asleep", refused("#asleep", "is inert"), refused("#asleep", "is inert"), "value", "asleep", "false",
            refused("#asleep", "is inert") },
        // A number field takes the keys but not the letters: nothing went in.
        { "#count", refused("#count", "did not take the text"), refused("#count", "did not take the text"), "value", "7",
            "true", "clicked #count" },
        { "#off", refused("#off", "takes no text"), refused("#off", "takes no text"), "text", "Off", "false",
            refused("#off", "is disabled") },
        { "#fencedbtn", refused("#fencedbtn", "takes no text"), refused("#fencedbtn", "takes no text"), "text", "Fenced",
            "false", refused("#fencedbtn", "is disabled") },
        { "#asleepbtn", refused("#asleepbtn", "takes no text"), refused("#asleepbtn", "takes no text"), "text", "Asleep",
            "false", refused("#asleepbtn", "is inert") },
        { "#on", refused("#on", "takes no text"), refused("#on", "takes no text"), "text", "On", "true", "clicked #on" },
    };
    auto answer = [](std::string const& text) { return text.starts_with("tolk: ") ? 1 : 0; };
    std::vector<Step> steps;
    for (auto const& f : fields) {
        steps.push_back({ { "fill", f.at, "x" }, f.fill, answer(f.fill) });
        steps.push_back({ { "type", f.at, "y" }, f.type, answer(f.type) });
        steps.push_back({ { "get", f.read, f.at }, f.value });
        steps.push_back({ { "is", "enabled", f.at }, f.enabled });
        steps.push_back({ { "click", f.at }, f.click, answer(f.click) });
    }
    // Only the buttons that could be clicked were.
    steps.push_back({ { "get", "text", "#out" }, "on" });
    run_steps(s.home.path(), steps);
}

// A port the engine refuses to load from (1, 6000 and the rest of the
// browsers' list) fails as a closed port does, and the page shown stays.
TEST(BrowserSocket, AnAddressOnAPortTheEngineRefusesFailsAndThePageStays)
{
    Started s;
    start(s, { { "fields.html", FIELDS } });
    if (HasFatalFailure())
        return;
    std::string page = s.root + "fields.html";
    // A port bound and never listened on refuses every connection.
    int closed = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(closed, reinterpret_cast<sockaddr*>(&address), &length), 0);
    std::string closed_url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";

    run_steps(s.home.path(), {
        { { "open", page }, "Fields — " + page },
        { { "fill", "#plain", "mine" }, "filled #plain" },
        { { "open", "http://127.0.0.1:6000/" }, "tolk: Could not connect to 127.0.0.1: Not allowed to use restricted network port 6000", 1 },
        { { "get", "url" }, page },
        { { "get", "value", "#plain" }, "mine" },
        { { "open", "http://127.0.0.1:1/x" }, "tolk: Could not connect to 127.0.0.1: Not allowed to use restricted network port 1", 1 },
        { { "get", "url" }, page },
        { { "get", "value", "#plain" }, "mine" },
        // Nor does a new tab open for one.
        { { "tab", "new", "http://127.0.0.1:6000/" }, "tolk: Could not connect to 127.0.0.1: Not allowed to use restricted network port 6000", 1 },
        { { "tab" }, "1 * Fields — " + page },
        // A closed port shows the engine's error page; the open fails alike.
        { { "open", closed_url }, "tolk: Could not connect to 127.0.0.1: Connection refused", 1 },
        { { "get", "url" }, closed_url },
        // The failure was that load's: the next one answers its page.
        { { "open", page }, "Fields — " + page },
        { { "fill", "#plain", "mine" }, "filled #plain" },
        // 2026-12: a redirect into either replaced the page with about:blank,
        // and the tab named the refused address.
        { { "open", s.root + "redirect?to=http://127.0.0.1:6000/" },
            "tolk: Could not connect to 127.0.0.1: Not allowed to use restricted network port 6000", 1 },
        { { "get", "url" }, page },
        { { "get", "value", "#plain" }, "mine" },
        { { "tab" }, "1 * Fields — " + page },
        { { "open", s.root + "redirect?to=" + closed_url }, "tolk: Could not connect to 127.0.0.1: Connection refused", 1 },
        { { "get", "url" }, page },
        { { "get", "value", "#plain" }, "mine" },
        { { "tab" }, "1 * Fields — " + page },
    });
    ::close(closed);
}
