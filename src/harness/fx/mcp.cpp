/*
 * Reads MCP servers from a config file under the home folder and turns them into JSON entries for
 * ACP. configured_servers drives it: it reads the file, collects the environment variables the
 * servers refer to, looks each up in this process and then in a login shell, asks the program for
 * the servers' auth states, and hands everything to to_acp. Failures are not reported: an
 * unreadable file gives an empty list, and a server that cannot be read or completed is left out
 * while the others go on.
 */
#include "harness/fx/mcp.h"

#include "base/fd.h"
#include "base/user_home.h"
#include "json/codec.h"
#include "json/nlohmann.h"
#include "rt/child.h"
#include "rt/process.h"

#include <cstdlib>

namespace tolk::json {

namespace mcp = harness::fx::mcp;

template<>
inline constexpr auto RECORD<mcp::ServerConfig> = record("ServerConfig",
    optional_omitted("type", &mcp::ServerConfig::type),
    optional_omitted("enabled", &mcp::ServerConfig::enabled),
    optional_omitted("command", &mcp::ServerConfig::command),
    optional_omitted("args", &mcp::ServerConfig::args),
    optional_omitted("env", &mcp::ServerConfig::env),
    optional_omitted("url", &mcp::ServerConfig::url),
    optional_omitted("headers", &mcp::ServerConfig::headers),
    optional_omitted("header_env", &mcp::ServerConfig::header_env),
    optional_omitted("bearer_token_env", &mcp::ServerConfig::bearer_token_env));

// The servers stay raw JSON at this stage. read_server decodes them one at a time, so an entry
// with a wrong field costs only itself and not the whole file.
template<>
inline constexpr auto RECORD<mcp::ConfigFile> = record("ConfigFile",
    defaulted("mcp", &mcp::ConfigFile::servers));

} // namespace tolk::json

namespace tolk::harness::fx::mcp {

namespace {

std::optional<ServerConfig> read_server(json::Json const& raw)
{
    auto read = json::decode<ServerConfig>(raw.dump());
    if (!read)
        return std::nullopt;
    return std::move(read).value();
}

// A list of name/value objects, not one object keyed by name. Starting from array() makes an empty
// map come out as [] and not null.
nlohmann::json pairs(std::map<std::string, std::string> const& map)
{
    auto out = nlohmann::json::array();
    for (auto const& [name, value] : map)
        out.push_back({ { "name", name }, { "value", value } });
    return out;
}

std::vector<std::string> words(std::string_view line)
{
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < line.size()) {
        auto start = line.find_first_not_of(" \t\r\f\v", at);
        if (start == std::string_view::npos)
            break;
        auto end = line.find_first_of(" \t\r\f\v", start);
        if (end == std::string_view::npos)
            end = line.size();
        out.emplace_back(line.substr(start, end - start));
        at = end;
    }
    return out;
}

std::string trim(std::string_view text)
{
    auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos)
        return {};
    auto last = text.find_last_not_of(" \t\r\n\f\v");
    return std::string(text.substr(first, last - first + 1));
}

} // namespace

std::optional<ConfigFile> read_config(std::string_view text)
{
    auto read = json::decode<ConfigFile>(text);
    if (!read)
        return std::nullopt;
    return std::move(read).value();
}

// Collects variable names, not header names. As a set it holds a variable shared by several
// servers once, so it is looked up once. A server's env is not searched, because server_to_acp
// passes its values on unchanged.
std::set<std::string> referenced_env(ConfigFile const& config)
{
    std::set<std::string> out;
    for (auto const& [name, raw] : config.servers) {
        auto server = read_server(raw);
        if (!server)
            continue;
        if (server->header_env)
            for (auto const& [header, variable] : *server->header_env)
                out.insert(variable);
        if (server->bearer_token_env)
            out.insert(*server->bearer_token_env);
    }
    return out;
}

// Must hold for a name before login_shell_var gets it, since that puts the name unquoted into a
// shell command. MY_KEY2 passes; 2KEY, MY-KEY and the empty name do not.
bool is_env_name(std::string_view name)
{
    if (name.empty() || (name[0] >= '0' && name[0] <= '9'))
        return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

// Maps server names to auth states: the line "docs source=user auth=none" gives docs the state
// none. A line whose second word does not start with "source=" is skipped, and one without an
// "auth=" word records nothing. If a name comes twice, the later state wins.
std::map<std::string, std::string> parse_auth_states(std::string_view output)
{
    std::map<std::string, std::string> out;
    std::size_t at = 0;
    while (at <= output.size()) {
        auto end = output.find('\n', at);
        if (end == std::string_view::npos)
            end = output.size();
        auto line = output.substr(at, end - at);
        at = end + 1;
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        auto w = words(line);
        if (w.size() < 2 || !w[1].starts_with("source="))
            continue;
        for (std::size_t i = 2; i < w.size(); ++i)
            if (w[i].starts_with("auth=")) {
                out[w[0]] = w[i].substr(5);
                break;
            }
        if (end == output.size())
            break;
    }
    return out;
}

std::optional<json::Json> server_to_acp(std::string const& name, ServerConfig const& config, Env const& env,
    std::map<std::string, std::string> const& auth)
{
    auto stdio = [&]() -> std::optional<json::Json> {
        if (!config.command)
            return std::nullopt;
        nlohmann::json entry = {
            { "args", config.args.value_or(std::vector<std::string> {}) },
            { "command", *config.command },
            { "env", pairs(config.env.value_or(std::map<std::string, std::string> {})) },
            { "name", name },
        };
        return json::Json(std::move(entry));
    };
    // No type means stdio, even when a url is set; without a command the result is then none.
    if (!config.type)
        return stdio();
    if (*config.type == "stdio")
        return stdio();
    if (*config.type != "http" && *config.type != "sse")
        return std::nullopt;
    auto headers = config.headers.value_or(std::map<std::string, std::string> {});
    // Later sources override earlier ones: header_env replaces a fixed header of exactly the same
    // name, and the bearer token then replaces "Authorization". With X-Key mapped to MY_KEY and
    // MY_KEY=abc, the entry carries X-Key: abc.
    if (config.header_env)
        for (auto const& [header, variable] : *config.header_env) {
            auto found = env.find(variable);
            // One unknown variable drops the whole server, which would otherwise be contacted with
            // a header missing.
            if (found == env.end())
                return std::nullopt;
            headers[header] = found->second;
        }
    if (config.bearer_token_env) {
        auto found = env.find(*config.bearer_token_env);
        if (found == env.end())
            return std::nullopt;
        headers["Authorization"] = "Bearer " + found->second;
    }
    if (headers.empty()) {
        // A server with no credentials of ours goes only when fx says it needs none.
        auto state = auth.find(name);
        // A name that auth does not list is treated like one that needs a login.
        if (state == auth.end() || state->second != "none")
            return std::nullopt;
    }
    if (!config.url)
        return std::nullopt;
    nlohmann::json entry = {
        { "headers", pairs(headers) },
        { "name", name },
        { "type", *config.type },
        { "url", *config.url },
    };
    return json::Json(std::move(entry));
}

std::vector<json::Json> to_acp(ConfigFile const& config, Env const& env, std::map<std::string, std::string> const& auth)
{
    std::vector<json::Json> out;
    for (auto const& [name, raw] : config.servers) {
        auto server = read_server(raw);
        // An absent enabled does not equal false, so only an explicit false turns a server off.
        if (!server || server->enabled == false)
            continue;
        if (auto entry = server_to_acp(name, *server, env, auth))
            out.push_back(std::move(*entry));
    }
    return out;
}

// Finds a variable that only the user's login profile sets; the name must have passed is_env_name.
// printenv fails for an unset variable, so that case, a timeout and a failed start all give none.
// Output of "Welcome" and then "abc" on the next line gives "abc".
rt::Task<std::optional<std::string>> login_shell_var(std::string name)
{
    rt::proc::Options options {
        .program = user_login_shell(),
        .args = { "-l", "-c", "printenv " + name },
        .stdin_mode = rt::proc::Stdio::Null,
    };
    auto ran = co_await rt::proc::output_within(std::move(options), LOOKUP_LIMIT);
    if (!ran || ran->timed_out || !ran->status.success())
        co_return std::nullopt;
    // The profile may print first: the value is the last line with text.
    std::string last;
    std::size_t at = 0;
    auto const& out = ran->out;
    while (at < out.size()) {
        auto end = out.find('\n', at);
        if (end == std::string::npos)
            end = out.size();
        auto line = trim(std::string_view(out).substr(at, end - at));
        if (!line.empty())
            last = std::move(line);
        at = end + 1;
    }
    if (last.empty())
        co_return std::nullopt;
    co_return last;
}

rt::Task<std::map<std::string, std::string>> auth_states(std::filesystem::path home, std::string program,
    std::string path)
{
    rt::proc::Options options {
        .program = std::move(program),
        .args = { "mcp", "list" },
        .env_set = { { "PATH", std::move(path) } },
        .cwd = home.string(),
        .stdin_mode = rt::proc::Stdio::Null,
    };
    auto ran = co_await rt::proc::output_within(std::move(options), LOOKUP_LIMIT);
    // With an empty map, stdio servers and those with headers still go through, since
    // server_to_acp consults auth only when there are no headers.
    if (!ran || ran->timed_out || !ran->status.success())
        co_return std::map<std::string, std::string> {};
    co_return parse_auth_states(ran->out);
}

rt::Task<std::vector<json::Json>> configured_servers(std::filesystem::path home, std::string program,
    std::string path)
{
    // Not a stream: a read error (a folder in the file's place) would throw
    // out of every fx and Grok launch.
    auto text = read_whole_file((home / ".fx" / "mcp.json").native());
    if (!text || !*text)
        co_return std::vector<json::Json> {};
    auto config = read_config(**text);
    if (!config)
        co_return std::vector<json::Json> {};
    Env env;
    // The process environment wins, even with an empty value, and spares starting a shell. A name
    // found in neither place stays out of env, which makes server_to_acp drop the http and sse
    // servers that need it. The shell lookups run one after another, each with its own
    // LOOKUP_LIMIT.
    for (auto const& name : referenced_env(*config)) {
        if (char const* value = std::getenv(name.c_str())) {
            env[name] = value;
            continue;
        }
        if (!is_env_name(name))
            continue;
        if (auto value = co_await login_shell_var(name))
            env[name] = std::move(*value);
    }
    auto auth = co_await auth_states(std::move(home), std::move(program), std::move(path));
    co_return to_acp(*config, env, auth);
}

} // namespace tolk::harness::fx::mcp
