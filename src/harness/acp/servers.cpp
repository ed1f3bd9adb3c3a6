#include "harness/acp/servers.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace tolk::harness::acp {

namespace {

// The refusal of a server among those sent: "Invalid params (code -32602)"
// whose text names an MCP server.
constexpr std::string_view INVALID_PARAMS = "(code -32602)";
constexpr std::string_view MCP_SERVER = "MCP server";

// The agent's error may quote what it was sent: every header and
// environment value of the servers is a possible secret.
constexpr std::string_view REDACTED = "[redacted]";
constexpr std::size_t SHORTEST_REDACTED = 4; // below this a value is no secret, and redacting it would garble the text

} // namespace

std::string redacted(std::string text, ServerList const& servers)
{
    std::vector<std::string> secrets;
    auto add = [&](std::string_view value) {
        if (value.size() < SHORTEST_REDACTED)
            return;
        secrets.emplace_back(value);
        // As the agent may quote it inside a JSON string of its error.
        for (bool ascii : { false, true }) {
            auto quoted = nlohmann::json(std::string(value)).dump(-1, ' ', ascii, nlohmann::json::error_handler_t::replace);
            secrets.push_back(quoted.substr(1, quoted.size() - 2));
        }
    };
    for (auto const& server : servers) {
        auto const& s = server.get();
        for (auto key : { "headers", "env" }) {
            if (!s.is_object() || !s.contains(key) || !s[key].is_array())
                continue;
            for (auto const& pair : s[key]) {
                if (!pair.is_object() || !pair.contains("value") || !pair["value"].is_string())
                    continue;
                auto const& value = pair["value"].get_ref<std::string const&>();
                add(value);
                // "Bearer <token>": the token alone is as secret.
                auto space = value.find(' ');
                auto scheme = std::string_view(value).substr(0, space);
                auto rest = space == std::string::npos ? space : value.find_first_not_of(' ', space);
                if (!scheme.empty() && rest != std::string::npos
                    && std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) { return std::isalpha(c); }))
                    add(std::string_view(value).substr(rest));
            }
        }
    }
    // The longest first, so a secret inside another is not left half shown.
    std::sort(secrets.begin(), secrets.end(), [](auto const& a, auto const& b) { return a.size() > b.size(); });
    for (auto const& secret : secrets) {
        if (secret.size() < SHORTEST_REDACTED)
            continue;
        for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + REDACTED.size()))
            text.replace(at, secret.size(), REDACTED);
    }
    return text;
}

std::optional<std::size_t> refused_server(ServerList const& servers, std::string_view message)
{
    for (std::size_t i = 0; i < servers.size(); ++i) {
        auto const& s = servers[i].get();
        if (!s.is_object() || !s.contains("name") || !s["name"].is_string())
            continue;
        if (message.find("'" + s["name"].get<std::string>() + "'") != std::string_view::npos)
            return i;
    }
    return std::nullopt;
}

rt::Task<Result<json::Json>> initialize(harness::rpc::RpcClient const& client, std::chrono::steady_clock::duration limit)
{
    nlohmann::json init = { { "protocolVersion", 1 }, { "clientCapabilities", nlohmann::json::object() } };
    co_return co_await client.request_within("initialize", json::Json(std::move(init)), limit);
}

rt::Task<Result<void>> set_session_mode(harness::rpc::RpcClient const& client, std::string session_id, std::string mode_id)
{
    nlohmann::json params = { { "modeId", std::move(mode_id) }, { "sessionId", std::move(session_id) } };
    auto answer = co_await client.request("session/set_mode", json::Json(std::move(params)));
    if (!answer)
        co_return std::move(answer).error();
    co_return Ok();
}

Result<void> cancel_session(harness::rpc::RpcClient const& client, std::string const& session_id)
{
    return client.notify("session/cancel", json::Json(nlohmann::json { { "sessionId", session_id } }));
}

rt::Task<Result<json::Json>> open_with_servers(harness::rpc::RpcClient const& client, std::string method,
    nlohmann::json params, ServerList servers, std::string label)
{
    for (;;) {
        auto sent = params;
        sent["mcpServers"] = nlohmann::json::array();
        for (auto const& server : servers)
            sent["mcpServers"].push_back(server.get());
        auto answer = co_await client.request(method, json::Json(std::move(sent)));
        if (answer || servers.empty())
            co_return answer;
        auto chain = answer.error().chain();
        if (chain.find(INVALID_PARAMS) == std::string::npos || chain.find(MCP_SERVER) == std::string::npos)
            co_return answer;
        auto text = redacted(chain, servers);
        // Only the server's name is written: its entry holds header values.
        if (auto at = refused_server(servers, chain)) {
            auto const& name = servers[*at].get();
            auto shown = name.contains("name") && name["name"].is_string() ? name["name"].get<std::string>() : "?";
            std::fprintf(stderr, "[%s mcp] dropping server %s: %s\n", label.c_str(), shown.c_str(), text.c_str());
            servers.erase(servers.begin() + static_cast<std::ptrdiff_t>(*at));
        } else {
            std::fprintf(stderr, "[%s mcp] dropping every server: %s\n", label.c_str(), text.c_str());
            servers.clear();
        }
    }
}

} // namespace tolk::harness::acp
