#pragma once
// The user's home directory, as the platform names it.
#include <filesystem>
#include <optional>

namespace tolk {

// HOME, else the user database (getpwuid_r: what the platform offers when
// HOME is unset, as for daemons and some launchers); none when neither knows.
std::optional<std::filesystem::path> user_home_dir();

} // namespace tolk
