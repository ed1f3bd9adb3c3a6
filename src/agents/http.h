#pragma once
// A small HTTPS client over libcurl for the agents' version feeds. Kept here
// until the shared client lands in src/app.
#include <chrono>
#include <optional>
#include <string>

namespace tolk::http {

struct Response {
    long status = 0;
    std::string body; // raw bytes
};

// One GET with a fresh client and a limit on the whole exchange (connect,
// response, body). None on any transport error or time-out. Blocking: run it
// on the blocking pool.
std::optional<Response> get_blocking(std::string const& url, std::chrono::milliseconds limit);

} // namespace tolk::http
