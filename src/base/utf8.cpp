#include "base/utf8.h"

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
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size())
            return 0;
        unsigned char b = u(i + k);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xbf;
        if (b < l || b > h)
            return 0;
        bad = k + 1;
    }
    return need + 1;
}

bool is_valid_utf8(std::string_view s)
{
    std::size_t i = 0, bad;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t n = sequence_at(s, i, bad);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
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

} // namespace tolk
