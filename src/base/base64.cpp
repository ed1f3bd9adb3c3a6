/*
 * Turns bytes into padded text and back, three bytes to four letters. Both directions pack a group
 * into one 24-bit integer, high bits first, and cut it up by shifts. Decoding looks letters up in
 * a reverse table built from the same alphabet at compile time, so the two cannot disagree.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace tolk {

namespace {

constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// A letter's six bits, or -1.
constexpr auto VALUES = [] {
    std::array<std::int8_t, 256> t {};
    t.fill(-1);
    for (std::size_t i = 0; i < ALPHABET.size(); ++i)
        t[static_cast<unsigned char>(ALPHABET[i])] = static_cast<std::int8_t>(i);
    return t;
}();

int value_of(char c)
{
    // The cast keeps the index in 0..255: where char is signed, a byte from 0x80 up would index
    // before the table.
    return VALUES[static_cast<unsigned char>(c)];
}

} // namespace

std::string base64_encode(std::string_view bytes)
{
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    auto byte = [&](std::size_t i) { return std::uint32_t(static_cast<unsigned char>(bytes[i])); };
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        auto group = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        out += ALPHABET[group >> 18];
        out += ALPHABET[group >> 12 & 63];
        out += ALPHABET[group >> 6 & 63];
        out += ALPHABET[group & 63];
    }
    if (auto rest = bytes.size() - i; rest > 0) {
        // Missing bytes count as zero bits: the single byte "M" (0x4d) becomes 0x4d0000 and
        // encodes as "TQ==".
        auto group = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
        out += ALPHABET[group >> 18];
        out += ALPHABET[group >> 12 & 63];
        out += rest == 2 ? ALPHABET[group >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int pad = last && text[i + 3] == '=' ? (text[i + 2] == '=' ? 2 : 1) : 0;
        std::uint32_t group = 0;
        // Only the counted padding is skipped. A '=' anywhere else, as in "A=A=", reaches the
        // lookup, gets -1 and is refused.
        for (int k = 0; k < 4 - pad; ++k) {
            int v = value_of(text[i + std::size_t(k)]);
            if (v < 0)
                return std::nullopt;
            group = group << 6 | std::uint32_t(v);
        }
        group <<= 6 * pad;
        // The bits below the last whole byte must be zero: "aGVsbG9=" is not
        // a second spelling of "aGVsbG8=".
        if ((pad == 1 && (group & 0xff)) || (pad == 2 && (group & 0xffff)))
            return std::nullopt;
        out += char(group >> 16);
        if (pad < 2)
            out += char(group >> 8 & 0xff);
        if (pad < 1)
            out += char(group & 0xff);
    }
    return out;
}

} // namespace tolk
