#pragma once
// The strict JSON reader and its DOM.
//
//   auto doc = TRY(json::parse(line));                // whole text, one value
//   json::Value const& root = doc.root();
//   if (auto const* v = root.find("sessionId"))       // first member with that key
//       auto id = TRY(json::decode_value<std::string>(*v));
//
// Messages are the texts callers match on: the message, then " at line L
// column C" ("EOF while parsing a value at line 1 column 0", "trailing
// characters at line 1 column 5"). Objects keep every member in arrival
// order, duplicates included, so record readers can refuse a repeated key.
#include "base/fail.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolk::json {

// The reader recurses per array/object; a hostile line must not exhaust the
// stack. Agents' lines stay far below this. 127 levels read, 128 fail.
constexpr std::size_t JSON_MAX_DEPTH = 127;

enum class Type : std::uint8_t { Null, Bool, Number, String, Array, Object };

// Integers are classified from their text, never through a double: a value
// without fraction or exponent that fits u64 is Unsigned, a negative one that
// fits i64 is Negative; everything else (fractions, exponents, integers beyond
// 64 bits, -0) is Float.
enum class NumberKind : std::uint8_t { Unsigned, Negative, Float };

// Line from 1, byte column from 1 of the value's last character (0 on an
// empty line), the position the messages name.
struct Pos {
    std::uint32_t line = 1;
    std::uint32_t column = 0;
};

struct Member;

// A node of a parsed document. Strings and children live in the Document's
// storage: a Value is valid only while its Document lives.
class Value {
public:
    Type type() const { return m_type; }
    bool is_null() const { return m_type == Type::Null; }
    bool is_bool() const { return m_type == Type::Bool; }
    bool is_number() const { return m_type == Type::Number; }
    bool is_string() const { return m_type == Type::String; }
    bool is_array() const { return m_type == Type::Array; }
    bool is_object() const { return m_type == Type::Object; }

    bool as_bool() const { return m_bool; }
    NumberKind number_kind() const { return m_kind; }
    std::uint64_t as_u64() const { return m_u64; } // NumberKind::Unsigned
    std::int64_t as_i64() const { return m_i64; }  // NumberKind::Negative
    double as_double() const;                      // any number, nearest double
    std::string_view raw_number() const { return { m_ptr, m_size }; }
    std::string_view as_string() const { return { m_ptr, m_size }; } // unescaped UTF-8

    std::span<Value const> items() const;
    std::span<Member const> members() const;
    std::size_t size() const { return m_size; } // bytes of a string, items, members

    // The first member named `key`, or null (also for a non-object).
    Value const* find(std::string_view key) const;

    Pos end() const { return m_end; }

    // Construction is the reader's business.
    struct Raw;

private:
    friend struct Raw;
    Type m_type = Type::Null;
    NumberKind m_kind = NumberKind::Unsigned;
    bool m_bool = false;
    std::uint32_t m_size = 0;
    Pos m_end;
    char const* m_ptr = nullptr; // string bytes, raw number text, or children
    union {
        std::uint64_t m_u64 = 0;
        std::int64_t m_i64;
        double m_f64;
    };
};

struct Member {
    std::string_view key;
    Pos key_end; // the closing quote: where a repeated key is reported
    Value value;
};

inline std::span<Value const> Value::items() const
{
    if (m_type != Type::Array)
        return {};
    return { reinterpret_cast<Value const*>(m_ptr), m_size };
}

inline std::span<Member const> Value::members() const
{
    if (m_type != Type::Object)
        return {};
    return { reinterpret_cast<Member const*>(m_ptr), m_size };
}

class Arena;

// One parsed text: owns the text (or a copy) and every node.
class Document {
public:
    Document();
    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;
    ~Document();

    Value const& root() const { return m_root; }
    // Makes `node`, a node of this document (or a default Value, null), the
    // root. The rest stays allocated: views into it stay valid.
    void descend(Value const& node) { m_root = node; }

private:
    friend Result<Document> parse(std::string_view text);
    friend Result<Document> parse_owned(std::string text);
    std::unique_ptr<Arena> m_arena;
    Value m_root;
};

// What an agent prints is read by looser rules than what Tolk writes: a
// repeated key takes its last value, and a number beyond a double's range
// is kept as its text (a string value). Each such oddity is noted for the
// caller to record. In force on this thread while the scope lives: open it
// around a synchronous parse, never across a co_await.
//
//   json::Leniency lenient;
//   auto event = json::decode<Event>(line);          // last of repeated keys
//   for (auto& odd : lenient.take_oddities()) ...    // "duplicate field `text`, the last one read"
class Leniency {
public:
    Leniency();
    ~Leniency();
    Leniency(Leniency const&) = delete;
    Leniency& operator=(Leniency const&) = delete;

    // The scope in force on this thread, or null (the strict rules).
    static Leniency* current();
    void note(std::string oddity);
    std::vector<std::string> take_oddities();

private:
    Leniency* m_outer;
    std::vector<std::string> m_oddities;
};

// `read(args...)` under a Leniency; its oddities go to `oddities`.
template<class F, class... A>
auto leniently(std::vector<std::string>& oddities, F&& read, A&&... args)
{
    Leniency lenient;
    auto result = std::forward<F>(read)(std::forward<A>(args)...);
    oddities = lenient.take_oddities();
    return result;
}

// The whole text must be one value with optional whitespace (space, tab,
// LF, CR) around it.
Result<Document> parse(std::string_view text);
// As parse, but the document keeps `text` itself rather than a copy.
Result<Document> parse_owned(std::string text);

// JSON Lines: splits at LF, drops a CR directly before it; a final LF makes
// no empty last line, empty text gives no lines.
std::vector<std::string_view> split_lines(std::string_view text);

// The texts for a value in "invalid type" messages: null, boolean `true`,
// integer `5`, floating point `1.5`, string "abc", sequence, map.
std::string describe(Value const& value);

namespace detail {

// Parses into `arena` without copying `text` (it must outlive the use of
// the result); `root` is set on success. Used by decode<T>(text).
Ok parse_into(Arena& arena, std::string_view text, Value& root, bool copy_text);
// As parse_into, for the one value at the text's start (after whitespace):
// how many bytes it took through its end, or none when it does not read.
std::optional<std::size_t> parse_prefix_into(Arena& arena, std::string_view text, Value& root);

// A per-thread arena for decode<T>(text), so decoding a line allocates only
// what the decoded record itself holds.
class ScratchArena {
public:
    ScratchArena();
    ~ScratchArena();
    Arena& arena() { return *m_arena; }

private:
    Arena* m_arena;
    bool m_owned;
};

} // namespace detail

} // namespace tolk::json
