// Who holds a session's claim, asked while the machine's other processes
// take and let go of locks of their own: the kernel's list of locks is read
// a page at a time, and a lock let go between two reads shifts the rest, so
// one held throughout was passed over ("running in another Tolk process"
// with no pid, or nobody at all while another process ran the session).
#include "store_util.h"

#include "store/owner.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <sched.h>
#include <thread>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <vector>

namespace tolk::store::test {
namespace {

// A child on `cpu` that runs `body` and never returns; killed by the
// caller. The kernel lists a lock under the CPU that took it, the newest
// first: locks taken on the holder's CPU come before its own.
pid_t fork_child(int cpu, auto body)
{
    pid_t pid = ::fork();
    if (pid == 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        ::sched_setaffinity(0, sizeof one, &one);
        body();
        for (;;)
            ::pause();
    }
    return pid;
}

using SessionOwnerTest = TempHome;

TEST_F(SessionOwnerTest, AnotherProcesssClaimIsNamedWhileOtherLocksComeAndGo)
{
    constexpr char const* ID = "0190a5b2-7c1e-7000-8000-00000000e0e0";
    auto claim = tolk() / "running" / (std::string(ID) + ".lock");
    fs::create_directories(claim.parent_path());
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    int cpu = ::sched_getcpu();
    pid_t holder = fork_child(cpu, [&] {
        int fd = ::open(claim.c_str(), O_RDWR | O_CREAT, 0600);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0)
            ::_exit(1);
        [[maybe_unused]] auto n = ::write(ready[1], "x", 1);
    });
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    // Enough locks taken and let go at once that the list is longer than
    // one read of it.
    std::vector<pid_t> churners;
    for (int k = 0; k < 4; ++k)
        churners.push_back(fork_child(cpu, [&, k] {
            std::vector<int> fds;
            for (int i = 0; i < 40; ++i)
                fds.push_back(::open((home / ("churn-" + std::to_string(k) + "-" + std::to_string(i))).c_str(),
                    O_RDWR | O_CREAT, 0600));
            for (;;) {
                for (int fd : fds)
                    ::flock(fd, LOCK_EX);
                for (int fd : fds)
                    ::flock(fd, LOCK_UN);
            }
        }));

    auto listed = [] {
        auto text = slurp("/proc/locks");
        return std::count(text.begin(), text.end(), '\n');
    };
    for (int i = 0; i < 1000 && listed() < 120; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    int unnamed = 0, nobody = 0;
    for (int i = 0; i < 1000; ++i) {
        auto owner = session_owner(ID);
        nobody += owner.kind != SessionOwner::Kind::OtherProcess;
        unnamed += owner.kind == SessionOwner::Kind::OtherProcess && owner.pid != holder;
        auto refused = claim_session(ID);
        EXPECT_FALSE(refused);
        if (!refused)
            unnamed += refused.error().text() != running_elsewhere(holder).text();
    }
    for (pid_t pid : churners)
        ::kill(pid, SIGKILL);
    ::kill(holder, SIGKILL);
    for (pid_t pid : churners)
        ::waitpid(pid, nullptr, 0);
    ::waitpid(holder, nullptr, 0);
    EXPECT_EQ(nobody, 0) << "another process's claim was taken for nobody's";
    EXPECT_EQ(unnamed, 0) << "another process's claim was refused without its pid";
}

} // namespace
} // namespace tolk::store::test
