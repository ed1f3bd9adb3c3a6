#pragma once
#include <string>
#include <string_view>

namespace tolk::net {

// "404 Not Found": the code and its standard reason phrase, or the code
// alone for one without a phrase.
std::string status_text(long code);

} // namespace tolk::net

namespace tolk::net {

// The schemes a request to `url` may use: https, and plain http only for a
// loopback host (a test's server, or a developer's). Build settings name
// https hosts; an environment override to loopback must still work.
std::string allowed_protocols(std::string_view url);

} // namespace tolk::net
