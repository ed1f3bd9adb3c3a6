#include "rt/process.h"
#include "rt/group.h"
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace tolk::rt::proc {

std::optional<int> ExitStatus::exit_code() const
{
    if (signal != 0)
        return std::nullopt;
    return code;
}

std::string ExitStatus::text() const
{
    if (signal != 0)
        return "signal: " + std::to_string(signal);
    return "exit status: " + std::to_string(code);
}

namespace {

// Scanning stops after this many rounds; each round only repeats when a
// new descendant turned up, which a stopped tree cannot produce.
constexpr int MAX_FREEZE_ROUNDS = 8;

// How long a round waits for its stopped processes to really stop: one in
// an uninterruptible wait (a vfork parent, a slow disk) may take a while,
// and is rescanned after anyway.
constexpr auto STOP_WAIT = std::chrono::seconds(1);

// The parent id is the fourth field, right after a command name the kernel
// keeps to a few dozen bytes: the head of the line is enough.
constexpr std::size_t STAT_HEAD_BYTES = 1024;

struct StatHead {
    char state = 0;
    pid_t ppid = 0;
    pid_t pgrp = 0;
};

// The fields of a stat file in /proc from the state (field 3) on, read
// into `buffer`; empty when it cannot be read. The command name before them
// is in parentheses and may hold spaces and ")", so they start after the
// last ")".
template<std::size_t N>
std::string_view stat_fields(char const* path, char (&buffer)[N])
{
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    auto n = ::read(fd, buffer, N - 1);
    ::close(fd);
    if (n <= 0)
        return {};
    std::string_view stat(buffer, std::size_t(n));
    auto close_paren = stat.rfind(')');
    if (close_paren == std::string_view::npos || close_paren + 2 >= stat.size())
        return {};
    return stat.substr(close_paren + 2);
}

// State, parent and process group from /proc/<pid>/stat.
std::optional<StatHead> read_stat_head(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    char buffer[STAT_HEAD_BYTES];
    auto fields = stat_fields(path, buffer);
    if (fields.size() <= 2)
        return std::nullopt;
    // "S 1234 1230 ..."
    StatHead head;
    head.state = fields[0];
    auto rest = fields.substr(2);
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), head.ppid);
    if (ec != std::errc() || end == rest.data() + rest.size())
        return std::nullopt;
    auto group = rest.substr(std::size_t(end - rest.data()) + 1);
    auto [group_end, group_ec] = std::from_chars(group.data(), group.data() + group.size(), head.pgrp);
    if (group_ec != std::errc())
        return std::nullopt;
    return head;
}

template<class F>
void for_each_process(F&& visit)
{
    DIR* dir = ::opendir("/proc");
    if (!dir)
        return;
    while (auto* entry = ::readdir(dir)) {
        char const* name = entry->d_name;
        if (name[0] < '0' || name[0] > '9')
            continue;
        pid_t pid = 0;
        auto [end, ec] = std::from_chars(name, name + std::strlen(name), pid);
        if (ec != std::errc())
            continue;
        if (auto head = read_stat_head(pid))
            visit(pid, *head);
    }
    ::closedir(dir);
}

// Whether every thread of `pid` has stopped (or it is gone): a SIGSTOP is
// only pending until each thread takes it, and a thread inside fork or
// clone makes its child first.
bool all_stopped(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/task", int(pid));
    DIR* dir = ::opendir(path);
    if (!dir)
        return true;
    bool stopped = true;
    while (auto* entry = ::readdir(dir)) {
        char const* name = entry->d_name;
        if (name[0] < '0' || name[0] > '9')
            continue;
        char stat_path[96];
        std::snprintf(stat_path, sizeof stat_path, "/proc/%d/task/%s/stat", int(pid), name);
        char buffer[STAT_HEAD_BYTES];
        auto fields = stat_fields(stat_path, buffer);
        if (fields.empty())
            continue;
        char state = fields[0];
        if (state != 'T' && state != 't' && state != 'Z' && state != 'X') {
            stopped = false;
            break;
        }
    }
    ::closedir(dir);
    return stopped;
}

// Waits, a second at most, until each of `pids` has stopped.
void wait_stopped(std::vector<pid_t> const& pids)
{
    auto deadline = std::chrono::steady_clock::now() + STOP_WAIT;
    for (auto p : pids)
        while (!all_stopped(p) && std::chrono::steady_clock::now() < deadline)
            ::usleep(500);
}

std::unordered_map<pid_t, std::vector<pid_t>> children_by_parent()
{
    std::unordered_map<pid_t, std::vector<pid_t>> children;
    for_each_process([&](pid_t pid, StatHead const& head) { children[head.ppid].push_back(pid); });
    return children;
}

} // namespace

std::vector<pid_t> descendants(pid_t root)
{
    auto children = children_by_parent();
    std::vector<pid_t> found { root };
    std::unordered_set<pid_t> seen { root };
    // Depth-first with a stack; `seen` keeps a bogus cycle from looping.
    std::vector<pid_t> stack { root };
    while (!stack.empty()) {
        auto pid = stack.back();
        stack.pop_back();
        auto it = children.find(pid);
        if (it == children.end())
            continue;
        for (auto child : it->second) {
            if (seen.insert(child).second) {
                found.push_back(child);
                stack.push_back(child);
            }
        }
    }
    return found;
}

std::vector<pid_t> group_members(pid_t group)
{
    std::vector<pid_t> found;
    for_each_process([&](pid_t pid, StatHead const& head) {
        // Z: exited, waiting for its parent; X: being released.
        if (head.pgrp == group && head.state != 'Z' && head.state != 'X')
            found.push_back(pid);
    });
    return found;
}

namespace {

// An environment beyond this is not read further: the marker sits among
// what the parent set, and a process's environment is rarely past 64 KiB.
constexpr std::size_t ENVIRON_READ_BYTES = 1 << 20;

// Whether `pid` is inside an exec: its new memory is in place but its
// environment not yet (the kernel shows env_end as 0 until the new stack is
// built), so its environment reads empty for a moment. Kernel threads
// have none at all and are left out.
bool between_exec_and_environment(pid_t pid)
{
    constexpr unsigned long KERNEL_THREAD = 0x00200000;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    char buffer[4096];
    // Fields counted from 1 as in proc(5); the state is field 3.
    std::string_view rest = stat_fields(path, buffer);
    unsigned long flags = 0;
    unsigned long env_end = 1;
    char state = 0;
    for (int field = 3; field <= 51; ++field) {
        while (!rest.empty() && rest.front() == ' ')
            rest.remove_prefix(1);
        auto space = rest.find(' ');
        auto item = rest.substr(0, space);
        if (item.empty())
            return false;
        if (field == 3)
            state = item.front();
        else if (field == 9)
            std::from_chars(item.data(), item.data() + item.size(), flags);
        else if (field == 51)
            std::from_chars(item.data(), item.data() + item.size(), env_end);
        rest.remove_prefix(space == std::string_view::npos ? rest.size() : space);
    }
    return state != 'Z' && state != 'X' && !(flags & KERNEL_THREAD) && env_end == 0;
}

// Nothing when it cannot be read (another user's process, one gone).
std::optional<std::string> read_environ(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/environ", int(pid));
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string text;
    char chunk[16384];
    for (;;) {
        auto n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0 || text.size() > ENVIRON_READ_BYTES)
            break;
        text.append(chunk, std::size_t(n));
    }
    ::close(fd);
    return text;
}

// Whether the environment of `pid` holds `entry` and, unless empty, `also`.
bool has_env_entry(pid_t pid, std::string_view entry, std::string_view also = {})
{
    auto read = read_environ(pid);
    if (!read)
        return false;
    // A process caught inside an exec is read again once it is through:
    // missing it would leave what a stop should end running. An empty read
    // means its memory was inside an exec at the read (the file holds the
    // memory it was opened on, which an exec drops); a look after it says
    // whether the exec has finished, and if so one more read, opened afresh,
    // sees the new environment. Bounded, so a process held stopped inside an
    // exec costs a scan half a second at most.
    for (int tries = 0; read && read->empty() && tries < 500; ++tries) {
        bool inside = between_exec_and_environment(pid);
        read = read_environ(pid);
        if (!inside)
            break;
        if (read && read->empty())
            ::usleep(1000);
    }
    if (!read)
        return false;
    std::string const& text = *read;
    bool found = false;
    bool found_also = also.empty();
    std::string_view rest = text;
    while (!rest.empty() && !(found && found_also)) {
        auto nul = rest.find('\0');
        auto item = rest.substr(0, nul);
        found = found || item == entry;
        found_also = found_also || item == also;
        if (nul == std::string_view::npos)
            break;
        rest.remove_prefix(nul + 1);
    }
    return found && found_also;
}

std::string program_name(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/exe", int(pid));
    char target[4096];
    auto n = ::readlink(path, target, sizeof target - 1);
    if (n <= 0)
        return {};
    std::string_view text(target, std::size_t(n));
    return std::string(text.substr(text.rfind('/') + 1));
}

enum class Self { Ends, Spares };

// Whether `pid` runs under another process of this program (another Tolk
// back end, a test's driver next to this one): what that one started is
// its own, whatever its environment says. With Self::Spares, what this
// process started counts as well.
bool under_another_of_us(pid_t pid, std::string const& ours, Self self_too = Self::Ends)
{
    pid_t self = ::getpid();
    for (int depth = 0; depth < 64 && pid > 1; ++depth) {
        auto head = read_stat_head(pid);
        if (!head)
            return false;
        pid = head->ppid;
        if (pid == self)
            return self_too == Self::Spares;
        if (pid > 1 && !ours.empty() && program_name(pid) == ours)
            return true;
    }
    return false;
}

// Gone, or exited and waiting for its parent: it writes nothing more.
bool ended(pid_t pid)
{
    auto head = read_stat_head(pid);
    return !head || head->state == 'Z' || head->state == 'X';
}

// Killing a parent before its children re-parents them out of reach, and
// a live process may fork between the scan and the kill. So: every process
// `scan` finds is stopped (a stopped process cannot fork; one sent SIGSTOP
// can, until it has stopped: waited for), the scan is made again until it
// finds no new one, then all are killed. Returns those it killed.
template<class Scan>
std::unordered_set<pid_t> freeze_then_kill(Scan scan)
{
    std::unordered_set<pid_t> stopped;
    for (int round = 0; round < MAX_FREEZE_ROUNDS; ++round) {
        std::vector<pid_t> fresh;
        for (auto p : scan()) {
            if (stopped.count(p))
                continue;
            ::kill(p, SIGSTOP);
            stopped.insert(p);
            fresh.push_back(p);
        }
        if (fresh.empty())
            break;
        wait_stopped(fresh);
    }
    for (auto p : stopped)
        ::kill(p, SIGKILL);
    return stopped;
}

} // namespace

std::vector<pid_t> processes_with_env(std::string_view entry, std::string_view also)
{
    std::vector<pid_t> found;
    pid_t self = ::getpid();
    for_each_process([&](pid_t pid, StatHead const& head) {
        if (pid != self && head.state != 'Z' && head.state != 'X' && has_env_entry(pid, entry, also))
            found.push_back(pid);
    });
    return found;
}

namespace {

std::unordered_set<pid_t> kill_marked(std::string_view entry, pid_t spared, std::string_view also, Self self)
{
    auto ours = program_name(::getpid());
    return freeze_then_kill([&] {
        std::vector<pid_t> found;
        for (auto marked : processes_with_env(entry, also)) {
            if (marked == spared || under_another_of_us(marked, ours, self))
                continue;
            for (auto p : descendants(marked))
                if (p != spared)
                    found.push_back(p);
        }
        return found;
    });
}

} // namespace

void kill_with_env_blocking(std::string_view entry, pid_t spared, std::string_view also)
{
    kill_marked(entry, spared, also, Self::Ends);
}

std::size_t kill_unowned_with_env_blocking(std::string_view entry, std::string_view also, std::chrono::milliseconds limit)
{
    auto killed = kill_marked(entry, 0, also, Self::Spares);
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (auto p : killed)
        while (!ended(p) && std::chrono::steady_clock::now() < deadline)
            ::usleep(1000);
    return killed.size();
}

void stop_blocking(pid_t pid)
{
    ::kill(pid, SIGSTOP);
    wait_stopped({ pid });
}

void kill_descendants_blocking(pid_t pid)
{
    freeze_then_kill([&] {
        auto found = descendants(pid);
        std::erase(found, pid);
        return found;
    });
}

} // namespace tolk::rt::proc
