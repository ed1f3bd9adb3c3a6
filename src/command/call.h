#pragma once
// One call as the dispatcher hands it to a command: its arguments, their
// reading in the table's key order, and the reply. Free of asio, so the
// request reader's fuzz target builds it with clang.
#include "command/table.h"
#include "base/fail.h"
#include "json/codec.h"
#include "json/encoded.h"

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

namespace tolk::command {

// What a call hands back: the answer or the error value, both as JSON text.
struct Reply {
    bool ok = false;
    std::string json;
};

Reply reply_error_text(std::string const& message);

template<class T>
Reply reply_from(Result<T>&& result)
{
    if (!result.has_value()) {
        Fail const& fail = result.error();
        if (fail.has_json_value())
            return { false, fail.json_value() };
        return reply_error_text(fail.text());
    }
    // Text built for the answer moves into it: a whole log's answer is
    // not copied once more on its way out.
    if constexpr (std::is_void_v<T>)
        return { true, "null" };
    else if constexpr (std::is_same_v<T, json::Encoded>)
        return { true, std::move(result.value().text) };
    else if constexpr (std::is_same_v<T, std::optional<json::Encoded>>)
        return { true, result.value() ? std::move(result.value()->text) : std::string("null") };
    else
        return { true, json::encode(result.value()) };
}

// Whether argument `key` holds a NUL byte in any of its strings, nested
// ones and member names too, and is not free text. The operating system
// reads a path or name only up to its first NUL, so "/etc/hostname\0.png"
// would pass a check of its extension and open /etc/hostname.
bool holds_refused_nul(std::string_view key, json::Value const& value);

// One command's argument reading: the first failure is the whole call's error.
class ArgReader {
public:
    ArgReader(CommandSpec const& spec, json::Value const* args, bool bytes_payload)
        : m_spec(spec), m_args(args), m_bytes(bytes_payload)
    {
    }

    template<class T>
    std::optional<T> read(std::size_t index)
    {
        if (m_failed)
            return std::nullopt;
        std::string_view key = m_spec.keys[index];
        if (!key.empty() && key.back() == '?')
            key.remove_suffix(1);
        if (m_bytes)
            return fail<T>(key, "command " + std::string(m_spec.name) + " expected a value for key " + std::string(key)
                    + " but the IPC call used a bytes payload");
        json::Value const* member = m_args ? m_args->find(key) : nullptr;
        if constexpr (is_optional<T>::value) {
            if (!member || member->is_null())
                return T {};
        } else {
            if (!member)
                return fail<T>(key, "command " + std::string(m_spec.name) + " missing required key " + std::string(key));
        }
        if (holds_refused_nul(key, *member))
            return fail<T>(key, std::string(key) + " must not contain a NUL byte");
        auto decoded = json::decode_value<T>(*member);
        if (!decoded)
            return fail<T>(key, decoded.error().text());
        return std::move(decoded).value();
    }

    bool failed() const { return m_failed; }
    std::string const& error() const { return m_error; }

private:
    template<class U>
    struct is_optional : std::false_type { };
    template<class U>
    struct is_optional<std::optional<U>> : std::true_type { };

    template<class T>
    std::optional<T> fail(std::string_view key, std::string const& message)
    {
        m_failed = true;
        m_error = "invalid args `" + std::string(key) + "` for command `" + std::string(m_spec.name) + "`: " + message;
        return std::nullopt;
    }

    CommandSpec const& m_spec;
    json::Value const* m_args;
    bool m_bytes;
    bool m_failed = false;
    std::string m_error;
};

// The call's arguments as the dispatcher hands them on.
struct CallArgs {
    std::optional<json::Document> value; // none: the call carried raw bytes
    // What the command's admission step marked (Registry::admit), for its task.
    std::shared_ptr<void> admitted;
};

// A task function whose last parameter is Admitted gets there the mark its
// command's admission step made as the call arrived (null without one); it
// is none of the call's arguments.
struct Admitted {
    std::shared_ptr<void> mark;
};

namespace detail {

template<class Tuple, std::size_t... I>
std::optional<Tuple> read_all(ArgReader& reader, std::index_sequence<I...>)
{
    // Reads in key order and stops at the first failure.
    std::tuple<std::optional<std::tuple_element_t<I, Tuple>>...> parts;
    ((std::get<I>(parts) = reader.template read<std::tuple_element_t<I, Tuple>>(I)), ...);
    if (reader.failed())
        return std::nullopt;
    return Tuple { std::move(*std::get<I>(parts))... };
}

template<class Tuple>
std::optional<Tuple> read_args(CommandSpec const& spec, CallArgs const& call, std::string& error)
{
    ArgReader reader(spec, call.value ? &call.value->root() : nullptr, !call.value);
    auto out = read_all<Tuple>(reader, std::make_index_sequence<std::tuple_size_v<Tuple>> {});
    if (!out)
        error = reader.error();
    return out;
}

} // namespace detail

} // namespace tolk::command
