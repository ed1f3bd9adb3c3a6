// Arbitrary bytes as the one request line of a companion-CLI connection:
// the version probe, then the strict request reader, as the socket server
// runs them. Every refusal must name its place, and every answer the server
// would write must be one line of JSON.
#include "json/value.h"
#include "proto/proto.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

using namespace tolk;

namespace {

[[noreturn]] void fault(char const* what, std::string_view detail)
{
    std::fprintf(stderr, "companion_request_fuzz: %s: %.*s\n", what, int(std::min<std::size_t>(detail.size(), 2000)),
        detail.data());
    std::abort();
}

void check_answer(proto::Response const& response)
{
    std::string line = proto::encode_line(response);
    if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1)
        fault("an answer is not one line", line);
    auto parsed = json::parse(std::string_view(line).substr(0, line.size() - 1));
    if (!parsed || !parsed->root().is_object())
        fault("an answer is no JSON object", line);
}

// Locators go into page scripts as text: each must be written back as JSON.
void check_locator(proto::Locator const& at)
{
    std::string text = proto::locator_text(at);
    auto parsed = json::parse(text);
    if (!parsed || !parsed->root().is_object())
        fault("a locator does not write back as JSON", text);
}

template<class T>
void check_at(T const& action)
{
    if constexpr (requires { action.at; }) {
        if constexpr (std::is_same_v<std::decay_t<decltype(action.at)>, proto::Locator>)
            check_locator(action.at);
        else if (action.at)
            check_locator(*action.at);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view bytes(reinterpret_cast<char const*>(data), size);
    // The server reads up to the first line feed, which stays on the line.
    auto newline = bytes.find('\n');
    std::string line(bytes.substr(0, newline == std::string_view::npos ? bytes.size() : newline + 1));

    if (auto v = proto::probe_version(line); v && *v != proto::PROTOCOL_VERSION) {
        check_answer(proto::Error { .message = "version " + std::to_string(*v) });
        return 0;
    }
    auto read = proto::read_request(line);
    if (!read) {
        std::string const& message = read.error().text();
        if (message.find(" at line ") == std::string::npos)
            fault("a refusal without its place", message);
        check_answer(proto::Error { .message = "could not parse the request: " + message });
        return 0;
    }
    if (auto const* browser = std::get_if<proto::BrowserRequest>(&read->request)) {
        (void)proto::verb_of(browser->action);
        std::visit([](auto const& action) { check_at(action); }, browser->action);
    }
    check_answer(proto::Sent {});
    return 0;
}
