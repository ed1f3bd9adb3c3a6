#pragma once
// A small HTTPS client over libcurl for the agents' version feeds. Kept here
// until a shared client lands in a layer below the agents.
#include <chrono>
#include <optional>
#include <string>

namespace tolk::agents::http {

struct Response {
    long status = 0;
    std::string body; // raw bytes
};

// One GET with a fresh client and a limit on the whole exchange (connect,
// response, body). None on any transport error or time-out. Blocking: run it
// on the blocking pool.
std::optional<Response> get_blocking(std::string const& url, std::chrono::milliseconds limit);

} // namespace tolk::agents::http
