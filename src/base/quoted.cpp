/*
 * Walks the text one decoded character at a time and lets unsafe_kind choose between copying it,
 * escaping its code point and escaping its bytes, so the literal is itself valid UTF-8 without raw
 * control characters.
 */
#include "base/quoted.h"

#include "base/safe_text.h"

#include <cstdio>

namespace tolk {

std::string quoted_literal(std::string_view text)
{
    std::string out = "\"";
    for (std::size_t at = 0; at < text.size();) {
        auto c = utf8_char_at(text, at);
        auto chars = text.substr(at, c.size);
        at += c.size;
        char buffer[16];
        switch (unsafe_kind(c)) {
        case Unsafe::No:
            if (c.code == '"' || c.code == '\\')
                out += '\\';
            out += chars;
            break;
        case Unsafe::Control:
        case Unsafe::Bidi:
            if (c.code == '\n')
                out += "\\n";
            else if (c.code == '\r')
                out += "\\r";
            else if (c.code == '\t')
                out += "\\t";
            else {
                std::snprintf(buffer, sizeof buffer, "\\u{%x}", unsigned(c.code));
                out += buffer;
            }
            break;
        case Unsafe::NotUtf8:
            // The code of an invalid character is just U+FFFD, so the escapes come from the bytes
            // themselves: a cut-off E2 82 gives \xe2\x82.
            for (unsigned char b : chars) {
                std::snprintf(buffer, sizeof buffer, "\\x%02x", unsigned(b));
                out += buffer;
            }
            break;
        }
    }
    return out + "\"";
}

} // namespace tolk
