#pragma once
// Text as a quoted literal for messages: double quotes around, a backslash
// before quotes and backslashes, escapes for control characters ("\u{1b}").
#include <string>
#include <string_view>

namespace tolk {

std::string quoted_literal(std::string_view text);

} // namespace tolk
