/*
 * Builds JSON text by appending to one string, so output order is call order. Value methods first
 * pass through before_value, which adds any comma and indentation; key does that for object
 * members and leaves a flag so that the value after it adds neither. Whether a comma is due is
 * read from the last character written: an opening bracket means none. The caller keeps the
 * nesting right, with a key before each value in an object and an end for each begin.
 */
#include "json/writer.h"

#include "base/utf8.h"
#include "json/scan.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace tolk::json {

namespace {

// Copies a run that needs no escape in one append, then handles the single byte that ended it,
// until a run reaches the end.
void append_escaped(std::string& out, std::string_view s)
{
    static constexpr char HEX[] = "0123456789abcdef";
    char const* p = s.data();
    char const* const end = p + s.size();
    for (;;) {
        char const* q = scan::skip_unescaped(p, end);
        out.append(p, q);
        if (q == end)
            return;
        // Unsigned, because a plain char may be signed and a negative value would index outside
        // HEX.
        auto c = static_cast<unsigned char>(*q);
        p = q + 1;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            out += "\\u00";
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 15]);
        }
    }
}

} // namespace

void append_string(std::string& out, std::string_view s)
{
    char const* const end = s.data() + s.size();
    char const* q = scan::skip_plain(s.data(), end);
    out.reserve(out.size() + s.size() + 2);
    out.push_back('"');
    // Text that skip_plain passes to its end is copied whole; the UTF-8 check is paid only when
    // any_high reports something from q on.
    if (q == end)
        out.append(s);
    else if (scan::any_high(q, end) && !is_valid_utf8(s))
        append_escaped(out, lossy_utf8(s));
    else
        append_escaped(out, s);
    out.push_back('"');
}

// Takes digits and exponent from to_chars and lays them out again according to kk. The value must
// be finite, since "inf" has no 'e' to split at; number(double) filters those first.
std::string format_double(double d)
{
    if (d == 0)
        return std::signbit(d) ? "-0.0" : "0.0";
    char buf[64];
    // Shortest round-trip digits in scientific form: "-1.2345e+02".
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    std::string out;
    if (sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    std::size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.')
            digits.push_back(c);
    int exp = 0;
    // from_chars accepts a minus but not a leading plus, so a plus is stepped over.
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp);
    // kk is the position of the decimal point after the digits.
    int n = static_cast<int>(digits.size());
    int kk = exp + 1;
    // 1500 is "1.5e+03": digits "15", n 2, kk 4, so two zeros are added and the result is
    // "1500.0".
    if (0 <= kk - n && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(kk - n), '0');
        out += ".0";
    } else if (0 < kk && kk <= 16) {
        out.append(digits, 0, static_cast<std::size_t>(kk));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(kk));
    } else if (-5 < kk && kk <= 0) {
        // 0.00015 has digits "15" and kk -3, so three zeros follow the point. At kk -5 and below
        // the exponent form takes over.
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out.push_back(digits[0]);
        if (n > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        out += std::to_string(kk - 1);
    }
    return out;
}

void Writer::newline_indent()
{
    m_out.push_back('\n');
    m_out.append(static_cast<std::size_t>(m_depth) * 2, ' ');
}

void Writer::before_value()
{
    if (m_after_key) {
        m_after_key = false;
        return;
    }
    if (m_depth == 0)
        return;
    // Inside an array: the opening bracket, or a value just before.
    if (m_out.back() != '[')
        m_out.push_back(',');
    if (m_pretty)
        newline_indent();
}

void Writer::null()
{
    before_value();
    m_out += "null";
}

void Writer::boolean(bool b)
{
    before_value();
    m_out += b ? "true" : "false";
}

void Writer::number(std::uint64_t n)
{
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    m_out.append(buf, r.ptr);
}

void Writer::number(std::int64_t n)
{
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    m_out.append(buf, r.ptr);
}

void Writer::number(double d)
{
    // null() places its own separator, so this must return before before_value or a comma could be
    // written twice.
    if (!std::isfinite(d)) {
        null();
        return;
    }
    before_value();
    m_out += format_double(d);
}

void Writer::raw_number(std::string_view text)
{
    before_value();
    m_out += text;
}

void Writer::raw_value(std::string_view text)
{
    before_value();
    m_out += text;
}

void Writer::string(std::string_view s)
{
    before_value();
    append_string(m_out, s);
}

void Writer::begin_object()
{
    before_value();
    m_out.push_back('{');
    ++m_depth;
}

void Writer::key(std::string_view k)
{
    if (m_out.back() != '{')
        m_out.push_back(',');
    if (m_pretty)
        newline_indent();
    append_string(m_out, k);
    m_out += m_pretty ? ": " : ":";
    m_after_key = true;
}

void Writer::end_object()
{
    // The depth drops first so that the closing brace lines up with the line that opened the
    // object; an empty one stays "{}".
    --m_depth;
    if (m_pretty && m_out.back() != '{')
        newline_indent();
    m_out.push_back('}');
}

void Writer::begin_array()
{
    before_value();
    m_out.push_back('[');
    ++m_depth;
}

void Writer::end_array()
{
    --m_depth;
    if (m_pretty && m_out.back() != '[')
        newline_indent();
    m_out.push_back(']');
}

} // namespace tolk::json
