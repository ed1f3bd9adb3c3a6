#pragma once
// Keeps the companion program `tolk` at the application's version: once
// per application version, at start-up, run its own `tolk update`. The
// marker ~/.tolk/cli-synced holds the version the sync last finished for.
// At every start it also makes sure the agents' shells find one: their
// commands run in login shells, whose profile sets PATH afresh, so when
// none of them sees a `tolk` the application's own is copied into the
// user's executables folder (~/.local/bin).
#include "rt/async.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tolk::update {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// `tolk --version` only prints a line; one that takes longer is not the
// companion program (or is stuck) and is killed with its children.
inline constexpr std::chrono::seconds VERSION_PROBE_LIMIT = 5s;
// `tolk update` copies the application's own program over itself; the
// bound is for one that hangs.
inline constexpr std::chrono::seconds CLI_UPDATE_LIMIT = 300s;
inline constexpr char const* CLI_MARKER = "cli-synced";

// Finds an executable by name; none when there is none.
using Resolver = std::function<rt::Task<std::optional<fs::path>>(std::string name)>;
// The companion program's path when `tolk --version` says "tolk <version>".
rt::Task<std::optional<fs::path>> installed_cli(Resolver const& resolve);

// Where the companion comes from and where the agents' shells look for it.
struct CliPlaces {
    fs::path source;   // the `tolk` beside the application's executable
    fs::path user_bin; // ~/.local/bin: Debian's ~/.profile puts it on PATH when it exists
};
// The application's own places; a part that cannot be told is empty.
CliPlaces default_places();

struct SyncLimits {
    std::chrono::steady_clock::duration probe = VERSION_PROBE_LIMIT;
    std::chrono::steady_clock::duration update = CLI_UPDATE_LIMIT;
};
// The start-up task; every outcome is at most one "[cli sync] " line for
// the update and one for the install. `login_shell` finds a program as the
// agents' shells do.
rt::Task<void> sync_cli(Resolver resolve, Resolver login_shell, CliPlaces places = default_places(),
    std::string app_version = TOLK_VERSION, SyncLimits limits = {});

// Why the agents' login shells still find no `tolk` after the sync, naming
// the line to add and the file: said once on stderr, answered by the
// command cli_unreachable and sent as the event of that name. None while it
// is found, or before the sync has looked.
std::optional<std::string> cli_unreachable();
// The start-up file a login shell of `shell` reads in `home` (bash reads
// only the first of its three that exists).
fs::path login_profile(fs::path const& home, std::string_view shell);

} // namespace tolk::update
