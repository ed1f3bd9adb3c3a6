#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace tolk {

// The most of a peer's text a message quotes back: an error about a 100 MB
// command name or value must not answer with a copy of it. The names and
// values messages quote in earnest are far shorter.
constexpr std::size_t ECHO_LIMIT_BYTES = 256;

bool is_valid_utf8(std::string_view bytes);

// One character of `text` at byte `at` (< size): its code point and its
// length. A maximal invalid subpart is one character that is not `valid`,
// whose code point reads U+FFFD (as lossy_utf8 writes it).
struct Utf8Char {
    char32_t code = 0;
    std::size_t size = 1;
    bool valid = true;
};
Utf8Char utf8_char_at(std::string_view text, std::size_t at);
// Invalid sequences become U+FFFD, one per maximal invalid subpart, so
// writing never fails on bytes an agent or a file handed us.
std::string lossy_utf8(std::string_view bytes);

// The longest start of `text` of at most `max_bytes` that ends on a
// character boundary (so a cut never makes valid UTF-8 invalid).
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);
// The start of `text` holding at most `max_chars` characters; a stray
// continuation byte stays with the character before it.
std::string_view utf8_char_prefix(std::string_view text, std::size_t max_chars);
// `text` as a message quotes it: whole up to ECHO_LIMIT_BYTES, else its
// start and its length, "abc… (1048576 bytes)".
std::string excerpt(std::string_view text);

// Unicode White_Space (ASCII tab to carriage return, space, U+0085, U+00A0,
// U+1680, U+2000-200A, U+2028, U+2029, U+202F, U+205F, U+3000): the length
// in bytes of the one starting at `at`, or 0.
std::size_t white_space_at(std::string_view text, std::size_t at);
std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);
bool is_white_space_only(std::string_view text);

} // namespace tolk
