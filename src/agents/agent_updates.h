#pragma once
// Agent version checks and updates: the installed version from the agent
// program, the latest one from its vendor's feed, and the update commands.
#include "events/harness.h"
#include "json/codec.h"
#include "rt/process.h"

#include <array>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tolk::agents::agent_updates {

namespace fs = std::filesystem;

// A probe that outlives this is abandoned (its child killed) and counts as failed.
constexpr std::chrono::seconds PROBE_LIMIT { 15 };
// Release feeds move behind CDNs; a version feed carries no key.
constexpr int FEED_REDIRECTS = 5;
// Updates download whole releases; five minutes covers slow links.
constexpr std::chrono::seconds UPDATE_LIMIT { 300 };

struct AgentUpdate {
    Harness harness;
    std::string label;
    std::string current;
    std::string latest;
    bool operator==(AgentUpdate const&) const = default;
};

struct AgentCheck {
    Harness harness;
    std::optional<AgentUpdate> update;
    // Why the versions could not be learned; the row stays, so a slow or
    // failed check says so instead of leaving the agent out.
    std::optional<std::string> error;
    bool operator==(AgentCheck const&) const = default;
};

// What `grok update --check --json` prints.
struct Check {
    std::string currentVersion;
    std::string latestVersion;
};

using Triple = std::array<std::uint64_t, 3>;

std::optional<Triple> parse(std::string_view text);
std::optional<std::string> version_in(std::string_view text);
bool newer(std::string_view latest, std::string_view current);

std::string claude_channel();
std::optional<std::string> fx_channel();

// The feeds' base addresses ("https://host[/prefix]", no trailing "/").
// Each is overridable through the environment so tests can serve them from
// a loopback server: TOLK_CLAUDE_RELEASES_URL, TOLK_NPM_REGISTRY_URL,
// TOLK_PI_SITE_URL, TOLK_FX_RELEASES_URL.
std::string claude_release_base();
std::string npm_registry_base();
std::string pi_site_base();
std::string fx_release_base();

// The agent program run for a probe or an update: PATH from agent_path,
// stdin the null device, output captured, killed with its process group
// when abandoned.
rt::proc::Options command(fs::path const& program, std::vector<std::string> args);

asio::awaitable<std::optional<std::string>> get(std::string url);
asio::awaitable<std::optional<std::string>> json_version(std::string url);
asio::awaitable<std::optional<std::pair<std::string, std::string>>> versions(Harness harness, fs::path program);

// The outcome of one check: an update, none (up to date or not probed), or
// failure (the versions could not be learned, `reason` says why).
struct Outcome {
    enum class Kind { Update, None, Failed } kind = Kind::None;
    std::optional<AgentUpdate> update;
    std::string reason;
};
asio::awaitable<Outcome> check(Harness harness);

asio::awaitable<std::vector<AgentCheck>> check_agent_updates();
asio::awaitable<Result<std::optional<AgentUpdate>>> update_agent(Harness harness);
asio::awaitable<Result<void>> update_agent_in_terminal(Harness harness);

std::vector<std::string> update_arguments(Harness const& harness);

} // namespace tolk::agents::agent_updates

namespace tolk::json {
template<>
inline constexpr auto RECORD<agents::agent_updates::Check> = record("Check",
    required("currentVersion", &agents::agent_updates::Check::currentVersion),
    required("latestVersion", &agents::agent_updates::Check::latestVersion));
template<>
inline constexpr auto RECORD<agents::agent_updates::AgentUpdate> = record("AgentUpdate",
    required("harness", &agents::agent_updates::AgentUpdate::harness), required("label", &agents::agent_updates::AgentUpdate::label),
    required("current", &agents::agent_updates::AgentUpdate::current), required("latest", &agents::agent_updates::AgentUpdate::latest));
template<>
inline constexpr auto RECORD<agents::agent_updates::AgentCheck> = record("AgentCheck",
    required("harness", &agents::agent_updates::AgentCheck::harness), optional("update", &agents::agent_updates::AgentCheck::update),
    optional_omitted("error", &agents::agent_updates::AgentCheck::error));
} // namespace tolk::json
