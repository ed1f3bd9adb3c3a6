// The cached lookups of binpath: the login shell's PATH, the agent cells,
// gh with its generation counter, node's directory and the agents' PATH.
#include "agents/binpath.h"
#include "base/redact.h"
#include "base/user_home.h"
#include "base/utf8.h"
#include "rt/async.h"
#include "rt/child.h"
#include "rt/sync.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <sys/stat.h>

namespace tolk::agents::binpath {

namespace {

enum class LoginState { NotProbed, Failed, Holding };

struct LoginPath {
    rt::AsyncMutex lock;
    LoginState state = LoginState::NotProbed; // guarded by lock
    std::string text;
};

struct GhPath {
    enum class State { NotLookedUp, NotFound, Found } state = State::NotLookedUp;
    fs::path path;
};

// One agent's lookup, found once and again only when the file it found is
// gone (removed while the app runs). A lookup holds the cell it used.
struct AgentCell {
    using Cell = rt::OnceCell<fs::path>;
    std::mutex lock;
    std::shared_ptr<Cell> cell = std::make_shared<Cell>(); // guarded by lock

    std::shared_ptr<Cell> current()
    {
        std::lock_guard guard(lock);
        return cell;
    }
    // A fresh cell, unless another lookup put one in since `seen`.
    void forget(std::shared_ptr<Cell> const& seen)
    {
        std::lock_guard guard(lock);
        if (cell == seen)
            cell = std::make_shared<Cell>();
    }
};

// Cells that tests can replace wholesale; the process never destroys them,
// since tasks may still use them while it exits.
struct Cells {
    LoginPath login;
    AgentCell claude, codex, pi, fx, grok;
    // A codex candidate that exists but could not run, and why: set while
    // the codex cell is filled, read only after.
    std::mutex broken_lock;
    std::optional<std::string> broken_codex;
};

std::atomic<Cells*> CELLS { new Cells };
Cells& cells() { return *CELLS.load(); }

std::atomic<bool> LOGIN_PATH_STALE { false };
std::atomic<int> LOGIN_PROBES { 0 };

std::shared_mutex GH_PATH_LOCK;
GhPath GH_PATH;
std::atomic<std::uint64_t> GH_GENERATION { 0 };

std::mutex NODE_DIR_LOCK;
std::optional<std::optional<fs::path>> NODE_DIR;

asio::awaitable<std::optional<std::string>> login_shell_path()
{
    LOGIN_PROBES.fetch_add(1);
    // The shell the agents' own commands run in: the account's when SHELL
    // is unset, as for a session started without a login environment.
    std::string shell = user_login_shell();
    if (!is_valid_utf8(shell))
        shell = "/bin/sh";
    rt::proc::Options options {
        .program = shell,
        .args = { "-l", "-c", std::string(LOGIN_PROBE_COMMAND) },
        .stdin_mode = rt::proc::Stdio::Null,
        .kill_on_drop = rt::proc::KillOnDrop::Yes,
        // Its own group, so killing it on expiry also reaches whatever the
        // start-up files started and left holding the output pipe.
        .group = rt::proc::ProcessGroup::Own,
    };
    auto out = co_await rt::proc::output_within(std::move(options), LOGIN_SHELL_LIMIT);
    if (!out || out->timed_out || !out->status.success())
        co_return std::nullopt;
    co_return login_path_from_output(out->out);
}

asio::awaitable<fs::path> or_bare(std::string name)
{
    auto hit = co_await resolve(name);
    co_return hit ? *hit : fs::path(name);
}

// The cell's program; one found before and gone since is looked up again.
template<class F>
asio::awaitable<fs::path> found_again(AgentCell& agent, F init, void (*forgotten)())
{
    auto cell = agent.current();
    auto path = co_await cell->get_or_init(init);
    if (!path.is_absolute() || is_executable(path))
        co_return path;
    agent.forget(cell);
    if (forgotten)
        forgotten();
    co_return co_await agent.current()->get_or_init(init);
}

asio::awaitable<fs::path> cached(AgentCell& cell, char const* name)
{
    co_return co_await found_again(cell, [name]() { return or_bare(name); }, nullptr);
}

// "--help" of a candidate: true or false from its text (false when it does
// not start), none when it did not answer in time. `why`, when given, gets
// the reason a candidate that exists cannot run at all.
asio::awaitable<std::optional<bool>> app_server_probe(fs::path candidate, std::string* why = nullptr);

// The files already probed, by identity: PATH, the known folders and the
// login shell often name one file (a link, or the same entry twice), and a
// codex that never answers would cost the bound once per name.
using Probed = std::vector<std::pair<dev_t, ino_t>>;

bool first_probe(fs::path const& candidate, Probed& probed)
{
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0)
        return true;
    auto id = std::make_pair(st.st_dev, st.st_ino);
    if (std::find(probed.begin(), probed.end(), id) != probed.end())
        return false;
    probed.push_back(id);
    return true;
}

// A candidate whose probe could not answer is kept aside: on a loaded machine
// the node launcher can miss the bound, and a codex that exists must not
// read as "not installed" for the rest of the run.
asio::awaitable<bool> qualifies(std::optional<fs::path> const& candidate, std::optional<fs::path>& unanswered,
    Probed& probed)
{
    if (!candidate || !is_executable(*candidate) || !first_probe(*candidate, probed))
        co_return false;
    std::string why;
    auto speaks = co_await app_server_probe(*candidate, &why);
    if (!speaks && !unanswered)
        unanswered = candidate;
    if (!why.empty()) {
        Cells& c = cells();
        std::lock_guard guard(c.broken_lock);
        if (!c.broken_codex)
            c.broken_codex = lossy_utf8(candidate->native()) + ": " + why;
    }
    co_return speaks.value_or(false);
}

asio::awaitable<fs::path> resolve_codex()
{
    std::optional<fs::path> unanswered;
    Probed probed;
    auto on_path = search_path("codex");
    auto in_known = search_known_dirs("codex");
    if (co_await qualifies(on_path, unanswered, probed))
        co_return *on_path;
    if (co_await qualifies(in_known, unanswered, probed))
        co_return *in_known;
    auto in_login = co_await login_shell_which("codex");
    if (co_await qualifies(in_login, unanswered, probed))
        co_return *in_login;
    std::optional<fs::path> chatgpt = fs::path(std::string(CHATGPT_CODEX));
    if (co_await qualifies(chatgpt, unanswered, probed))
        co_return *chatgpt;
    if (unanswered)
        co_return *unanswered;
    co_return fs::path("codex");
}

} // namespace

asio::awaitable<std::optional<fs::path>> login_shell_which(std::string name)
{
    LoginPath& login = cells().login;
    auto guard = co_await login.lock.lock();
    if (LOGIN_PATH_STALE.exchange(false)) {
        login.state = LoginState::NotProbed;
        login.text.clear();
    }
    if (login.state == LoginState::NotProbed) {
        auto text = co_await login_shell_path();
        login.state = text ? LoginState::Holding : LoginState::Failed;
        login.text = text.value_or("");
    }
    if (login.state != LoginState::Holding)
        co_return std::nullopt;
    co_return search_path_text(login.text, name);
}

asio::awaitable<std::optional<fs::path>> resolve(std::string name)
{
    if (auto hit = search_path(name))
        co_return hit;
    if (auto hit = search_known_dirs(name))
        co_return hit;
    co_return co_await login_shell_which(name);
}

asio::awaitable<fs::path> claude() { co_return co_await cached(cells().claude, "claude"); }
asio::awaitable<fs::path> pi() { co_return co_await cached(cells().pi, "pi"); }
asio::awaitable<fs::path> fx() { co_return co_await cached(cells().fx, "fx"); }
asio::awaitable<fs::path> grok() { co_return co_await cached(cells().grok, "grok"); }
asio::awaitable<fs::path> codex()
{
    co_return co_await found_again(cells().codex, [] { return resolve_codex(); }, [] {
        Cells& c = cells();
        std::lock_guard guard(c.broken_lock);
        c.broken_codex.reset();
    });
}

asio::awaitable<fs::path> agent_binary(Harness harness)
{
    // An if chain: g++ 12 mishandles co_await inside switch cases.
    HarnessKind kind = harness.kind();
    if (kind == HarnessKind::ClaudeCode)
        co_return co_await claude();
    if (kind == HarnessKind::Codex)
        co_return co_await codex();
    if (kind == HarnessKind::Pi)
        co_return co_await pi();
    if (kind == HarnessKind::Fx)
        co_return co_await fx();
    if (kind == HarnessKind::Grok)
        co_return co_await grok();
    co_return fs::path(std::string(harness.wire_name()));
}

asio::awaitable<std::optional<std::string>> cannot_run(Harness harness)
{
    auto program = co_await agent_binary(harness);
    if (harness.kind() != HarnessKind::Codex) {
        if (!program.is_absolute())
            co_return std::nullopt;
        auto path = agent_path(program);
        fs::path const* file = &program;
        std::string const* path_text = &path;
        auto why = co_await rt::run_blocking([file, path_text] { return launcher_cannot_run(*file, *path_text); });
        if (!why)
            co_return std::nullopt;
        co_return lossy_utf8(program.native()) + ": " + *why;
    }
    // Codex is judged by its "--help", which runs its launcher.
    if (program.is_absolute())
        co_return std::nullopt;
    Cells& c = cells();
    std::lock_guard guard(c.broken_lock);
    co_return c.broken_codex;
}

asio::awaitable<bool> agent_installed(Harness harness)
{
    co_return (co_await agent_binary(harness)).is_absolute();
}

asio::awaitable<bool> speaks_app_server(fs::path candidate)
{
    co_return (co_await app_server_probe(std::move(candidate))).value_or(false);
}

namespace {

// The cause below "cannot start <program>": the system's own words.
std::string cause_of(Fail const& fail)
{
    auto const& m = fail.messages();
    std::string out;
    for (std::size_t i = m.size() > 1 ? m.size() - 1 : m.size(); i-- > 0;)
        out += (out.empty() ? "" : ": ") + m[i];
    return out;
}

asio::awaitable<std::optional<bool>> app_server_probe(fs::path candidate, std::string* why)
{
    std::vector<fs::path> extra;
    if (candidate.has_parent_path())
        extra.push_back(candidate.parent_path());
    if (auto node = node_dir())
        extra.push_back(*node);
    rt::proc::Options options {
        .program = candidate.native(),
        .args = { "--help" },
        .env_set = { { "PATH", child_path(extra) } },
        .kill_on_drop = rt::proc::KillOnDrop::Yes,
    };
    auto out = co_await rt::proc::output_within(std::move(options), HELP_PROBE_LIMIT);
    if (!out) {
        if (why)
            *why = cause_of(out.error());
        co_return false;
    }
    if (out->timed_out)
        co_return std::nullopt;
    bool speaks = lossy_utf8(out->out).find("app-server") != std::string::npos;
    // A launcher that fails (npm's codex without node: "env: 'node': No such
    // file or directory", exit 127) is a codex that cannot run; a program
    // that answers without "app-server" is another program of that name.
    if (!speaks && why && !out->status.success()) {
        std::string last;
        std::string err = redact_secrets(lossy_utf8(out->err));
        std::size_t i = 0;
        while (i < err.size()) {
            std::size_t j = err.find('\n', i);
            if (j == std::string::npos)
                j = err.size();
            auto line = err.substr(i, j - i);
            while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
                line.pop_back();
            if (!line.empty())
                last = std::move(line);
            i = j + 1;
        }
        *why = last.empty() ? out->status.text() : last;
    }
    co_return speaks;
}

} // namespace

asio::awaitable<std::optional<fs::path>> gh()
{
    {
        std::shared_lock read(GH_PATH_LOCK);
        if (GH_PATH.state == GhPath::State::Found)
            co_return GH_PATH.path;
        if (GH_PATH.state == GhPath::State::NotFound)
            co_return std::nullopt;
    }
    std::uint64_t generation = GH_GENERATION.load();
    auto found = co_await resolve("gh");
    {
        std::unique_lock write(GH_PATH_LOCK);
        // A forget_gh during the lookup means its outcome may predate it.
        if (GH_GENERATION.load() == generation) {
            GH_PATH.state = found ? GhPath::State::Found : GhPath::State::NotFound;
            GH_PATH.path = found.value_or(fs::path());
        }
    }
    co_return found;
}

void forget_login_path() { LOGIN_PATH_STALE.store(true); }

void forget_gh()
{
    std::unique_lock write(GH_PATH_LOCK);
    GH_PATH = {};
    GH_GENERATION.fetch_add(1);
    LOGIN_PATH_STALE.store(true);
}

std::optional<fs::path> node_dir()
{
    std::lock_guard guard(NODE_DIR_LOCK);
    if (!NODE_DIR) {
        auto hit = search_path("node");
        if (!hit)
            hit = search_known_dirs("node");
        std::optional<fs::path> dir;
        if (hit && hit->has_parent_path())
            dir = hit->parent_path();
        NODE_DIR = dir;
    }
    return *NODE_DIR;
}

std::vector<fs::path> resolved_bin_dirs()
{
    std::vector<fs::path> candidates;
    for (auto* agent : { &cells().claude, &cells().codex, &cells().pi }) {
        auto cell = agent->current();
        if (auto const* path = cell->get())
            candidates.push_back(*path);
    }
    {
        std::shared_lock read(GH_PATH_LOCK);
        if (GH_PATH.state == GhPath::State::Found)
            candidates.push_back(GH_PATH.path);
    }
    std::vector<fs::path> dirs;
    for (auto const& c : candidates)
        if (c.is_absolute() && c.has_parent_path())
            dirs.push_back(c.parent_path());
    if (auto node = node_dir())
        dirs.push_back(*node);
    return dirs;
}

// The companion program `tolk` is installed beside the application's own
// executable; agents run it by name (Bash(tolk:*)), so that folder must be
// on their PATH even when the user's is not.
static std::optional<fs::path> companion_dir()
{
    std::error_code ec;
    auto self = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !self.has_parent_path() || !is_executable(self.parent_path() / "tolk"))
        return std::nullopt;
    return self.parent_path();
}

std::string agent_path(fs::path const& program)
{
    std::vector<fs::path> extra;
    if (program.is_absolute() && program.has_parent_path())
        extra.push_back(program.parent_path());
    if (auto dir = companion_dir())
        extra.push_back(std::move(*dir));
    for (auto& d : resolved_bin_dirs())
        extra.push_back(std::move(d));
    return child_path(extra);
}

void reset_for_tests()
{
    // The old cells are leaked on purpose: a task may still hold them.
    CELLS.store(new Cells);
    LOGIN_PATH_STALE.store(false);
    LOGIN_PROBES.store(0);
    {
        std::unique_lock write(GH_PATH_LOCK);
        GH_PATH = {};
    }
    std::lock_guard guard(NODE_DIR_LOCK);
    NODE_DIR.reset();
}

int login_probe_count_for_tests()
{
    return LOGIN_PROBES.load();
}

} // namespace tolk::agents::binpath
