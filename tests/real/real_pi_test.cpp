// The installed pi (tests/real/node_modules) runs through tolk-invoke,
// offline: its model is a custom provider served by chat_server.py on the
// loopback interface, which answers by the last user message (a bash call
// then a text, a text to say, a slow story, a slow count, a title).
#include "real_support.h"
#include "support/invoke.h"
#include "support/loopback.h"
#include "support/paths.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <sys/wait.h>

using namespace tolk::test;
using J = nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr char const* SID = "0190a5b2-7c1e-4000-8000-00000000e0a1";
fs::path const REAL = fs::path(source_dir()) / "tests" / "real";
// A cold pi on a loaded machine takes seconds to start, twice (the model
// probe, then the session); a turn may need two model rounds.
constexpr std::chrono::seconds TURN_LIMIT { 150 };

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

// The text of a chat message's content: a string, or the text parts.
std::string text_of(J const& message)
{
    auto const& content = message["content"];
    if (content.is_string())
        return content.get<std::string>();
    std::string text;
    if (content.is_array())
        for (auto const& part : content)
            if (part.is_object() && part.value("type", "") == "text")
                text += part.value("text", "");
    return text;
}

} // namespace

struct RealPi : ::testing::Test {
    std::unique_ptr<TempHome> home;
    std::unique_ptr<ChatServer> server;
    std::unique_ptr<Live> live;
    fs::path repo;

    void SetUp() override
    {
        if (!fs::exists(REAL / "node_modules" / ".bin" / "pi"))
            GTEST_SKIP() << "tests/real/node_modules is not installed (scripts/setup installs it)";
        home = std::make_unique<TempHome>();
        repo = home->path() / "work";
        fs::create_directories(repo);
        server = std::make_unique<ChatServer>(home->path() / "chat.jsonl");
        ASSERT_NE(server->port, 0);
        J models = { { "providers",
            { { "local",
                { { "baseUrl", "http://127.0.0.1:" + std::to_string(server->port) + "/v1" }, { "api", "openai-completions" },
                    { "apiKey", "offline" },
                    { "models",
                        J::array({ { { "id", "scripted" }, { "name", "Scripted" }, { "reasoning", false },
                                       { "input", J::array({ "text" }) }, { "contextWindow", 32000 }, { "maxTokens", 1000 },
                                       { "cost", { { "input", 0 }, { "output", 0 }, { "cacheRead", 0 }, { "cacheWrite", 0 } } } },
                            // A reasoning model: its levels come from these two keys.
                            { { "id", "thinker" }, { "name", "Thinker" }, { "reasoning", true },
                                { "thinkingLevelMap", { { "minimal", nullptr }, { "xhigh", "high" } } },
                                { "input", J::array({ "text" }) }, { "contextWindow", 32000 }, { "maxTokens", 1000 },
                                { "cost", { { "input", 0 }, { "output", 0 }, { "cacheRead", 0 }, { "cacheWrite", 0 } } } } }) } } } } } };
        write_file(home->path() / ".pi" / "agent" / "models.json", models.dump());
        start_driver();
    }

    // `parallel`: each request runs as it comes, as the window sends them.
    void start_driver(std::vector<std::string> flags = {}, bool parallel = false)
    {
        live.reset();
        live = std::make_unique<Live>(std::vector<std::pair<std::string, std::string>> {
                                          { "HOME", home->path().string() },
                                          { "PATH", (REAL / "node_modules" / ".bin").string() + ":" + std::getenv("PATH") } },
            home->path() / "stderr.txt", parallel, std::move(flags));
    }

    void TearDown() override
    {
        live.reset();
        if (HasFailure() && home)
            std::fprintf(stderr, "tolk-invoke's stderr:\n%s\n", read_file(home->path() / "stderr.txt").c_str());
        server.reset();
        home.reset();
    }

    J prompt_args(std::string prompt, bool new_session, std::string model = "local/scripted", J effort = nullptr,
        std::string mode = "manual") const
    {
        return { { "sessionId", SID }, { "prompt", std::move(prompt) }, { "attachmentPaths", J::array() },
            { "harness", "pi" }, { "model", std::move(model) }, { "effort", std::move(effort) }, { "permissionMode", std::move(mode) },
            { "fast", false }, { "cwd", repo.string() }, { "branch", nullptr }, { "useWorktree", false },
            { "worktreeName", nullptr }, { "isNewSession", new_session } };
    }

    // Sends one prompt and checks that it was taken.
    void send(std::string prompt, bool new_session, int request, std::string model = "local/scripted", J effort = nullptr,
        std::string mode = "manual")
    {
        live->send("send_msg", prompt_args(std::move(prompt), new_session, std::move(model), std::move(effort), std::move(mode)));
        auto reply = live->reply(request, TURN_LIMIT);
        ASSERT_TRUE(reply.contains("ok")) << reply;
    }

    // The user messages of each chat request the model server received.
    std::vector<std::vector<std::string>> asked() const
    {
        std::vector<std::vector<std::string>> out;
        for (auto const& line : text_lines(home->path() / "chat.jsonl")) {
            std::vector<std::string> users;
            auto body = J::parse(line);
            for (auto const& m : body["messages"])
                if (m["role"] == "user")
                    users.push_back(text_of(m));
            // Title runs are a conversation of their own.
            if (users.size() == 1 && users[0].starts_with("Write a title for a coding-agent session"))
                continue;
            out.push_back(std::move(users));
        }
        return out;
    }
};

TEST_F(RealPi, CompletesATurnOffline)
{
    send("say hi", true, 1);
    auto completed = live->event("turn_completed", 1, TURN_LIMIT);
    EXPECT_EQ(completed["status"], "success") << completed;
    std::string text;
    for (auto const& t : live->all("assistant_text"))
        text += t["text"].get<std::string>();
    bool tool_ran = false;
    for (auto const& c : live->all("tool_call_completed"))
        tool_ran = tool_ran || c["result"]["text"] == "hi\n";
    EXPECT_TRUE(tool_ran);
    EXPECT_EQ(text, "All done.");
    live->finish();
}

// The real pi prints its version on standard error only: the update check
// reads it there, so pi is offered its newer release.
TEST_F(RealPi, ItsVersionReachesTheUpdateCheck)
{
    LoopbackFeed feed;
    ASSERT_TRUE(feed.running());
    write_file(feed.dir() / "api/latest-version", R"({"version":"99.0.0"})");
    live = std::make_unique<Live>(std::vector<std::pair<std::string, std::string>> {
        { "HOME", home->path().string() },
        { "PATH", (REAL / "node_modules" / ".bin").string() + ":" + std::getenv("PATH") },
        { "TOLK_PI_SITE_URL", feed.base() },
        { "TOLK_CLAUDE_RELEASES_URL", feed.base() },
        { "TOLK_NPM_REGISTRY_URL", feed.base() },
        { "TOLK_FX_RELEASES_URL", feed.base() } });
    // A check leaves out a row whose probe passed its 15 s bound, and a
    // loaded machine takes pi (node and its bundle) past it now and then:
    // asked again, with the files it reads cached by then, until the row is
    // there.
    J reply;
    J pi;
    for (int asked = 1; asked <= 4 && pi.is_null(); ++asked) {
        live->send("check_agent_updates", J::object());
        reply = live->reply(asked, TURN_LIMIT);
        ASSERT_TRUE(reply.contains("ok")) << reply;
        for (auto const& c : reply["ok"])
            if (c["harness"] == "pi")
                pi = c;
    }
    EXPECT_EQ(pi, J({ { "harness", "pi" }, { "update", { { "harness", "pi" }, { "label", "pi" }, { "current", "0.73.1" }, { "latest", "99.0.0" } } } })) << reply;
    live->finish();
}

// A prompt sent while pi streams is steered into the turn; Stop ends the
// turn before pi reads it. pi 0.73 has no command to drop its queue: the
// steered prompt must not reach the model later, hidden behind the next
// one, and the user is told it was not sent.
TEST_F(RealPi, AStopWithAFollowUpWaitingLeavesNothingHiddenInPisQueue)
{
    send("SLOW: tell a long story", true, 1);
    live->events("delta", 3, TURN_LIMIT);
    send("and make it rhyme", false, 2);
    live->send("interrupt_session", { { "sessionId", SID } });
    auto stopped = live->reply(3, TURN_LIMIT);
    ASSERT_TRUE(stopped.contains("ok")) << stopped;
    auto completed = live->event("turn_completed", 1, TURN_LIMIT);
    EXPECT_EQ(completed["stopReason"], "aborted") << completed;
    auto not_sent = live->event("error", 1, TURN_LIMIT);
    EXPECT_EQ(not_sent["message"],
        "This message could not be sent: \"and make it rhyme\" \u2014 the turn was stopped before pi read it; send it "
        "again to retry")
        << not_sent;

    send("SAY: the next answer", false, 4);
    auto next = live->event("turn_completed", 2, TURN_LIMIT);
    EXPECT_EQ(next["status"], "success") << next;
    EXPECT_EQ(live->all("assistant_text").back()["text"], "the next answer");
    live->finish();

    std::vector<std::vector<std::string>> expected = {
        { "SLOW: tell a long story" },
        { "SLOW: tell a long story", "SAY: the next answer" },
    };
    EXPECT_EQ(asked(), expected);
    EXPECT_EQ(read_file(home->path() / "stderr.txt").find("Unknown command: clear_queue"), std::string::npos)
        << read_file(home->path() / "stderr.txt");
}

// A stop sent the moment a prompt is taken: pi answers the prompt before its
// run starts and an abort in that gap stops nothing, so the stop is kept
// until the run starts. Not stopped, the answer would stream for a minute.
TEST_F(RealPi, AStopRightAfterThePromptStopsTheRun)
{
    send("SLOW: tell a long story", true, 1);
    live->send("interrupt_session", { { "sessionId", SID } });
    auto stopped = live->reply(2, TURN_LIMIT);
    ASSERT_TRUE(stopped.contains("ok")) << stopped;
    auto completed = live->event("turn_completed", 1, TURN_LIMIT);
    EXPECT_EQ(completed["stopReason"], "aborted") << completed;

    send("SAY: the next answer", false, 3);
    auto next = live->event("turn_completed", 2, TURN_LIMIT);
    EXPECT_EQ(next["status"], "success") << next;
    live->finish();
    auto texts = live->all("assistant_text");
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back()["text"], "the next answer");
}

// A Stop pressed as a prompt goes out: the window sends it without waiting
// for send_msg's answer, and the two run at once. The stop is meant for
// that prompt's turn, which has not begun: it is kept and applied when the
// turn starts, and its answer says so only then.
TEST_F(RealPi, AStopSentWithThePromptStopsTheTurnItStarts)
{
    start_driver({}, true);
    send("SAY: first", true, 1);
    EXPECT_EQ(live->event("turn_completed", 1, TURN_LIMIT)["status"], "success");

    live->send("send_msg", prompt_args("SLOW: tell a long story", false));
    live->send("interrupt_session", { { "sessionId", SID } });
    auto taken = live->reply(2, TURN_LIMIT);
    ASSERT_TRUE(taken.contains("ok")) << taken;
    auto stopped = live->reply(3, TURN_LIMIT);
    ASSERT_TRUE(stopped.contains("ok")) << stopped;
    auto completed = live->event("turn_completed", 2, TURN_LIMIT);
    EXPECT_EQ(completed["stopReason"], "aborted") << completed;

    send("SAY: the next answer", false, 4);
    auto next = live->event("turn_completed", 3, TURN_LIMIT);
    EXPECT_EQ(next["status"], "success") << next;
    live->finish();
    auto texts = live->all("assistant_text");
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back()["text"], "the next answer");
}

// 2026-12: a Stop sent just before a prompt stopped that prompt's turn (5
// of 5): the stop waited for every prompt underway, those sent after it
// too. With no turn running as it arrives, the prompt's turn runs to its
// end, whether pi was running or the prompt starts it.
TEST_F(RealPi, AStopJustBeforeAPromptLeavesThatPromptsTurnAlone)
{
    for (bool running : { true, false }) {
        SCOPED_TRACE(running ? "pi idle" : "pi not started");
        start_driver({}, true);
        int sent = 0;
        if (running) {
            send("SAY: first", true, ++sent);
            EXPECT_EQ(live->event("turn_completed", 1, TURN_LIMIT)["status"], "success");
        }
        live->send_all({ { "interrupt_session", { { "sessionId", SID } } }, { "send_msg", prompt_args("SAY: the whole answer", false) } });
        sent += 2;
        auto stop = live->reply(sent - 1, TURN_LIMIT);
        // Without pi yet, the stop may come before the prompt's start.
        EXPECT_TRUE(stop == J({ { "id", sent - 1 }, { "ok", nullptr } })
            || stop == J({ { "id", sent - 1 }, { "err", std::string("no running session ") + SID } }))
            << stop;
        EXPECT_TRUE(live->reply(sent, TURN_LIMIT).contains("ok"));
        auto done = live->event("turn_completed", running ? 2 : 1, TURN_LIMIT);
        EXPECT_EQ(done["status"], "success") << done;
        auto texts = live->all("assistant_text");
        EXPECT_TRUE(!texts.empty() && texts.back()["text"] == "the whole answer") << done;
        live->finish();
    }
}

// 2026-12: prompts sent one after another kept a Stop waiting until none
// was underway, the ones sent after it included (pi takes them into the
// running turn). The stop answers as it comes and ends the running turn.
TEST_F(RealPi, PromptsSentAfterAStopDoNotHoldIt)
{
    // Enough that taking them all in lasts longer than the agent's own
    // answer to the stop, even on a loaded machine.
    constexpr int STREAM = 100;
    start_driver({}, true);
    send("SLOW: tell a long story", true, 1);
    live->event("delta", 1, TURN_LIMIT);
    // The stop, then the stream, as one burst: the prompts are underway together.
    std::vector<std::pair<std::string, J>> burst { { "interrupt_session", { { "sessionId", SID } } } };
    for (int i = 0; i < STREAM; ++i)
        burst.emplace_back("send_msg", prompt_args("SAY: more", false));
    live->send_all(std::move(burst));
    int const stop = 2;
    int const last = stop + STREAM;
    EXPECT_EQ(live->reply(stop, TURN_LIMIT), J({ { "id", stop }, { "ok", nullptr } }));
    for (int i = stop + 1; i <= last; ++i)
        live->reply(i, TURN_LIMIT);
    // Answered before the stream had all been taken in.
    EXPECT_LT(real::reply_position(*live, stop), real::reply_position(*live, stop + STREAM));
    auto stopped = live->event("turn_completed", 1, TURN_LIMIT);
    EXPECT_EQ(stopped["stopReason"], "aborted") << stopped;
    live->finish();
}

// A prompt steered into pi while it streams: pi finishes the message, then
// answers the steer. The log keeps what the user saw: the text streamed
// before the steer, the steer, the rest of that message, the answer.
TEST_F(RealPi, ASteerIsLoggedBetweenTheTextBeforeItAndTheRest)
{
    send("COUNT: to forty", true, 1);
    live->events("delta", 4, TURN_LIMIT);
    send("SAY: steered", false, 2);
    auto completed = live->event("turn_completed", 1, TURN_LIMIT);
    EXPECT_EQ(completed["status"], "success") << completed;
    live->finish();

    std::vector<std::string> kinds;
    std::vector<std::string> texts;
    for (auto const& line : text_lines(home->tolk() / "sessions" / (std::string(SID) + ".jsonl"))) {
        auto event = J::parse(line);
        auto const& p = event["payload"];
        if (p["type"] == "user_message" || p["type"] == "assistant_text") {
            kinds.push_back(p["type"]);
            texts.push_back(p["text"]);
        }
    }
    std::vector<std::string> expected_kinds { "user_message", "assistant_text", "user_message", "assistant_text",
        "assistant_text" };
    ASSERT_EQ(kinds, expected_kinds) << J(texts).dump();
    std::string count;
    for (int k = 0; k < 40; ++k)
        count += std::to_string(k) + " ";
    EXPECT_EQ(texts[0], "COUNT: to forty");
    EXPECT_EQ(texts[2], "SAY: steered");
    EXPECT_FALSE(texts[1].empty());
    EXPECT_EQ(texts[1] + texts[3], count);
    EXPECT_EQ(texts[4], "steered");
}

// The companion from pi's own tool call, in a home made as Debian makes one,
// whose login shells set PATH afresh (pi 0.73.1 runs bash without a login;
// Codex does not, and the sync's copy in ~/.local/bin serves both).
TEST_F(RealPi, ItsOwnToolCallListsItsSessionThroughTolk)
{
    add_debian_login_files(home->path());
    start_driver(tolk::test::real::COMPANION_FLAGS);
    send("RUN: tolk ls --json", true, 1, "local/scripted", nullptr, "auto");
    auto completed = live->event("turn_completed", 1, TURN_LIMIT);
    EXPECT_EQ(completed["status"], "success") << completed;
    EXPECT_TRUE(tolk::test::real::a_tool_listed(*live, SID)) << J(live->all("tool_call_completed")).dump();
    live->finish();
}

// pi lists no thinking levels; its rows say what they come from. A
// reasoning model offers them, the launch passes one and a change while
// the session runs reaches pi.
TEST_F(RealPi, AReasoningModelOffersPisLevelsAndAChangeReachesPi)
{
    live->send("list_models", { { "harness", "pi" } });
    auto listed = live->reply(1, TURN_LIMIT);
    ASSERT_TRUE(listed.contains("ok")) << listed;
    std::map<std::string, J> efforts;
    for (auto const& m : listed["ok"])
        efforts[m["id"]] = m["efforts"];
    EXPECT_EQ(efforts["local/thinker"], J({ "off", "low", "medium", "high", "xhigh" })) << listed;
    EXPECT_EQ(efforts["local/scripted"], J::array()) << listed;

    send("SAY: first", true, 2, "local/thinker", "minimal");
    EXPECT_EQ(live->event("turn_completed", 1, TURN_LIMIT)["status"], "success");
    send("SAY: second", false, 3, "local/thinker", "low");
    EXPECT_EQ(live->event("turn_completed", 2, TURN_LIMIT)["status"], "success");
    send("SAY: third", false, 4, "local/thinker", "xhigh");
    EXPECT_EQ(live->event("turn_completed", 3, TURN_LIMIT)["status"], "success");
    live->finish();
    // What pi asked the model for, turn by turn: minimal is not offered
    // (the launch names no level), then low, then xhigh as the map says.
    std::vector<J> asked_effort;
    for (auto const& line : text_lines(home->path() / "chat.jsonl")) {
        auto body = J::parse(line);
        bool title = false;
        for (auto const& m : body["messages"])
            title = title || (m["role"] == "user" && text_of(m).starts_with("Write a title"));
        if (!title)
            asked_effort.push_back(body.contains("reasoning_effort") ? body["reasoning_effort"] : J());
    }
    ASSERT_EQ(asked_effort.size(), 3u);
    EXPECT_EQ(asked_effort[1], "low");
    EXPECT_EQ(asked_effort[2], "high");
}

namespace {

// The pids of the live children of the driver whose HOME is `home`: its pi.
std::vector<pid_t> pis_of(fs::path const& home)
{
    std::vector<pid_t> found;
    std::string wanted = "HOME=" + home.string();
    for (auto const& entry : fs::directory_iterator("/proc")) {
        auto pid = entry.path().filename().string();
        if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0])))
            continue;
        // pi names itself (its command line is rewritten): it is the
        // driver's child.
        auto stat = read_proc("/proc/" + pid + "/stat");
        if (stat.empty() || tolk::test::real::stat_field(stat, 0) == "Z"
            || read_proc("/proc/" + tolk::test::real::stat_field(stat, 1) + "/comm") != "tolk-invoke\n")
            continue;
        auto env = environ_of("/proc/" + pid);
        if (std::find(env.begin(), env.end(), wanted) != env.end())
            found.push_back(std::stoi(pid));
    }
    return found;
}

} // namespace

// pi killed while it streams: the log keeps the words it streamed, the
// error and the turn's end, so a restart shows what the window showed.
TEST_F(RealPi, APiKilledMidAnswerLeavesItsWordsTheErrorAndTheTurnsEndInTheLog)
{
    send("SLOW: tell a long story", true, 1);
    live->events("delta", 4, TURN_LIMIT);
    auto pis = pis_of(home->path());
    ASSERT_FALSE(pis.empty());
    for (auto pid : pis)
        ::kill(pid, SIGKILL);
    auto completed = live->event("turn_completed", 1, TURN_LIMIT);
    EXPECT_EQ(completed["status"], "error") << completed;
    EXPECT_EQ(completed["finalText"], "pi stopped before the turn finished") << completed;
    auto log = home->tolk() / "sessions" / (std::string(SID) + ".jsonl");
    auto until = std::chrono::steady_clock::now() + TURN_LIMIT;
    while (read_file(log).find("\"turn_completed\"") == std::string::npos && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    live->finish();

    std::vector<std::string> kinds;
    std::string words;
    J end = J::object();
    for (auto const& line : text_lines(log)) {
        auto event = J::parse(line);
        auto const& p = event["payload"];
        // The item's own records, noted as the index changes, are no part of the conversation.
        if (p["type"] == "index_record")
            continue;
        kinds.push_back(p["type"]);
        if (p["type"] == "assistant_text")
            words += p["text"].get<std::string>();
        if (p["type"] == "turn_completed")
            end = p;
    }
    EXPECT_TRUE(words.starts_with("story story ")) << J(kinds).dump() << words;
    EXPECT_EQ(end.value("status", ""), "error") << J(kinds).dump();
    EXPECT_EQ(end.value("finalText", ""), "pi stopped before the turn finished") << end;
    ASSERT_FALSE(kinds.empty());
    EXPECT_EQ(kinds.back(), "turn_completed") << J(kinds).dump();
}

// 2026-12: an extension command from pi's slash list runs at once: pi sends
// its notify line and a successful prompt answer, and no run. The session
// stayed "in progress" for good (the next prompt queued behind it) and the
// command's words were dropped. Its words are kept in the log, the turn
// ends, and the next prompt runs. Later: a word at pi's info level was drawn
// as an error, and a command that threw ended its turn "success" with its
// error only as a notice; the info is a notice, the throw the turn's error.
TEST_F(RealPi, AnExtensionCommandRunsAtOnceSaysItsWordsAndEndsItsTurn)
{
    write_file(home->path() / ".pi" / "agent" / "extensions" / "hello.ts",
        "export default function (pi) {\n"
        "  pi.registerCommand(\"hello\", {\n"
        "    description: \"Say hello\",\n"
        "    handler: async (args, ctx) => { ctx.ui.notify(`Hello ${args || \"world\"}!`, \"warning\"); },\n"
        "  });\n"
        "  pi.registerCommand(\"info\", { description: \"Tells\", handler: async (args, ctx) => { ctx.ui.notify(\"Just so you know\"); } });\n"
        "  pi.registerCommand(\"boom\", { description: \"Throws\", handler: async () => { throw new Error(\"kaboom\"); } });\n"
        "  pi.registerCommand(\"relay\", { description: \"Asks\", handler: async () => { pi.sendUserMessage(\"Relayed question\"); } });\n"
        "}\n");
    send("/hello Tolk", true, 1);
    auto completed = live->event("turn_completed", 1, TURN_LIMIT);
    EXPECT_EQ(completed["status"], "success") << completed;
    auto said = live->all("error");
    ASSERT_EQ(said.size(), 1u) << J(said);
    EXPECT_EQ(said[0], J({ { "type", "error" }, { "source", "harness" }, { "message", "Hello Tolk!" }, { "fatal", false } }));

    // Not queued behind a turn that never ends: it runs as a turn of its own.
    live->send("send_msg", prompt_args("say hi", false));
    auto reply = live->reply(2, TURN_LIMIT);
    ASSERT_TRUE(reply.contains("ok")) << reply;
    EXPECT_TRUE(reply["ok"].value("queued", J()).is_null()) << reply;
    EXPECT_EQ(live->event("turn_completed", 2, TURN_LIMIT)["status"], "success");

    send("/info", false, 3);
    EXPECT_EQ(live->event("turn_completed", 3, TURN_LIMIT)["status"], "success");
    said = live->all("error");
    ASSERT_EQ(said.size(), 2u) << J(said);
    EXPECT_EQ(said[1], J({ { "type", "error" }, { "source", "harness" }, { "message", "Just so you know" }, { "fatal", false },
                           { "level", "notice" } }));

    send("/boom", false, 4);
    auto failed = live->event("turn_completed", 4, TURN_LIMIT);
    EXPECT_EQ(failed["status"], "error") << failed;
    EXPECT_EQ(failed["finalText"], "command:boom: kaboom") << failed;
    EXPECT_EQ(live->all("error").size(), 2u) << "the throw is the turn's error, not a notice beside it";
    // And the session goes on.
    live->send("send_msg", prompt_args("say hi", false));
    EXPECT_TRUE(live->reply(5, TURN_LIMIT).contains("ok"));
    EXPECT_EQ(live->event("turn_completed", 5, TURN_LIMIT)["status"], "success");

    // A message the extension sends runs as pi's own turn, its question in
    // the log before its answer; Tolk's own prompts are there once each.
    send("/relay", false, 6);
    EXPECT_EQ(live->event("turn_completed", 6, TURN_LIMIT)["status"], "success");
    live->finish();
    std::vector<std::string> users;
    for (auto const& line : text_lines(home->tolk() / "sessions" / (std::string(SID) + ".jsonl"))) {
        auto e = J::parse(line);
        if (e["payload"]["type"] == "user_message")
            users.push_back(e["payload"]["text"]);
    }
    ASSERT_GE(users.size(), 7u) << J(users);
    users[0] = users[0].substr(0, users[0].find('\n'));
    EXPECT_EQ(users, (std::vector<std::string> { "/hello Tolk", "say hi", "/info", "/boom", "say hi", "/relay", "Relayed question" }));
    auto logged = read_file(home->tolk() / "sessions" / (std::string(SID) + ".jsonl"));
    EXPECT_NE(logged.find("\"message\":\"Hello Tolk!\""), std::string::npos);
    EXPECT_NE(logged.find("\"finalText\":\"command:boom: kaboom\""), std::string::npos);
    // The model never heard of the commands.
    for (auto const& users : asked())
        for (auto const& text : users)
            EXPECT_EQ(text.find("/hello"), std::string::npos) << text;
}

// 2026-12: a pi item rebuilt from its log ran in the home folder (pi's
// lines carry no cwd) in mode "auto". Each loss of the item, then a prompt
// to what the rebuild listed.
TEST_F(RealPi, ASessionRebuiltFromItsLogRunsInItsFolderInItsMode)
{
    send("SAY: hello", true, 1);
    EXPECT_EQ(live->event("turn_completed", 1, TURN_LIMIT)["status"], "success");
    // pi runs no title run here: the item's title is the prompt's.
    live->send("set_session_flags", { { "sessionId", SID }, { "archived", true } });
    ASSERT_TRUE(live->reply(2).contains("ok"));
    live->finish();
    auto index = home->path() / ".tolk" / "sessions" / "index.json";
    auto lost = real::stored_item(index, SID);
    ASSERT_EQ(lost["cwd"], repo.string()) << lost;
    ASSERT_EQ(lost["permissionMode"], "manual") << lost;
    for (auto const& loss : real::index_losses()) {
        SCOPED_TRACE(loss.name);
        loss.apply(index, SID);
        start_driver({ "--startup" });
        live->send("list_session_index_items", { { "archived", true } });
        auto listed = live->reply(1);
        J rebuilt = real::listed_item(listed, SID);
        real::expect_rebuilt_as(rebuilt, lost);
        if (HasFatalFailure() || rebuilt.is_null())
            return;
        send("SAY: again", false, 2, rebuilt["model"], rebuilt["effort"], rebuilt["permissionMode"]);
        if (HasFatalFailure())
            return;
        EXPECT_EQ(live->event("turn_completed", 1, TURN_LIMIT)["status"], "success");
        live->finish();
        // The same conversation, in its own folder: pi was started there.
        auto all = asked();
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(all.back().front(), "SAY: hello");
    }
}

