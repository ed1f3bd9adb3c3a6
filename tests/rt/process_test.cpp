/*
 * Checks process handling against real children: starting them, feeding and reading their pipes,
 * waiting, and killing one process, its tree, its group or whatever carries a mark in its
 * environment. Most tests run the rt_child fixture through child(), whose first argument picks
 * what it does; the later ones run short shell scripts. A process further down is not this one's
 * child and cannot be waited for, so its pid is read from a pipe with read_pid_line and then
 * followed in /proc. Tests that leave processes running end them by pid, by drop or by mark.
 */
#include "rt/child.h"
#include "rt/process.h"
#include <algorithm>
#include "rt/group.h"
#include "support/paths.h"
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace tolk;
using namespace std::chrono_literals;
using rt::Task;

namespace {

std::string const CHILD = tolk::test::fixtures_dir() + "/rt_child";

// Sets only the program and its arguments. The rest keeps the defaults of Options, so a test shows
// just the settings it is about.
rt::proc::Options child(std::vector<std::string> args)
{
    rt::proc::Options options;
    options.program = CHILD;
    options.args = std::move(args);
    return options;
}

// The state letter of /proc/<pid>/stat ('Z' for a zombie), none once reaped.
std::optional<char> proc_state(pid_t pid)
{
    // Plain read(2): the file can vanish mid-read (ESRCH), which the
    // stream library reports by throwing.
    std::string text;
    // A process already reaped has no such file. The open then fails, `text` stays empty and the
    // answer is none.
    int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char buf[1024];
        ssize_t n;
        // Both the end of the file and an error end the loop, so a process that vanishes between
        // open and read also gives no state.
        while ((n = ::read(fd, buf, sizeof buf)) > 0)
            text.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
    }
    // The command name stands in parentheses and may itself hold spaces or a parenthesis, so the
    // last one is looked for. In "7 (rt_child) S 1" it is at index 11, and the state letter at 13.
    auto paren = text.rfind(')');
    if (paren == std::string::npos || paren + 2 >= text.size())
        return std::nullopt;
    return text[paren + 2];
}

// Dead: reaped, or a zombie waiting for a parent that may never come.
bool dies_within(pid_t pid, std::chrono::milliseconds limit)
{
    // A steady clock, so that setting the system time can neither cut the wait short nor stretch
    // it.
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        auto state = proc_state(pid);
        // A zombie counts as dead: it runs no more, and its entry stays until its parent waits for
        // it, which this process cannot do for a grandchild.
        if (!state || *state == 'Z')
            return true;
        std::this_thread::sleep_for(5ms);
    }
    // To learn that a process survives costs the whole limit, which is why tests expecting
    // survival pass short ones.
    return false;
}

// Stricter than dies_within: a zombie still has its /proc entry and counts as not reaped. Meant
// for this process's own children, which the runtime has to wait for.
bool reaped_within(pid_t pid, std::chrono::milliseconds limit)
{
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (!proc_state(pid))
            return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// Reads one byte at a time, so nothing past the line feed is taken and a second call on the same
// pipe gets the next pid. It also serves as a signal: once it returns, the process named has been
// started.
Task<pid_t> read_pid_line(rt::proc::PipeReader& out)
{
    std::string text;
    char c;
    for (;;) {
        auto n = co_await out.read_some(std::span(&c, 1));
        // The result is checked before `c`, which holds a fresh byte only when one was read.
        if (!n || *n == 0 || c == '\n')
            break;
        text += c;
    }
    // stoi throws when no digits came, so a child that closed its output without naming a pid
    // fails the test there.
    co_return pid_t(std::stoi(text));
}

} // namespace

TEST(Process, StdinRoundTripsThroughTheChild)
{
    // Failures are returned as text instead of asserted, because gtest's ASSERT macros use a plain
    // return, which a coroutine does not allow.
    auto run = []() -> Task<std::pair<std::string, std::string>> {
        auto options = child({ "cat" });
        options.stdin_mode = options.stdout_mode = rt::proc::Stdio::Pipe;
        auto spawned = rt::proc::spawn(options);
        if (!spawned)
            co_return std::pair { spawned.error().chain(), std::string() };
        auto in = spawned->take_stdin();
        auto out = spawned->take_stdout();
        // Writing everything before reading works because these 12 bytes fit in the pipes. More
        // than they hold could leave both sides waiting to write.
        auto written = co_await in->write_all("hello\nworld\n");
        // Closing gives the child the end of its input. Without it the child would go on waiting
        // for more, and read_to_end below would not return.
        in->close();
        auto echoed = co_await out->read_to_end();
        auto status = co_await spawned->wait();
        co_return std::pair { written ? std::move(echoed).value_or("read failed") : "write failed",
            status ? status->text() : status.error().chain() };
    };
    auto [echoed, status] = rt::block_on(run());
    EXPECT_EQ(echoed, "hello\nworld\n");
    EXPECT_EQ(status, "exit status: 0");
}

TEST(Process, EnvironmentAndWorkingDirectory)
{
    // Set in this process, so that the children have something to inherit: one variable to
    // override and one to remove.
    setenv("RT_TEST_KEPT", "kept", 1);
    setenv("RT_TEST_DROPPED", "dropped", 1);
    // Resolved first, since a working folder read back from the kernel has no symbolic links in it
    // and a linked temporary folder would compare unequal.
    auto dir = std::filesystem::canonical(std::filesystem::temp_directory_path()).string();
    struct Case {
        char const* name;
        rt::proc::Options options;
        std::string out;
    };
    auto overridden = child({ "env", "RT_TEST_KEPT", "RT_TEST_DROPPED", "RT_TEST_SET" });
    overridden.env_set = { { "RT_TEST_SET", "set" }, { "RT_TEST_KEPT", "replaced" } };
    overridden.env_remove = { "RT_TEST_DROPPED" };
    auto replaced = child({ "env", "RT_TEST_KEPT", "ONLY" });
    // Replaces the inherited environment whole: RT_TEST_KEPT is set in this process, yet the child
    // must report it unset.
    replaced.env_base = std::vector<std::string> { "ONLY=1" };
    auto moved = child({ "cwd" });
    moved.cwd = dir;
    Case cases[] = {
        { "inherit, override, remove", overridden, "RT_TEST_KEPT=replaced\nRT_TEST_DROPPED unset\nRT_TEST_SET=set\n" },
        { "full replacement", replaced, "RT_TEST_KEPT unset\nONLY=1\n" },
        { "working directory", moved, dir + "\n" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = rt::block_on(rt::proc::output(c.options));
        ASSERT_TRUE(got.has_value()) << got.error().chain();
        EXPECT_EQ(got->out, c.out);
        EXPECT_TRUE(got->status.success());
    }
}

TEST(Process, BareNamesAreSearchedInTheChildsPath)
{
    auto options = child({ "exit", "5" });
    options.program = "rt_child";
    // The search must use the PATH given to the child, not this process's own, and must pass over
    // a folder that does not exist. Exit status 5 shows that the fixture was the program found.
    options.env_set = { { "PATH", "/nonexistent:" + tolk::test::fixtures_dir() } };
    auto got = rt::block_on(rt::proc::output(options));
    ASSERT_TRUE(got.has_value()) << got.error().chain();
    EXPECT_EQ(got->status.text(), "exit status: 5");
}

TEST(Process, NullAndInheritedStdio)
{
    // Whatever the test runner gave as standard input, be it a terminal, a file or a pipe. The
    // inheriting child must name the same thing.
    auto own_stdin = std::filesystem::read_symlink("/proc/self/fd/0").string();
    auto options = child({ "fds" });
    options.stdin_mode = rt::proc::Stdio::Null;
    options.stdout_mode = rt::proc::Stdio::Null;
    // A copy gets the stderr pipe, so `options` keeps its default stderr for the output() call
    // further down.
    auto spawned = rt::proc::spawn([&] {
        auto o = options;
        o.stderr_mode = rt::proc::Stdio::Pipe;
        return o;
    }());
    ASSERT_TRUE(spawned.has_value());
    auto err = spawned->take_stderr();
    auto where = rt::block_on(err->read_to_end()).value_or("");
    // Two "/dev/null\n" of 10 characters and "pipe:" of 5 make 25. What follows is the pipe's
    // inode number, which differs from run to run.
    EXPECT_EQ(where.substr(0, 25), "/dev/null\n/dev/null\npipe:") << where;
    (void)rt::block_on(spawned->wait());

    options.stdin_mode = rt::proc::Stdio::Inherit;
    auto got = rt::block_on(rt::proc::output(options));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->err.substr(0, got->err.find('\n')), own_stdin);
}

TEST(Process, OutputCollectsAFloodOfStderrWithoutBlocking)
{
    // 10 MiB is far more than a pipe holds. Were stdout read to its end before stderr, the child
    // would block on its writes and "done" would not come.
    constexpr long FLOOD = 10 * 1024 * 1024;
    // The 60 seconds turn such a deadlock into a failure with timed_out set, instead of a test
    // that hangs.
    auto got = rt::block_on(rt::proc::output_within(child({ "flood-stderr", std::to_string(FLOOD) }), 60s));
    ASSERT_TRUE(got.has_value()) << got.error().chain();
    EXPECT_FALSE(got->timed_out);
    EXPECT_EQ(got->out, "done\n");
    EXPECT_EQ(got->err.size(), std::size_t(FLOOD));
}

TEST(Process, ExitStatusTexts)
{
    struct Case {
        std::vector<std::string> args;
        std::string text;
        bool success;
        std::optional<int> code;
    };
    // A child ended by a signal has no exit code at all, so its case expects none rather than a
    // number made from the signal.
    Case cases[] = {
        { { "exit", "0" }, "exit status: 0", true, 0 },
        { { "exit", "3" }, "exit status: 3", false, 3 },
        { { "kill-self" }, "signal: 9", false, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = rt::block_on(rt::proc::output(child(c.args)));
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->status.text(), c.text);
        EXPECT_EQ(got->status.success(), c.success);
        EXPECT_EQ(got->status.exit_code(), c.code);
    }
}

TEST(Process, AMissingProgramFailsNamingIt)
{
    struct Case {
        std::string program;
        std::string text;
    };
    // A bare name goes through the PATH search and a path does not, yet both must give the same
    // wording and answer not_found().
    Case cases[] = {
        { "no-such-program-here", "cannot start no-such-program-here" },
        { "/nonexistent/agent", "cannot start /nonexistent/agent" },
    };
    for (auto const& c : cases) {
        auto options = child({});
        options.program = c.program;
        auto got = rt::proc::spawn(options);
        ASSERT_FALSE(got.has_value());
        // text() is the outermost message alone, and chain() adds the cause after a colon.
        EXPECT_EQ(got.error().text(), c.text);
        EXPECT_EQ(got.error().chain(), c.text + ": No such file or directory (os error 2)");
        EXPECT_TRUE(got.error().not_found());
    }
}

// posix_spawn fails a chdir and an exec with the same errno: a program that
// exists was reported missing when its working folder had gone.
TEST(Process, AWorkingFolderThatCannotBeEnteredIsNamedNotTheProgram)
{
    auto options = child({});
    // The program itself exists, so the folder is the only thing that can fail. The cause in the
    // chain has to say so.
    options.cwd = "/nonexistent/folder";
    auto got = rt::proc::spawn(options);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), "cannot start " + options.program);
    EXPECT_EQ(got.error().chain(),
        "cannot start " + options.program + ": cannot enter /nonexistent/folder: No such file or directory (os error 2)");
}

TEST(Process, ClosingOneChildsStdinReachesItWhileAnotherChildRuns)
{
    // Were the pipes inheritable, the second child would hold the first
    // one's stdin open and "eof" would never come.
    auto first_options = child({ "wait-eof" });
    first_options.stdin_mode = first_options.stdout_mode = rt::proc::Stdio::Pipe;
    auto first = rt::proc::spawn(first_options);
    // Started while the first child's stdin is still open here. In the other order there would be
    // no pipe to inherit and the test would show nothing.
    auto second_options = child({ "sleep" });
    second_options.stdin_mode = rt::proc::Stdio::Pipe;
    // Nothing else ends this sleeper: it goes when `second` leaves scope.
    second_options.kill_on_drop = rt::proc::KillOnDrop::Yes;
    auto second = rt::proc::spawn(second_options);
    ASSERT_TRUE(first && second);
    auto in = first->take_stdin();
    auto out = first->take_stdout();
    in->close();
    // The limit makes a stdin held open elsewhere a failed assertion instead of an endless wait.
    auto said = rt::block_on(rt::timeout(5s, out->read_to_end()));
    ASSERT_TRUE(said.has_value()) << "the first child never saw the end of its input";
    EXPECT_EQ(std::move(*said).value_or(""), "eof\n");
}

TEST(Process, ChildrenGetTheDefaultSigpipeBack)
{
    // A signal that is ignored stays ignored across exec, unlike one with a handler, so a child
    // would otherwise start with what its parent ignores.
    rt::init_process();
    auto got = rt::block_on(rt::proc::output(child({ "sigpipe" })));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->out, "default\n");
}

TEST(Process, AWaitCutShortLeavesTheChildToKillAndReap)
{
    auto options = child({ "sleep" });
    auto spawned = rt::proc::spawn(options);
    ASSERT_TRUE(spawned.has_value());
    // Copied now, because id() is empty once the child has been reaped, and the checks at the end
    // still need the number.
    auto pid = *spawned->id();
    // The timeout drops a wait that is under way. That must neither reap the child nor lose it:
    // the following lines still find it running, kill it and collect its status.
    auto early = rt::block_on(rt::timeout(50ms, spawned->wait()));
    EXPECT_FALSE(early.has_value());
    EXPECT_EQ(spawned->try_wait().value_or(std::nullopt), std::nullopt);
    ASSERT_TRUE(spawned->kill().has_value());
    auto status = rt::block_on(spawned->wait());
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->text(), "signal: 9");
    EXPECT_EQ(spawned->id(), std::nullopt);
    EXPECT_FALSE(proc_state(pid).has_value());
    // The child itself reports an error when killed after the reap. A handle in the same position
    // succeeds without sending anything, as a later test checks.
    auto again = spawned->kill();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().text(), "cannot signal process " + std::to_string(pid));
}

TEST(Process, KillTreeReachesTheGrandchildAndKillAloneDoesNot)
{
    enum class Stop { Kill, KillTree };
    // Both ways on the same pair of processes. The plain kill shows that the grandchild does not
    // die by itself, without which the kill_tree result would prove nothing.
    for (auto stop : { Stop::Kill, Stop::KillTree }) {
        SCOPED_TRACE(stop == Stop::Kill ? "kill" : "kill_tree");
        auto options = child({ "grandchild" });
        options.stdout_mode = rt::proc::Stdio::Pipe;
        auto spawned = rt::proc::spawn(options);
        ASSERT_TRUE(spawned.has_value());
        auto out = spawned->take_stdout();
        pid_t grandchild = rt::block_on(read_pid_line(*out));
        if (stop == Stop::KillTree)
            ASSERT_TRUE(rt::block_on(spawned->kill_tree()).has_value());
        else
            ASSERT_TRUE(spawned->kill().has_value());
        EXPECT_EQ(rt::block_on(spawned->wait())->text(), "signal: 9");
        // For the plain kill this waits out the 2 seconds and expects false. The survivor is then
        // killed by pid.
        EXPECT_EQ(dies_within(grandchild, 2s), stop == Stop::KillTree);
        ::kill(grandchild, SIGKILL);
    }
}

TEST(Process, KillTreeReachesAnOrphanThroughTheOwnGroup)
{
    // The middle process has exited (still a zombie, not reaped): its child
    // was re-parented away, and only the group still finds it.
    auto options = child({ "orphan" });
    options.stdout_mode = rt::proc::Stdio::Pipe;
    options.group = rt::proc::ProcessGroup::Own;
    auto spawned = rt::proc::spawn(options);
    ASSERT_TRUE(spawned.has_value());
    auto pid = *spawned->id();
    auto out = spawned->take_stdout();
    pid_t orphan = rt::block_on(read_pid_line(*out));
    // Waits until the middle process has exited. Not being reaped, it stays a zombie, so its pid
    // and the group named after it cannot be given to another process.
    ASSERT_TRUE(dies_within(pid, 2s));
    // The list holds the process itself, and nothing more: the orphan can no longer be found by
    // following parents.
    EXPECT_EQ(rt::proc::descendants(pid), std::vector<pid_t> { pid });
    (void)rt::block_on(spawned->kill_tree());
    EXPECT_TRUE(dies_within(orphan, 2s));
    ::kill(orphan, SIGKILL);
}

TEST(Process, KillingAGroupLeaderEndsItsGroupAndEndGroupWhatOutlivedIt)
{
    // A launcher in its own group with its program as child: the kill and
    // the handle's kill end the program too; after a launcher that exited
    // by itself and was reaped (its program re-parented away), end_group
    // does, and returns only once the program is gone.
    enum class Stop { Kill, HandleKill, EndGroupAfterReap };
    for (auto stop : { Stop::Kill, Stop::HandleKill, Stop::EndGroupAfterReap }) {
        SCOPED_TRACE(int(stop));
        // The group test needs a launcher that exits by itself. The other two need one that stays
        // until it is killed.
        auto options = child({ stop == Stop::EndGroupAfterReap ? "orphan" : "grandchild" });
        options.stdout_mode = rt::proc::Stdio::Pipe;
        options.group = rt::proc::ProcessGroup::Own;
        auto spawned = rt::proc::spawn(options);
        ASSERT_TRUE(spawned.has_value());
        auto out = spawned->take_stdout();
        pid_t program = rt::block_on(read_pid_line(*out));
        // Taken before the wait, after which id() is empty. The leader's pid is also the group's
        // id, and end_group needs it once the leader is gone.
        pid_t group = *spawned->id();
        if (stop == Stop::Kill)
            ASSERT_TRUE(spawned->kill().has_value());
        else if (stop == Stop::HandleKill) {
            ASSERT_TRUE(spawned->handle().kill().has_value());
        }
        ASSERT_TRUE(rt::block_on(spawned->wait()).has_value());
        if (stop == Stop::EndGroupAfterReap) {
            rt::block_on(rt::proc::end_group(group, 10s));
            // Looked at once, without polling: end_group has promised that the program is gone
            // when it returns. The other two ways only send a signal, so they get 2 seconds.
            auto state = proc_state(program);
            EXPECT_TRUE(!state || *state == 'Z') << *state;
        } else {
            EXPECT_TRUE(dies_within(program, 2s));
        }
        ::kill(program, SIGKILL);
    }
}

TEST(Process, KillDescendantsSparesTheProcessItself)
{
    auto options = child({ "grandchild" });
    options.stdout_mode = rt::proc::Stdio::Pipe;
    // The child is meant to outlive kill_descendants, so it is left to the drop at the end of the
    // test.
    options.kill_on_drop = rt::proc::KillOnDrop::Yes;
    auto spawned = rt::proc::spawn(options);
    ASSERT_TRUE(spawned.has_value());
    auto out = spawned->take_stdout();
    pid_t grandchild = rt::block_on(read_pid_line(*out));
    rt::block_on(rt::proc::kill_descendants(*spawned->id()));
    EXPECT_TRUE(dies_within(grandchild, 2s));
    // An empty result means still running, so the kill stopped short of the process whose pid was
    // passed.
    EXPECT_EQ(spawned->try_wait().value_or(std::nullopt), std::nullopt);
}

TEST(Process, OutputWithinKillsTheTreeWhenTimeRunsOut)
{
    auto got = rt::block_on(rt::proc::output_within(child({ "grandchild" }), 300ms));
    ASSERT_TRUE(got.has_value()) << got.error().chain();
    EXPECT_TRUE(got->timed_out);
    EXPECT_EQ(got->status.text(), "signal: 9");
    // What was read before the time ran out must be kept, not thrown away: it holds the
    // grandchild's pid. stoi stops at the line feed after it.
    ASSERT_FALSE(got->out.empty());
    pid_t grandchild = std::stoi(got->out);
    EXPECT_TRUE(dies_within(grandchild, 2s));
}

TEST(Process, OutputWithinKillsAnOrphanHoldingItsOutput)
{
    // The program exits at once; its child keeps stdout open, so the run
    // times out, and by then the child is no longer in the tree.
    auto got = rt::block_on(rt::proc::output_within(child({ "orphan" }), 300ms));
    ASSERT_TRUE(got.has_value()) << got.error().chain();
    // Output counts as finished only when the pipe closes, so a run whose program has long exited
    // still times out here.
    EXPECT_TRUE(got->timed_out);
    ASSERT_FALSE(got->out.empty());
    pid_t orphan = std::stoi(got->out);
    EXPECT_TRUE(dies_within(orphan, 2s));
    ::kill(orphan, SIGKILL);
}

TEST(Process, ADroppedChildIsReapedNotLeftAZombie)
{
    struct Case {
        char const* name;
        std::vector<std::string> args;
        rt::proc::KillOnDrop kill_on_drop;
    };
    // One child ends by itself and one has to be killed. Both need a wait after the drop, with no
    // owner left to call it.
    Case cases[] = {
        { "exits by itself", { "exit", "0" }, rt::proc::KillOnDrop::No },
        { "killed on drop", { "sleep" }, rt::proc::KillOnDrop::Yes },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = child(c.args);
        options.kill_on_drop = c.kill_on_drop;
        options.stdout_mode = rt::proc::Stdio::Pipe;
        pid_t pid;
        {
            // The inner scope drops the child before the check. Only its pid is kept, to look for
            // in /proc.
            auto spawned = rt::proc::spawn(options);
            ASSERT_TRUE(spawned.has_value());
            pid = *spawned->id();
        }
        EXPECT_TRUE(reaped_within(pid, 5s));
    }
}

TEST(Process, WriteWithinStopsAtTheLimitOnlyWhenTheChildDoesNotRead)
{
    // Above the 64 KiB a Linux pipe holds, so a child that does not read
    // leaves the rest unwritten.
    std::string const bytes(256 * 1024, 'x');
    struct Case {
        char const* name;
        char const* mode;
        bool all_written;
    };
    Case const cases[] = {
        { "reading child", "wait-eof", true },
        { "sleeping child", "sleep", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = child({ c.mode });
        options.stdin_mode = rt::proc::Stdio::Pipe;
        // The reading child's own output is of no interest here, and with no pipe for it nobody
        // has to drain one.
        options.stdout_mode = rt::proc::Stdio::Null;
        options.kill_on_drop = rt::proc::KillOnDrop::Yes;
        auto spawned = rt::proc::spawn(options);
        ASSERT_TRUE(spawned.has_value());
        auto in = spawned->take_stdin();
        // Long enough for a reading child on a loaded machine; the sleeping
        // one waits it out.
        auto limit = c.all_written ? std::chrono::milliseconds(20s) : std::chrono::milliseconds(300ms);
        auto written = rt::block_on(in->write_within(bytes, limit));
        // Reaching the limit is not an error: the call succeeds and gives the number of bytes that
        // went through.
        ASSERT_TRUE(written.has_value()) << written.error().chain();
        // Checked both ways: the reading child must get all 262144 bytes, and the sleeping one
        // must get fewer.
        EXPECT_EQ(*written == bytes.size(), c.all_written) << *written;
    }
}

TEST(Process, AHandleKillsWithoutOwningAndIsInertOnceReaped)
{
    auto spawned = rt::proc::spawn(child({ "sleep" }));
    ASSERT_TRUE(spawned.has_value());
    // Taken while the child runs, and used again after the reap to show that it follows the
    // child's state.
    auto handle = spawned->handle();
    EXPECT_EQ(handle.id(), spawned->id());
    ASSERT_TRUE(handle.kill().has_value());
    auto status = rt::block_on(spawned->wait());
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->text(), "signal: 9");
    // Reaped: the pid may name another process by now, so nothing is sent.
    EXPECT_EQ(handle.id(), std::nullopt);
    EXPECT_TRUE(handle.kill().has_value());
}

namespace {

// Puts `bytes` through a real pipe and gives each line with its truncation flag. All is written
// before any is read, so the bytes must fit in the pipe: the longest case here has 20003, well
// below 64 KiB.
std::vector<std::pair<std::string, bool>> read_lines(std::string const& bytes, rt::proc::LineText text, std::size_t max_line)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return {};
    auto written = ::write(fds[1], bytes.data(), bytes.size());
    (void)written;
    ::close(fds[1]);
    // The coroutine reaches its captures through this lambda object, so it has a name and lives
    // until block_on returns.
    auto run = [&]() -> Task<std::vector<std::pair<std::string, bool>>> {
        rt::proc::LineReader reader(rt::proc::PipeReader(fds[0]), text, max_line);
        std::vector<std::pair<std::string, bool>> lines;
        for (;;) {
            auto line = co_await reader.next();
            // Two layers: an error, or a success without a line at the end of the input. Either
            // ends the loop.
            if (!line || !*line)
                break;
            // The flag speaks of the line just returned, so it is read before the next call to
            // next().
            lines.emplace_back(**line, reader.last_truncated());
        }
        co_return lines;
    };
    return rt::block_on(run());
}

} // namespace

TEST(LineReader, SplitsAtLineFeeds)
{
    using Lines = std::vector<std::pair<std::string, bool>>;
    constexpr auto BIG = rt::proc::LineReader::MAX_LINE_BYTES;
    struct Case {
        char const* name;
        std::string bytes;
        rt::proc::LineText text;
        std::size_t max_line;
        Lines lines;
    };
    std::string long_line(20000, 'a'); // spans several reads
    // A carriage return goes only when a line feed follows it: "a\r\n" gives "a", but "x\ry\r"
    // stays whole. Past the limit the rest of a line is dropped, not returned as a line of its
    // own: with a limit of 4, "abcde" gives "abcd" marked truncated, and "xy" after it is unmarked
    // again. In lossy text the byte FF becomes the three bytes of the replacement character.
    Case cases[] = {
        { "plain", "a\nb\n", rt::proc::LineText::Raw, BIG, { { "a", false }, { "b", false } } },
        { "crlf and unterminated last", "a\r\nb", rt::proc::LineText::Raw, BIG, { { "a", false }, { "b", false } } },
        { "lone cr kept", "x\ry\r", rt::proc::LineText::Raw, BIG, { { "x\ry\r", false } } },
        { "empty lines", "\n\r\n", rt::proc::LineText::Raw, BIG, { { "", false }, { "", false } } },
        { "nothing", "", rt::proc::LineText::Raw, BIG, {} },
        { "invalid utf-8 raw", "\xff\xfe\n", rt::proc::LineText::Raw, BIG, { { "\xff\xfe", false } } },
        { "invalid utf-8 lossy", "ok \xff\n", rt::proc::LineText::Lossy, BIG, { { "ok \xEF\xBF\xBD", false } } },
        { "long line", long_line + "\nz\n", rt::proc::LineText::Raw, BIG, { { long_line, false }, { "z", false } } },
        { "at the limit", "abcd\n", rt::proc::LineText::Raw, 4, { { "abcd", false } } },
        { "over the limit", "abcde\nxy\n", rt::proc::LineText::Raw, 4, { { "abcd", true }, { "xy", false } } },
        { "far over the limit", long_line + "\nxy", rt::proc::LineText::Raw, 10, { { long_line.substr(0, 10), true }, { "xy", false } } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_lines(c.bytes, c.text, c.max_line), c.lines);
    }
}

namespace {

// Runs `script` under sh with stdout a pipe that ends at the child's exit;
// gives what was read, within a limit that a pipe held open by a daemon
// would blow.
std::optional<std::string> read_until_exit(std::string script, std::string const& mark)
{
    rt::proc::Options options { .program = "/bin/sh", .args = { "-c", std::move(script) } };
    // Inherited by everything the script starts, so the caller can find the daemons again after
    // the shell is gone.
    options.env_set = { { "TOLK_TEST_MARK", mark } };
    options.stdout_mode = rt::proc::Stdio::Pipe;
    options.output_end = rt::proc::OutputEnd::ChildExit;
    auto spawned = rt::proc::spawn(options);
    if (!spawned)
        return std::nullopt;
    auto out = std::move(*spawned->take_stdout());
    // Shorter than the daemons' 30 seconds, so a reader that waits for them runs into the limit
    // and the answer is none.
    auto read = rt::block_on(rt::timeout(10s, out.read_to_end()));
    (void)rt::block_on(spawned->wait());
    if (!read || !*read)
        return std::nullopt;
    // The first star opens the timeout's result, the second the read's.
    return **read;
}

} // namespace

// Regression: an agent that exited while a daemon it started held its stdout
// wedged the reader until the daemon ended. Every byte the child wrote is
// still read, and the reader ends at the child's exit.
TEST(Process, OutputThatEndsAtTheChildsExitReadsAllItWroteAndNoMore)
{
    rt::init_process();
    // More than a pipe holds, so the reader must keep up while the child writes and still take
    // what is left in the pipe after it exits.
    std::string big(300'000, 'x');
    struct Case {
        char const* name;
        std::string script;
        std::string expected;
    };
    Case const cases[] = {
        { "a daemon keeps the pipe", "echo before; setsid sleep 30 & echo after", "before\nafter\n" },
        { "a double fork keeps the pipe", "echo one; (setsid sh -c 'sleep 30 &' &); sleep 0.2; echo two", "one\ntwo\n" },
        { "more than a pipe holds, then a daemon", "head -c 300000 /dev/zero | tr '\\0' x; setsid sleep 30 &", big },
        { "nothing written", "setsid sleep 30 &", "" },
        { "no daemon at all", "printf 'plain'", "plain" },
    };
    // With the pid in it, two runs of the tests at the same time do not end each other's daemons.
    std::string mark = "reader-" + std::to_string(::getpid());
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_until_exit(c.script, mark);
        ASSERT_TRUE(read.has_value()) << "the reader waited for the daemon";
        EXPECT_EQ(read->size(), c.expected.size());
        // Compared as a boolean, so that a failure does not print 300000 characters. The sizes
        // above already say how far off it was.
        EXPECT_TRUE(*read == c.expected);
    }
    // The daemons go: the test leaves none behind.
    rt::proc::kill_with_env_blocking("TOLK_TEST_MARK=" + mark, 0);
}

// What a child detached (setsid and a fork) is out of its tree and group,
// but carries the environment it was given: found and killed by it, and
// the process spared stays.
TEST(Process, KillWithEnvReachesDetachedProcessesAndSparesOne)
{
    rt::init_process();
    std::string marker = "TOLK_TEST_MARK=" + std::to_string(::getpid());
    // Three sleepers: one in a session of its own, whose shell has exited; one in the background;
    // and the shell itself, which exec turns into the third under the same pid. The setsid command
    // runs in the foreground, so the detached pid is printed first.
    rt::proc::Options options { .program = "/bin/sh",
        .args = { "-c", "setsid sh -c 'sleep 31 & echo $!' ; sleep 31 & echo $!; exec sleep 31" } };
    options.env_set = { { "TOLK_TEST_MARK", std::to_string(::getpid()) } };
    options.stdout_mode = rt::proc::Stdio::Pipe;
    auto spawned = MUST(rt::proc::spawn(options)); // /bin/sh is always there
    auto out = std::move(*spawned.take_stdout());
    pid_t detached = rt::block_on(read_pid_line(out));
    pid_t child_of_it = rt::block_on(read_pid_line(out));
    auto found = rt::proc::processes_with_env(marker);
    EXPECT_NE(std::find(found.begin(), found.end(), detached), found.end());
    EXPECT_NE(std::find(found.begin(), found.end(), child_of_it), found.end());
    // The mark was set for the child alone, so this process must not be found, or the kill below
    // would end the test.
    EXPECT_EQ(std::find(found.begin(), found.end(), ::getpid()), found.end());

    // The second argument is the pid to spare, here the shell that became a sleeper. Other calls
    // pass 0, which is no process's pid.
    rt::proc::kill_with_env_blocking(marker, *spawned.id());
    EXPECT_TRUE(dies_within(detached, 2s));
    EXPECT_TRUE(dies_within(child_of_it, 2s));
    auto spared = spawned.try_wait();
    ASSERT_TRUE(spared);
    EXPECT_FALSE(*spared) << "the spared process was killed";
    (void)spawned.kill();
    (void)rt::block_on(spawned.wait());
}

TEST(Process, KillWithEnvLeavesTheSameMarkerUnderAnotherEndpoint)
{
    rt::init_process();
    std::string mark = std::to_string(::getpid()) + "-endpoint";
    // Starts a shell that leaves one detached sleeper and exits, and gives the sleeper's pid. The
    // pid is read before the wait, and after it only the sleeper still carries the mark and the
    // endpoint.
    auto start = [&](std::string endpoint) {
        rt::proc::Options options { .program = "/bin/sh", .args = { "-c", "setsid sh -c 'sleep 31 & echo $!'" } };
        options.env_set = { { "TOLK_TEST_MARK", mark }, { "TOLK_ENDPOINT", endpoint } };
        options.stdout_mode = rt::proc::Stdio::Pipe;
        auto spawned = MUST(rt::proc::spawn(options));
        auto out = std::move(*spawned.take_stdout());
        pid_t detached = rt::block_on(read_pid_line(out));
        (void)rt::block_on(spawned.wait());
        return detached;
    };
    pid_t ours = start("/home/a/.tolk/tolk.sock");
    pid_t theirs = start("/home/b/.tolk/tolk.sock");

    // The third argument narrows the kill to processes that carry this entry as well as the mark.
    rt::proc::kill_with_env_blocking("TOLK_TEST_MARK=" + mark, 0, "TOLK_ENDPOINT=/home/a/.tolk/tolk.sock");
    EXPECT_TRUE(dies_within(ours, 2s));
    // Expected to stay alive, so the whole limit is spent. It is kept short at 300 ms.
    EXPECT_FALSE(dies_within(theirs, 300ms)) << "another back end's process was killed";
    // Without an endpoint the mark alone is enough. This shows that the endpoint was what kept the
    // other process alive, and it also clears it away.
    rt::proc::kill_with_env_blocking("TOLK_TEST_MARK=" + mark, 0);
    EXPECT_TRUE(dies_within(theirs, 2s));
}

// What a killed back end left: a marked process re-parented out of every
// live one (here detached, its parent gone) is ended; one this process
// started, with the same mark, is its own and stays.
TEST(Process, KillUnownedWithEnvEndsOnlyWhatNoLiveProcessOfOursStarted)
{
    rt::init_process();
    std::string mark = std::to_string(::getpid()) + "-unowned";
    // The detached sleeper loses its parent when the inner shell exits. The outer shell becomes a
    // sleeper by exec and stays a direct child of this process, with the same mark.
    rt::proc::Options options { .program = "/bin/sh", .args = { "-c", "setsid sh -c 'sleep 31 & echo $!'; exec sleep 31" } };
    options.env_set = { { "TOLK_TEST_MARK", mark } };
    options.stdout_mode = rt::proc::Stdio::Pipe;
    auto spawned = MUST(rt::proc::spawn(options));
    auto out = std::move(*spawned.take_stdout());
    pid_t orphan = rt::block_on(read_pid_line(out));

    auto ended = rt::proc::kill_unowned_with_env_blocking("TOLK_TEST_MARK=" + mark, {}, std::chrono::seconds(2));
    // The count has a lower bound only: the orphan must be in it, and the two checks below say
    // which process went and which stayed.
    EXPECT_GE(ended, 1u);
    EXPECT_TRUE(dies_within(orphan, 2s));
    auto ours = spawned.try_wait();
    ASSERT_TRUE(ours);
    EXPECT_FALSE(*ours) << "a process this one started was killed";
    (void)spawned.kill();
    (void)rt::block_on(spawned.wait());
}
