#include "rt/async.h"
#include "base/fail.h"
#include "base/memory.h"
#include <algorithm>
#include <sched.h>
#include <csignal>
#include <cstdio>
#include <thread>
#include <vector>

namespace tolk::rt {

namespace {

// A blocking call (a slow disk, a process listing) must not hold up the
// others; idle threads cost nothing.
constexpr std::size_t BLOCKING_THREADS = 16;

struct MainHop {
    std::mutex mutex;
    MainPoster poster;
    std::vector<std::function<void()>> early; // posted before any poster
};

MainHop& main_hop()
{
    static auto* hop = new MainHop; // never destroyed, like the pools
    return *hop;
}

} // namespace

void init_process()
{
    std::signal(SIGPIPE, SIG_IGN);
    base::tune_allocator();
}

std::size_t io_thread_count()
{
    // The processors this process may run on, not the machine's: pinned to
    // two of many, a thread per processor of the machine only adds turns.
    static std::size_t const count = [] {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        std::size_t n = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? std::size_t(CPU_COUNT(&allowed))
                                                                             : std::thread::hardware_concurrency();
        return std::max<std::size_t>(2, n);
    }();
    return count;
}

asio::io_context& io()
{
    static asio::io_context* context = [] {
        auto* made = new asio::io_context(int(io_thread_count()));
        // Kept alive forever: the pool runs until the process ends.
        auto* work = new asio::executor_work_guard<asio::io_context::executor_type>(made->get_executor());
        (void)work;
        for (std::size_t i = 0; i < io_thread_count(); ++i)
            std::thread([made] { made->run(); }).detach();
        return made;
    }();
    return *context;
}

asio::thread_pool& blocking_pool()
{
    static auto* pool = new asio::thread_pool(BLOCKING_THREADS);
    return *pool;
}

namespace detail {

void report_failure(std::string const& tag, std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (std::exception const& e) {
        std::fprintf(stderr, "[%s] %s\n", tag.c_str(), e.what());
    } catch (...) {
        std::fprintf(stderr, "[%s] unknown exception\n", tag.c_str());
    }
}

} // namespace detail

void spawn(Task<void> task, std::string_view tag)
{
    asio::co_spawn(io(), std::move(task), [tag = std::string(tag)](std::exception_ptr error) {
        if (error)
            detail::report_failure(tag, error);
    });
}

void spawn(Task<Result<void>> task, std::string_view tag)
{
    auto body = [](Task<Result<void>> task, std::string tag) -> Task<void> {
        auto done = co_await std::move(task);
        if (!done)
            std::fprintf(stderr, "[%s] %s\n", tag.c_str(), done.error().chain().c_str());
    };
    spawn(body(std::move(task), std::string(tag)), tag);
}

Task<void> sleep(std::chrono::steady_clock::duration duration)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

Task<bool> timeout(std::chrono::steady_clock::duration limit, Task<void> task)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto winner = co_await race(std::move(task), timer.async_wait(asio::use_awaitable));
    co_return winner.index() == 0;
}

void set_main_poster(MainPoster poster)
{
    auto& hop = main_hop();
    std::vector<std::function<void()>> early;
    {
        std::lock_guard lock(hop.mutex);
        hop.poster = std::move(poster);
        early.swap(hop.early);
    }
    for (auto& fn : early)
        hop.poster(std::move(fn));
}

void post_main(std::function<void()> fn)
{
    auto& hop = main_hop();
    std::unique_lock lock(hop.mutex);
    if (!hop.poster) {
        hop.early.push_back(std::move(fn));
        return;
    }
    auto poster = hop.poster;
    lock.unlock();
    poster(std::move(fn));
}

void MainQueue::install()
{
    set_main_poster([this](std::function<void()> fn) { post(std::move(fn)); });
}

void MainQueue::post(std::function<void()> fn)
{
    // Notified under the lock: run() may return and the queue be destroyed
    // as soon as the lock is free.
    std::lock_guard lock(mutex);
    queue.push_back(std::move(fn));
    wake.notify_one();
}

void MainQueue::run()
{
    for (;;) {
        std::function<void()> fn;
        {
            std::unique_lock lock(mutex);
            wake.wait(lock, [this] { return stopping || !queue.empty(); });
            if (queue.empty()) {
                stopping = false; // so run() can be called again
                return;
            }
            fn = std::move(queue.front());
            queue.pop_front();
        }
        fn();
    }
}

void MainQueue::stop()
{
    std::lock_guard lock(mutex);
    stopping = true;
    wake.notify_one();
}

} // namespace tolk::rt
