#pragma once
// Errors as values: a Fail carries a chain of lower-case context messages,
// outermost first. Result<T> is a value or a Fail.
#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tolk {

// What kind of failure, where a caller branches on it; most are General.
enum class FailKind {
    General,
    NotFound,   // an operating-system ENOENT, or a missing record
    Cancelled,  // a checksum-verified download whose cancel flag was set
    Timeout,
    TooLarge,   // a body over the cap its reader set
    Redirect,   // an HTTP redirect refused, or one too many in a row
};

class Fail {
public:
    Fail() = default;
    explicit Fail(std::string message, FailKind kind = FailKind::General);

    // The operating-system error `err` (an errno value) as the innermost message.
    static Fail os(int err);
    static Fail os_errno() { return os(errno); }

    // Adds an outer message; the previous outermost becomes its cause.
    Fail context(std::string outer) const&;
    Fail context(std::string outer) &&;

    // The outermost message alone: what a command hands to the front end.
    std::string const& text() const;
    // The whole chain joined with `sep`, outermost first.
    std::string chain(std::string_view sep = ": ") const;
    // Innermost first.
    std::vector<std::string> const& messages() const { return m_messages; }

    // A structured error value (JSON text) that a command hands to the front
    // end instead of its message, for errors tagged by "kind" or "stage".
    static Fail with_json(std::string json_value, std::string message);
    std::string const& json_value() const { return m_json_value; }
    bool has_json_value() const { return !m_json_value.empty(); }

    FailKind kind() const { return m_kind; }
    int os_error() const { return m_os_error; }
    bool not_found() const { return m_kind == FailKind::NotFound; }

private:
    std::vector<std::string> m_messages; // innermost first, outermost last
    FailKind m_kind = FailKind::General;
    int m_os_error = 0;
    std::string m_json_value;
};

template<class T>
class [[nodiscard]] Result {
public:
    Result(T value) : m_v(std::in_place_index<0>, std::move(value)) {}
    Result(Fail fail) : m_v(std::in_place_index<1>, std::move(fail)) {}
    template<class U>
        requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Fail>
                 && !std::is_same_v<std::decay_t<U>, Result>)
    Result(U&& value) : m_v(std::in_place_index<0>, T(std::forward<U>(value))) {}

    bool has_value() const { return m_v.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & { return std::get<0>(m_v); }
    T const& value() const& { return std::get<0>(m_v); }
    T&& value() && { return std::get<0>(std::move(m_v)); }
    T& operator*() & { return value(); }
    T const& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    T const* operator->() const { return &value(); }

    Fail& error() & { return std::get<1>(m_v); }
    Fail const& error() const& { return std::get<1>(m_v); }
    Fail&& error() && { return std::get<1>(std::move(m_v)); }

    // Wraps a failure in one more context line; a value passes through.
    Result context(std::string outer) &&
    {
        if (!has_value())
            return std::move(error()).context(std::move(outer));
        return std::move(*this);
    }

    T value_or(T fallback) &&
    {
        return has_value() ? std::move(value()) : std::move(fallback);
    }

    // For TRY: the payload of a success, moved out.
    T release_value() { return std::move(value()); }
    Fail release_error() { return std::move(error()); }

private:
    std::variant<T, Fail> m_v;
};

template<>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Fail fail) : m_fail(std::move(fail)), m_failed(true) {}

    bool has_value() const { return !m_failed; }
    explicit operator bool() const { return has_value(); }
    void value() const {}
    Fail& error() & { return m_fail; }
    Fail const& error() const& { return m_fail; }
    Fail&& error() && { return std::move(m_fail); }

    Result context(std::string outer) &&
    {
        if (m_failed)
            return std::move(m_fail).context(std::move(outer));
        return {};
    }
    void release_value() {}
    Fail release_error() { return std::move(m_fail); }

private:
    Fail m_fail;
    bool m_failed = false;
};

using Ok = Result<void>;

} // namespace tolk

// Propagates a failure from a plain function. Not for coroutines: g++ 12
// crashes on co_await inside a statement expression; there write
// `auto r = co_await f(); if (!r) co_return r.error().context("...");`.
#define TRY(...)                                        \
    ({                                                  \
        auto _tolk_try = (__VA_ARGS__);                 \
        if (!_tolk_try.has_value())                     \
            return _tolk_try.release_error();           \
        _tolk_try.release_value();                      \
    })

// For calls that cannot fail; say why beside each use.
#define MUST(...)                                       \
    ({                                                  \
        auto _tolk_must = (__VA_ARGS__);                \
        if (!_tolk_must.has_value())                    \
            ::tolk::must_failed(__FILE__, __LINE__, _tolk_must.error()); \
        _tolk_must.release_value();                     \
    })

namespace tolk {
[[noreturn]] void must_failed(char const* file, int line, Fail const& fail);
}
