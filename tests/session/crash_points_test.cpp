// Every operation that changes files, stopped at each of its steps in turn:
// crash_at.so ends tolk-invoke at its Nth call that changes the file system
// under the home or the repository (SIGKILL before the call, or SIGTERM, the
// signal Quit sends), N = 1, 2, … until the operation finishes first. After
// each, tolk-invoke starts again on the same home, and every session is
// whole (listed, its log reads with its conversation, its folder there) or
// gone whole (not listed, nothing of it left), and the user's files are
// where they were unless the operation was removing them.
#include "live_invoke.h"
#include "ops_support.h"
#include "store/attachments.h"
#include "store/home.h"
#include "support/proc.h"

#include <csignal>
#include <map>
#include <set>
#include <thread>
#include <sys/wait.h>

using namespace tolk;
using namespace tolk::test;
using J = nlohmann::json;

namespace {

constexpr char const* HERE = "0190a5b2-7c1e-7000-8000-00000000e001";  // in the main checkout
constexpr char const* TREE = "0190a5b2-7c1e-7000-8000-00000000e002";  // in its worktree wt1
constexpr char const* FORK = "0190a5b2-7c1e-7000-8000-00000000e003";  // the fork an operation makes
constexpr char const* FRESH = "0190a5b2-7c1e-7000-8000-00000000e004"; // the new session an operation makes
constexpr std::array<char const*, 4> IDS { HERE, TREE, FORK, FRESH };
// A step count no operation here reaches: a loop past it is a fault.
constexpr int MAX_STEPS = 120;

// What a session's log held when the operation began: its prompts.
std::vector<std::string> const PROMPTS { "Add dark mode", "Make it darker" };

enum class Removes { Nothing, TreeWorktree };

// Between runs the agents end. `Outlive`: each is left to end on its own
// first, as the agents of a killed Tolk do once their input closes (claude
// makes its worktree before it reads it).
enum class Agents { Ended, Outlive };

struct World {
    std::unique_ptr<TempHome> home;
    fs::path repo;
    fs::path records;
    fs::path crash;

    fs::path tolk() const { return home->tolk(); }
    fs::path worktree(std::string const& name) const { return repo / ".claude/worktrees" / name; }

    std::vector<std::pair<std::string, std::string>> env() const
    {
        std::vector<std::pair<std::string, std::string>> out { { "HOME", home->path().string() },
            { "PATH", agents_dir().string() + ":" + std::getenv("PATH") }, { "FAKE_RECORD_DIR", records.string() } };
        if (fs::exists(records / "script.json"))
            out.emplace_back("FAKE_CLAUDE_SCRIPT", (records / "script.json").string());
        return out;
    }
};

void seed_log(std::string const& id, Harness harness)
{
    for (std::size_t i = 0; i < PROMPTS.size(); ++i) {
        auto seq = run(store::next_seq_by_session_id(id));
        ASSERT_TRUE(seq);
        auto event = AgentEvent::mint(id, harness, *seq, std::nullopt, std::nullopt,
            UserMessage { .text = PROMPTS[i] });
        ASSERT_TRUE(run(store::append_session_event(id, std::move(event))));
        seq = run(store::next_seq_by_session_id(id));
        event = AgentEvent::mint(id, harness, *seq, std::nullopt, std::nullopt, AssistantText { .text = "Done " + std::to_string(i) });
        ASSERT_TRUE(run(store::append_session_event(id, std::move(event))));
    }
}

// A home with two sessions, one in the main checkout (with an attachment)
// and one in a worktree of its own, and the user's uncommitted files in
// both checkouts.
World make_world()
{
    World w;
    w.home = std::make_unique<TempHome>();
    ::setenv("HOME", w.home->path().c_str(), 1);
    store::forget_home_app_dir_for_tests();
    w.repo = fs::canonical(w.home->path()) / "repo";
    w.records = w.home->path() / "records";
    w.crash = w.home->path() / "crash";
    fs::create_directories(w.repo);
    fs::create_directories(w.records);
    fs::create_directories(w.crash);
    git_out(w.repo, { "init", "-q", "-b", "main" });
    write_file(w.repo / "README", "hello\n");
    git_out(w.repo, { "add", "README" });
    git_out(w.repo, { "commit", "-q", "-m", "first" });
    write_file(w.repo / "notes.txt", "the user's own\n");
    git_out(w.repo, { "worktree", "add", "-q", "-b", "worktree-wt1", w.worktree("wt1").string() });
    write_file(w.worktree("wt1") / "draft.txt", "the user's draft\n");

    auto here = store::SessionIndexItem::make_new({ .session_id = HERE, .harness = HarnessKind::ClaudeCode,
        .cwd = w.repo.string(), .project_path = w.repo.string(), .prompt = "Add dark mode", .model = {} });
    auto tree = store::SessionIndexItem::make_new({ .session_id = TREE, .harness = HarnessKind::ClaudeCode,
        .cwd = w.worktree("wt1").string(), .project_path = w.repo.string(), .worktree_name = "wt1",
        .prompt = "Fix the login", .model = {} });
    EXPECT_TRUE(run(store::write_session_index({ here, tree })));
    seed_log(HERE, HarnessKind::ClaudeCode);
    seed_log(TREE, HarnessKind::ClaudeCode);
    auto pictures = w.tolk() / "attachments" / HERE;
    fs::create_directories(pictures);
    write_file(pictures / "shot.png", "\x89PNG\r\n");
    return w;
}

struct Operation {
    char const* name;
    // Sent once tolk-invoke runs; none for a start-up's own work.
    std::optional<std::pair<std::string, J>> request;
    Removes removes = Removes::Nothing;
    // Run with the start-up maintenance (the operation is the start-up's).
    bool startup = false;
    // Readies the world for this operation (a damaged index).
    std::function<void(World&)> prepare = {};
    // Counts the calls of Tolk's git children too (and of its agents' git).
    bool with_git = false;
    // What the operation does once answered, until it holds (a title the
    // agent sends after its turn).
    std::function<bool(World const&)> settled = {};
    // A prompt the operation sends: its session's log may hold it too.
    std::optional<std::pair<std::string, std::string>> prompt = std::nullopt;
    // The first prompt of the pending fork FORK: it is prompted again after
    // the next start, and runs in its own worktree.
    bool fork_first_prompt = false;
    // What the agents of the stopped run do once it is gone.
    Agents agents = Agents::Ended;
};

J new_in_worktree()
{
    return { { "sessionId", FRESH }, { "prompt", "Start over" }, { "attachmentPaths", J::array() }, { "harness", "codex" },
        { "model", "gpt-6-sol" }, { "effort", nullptr }, { "permissionMode", "manual" }, { "fast", false }, { "cwd", "${REPO}" },
        { "branch", nullptr }, { "useWorktree", true }, { "worktreeName", "wt2" }, { "isNewSession", true } };
}

// claude makes this one's worktree itself.
J new_in_claudes_worktree()
{
    auto args = new_in_worktree();
    args["harness"] = "claude_code";
    args["model"] = "sonnet";
    return args;
}

J prompt_to(std::string const& id, std::string const& text)
{
    return { { "sessionId", id }, { "prompt", text }, { "attachmentPaths", J::array() }, { "harness", "claude_code" },
        { "model", "sonnet" }, { "effort", nullptr }, { "permissionMode", "manual" }, { "fast", false }, { "cwd", "${REPO}" },
        { "branch", nullptr }, { "useWorktree", false }, { "worktreeName", nullptr }, { "isNewSession", false } };
}

J index_item(World const& w, std::string const& id)
{
    std::error_code ec;
    if (!fs::exists(w.tolk() / "sessions/index.json", ec))
        return nullptr;
    try {
        for (auto const& item : J::parse(read_file(w.tolk() / "sessions/index.json")))
            if (item["sessionId"] == id)
                return item;
    } catch (J::exception const&) {
    }
    return nullptr;
}

// claude answers /rename with the title it took, as claude 2.1.358 does.
void rename_script(World& w)
{
    J turn = J::array({
        { { "type", "system" }, { "subtype", "init" }, { "session_id", "${SESSION_ID}" }, { "tools", J::array() },
            { "mcp_servers", J::array() }, { "model", "sonnet" }, { "permissionMode", "default" } },
        { { "type", "system" }, { "subtype", "session_title_changed" }, { "title", "Fancy name" },
            { "uuid", "7f0c5a3e-0000-4000-8000-000000000001" }, { "session_id", "${SESSION_ID}" } },
        { { "type", "result" }, { "subtype", "success" }, { "is_error", false }, { "duration_ms", 1 }, { "result", "" },
            { "num_turns", 1 }, { "session_id", "${SESSION_ID}" }, { "total_cost_usd", 0 },
            { "usage", { { "input_tokens", 1 }, { "output_tokens", 1 } } }, { "modelUsage", J::object() } },
    });
    write_file(w.records / "script.json", J { { "default", turn } }.dump());
}

// FORK made of TREE before the run, here or into a new worktree; its item.
J fork_of_tree(World& w, bool into_worktree)
{
    auto env = w.env();
    env.erase(env.begin());
    auto forked = run_invoke(*w.home,
        { OpsFixture::request("fork_session", { { "sessionId", TREE }, { "forkId", FORK }, { "worktree", into_worktree } }) },
        { .flags = { "--no-startup" }, .env = env });
    EXPECT_EQ(forked.replies.size(), 1u) << forked.err;
    EXPECT_TRUE(!forked.replies.empty() && J::parse(forked.replies[0]).contains("ok")) << forked.err;
    return index_item(w, FORK);
}

// A fork of TREE made "here": it works in TREE's worktree and owns none,
// so a delete of TREE hands the worktree over to it.
void fork_in_the_worktree(World& w)
{
    auto item = fork_of_tree(w, false);
    ASSERT_TRUE(item["worktreeName"].is_null()) << item;
    ASSERT_EQ(item["cwd"], w.worktree("wt1").string()) << item;
}

// The worktree the last index record of a session's log names: what a list
// made again from the logs would give it. None without a record (the
// folder decides then).
std::optional<J> recorded_worktree(World const& w, std::string const& id)
{
    std::optional<J> named;
    for (auto const& line : complete_lines(w.tolk() / "sessions" / (id + ".jsonl"))) {
        auto event = J::parse(line, nullptr, false);
        if (event.is_object() && event.contains("payload") && event["payload"].value("type", "") == "index_record")
            named = event["payload"].value("worktreeName", J());
    }
    return named;
}

// A fork of TREE into a new worktree, not prompted yet: its worktree is
// made at its first prompt.
void pending_fork(World& w)
{
    auto item = fork_of_tree(w, true);
    ASSERT_TRUE(item["forkFrom"].is_string() && item["worktreeName"].is_string()) << item;
    ASSERT_FALSE(fs::exists(item["cwd"].get<std::string>()));
}

std::vector<Operation> const& operations()
{
    static std::vector<Operation> const OPS {
        { "delete", std::pair { std::string("delete_session"), J { { "sessionId", HERE } } } },
        { "delete in a worktree", std::pair { std::string("delete_session"), J { { "sessionId", TREE } } }, Removes::TreeWorktree, false, {}, true },
        { "delete in a worktree a fork works in", std::pair { std::string("delete_session"), J { { "sessionId", TREE } } }, Removes::Nothing,
            false, fork_in_the_worktree, true },
        { "archive", std::pair { std::string("set_session_flags"), J { { "sessionId", HERE }, { "archived", true } } } },
        { "pin", std::pair { std::string("set_session_flags"), J { { "sessionId", HERE }, { "pinned", true } } } },
        { "fork here", std::pair { std::string("fork_session"), J { { "sessionId", HERE }, { "forkId", FORK }, { "worktree", false } } } },
        { "fork into a worktree",
            std::pair { std::string("fork_session"), J { { "sessionId", TREE }, { "forkId", FORK }, { "worktree", true } } } },
        { "remove a worktree", std::pair { std::string("remove_session_worktree"), J { { "sessionId", TREE } } }, Removes::TreeWorktree, false, {}, true },
        { "new session in a worktree", std::pair { std::string("send_msg"), new_in_worktree() } },
        { "new session in a worktree claude makes", std::pair { std::string("send_msg"), new_in_claudes_worktree() },
            Removes::Nothing, false, {}, true, {}, std::nullopt, false, Agents::Outlive },
        { "settings", std::pair { std::string("set_analytics_enabled"), J { { "enabled", false } } } },
        { "rebuild of a damaged index", std::nullopt, Removes::Nothing, true,
            [](World& w) { write_file(w.tolk() / "sessions" / "index.json", "[{\"sessionId\":"); } },
        { "title written by /rename", std::pair { std::string("send_msg"), prompt_to(HERE, "/rename Fancy name") }, Removes::Nothing,
            false, rename_script, false,
            [](World const& w) { return index_item(w, HERE)["title"] == "Fancy name"; },
            std::pair { std::string(HERE), std::string("/rename Fancy name") } },
        { "first prompt of a fork into a worktree", std::pair { std::string("send_msg"), prompt_to(FORK, "Carry on") },
            Removes::Nothing, false, pending_fork, true, {}, std::pair { std::string(FORK), std::string("Carry on") }, true },
    };
    return OPS;
}

std::string replace_all(std::string text, std::string const& key, std::string const& value)
{
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
        text.replace(at, key.size(), value);
    return text;
}

// The agents and what they started (claude's own `git worktree add`):
// none outlives the run it belongs to, or it would go on making a
// worktree under the next start.

// Marked by the run's environment, or working under its home: a process
// in the midst of an exec (the fake's shell starting python) reads an empty
// environment for a moment, and a scan that missed it let it go on making
// the worktree under the next start.
std::vector<pid_t> processes_marked(World const& w)
{
    std::string mark = "FAKE_RECORD_DIR=" + w.records.string();
    std::vector<fs::path> homes { w.home->path(), fs::canonical(w.home->path()) };
    std::vector<pid_t> out;
    std::error_code ec;
    for (auto const& entry : fs::directory_iterator("/proc", ec)) {
        auto name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit))
            continue;
        auto env = environ_of(entry.path().string());
        // A zombie's environment reads empty, and it has no folder: only
        // what still runs.
        bool ours = std::find(env.begin(), env.end(), mark) != env.end();
        std::error_code link_ec;
        auto cwd = fs::read_symlink(entry.path() / "cwd", link_ec);
        for (auto const& home : homes) {
            auto rel = cwd.lexically_relative(home);
            ours = ours || (!link_ec && !rel.empty() && *rel.begin() != "..");
        }
        if (ours)
            out.push_back(pid_t(std::stol(name)));
    }
    return out;
}

void end_agents(World const& w, Agents agents = Agents::Ended)
{
    std::string mark = "FAKE_RECORD_DIR=" + w.records.string();
    if (agents == Agents::Outlive) {
        auto until = std::chrono::steady_clock::now() + EVENT_WAIT;
        while (!processes_marked(w).empty() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (auto const& line : complete_lines(w.records / "launches.jsonl")) {
        test::kill_if_ours(J::parse(line)["pid"].get<pid_t>(), mark);
    }
    auto until = std::chrono::steady_clock::now() + EVENT_WAIT;
    for (bool any = true; any && std::chrono::steady_clock::now() < until;) {
        auto left = processes_marked(w);
        any = !left.empty();
        for (auto pid : left)
            ::kill(pid, SIGKILL);
        if (any)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

struct Outcome {
    // The call it stopped at ("8 4711 renameat /home/…"), none when the
    // operation finished first.
    std::optional<std::string> stopped;
    bool answered = false;
};

Outcome run_stopped(World& w, Operation const& op, int n, char const* signal)
{
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    bool answered = false;
    auto env = w.env();
    env.insert(env.end(), {
        { "LD_PRELOAD", fixtures_dir() + "/crash_at.so" },
        { "CRASH_AT_N", std::to_string(n) },
        { "CRASH_AT_SIGNAL", signal },
        { "CRASH_AT_UNDER", fs::canonical(w.home->path()).string() + ":" + w.home->path().string() },
        { "CRASH_AT_DIR", w.crash.string() },
        { "CRASH_AT_PROGRAMS", op.with_git ? "tolk-invoke:git" : "tolk-invoke" },
        // A sanitized build would refuse a library before its runtime.
        { "ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0" },
    });
    {
        Live live(env, w.home->path() / "stopped.err", false, op.startup ? std::vector<std::string> { "--startup" }
                                                                              : std::vector<std::string> {});
        std::string cmd = op.request ? op.request->first : "list_session_index_items";
        J args = op.request ? J::parse(replace_all(op.request->second.dump(), "${REPO}", w.repo.string()))
                            : J { { "archived", false } };
        live.send(cmd, args);
        try {
            (void)live.reply(1);
            answered = true;
        } catch (std::runtime_error const&) {
            // Stopped before its answer.
        }
        if (answered && op.settled) {
            auto until = std::chrono::steady_clock::now() + EVENT_WAIT;
            while (!op.settled(w) && !fs::exists(w.crash / "fired") && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        live.finish();
    }
    end_agents(w, op.agents);
    std::optional<std::string> fired;
    if (fs::exists(w.crash / "fired"))
        fired = read_file(w.crash / "fired");
    fs::remove(w.crash / "fired");
    fs::remove(w.crash / "count");
    fs::remove(w.crash / "calls");
    return { fired, answered };
}

std::set<std::string> ids_of(J const& listing)
{
    std::set<std::string> ids;
    for (auto const& item : listing["ok"])
        ids.insert(item["sessionId"].get<std::string>());
    return ids;
}

J item_of(J const& listing, std::string const& id)
{
    for (auto const& item : listing["ok"])
        if (item["sessionId"] == id)
            return item;
    return nullptr;
}

std::vector<std::string> prompts_of(J const& snapshot)
{
    std::vector<std::string> out;
    for (auto const& e : snapshot["events"])
        if (e["payload"]["type"] == "user_message")
            out.push_back(e["payload"]["text"].get<std::string>());
    return out;
}

std::vector<std::string> leftovers_of(World const& w, std::string const& id)
{
    std::vector<std::string> out;
    for (auto const& dir : { w.tolk() / "sessions", w.tolk() / "attachments", w.tolk() / "pi-sessions" }) {
        std::error_code ec;
        for (auto const& entry : fs::directory_iterator(dir, ec))
            if (entry.path().filename().string().find(id) != std::string::npos)
                out.push_back(entry.path().string());
    }
    return out;
}

// The next start after a stop: every session whole or gone whole.
void check_next_start(World& w, Operation const& op, std::string const& where)
{
    SCOPED_TRACE(where);
    // A deletion cut short leaves its log aside; the start says what it did.
    bool cut_short = false;
    for (auto const& entry : fs::directory_iterator(w.tolk() / "sessions"))
        cut_short = cut_short || entry.path().filename().string().ends_with(".deleting");
    // So does a new session or fork listed before its first prompt was kept.
    std::string index_text = fs::exists(w.tolk() / "sessions/index.json") ? read_file(w.tolk() / "sessions/index.json") : "";
    std::vector<std::string> making;
    for (auto const* id : { FORK, FRESH })
        if (fs::exists(w.tolk() / "making-sessions" / (std::string(id) + ".json")) && index_text.find(id) != std::string::npos)
            making.push_back(id);
    std::vector<std::string> requests {
        OpsFixture::request("list_session_index_items", { { "archived", false } }),
        OpsFixture::request("list_session_index_items", { { "archived", true } }),
    };
    for (auto const* id : IDS)
        requests.push_back(OpsFixture::request("get_session_by_id", { { "sessionId", id } }));
    requests.push_back(OpsFixture::request("take_list_rebuilt", J::object()));
    // Where the start mends something, each session it keeps takes a prompt.
    std::error_code ec;
    bool mended = cut_short || (fs::is_directory(w.tolk() / "making-sessions") && !fs::is_empty(w.tolk() / "making-sessions", ec));
    auto env = w.env();
    env.erase(env.begin()); // HOME: run_invoke sets it
    auto started = run_invoke(*w.home, requests, { .env = env });
    ASSERT_EQ(started.replies.size(), requests.size()) << started.err;
    auto active = J::parse(started.replies[0]);
    auto archived = J::parse(started.replies[1]);
    ASSERT_TRUE(active.contains("ok") && archived.contains("ok")) << active << archived << started.err;
    auto listed = ids_of(active);
    listed.merge(ids_of(archived));

    for (std::size_t i = 0; i < IDS.size(); ++i) {
        std::string id = IDS[i];
        SCOPED_TRACE(id);
        auto snapshot = J::parse(started.replies[2 + i]);
        if (listed.contains(id)) {
            // Whole: its log with its conversation, its folder there, and
            // its pictures.
            ASSERT_TRUE(snapshot.contains("ok") && snapshot["ok"].is_object()) << snapshot;
            if (id == std::string(HERE)) {
                EXPECT_TRUE(fs::exists(w.tolk() / "attachments" / HERE / "shot.png")) << where;
            }
            auto item = item_of(active, id).is_null() ? item_of(archived, id) : item_of(active, id);
            // A fork into a new worktree has its folder from its first prompt on:
            // until then its project is what must be there.
            bool pending = item["forkFrom"].is_string() && item["worktreeName"].is_string()
                && !fs::exists(item["cwd"].get<std::string>());
            EXPECT_TRUE(fs::is_directory(pending ? item["projectPath"].get<std::string>() : item["cwd"].get<std::string>()))
                << item;
            EXPECT_TRUE(fs::exists(w.tolk() / "sessions" / (id + ".jsonl")));
            auto prompts = prompts_of(snapshot["ok"]);
            auto wanted = id == FRESH ? std::vector<std::string> { "Start over" } : PROMPTS;
            if (op.prompt && op.prompt->first == id && prompts.size() == wanted.size() + 1)
                wanted.push_back(op.prompt->second);
            EXPECT_EQ(prompts, wanted);
            // A fork's worktree is made whole or not at all: never left half-made.
            if (item["forkFrom"].is_string() && item["worktreeName"].is_string() && !pending) {
                auto dir = item["cwd"].get<std::string>();
                auto said = [&](std::vector<std::string> args) {
                    try {
                        return git_out(dir, std::move(args));
                    } catch (std::runtime_error const& e) {
                        return std::string(e.what());
                    }
                };
                EXPECT_EQ(said({ "rev-parse", "--show-toplevel" }), dir + "\n") << started.err;
                EXPECT_EQ(said({ "status", "--porcelain", "--untracked-files=no" }), "") << started.err;
            }
            // Until its worktree is made, a fork into one waits for it, never
            // moved to the main checkout.
            if (id == FORK && op.fork_first_prompt) {
                EXPECT_TRUE(item["worktreeName"].is_string()) << item;
                EXPECT_EQ(item["cwd"], w.worktree(item["worktreeName"].is_string() ? item["worktreeName"].get<std::string>() : "").string())
                    << item;
            }
            if (item["worktreeName"].is_string() && !pending) {
                EXPECT_TRUE(fs::is_directory(w.worktree(item["worktreeName"].get<std::string>())));
            }
            // Its log says what the list says: a list made again gives it
            // the same worktree.
            if (auto recorded = recorded_worktree(w, id)) {
                EXPECT_EQ(*recorded, item["worktreeName"]) << item;
            }
        } else {
            // Gone whole: nothing of it left where Tolk keeps a session.
            EXPECT_EQ(leftovers_of(w, id), std::vector<std::string> {});
        }
    }
    for (auto const& id : making)
        if (!listed.contains(id))
            cut_short = true;
    if (mended) {
        std::vector<std::string> prompts;
        for (auto const* id : { HERE, TREE, FORK })
            if (listed.contains(id))
                prompts.push_back(OpsFixture::request("send_msg",
                    { { "sessionId", id }, { "prompt", "Go on" }, { "attachmentPaths", J::array() }, { "harness", "claude_code" },
                        { "model", "sonnet" }, { "effort", nullptr }, { "permissionMode", "manual" }, { "fast", false },
                        { "cwd", w.repo.string() }, { "branch", nullptr }, { "useWorktree", false }, { "worktreeName", nullptr },
                        { "isNewSession", false } }));
        auto prompted = run_invoke(*w.home, prompts, { .flags = { "--no-startup" }, .env = env });
        ASSERT_EQ(prompted.replies.size(), prompts.size()) << prompted.err;
        for (auto const& answer : prompted.replies)
            EXPECT_TRUE(J::parse(answer).contains("ok")) << "a kept session takes no prompt: " << answer;
    }
    // The fork's next prompt makes its worktree and is answered there.
    if (op.fork_first_prompt && listed.contains(FORK)) {
        {
            Live live(w.env(), w.home->path() / "fork.err");
            live.send("send_msg", J::parse(replace_all(prompt_to(FORK, "Once more").dump(), "${REPO}", w.repo.string())));
            auto answer = live.reply(1);
            EXPECT_TRUE(answer.contains("ok")) << answer;
            if (answer.contains("ok")) {
                try {
                    (void)live.event("turn_completed", 1);
                } catch (std::runtime_error const& e) {
                    ADD_FAILURE() << e.what();
                }
            }
            live.finish();
        }
        end_agents(w);
        auto item = index_item(w, FORK);
        ASSERT_TRUE(item["worktreeName"].is_string()) << item;
        auto tree = w.worktree(item["worktreeName"].get<std::string>());
        EXPECT_EQ(item["cwd"], tree.string()) << item;
        EXPECT_TRUE(item["forkFrom"].is_null()) << item;
        EXPECT_EQ(read_file(tree / "README"), "hello\n") << read_file(w.home->path() / "fork.err");
        auto launched = J::parse(complete_lines(w.records / "launches.jsonl").back());
        EXPECT_EQ(launched["env"]["TOLK_SESSION_ID"], FORK);
        auto argv = launched["argv"].dump();
        // In the worktree, made by claude from the checkout, or worked in as it is.
        EXPECT_TRUE(launched["cwd"] == tree.string()
            || (launched["cwd"] == w.repo.string() && argv.find("\"-w\",\"" + item["worktreeName"].get<std::string>()) != std::string::npos))
            << launched;
    }
    if (cut_short) {
        auto notices = J::parse(started.replies.back());
        ASSERT_TRUE(notices.contains("ok")) << notices;
        EXPECT_TRUE(std::any_of(notices["ok"].begin(), notices["ok"].end(),
            [](J const& n) { return n.get<std::string>().find("was cut short") != std::string::npos; }))
            << notices;
    }
    // One owner to a worktree: the one that removes it with itself.
    std::map<std::string, std::string> owners;
    for (auto const& list : { active, archived })
        for (auto const& item : list["ok"])
            if (item["worktreeName"].is_string()) {
                auto [at, fresh] = owners.emplace(item["worktreeName"].get<std::string>(), item["sessionId"].get<std::string>());
                EXPECT_TRUE(fresh) << item["worktreeName"] << " is owned by " << at->second << " and " << item["sessionId"];
            }
    // The sessions the operation did not make or remove are still there.
    bool deletes = op.request && op.request->first == "delete_session";
    for (auto const* id : { HERE, TREE })
        if (!deletes || op.request->second["sessionId"] != id) {
            EXPECT_TRUE(listed.contains(id)) << id << " " << active;
        }

    // The user's files.
    EXPECT_EQ(read_file(w.repo / "notes.txt"), "the user's own\n");
    EXPECT_EQ(read_file(w.repo / "README"), "hello\n");
    if (op.removes != Removes::TreeWorktree) {
        EXPECT_EQ(read_file(w.worktree("wt1") / "draft.txt"), "the user's draft\n");
    }

    // No record of git's that a killed add left locked before it named its
    // worktree: no prune removes one, and the next add of the name takes another.
    for (auto const& entry : fs::directory_iterator(w.repo / ".git/worktrees", ec))
        if (fs::exists(entry.path() / "locked")) {
            EXPECT_TRUE(fs::exists(entry.path() / "gitdir")) << entry.path() << " " << started.err;
        }

    // A worktree made for a session that is gone is gone with it, branch
    // and all: its name is free for the next try.
    if (!listed.contains(FRESH)) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(w.worktree("wt2")))) << started.err << git_out(w.repo, { "worktree", "list", "--porcelain" });
        EXPECT_EQ(git_out(w.repo, { "branch", "--list", "worktree-wt2" }), "");
    }
}

// The world as it was before the first run, put back before each: the
// home keeps its path, so git's worktree records stay true.
void put_back(World const& w, fs::path const& pristine)
{
    for (auto const& entry : fs::directory_iterator(w.home->path()))
        fs::remove_all(entry.path());
    fs::copy(pristine, w.home->path(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

void walk_the_steps(Operation const& op)
{
    auto w = make_world();
    if (op.prepare)
        op.prepare(w);
    TempHome pristine;
    fs::copy(w.home->path(), pristine.path(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    for (char const* signal : { "KILL", "TERM" }) {
        int n = 1;
        for (; n <= MAX_STEPS; ++n) {
            put_back(w, pristine.path());
            std::string where = std::string(op.name) + ", SIG" + signal + " at call " + std::to_string(n);
            auto outcome = run_stopped(w, op, n, signal);
            if (!outcome.stopped && !outcome.answered)
                ADD_FAILURE() << "neither answered nor stopped";
            // What another process's read (which takes no lock) meets at
            // this step: an index, never a folder without one, which lists
            // no session at all.
            EXPECT_TRUE(fs::exists(w.tolk() / "sessions" / "index.json")) << where;
            check_next_start(w, op, where);
            if (::testing::Test::HasFailure()) {
                ADD_FAILURE() << "first failure: " << where << ", stopped at " << outcome.stopped.value_or("nothing") << "\n"
                              << read_file(w.home->path() / "stopped.err");
                return;
            }
            if (!outcome.stopped)
                break;
        }
        EXPECT_LE(n, MAX_STEPS) << op.name << " did not finish within " << MAX_STEPS << " calls";
        std::printf("[crash points] %s, SIG%s: stopped at %d calls, then finished\n", op.name, signal, n - 1);
    }
}

struct CrashPoints : ::testing::TestWithParam<std::size_t> {
    void SetUp() override { rt::init_process(); }
};

} // namespace

TEST_P(CrashPoints, EverySessionIsWholeOrGoneWholeAfterAStopAtEachStep)
{
    walk_the_steps(operations()[GetParam()]);
}

INSTANTIATE_TEST_SUITE_P(Operations, CrashPoints, ::testing::Range<std::size_t>(0, operations().size()),
    [](::testing::TestParamInfo<std::size_t> const& info) {
        std::string name;
        for (char c : std::string(operations()[info.param].name))
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

namespace {

using HalfMadeWorktrees = OpsFixture;

J new_session_in(fs::path const& repo, std::string const& id, std::string const& name)
{
    auto args = new_in_worktree();
    args["sessionId"] = id;
    args["cwd"] = repo.string();
    args["worktreeName"] = name;
    return args;
}

} // namespace

// Tolk killed, or quit, while its own `git worktree add` runs: the branch
// git made first is cleared with the rest, by the next start or by the next
// try of the name, and the name can be used again. A branch of that name
// the user made is theirs: it stays. 2026-12: the branch stayed, and the
// name was refused for good ("the branch 'worktree-…' already exists").
TEST_F(HalfMadeWorktrees, AWorktreeAddCutShortLeavesItsNameFreeAndAUsersBranchAlone)
{
    auto records = home->path() / "records";
    auto crash = home->path() / "crash";
    fs::create_directories(records);
    fs::create_directories(crash);
    std::vector<std::pair<std::string, std::string>> env { { "HOME", home->path().string() },
        { "PATH", agents_dir().string() + ":" + std::getenv("PATH") }, { "FAKE_RECORD_DIR", records.string() } };
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    // Stops Tolk at git's first call under `under`.
    auto cut_short = [&](std::string const& id, std::string const& name, char const* signal, fs::path const& under) {
        auto stopped = env;
        stopped.insert(stopped.end(), { { "LD_PRELOAD", fixtures_dir() + "/crash_at.so" }, { "CRASH_AT_N", "1" },
                                          { "CRASH_AT_SIGNAL", signal }, { "CRASH_AT_UNDER", under.string() },
                                          { "CRASH_AT_DIR", crash.string() }, { "CRASH_AT_PROGRAMS", "tolk-invoke:git" },
                                          { "ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0" } });
        {
            Live live(stopped, home->path() / "stopped.err");
            live.send("send_msg", new_session_in(repo, id, name));
            try {
                (void)live.reply(1);
            } catch (std::runtime_error const&) {
            }
            live.finish();
        }
        EXPECT_TRUE(fs::exists(crash / "fired")) << read_file(home->path() / "stopped.err");
        for (auto const& f : { "fired", "count", "calls" })
            fs::remove(crash / f);
    };
    auto branches = [&](std::string const& name) { return git_out(repo, { "branch", "--list", "worktree-" + name }); };

    struct Row {
        char const* name;
        char const* signal;
        bool restart; // the next start clears it, else the next try does
    };
    Row const rows[] = {
        { "a kill, then a restart", "KILL", true },
        { "a kill, then the next try", "KILL", false },
        { "Quit, then a restart", "TERM", true },
        { "Quit, then the next try", "TERM", false },
    };
    int n = 0;
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        std::string name = "cut" + std::to_string(++n);
        std::string id = "0190a5b2-7c1e-7000-8000-00000000f0" + std::to_string(10 + n);
        // git has made the branch once it writes the worktree's own folder.
        cut_short(id, name, row.signal, repo / ".git" / "worktrees");
        ASSERT_NE(branches(name), "") << "the stop came before git made the branch";
        std::vector<std::string> flags;
        if (row.restart)
            flags.push_back("--startup");
        Live again(env, home->path() / "again.err", false, flags);
        again.send("session_index_item", { { "sessionId", id } });
        // Quit lets git finish, and the session may have been made whole.
        if (again.reply(1)["ok"].is_null()) {
            again.send("send_msg", new_session_in(repo, id, name));
            auto answer = again.reply(2);
            EXPECT_TRUE(answer.contains("ok")) << answer;
        }
        again.finish();
        EXPECT_EQ(git_out(repo / ".claude/worktrees" / name, { "rev-parse", "--abbrev-ref", "HEAD" }), "worktree-" + name + "\n");
    }

    // Stopped before git made anything; then the user makes the branch.
    cut_short("0190a5b2-7c1e-7000-8000-00000000f099", "mine", "KILL", repo / ".git");
    ASSERT_EQ(branches("mine"), "");
    git_out(repo, { "branch", "worktree-mine" });
    auto started = run_invoke(*home, { request("send_msg", new_session_in(repo, "0190a5b2-7c1e-7000-8000-00000000f098", "mine")) },
        { .env = { { "PATH", agents_dir().string() + ":" + std::getenv("PATH") }, { "FAKE_RECORD_DIR", records.string() } } });
    EXPECT_EQ(reply(started)["err"], "the branch 'worktree-mine' already exists, so a worktree named 'mine' would reset it");
    EXPECT_EQ(branches("mine"), "  worktree-mine\n");
    for (auto const& line : complete_lines(records / "launches.jsonl")) {
        test::kill_if_ours(J::parse(line)["pid"].get<pid_t>(), "FAKE_RECORD_DIR=" + records.string());
    }
}

// Killed before claude could make the worktree of a new session or of a
// fork's first prompt: the note names a worktree nobody made. The user then
// makes one of that very shape (the path, the branch `worktree-NAME` from
// HEAD) with a file in it: the next start clears the cut-short session, and
// leaves the user's worktree, file and branch alone; the fork stays listed.
TEST_F(HalfMadeWorktrees, AUsersOwnWorktreeWhereClaudesWasToBeIsKept)
{
    auto records = home->path() / "records";
    auto crash = home->path() / "crash";
    fs::create_directories(records);
    fs::create_directories(crash);
    std::vector<std::pair<std::string, std::string>> env { { "PATH", agents_dir().string() + ":" + std::getenv("PATH") },
        { "FAKE_RECORD_DIR", records.string() } };
    auto with_home = env;
    with_home.emplace_back("HOME", home->path().string());
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    auto claude_prompt = [&](std::string const& id, std::string const& text, bool is_new, std::optional<std::string> tree) {
        return J { { "sessionId", id }, { "prompt", text }, { "attachmentPaths", J::array() }, { "harness", "claude_code" },
            { "model", "sonnet" }, { "effort", nullptr }, { "permissionMode", "manual" }, { "fast", false },
            { "cwd", repo.string() }, { "branch", nullptr }, { "useWorktree", tree.has_value() },
            { "worktreeName", tree ? J(*tree) : J(nullptr) }, { "isNewSession", is_new } };
    };
    // Stopped as it writes the project's exclude list, before claude starts.
    auto cut_short = [&](J const& args) {
        auto stopped = with_home;
        stopped.insert(stopped.end(), { { "LD_PRELOAD", fixtures_dir() + "/crash_at.so" }, { "CRASH_AT_N", "1" },
                                          { "CRASH_AT_SIGNAL", "KILL" }, { "CRASH_AT_UNDER", (repo / ".git" / "info").string() },
                                          { "CRASH_AT_DIR", crash.string() },
                                          { "ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0" } });
        {
            Live live(stopped, home->path() / "stopped.err");
            live.send("send_msg", args);
            try {
                (void)live.reply(1);
            } catch (std::runtime_error const&) {
            }
            live.finish();
        }
        EXPECT_TRUE(fs::exists(crash / "fired")) << read_file(home->path() / "stopped.err");
        for (auto const& f : { "fired", "count", "calls" })
            fs::remove(crash / f);
    };
    auto users_own = [&](std::string const& name) {
        auto tree = repo / ".claude/worktrees" / name;
        git_out(repo, { "worktree", "add", "-q", "-b", "worktree-" + name, tree.string() });
        write_file(tree / "mine.txt", "the user's\n");
    };

    constexpr char const* SOURCE = "0190a5b2-7c1e-7000-8000-00000000f201";
    constexpr char const* FORKED = "0190a5b2-7c1e-7000-8000-00000000f202";
    constexpr char const* FRESH_ONE = "0190a5b2-7c1e-7000-8000-00000000f203";
    J forked;
    {
        Live live(with_home, home->path() / "made.err");
        live.send("send_msg", claude_prompt(SOURCE, "Add dark mode", true, std::nullopt));
        ASSERT_TRUE(live.reply(1).contains("ok"));
        (void)live.event("turn_completed", 1);
        live.send("fork_session", { { "sessionId", SOURCE }, { "forkId", FORKED }, { "worktree", true } });
        ASSERT_TRUE(live.reply(2).contains("ok"));
        live.send("session_index_item", { { "sessionId", FORKED } });
        forked = live.reply(3)["ok"];
        live.finish();
    }
    ASSERT_TRUE(forked["worktreeName"].is_string()) << forked;
    std::string fork_tree = forked["worktreeName"].get<std::string>();

    cut_short(claude_prompt(FRESH_ONE, "Start over", true, std::string("calm-red-owl")));
    cut_short(claude_prompt(FORKED, "Carry on", false, std::nullopt));
    ASSERT_FALSE(fs::exists(repo / ".claude/worktrees/calm-red-owl"));
    ASSERT_FALSE(fs::exists(repo / ".claude/worktrees" / fork_tree));
    users_own("calm-red-owl");
    users_own(fork_tree);

    auto started = run_invoke(*home, { request("session_index_item", { { "sessionId", FRESH_ONE } }),
                                         request("session_index_item", { { "sessionId", FORKED } }) },
        { .env = env });
    ASSERT_EQ(started.replies.size(), 2u) << started.err;
    EXPECT_TRUE(J::parse(started.replies[0])["ok"].is_null()) << started.replies[0];
    auto fork = J::parse(started.replies[1])["ok"];
    EXPECT_EQ(fork["worktreeName"], fork_tree) << fork;
    EXPECT_FALSE(fs::exists(home->tolk() / "making-sessions" / (std::string(FRESH_ONE) + ".json")));
    EXPECT_FALSE(fs::exists(home->tolk() / "making-sessions" / (std::string(FORKED) + ".json")));
    for (auto const& name : { std::string("calm-red-owl"), fork_tree }) {
        SCOPED_TRACE(name);
        EXPECT_EQ(read_file(repo / ".claude/worktrees" / name / "mine.txt"), "the user's\n") << started.err;
        EXPECT_EQ(git_out(repo, { "branch", "--list", "worktree-" + name }), "+ worktree-" + name + "\n");
    }
    for (auto const& line : complete_lines(records / "launches.jsonl")) {
        test::kill_if_ours(J::parse(line)["pid"].get<pid_t>(), "FAKE_RECORD_DIR=" + records.string());
    }
}

// A fork's first prompt cut short while claude's own `git worktree add`
// ran: killed at any of its steps (or its git children), git leaves its
// record unfinished, or the checkout short of its index, or its removal of
// what it made cut short. The next start clears each, the fork stays listed
// with its log as it was, and its next prompt makes the worktree whole. A
// worktree the user made in that place has none of git's marks and is
// kept, even one with no index. 2026-12: a record left with the zero HEAD
// and no gitdir was run in ("bad object HEAD"), and a user's worktree made
// with `--no-checkout` was removed with the user's file.
TEST_F(HalfMadeWorktrees, AClaudeWorktreeAddKilledAtAnyStepIsClearedAndAUsersOwnIsKept)
{
    auto records = home->path() / "records";
    auto crash = home->path() / "crash";
    fs::create_directories(records);
    fs::create_directories(crash);
    std::vector<std::pair<std::string, std::string>> env { { "PATH", agents_dir().string() + ":" + std::getenv("PATH") },
        { "FAKE_RECORD_DIR", records.string() } };
    auto with_home = env;
    with_home.emplace_back("HOME", home->path().string());
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    auto prompt = [&](std::string const& id, std::string const& text, bool is_new) {
        return J { { "sessionId", id }, { "prompt", text }, { "attachmentPaths", J::array() }, { "harness", "claude_code" },
            { "model", "sonnet" }, { "effort", nullptr }, { "permissionMode", "manual" }, { "fast", false },
            { "cwd", repo.string() }, { "branch", nullptr }, { "useWorktree", false }, { "worktreeName", nullptr },
            { "isNewSession", is_new } };
    };
    auto end_agents = [&] {
        for (auto const& line : complete_lines(records / "launches.jsonl"))
            test::kill_if_ours(J::parse(line)["pid"].get<pid_t>(), "FAKE_RECORD_DIR=" + records.string());
    };
    constexpr char const* SOURCE = "0190a5b2-7c1e-7000-8000-00000000f301";
    {
        Live live(with_home, home->path() / "made.err");
        live.send("send_msg", prompt(SOURCE, "Add dark mode", true));
        ASSERT_TRUE(live.reply(1).contains("ok"));
        (void)live.event("turn_completed", 1);
        live.finish();
    }
    end_agents();

    // What is left in the worktree `tree`, whose record git names `record`.
    using Leave = std::function<void(fs::path const& tree, fs::path const& record)>;
    auto claudes_add = [&](fs::path const& tree) {
        git_out(repo, { "worktree", "add", "-q", "-B", "worktree-" + tree.filename().string(), tree.string(), "HEAD" });
    };
    // Killed before it wrote gitdir: its branch made, its record only locked.
    auto before_gitdir = [&](fs::path const& tree, fs::path const& record, bool folder) {
        git_out(repo, { "branch", "worktree-" + tree.filename().string(), "HEAD" });
        fs::create_directories(record);
        write_file(record / "locked", "initializing\n");
        if (folder)
            fs::create_directories(tree);
    };
    auto elsewhere = home->path() / "elsewhere";
    struct Row {
        char const* name;
        Leave leave;
        // The user's own: this file of theirs is kept, and the worktree with it.
        char const* kept = nullptr;
        char const* text = nullptr;
        // The user's own record of that name (a worktree elsewhere, locked): kept.
        bool users_record = false;
    };
    Row const rows[] = {
        { "its HEAD not set yet, the failed add's removal cut short past gitdir",
            [&](fs::path const& tree, fs::path const& record) {
                claudes_add(tree);
                for (auto const& entry : fs::directory_iterator(record))
                    fs::remove_all(entry.path());
                write_file(record / "HEAD", std::string(40, '0') + "\n");
                write_file(record / "commondir", "../..\n");
                fs::remove(tree / "README");
            } },
        { "its checkout killed before the index, git's lock of it left",
            [&](fs::path const& tree, fs::path const& record) {
                claudes_add(tree);
                fs::rename(record / "index", record / "index.lock");
            } },
        { "its checkout killed before it wrote a file",
            [&](fs::path const& tree, fs::path const& record) {
                claudes_add(tree);
                fs::remove(record / "index");
                fs::remove(tree / "README");
            } },
        { "the failed add's removal cut short after the folder's link",
            [&](fs::path const& tree, fs::path const& record) {
                claudes_add(tree);
                fs::remove_all(record);
                fs::remove(tree / ".git");
            } },
        { "the user's own, with a file",
            [&](fs::path const& tree, fs::path const&) {
                git_out(repo, { "worktree", "add", "-q", "-b", "worktree-" + tree.filename().string(), tree.string() });
                write_file(tree / "mine.txt", "the user's\n");
            },
            "mine.txt", "the user's\n" },
        { "the user's own with no checkout, with a file",
            [&](fs::path const& tree, fs::path const&) {
                git_out(repo,
                    { "worktree", "add", "-q", "--no-checkout", "-b", "worktree-" + tree.filename().string(), tree.string() });
                write_file(tree / "mine.txt", "the user's\n");
            },
            "mine.txt", "the user's\n" },
        { "the user's own with no checkout, with the README changed",
            [&](fs::path const& tree, fs::path const&) {
                git_out(repo,
                    { "worktree", "add", "-q", "--no-checkout", "-b", "worktree-" + tree.filename().string(), tree.string() });
                write_file(tree / "README", "hello, the user's\n");
            },
            "README", "hello, the user's\n" },
        { "made and locked by claude, then a file written there",
            [&](fs::path const& tree, fs::path const&) {
                claudes_add(tree);
                // The pid of a claude that has ended.
                pid_t gone = ::fork();
                if (gone == 0)
                    ::_exit(0);
                ::waitpid(gone, nullptr, 0);
                git_out(repo, { "worktree", "lock", "--reason",
                                  "claude session " + tree.filename().string() + " (pid " + std::to_string(gone) + " start 1)",
                                  tree.string() });
                write_file(tree / "answer.txt", "the agent's\n");
            },
            "answer.txt", "the agent's\n" },
        { "killed before it wrote gitdir, its folder made",
            [&](fs::path const& tree, fs::path const& record) { before_gitdir(tree, record, true); } },
        { "killed before it wrote gitdir or made its folder",
            [&](fs::path const& tree, fs::path const& record) { before_gitdir(tree, record, false); } },
        { "the user's locked record of that name, for a worktree elsewhere",
            [&](fs::path const& tree, fs::path const&) {
                auto theirs = elsewhere / tree.filename();
                git_out(repo, { "worktree", "add", "-q", "-b", "theirs-" + tree.filename().string(), theirs.string() });
                git_out(repo, { "worktree", "lock", "--reason", "on a stick", theirs.string() });
            },
            nullptr, nullptr, true },
        { "the user's own folder, no worktree",
            [&](fs::path const& tree, fs::path const&) {
                fs::create_directories(tree);
                write_file(tree / "README", "hello\n");
                write_file(tree / "mine.txt", "the user's\n");
            },
            "mine.txt", "the user's\n" },
    };
    int n = 0;
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        std::string forked = "0190a5b2-7c1e-7000-8000-00000000f3" + std::to_string(10 + ++n);
        J item;
        {
            Live live(with_home, home->path() / "fork.err");
            live.send("fork_session", { { "sessionId", SOURCE }, { "forkId", forked }, { "worktree", true } });
            ASSERT_TRUE(live.reply(1).contains("ok"));
            live.send("session_index_item", { { "sessionId", forked } });
            item = live.reply(2)["ok"];
            live.finish();
        }
        ASSERT_TRUE(item["worktreeName"].is_string()) << item;
        std::string name = item["worktreeName"].get<std::string>();
        auto tree = repo / ".claude/worktrees" / name;

        // Stopped as it writes the project's exclude list, before claude
        // starts: a list that has the line already is not written.
        fs::remove(repo / ".git/info/exclude");
        auto stopped = with_home;
        stopped.insert(stopped.end(), { { "LD_PRELOAD", fixtures_dir() + "/crash_at.so" }, { "CRASH_AT_N", "1" },
                                          { "CRASH_AT_SIGNAL", "KILL" }, { "CRASH_AT_UNDER", (repo / ".git" / "info").string() },
                                          { "CRASH_AT_DIR", crash.string() },
                                          { "ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0" } });
        {
            Live live(stopped, home->path() / "stopped.err");
            live.send("send_msg", prompt(forked, "Carry on", false));
            try {
                (void)live.reply(1);
            } catch (std::runtime_error const&) {
            }
            live.finish();
        }
        ASSERT_TRUE(fs::exists(crash / "fired")) << read_file(home->path() / "stopped.err");
        for (auto const& f : { "fired", "count", "calls" })
            fs::remove(crash / f);
        ASSERT_FALSE(fs::exists(tree));
        row.leave(tree, repo / ".git/worktrees" / name);
        auto log = read_file(log_of(forked));

        auto started = run_invoke(*home, { request("session_index_item", { { "sessionId", forked } }) }, { .env = env });
        ASSERT_EQ(started.replies.size(), 1u) << started.err;
        auto after = J::parse(started.replies[0])["ok"];
        EXPECT_EQ(after["worktreeName"], name) << after;
        EXPECT_EQ(after["cwd"], tree.string()) << after;
        EXPECT_EQ(read_file(log_of(forked)), log);
        EXPECT_FALSE(fs::exists(tolk() / "making-sessions" / (forked + ".json")));
        if (row.kept) {
            EXPECT_TRUE(fs::exists(tree / row.kept) && read_file(tree / row.kept) == row.text) << started.err;
            continue;
        }
        EXPECT_FALSE(fs::exists(fs::symlink_status(tree))) << started.err;
        // The next prompt makes it again, whole, and is answered there.
        {
            Live live(with_home, home->path() / "again.err");
            live.send("send_msg", prompt(forked, "Once more", false));
            auto answer = live.reply(1);
            EXPECT_TRUE(answer.contains("ok")) << answer;
            if (answer.contains("ok"))
                (void)live.event("turn_completed", 1);
            live.finish();
        }
        end_agents();
        auto said = [&](std::vector<std::string> args) {
            try {
                return git_out(tree, std::move(args));
            } catch (std::runtime_error const& e) {
                return std::string(e.what());
            }
        };
        EXPECT_TRUE(fs::exists(tree / "README") && read_file(tree / "README") == "hello\n");
        EXPECT_EQ(said({ "rev-parse", "--show-toplevel" }), tree.string() + "\n");
        EXPECT_EQ(said({ "status", "--porcelain", "--untracked-files=no" }), "");
        // git's record of it takes its name, unless the user's has it.
        auto record = repo / ".git/worktrees" / name;
        EXPECT_EQ(said({ "rev-parse", "--path-format=absolute", "--git-dir" }),
            (row.users_record ? fs::path(record.string() + "1") : record).string() + "\n");
        if (row.users_record) {
            EXPECT_EQ(read_file(record / "locked"), "on a stick\n");
            EXPECT_EQ(read_file(record / "gitdir"), (elsewhere / name / ".git").string() + "\n");
        }
    }
    end_agents();
}

namespace {

// The live processes whose environment holds every one of `marks`.
std::vector<pid_t> processes_holding(std::vector<std::string> const& marks)
{
    std::vector<pid_t> out;
    std::error_code ec;
    for (auto const& entry : fs::directory_iterator("/proc", ec)) {
        auto name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit))
            continue;
        auto env = environ_of(entry.path().string());
        if (std::all_of(marks.begin(), marks.end(), [&](std::string const& m) { return std::find(env.begin(), env.end(), m) != env.end(); }))
            out.push_back(pid_t(std::stol(name)));
    }
    return out;
}

} // namespace

// Tolk killed while the claude it started still makes its worktree (its
// git's checkout held by a slow filter, as a large or LFS checkout is):
// claude and its git live on with parent 1. The next start ends them
// before it decides what is half-made, so nothing writes in the worktree
// after it, and the worktree is made whole by the next prompt; the agent
// another back end runs is left alone. 2026-12: they ran on through the
// next start, which removed the worktree from under them.
TEST_F(HalfMadeWorktrees, AnAgentStillMakingItsWorktreeWhenItsTolkIsKilledIsEndedBeforeTheNextStart)
{
    auto records = home->path() / "records";
    fs::create_directories(records);
    std::string record_mark = "FAKE_RECORD_DIR=" + records.string();
    std::vector<std::pair<std::string, std::string>> env { { "PATH", agents_dir().string() + ":" + std::getenv("PATH") },
        { "FAKE_RECORD_DIR", records.string() } };
    auto with_home = env;
    with_home.emplace_back("HOME", home->path().string());
    // The checkout of README waits for the gate.
    auto held = records / "smudging";
    auto gate = records / "gate-smudge";
    git_out(repo, { "config", "filter.gate.smudge",
                      "touch '" + held.string() + "'; while [ ! -e '" + gate.string() + "' ]; do sleep 0.02; done; cat" });
    write_file(repo / ".git/info/attributes", "README filter=gate\n");
    auto prompt = [&](std::string const& id, std::string const& text, bool is_new, std::optional<std::string> tree) {
        return J { { "sessionId", id }, { "prompt", text }, { "attachmentPaths", J::array() }, { "harness", "claude_code" },
            { "model", "sonnet" }, { "effort", nullptr }, { "permissionMode", "manual" }, { "fast", false },
            { "cwd", repo.string() }, { "branch", nullptr }, { "useWorktree", tree.has_value() },
            { "worktreeName", tree ? J(*tree) : J(nullptr) }, { "isNewSession", is_new } };
    };
    auto end_agents = [&] {
        for (auto const& line : complete_lines(records / "launches.jsonl"))
            test::kill_if_ours(J::parse(line)["pid"].get<pid_t>(), record_mark);
    };
    auto agent_of = [&](std::string const& id) {
        pid_t pid = 0;
        for (auto const& line : complete_lines(records / "launches.jsonl"))
            if (J::parse(line)["env"]["TOLK_SESSION_ID"] == id)
                pid = J::parse(line)["pid"].get<pid_t>();
        return pid;
    };

    // Another back end on the home runs a session's agent throughout.
    constexpr char const* SOURCE = "0190a5b2-7c1e-7000-8000-00000000f401";
    Live other(with_home, home->path() / "other.err");
    other.send("send_msg", prompt(SOURCE, "Add dark mode", true, std::nullopt));
    ASSERT_TRUE(other.reply(1).contains("ok"));
    (void)other.event("turn_completed", 1);
    pid_t others_agent = agent_of(SOURCE);
    ASSERT_NE(others_agent, 0);

    struct Row {
        char const* name;
        char const* id;
        bool fork;         // a fork's first prompt, else a new session
        bool tolk_makes;   // Tolk's own git makes it (for Codex), else claude's
    };
    Row const rows[] = {
        { "a fork's first prompt", "0190a5b2-7c1e-7000-8000-00000000f411", true, false },
        { "a new session", "0190a5b2-7c1e-7000-8000-00000000f412", false, false },
        { "a new session in a worktree Tolk makes", "0190a5b2-7c1e-7000-8000-00000000f413", false, true },
    };
    // What the killed Tolk left running: all but the other back end and its agent.
    auto left_running = [&] {
        std::vector<pid_t> out;
        for (auto pid : processes_holding({ record_mark }))
            if (pid != other.pid() && pid != ::getpid()) {
                auto env = environ_of("/proc/" + std::to_string(pid));
                if (std::find(env.begin(), env.end(), "TOLK_SESSION_ID=" + std::string(SOURCE)) == env.end())
                    out.push_back(pid);
            }
        return out;
    };
    int sent = 1;
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        std::string id = row.id;
        std::string name = row.fork ? std::string() : row.tolk_makes ? "slow-tolk" : "slow-new";
        fs::remove(held);
        fs::remove(gate);
        if (row.fork) {
            other.send("fork_session", { { "sessionId", SOURCE }, { "forkId", id }, { "worktree", true } });
            ASSERT_TRUE(other.reply(++sent).contains("ok"));
            other.send("session_index_item", { { "sessionId", id } });
            auto item = other.reply(++sent)["ok"];
            ASSERT_TRUE(item["worktreeName"].is_string()) << item;
            name = item["worktreeName"].get<std::string>();
        }
        auto tree = repo / ".claude/worktrees" / name;
        auto first = [&] {
            auto args = prompt(id, row.fork ? "Carry on" : "Start over", !row.fork,
                row.fork ? std::nullopt : std::optional<std::string>(name));
            if (row.tolk_makes) {
                args["harness"] = "codex";
                args["model"] = "gpt-6-sol";
            }
            return args;
        };
        {
            Live killed(with_home, home->path() / "killed.err");
            killed.send("send_msg", first());
            auto until = std::chrono::steady_clock::now() + EVENT_WAIT;
            while (!fs::exists(held) && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ASSERT_TRUE(fs::exists(held)) << read_file(home->path() / "killed.err");
            ::kill(killed.pid(), SIGKILL);
            killed.finish();
        }
        ASSERT_FALSE(left_running().empty()) << "nothing outlived its Tolk";

        auto started = run_invoke(*home,
            { request("session_index_item", { { "sessionId", id } }), request("take_list_rebuilt", J::object()) }, { .env = env });
        ASSERT_EQ(started.replies.size(), 2u) << started.err;
        EXPECT_EQ(left_running(), std::vector<pid_t> {}) << "what the killed Tolk started still runs\n" << started.err;
        // Nothing held back writes on after the start.
        write_file(gate, "");
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!left_running().empty() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        auto item = J::parse(started.replies[0])["ok"];
        if (row.fork) {
            // Still waiting for its worktree, which is made again.
            EXPECT_EQ(item["worktreeName"], name) << item;
            EXPECT_EQ(item["cwd"], tree.string()) << item;
        }
        EXPECT_FALSE(fs::exists(fs::symlink_status(tree))) << started.err;
        EXPECT_FALSE(fs::exists(fs::symlink_status(repo / ".git/worktrees" / name))) << started.err;
        EXPECT_EQ(git_out(repo, { "branch", "--list", "worktree-" + name }), "") << started.err;
        if (!row.fork) {
            // Its first prompt was in, but nothing ran it: gone whole, and said.
            EXPECT_TRUE(item.is_null()) << "a session cut short before its worktree was made stays listed: " << item;
            EXPECT_FALSE(fs::exists(log_of(id)));
            auto notices = J::parse(started.replies[1]);
            if (!row.tolk_makes) // listed only once its worktree is made
                EXPECT_NE(notices.dump().find("The new session \\\"Start over\\\" was cut short before its worktree was made"),
                std::string::npos)
                << notices;
        }

        // The next prompt makes it whole, and is answered there.
        {
            Live again(with_home, home->path() / "again.err");
            again.send("send_msg", row.fork ? prompt(id, "Once more", false, std::nullopt) : first());
            auto answer = again.reply(1);
            EXPECT_TRUE(answer.contains("ok")) << answer << read_file(home->path() / "again.err");
            if (answer.contains("ok"))
                (void)again.event("turn_completed", 1);
            again.finish();
        }
        auto said = [&](std::vector<std::string> args) {
            try {
                return git_out(tree, std::move(args));
            } catch (std::runtime_error const& e) {
                return std::string(e.what());
            }
        };
        EXPECT_TRUE(fs::exists(tree / "README") && read_file(tree / "README") == "hello\n");
        EXPECT_EQ(said({ "rev-parse", "--show-toplevel" }), tree.string() + "\n");
        EXPECT_EQ(said({ "rev-parse", "--path-format=absolute", "--git-dir" }), (repo / ".git/worktrees" / name).string() + "\n");
        EXPECT_EQ(said({ "status", "--porcelain", "--untracked-files=no" }), "");
        for (auto const& line : complete_lines(records / "launches.jsonl"))
            if (J::parse(line)["env"]["TOLK_SESSION_ID"] == id)
                test::kill_if_ours(J::parse(line)["pid"].get<pid_t>(), record_mark);
        EXPECT_EQ(::kill(others_agent, 0), 0) << "the other back end's agent was ended";
    }
    other.send("session_index_item", { { "sessionId", SOURCE } });
    EXPECT_TRUE(other.reply(++sent)["ok"].is_object());
    other.finish();
    end_agents();
}
