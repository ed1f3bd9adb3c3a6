/*
 * Sorts decoded characters into safe and unsafe, then rewrites or searches text by that verdict.
 * Both loops advance by the size the decoder reports, so an invalid run is handled as one unit.
 */
#include "base/safe_text.h"

namespace tolk {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

bool is_control(char32_t cp)
{
    return cp < 0x20 || (cp >= 0x7F && cp < 0xA0);
}

// The marks, embeddings, overrides and isolates that reorder what follows them.
bool is_bidi_control(char32_t cp)
{
    return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E)
        || (cp >= 0x2066 && cp <= 0x2069);
}

} // namespace

Unsafe unsafe_kind(Utf8Char c)
{
    // Validity goes first: an invalid character carries the code U+FFFD, which neither test below
    // would catch.
    if (!c.valid)
        return Unsafe::NotUtf8;
    if (is_control(c.code))
        return Unsafe::Control;
    if (is_bidi_control(c.code))
        return Unsafe::Bidi;
    return Unsafe::No;
}

std::string safe_text(std::string_view text, Shown shown)
{
    std::string out;
    // Only a first guess: a stray byte grows into the three bytes of U+FFFD.
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        auto c = utf8_char_at(text, at);
        auto chars = text.substr(at, c.size);
        at += c.size;
        auto unsafe = unsafe_kind(c);
        if (unsafe == Unsafe::No) {
            out += chars;
            continue;
        }
        bool is_break = c.code == '\n' || c.code == '\t' || c.code == '\r';
        switch (shown) {
        case Shown::Lines:
            if (c.code == '\n' || c.code == '\t')
                out += chars;
            else
                out += is_break ? std::string_view(" ") : REPLACEMENT;
            break;
        case Shown::OneLine:
            out += is_break ? std::string_view(" ") : REPLACEMENT;
            break;
        case Shown::Title:
            // Controls and bidi controls add nothing here, so "a\nb" becomes "ab".
            if (unsafe == Unsafe::NotUtf8)
                out += REPLACEMENT;
            break;
        }
    }
    return out;
}

bool has_control_chars(std::string_view text)
{
    for (std::size_t at = 0; at < text.size();) {
        // Bytes alone would mislead: 9B may continue a longer character, while C2 9B decodes to
        // the control U+009B.
        auto c = utf8_char_at(text, at);
        if (unsafe_kind(c) == Unsafe::Control)
            return true;
        at += c.size;
    }
    return false;
}

} // namespace tolk
