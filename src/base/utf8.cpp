/*
 * Decodes, validates, repairs, cuts and trims UTF-8 text. Decoding, validation and repair all rest
 * on sequence_at, so they agree on what is invalid and how many bytes it spans. The prefix
 * functions look only for continuation bytes and pass invalid input through unrepaired. Prefixes
 * and trimmed texts are views into the caller's text, while excerpt and lossy_utf8 return strings
 * of their own.
 */
#include "base/utf8.h"

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tolk {

// Length of the valid sequence at `i`, or 0 with `bad` set to the bytes of
// the maximal invalid subpart (at least one).
static std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& bad)
{
    auto u = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = u(i);
    bad = 1;
    if (c < 0x80)
        return 1;
    std::size_t need;
    // Bounds for the second byte alone, narrowed below for four leads: E0 and F0 would otherwise
    // admit overlong forms, ED the surrogates from U+D800, and F4 code points above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
        need = 1;
    } else if (c >= 0xe0 && c <= 0xef) {
        need = 2;
        if (c == 0xe0)
            lo = 0xa0;
        if (c == 0xed)
            hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        need = 3;
        if (c == 0xf0)
            lo = 0x90;
        if (c == 0xf4)
            hi = 0x8f;
    } else {
        // Stray continuation bytes, C0 and C1 (overlong by nature) and F5 upwards start no
        // sequence; one byte is skipped.
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size())
            return 0;
        unsigned char b = u(i + k);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xbf;
        if (b < l || b > h)
            return 0;
        // Counts the bytes accepted so far. In F0 9F 41 the 9F raises it to 2 and 41 fails, so two
        // bytes are invalid and 41 is read afresh.
        bad = k + 1;
    }
    return need + 1;
}

// `at` must lie inside the text, since the lead byte is read unchecked. The size is at least 1
// even for invalid input, so a loop stepping by it ends.
Utf8Char utf8_char_at(std::string_view s, std::size_t at)
{
    std::size_t bad;
    std::size_t n = sequence_at(s, at, bad);
    if (n == 0)
        return { .code = 0xFFFD, .size = bad, .valid = false };
    // The low six bits of a continuation byte. E2 82 AC gives 0x2000 | 0x80 | 0x2C, which is
    // U+20AC.
    auto b = [&](std::size_t k) { return char32_t(static_cast<unsigned char>(s[at + k]) & 0x3F); };
    auto lead = static_cast<unsigned char>(s[at]);
    switch (n) {
    case 1:
        return { .code = lead, .size = 1 };
    case 2:
        return { .code = (char32_t(lead & 0x1F) << 6) | b(1), .size = 2 };
    case 3:
        return { .code = (char32_t(lead & 0x0F) << 12) | (b(1) << 6) | b(2), .size = 3 };
    default:
        return { .code = (char32_t(lead & 0x07) << 18) | (b(1) << 12) | (b(2) << 6) | b(3), .size = 4 };
    }
}

namespace {

// The first byte from `i` on that is not ASCII: stored files are mostly
// ASCII, read whole before they are parsed.
std::size_t skip_ascii(std::string_view s, std::size_t i)
{
#if defined(__SSE2__)
    while (s.size() - i >= 16) {
        // One bit per byte, set where the top bit is set; the lowest set bit is thus the offset of
        // the first non-ASCII byte. The load needs no alignment.
        auto high = static_cast<unsigned>(_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<__m128i const*>(s.data() + i))));
        if (high)
            return i + static_cast<std::size_t>(__builtin_ctz(high));
        i += 16;
    }
#endif
    // Takes the last bytes, fewer than 16, or the whole run where SSE2 is absent.
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80)
        ++i;
    return i;
}

} // namespace

bool is_valid_utf8(std::string_view s)
{
    std::size_t i = 0, bad;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            i = skip_ascii(s, i);
            continue;
        }
        std::size_t n = sequence_at(s, i, bad);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes)
{
    if (text.size() <= max_bytes)
        return text;
    // Back over the continuation bytes (at most three) of a character the cut would split.
    std::size_t cut = max_bytes;
    // text[cut] is the first byte left out, and exists because the text is longer than max_bytes.
    // Cutting 61 E2 82 AC at 3 steps back over AC and 82 to the lead E2, leaving "a".
    for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80; ++back)
        --cut;
    return text.substr(0, cut);
}

std::string_view utf8_char_prefix(std::string_view text, std::size_t max_chars)
{
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xc0) == 0x80)
            continue;
        // Tested only at a byte that starts a character, so the last character kept has all its
        // continuation bytes.
        if (chars == max_chars)
            return text.substr(0, i);
        ++chars;
    }
    return text;
}

std::string excerpt(std::string_view text)
{
    if (text.size() <= ECHO_LIMIT_BYTES)
        return std::string(text);
    // The limit bounds the quoted part alone; the note after it adds to the length and gives the
    // full size.
    return std::string(utf8_prefix(text, ECHO_LIMIT_BYTES)) + "… (" + std::to_string(text.size()) + " bytes)";
}

std::string lossy_utf8(std::string_view s)
{
    if (is_valid_utf8(s))
        return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    std::size_t i = 0, bad;
    while (i < s.size()) {
        std::size_t n = sequence_at(s, i, bad);
        if (n == 0) {
            out += "\xef\xbf\xbd";
            i += bad;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::size_t white_space_at(std::string_view s, std::size_t at)
{
    // Past the end reads as 0, which no pattern below contains, so a truncated character never
    // matches.
    auto byte = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
    unsigned a = byte(at);
    if (at < s.size() && (a == ' ' || (a >= 0x09 && a <= 0x0d)))
        return 1;
    unsigned b = byte(at + 1);
    if (a == 0xc2 && (b == 0x85 || b == 0xa0))
        return 2;
    unsigned c = byte(at + 2);
    if (a == 0xe1 && b == 0x9a && c == 0x80) // U+1680
        return 3;
    if (a == 0xe2 && b == 0x80 && ((c >= 0x80 && c <= 0x8a) || c == 0xa8 || c == 0xa9 || c == 0xaf))
        return 3; // U+2000..200A, U+2028, U+2029, U+202F
    if (a == 0xe2 && b == 0x81 && c == 0x9f) // U+205F
        return 3;
    if (a == 0xe3 && b == 0x80 && c == 0x80) // U+3000
        return 3;
    return 0;
}

std::string_view trim_white_space_end(std::string_view s)
{
    // The lead bytes matched (C2, E1-E3) are never continuation bytes, so a
    // match found backwards is a whole character.
    for (bool again = true; again;) {
        again = false;
        for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
            // The match must reach exactly to the end: in " x" the space two bytes back has length
            // 1, not 2, so the x stays.
            if (white_space_at(s, s.size() - len) == len) {
                s.remove_suffix(len);
                again = true;
                break;
            }
        }
    }
    return s;
}

std::string_view trim_white_space(std::string_view s)
{
    // An empty view gives 0, which ends the loop for text that is all white space.
    while (auto n = white_space_at(s, 0))
        s.remove_prefix(n);
    return trim_white_space_end(s);
}

bool is_white_space_only(std::string_view s)
{
    return trim_white_space(s).empty();
}

} // namespace tolk
