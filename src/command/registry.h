#pragma once
// Binding subsystem functions to the commands of the dispatcher's table.
// Include only in a subsystem's commands.cpp: it pulls in asio and the codec.
//
//   asio::awaitable<Result<std::vector<DirEntry>>> list_dir_command(std::string cwd, std::string dir);
//   void bind_commands(command::Registry& r) { r.task<&list_dir_command>("list_dir"); }
//
// The function's parameters are the command's arguments in the table's key
// order; std::optional parameters are the optional ones. Task commands return
// asio::awaitable<Result<R>>, main-thread commands Result<R>.
#include "command/call.h"
#include "rt/async.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

namespace tolk::command {

using MainHandler = std::function<Reply(CommandSpec const&, CallArgs const&)>;
using TaskHandler = std::function<rt::Task<Reply>(CommandSpec const&, CallArgs)>;
// Run by the dispatcher as the call arrives, before its task is started: a
// later call sees what it marked even when its task runs first. The mark it
// hands back is kept until the task has its answer.
using Admit = std::function<std::shared_ptr<void>(CallArgs const&)>;

namespace detail {

template<class F>
struct FnTraits;
template<class R, class... A>
struct FnTraits<R (*)(A...)> {
    using ret = R;
    using args = std::tuple<std::decay_t<A>...>;
    static constexpr std::size_t arity = sizeof...(A);
};

// A task's parameters without a trailing Admitted, and whether it had one.
template<class Tuple, class Seq>
struct Leading;
template<class Tuple, std::size_t... I>
struct Leading<Tuple, std::index_sequence<I...>> {
    using type = std::tuple<std::tuple_element_t<I, Tuple>...>;
};
template<class Tuple, bool = (std::tuple_size_v<Tuple> > 0)>
struct CallParams {
    using args = Tuple;
    static constexpr bool admitted = false;
};
template<class Tuple>
struct CallParams<Tuple, true> {
    static constexpr std::size_t n = std::tuple_size_v<Tuple>;
    static constexpr bool admitted = std::is_same_v<std::tuple_element_t<n - 1, Tuple>, Admitted>;
    using args = std::conditional_t<admitted, typename Leading<Tuple, std::make_index_sequence<n - 1>>::type, Tuple>;
};

template<class T>
struct TaskValue;
template<class T>
struct TaskValue<asio::awaitable<Result<T>>> {
    using type = T;
};

} // namespace detail

class Registry {
public:
    template<auto Fn>
    void main(std::string_view name)
    {
        using Traits = detail::FnTraits<decltype(Fn)>;
        using Args = typename Traits::args;
        bind(name, Runs::Main, Traits::arity, optional_flags<Args>(),
            MainHandler([](CommandSpec const& spec, CallArgs const& call) -> Reply {
                std::string error;
                auto args = detail::read_args<Args>(spec, call, error);
                if (!args)
                    return reply_error_text(error);
                return reply_from(std::apply(Fn, std::move(*args)));
            }),
            {});
    }

    template<auto Fn>
    void task(std::string_view name)
    {
        using Traits = detail::FnTraits<decltype(Fn)>;
        using Params = detail::CallParams<typename Traits::args>;
        using Args = typename Params::args;
        bind(name, Runs::Task, std::tuple_size_v<Args>, optional_flags<Args>(), {},
            TaskHandler([](CommandSpec const& spec, CallArgs call) -> rt::Task<Reply> {
                std::string error;
                auto args = detail::read_args<Args>(spec, call, error);
                // The arguments hold their own copies now; the request's text,
                // as long as its longest argument, need not stay while the task runs.
                call.value.reset();
                if (!args)
                    co_return reply_error_text(error);
                if constexpr (Params::admitted) {
                    auto all = std::tuple_cat(std::move(*args), std::tuple<Admitted> { Admitted { std::move(call.admitted) } });
                    auto result = co_await std::apply(Fn, std::move(all));
                    co_return reply_from(std::move(result));
                } else {
                    auto result = co_await std::apply(Fn, std::move(*args));
                    co_return reply_from(std::move(result));
                }
            }));
    }

    // Adds an admission step to a bound task command.
    void admit(std::string_view name, Admit admit);

    struct Entry {
        CommandSpec const* spec = nullptr;
        MainHandler main;
        TaskHandler task;
        Admit admit;
    };
    Entry const* find(std::string_view name) const;

private:
    template<class U>
    struct is_opt : std::false_type { };
    template<class U>
    struct is_opt<std::optional<U>> : std::true_type { };

    template<class Tuple, std::size_t... I>
    static std::vector<bool> flags(std::index_sequence<I...>)
    {
        return { is_opt<std::tuple_element_t<I, Tuple>>::value... };
    }
    template<class Tuple>
    static std::vector<bool> optional_flags()
    {
        return flags<Tuple>(std::make_index_sequence<std::tuple_size_v<Tuple>> {});
    }

    // Checks the binding against the table (name, where it runs, arity and
    // which arguments are optional) and aborts on a mismatch: a wiring
    // mistake must fail the first test run, not a user's call.
    void bind(std::string_view name, Runs runs, std::size_t arity, std::vector<bool> optional, MainHandler main,
        TaskHandler task);

    std::vector<Entry> m_entries;
};

} // namespace tolk::command
