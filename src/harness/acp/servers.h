#pragma once
// A session's opening: "initialize", its mode and its cancel, and the MCP servers it is opened with ("mcpServers"), and the retry
// when the agent refuses one: that server (or, unnamed, every one) dropped
// and the request sent again. Entries hold header and environment values,
// which are secrets: an error quoted on stderr has them blanked.
//
//   auto shook = co_await acp::initialize(client, 10s);
//   auto answer = co_await acp::open_with_servers(client, "session/new", params, servers, "grok");
#include "base/fail.h"
#include "harness/rpc/client.h"
#include "json/json.h"
#include "json/nlohmann.h"
#include "rt/async.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolk::harness::acp {

using ServerList = std::vector<json::Json>;

// "initialize" (protocol version 1, no client capabilities); its answer is
// waited for within `limit`, a Timeout failure past it.
rt::Task<Result<json::Json>> initialize(harness::rpc::RpcClient const& client, std::chrono::steady_clock::duration limit);
// "session/set_mode" to `mode_id`, its answer waited for.
rt::Task<Result<void>> set_session_mode(harness::rpc::RpcClient const& client, std::string session_id, std::string mode_id);
// "session/cancel": a notification, which the turn's end answers.
Result<void> cancel_session(harness::rpc::RpcClient const& client, std::string const& session_id);

// The position of the server an error names between single quotes.
std::optional<std::size_t> refused_server(ServerList const& servers, std::string_view message);
// `text` with every header and environment value of the servers blanked.
std::string redacted(std::string text, ServerList const& servers);
// `method` with `params` plus the servers; a refusal of a server drops it
// and asks again, with a "[<label> mcp] " line on stderr.
rt::Task<Result<json::Json>> open_with_servers(harness::rpc::RpcClient const& client, std::string method,
    nlohmann::json params, ServerList servers, std::string label);

} // namespace tolk::harness::acp
