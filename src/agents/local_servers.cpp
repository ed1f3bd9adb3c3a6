// Running ps and lsof for the local-server listing and for killing what a
// child started.
#include "agents/local_servers.h"
#include "rt/child.h"

#include <csignal>
#include <mutex>
#include <unistd.h>

namespace tolk::agents::local_servers {

namespace {

// ps and lsof answer in well under a second; a wedged one (lsof waiting on
// a dead network mount) must not hold the blocking pool forever.
constexpr std::chrono::seconds SYSTEM_PROGRAM_LIMIT { 20 };

// Blocks the thread until the program ends or the limit passes. Standard input is null, so a
// program that reads it sees the end at once.
std::optional<std::string> run_blocking_program(std::string program, std::vector<std::string> args)
{
    rt::proc::Options options {
        .program = std::move(program),
        .args = std::move(args),
        .stdin_mode = rt::proc::Stdio::Null,
        .kill_on_drop = rt::proc::KillOnDrop::Yes,
    };
    // We are on the blocking pool: wait for the child's task from here.
    auto out = rt::block_on(rt::proc::output_within(std::move(options), SYSTEM_PROGRAM_LIMIT));
    // A failed run and a time-out look the same to callers, and output collected before a time-out
    // is dropped. The exit status is not examined here.
    if (!out || out->timed_out)
        return std::nullopt;
    return std::move(out->out);
}

// Guards LOOKUP, which may be replaced while a listing is being made.
std::mutex LOOKUP_LOCK;
SessionLookup LOOKUP;

} // namespace

void set_session_lookup(SessionLookup lookup)
{
    std::lock_guard guard(LOOKUP_LOCK);
    LOOKUP = std::move(lookup);
}

// When ps fails the set is empty and lacks even the root, which descendants_in would otherwise
// include.
std::set<std::uint32_t> descendants(std::uint32_t root)
{
    auto out = run_blocking_program("ps", { "-axo", "pid=,ppid=" });
    if (!out)
        return {};
    return descendants_in(*out, root);
}

std::vector<LocalServer> discover(std::optional<std::uint32_t> root, std::optional<std::string> cwd)
{
    RowContext context;
    context.own_pid = static_cast<std::uint32_t>(::getpid());
    // Without a root the tree stays empty, and form_rows can then accept a listener by its working
    // directory alone.
    if (root)
        context.tree = descendants(*root);
    auto listing = run_blocking_program("lsof", { "-nP", "-iTCP", "-sTCP:LISTEN", "-Fpcn" });
    std::vector<Listener> rows = listing ? parse_listeners(*listing) : std::vector<Listener> {};
    // The second lsof run needs process ids, so it is skipped when nobody listens. A process with
    // two sockets is named twice, as in "40,40,51".
    if (!rows.empty()) {
        std::string pids;
        for (auto const& row : rows) {
            if (!pids.empty())
                pids += ',';
            pids += std::to_string(row.pid);
        }
        // "-a" makes lsof join the conditions with AND; without it, "-p" and "-d" would each
        // select on their own and list far more than these processes' directories. If this run
        // fails, rows in the tree can still be kept.
        if (auto cwds = run_blocking_program("lsof", { "-a", "-p", pids, "-d", "cwd", "-Fpn" }))
            context.cwds = parse_cwds(*cwds);
    }
    if (cwd)
        context.session_cwd = resolved(*cwd);
    return form_rows(rows, context);
}

asio::awaitable<void> kill_descendants(std::uint32_t pid)
{
    std::set<std::uint32_t> tree;
    try {
        tree = co_await rt::run_blocking([pid] { return descendants(pid); });
    } catch (std::exception const&) {
        co_return;
    }
    // The whole tree is collected before the first signal. Once a parent dies its children get a
    // new parent, and a later ps could no longer link them to pid.
    for (std::uint32_t p : tree)
        if (p != pid)
            ::kill(static_cast<pid_t>(p), SIGKILL);
}

asio::awaitable<Result<std::vector<LocalServer>>> list_local_servers(std::string session_id)
{
    SessionLookup lookup;
    {
        // Copied so that the lock is released before the first co_await; the copy also stays
        // usable if another lookup is installed meanwhile.
        std::lock_guard guard(LOOKUP_LOCK);
        lookup = LOOKUP;
    }
    std::optional<std::uint32_t> pid;
    if (lookup.agent_pid)
        pid = co_await lookup.agent_pid(session_id);
    std::optional<std::string> cwd;
    if (lookup.cwd) {
        auto found = co_await lookup.cwd(session_id);
        if (!found)
            co_return std::move(found).error();
        cwd = std::move(*found);
    }
    try {
        // Capturing by reference works because pid and cwd live in this coroutine's frame, which
        // waits here until discover is done.
        co_return co_await rt::run_blocking([&pid, &cwd] { return discover(pid, cwd); });
    } catch (std::exception const& e) {
        co_return Fail(e.what());
    }
}

} // namespace tolk::agents::local_servers
