#pragma once
// The coroutine runtime: one process-wide io_context run by a pool of
// threads, a separate pool for blocking calls, and helpers to start, wait
// for, time-limit and hop between tasks.
#include "rt/callable.h"
#include "rt/runtime.h"
#include "rt/wait_queue.h"
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace tolk {
template<class T>
class Result;
}

namespace tolk::rt {

template<class T = void>
using Task = asio::awaitable<T>;

// Created on first use and never destroyed: the process ends without
// running destructors, and tasks may still be in flight then.
asio::io_context& io();
inline asio::any_io_executor executor() { return io().get_executor(); }
asio::thread_pool& blocking_pool();

// Runs `task` detached on the I/O pool. A task that ends with an exception
// writes one line "[tag] message" to stderr.
void spawn(Task<void> task, std::string_view tag);
// As above; a task that ends with a Fail writes "[tag] " and its chain.
void spawn(Task<Result<void>> task, std::string_view tag);

namespace detail {

void report_failure(std::string const& tag, std::exception_ptr error);

// Completed from any thread, awaited by one task. Holds the value or the
// exception until taken.
template<class T>
struct JoinState {
    std::shared_ptr<WaitQueue> queue = std::make_shared<WaitQueue>(); // its mutex guards the rest
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    std::exception_ptr error;
    bool done = false;
};

} // namespace detail

// The handle of a task started with spawn_join; co_await join() for its
// value (its exception is rethrown there). Dropping the handle leaves the
// task running.
template<class T>
class JoinHandle {
public:
    explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> state) : state(std::move(state)) {}

    // Once only: the value is moved out.
    Task<T> join()
    {
        auto ec = co_await detail::wait_until(state->queue, [this] { return state->done; });
        if (ec)
            throw std::system_error(ec);
        if (state->error)
            std::rethrow_exception(state->error);
        if constexpr (!std::is_void_v<T>)
            co_return std::move(*state->value);
    }

    bool finished() const
    {
        std::lock_guard lock(state->queue->mutex());
        return state->done;
    }

private:
    std::shared_ptr<detail::JoinState<T>> state;
};

// Runs `task` on the I/O pool and hands back a handle to await its value.
template<class T>
JoinHandle<T> spawn_join(Task<T> task)
{
    auto state = std::make_shared<detail::JoinState<T>>();
    // asio's co_spawn wants a default-constructible value (it makes one for
    // the exception path), which Result<T> is not: store it ourselves.
    auto body = [](Task<T> task, std::shared_ptr<detail::JoinState<T>> state) -> Task<void> {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            state->value.emplace(true);
        } else {
            state->value.emplace(co_await std::move(task));
        }
    };
    asio::co_spawn(io(), body(std::move(task), state), [state](std::exception_ptr error) {
        detail::Wakeups wakeups;
        std::lock_guard lock(state->queue->mutex());
        state->error = error;
        state->done = true;
        state->queue->wake_all(wakeups);
    });
    return JoinHandle<T>(std::move(state));
}

// From a plain thread (not an I/O pool thread): runs `task` and waits for its value.
template<class T>
T block_on(Task<T> task)
{
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    auto body = [](Task<T> task, std::shared_ptr<std::promise<T>> promise) -> Task<void> {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            promise->set_value();
        } else {
            promise->set_value(co_await std::move(task));
        }
    };
    asio::co_spawn(io(), body(std::move(task), promise), [promise](std::exception_ptr error) {
        if (error)
            promise->set_exception(error);
    });
    return future.get();
}

// Runs `fn` on the blocking pool and resumes with its value; its exception
// is rethrown here. Not cancellable: the call runs to its end. `fn` must be
// trivially copyable (see rt/callable.h).
template<class F>
auto run_blocking(F fn) -> Task<std::invoke_result_t<F&>>
{
    detail::require_trivially_copyable_callable<F>();
    using R = std::invoke_result_t<F&>;
    struct Slot {
        std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
        std::exception_ptr error;
    };
    Slot slot_value;
    // Only raw pointers in the initiation: g++ 12 may destroy a temporary
    // in a co_await expression twice, and a shared_ptr there frees early.
    // This frame outlives the pool's call: it stays suspended until the
    // handler, which the call holds, resumes it.
    Slot* slot = &slot_value;
    F* fn_ptr = &fn;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [fn_ptr, slot](auto handler) {
            asio::post(blocking_pool(), [fn_ptr, slot, handler = std::move(handler)]() mutable {
                try {
                    if constexpr (std::is_void_v<R>) {
                        (*fn_ptr)();
                        slot->value.emplace(true);
                    } else {
                        slot->value.emplace((*fn_ptr)());
                    }
                } catch (...) {
                    slot->error = std::current_exception();
                }
                auto ex = asio::get_associated_executor(handler, io().get_executor());
                asio::post(ex, std::move(handler));
            });
        },
        asio::use_awaitable);
    if (slot->error)
        std::rethrow_exception(slot->error);
    if constexpr (!std::is_void_v<R>)
        co_return std::move(*slot->value);
}

Task<void> sleep(std::chrono::steady_clock::duration duration);

namespace detail {

namespace race_operators {
using namespace asio::experimental::awaitable_operators;
template<class A, class B>
using Winner = typename decltype(std::declval<Task<A>>() || std::declval<Task<B>>())::value_type;
}

// One race's strand and the signal that cancels it; `done` and the signal
// are only touched on the strand.
struct RaceState {
    asio::strand<asio::io_context::executor_type> strand = asio::make_strand(io());
    asio::cancellation_signal signal;
    bool done = false;
};

// Sits in the awaiting task's slot: a cancellation, from whatever thread,
// reaches the race on its strand.
struct RaceCancel {
    std::shared_ptr<RaceState> state;
    void operator()(asio::cancellation_type type)
    {
        asio::dispatch(state->strand, [state = state, type] {
            if (!state->done)
                state->signal.emit(type);
        });
    }
};

} // namespace detail

// `a || b`: the first to finish wins and the other is cancelled. Always this,
// never the bare operator: asio's race cancels the loser from the winner's
// thread without a lock, and on this multi-threaded io_context the loser may
// be starting an operation on another thread right then (it crashed in
// cancellation_slot::prepare_memory). Here both sides run on one strand.
template<class A, class B>
Task<detail::race_operators::Winner<A, B>> race(Task<A> a, Task<B> b)
{
    using Winner = detail::race_operators::Winner<A, B>;
    auto state = std::make_shared<detail::RaceState>();
    std::optional<Winner> winner;
    std::exception_ptr error;
    auto body = [](Task<A> a, Task<B> b, std::shared_ptr<detail::RaceState> state, std::optional<Winner>& winner) -> Task<void> {
        using namespace asio::experimental::awaitable_operators;
        struct MarkDone {
            detail::RaceState& state;
            ~MarkDone() { state.done = true; }
        } mark { *state };
        winner.emplace(co_await (std::move(a) || std::move(b)));
    };
    Task<void> running = body(std::move(a), std::move(b), state, winner);
    // Only references in the initiation: g++ 12 may destroy a temporary in a
    // co_await expression twice, and a shared_ptr there frees early.
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&state, &running, &error](auto handler) {
            std::shared_ptr<detail::RaceState> shared = state;
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected())
                slot.template emplace<detail::RaceCancel>(detail::RaceCancel { shared });
            auto back = asio::get_associated_executor(handler, io().get_executor());
            auto* failed = &error;
            // Started on the strand, so the signal is touched only there.
            asio::dispatch(shared->strand,
                [shared, back, failed, running = std::move(running), handler = std::move(handler)]() mutable {
                    auto& signal = shared->signal;
                    asio::co_spawn(shared->strand, std::move(running),
                        asio::bind_cancellation_slot(signal.slot(),
                            asio::bind_executor(back,
                                [failed, shared, handler = std::move(handler)](std::exception_ptr e) mutable {
                                    *failed = e;
                                    std::move(handler)();
                                })));
                });
        },
        asio::use_awaitable);
    if (error)
        std::rethrow_exception(error);
    co_return std::move(*winner);
}


// Races `task` against a timer. When the time runs out first the task is
// cancelled (its pending operation is abandoned) and the result is none.
template<class T>
Task<std::optional<T>> timeout(std::chrono::steady_clock::duration limit, Task<T> task)
{
    std::optional<T> out;
    // The body keeps the value: each side of a race is co_spawned, which
    // needs a default-constructible value.
    auto body = [](Task<T> task, std::optional<T>& out) -> Task<void> { out.emplace(co_await std::move(task)); };
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto winner = co_await race(body(std::move(task), out), timer.async_wait(asio::use_awaitable));
    if (winner.index() != 0)
        co_return std::nullopt;
    co_return std::move(out);
}

// The void form: true when `task` finished in time.
Task<bool> timeout(std::chrono::steady_clock::duration limit, Task<void> task);

// Runs `fn` on the main thread (see post_main) and resumes here with its
// value; its exception is rethrown here. `fn` must be trivially copyable
// (see rt/callable.h).
template<class F>
auto on_main(F fn) -> Task<std::invoke_result_t<F&>>
{
    detail::require_trivially_copyable_callable<F>();
    using R = std::invoke_result_t<F&>;
    struct Slot {
        std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
        std::exception_ptr error;
    };
    Slot slot_value;
    Slot* slot = &slot_value; // raw pointers only: see run_blocking
    F* fn_ptr = &fn;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [fn_ptr, slot](auto handler) {
            // post_main takes a copyable std::function; the handler is move-only.
            using H = decltype(handler);
            auto held = std::make_shared<std::optional<H>>(std::move(handler));
            post_main([fn_ptr, slot, held]() {
                try {
                    if constexpr (std::is_void_v<R>) {
                        (*fn_ptr)();
                        slot->value.emplace(true);
                    } else {
                        slot->value.emplace((*fn_ptr)());
                    }
                } catch (...) {
                    slot->error = std::current_exception();
                }
                auto ex = asio::get_associated_executor(**held, io().get_executor());
                asio::post(ex, std::move(**held));
            });
        },
        asio::use_awaitable);
    if (slot->error)
        std::rethrow_exception(slot->error);
    if constexpr (!std::is_void_v<R>)
        co_return std::move(*slot->value);
}

} // namespace tolk::rt
