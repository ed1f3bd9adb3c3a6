#pragma once
#include <string>
#include <string_view>

namespace tolk {

bool is_valid_utf8(std::string_view bytes);
// Invalid sequences become U+FFFD, one per maximal invalid subpart, so
// writing never fails on bytes an agent or a file handed us.
std::string lossy_utf8(std::string_view bytes);

// Unicode White_Space (ASCII tab to carriage return, space, U+0085, U+00A0,
// U+1680, U+2000-200A, U+2028, U+2029, U+202F, U+205F, U+3000): the length
// in bytes of the one starting at `at`, or 0.
std::size_t white_space_at(std::string_view text, std::size_t at);
std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);
bool is_white_space_only(std::string_view text);

} // namespace tolk
