#pragma once
// Private to the reader and the writer: scans of string bodies and
// whitespace sixteen bytes a step (SSE2 is always there on x86-64), eight
// bytes a step elsewhere and at the end. Agents' lines are mostly long runs
// of plain text.
#include <bit>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tolk::json::scan {

// Eight bytes a step where sixteen no longer fit (or SSE2 is missing): each
// test flags the lowest byte that meets it exactly, which is all the scans
// need of them.
constexpr std::uint64_t ONES = 0x0101010101010101;
constexpr std::uint64_t HIGHS = 0x8080808080808080;
constexpr bool SWAR = std::endian::native == std::endian::little;

inline std::uint64_t word(char const* p)
{
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}
// A flag in the high bit of each byte equal to c.
inline std::uint64_t bytes_equal(std::uint64_t w, char c)
{
    std::uint64_t x = w ^ (ONES * static_cast<unsigned char>(c));
    return (x - ONES) & ~x & HIGHS;
}
// A flag in the high bit of each byte below 0x20.
inline std::uint64_t bytes_control(std::uint64_t w) { return (w - ONES * 0x20) & ~w & HIGHS; }
// A flag on each byte the writer escapes.
inline std::uint64_t bytes_escaped(std::uint64_t w)
{
    return bytes_control(w) | bytes_equal(w, '"') | bytes_equal(w, '\\');
}

// The first byte from p on that a string's reader must look at: a quote, a
// backslash, a control character or a byte of a multi-byte sequence.
inline char const* skip_plain(char const* p, char const* end)
{
#if defined(__SSE2__)
    __m128i const quote = _mm_set1_epi8('"');
    __m128i const backslash = _mm_set1_epi8('\\');
    __m128i const last_control = _mm_set1_epi8(0x1f);
    while (end - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<__m128i const*>(p));
        // Signed: bytes from 0x80 up compare below 0x1f, with the controls.
        __m128i plain = _mm_cmpgt_epi8(v, last_control);
        __m128i special = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
        auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_andnot_si128(special, plain)));
        if (mask != 0xffff)
            return p + __builtin_ctz(~mask);
        p += 16;
    }
#endif
    if constexpr (SWAR) {
        while (end - p >= 8) {
            std::uint64_t w = word(p);
            if (std::uint64_t m = bytes_escaped(w) | (w & HIGHS))
                return p + std::countr_zero(m) / 8;
            p += 8;
        }
    }
    for (; p != end; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\')
            break;
    }
    return p;
}

// The first byte from p on that the writer escapes: a quote, a backslash or
// a control character.
inline char const* skip_unescaped(char const* p, char const* end)
{
#if defined(__SSE2__)
    __m128i const quote = _mm_set1_epi8('"');
    __m128i const backslash = _mm_set1_epi8('\\');
    __m128i const last_control = _mm_set1_epi8(0x1f);
    while (end - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<__m128i const*>(p));
        // Unsigned: a byte is a control when the smaller of it and 0x1f is itself.
        __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, last_control), v);
        __m128i special = _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
        if (auto mask = static_cast<unsigned>(_mm_movemask_epi8(special)))
            return p + __builtin_ctz(mask);
        p += 16;
    }
#endif
    if constexpr (SWAR) {
        while (end - p >= 8) {
            if (std::uint64_t m = bytes_escaped(word(p)))
                return p + std::countr_zero(m) / 8;
            p += 8;
        }
    }
    for (; p != end; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == '"' || c == '\\')
            break;
    }
    return p;
}

// Whether a byte from p on is from 0x80 up.
inline bool any_high(char const* p, char const* end)
{
#if defined(__SSE2__)
    while (end - p >= 16) {
        if (_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<__m128i const*>(p))))
            return true;
        p += 16;
    }
#endif
    for (; p != end; ++p)
        if (static_cast<unsigned char>(*p) >= 0x80)
            return true;
    return false;
}

// Spaces, tabs and CRs from p on: indentation of pretty-printed text.
inline char const* skip_blanks(char const* p, char const* end)
{
#if defined(__SSE2__)
    __m128i const space = _mm_set1_epi8(' ');
    __m128i const tab = _mm_set1_epi8('\t');
    __m128i const cr = _mm_set1_epi8('\r');
    while (end - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<__m128i const*>(p));
        __m128i blank = _mm_or_si128(_mm_cmpeq_epi8(v, space), _mm_or_si128(_mm_cmpeq_epi8(v, tab), _mm_cmpeq_epi8(v, cr)));
        auto mask = static_cast<unsigned>(_mm_movemask_epi8(blank));
        if (mask != 0xffff)
            return p + __builtin_ctz(~mask);
        p += 16;
    }
#endif
    while (p != end && (*p == ' ' || *p == '\t' || *p == '\r'))
        ++p;
    return p;
}

} // namespace tolk::json::scan
