#pragma once
// A session's life as a seeded random walk: two tolk-invoke on one home,
// real git repositories, the fake agents. Each step is one operation of the
// table below, sent to either process; after it the home is checked against
// a model of what the user did. An operation is a row: the sessions it
// applies to, what it does, and what the model learns from it; a new
// operation or stored field joins as a row and a check.
#include "live_invoke.h"
#include "ops_support.h"
#include "store/home.h"
#include "support/proc.h"

#include <array>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <sys/file.h>

namespace tolk::test::walk {

using J = nlohmann::json;

// One step as a replayable line: "op slot=N proc=P arg=A".
struct Step {
    std::string op;
    int slot = -1; // the session's number in the model, -1 for none
    int proc = 0;
    std::uint32_t arg = 0;
};

inline std::string step_text(Step const& s)
{
    return s.op + " slot=" + std::to_string(s.slot) + " proc=" + std::to_string(s.proc) + " arg=" + std::to_string(s.arg);
}

inline std::optional<Step> parse_step(std::string const& line)
{
    std::istringstream in(line);
    Step s;
    if (!(in >> s.op) || s.op.empty() || s.op[0] == '#')
        return std::nullopt;
    std::string word;
    while (in >> word) {
        auto eq = word.find('=');
        if (eq == std::string::npos)
            continue;
        auto key = word.substr(0, eq);
        auto value = word.substr(eq + 1);
        if (key == "slot")
            s.slot = std::stoi(value);
        else if (key == "proc")
            s.proc = std::stoi(value);
        else if (key == "arg")
            s.arg = static_cast<std::uint32_t>(std::stoul(value));
    }
    return s;
}

struct Fault {
    std::string kind; // what broke, the same words for the same fault
    std::size_t step; // 1-based
    std::string detail;
};

// A session as the user left it.
struct Sess {
    std::string id;
    std::string harness; // wire name
    std::string folder;  // where its agent works
    std::optional<std::string> worktree; // the worktree it owns
    std::optional<std::string> forkFrom;
    std::string model;
    std::string mode = "manual";
    std::optional<std::string> effort;
    bool archived = false;
    bool pinned = false;
    bool deleted = false;
    // A delete or fork a kill cut short: whole or gone whole, seen at the
    // next look.
    bool uncertain = false;
    std::string placeholder; // the first prompt's title
    std::optional<std::string> title; // once a title other than the placeholder was seen
    std::vector<int> prompts; // prompt numbers that must reach its log, in order
    // The conversation a restart must go on with ("" not known yet), and
    // the ones the user cleared, never to come back.
    std::string conversation;
    std::set<std::string> cleared;
    bool launched = false;
};

// A tolk-invoke of the walk.
struct Proc {
    std::unique_ptr<Live> live;
    int sent = 0;
    int starts = 0;
};

inline std::string uuid_for(int n)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "0190a5b2-7c1e-7000-8000-%012d", n);
    return buf;
}

inline bool alive(pid_t pid)
{
    auto text = read_proc("/proc/" + std::to_string(pid) + "/stat");
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' && text[close + 2] != 'X';
}

inline pid_t parent_of(pid_t pid)
{
    auto stat = read_proc("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size())
        return 0;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    return parent;
}

// Whether `pid` is `ancestor` or runs under it (an agent's launcher may
// stand between).
inline bool descends_from(pid_t pid, pid_t ancestor)
{
    for (int depth = 0; pid > 1 && depth < 8; ++depth) {
        if (pid == ancestor)
            return true;
        pid = parent_of(pid);
    }
    return false;
}

inline std::string err_of(J const& reply)
{
    if (!reply.contains("err"))
        return "";
    return reply["err"].is_string() ? reply["err"].get<std::string>() : reply["err"].dump();
}

constexpr char const* ELSEWHERE = "this session is running in another Tolk process";

class World;

struct Op {
    char const* name;
    int weight;
    // The sessions the operation applies to; {-1} for one that needs none,
    // empty when it cannot run now.
    std::vector<int> (*targets)(World&);
    void (*act)(World&, Step const&);
};

std::vector<Op> const& operations();

class World {
public:
    TempHome home;
    fs::path repo;
    fs::path records;
    std::vector<std::pair<std::string, std::string>> env;
    std::array<Proc, 2> procs;
    std::vector<Sess> sessions;
    std::map<fs::path, std::string> files; // what the user wrote, and must find again
    std::vector<Step> steps;
    std::vector<long> took; // ms per step
    std::vector<Fault> faults;
    std::set<std::string> kinds;
    std::mt19937 rng;
    int prompt_no = 0;
    int file_no = 0;
    int id_no = 0;
    // The agents new sessions take turns with: claude, codex, and pi when 3.
    int harnesses = 3;
    std::uint32_t seed = 0;
    // Steps of a replayed script that no longer apply here (the replay went
    // otherwise than the walk it came from), by their index, and why.
    std::map<std::size_t, std::string> skipped;
    // Where each fault's evidence goes (TOLK_WALK_OUT), and how many were kept.
    std::optional<fs::path> evidence_root;
    int evidence_kept = 0;

    World(std::uint32_t seed, int harnesses) : rng(seed), harnesses(harnesses), seed(seed)
    {
        if (auto const* out = std::getenv("TOLK_WALK_OUT"); out && *out)
            evidence_root = fs::path(out) / ("evidence-" + std::to_string(seed) + "-" + home.path().filename().string());
        repo = fs::canonical(home.path()) / "repo";
        fs::create_directories(repo);
        git_out(repo, { "init", "-q", "-b", "main" });
        write_file(repo / "README", "hello\n");
        git_out(repo, { "add", "README" });
        git_out(repo, { "commit", "-q", "-m", "first" });
        records = home.path() / "records";
        fs::create_directories(records);
        env = {
            { "HOME", home.path().string() },
            { "PATH", agents_dir().string() + ":" + std::getenv("PATH") },
            { "FAKE_RECORD_DIR", records.string() },
            { "FAKE_PI_MODE", "turns" },
            { "FAKE_PI_DIALECT", "settles" },
            // Every prompt's run ends by itself.
            { "FAKE_PI_RUN", "bytes" },
            { "GIT_AUTHOR_NAME", "t" },
            { "GIT_AUTHOR_EMAIL", "t@t" },
            { "GIT_COMMITTER_NAME", "t" },
            { "GIT_COMMITTER_EMAIL", "t@t" },
        };
        for (int p = 0; p < 2; ++p)
            start(p);
    }

    ~World()
    {
        for (auto& p : procs)
            if (p.live)
                p.live->finish();
        for (auto pid : agent_pids_all())
            kill_if_ours(pid, "FAKE_RECORD_DIR=" + records.string());
    }

    fs::path sessions_dir() const { return home.tolk() / "sessions"; }
    fs::path log_of(std::string const& id) const { return sessions_dir() / (id + ".jsonl"); }

    void start(int p)
    {
        auto& proc = procs[p];
        proc.live = std::make_unique<Live>(env, records / ("driver-" + std::to_string(p) + "-" + std::to_string(proc.starts++) + ".err"),
            true, std::vector<std::string> { "--startup" });
        proc.sent = 0;
    }

    void fault(std::string kind, std::string detail)
    {
        if (!kinds.insert(kind).second)
            return;
        faults.push_back({ std::move(kind), steps.size(), std::move(detail) });
        keep_evidence(faults.back());
    }

    // What a rare fault leaves to read afterwards, taken the moment it is
    // seen, before anything moves on: the home's store (the index, its
    // count, the set-aside logs, the claims, the notes), the drivers'
    // stderr and the agents' records, every line each process answered,
    // and who holds which lock. The first few faults of a walk only.
    void keep_evidence(Fault const& f);

    // One request and its answer; a process that gives none is a fault.
    J call(int p, std::string const& cmd, J args, std::chrono::seconds limit = EVENT_WAIT)
    {
        auto& proc = procs[p];
        try {
            proc.live->send(cmd, std::move(args));
            return proc.live->reply(++proc.sent, limit);
        } catch (std::exception const& e) {
            fault("no answer to " + cmd, std::string(e.what()).substr(0, 600));
            return J { { "err", "no answer" } };
        }
    }

    pid_t pid_of(int p) const { return procs[p].live->pid(); }

    // ---- what the home holds

    std::vector<J> launches() const
    {
        std::vector<J> out;
        if (fs::exists(records / "launches.jsonl"))
            for (auto const& line : text_lines(records / "launches.jsonl"))
                out.push_back(J::parse(line));
        return out;
    }

    std::vector<pid_t> agent_pids_all() const
    {
        std::vector<pid_t> out;
        for (auto const& l : launches())
            out.push_back(l["pid"].get<pid_t>());
        return out;
    }

    std::vector<J> launches_of(std::string const& id) const
    {
        std::vector<J> out;
        for (auto const& l : launches())
            if (l["env"]["TOLK_SESSION_ID"] == id)
                out.push_back(l);
        return out;
    }

    std::vector<pid_t> live_agents(std::string const& id) const
    {
        std::vector<pid_t> out;
        for (auto const& l : launches_of(id))
            if (alive(l["pid"].get<pid_t>()))
                out.push_back(l["pid"].get<pid_t>());
        return out;
    }

    std::optional<pid_t> claim_holder(std::string const& id) const
    {
        return store::flock_holder(home.tolk() / "running" / (id + ".lock"));
    }

    // The process of the walk that runs the session's agent, if one does.
    std::optional<int> owner_of(std::string const& id) const
    {
        auto holder = claim_holder(id);
        if (!holder)
            return std::nullopt;
        for (int p = 0; p < 2; ++p)
            if (procs[p].live && pid_of(p) == *holder)
                return p;
        // The claim is held by the agent itself for its process: look at
        // whose child it is.
        for (auto const& l : launches_of(id)) {
            auto pid = l["pid"].get<pid_t>();
            if (pid != *holder || !alive(pid))
                continue;
            for (int p = 0; p < 2; ++p)
                if (procs[p].live && descends_from(pid, pid_of(p)))
                    return p;
        }
        return std::nullopt;
    }

    // The prompt numbers of a session's log, in its order.
    std::vector<int> logged_prompts(std::string const& id) const
    {
        std::vector<int> out;
        for (auto const& line : complete_lines(log_of(id))) {
            if (line.find("\"user_message\"") == std::string::npos)
                continue;
            auto e = J::parse(line, nullptr, false);
            if (e.is_discarded() || e["payload"]["type"] != "user_message")
                continue;
            auto text = e["payload"]["text"].get<std::string>();
            if (text.rfind("walk prompt ", 0) == 0)
                out.push_back(std::stoi(text.substr(12)));
        }
        return out;
    }

    // The prompt numbers an agent read on its input, in its order.
    std::vector<int> received_prompts(pid_t agent) const
    {
        std::vector<int> out;
        auto file = records / ("stdin-" + std::to_string(agent) + ".jsonl");
        if (!fs::exists(file))
            return out;
        for (auto const& line : complete_lines(file)) {
            auto at = line.find("walk prompt ");
            while (at != std::string::npos) {
                out.push_back(std::atoi(line.c_str() + at + 12));
                at = line.find("walk prompt ", at + 1);
            }
        }
        return out;
    }

    J index_file() const
    {
        auto text = read_file(sessions_dir() / "index.json");
        auto parsed = J::parse(text, nullptr, false);
        return parsed.is_discarded() ? J::array() : parsed;
    }

    std::map<std::string, J> listed(int p)
    {
        std::map<std::string, J> out;
        for (bool archived : { false, true }) {
            auto answer = call(p, "list_session_index_items", { { "archived", archived } });
            if (!answer.contains("ok"))
                continue;
            for (auto item : answer["ok"]) {
                item["$list"] = archived;
                out[item["sessionId"].get<std::string>()] = item;
            }
        }
        return out;
    }

    J item_of(int p, std::string const& id)
    {
        auto answer = call(p, "session_index_item", { { "sessionId", id } });
        return answer.contains("ok") ? answer["ok"] : J();
    }

    int live_count() const
    {
        int n = 0;
        for (auto const& s : sessions)
            n += !s.deleted;
        return n;
    }

    // Waits for the session to be idle: every prompt it must hold is in its
    // log and no turn runs. What never came, or "" once it is so.
    std::string settle(Sess const& s, std::chrono::seconds limit = std::chrono::seconds(20))
    {
        auto until = std::chrono::steady_clock::now() + limit;
        std::string missing;
        for (;;) {
            auto logged = logged_prompts(s.id);
            std::set<int> have(logged.begin(), logged.end());
            bool all = std::all_of(s.prompts.begin(), s.prompts.end(), [&](int n) { return have.contains(n); });
            bool running = false;
            for (auto const& item : index_file())
                if (item.value("sessionId", "") == s.id && item.value("status", "") == "in_progress")
                    running = true;
            if (all && !running)
                return "";
            if (std::chrono::steady_clock::now() > until)
                return !all ? "a prompt never reached its log" : "a turn never ended";
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
    }

    // The same, a fault when it does not come.
    void settled(Sess const& s)
    {
        auto missing = settle(s);
        if (!missing.empty())
            fault(missing, "session " + s.id + " (" + s.harness + ") logged " + J(logged_prompts(s.id)).dump() + ", the user wrote "
                    + J(s.prompts).dump() + "; the index says " + index_status(s.id) + "; statuses told: " + statuses_told(s.id));
    }

    std::string statuses_told(std::string const& id)
    {
        std::string out;
        for (int p = 0; p < 2; ++p) {
            out += "process " + std::to_string(p) + ":";
            for (auto const& l : procs[p].live->lines())
                if (l.rfind("{\"event\":\"session_status\"", 0) == 0 && l.find(id) != std::string::npos)
                    out += " " + J::parse(l)["payload"].value("status", "");
            out += "; ";
        }
        return out;
    }

    std::string index_status(std::string const& id) const
    {
        for (auto const& item : index_file())
            if (item.value("sessionId", "") == id)
                return item.value("status", "idle");
        return "nothing";
    }

    void settle_all()
    {
        for (auto const& s : sessions)
            if (!s.deleted && !s.uncertain && !s.prompts.empty())
                settled(s);
    }

    // ---- the invariants

    void check();

    // The files under `dir` the user wrote, and may lose now.
    void forget_files_under(fs::path const& dir)
    {
        for (auto it = files.begin(); it != files.end();) {
            auto rel = it->first.lexically_relative(dir);
            if (!rel.empty() && *rel.begin() != "..")
                it = files.erase(it);
            else
                ++it;
        }
    }

    fs::path worktree_path(std::string const& name) const { return repo / ".claude" / "worktrees" / name; }

    // The sessions besides `owner` that work in its worktree without one of their own.
    std::vector<int> sharers(int owner)
    {
        std::vector<int> out;
        auto const& o = sessions[owner];
        if (!o.worktree)
            return out;
        auto tree = worktree_path(*o.worktree);
        for (int i = 0; i < static_cast<int>(sessions.size()); ++i) {
            auto const& s = sessions[i];
            if (i == owner || s.deleted || s.worktree)
                continue;
            auto rel = fs::path(s.folder).lexically_relative(tree);
            if (!rel.empty() && *rel.begin() != "..")
                out.push_back(i);
        }
        return out;
    }

    // The user removed `owner`'s worktree, and was shown what went: its
    // files may go, and the sessions left in it move to the repository.
    void worktree_gone(int owner)
    {
        auto tree = worktree_path(*sessions[owner].worktree);
        forget_files_under(tree);
        for (int i : sharers(owner))
            sessions[i].folder = repo.string();
        sessions[owner].worktree.reset();
        sessions[owner].folder = repo.string();
    }

    std::string next_prompt() { return "walk prompt " + std::to_string(++prompt_no); }

    // Whether an answer to a prompt is one the user could get: ok, or a
    // refusal naming the other process that runs the session.
    bool prompt_taken(Sess& s, J const& answer, std::string const& what)
    {
        if (answer.contains("ok"))
            return true;
        auto err = err_of(answer);
        if (err.find(ELSEWHERE) != std::string::npos)
            return false;
        fault("a prompt was refused", what + " to " + s.id + " (" + s.harness + ", in " + s.folder + "): " + err);
        return false;
    }

    // After a launch the step caused: the agent runs in the session's
    // folder, on its conversation, with its model.
    void check_launch(Sess& s, std::size_t launches_before)
    {
        auto all = launches_of(s.id);
        for (std::size_t i = launches_before; i < all.size(); ++i) {
            auto const& l = all[i];
            auto pid = l["pid"].get<pid_t>();
            std::vector<std::string> argv = l["argv"];
            auto after = [&](std::string const& flag) -> std::optional<std::string> {
                for (std::size_t k = 0; k + 1 < argv.size(); ++k)
                    if (argv[k] == flag)
                        return argv[k + 1];
                return std::nullopt;
            };
            if (s.harness == "claude_code") {
                if (auto resumed = after("--resume")) {
                    if (s.cleared.contains(*resumed))
                        fault("a cleared conversation came back",
                            s.id + " was launched with --resume " + *resumed + ", the conversation the user cleared");
                    else if (!s.conversation.empty() && *resumed != s.conversation && !after("--fork-session"))
                        fault("another conversation was resumed",
                            s.id + " was launched with --resume " + *resumed + ", its conversation is " + s.conversation);
                    if (!after("--fork-session"))
                        s.conversation = *resumed;
                } else if (auto fresh = after("--session-id")) {
                    if (s.launched && !s.conversation.empty() && s.cleared.empty())
                        fault("a conversation was started afresh",
                            s.id + " was launched with --session-id " + *fresh + ", its conversation " + s.conversation + " lost");
                    s.conversation = *fresh;
                }
                if (auto model = after("--model"); model && *model != s.model)
                    fault("the agent runs another model", s.id + " was launched with --model " + *model + ", the user left " + s.model);
            }
            // Where it works: a fake claude given -w goes into its worktree itself.
            std::string cwd = l["cwd"];
            bool worktree_flag = after("-w").has_value();
            if (alive(pid)) {
                std::error_code ec;
                auto now = fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec);
                if (!ec)
                    cwd = now.string();
            } else if (worktree_flag) {
                continue;
            }
            if (fs::path(cwd).lexically_normal() != fs::path(s.folder).lexically_normal())
                fault("the agent runs in another folder", s.id + " (" + s.harness + ") runs in " + cwd + ", its folder is " + s.folder);
            s.launched = true;
        }
    }

    // Sends a prompt of `s` (or two in one write) through `p`, taken by the
    // process that runs its agent; waits for its turns.
    void prompt(Sess& s, int p, int count = 1, std::optional<std::string> text = std::nullopt)
    {
        if (auto owner = owner_of(s.id); owner && *owner != p)
            p = *owner;
        std::vector<int> numbers;
        std::vector<std::pair<std::string, J>> requests;
        for (int i = 0; i < count; ++i) {
            auto words = text ? *text : next_prompt();
            if (!text)
                numbers.push_back(prompt_no);
            requests.emplace_back("send_msg", prompt_args(s, words, false));
        }
        auto before = launches_of(s.id).size();
        auto& proc = procs[p];
        int first = proc.sent + 1;
        try {
            proc.live->send_all(requests);
        } catch (std::exception const& e) {
            fault("no answer to send_msg", e.what());
            return;
        }
        proc.sent += count;
        bool all_taken = true;
        for (int i = 0; i < count; ++i) {
            J answer;
            try {
                answer = proc.live->reply(first + i);
            } catch (std::exception const& e) {
                fault("no answer to send_msg", std::string(e.what()).substr(0, 600));
                return;
            }
            if (prompt_taken(s, answer, text ? *text : "prompt " + std::to_string(numbers[i])) && !text)
                s.prompts.push_back(numbers[i]);
            else
                all_taken = false;
        }
        (void)all_taken;
        settled(s);
        check_launch(s, before);
    }

    J prompt_args(Sess const& s, std::string const& words, bool is_new, bool worktree = false)
    {
        return { { "sessionId", s.id }, { "prompt", words }, { "attachmentPaths", J::array() }, { "harness", s.harness },
            { "model", s.model }, { "effort", s.effort ? J(*s.effort) : J() }, { "permissionMode", s.mode }, { "fast", false },
            { "cwd", is_new ? repo.string() : s.folder }, { "branch", nullptr }, { "useWorktree", worktree },
            { "worktreeName", nullptr }, { "isNewSession", is_new } };
    }

    // The walk: `count` steps drawn from the seed, or the steps given.
    void walk(std::size_t count);
    void replay(std::vector<Step> const& script);
    void run(Step const& step);

    // The steps so far and the faults, as a replayable script.
    std::string report(std::uint32_t seed) const
    {
        std::string out = "# walk seed " + std::to_string(seed) + ": " + std::to_string(steps.size()) + " steps\n";
        out += "# replay: TOLK_WALK_HARNESSES=" + std::to_string(harnesses)
            + " TOLK_WALK_SCRIPT=<this file> build/tests/session/session_walk_test --gtest_filter=WalkReplay.* (or TOLK_WALK_SEED="
            + std::to_string(seed) + " TOLK_WALK_STEPS=" + std::to_string(steps.size()) + " in place of the script)\n";
        for (auto const& f : faults)
            out += "# fault at step " + std::to_string(f.step) + ": " + f.kind + ": " + f.detail + "\n";
        if (evidence_kept)
            out += "# evidence: " + evidence_root->string() + "\n";
        for (std::size_t i = 0; i < steps.size(); ++i) {
            out += step_text(steps[i]);
            if (auto why = skipped.find(i); why != skipped.end())
                out += "  # skipped: " + why->second;
            else if (i < took.size() && took[i] > 2000)
                out += "  # " + std::to_string(took[i]) + " ms";
            out += "\n";
        }
        return out;
    }
};

} // namespace tolk::test::walk
