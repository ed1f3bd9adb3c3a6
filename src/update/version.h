#pragma once
// Release versions: MAJOR.MINOR.PATCH with an optional pre-release and build
// suffix; the order is SemVer's (a pre-release sorts before its release, the
// build suffix does not count).
#include "base/fail.h"

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolk::update {

struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre; // dot-separated identifiers; empty for a release
};

// A leading "v" is accepted ("v1.2.3"), as release tags are often written.
Result<Version> parse_version(std::string_view text);
std::strong_ordering compare(Version const& a, Version const& b);

} // namespace tolk::update
