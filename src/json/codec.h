#pragma once
// Records, enumerations and tagged unions: declared once beside the type,
// read and written by one codec, which reads by one set of rules and fails
// with the texts callers match on (the message, then " at line L column C").
//
//   struct Subagent { std::string id; std::optional<std::string> label; };
//   template<> inline constexpr auto json::RECORD<Subagent> = json::record("Subagent",
//       json::required("id", &Subagent::id),
//       json::optional("label", &Subagent::label));
//
//   Result<Subagent> s = json::decode<Subagent>(line);   // "missing field `id` at line 1 column 2"
//   Result<Subagent> t = json::decode_value<Subagent>(v); // same message without the position
//   std::string text = json::encode(*s);                  // {"id":"a","label":null}
//
// Field flavours (object form: keys in any order, compared exactly; unknown
// keys skipped; a repeated key is "duplicate field `x`"; after the object the
// first missing required field in table order is "missing field `x`"):
//   required(k, &T::m)          missing: error. null is a type error unless m's
//                               type accepts null (std::optional, Json).
//   optional(k, &T::m)          std::optional; missing or null: none; none is
//                               written as null. In the array form it may not be
//                               left off the end.
//   optional_omitted(k, &T::m)  as optional, but none is not written at all and
//                               it may be left off the end of the array form.
//   defaulted(k, &T::m[, d])    missing: d (a value, or a function returning
//                               one; default-constructed without d). Always
//                               written; may be left off the end of the array.
//   defaulted_omitted(k, &T::m[, d])  as defaulted, but not written while equal
//                               to the default (while empty, without d).
//   flatten(&T::m)              m's own record or internally tagged union keys
//                               sit in this object. A record whose only field is
//                               a flatten field reads and writes exactly as m
//                               (also a union alternative that holds another
//                               record, or a bare string under an adjacent tag).
//   rest(&T::m)                 m (OrderedMap<Json>, or a Json object) collects
//                               every unknown key on read; written after the
//                               known keys, so unknown keys survive a rewrite.
//   tag_text(&T::m)             only in a union's catch-all alternative: receives
//                               the unknown tag's text, written back as the tag
//                               (the alternative's wire name while empty).
// Array form: a record also reads from an array of its field values in table
// order (not when it has flatten or rest fields); nothing writes it.
//
// Enumerations (written as the bare string):
//   template<> inline constexpr auto json::ENUM<Effort> =
//       json::enumeration<Effort>("Effort", {{Effort::Low, "low"}, {Effort::High, "high"}});
//   unknown: "unknown variant `x`, expected `low` or `high`"
// Open string unions: a type with `static T from_wire_name(std::string_view)`
// and `wire_name() const` reads from any JSON string and writes its name back.
//
// Tagged unions over std::variant, wire names in variant order:
//   template<> inline constexpr auto json::UNION<Payload> = json::internally_tagged<Payload>(
//       "AgentEventPayload", "type", {"turn_started", ..., "unrecognized"}, json::CatchAll::Last);
//   {"type":"x",...}: the tag may stand anywhere; each alternative is a record
//   (a record with no fields is tag-only). The array form puts the tag first.
//   With CatchAll::Last every unknown tag selects the last alternative.
//   json::adjacently_tagged<V>(name, "kind", "value", {...}) writes
//   {"kind":"text","value":...}; a record with no fields has no "value".
//
// Own wire forms: specialise json::Codec<T> with
//   static bool decode(Value const& v, T& out, Decoder& d);  // false after d.fail...
//   static void encode(Writer& w, T const& x);
// and call json::read / json::write for members.
#include "base/fail.h"
#include "base/memory.h"
#include "json/json.h"
#include "json/value.h"
#include "json/writer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tolk::json {

// A map whose key order matters (written in this order). Repeated keys on
// read: the last value wins, at the first key's place.
template<class T>
using OrderedMap = std::vector<std::pair<std::string, T>>;

// What a record's rest field holds.
using Rest = OrderedMap<Json>;

// ---------------------------------------------------------------- decoder

// Collects the first failure of a decode. Every helper returns false so a
// reader can `return d.invalid_type(v, "a string");`.
class Decoder {
public:
    bool fail(Value const& at, std::string message) { return fail_at(at.end(), std::move(message)); }
    bool fail_at(Pos at, std::string message);

    // "invalid type: string \"a\", expected u64"
    bool invalid_type(Value const& found, std::string_view expected);
    // "invalid value: integer `-1`, expected u64"
    bool invalid_value(Value const& found, std::string_view expected);
    // "invalid length 3, expected 2 elements in sequence"
    bool invalid_length(Value const& at, std::size_t length, std::string_view expected);
    bool missing_field(Value const& at, std::string_view name);
    bool duplicate_field(Pos at, std::string_view name);
    // "unknown variant `x`, expected one of `a`, `b`, `c`"
    bool unknown_variant(Value const& at, std::string_view text, std::span<std::string_view const> names);

    // Inside a union's content the value is read from the union as a whole:
    // integer tags choose by index there, and every message names the end of
    // the union.
    bool buffered() const { return m_buffered; }

    std::string const& message() const { return m_message; }
    Pos pos() const { return m_pos; }

    class BufferScope {
    public:
        BufferScope(Decoder& d, Value const& whole) : m_d(d), m_was(d.m_buffered), m_pos(d.m_buffer_pos)
        {
            if (!m_was) {
                d.m_buffered = true;
                d.m_buffer_pos = whole.end();
            }
        }
        ~BufferScope()
        {
            m_d.m_buffered = m_was;
            m_d.m_buffer_pos = m_pos;
        }

    private:
        Decoder& m_d;
        bool m_was;
        Pos m_pos;
    };

private:
    std::string m_message;
    Pos m_pos;
    Pos m_buffer_pos;
    bool m_buffered = false;
};

// "1 element in sequence" / "3 elements in sequence"
std::string elements_in_sequence(std::size_t n);

// ---------------------------------------------------------------- declarations

struct NotDeclared {};
template<class T>
inline constexpr NotDeclared RECORD {};
template<class T>
inline constexpr NotDeclared ENUM {};
template<class T>
inline constexpr NotDeclared UNION {};

template<class T>
struct Codec;

template<class T>
bool read(Value const& v, T& out, Decoder& d)
{
    return Codec<T>::decode(v, out, d);
}

template<class T>
void write(Writer& w, T const& x)
{
    Codec<T>::encode(w, x);
}

enum class FieldKind : std::uint8_t {
    Required,
    Optional,
    OptionalOmitted,
    Defaulted,
    DefaultedOmitted,
    Flatten,
    Rest,
    TagText,
};

struct NoDefault {};

template<FieldKind K, class C, class M, class D = NoDefault>
struct Field {
    static constexpr FieldKind kind = K;
    using Class = C;
    using Type = M;
    std::string_view name;
    M C::*member;
    D dflt {};

    M make_default() const
    {
        if constexpr (std::is_same_v<D, NoDefault>)
            return M {};
        else if constexpr (std::is_invocable_v<D const&>)
            return M(dflt());
        else
            return M(dflt);
    }
    // Whether the array form may end before this field.
    static constexpr bool may_trail = K == FieldKind::OptionalOmitted || K == FieldKind::Defaulted
        || K == FieldKind::DefaultedOmitted;
    static constexpr bool keyed = K != FieldKind::Flatten && K != FieldKind::Rest && K != FieldKind::TagText;
};

template<class C, class M>
constexpr auto required(std::string_view name, M C::*m)
{
    return Field<FieldKind::Required, C, M> { name, m };
}

template<class C, class M>
constexpr auto optional(std::string_view name, std::optional<M> C::*m)
{
    return Field<FieldKind::Optional, C, std::optional<M>> { name, m };
}

template<class C, class M>
constexpr auto optional_omitted(std::string_view name, std::optional<M> C::*m)
{
    return Field<FieldKind::OptionalOmitted, C, std::optional<M>> { name, m };
}

template<class C, class M>
constexpr auto defaulted(std::string_view name, M C::*m)
{
    return Field<FieldKind::Defaulted, C, M> { name, m };
}

template<class C, class M, class D>
constexpr auto defaulted(std::string_view name, M C::*m, D dflt)
{
    return Field<FieldKind::Defaulted, C, M, D> { name, m, dflt };
}

template<class C, class M>
constexpr auto defaulted_omitted(std::string_view name, M C::*m)
{
    return Field<FieldKind::DefaultedOmitted, C, M> { name, m };
}

template<class C, class M, class D>
constexpr auto defaulted_omitted(std::string_view name, M C::*m, D dflt)
{
    return Field<FieldKind::DefaultedOmitted, C, M, D> { name, m, dflt };
}

template<class C, class M>
constexpr auto flatten(M C::*m)
{
    return Field<FieldKind::Flatten, C, M> { {}, m };
}

template<class C, class M>
constexpr auto rest(M C::*m)
{
    static_assert(std::is_same_v<M, Rest> || std::is_same_v<M, Json>, "a rest field is json::Rest or json::Json");
    return Field<FieldKind::Rest, C, M> { {}, m };
}

template<class C>
constexpr auto tag_text(std::string C::*m)
{
    return Field<FieldKind::TagText, C, std::string> { {}, m };
}

template<class T, class... F>
struct Record {
    using Type = T;
    std::string_view name;
    std::tuple<F...> fields;

    static constexpr std::size_t count = sizeof...(F);
    static constexpr bool has_flatten = ((F::kind == FieldKind::Flatten) || ...);
    static constexpr bool has_rest = ((F::kind == FieldKind::Rest) || ...);
    static constexpr bool has_tag_text = ((F::kind == FieldKind::TagText) || ...);
    // Fields that have a place in the array form.
    static constexpr std::size_t positional = ((F::keyed ? 1 : 0) + ... + 0);
    // One flatten field and nothing else: reads and writes as that member.
    static constexpr bool newtype = count == 1 && has_flatten;
};

template<class T = void, class... F>
constexpr auto record(std::string_view name, F... fields)
{
    if constexpr (std::is_void_v<T>) {
        static_assert(sizeof...(F) > 0, "a record without fields names its type: json::record<T>(\"Name\")");
        using C = typename std::tuple_element_t<0, std::tuple<F...>>::Class;
        static_assert((std::is_same_v<C, typename F::Class> && ...), "every field belongs to one type");
        return Record<C, F...> { name, { fields... } };
    } else {
        static_assert((std::is_same_v<T, typename F::Class> && ...), "every field belongs to one type");
        return Record<T, F...> { name, { fields... } };
    }
}

template<class E>
struct EnumName {
    E value;
    std::string_view name;
};

template<class E, std::size_t N>
struct Enumeration {
    std::string_view name;
    std::array<E, N> values;
    std::array<std::string_view, N> names;
};

template<class E, std::size_t N>
constexpr auto enumeration(std::string_view name, EnumName<E> const (&values)[N])
{
    Enumeration<E, N> e { name, {}, {} };
    for (std::size_t i = 0; i < N; ++i) {
        e.values[i] = values[i].value;
        e.names[i] = values[i].name;
    }
    return e;
}

enum class CatchAll : std::uint8_t { None, Last };
enum class Tagging : std::uint8_t { Internal, Adjacent };

template<class V, std::size_t N>
struct Union {
    using Type = V;
    std::string_view name;
    std::string_view tag;
    std::string_view content; // adjacent tagging only
    std::array<std::string_view, N> wire;
    CatchAll catch_all;
    Tagging tagging;
};

template<class V, std::size_t N>
constexpr auto internally_tagged(std::string_view name, std::string_view tag, std::string_view const (&wire)[N],
                                 CatchAll catch_all = CatchAll::None)
{
    static_assert(N == std::variant_size_v<V>, "one wire name per alternative, in variant order");
    Union<V, N> u { name, tag, {}, {}, catch_all, Tagging::Internal };
    for (std::size_t i = 0; i < N; ++i)
        u.wire[i] = wire[i];
    return u;
}

template<class V, std::size_t N>
constexpr auto adjacently_tagged(std::string_view name, std::string_view tag, std::string_view content,
                                 std::string_view const (&wire)[N], CatchAll catch_all = CatchAll::None)
{
    static_assert(N == std::variant_size_v<V>, "one wire name per alternative, in variant order");
    Union<V, N> u { name, tag, content, {}, catch_all, Tagging::Adjacent };
    for (std::size_t i = 0; i < N; ++i)
        u.wire[i] = wire[i];
    return u;
}

// ---------------------------------------------------------------- entry points

namespace detail {
template<class T>
bool decode_root(std::string_view text, T& out, Decoder& d, Fail& fail);
}

// The whole text as one T; messages end " at line L column C".
template<class T>
Result<T> decode(std::string_view text);

// A top-level array read one element at a time, so the parse tree holds one
// element, not the whole file (an index of 20,000 sessions took about 30 MB
// of tree). Same answer as decode<std::vector<T>>, errors included.
// `expected`: how many elements to make room for at once.
// `pages`: how the list's buffer gets its pages (base/memory.h).
template<class T>
Result<std::vector<T>> decode_elements(std::string_view text, std::size_t expected = 0,
    base::BufferPages pages = base::BufferPages::Huge);

// From a DOM value; messages without position (command arguments).
template<class T>
Result<T> decode_value(Value const& v)
{
    T out {};
    Decoder d;
    if (!read(v, out, d))
        return Fail(d.message());
    return out;
}

template<class T>
void encode_to(Writer& w, T const& x)
{
    write(w, x);
}

// Compact text, members in declared order.
template<class T>
std::string encode(T const& x)
{
    Writer w;
    write(w, x);
    return w.take();
}

// Two-space indented text (settings files).
template<class T>
std::string encode_pretty(T const& x)
{
    Writer w(Style::Pretty);
    write(w, x);
    return w.take();
}

} // namespace tolk::json

namespace tolk::json::detail {
// Under a Leniency, the nearest double of a number (of a number kept as its
// text, beyond a double's range: the infinity of its sign); none for any
// other value or without a Leniency.
std::optional<double> lenient_number(Value const& v);
// Notes "number `<text>` read as <type> <value>"; a number kept as its text
// was noted when it was read and is not noted again.
void note_read_as(Value const& v, std::string_view type, std::string const& value);
} // namespace tolk::json::detail

#include "json/codec_impl.h"
