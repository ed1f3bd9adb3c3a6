#pragma once
// The one HTTP client: libcurl, one easy handle per request, blocking (run it
// on rt::run_blocking's pool). Every limit is on by default, redirects are
// off: a request that carries a key must never reach another host.
#include "base/fail.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolk::net {

using namespace std::chrono_literals;

// A peer that accepts the connection and then sends nothing would hold a
// pool thread forever without a stall limit.
inline constexpr std::chrono::milliseconds DEFAULT_CONNECT_LIMIT = 10s;
inline constexpr std::chrono::seconds DEFAULT_STALL_LIMIT = 30s;
// Feeds, API answers and manifests are small; downloads set their own cap.
inline constexpr std::uint64_t DEFAULT_MAX_BODY = 16ull << 20;

struct Header {
    std::string name;
    std::string value;
};

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<Header> headers;
    std::string body; // sent when not empty, or always for POST/PUT/PATCH
    // Schemes allowed for the URL and any redirect; tests against a loopback
    // server pass "http,https".
    std::string protocols = "https";
    int max_redirects = 0;
    std::chrono::milliseconds connect_limit = DEFAULT_CONNECT_LIMIT;
    std::chrono::milliseconds total_limit{0}; // 0: none beyond the stall limit
    std::chrono::seconds stall_limit = DEFAULT_STALL_LIMIT;
    std::uint64_t max_body = DEFAULT_MAX_BODY;
};

struct Response {
    long status = 0;
    std::string body; // empty when a sink took the bytes
    std::string content_type;
    std::string url; // where the answer came from, after any redirect
};

// Takes the body as it arrives instead of the response. on_data returning
// false stops the transfer (kind Cancelled); on_progress sees the bytes so
// far and the announced length (0 when the server did not say).
struct Sink {
    std::function<bool(std::string_view)> on_data;
    std::function<void(std::uint64_t received, std::uint64_t total)> on_progress;
    // Once the head of the final answer (not a redirect followed) is read:
    // a failure after it is a broken body, not an unreachable server.
    std::function<void()> on_head;
};

// One exchange. A status outside 200-299 is a response, not a failure, and
// is known before any byte of its body is taken: that body never reaches a
// sink, and past max_body it is cut rather than refused. A failure
// is a transport error, a limit (kind Timeout, or TooLarge for max_body), a
// sink that stopped (kind Cancelled) or a redirect refused or looping (kind
// Redirect). Its text is lower-case and names the host.
Result<Response> perform(Request const& request, Sink const* sink = nullptr);

// Scheme and host as libcurl reads the URL (lower case, no port), so a
// check of where a request goes agrees with where it is sent. None when
// libcurl cannot read it.
struct UrlParts {
    std::string scheme;
    std::string host;
};
std::optional<UrlParts> parse_url(std::string_view url);

// "https://host:port/path?q" -> "host:port", for messages that must not carry
// a query string (keys travel in them).
std::string host_of(std::string_view url);

} // namespace tolk::net
