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

// The direct children of `pid`, from every one of its threads.
std::vector<pid_t> children_of(pid_t pid);

} // namespace tolk::test
