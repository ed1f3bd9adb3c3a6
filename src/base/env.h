#pragma once
// Numbers read from the environment: bounds tests shorten.
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace tolk::base {

// NAME's value when it is a whole number of at least 1, else none.
inline std::optional<long> positive_env(char const* name)
{
    char const* text = std::getenv(name);
    if (!text)
        return std::nullopt;
    long n = 0;
    auto end = text + std::strlen(text);
    auto [at, ec] = std::from_chars(text, end, n);
    if (ec != std::errc() || at != end || n < 1)
        return std::nullopt;
    return n;
}

} // namespace tolk::base
