#pragma once
// fx's MCP servers, from ~/.fx/mcp.json, as the "mcpServers" entries of
// the Agent Client Protocol: which servers go, with which headers, and the
// environment variables their headers and tokens come from. Header values
// and tokens are secrets: nothing here writes them anywhere but the entry.
//
//   auto servers = co_await fx::mcp::configured_servers(home, fx_program, fx_path);
//   co_await fx::open_session(client, work_dir, resume, std::move(servers));
#include "json/json.h"
#include "rt/async.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tolk::harness::fx::mcp {

// One entry of the file's "mcp" object. Every field may be missing.
struct ServerConfig {
    std::optional<std::string> type;
    std::optional<bool> enabled;
    std::optional<std::string> command;
    std::optional<std::vector<std::string>> args;
    std::optional<std::map<std::string, std::string>> env;
    std::optional<std::string> url;
    std::optional<std::map<std::string, std::string>> headers;
    std::optional<std::map<std::string, std::string>> header_env;
    std::optional<std::string> bearer_token_env;
};

// The file: server name -> its entry, held raw so one bad entry spoils only itself.
struct ConfigFile {
    std::map<std::string, json::Json> servers;
};

// None when the text is not a readable file.
std::optional<ConfigFile> read_config(std::string_view text);
std::set<std::string> referenced_env(ConfigFile const& config);
// Whether a name is safe in a shell command line.
bool is_env_name(std::string_view name);
// `fx mcp list`'s output: server name -> its "auth=" state.
std::map<std::string, std::string> parse_auth_states(std::string_view output);

using Env = std::map<std::string, std::string>;
std::vector<json::Json> to_acp(ConfigFile const& config, Env const& env, std::map<std::string, std::string> const& auth);
std::optional<json::Json> server_to_acp(std::string const& name, ServerConfig const& config, Env const& env,
    std::map<std::string, std::string> const& auth);

// How long one look-up may take: the login shell runs the user's profile,
// and `fx mcp list` may ask each server; a hung one must not hold the
// session's start for ever.
constexpr std::chrono::seconds LOOKUP_LIMIT { 10 };

// The login shell's value of a variable; none when unset or on failure.
rt::Task<std::optional<std::string>> login_shell_var(std::string name);
// fx's own report of each server's authentication.
rt::Task<std::map<std::string, std::string>> auth_states(std::filesystem::path home, std::string program,
    std::string path);

// Everything above, for `home`'s file; never fails (no file: no servers).
rt::Task<std::vector<json::Json>> configured_servers(std::filesystem::path home, std::string program,
    std::string path);

} // namespace tolk::harness::fx::mcp
