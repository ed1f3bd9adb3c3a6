/*
 * Exercises the coroutine primitives in rt (mutex, read-write lock, once-cell, channel, thread
 * hops, race) from plain gtest threads. The test thread drives coroutines either with block_on,
 * which hands back their result, or by spawning them and waiting on a join handle, a counter, a
 * flag or a fixed delay. The coroutine lambdas capture test locals by reference, so a test that
 * spawns one has to outlast its use of them. Several checks need a task to be queued or suspended
 * first, which is why polls and short sleeps come before the decisive step.
 */
#include "base/fail.h"
#include "rt/channel.h"
#include "rt/sync.h"
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

using namespace tolk;
using namespace std::chrono_literals;
using rt::Task;

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrderAndNewcomersCannotJumpTheQueue)
{
    rt::AsyncMutex mutex;
    std::vector<int> order;
    // Held by the test itself, so that all five waiters have to queue instead of one taking a free
    // lock.
    auto held = mutex.try_lock();
    ASSERT_TRUE(held.has_value());
    EXPECT_FALSE(mutex.try_lock().has_value());

    std::atomic<int> finished = 0;
    auto waiter = [&](int id) -> Task<void> {
        auto guard = co_await mutex.lock();
        // The vector has no lock of its own: it is appended to only under the mutex, and read by
        // the test only after finished reaches 5.
        order.push_back(id);
        co_await rt::sleep(1ms);
        guard.unlock(); // before counting: the mutex dies with the test
        ++finished;
    };
    for (int id = 0; id < 5; ++id) {
        rt::spawn(waiter(id), "mutex test");
        // Nobody can leave the queue while held is locked, so the count tells exactly who has
        // arrived: with id 2 the loop waits for a count of 3, and only then is id 3 spawned.
        while (mutex.waiting() < std::size_t(id) + 1) // queued before the next comes
            std::this_thread::sleep_for(1ms);
    }
    held->unlock();
    // The lock went straight to the first waiter, not to whoever asks now.
    EXPECT_FALSE(mutex.try_lock().has_value());
    while (finished < 5)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(order, (std::vector<int> { 0, 1, 2, 3, 4 }));
    // Each guard is released before its task counts itself, so at a count of 5 the lock must be
    // free.
    EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncMutex, AWaitCutShortByATimeoutLeavesTheQueue)
{
    rt::AsyncMutex mutex;
    auto run = [&]() -> Task<std::pair<bool, bool>> {
        auto held = co_await mutex.lock();
        // This same coroutine holds the lock, so the inner wait cannot succeed and the timeout
        // comes back empty after 30ms.
        auto gave_up = co_await rt::timeout(30ms, mutex.lock());
        held.unlock();
        // The abandoned waiter must not have swallowed the released lock.
        auto next = co_await rt::timeout(1s, mutex.lock());
        co_return std::pair { gave_up.has_value(), next.has_value() };
    };
    auto [got_while_held, got_after] = rt::block_on(run());
    EXPECT_FALSE(got_while_held);
    EXPECT_TRUE(got_after);
}

TEST(AsyncRwLock, ReadersShareAndAWriterExcludesThem)
{
    rt::AsyncRwLock lock;
    auto run = [&]() -> Task<std::vector<bool>> {
        auto first = co_await lock.read();
        auto second = co_await rt::timeout(1s, lock.read());
        bool shared = second.has_value();
        auto writer_while_read = co_await rt::timeout(30ms, lock.write());
        // Both read guards must go before a writer can enter: the one inside the optional by
        // reset, the other by assigning an empty guard over it.
        second.reset();
        first = {};
        auto writer = co_await rt::timeout(1s, lock.write());
        // The writer guard lives until the coroutine ends, so this read has to time out.
        auto reader_while_written = co_await rt::timeout(30ms, lock.read());
        co_return std::vector<bool> { shared, writer_while_read.has_value(), writer.has_value(),
            reader_while_written.has_value() };
    };
    EXPECT_EQ(rt::block_on(run()), (std::vector<bool> { true, false, true, false }));
}

TEST(OnceCell, ConcurrentCallersShareOneInitialiser)
{
    rt::OnceCell<std::string> cell;
    std::atomic<int> runs = 0;
    auto init = [&]() -> Task<Result<std::string>> {
        ++runs;
        // The initialiser stays suspended long enough for the other callers to arrive while it is
        // still running, so they must wait for its result.
        co_await rt::sleep(50ms);
        co_return std::string("/usr/bin/codex");
    };
    std::vector<rt::JoinHandle<Result<std::string>>> callers;
    for (int i = 0; i < 8; ++i)
        callers.push_back(rt::spawn_join(cell.get_or_try_init(init)));
    for (auto& caller : callers) {
        auto got = rt::block_on(caller.join());
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, "/usr/bin/codex");
    }
    EXPECT_EQ(runs, 1);
    ASSERT_NE(cell.get(), nullptr);
    EXPECT_EQ(*cell.get(), "/usr/bin/codex");
}

TEST(OnceCell, AFailedInitialiserLeavesItEmptyForTheNextCaller)
{
    rt::OnceCell<int> cell;
    // A plain int will do, since each block_on finishes before the next call starts.
    int runs = 0;
    auto failing = [&]() -> Task<Result<int>> {
        ++runs;
        co_return Fail("probe failed");
    };
    auto working = [&]() -> Task<Result<int>> {
        ++runs;
        co_return 42;
    };
    auto first = rt::block_on(cell.get_or_try_init(failing));
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().text(), "probe failed");
    EXPECT_EQ(cell.get(), nullptr);
    auto second = rt::block_on(cell.get_or_try_init(working));
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, 42);
    // The cell already holds 42, so the failing initialiser is not run and runs stays at 2: one
    // failed attempt and one that worked.
    auto third = rt::block_on(cell.get_or_try_init(failing));
    EXPECT_EQ(*third, 42);
    EXPECT_EQ(runs, 2);
}

TEST(Channel, ATimedOutReceiveDoesNotSwallowTheNextValue)
{
    rt::Channel<int> channel;
    // The outer optional is empty on a timeout, the inner one when the channel has closed and has
    // nothing left.
    auto run = [&]() -> Task<std::pair<std::optional<std::optional<int>>, std::optional<int>>> {
        auto timed_out = co_await rt::timeout(30ms, channel.receive());
        // Sent only after the first receive has given up. Were that receiver still registered, it
        // could take the 7 and the next receive would wait forever.
        channel.try_send(7);
        auto next = co_await channel.receive();
        co_return std::pair { timed_out, next };
    };
    auto [timed_out, next] = rt::block_on(run());
    EXPECT_FALSE(timed_out.has_value());
    EXPECT_EQ(next, 7);
}

TEST(Channel, CloseLetsReceiversDrainThenEnds)
{
    rt::Channel<std::string> channel;
    EXPECT_TRUE(channel.try_send("a"));
    EXPECT_TRUE(channel.try_send("b"));
    channel.close();
    EXPECT_FALSE(channel.try_send("c"));
    auto drain = [&]() -> Task<std::vector<std::optional<std::string>>> {
        std::vector<std::optional<std::string>> got;
        // One receive more than there are values: the third finds the closed channel empty and
        // yields nullopt.
        for (int i = 0; i < 3; ++i)
            got.push_back(co_await channel.receive());
        co_return got;
    };
    EXPECT_EQ(rt::block_on(drain()), (std::vector<std::optional<std::string>> { "a", "b", std::nullopt }));
}

TEST(Channel, ABlockedReceiverWakesOnClose)
{
    rt::Channel<int> channel;
    auto waiting = rt::spawn_join(channel.receive());
    // Gives the spawned receive time to suspend on the empty channel, so that close has a waiter
    // to wake.
    std::this_thread::sleep_for(20ms);
    channel.close();
    EXPECT_EQ(rt::block_on(waiting.join()), std::nullopt);
}

TEST(Channel, BoundedSendersWaitAndManyProducersLoseNothing)
{
    // Room for 4 values against 2000 sent, so producers keep having to wait for the consumer.
    rt::Channel<int> channel(4);
    constexpr int PRODUCERS = 4, EACH = 500;
    auto produce = [&](int base) -> Task<void> {
        for (int i = 0; i < EACH; ++i)
            co_await channel.send(base + i);
    };
    std::vector<rt::JoinHandle<void>> producers;
    // Each producer gets its own range: p = 1 sends 500 to 999. Together they cover 0 to 1999 once
    // each.
    for (int p = 0; p < PRODUCERS; ++p)
        producers.push_back(rt::spawn_join(produce(p * EACH)));
    auto consume = [&]() -> Task<long> {
        long sum = 0;
        for (int i = 0; i < PRODUCERS * EACH; ++i) {
            auto v = co_await channel.receive();
            // A receive that ends early counts as -1000000, which pulls the sum far from the
            // expected total.
            sum += v.value_or(-1000000);
        }
        co_return sum;
    };
    long n = PRODUCERS * EACH;
    // For n = 2000 this is 1999000. Only the sum is compared, because the order in which producers
    // interleave is not fixed.
    EXPECT_EQ(rt::block_on(consume()), n * (n - 1) / 2);
    for (auto& p : producers)
        rt::block_on(p.join());
    EXPECT_EQ(channel.size(), 0u);
}

TEST(Runtime, BlockingCallsRunOffTheIoPoolAndKeepTheirValueAndException)
{
    auto run = []() -> Task<std::pair<bool, std::string>> {
        // Taken before the first co_await, while the coroutine is still on the thread it started
        // on.
        auto io_thread = std::this_thread::get_id();
        auto blocking_thread = co_await rt::run_blocking([] { return std::this_thread::get_id(); });
        std::string message;
        try {
            // The return type is spelled out because a body that only throws would be deduced as
            // void. The exception surfaces at the co_await, where the catch picks it up.
            co_await rt::run_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
        } catch (std::exception const& e) {
            message = e.what();
        }
        co_return std::pair { io_thread != blocking_thread, message };
    };
    auto [elsewhere, message] = rt::block_on(run());
    EXPECT_TRUE(elsewhere);
    EXPECT_EQ(message, "disk on fire");
}

TEST(Runtime, OnMainRunsOnTheThreadThatRunsTheMainQueue)
{
    rt::MainQueue queue;
    queue.install();
    auto main_thread = std::this_thread::get_id();
    std::thread::id seen;
    auto task = [&]() -> Task<void> {
        seen = co_await rt::on_main([] { return std::this_thread::get_id(); });
        // Posted after seen is written, so run returns, and the test reads seen, only once the
        // value is there.
        rt::post_main([&] { queue.stop(); });
    };
    rt::spawn(task(), "main hop test");
    queue.run();
    EXPECT_EQ(seen, main_thread);
}

TEST(Runtime, ADetachedTaskThatThrowsPrintsOneTaggedLine)
{
    testing::internal::CaptureStderr();
    auto failing = []() -> Task<void> {
        co_await rt::sleep(1ms);
        throw std::runtime_error("socket gone");
    };
    // The context goes in front of the cause, which gives "server stopped: cannot bind".
    auto failing_result = []() -> Task<Result<void>> { co_return Fail("cannot bind").context("server stopped"); };
    rt::spawn(failing(), "orchestration conn err");
    rt::spawn(failing_result(), "settings write err");
    // Detached tasks leave no handle to join, so the test allows a fixed time for both lines to be
    // printed.
    std::this_thread::sleep_for(300ms);
    auto printed = testing::internal::GetCapturedStderr();
    // Searched for separately, as the two tasks may print in either order.
    EXPECT_NE(printed.find("[orchestration conn err] socket gone\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("[settings write err] server stopped: cannot bind\n"), std::string::npos) << printed;
}

// The loser of a race may be starting an operation of its own on one I/O
// thread at the moment the winner cancels it from another; that used to
// corrupt the loser's cancellation slot now and then.
TEST(Race, CancellingALoserThatIsStartingANestedRaceIsSafe)
{
    // The overlap depends on thread timing, so one round proves little and the race is repeated
    // many times.
    constexpr int ROUNDS = 3000;
    for (int round = 0; round < ROUNDS; ++round) {
        rt::AsyncMutex first_gate;
        rt::AsyncMutex second_gate;
        auto first_held = first_gate.try_lock();
        auto second_held = second_gate.try_lock();
        std::atomic<bool> done = false;
        auto loser = [&]() -> Task<void> {
            auto guard = co_await first_gate.lock();
            // Starts a nested race as soon as the first gate opens, so that cancellation can
            // arrive while it is being set up.
            co_await rt::timeout(1s, rt::sleep(0ms));
        };
        auto winner = [&]() -> Task<void> { (void)co_await second_gate.lock(); };
        auto race = [&]() -> Task<void> {
            co_await rt::race(loser(), winner());
            done = true;
        };
        rt::spawn(race(), "race test");
        // Both tasks must be queued on their gates first, so that the two unlocks below release
        // them almost together.
        while (first_gate.waiting() == 0 || second_gate.waiting() == 0)
            std::this_thread::yield();
        first_held->unlock();
        second_held->unlock();
        // The gates, lambdas and flag belong to this round, so it must not end before the race has
        // returned.
        while (!done)
            std::this_thread::yield();
    }
}
