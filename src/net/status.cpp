/*
 * Turns an HTTP status code into display text and picks the protocol list a request to a given URL
 * may use. The two functions are independent: one scans a constant table, the other judges the
 * parsed URL, and neither keeps state between calls.
 */
#include "net/status.h"

#include "net/http.h"

#include <array>
#include <string_view>
#include <utility>

namespace tolk::net {

namespace {

// The size is written out by hand: a 41st row without raising it does not compile, and raising it
// without a row leaves a zeroed pair that would match code 0.
constexpr std::array<std::pair<long, std::string_view>, 40> REASONS { {
    { 100, "Continue" }, { 101, "Switching Protocols" }, { 200, "OK" }, { 201, "Created" }, { 202, "Accepted" },
    { 203, "Non Authoritative Information" }, { 204, "No Content" }, { 205, "Reset Content" },
    { 206, "Partial Content" }, { 300, "Multiple Choices" }, { 301, "Moved Permanently" }, { 302, "Found" },
    { 303, "See Other" }, { 304, "Not Modified" }, { 307, "Temporary Redirect" }, { 308, "Permanent Redirect" },
    { 400, "Bad Request" }, { 401, "Unauthorized" }, { 402, "Payment Required" }, { 403, "Forbidden" },
    { 404, "Not Found" }, { 405, "Method Not Allowed" }, { 406, "Not Acceptable" }, { 408, "Request Timeout" },
    { 409, "Conflict" }, { 410, "Gone" }, { 411, "Length Required" }, { 413, "Payload Too Large" },
    { 414, "URI Too Long" }, { 415, "Unsupported Media Type" }, { 416, "Range Not Satisfiable" },
    { 422, "Unprocessable Entity" }, { 429, "Too Many Requests" }, { 500, "Internal Server Error" },
    { 501, "Not Implemented" }, { 502, "Bad Gateway" }, { 503, "Service Unavailable" },
    { 504, "Gateway Timeout" }, { 505, "HTTP Version Not Supported" }, { 507, "Insufficient Storage" },
} };

} // namespace

std::string status_text(long code)
{
    std::string text = std::to_string(code);
    for (auto const& [known, reason] : REASONS) {
        if (known == code)
            return text + " " + std::string(reason);
    }
    // A code outside the table comes back bare: 404 gives "404 Not Found", 418 gives "418".
    return text;
}

} // namespace tolk::net

namespace tolk::net {

std::string allowed_protocols(std::string_view url)
{
    // The host as libcurl reads it: "http://localhost:80@example.com/" goes
    // to example.com, whatever its text starts with.
    auto parts = parse_url(url);
    // A URL that does not parse falls through to https only.
    if (parts && parts->scheme == "http") {
        // The whole host must match, so "localhost.example.com" stays https only.
        for (std::string_view loopback : { "127.0.0.1", "localhost", "[::1]", "::1" }) {
            if (parts->host == loopback)
                return "http,https";
        }
    }
    return "https";
}

} // namespace tolk::net
