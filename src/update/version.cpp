#include "update/version.h"

#include <charconv>

namespace tolk::update {

namespace {

bool all_digits(std::string_view s)
{
    if (s.empty())
        return false;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

bool identifier_chars(std::string_view s)
{
    if (s.empty())
        return false;
    for (char c : s) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

std::vector<std::string_view> split(std::string_view s, char sep)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t at = s.find(sep, start);
        parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos)
            return parts;
        start = at + 1;
    }
}

} // namespace

Result<Version> parse_version(std::string_view text)
{
    Fail bad("not a version: `" + std::string(text) + "`");
    std::string_view s = text;
    if (!s.empty() && s.front() == 'v')
        s.remove_prefix(1);
    if (auto plus = s.find('+'); plus != std::string_view::npos) {
        for (auto part : split(s.substr(plus + 1), '.')) {
            if (!identifier_chars(part))
                return bad;
        }
        s = s.substr(0, plus);
    }
    Version v;
    if (auto dash = s.find('-'); dash != std::string_view::npos) {
        for (auto part : split(s.substr(dash + 1), '.')) {
            // Numeric identifiers carry no leading zeros.
            if (!identifier_chars(part) || (all_digits(part) && part.size() > 1 && part[0] == '0'))
                return bad;
            v.pre.emplace_back(part);
        }
        s = s.substr(0, dash);
    }
    auto core = split(s, '.');
    if (core.size() != 3)
        return bad;
    std::uint64_t* fields[] = { &v.major, &v.minor, &v.patch };
    for (std::size_t i = 0; i < 3; ++i) {
        auto part = core[i];
        if (!all_digits(part) || (part.size() > 1 && part[0] == '0'))
            return bad;
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), *fields[i]);
        if (ec != std::errc() || end != part.data() + part.size())
            return bad;
    }
    return v;
}

std::strong_ordering compare(Version const& a, Version const& b)
{
    if (auto c = a.major <=> b.major; c != 0)
        return c;
    if (auto c = a.minor <=> b.minor; c != 0)
        return c;
    if (auto c = a.patch <=> b.patch; c != 0)
        return c;
    if (a.pre.empty() || b.pre.empty()) {
        if (a.pre.empty() && b.pre.empty())
            return std::strong_ordering::equal;
        return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
        auto const &x = a.pre[i], &y = b.pre[i];
        bool xn = all_digits(x), yn = all_digits(y);
        if (xn && yn) {
            // Equal-length digit strings without leading zeros compare as text.
            if (auto c = x.size() <=> y.size(); c != 0)
                return c;
            if (auto c = x <=> y; c != 0)
                return c;
        } else if (xn != yn) {
            return xn ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto c = x <=> y; c != 0) {
            return c;
        }
    }
    return a.pre.size() <=> b.pre.size();
}

} // namespace tolk::update
