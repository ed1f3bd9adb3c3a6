// A session's life as a seeded random walk over the back end's mutating
// operations (walk.h): two tolk-invoke on one home, each step sent to either.
// A failing walk prints its seed and steps; TOLK_WALK_SEED (with
// TOLK_WALK_STEPS) walks one seed again, TOLK_WALK_SCRIPT replays a printed
// script. With TOLK_WALK_OUT each fault's evidence is kept there as it is
// seen. bench/walk_seeds.py walks many seeds and prints its figures.
#include "walk.h"

#include <cstdlib>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace tolk;
using namespace tolk::test;
using namespace tolk::test::walk;

namespace {

// ---- which sessions an operation applies to

std::vector<int> none(World&)
{
    return { -1 };
}

std::vector<int> chosen(World& w, bool (*fits)(World&, Sess const&))
{
    std::vector<int> out;
    for (int i = 0; i < static_cast<int>(w.sessions.size()); ++i)
        if (!w.sessions[i].deleted && !w.sessions[i].uncertain && fits(w, w.sessions[i]))
            out.push_back(i);
    return out;
}

std::vector<int> any_session(World& w)
{
    return chosen(w, [](World&, Sess const&) { return true; });
}

std::vector<int> live_sessions(World& w)
{
    return chosen(w, [](World&, Sess const& s) { return !s.archived; });
}

std::vector<int> claude_sessions(World& w)
{
    return chosen(w, [](World&, Sess const& s) { return !s.archived && s.harness == "claude_code"; });
}

std::vector<int> in_worktree(World& w)
{
    return chosen(w, [](World&, Sess const& s) { return s.worktree.has_value(); });
}

std::vector<int> archived_sessions(World& w)
{
    return chosen(w, [](World&, Sess const& s) { return s.archived; });
}

std::vector<int> with_folder(World& w)
{
    return chosen(w, [](World&, Sess const& s) { return fs::is_directory(s.folder); });
}

std::vector<int> room_for_one(World& w)
{
    return w.live_count() < 6 ? std::vector<int> { -1 } : std::vector<int> {};
}

// ---- the operations

char const* const HARNESSES[] = { "claude_code", "codex", "pi" };
char const* const MODELS[] = { "sonnet", "gpt-6-sol", "acme/m1" };

void act_new(World& w, Step const& step)
{
    Sess s;
    s.id = uuid_for(++w.id_no);
    s.harness = HARNESSES[step.arg % w.harnesses];
    s.model = MODELS[step.arg % w.harnesses];
    bool worktree = (step.arg / 3) % 2;
    auto words = w.next_prompt();
    s.placeholder = words;
    auto answer = w.call(step.proc, "send_msg", w.prompt_args(s, words, true, worktree));
    if (!answer.contains("ok")) {
        w.fault("a new session was refused", s.harness + ": " + err_of(answer));
        return;
    }
    auto item = answer["ok"]["snapshot"];
    if (worktree) {
        if (!item.contains("worktreeName") || !item["worktreeName"].is_string()) {
            w.fault("a new session in a worktree has none", answer.dump().substr(0, 400));
            return;
        }
        s.worktree = item["worktreeName"].get<std::string>();
        s.folder = w.worktree_path(*s.worktree).string();
    } else {
        s.folder = w.repo.string();
    }
    s.prompts.push_back(w.prompt_no);
    // The effort the agent runs with when the user picked none.
    if (item.contains("effort") && item["effort"].is_string())
        s.effort = item["effort"].get<std::string>();
    w.sessions.push_back(s);
    auto& made = w.sessions.back();
    w.settled(made);
    w.check_launch(made, 0);
}

void act_prompt(World& w, Step const& step)
{
    w.prompt(w.sessions[step.slot], step.proc);
}

void act_two_prompts(World& w, Step const& step)
{
    w.prompt(w.sessions[step.slot], step.proc, 2);
}

// A prompt and a Stop right behind it, in one write.
void act_stop(World& w, Step const& step)
{
    auto& s = w.sessions[step.slot];
    int p = step.proc;
    if (auto owner = w.owner_of(s.id))
        p = *owner;
    auto words = w.next_prompt();
    int number = w.prompt_no;
    auto& proc = w.procs[p];
    int first = proc.sent + 1;
    proc.live->send_all({ { "send_msg", w.prompt_args(s, words, false) }, { "interrupt_session", { { "sessionId", s.id } } } });
    proc.sent += 2;
    J answer;
    try {
        answer = proc.live->reply(first);
        proc.live->reply(first + 1);
    } catch (std::exception const& e) {
        w.fault("no answer to send_msg", std::string(e.what()).substr(0, 600));
        return;
    }
    if (w.prompt_taken(s, answer, words))
        s.prompts.push_back(number);
    w.settled(s);
}

void act_clear(World& w, Step const& step)
{
    auto& s = w.sessions[step.slot];
    // The conversation the /clear went to (a launch for it resumes it) is
    // never to come back.
    w.prompt(s, step.proc, 1, "/clear");
    if (!s.conversation.empty())
        s.cleared.insert(s.conversation);
    s.conversation.clear();
}

void act_settings(World& w, Step const& step)
{
    auto& s = w.sessions[step.slot];
    char const* modes[] = { "manual", "auto" };
    s.mode = modes[step.arg % 2];
    if (s.harness == "claude_code") {
        char const* models[] = { "sonnet", "opus" };
        s.model = models[(step.arg / 2) % 2];
    }
    char const* efforts[] = { "medium", "low", "high" };
    s.effort = efforts[(step.arg / 4) % 3];
    w.prompt(s, step.proc);
}

void act_fork(World& w, Step const& step, bool worktree)
{
    auto& source = w.sessions[step.slot];
    w.settled(source);
    Sess f;
    f.id = uuid_for(++w.id_no);
    auto answer = w.call(step.proc, "fork_session", { { "sessionId", source.id }, { "forkId", f.id }, { "worktree", worktree } });
    if (!answer.contains("ok")) {
        auto err = err_of(answer);
        if (err.find("cannot be forked") == std::string::npos && err.find(ELSEWHERE) == std::string::npos && err.find("busy") == std::string::npos
            && err.find("wait for the turn to finish") == std::string::npos)
            w.fault("a fork was refused", source.id + ": " + err);
        return;
    }
    auto& s = w.sessions[step.slot];
    f.harness = s.harness;
    f.model = s.model;
    f.mode = s.mode;
    f.effort = s.effort;
    f.forkFrom = s.id;
    f.prompts = s.prompts;
    f.cleared = s.cleared;
    f.placeholder = "";
    auto item = w.item_of(step.proc, f.id);
    if (worktree) {
        if (!item.is_object() || !item["worktreeName"].is_string()) {
            w.fault("a fork into a worktree has none", item.dump());
            return;
        }
        f.worktree = item["worktreeName"].get<std::string>();
        f.folder = w.worktree_path(*f.worktree).string();
    } else {
        f.folder = s.folder;
    }
    if (item.is_object())
        f.title = item.value("title", "");
    w.sessions.push_back(f);
}

void act_fork_here(World& w, Step const& step)
{
    act_fork(w, step, false);
}

void act_fork_worktree(World& w, Step const& step)
{
    act_fork(w, step, true);
}

// Waits (to a bound) for every agent of the session to be gone.
void agents_end(World& w, Sess const& s, std::string const& after)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!w.live_agents(s.id).empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    if (!w.live_agents(s.id).empty())
        w.fault("an agent outlived its session", "the agent of " + s.id + " still runs 10 s after " + after);
}

// The worktree's removal the user asked for, after being shown what goes.
// `what` is "remove_session_worktree" or "delete_session".
J remove_with_shown(World& w, int p, int slot, std::string const& what)
{
    auto& s = w.sessions[slot];
    auto shown = w.call(p, "worktree_disposition", { { "sessionId", s.id } });
    J shown_value = shown.contains("ok") ? shown["ok"] : J();
    return w.call(p, what, { { "sessionId", s.id }, { "shown", shown_value } });
}

// What the model learns when a worktree removal the user asked for was answered.
void worktree_removal_answered(World& w, int slot, J const& answer, std::optional<int> owner_elsewhere, std::string const& what)
{
    auto& s = w.sessions[slot];
    if (owner_elsewhere) {
        if (answer.contains("ok"))
            w.fault(what + " under another process's agent",
                what + " of " + s.id + " (" + s.harness + ") answered ok while process " + std::to_string(*owner_elsewhere)
                    + " runs its agent in " + s.folder);
        // What went is gone: the walk goes on from there.
        if (answer.contains("ok") && s.worktree)
            w.worktree_gone(slot);
        return;
    }
    if (!answer.contains("ok"))
        return;
    bool worked_in = false;
    for (int i : w.sharers(slot))
        if (!w.sessions[i].archived)
            worked_in = true;
    if (worked_in) {
        w.fault(what + " removed a worktree another session works in", s.id + ": " + answer.dump().substr(0, 300));
        return;
    }
    w.worktree_gone(slot);
}

void act_remove_worktree(World& w, Step const& step)
{
    auto& s = w.sessions[step.slot];
    std::optional<int> elsewhere;
    if (auto owner = w.owner_of(s.id); owner && *owner != step.proc)
        elsewhere = owner;
    auto answer = remove_with_shown(w, step.proc, step.slot, "remove_session_worktree");
    worktree_removal_answered(w, step.slot, answer, elsewhere, "remove_session_worktree");
}

void archive(World& w, Step const& step, bool archived)
{
    auto& s = w.sessions[step.slot];
    auto answer = w.call(step.proc, "set_session_flags", { { "sessionId", s.id }, { "archived", archived } });
    if (answer.contains("ok")) {
        s.archived = archived;
        if (archived)
            agents_end(w, s, "it was archived");
    } else if (err_of(answer).find(ELSEWHERE) == std::string::npos) {
        w.fault("an archive was refused", s.id + ": " + err_of(answer));
    }
}

void act_archive(World& w, Step const& step)
{
    archive(w, step, true);
}

void act_unarchive(World& w, Step const& step)
{
    archive(w, step, false);
}

// Archived, then its worktree removed as the window offers.
void act_settle(World& w, Step const& step)
{
    archive(w, step, true);
    auto& s = w.sessions[step.slot];
    if (!s.archived || !s.worktree)
        return;
    auto answer = remove_with_shown(w, step.proc, step.slot, "remove_session_worktree");
    worktree_removal_answered(w, step.slot, answer, std::nullopt, "remove_session_worktree");
}

void act_pin(World& w, Step const& step)
{
    auto& s = w.sessions[step.slot];
    bool pinned = !s.pinned;
    auto answer = w.call(step.proc, "set_session_flags", { { "sessionId", s.id }, { "pinned", pinned } });
    if (answer.contains("ok"))
        s.pinned = pinned;
    else
        w.fault("a pin was refused", s.id + ": " + err_of(answer));
}

void act_mark_read(World& w, Step const& step)
{
    auto& s = w.sessions[step.slot];
    w.call(step.proc, "mark_session_read", { { "sessionId", s.id }, { "read", step.arg % 2 == 0 } });
}

void act_delete(World& w, Step const& step)
{
    auto& s = w.sessions[step.slot];
    std::optional<int> elsewhere;
    if (auto owner = w.owner_of(s.id); owner && *owner != step.proc)
        elsewhere = owner;
    auto shares = w.sharers(step.slot);
    auto answer = remove_with_shown(w, step.proc, step.slot, "delete_session");
    if (!answer.contains("ok")) {
        if (!elsewhere)
            w.fault("a delete was refused", s.id + ": " + err_of(answer));
        return;
    }
    if (elsewhere)
        w.fault("delete_session under another process's agent", s.id);
    if (s.worktree) {
        // A sharer still at work keeps the worktree: one of them owns it now.
        std::vector<int> workers;
        for (int i : shares)
            if (!w.sessions[i].archived)
                workers.push_back(i);
        if (workers.empty()) {
            w.worktree_gone(step.slot);
        } else {
            bool handed = false;
            for (int i : workers) {
                auto item = w.item_of(step.proc, w.sessions[i].id);
                if (item.is_object() && item["worktreeName"] == *s.worktree) {
                    w.sessions[i].worktree = s.worktree;
                    handed = true;
                    break;
                }
            }
            if (!handed)
                w.fault("a worktree was not handed over", s.id + "'s worktree " + *s.worktree + " is no worker's");
        }
    }
    s.deleted = true;
    agents_end(w, s, "it was deleted");
}

void act_write(World& w, Step const& step)
{
    auto& s = w.sessions[step.slot];
    auto file = fs::path(s.folder) / ("user-" + std::to_string(++w.file_no) + ".txt");
    std::string text = "the user's work " + std::to_string(w.file_no) + "\n";
    write_file(file, text);
    w.files[file] = text;
}

void act_quit(World& w, Step const& step)
{
    w.procs[step.proc].live->finish();
    w.start(step.proc);
}

// A prompt and the quit right behind it.
void act_quit_mid_turn(World& w, Step const& step)
{
    auto& s = w.sessions[step.slot];
    auto& proc = w.procs[step.proc];
    proc.live->send("send_msg", w.prompt_args(s, w.next_prompt(), false));
    ++proc.sent;
    std::this_thread::sleep_for(std::chrono::milliseconds(step.arg % 300));
    proc.live->finish();
    w.start(step.proc);
}

// Holds the index's lock beside the file, as another process's write does.
struct BusyIndex {
    int fd = -1;
    explicit BusyIndex(fs::path const& index)
    {
        fs::create_directories(index.parent_path());
        fd = ::open((index.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0)
            ::flock(fd, LOCK_EX);
    }
    ~BusyIndex() { release(); }
    void release()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

// SIGTERM or SIGKILL at a moment drawn from the seed, while a delete, a
// prompt or a fork may be under way (and another writer may hold the index);
// the process is started again.
void act_kill(World& w, Step const& step)
{
    int p = step.proc;
    auto& proc = w.procs[p];
    int what = step.arg % 4;
    bool busy = (step.arg / 4) % 2;
    int delay = static_cast<int>((step.arg / 8) % 700);
    int sig = (step.arg / 8192) % 2 ? SIGKILL : SIGTERM;
    std::optional<BusyIndex> lock;
    if (busy)
        lock.emplace(w.sessions_dir() / "index.json");
    auto targets = live_sessions(w);
    int slot = targets.empty() ? -1 : targets[(step.arg / 16) % targets.size()];
    if (slot >= 0 && what == 1) {
        w.sessions[slot].uncertain = true;
        proc.live->send("delete_session", { { "sessionId", w.sessions[slot].id } });
        ++proc.sent;
    } else if (slot >= 0 && what == 2) {
        proc.live->send("send_msg", w.prompt_args(w.sessions[slot], w.next_prompt(), false));
        ++proc.sent;
    } else if (slot >= 0 && what == 3) {
        Sess f = w.sessions[slot];
        f.id = uuid_for(++w.id_no);
        f.forkFrom = w.sessions[slot].id;
        f.worktree.reset();
        f.pinned = false;
        f.uncertain = true;
        f.title.reset();
        f.conversation.clear();
        f.launched = false;
        proc.live->send("fork_session", { { "sessionId", w.sessions[slot].id }, { "forkId", f.id }, { "worktree", false } });
        ++proc.sent;
        w.sessions.push_back(f);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    ::kill(proc.live->pid(), sig);
    lock.reset();
    proc.live->finish();
    // Its agents read the end of their input and go.
    auto cut = std::chrono::steady_clock::now();
    for (auto const& s : w.sessions)
        for (auto pid : w.live_agents(s.id)) {
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (alive(pid) && !descends_from(pid, w.pid_of(1 - p)) && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
            if (alive(pid) && !descends_from(pid, w.pid_of(1 - p)))
                w.fault("an agent outlived its killed process", s.id + " (" + s.harness + ") agent " + std::to_string(pid) + " runs "
                        + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - cut).count())
                        + " s after its process got " + (sig == SIGKILL ? "SIGKILL" : "SIGTERM"));
        }
    w.start(p);
    // What the cut-short step left, seen from the started process: whole or
    // gone whole.
    auto seen = w.listed(p);
    for (auto& s : w.sessions) {
        if (!s.uncertain)
            continue;
        s.uncertain = false;
        if (!seen.contains(s.id)) {
            s.deleted = true;
            if (fs::exists(w.log_of(s.id)))
                w.fault("a log of no listed session", s.id + "'s log stayed after it was gone from the list");
            if (s.worktree) {
                // As a whole delete does, it went to a sharer still at work.
                int slot = static_cast<int>(&s - w.sessions.data());
                bool handed = false;
                for (int i : w.sharers(slot)) {
                    auto& heir = w.sessions[i];
                    if (heir.archived || !seen.contains(heir.id))
                        continue;
                    if (seen[heir.id].value("worktreeName", J()) == J(*s.worktree)) {
                        heir.worktree = s.worktree;
                        handed = true;
                        break;
                    }
                }
                if (!handed)
                    w.worktree_gone(slot);
            }
            continue;
        }
        if (!fs::exists(w.log_of(s.id)))
            w.fault("a listed session without its log", s.id + " is listed again after a " + (sig == SIGKILL ? "SIGKILL" : "SIGTERM")
                    + (busy ? " while another process held the index" : "") + ", and its log is gone");
        // A delete cut short after the worktree went: what the user was
        // shown may be gone, and the item may point elsewhere now.
        auto const& item = seen[s.id];
        s.folder = item.value("cwd", s.folder);
        if (item.contains("worktreeName") && item["worktreeName"].is_string())
            s.worktree = item["worktreeName"].get<std::string>();
        else if (s.worktree) {
            w.forget_files_under(w.worktree_path(*s.worktree));
            s.worktree.reset();
        }
        if (s.placeholder.empty() && !s.title)
            s.title = item.value("title", "");
    }
    // A prompt cut short may be lost; one that reached the log stays in order.
    for (auto& s : w.sessions)
        if (!s.deleted) {
            auto logged = w.logged_prompts(s.id);
            std::set<int> have(logged.begin(), logged.end());
            std::erase_if(s.prompts, [&](int n) { return !have.contains(n); });
            for (int n : logged)
                if (std::find(s.prompts.begin(), s.prompts.end(), n) == s.prompts.end())
                    s.prompts.push_back(n);
            std::sort(s.prompts.begin(), s.prompts.end());
        }
}

// Keys compared after a rebuild: every stored one but the clock and a
// status a turn may change meanwhile.
J normalized(J item)
{
    J out = J::object();
    for (auto& [k, v] : item.items()) {
        if (k == "modified" || k == "$list")
            continue;
        if (v.is_null() || (v.is_boolean() && !v.get<bool>()) || (v.is_array() && v.empty()) || (v.is_string() && v.get<std::string>().empty())
            || (v.is_object() && v.empty()))
            continue;
        out[k] = v;
    }
    if (out.value("status", "") == "idle")
        out.erase("status");
    return out;
}

void act_damage_index(World& w, Step const& step)
{
    w.settle_all();
    auto before = w.index_file();
    write_file(w.sessions_dir() / "index.json", "[{\"sessionId\": damaged");
    auto after = w.listed(step.proc);
    std::map<std::string, J> was;
    for (auto const& item : before)
        was[item.value("sessionId", "")] = normalized(item);
    for (auto const& [id, item] : was) {
        if (!after.contains(id)) {
            w.fault("a session was lost in a rebuild", id);
            continue;
        }
        auto now = normalized(after[id]);
        std::set<std::string> keys;
        for (auto& [k, v] : item.items())
            keys.insert(k);
        for (auto& [k, v] : now.items())
            keys.insert(k);
        for (auto const& k : keys) {
            J a = item.contains(k) ? item[k] : J();
            J b = now.contains(k) ? now[k] : J();
            if (k == "status" && (a == "in_progress" || b == "in_progress"))
                continue;
            // The title made from the first prompt may land between the
            // read before and the rebuild: the placeholder gives way once.
            if (k == "title" && std::any_of(w.sessions.begin(), w.sessions.end(), [&](Sess const& s) {
                    return s.id == id && !s.title && !s.placeholder.empty() && a == s.placeholder;
                }))
                continue;
            if (a != b)
                w.fault("a rebuilt item lost its " + k, id + ": " + k + " was " + a.dump() + ", rebuilt as " + b.dump());
        }
    }
}

std::vector<Op> const OPERATIONS = {
    { "new", 6, room_for_one, act_new },
    { "prompt", 10, live_sessions, act_prompt },
    { "two_prompts", 5, live_sessions, act_two_prompts },
    { "stop", 3, live_sessions, act_stop },
    { "clear", 3, claude_sessions, act_clear },
    { "settings", 3, live_sessions, act_settings },
    { "fork_here", 4, live_sessions, act_fork_here },
    { "fork_worktree", 2, live_sessions, act_fork_worktree },
    { "write", 6, with_folder, act_write },
    { "settle", 2, live_sessions, act_settle },
    { "archive", 2, live_sessions, act_archive },
    { "unarchive", 2, archived_sessions, act_unarchive },
    { "pin", 3, any_session, act_pin },
    { "mark_read", 2, any_session, act_mark_read },
    { "delete", 3, any_session, act_delete },
    { "remove_worktree", 4, in_worktree, act_remove_worktree },
    { "quit", 1, none, act_quit },
    { "quit_mid_turn", 1, live_sessions, act_quit_mid_turn },
    { "kill", 3, none, act_kill },
    { "damage_index", 3, none, act_damage_index },
};

} // namespace

std::vector<Op> const& tolk::test::walk::operations()
{
    return OPERATIONS;
}

// ---- the checks after every step

void World::check()
{
    // The user's files.
    for (auto const& [path, text] : files) {
        std::error_code ec;
        if (!fs::exists(path, ec)) {
            fault("a file the user wrote is gone", path.string() + " went, and the user removed no worktree it was in");
            files.erase(path);
            break;
        }
    }
    int p = static_cast<int>(steps.size() % 2);
    auto seen = listed(p);
    for (auto& s : sessions) {
        if (s.uncertain)
            continue;
        bool is_listed = seen.contains(s.id);
        if (s.deleted) {
            if (is_listed)
                fault("a deleted session is listed", s.id);
            if (fs::exists(log_of(s.id)))
                fault("a deleted session's log stays", s.id);
            continue;
        }
        if (!is_listed) {
            fault("a session is missing from the list", s.id);
            continue;
        }
        auto const& item = seen[s.id];
        if (!fs::exists(log_of(s.id)))
            fault("a listed session without its log", s.id);
        if (item["$list"].get<bool>() != s.archived)
            fault(std::string("an ") + (s.archived ? "archived session is in the live list" : "active session is in the archived list"), s.id);
        if (item.value("pinned", false) != s.pinned)
            fault("a pin is not as the user left it", s.id + " pinned " + (s.pinned ? "true" : "false") + " listed " + item.dump());
        J wt = item.contains("worktreeName") ? item["worktreeName"] : J();
        J want = s.worktree ? J(*s.worktree) : J();
        if (wt != want)
            fault("a session owns another worktree", s.id + " lists worktreeName " + wt.dump() + ", the user's is " + want.dump());
        if (item.value("cwd", "") != s.folder)
            fault("a session's folder moved", s.id + " lists cwd " + item.value("cwd", "") + ", its folder is " + s.folder);
        if (item.value("permissionMode", "") != s.mode || item.value("model", "") != s.model)
            fault("a session's mode or model is not the user's", s.id + ": " + item.dump().substr(0, 300));
        // pi takes the effort its model offers, and says so.
        J effort = item.contains("effort") ? item["effort"] : J();
        if (s.harness != "pi" && effort != (s.effort ? J(*s.effort) : J()))
            fault("a session's effort is not the user's", s.id + ": " + effort.dump());
        auto title = item.value("title", "");
        if (!s.title && title != s.placeholder && !s.placeholder.empty())
            s.title = title;
        else if (s.title && title != *s.title)
            fault("a title changed", s.id + " was titled \"" + *s.title + "\", now \"" + title + "\"");
        // The prompts, in the order written, in the log and at every agent.
        auto logged = logged_prompts(s.id);
        if (!std::is_sorted(logged.begin(), logged.end()) || std::adjacent_find(logged.begin(), logged.end()) != logged.end())
            fault("prompts were logged out of order", s.id + " logged " + J(logged).dump());
        for (auto const& l : launches_of(s.id)) {
            auto got = received_prompts(l["pid"].get<pid_t>());
            if (!std::is_sorted(got.begin(), got.end()))
                fault("prompts reached the agent out of order", s.id + " agent " + l["pid"].dump() + " read " + J(got).dump());
        }
    }
    for (auto const& [id, item] : seen) {
        bool known = std::any_of(sessions.begin(), sessions.end(), [&](Sess const& s) { return s.id == id && !s.deleted; });
        if (!known)
            fault("a session no one made is listed", id);
    }
    for (auto const& entry : fs::directory_iterator(sessions_dir())) {
        auto name = entry.path().filename().string();
        if (entry.path().extension() != ".jsonl")
            continue;
        auto id = entry.path().stem().string();
        bool known = std::any_of(sessions.begin(), sessions.end(), [&](Sess const& s) { return s.id == id && !s.deleted; });
        if (!known && !seen.contains(id))
            fault("a log of no listed session", name);
    }
    // One agent per session.
    for (auto const& s : sessions) {
        if (s.deleted)
            continue;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (live_agents(s.id).size() > 1 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        if (live_agents(s.id).size() > 1)
            fault("two agents run one session", s.id);
    }
}

void World::run(Step const& step)
{
    steps.push_back(step);
    auto began = std::chrono::steady_clock::now();
    for (auto const& op : operations())
        if (op.name == step.op) {
            op.act(*this, step);
            check();
            took.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count());
            return;
        }
    throw std::runtime_error("no operation " + step.op);
}

void World::walk(std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        std::vector<std::pair<Op const*, std::vector<int>>> open;
        int total = 0;
        for (auto const& op : operations()) {
            auto targets = op.targets(*this);
            if (targets.empty())
                continue;
            open.emplace_back(&op, std::move(targets));
            total += op.weight;
        }
        int pick = static_cast<int>(rng() % total);
        std::size_t k = 0;
        while (pick >= open[k].first->weight) {
            pick -= open[k].first->weight;
            ++k;
        }
        auto const& targets = open[k].second;
        Step step { open[k].first->name, targets[rng() % targets.size()], static_cast<int>(rng() % 2), static_cast<std::uint32_t>(rng()) };
        run(step);
    }
}

void World::replay(std::vector<Step> const& script)
{
    // A step runs only where the walk could have drawn it: a kill that cut
    // a delete short may have let it finish here, and a prompt to the
    // session it deleted is refused rightly ("no such session").
    for (auto const& step : script) {
        std::optional<std::string> why;
        auto op = std::find_if(operations().begin(), operations().end(), [&](Op const& o) { return o.name == step.op; });
        if (op == operations().end())
            throw std::runtime_error("no operation " + step.op);
        if (step.slot >= static_cast<int>(sessions.size())) {
            why = "slot " + std::to_string(step.slot) + " was never made in this replay";
        } else {
            auto targets = op->targets(*this);
            if (std::find(targets.begin(), targets.end(), step.slot) == targets.end()) {
                if (step.slot < 0)
                    why = std::string(op->name) + " cannot run now";
                else if (sessions[step.slot].deleted)
                    why = "slot " + std::to_string(step.slot) + " was deleted in this replay";
                else
                    why = "slot " + std::to_string(step.slot) + " is no target of " + op->name + " in this replay";
            }
        }
        if (why) {
            skipped[steps.size()] = *why;
            steps.push_back(step);
            took.push_back(0);
            continue;
        }
        run(step);
    }
}

void World::keep_evidence(Fault const& f)
{
    constexpr int KEPT_AT_MOST = 4;
    if (!evidence_root || evidence_kept >= KEPT_AT_MOST)
        return;
    auto dir = *evidence_root / ("step-" + std::to_string(f.step) + "-" + std::to_string(++evidence_kept));
    std::error_code ec;
    fs::create_directories(dir, ec);
    // Files one by one: a socket or a FIFO in the home is listed, not copied.
    std::string listing;
    auto keep_tree = [&](fs::path const& from, fs::path const& to) {
        fs::create_directories(to, ec);
        for (auto it = fs::recursive_directory_iterator(from, fs::directory_options::skip_permission_denied, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            struct stat st {};
            if (::lstat(it->path().c_str(), &st) != 0)
                continue;
            auto rel = it->path().lexically_relative(from);
            char mode[16];
            std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
            listing += (to.filename() / rel).string() + "  ino " + std::to_string(st.st_ino) + "  " + std::to_string(st.st_size) + " B  mode " + mode
                + (S_ISDIR(st.st_mode) ? "  dir" : S_ISREG(st.st_mode) ? "" : S_ISLNK(st.st_mode) ? "  link" : "  other") + "\n";
            std::error_code copy_ec;
            if (S_ISDIR(st.st_mode))
                fs::create_directories(to / rel, copy_ec);
            else if (S_ISREG(st.st_mode))
                fs::copy_file(it->path(), to / rel, fs::copy_options::overwrite_existing, copy_ec);
            else if (S_ISLNK(st.st_mode))
                fs::copy_symlink(it->path(), to / rel, copy_ec);
        }
        ec.clear();
    };
    keep_tree(home.tolk(), dir / "tolk");
    keep_tree(records, dir / "records");
    for (int p = 0; p < 2; ++p)
        if (procs[p].live) {
            std::string lines;
            for (auto const& l : procs[p].live->lines())
                lines += l + "\n";
            write_file(dir / ("process-" + std::to_string(p) + ".out"), lines);
        }
    // Who holds what: a copy keeps no lock.
    auto holder = [&](fs::path const& file) -> std::string {
        auto pid = store::flock_holder(file);
        if (!pid)
            return "nobody";
        for (int p = 0; p < 2; ++p)
            if (procs[p].live && pid_of(p) == *pid)
                return "process " + std::to_string(p) + " (pid " + std::to_string(*pid) + ")";
        return "pid " + std::to_string(*pid) + (alive(*pid) ? "" : ", gone");
    };
    std::string state = "# fault at step " + std::to_string(f.step) + ": " + f.kind + ": " + f.detail + "\n\n## processes\n";
    for (int p = 0; p < 2; ++p)
        if (procs[p].live)
            state += "process " + std::to_string(p) + ": pid " + std::to_string(pid_of(p)) + (alive(pid_of(p)) ? "" : " (gone)") + ", start "
                + std::to_string(procs[p].starts) + ", driver-" + std::to_string(p) + "-" + std::to_string(procs[p].starts - 1) + ".err\n";
    state += "\n## locks\nindex.json.lock: " + holder(sessions_dir() / "index.json.lock");
    {
        std::uint64_t writes = 0;
        int fd = ::open((sessions_dir() / "index.json.lock").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            if (::pread(fd, &writes, sizeof writes, 0) != sizeof writes)
                writes = 0;
            ::close(fd);
        }
        state += ", writes counted " + std::to_string(writes) + "\n";
    }
    for (auto const& folder : { home.tolk() / "running", sessions_dir(), home.tolk() / "making-sessions" })
        for (auto const& entry : fs::directory_iterator(folder, ec)) {
            auto name = entry.path().filename().string();
            if (folder == sessions_dir() && !name.ends_with(".deleting"))
                continue;
            state += entry.path().lexically_relative(home.tolk()).string() + ": " + holder(entry.path()) + "\n";
        }
    ec.clear();
    state += "\n## the model\n";
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        auto const& s = sessions[i];
        std::string agents;
        for (auto pid : live_agents(s.id))
            agents += " " + std::to_string(pid);
        state += "slot " + std::to_string(i) + ": " + s.id + " " + s.harness + " in " + s.folder + (s.worktree ? " worktree " + *s.worktree : "")
            + (s.deleted ? " deleted" : "") + (s.uncertain ? " uncertain" : "") + (s.archived ? " archived" : "") + (s.pinned ? " pinned" : "")
            + " prompts " + J(s.prompts).dump() + " logged " + J(logged_prompts(s.id)).dump() + " agents [" + agents + " ]\n";
    }
    try {
        state += "\n## git worktree list\n" + git_out(repo, { "worktree", "list", "--porcelain" }) + "\n## branches\n"
            + git_out(repo, { "branch", "--list" });
    } catch (std::exception const& e) {
        state += "\n## git\n" + std::string(e.what()) + "\n";
    }
    state += "\n## the files\n" + listing + "\n## the steps\n" + report(seed);
    write_file(dir / "state.txt", state);
}

namespace {

std::size_t env_number(char const* name, std::size_t fallback)
{
    auto const* v = std::getenv(name);
    return v && *v ? static_cast<std::size_t>(std::stoul(v)) : fallback;
}

// Walks `seed` and fails with the replayable script when a fault was seen.
void walk_seed(std::uint32_t seed, std::size_t steps, int harnesses)
{
    World world(seed, harnesses);
    world.walk(steps);
    std::string text = world.report(seed);
    if (auto const* out = std::getenv("TOLK_WALK_OUT")) {
        write_file(fs::path(out) / ("walk-" + std::to_string(seed) + ".txt"), text);
        // The home as the walk left it, to look into.
        if (!world.faults.empty() && std::getenv("TOLK_WALK_KEEP")) {
            auto kept = fs::path(out) / ("home-" + std::to_string(seed));
            fs::remove_all(kept);
            std::error_code ec;
            fs::copy(world.home.path(), kept, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
        }
    }
    EXPECT_TRUE(world.faults.empty()) << text;
}

} // namespace

// The fixed seeds CI walks.
class Walk : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(Walk, Seed)
{
    rt::init_process();
    walk_seed(GetParam(), env_number("TOLK_WALK_STEPS", 40), 2);
}

// Each found faults on the code before the fixes they guard (bench/walk_seeds.py
// prints what a seed finds): unread and /clear marks, worktrees and folders
// lost in a rebuild, a user's file removed with a worktree a rebuilt fork
// took, a worktree removed under another process's agent, two prompts of one
// write swapped, a deleted session's log swept after a kill, a restart after
// a /clear and a turn starting that conversation afresh, a fork made "here"
// of a fork whose worktree was not made yet moved to the checkout by a
// start, a fork whose first prompt a Quit cut short before claude made its
// worktree moved to the checkout by the next start, a fork of a cleared
// session deleted before the fork's first prompt resuming the cleared
// conversation, a session deleted just after its process was killed keeping
// its worktree, locked by its agent still ending. They walk claude and codex
// sessions; the seeds below add pi.
INSTANTIATE_TEST_SUITE_P(Ci, Walk, ::testing::Values(1u, 12u, 13u, 14u, 21u, 24u, 26u, 28u, 32u, 44u, 48u, 3042u, 3046u),
    [](::testing::TestParamInfo<std::uint32_t> const& info) { return "seed" + std::to_string(info.param); });

// Seeds whose new sessions take claude, codex and pi in turn.
class WalkWithPi : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(WalkWithPi, Seed)
{
    rt::init_process();
    walk_seed(GetParam(), env_number("TOLK_WALK_STEPS", 40), 3);
}

// Each left a pi session in progress for good before the fix: its whole turn
// was read before its prompt's hand-over returned. 5041 deletes a session in
// a worktree as its process is killed, a "here" fork left to own it.
INSTANTIATE_TEST_SUITE_P(Ci, WalkWithPi, ::testing::Values(7u, 10u, 14u, 5041u),
    [](::testing::TestParamInfo<std::uint32_t> const& info) { return "seed" + std::to_string(info.param); });

// A replay can go otherwise than the walk it came from (a kill lets a
// cut-short delete finish): a step drawn for a session the replay has
// deleted is skipped and said so, not sent to be refused.
TEST(WalkScript, AStepForASessionTheReplayDeletedIsSkipped)
{
    rt::init_process();
    World world(0, 2);
    world.replay({ { "new", -1, 0, 0 }, { "delete", 0, 0, 0 }, { "prompt", 0, 0, 0 } });
    auto report = world.report(0);
    EXPECT_TRUE(world.faults.empty()) << report;
    ASSERT_EQ(world.skipped.size(), 1u) << report;
    EXPECT_EQ(world.skipped.begin()->first, 2u);
    EXPECT_NE(report.find("prompt slot=0 proc=0 arg=0  # skipped: slot 0 was deleted in this replay\n"), std::string::npos) << report;
}

// TOLK_WALK_SEED walks that seed; TOLK_WALK_SCRIPT replays a printed script.
TEST(WalkReplay, GivenSeedOrScript)
{
    rt::init_process();
    if (auto const* file = std::getenv("TOLK_WALK_SCRIPT")) {
        std::vector<Step> script;
        for (auto const& line : complete_lines(file))
            if (auto step = parse_step(line))
                script.push_back(*step);
        World world(0, static_cast<int>(env_number("TOLK_WALK_HARNESSES", 3)));
        world.replay(script);
        if (auto const* out = std::getenv("TOLK_WALK_OUT"); out && *out)
            write_file(fs::path(out) / ("replay-" + world.home.path().filename().string() + ".txt"), world.report(0));
        if (auto const* keep = std::getenv("TOLK_WALK_KEEP"); keep && !world.faults.empty()) {
            std::error_code ec;
            fs::remove_all(keep, ec);
            fs::copy(world.home.path(), keep, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
        }
        EXPECT_TRUE(world.faults.empty()) << world.report(0);
        return;
    }
    auto const* seed = std::getenv("TOLK_WALK_SEED");
    if (!seed)
        GTEST_SKIP() << "set TOLK_WALK_SEED or TOLK_WALK_SCRIPT";
    walk_seed(static_cast<std::uint32_t>(std::stoul(seed)), env_number("TOLK_WALK_STEPS", 40),
        static_cast<int>(env_number("TOLK_WALK_HARNESSES", 3)));
}
