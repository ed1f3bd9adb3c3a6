/*
 * Looks up processes through /proc for tests: their environment, children and group members, plus
 * a guarded kill. The lookups build on read_proc, and a process that vanishes midway yields empty
 * or partial results. The answers are snapshots, so a pid may be stale once returned.
 */
#include "support/proc.h"

#include <fcntl.h>
#include <filesystem>
#include <algorithm>
#include <csignal>
#include <sstream>
#include <unistd.h>
// glibc 2.36's header lacks extern "C".
extern "C" {
#include <sys/pidfd.h>
}

namespace tolk::test {

std::string read_proc(std::string const& path)
{
    std::string out;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return out;
    char buf[4096];
    // Both end of file and a read error end the loop, and what was read before is kept.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

std::vector<std::string> environ_of(std::string const& proc)
{
    std::vector<std::string> out;
    std::string text = read_proc(proc + "/environ");
    // Entries end in NUL, and a last one without it still counts: "A=1\0B=2" gives two entries.
    for (std::size_t at = 0; at < text.size();) {
        auto end = text.find('\0', at);
        out.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

void kill_if_ours(pid_t pid, std::string const& mark)
{
    // The pidfd pins the process: read its environment, then check it still
    // runs, so what was read was its own and not a successor's.
    int fd = ::pidfd_open(pid, 0);
    if (fd < 0)
        return;
    auto env = environ_of("/proc/" + std::to_string(pid));
    // Signal 0 delivers nothing and only asks whether the pinned process still exists.
    if (std::find(env.begin(), env.end(), mark) != env.end() && ::pidfd_send_signal(fd, 0, nullptr, 0) == 0) {
        ::kill(-pid, SIGKILL);
        ::pidfd_send_signal(fd, SIGKILL, nullptr, 0);
    }
    ::close(fd);
}

std::vector<pid_t> children_of(pid_t pid)
{
    std::vector<pid_t> out;
    std::error_code ec;
    for (auto const& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        // The kernel lists children per thread, as pids parted by spaces, so each task folder is
        // read.
        std::istringstream children(read_proc(task.path() / "children"));
        for (pid_t child; children >> child;)
            out.push_back(child);
    }
    return out;
}

std::vector<pid_t> group_members(pid_t group)
{
    std::vector<pid_t> out;
    std::error_code ec;
    for (auto const& entry : std::filesystem::directory_iterator("/proc", ec)) {
        auto name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        // After the command name: state, parent, group.
        auto stat = read_proc(entry.path() / "stat");
        // The command name may itself hold spaces and parentheses: in "12 (a) b) S 1 12" only the
        // last ')' marks where the fixed fields begin, here state S, parent 1, group 12.
        auto paren = stat.rfind(')');
        if (paren == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(paren + 1));
        std::string state;
        pid_t parent = 0, pgrp = 0;
        if (fields >> state >> parent >> pgrp && pgrp == group && state != "Z")
            out.push_back(std::stoi(name));
    }
    return out;
}

} // namespace tolk::test
