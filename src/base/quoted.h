#pragma once
// Text as a quoted literal for messages: double quotes around, a backslash
// before quotes and backslashes, escapes for the characters safe_text calls
// unsafe: controls and bidi controls as "\u{1b}", "\u{202e}", bytes that are
// not UTF-8 as "\xff".
#include <string>
#include <string_view>

namespace tolk {

std::string quoted_literal(std::string_view text);

} // namespace tolk
