/*
 * Holds the parts of the codec that do not depend on the decoded type: the wording of decode
 * failures, the storing and writing of unknown keys, the handling of oversized numbers, and a
 * splitter for array text. The Decoder helpers build a message, pass it on to fail_at and return
 * its false, so a failing reader can return their result directly. A failure's position is settled
 * in fail_at, while with_position joins it to the text afterwards. The templates in codec_impl.h
 * call these functions, so a changed wording here reaches record, union and enumeration readers
 * alike.
 */
#include "json/codec.h"

#include "base/utf8.h"
#include "json/scan.h"

#include <cmath>
#include <cstdlib>

namespace tolk::json {

namespace {

// JSON's number grammar, whole: a string value is a number kept as its text
// only if it is one.
bool number_text(std::string_view s)
{
    // The index moves through the grammar part by part: with "1.5e3" it stands at 1, then 3, then
    // 5, the length, so the text is a number. A lone sign, "1." and "1e" fail because digits wants
    // at least one digit.
    std::size_t i = 0;
    auto digits = [&] {
        std::size_t from = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9')
            ++i;
        return i > from;
    };
    if (i < s.size() && s[i] == '-')
        ++i;
    if (!digits())
        return false;
    if (i < s.size() && s[i] == '.') {
        ++i;
        if (!digits())
            return false;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-'))
            ++i;
        if (!digits())
            return false;
    }
    return i == s.size();
}

// A noted number is quoted this far.
constexpr std::size_t NOTED_NUMBER_BYTES = 40;

} // namespace

namespace detail {

std::optional<double> lenient_number(Value const& v)
{
    if (!Leniency::current())
        return std::nullopt;
    if (v.is_number())
        return v.as_double();
    // The grammar is tested before strtod runs because strtod also takes words such as "inf",
    // which would then pass for a number out of range.
    if (!v.is_string() || !number_text(v.as_string()))
        return std::nullopt;
    // strtod needs a terminating zero, which a string_view does not promise, hence the copy. Text
    // such as "-1e999" comes back as minus infinity, and the callers bring it to the limit of
    // their own type.
    std::string text(v.as_string());
    double d = std::strtod(text.c_str(), nullptr);
    // Only what the reader kept as text for its range; a string "5" stays a string.
    if (!std::isinf(d))
        return std::nullopt;
    return d;
}

void note_read_as(Value const& v, std::string_view type, std::string const& value)
{
    auto* lenient = Leniency::current();
    if (!lenient || !v.is_number())
        return;
    lenient->note("number `" + std::string(v.raw_number().substr(0, NOTED_NUMBER_BYTES)) + "` read as "
        + std::string(type) + " " + value);
}

} // namespace detail

bool Decoder::fail_at(Pos at, std::string message)
{
    // A later failure overwrites an earlier one, so readers must stop at the first false to keep
    // the first message. While a BufferScope is open, the given position is dropped for the end of
    // the value that opened it.
    m_message = std::move(message);
    m_pos = m_buffered ? m_buffer_pos : at;
    return false;
}

bool Decoder::invalid_type(Value const& found, std::string_view expected)
{
    return fail(found, "invalid type: " + describe(found) + ", expected " + std::string(expected));
}

bool Decoder::invalid_value(Value const& found, std::string_view expected)
{
    return fail(found, "invalid value: " + describe(found) + ", expected " + std::string(expected));
}

bool Decoder::invalid_length(Value const& at, std::size_t length, std::string_view expected)
{
    return fail(at, "invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

bool Decoder::missing_field(Value const& at, std::string_view name)
{
    return fail(at, "missing field `" + std::string(name) + "`");
}

bool Decoder::duplicate_field(Pos at, std::string_view name)
{
    // Takes a position and not a value because the error points at the end of the repeated key,
    // where the other helpers point at the end of a value.
    return fail_at(at, "duplicate field `" + std::string(name) + "`");
}

bool Decoder::unknown_variant(Value const& at, std::string_view text, std::span<std::string_view const> names)
{
    std::string m = "unknown variant `" + excerpt(text) + "`, ";
    if (names.empty()) {
        m += "there are no variants";
    } else if (names.size() == 1) {
        m += "expected `" + std::string(names[0]) + "`";
    } else if (names.size() == 2) {
        m += "expected `" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    } else {
        m += "expected one of ";
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i)
                m += ", ";
            m += "`" + std::string(names[i]) + "`";
        }
    }
    return fail(at, std::move(m));
}

std::string elements_in_sequence(std::size_t n)
{
    return std::to_string(n) + (n == 1 ? " element in sequence" : " elements in sequence");
}

namespace detail {

std::string with_position(std::string const& message, Pos pos)
{
    return message + " at line " + std::to_string(pos.line) + " column " + std::to_string(pos.column);
}

std::string struct_with_elements(std::string_view record, std::string_view union_name, std::size_t n)
{
    // For a record Point with two fields this gives "struct Point with 2 elements"; read as an
    // alternative of a union Shape it gives "struct variant Shape::Point with 2 elements".
    std::string s = union_name.empty() ? "struct " : "struct variant " + std::string(union_name) + "::";
    s += record;
    s += " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
    return s;
}

void rest_insert(Rest& rest, std::string_view key, Value const& v)
{
    // Replacing in place keeps a key where it first came: a=1, b=2, a=3 is stored as a=3, b=2. The
    // scan is linear, so the cost grows with the square of the number of unknown keys.
    for (auto& [k, value] : rest) {
        if (k == key) {
            value = Json::from_value(v);
            return;
        }
    }
    rest.emplace_back(std::string(key), Json::from_value(v));
}

void rest_write(Writer& w, Rest const& rest, std::span<std::string_view const> known)
{
    for (auto const& [k, value] : rest) {
        if (std::find(known.begin(), known.end(), k) != known.end())
            continue; // a declared field already wrote it; a repeat would not read back
        w.key(k);
        value.write(w);
    }
}

bool is_empty_object(Value const& v) { return v.is_object() && v.size() == 0; }

std::optional<std::vector<std::string_view>> array_elements(std::string_view text)
{
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    std::size_t i = 0, n = text.size();
    auto skip = [&] {
        while (i < n && space(text[i]))
            ++i;
    };
    skip();
    if (i == n || text[i] != '[')
        return std::nullopt;
    ++i;
    std::vector<std::string_view> out;
    skip();
    if (i < n && text[i] == ']') {
        ++i;
        skip();
        return i == n ? std::optional(out) : std::nullopt;
    }
    for (;;) {
        // An element runs to the first comma or closing bracket at depth 0 outside a string. In
        // [1,[2,3]] the inner comma is passed at depth 1, which gives "1" and "[2,3]". Both kinds
        // of bracket share one count, since the pieces are delimited here and not checked as JSON.
        std::size_t start = i, depth = 0;
        bool in_string = false;
        for (; i < n; ++i) {
            char c = text[i];
            if (in_string) {
                if (c == '\\') {
                    // Steps over the escaped character, so an escaped quote does not end the
                    // string.
                    ++i;
                } else if (c == '"') {
                    in_string = false;
                } else {
                    // A string's plain run in one step: strings are most
                    // of an index's bytes.
                    auto at = scan::skip_plain(text.data() + i + 1, text.data() + n);
                    // One short of where the run stopped, since the loop's own step then lands on
                    // that character.
                    i = static_cast<std::size_t>(at - text.data()) - 1;
                }
            } else if (c == '"') {
                in_string = true;
            } else if (c == '[' || c == '{') {
                ++depth;
            } else if (c == ']' || c == '}') {
                if (depth == 0)
                    break;
                --depth;
            } else if (c == ',' && depth == 0) {
                break;
            }
        }
        // A backslash at the very end can carry i past n, hence >= and not ==. An empty piece, as
        // in [,1], also ends the split.
        if (i >= n || in_string || start == i)
            return std::nullopt;
        // The views point into `text` and last only as long as its buffer; blanks around an
        // element stay in its piece.
        out.push_back(text.substr(start, i - start));
        if (text[i] == ']') {
            ++i;
            skip();
            return i == n ? std::optional(out) : std::nullopt;
        }
        if (text[i] != ',')
            return std::nullopt;
        ++i;
    }
}

} // namespace detail

} // namespace tolk::json
