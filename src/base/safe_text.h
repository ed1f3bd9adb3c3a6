#pragma once
// Text a stranger wrote (a prompt, a log, a page, an argument, a path) as it
// may reach a terminal or a title. Unsafe there: control characters (C0,
// DEL, C1: an OSC retitles the terminal's window, a CSI erases its screen,
// and U+009B is a CSI of its own), the bidirectional controls (after a
// U+202E the rest of a title draws reversed), and bytes that are not UTF-8.
// The one rule for all of them; each place only picks how unsafe
// characters show.
#include "base/utf8.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace tolk {

enum class Unsafe : std::uint8_t { No, Control, Bidi, NotUtf8 };
Unsafe unsafe_kind(Utf8Char c);

enum class Shown : std::uint8_t {
    OneLine, // a field on a line: line feeds, tabs and carriage returns become spaces
    Lines,   // a message or a page's text: line feeds and tabs stay, carriage returns become spaces
    Title,   // a title: unsafe characters and line breaks are left out, bytes that are not UTF-8 read U+FFFD
};

// `text` with each unsafe character (a maximal invalid subpart counting as
// one) written as U+FFFD, or left out for a title.
std::string safe_text(std::string_view text, Shown shown = Shown::OneLine);
bool has_control_chars(std::string_view text);

} // namespace tolk
