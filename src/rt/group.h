#pragma once
// The process group a child leads when spawned with ProcessGroup::Own: its
// id is the child's pid. Child::kill ends the whole group while the child
// is not reaped; these reach what is left of it afterwards.
#include "rt/async.h"
#include <chrono>
#include <sys/types.h>
#include <vector>

namespace tolk::rt::proc {

// The processes of group `group` that have not exited (a zombie has), read
// from /proc. Blocking.
std::vector<pid_t> group_members(pid_t group);

// Once the child that led `group` has been reaped: SIGKILL to what is left
// of the group (a launcher's program that outlived it, say), then waits
// until none of it is alive, at most `limit` (a process the kernel holds,
// on a hung disk, can outlast a kill). The kernel keeps a group's id from
// reuse while any of the group lives, so a live process of that id means
// the group is gone and the id went elsewhere: then nothing is done.
Task<void> end_group(pid_t group, std::chrono::steady_clock::duration limit);

} // namespace tolk::rt::proc
