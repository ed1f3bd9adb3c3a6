#pragma once
// The user's home directory and login shell, as the platform names them.
#include <filesystem>
#include <optional>
#include <string>

namespace tolk {

// HOME, else the user database (getpwuid_r: what the platform offers when
// HOME is unset, as for daemons and some launchers); none when neither knows.
std::optional<std::filesystem::path> user_home_dir();

// The shell the user's logins run: SHELL, else the account's own (its
// passwd entry: a session started without a login environment has no
// SHELL, while the agents' commands still run the account's shell), else
// /bin/sh.
std::string user_login_shell();

} // namespace tolk
