#pragma once
// The TCP servers a session started, and killing what a child started.
// Reads `ps` and `lsof` (procps and lsof on Debian); keeps no state.
#include "json/codec.h"

#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tolk::agents::local_servers {

struct LocalServer {
    std::uint16_t port = 0;
    std::string process;
    bool mine = false;
    bool operator==(LocalServer const&) const = default;
};

// One listening socket as lsof reports it.
struct Listener {
    std::uint32_t pid = 0;
    std::string command;
    std::uint16_t port = 0;
};

// ---- pure parts ----

// "pid ppid" lines of `ps -axo pid=,ppid=` → the root and all its descendants.
std::set<std::uint32_t> descendants_in(std::string_view ps_output, std::uint32_t root);
// `lsof -nP -iTCP -sTCP:LISTEN -Fpcn` → listener rows on loopback or any address.
std::vector<Listener> parse_listeners(std::string_view lsof_output);
// `lsof -a -p ... -d cwd -Fpn` → working directory by process id.
std::map<std::uint32_t, std::string> parse_cwds(std::string_view lsof_output);

struct RowContext {
    std::uint32_t own_pid = 0;
    std::set<std::uint32_t> tree;
    std::map<std::uint32_t, std::string> cwds;
    // Already canonical.
    std::optional<std::filesystem::path> session_cwd;
};
// Filter, one row per port, the session's own first, then by port.
std::vector<LocalServer> form_rows(std::vector<Listener> const& rows, RowContext const& context);

// The path made canonical, or unchanged when that fails (e.g. it is gone).
std::filesystem::path resolved(std::filesystem::path const& path);

// ---- system programs (blocking: call on the blocking pool) ----

std::set<std::uint32_t> descendants(std::uint32_t root);
std::vector<LocalServer> discover(std::optional<std::uint32_t> root, std::optional<std::string> cwd);

// SIGKILL to every descendant of `pid`, never `pid` itself; reports nothing.
asio::awaitable<void> kill_descendants(std::uint32_t pid);

// The session's agent process and working directory, as the session manager
// and the index know them. Installed by the session layer; until then a
// session has no live agent.
struct SessionLookup {
    // None when the session has no live agent process.
    std::function<asio::awaitable<std::optional<std::uint32_t>>(std::string)> agent_pid;
    // The index item's cwd: none when the session has no item; a failure
    // to read the index is the command's failure.
    std::function<asio::awaitable<Result<std::optional<std::string>>>(std::string)> cwd;
};
void set_session_lookup(SessionLookup lookup);

asio::awaitable<Result<std::vector<LocalServer>>> list_local_servers(std::string session_id);

} // namespace tolk::agents::local_servers

namespace tolk::json {
template<>
inline constexpr auto RECORD<agents::local_servers::LocalServer> = record("LocalServer",
    required("port", &agents::local_servers::LocalServer::port), required("process", &agents::local_servers::LocalServer::process),
    required("mine", &agents::local_servers::LocalServer::mine));
} // namespace tolk::json
