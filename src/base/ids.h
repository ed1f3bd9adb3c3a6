#pragma once
// Identifiers and timestamps shared by every subsystem.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolk {

// Random UUID, hyphenated lower-case text.
std::string uuid_v4();
// Time-ordered UUID: 48-bit Unix milliseconds, then random bits; ids made
// in one millisecond by one process still sort in creation order.
std::string uuid_v7();
// Text in the form uuid_v4 and uuid_v7 make: 8-4-4-4-12 lower-case hex. An
// upper-case twin is refused: it would name a second file for one id.
bool is_uuid_text(std::string_view text);

// RFC 3339 UTC with milliseconds and "Z": 2026-12-15T03:26:27.123Z
std::string rfc3339_ms(std::chrono::system_clock::time_point when);
std::string now_rfc3339();
// Parses RFC 3339 (any offset, optional fraction); none when unreadable.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

// Fills `out` from the kernel's random source; never fails on Linux >= 3.17.
void random_bytes(void* out, std::size_t size);

} // namespace tolk
