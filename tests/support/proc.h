#pragma once
// Reading /proc about other processes from tests.
#include <string>
#include <sys/types.h>
#include <vector>

namespace tolk::test {

// The whole file, empty when it cannot be read. Plain read(2): a process
// that exits while its files are read fails the read with ESRCH, which an
// ifstream turns into an exception.
std::string read_proc(std::string const& path);

// The environment a process started with ("NAME=value" each), from
// `proc` (its /proc folder); empty when it cannot be read.
std::vector<std::string> environ_of(std::string const& proc);

// SIGKILL to `pid` and its group, only while it is still the process whose
// environment holds `mark` ("NAME=value"): a recorded pid that has exited
// may by now be a stranger's, pids wrap soon on a busy machine.
void kill_if_ours(pid_t pid, std::string const& mark);

// The direct children of `pid`, from every one of its threads.
std::vector<pid_t> children_of(pid_t pid);

// The live processes (not zombies) of process group `group`.
std::vector<pid_t> group_members(pid_t group);

} // namespace tolk::test
