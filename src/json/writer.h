#pragma once
// The JSON writer: compact (no whitespace, the log-line form) or pretty
// (two-space indent, ": " after keys, the settings-file form).
//
//   json::Writer w;
//   w.begin_object(); w.key("id"); w.string(id); w.end_object();
//   std::string line = w.take();
//
// Strings escape \" \\ \n \r \t \b \f, other control characters as \u00xx,
// everything else is raw UTF-8; invalid UTF-8 is written with U+FFFD so
// writing never fails. Floats are written in the shortest form
// that reads back to the same double (1.0, 0.1, 1e21, 1.5e-7); non-finite
// floats as null.
#include <cstdint>
#include <string>
#include <string_view>

namespace tolk::json {

enum class Style { Compact, Pretty };

class Writer {
public:
    explicit Writer(Style style = Style::Compact) : m_pretty(style == Style::Pretty) {}

    void null();
    void boolean(bool b);
    void number(std::uint64_t n);
    void number(std::int64_t n);
    void number(double d);
    void string(std::string_view s);
    // A number's text as read (already valid JSON number syntax).
    void raw_number(std::string_view text);
    // A whole value's compact text, already in the form this writer gives.
    void raw_value(std::string_view text);

    void begin_object();
    void key(std::string_view k);
    void end_object();
    void begin_array();
    void end_array();

    std::string const& text() const { return m_out; }
    std::string take() { return std::move(m_out); }
    void reserve(std::size_t n) { m_out.reserve(n); }
    bool pretty() const { return m_pretty; }

private:
    void before_value();
    void newline_indent();

    std::string m_out;
    std::uint32_t m_depth = 0;
    bool m_pretty;
    bool m_after_key = false;
};

// The shortest text that reads back to a finite double, always with a
// fraction or an exponent: "1.0", "0.1", "1e21", "-0.0", "1.5e-7".
std::string format_double(double d);
// Appends `s` as a quoted JSON string.
void append_string(std::string& out, std::string_view s);

} // namespace tolk::json
