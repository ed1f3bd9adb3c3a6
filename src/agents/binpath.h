#pragma once
// Finding the programs Tolk runs: the agents, gh, node, tolk. A lookup never
// fails; a program that cannot be found is simply not found (agents fall back
// to their bare name, so their later start fails with the system's message).
#include "events/harness.h"

#include <asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolk::agents::binpath {

namespace fs = std::filesystem;

// A login shell whose start-up files hang must not hold every later lookup
// with it: after this the shell is killed and the probe counts as failed.
constexpr std::chrono::seconds LOGIN_SHELL_LIMIT { 10 };
// The same for a codex candidate's "--help". A candidate that outlasts it is
// used only when no other answers "app-server".
constexpr std::chrono::seconds HELP_PROBE_LIMIT { 5 };

constexpr std::string_view LOGIN_PROBE_COMMAND = "echo __TOLK_PATH__; /usr/bin/printenv PATH";
constexpr std::string_view LOGIN_PATH_MARKER = "__TOLK_PATH__\n";
constexpr std::string_view CHATGPT_CODEX = "/Applications/ChatGPT.app/Contents/Resources/codex";

// ---- synchronous searches (no state) ----

// A regular file (symbolic links followed) with any execute bit set.
bool is_executable(fs::path const& path);
std::vector<fs::path> known_dirs();
std::vector<fs::path> known_dirs_for(std::optional<fs::path> const& home);
// First `<entry>/<name>` of a ":"-separated PATH text that is executable.
std::optional<fs::path> search_path_text(std::string_view path_text, std::string_view name);
std::optional<fs::path> search_path(std::string_view name);
std::optional<fs::path> search_known_dirs(std::string_view name);

// The PATH text after the last marker line of a login shell's output, or
// none when the output holds no marker line or is not UTF-8.
std::optional<std::string> login_path_from_output(std::string_view stdout_bytes);

// Path equality and order by components ("/a//b/" equals "/a/b").
bool same_path(fs::path const& a, fs::path const& b);
bool path_less(fs::path const& a, fs::path const& b);
bool path_starts_with(fs::path const& path, fs::path const& prefix);

// PATH for a child: the process PATH, then every extra and known directory
// not already in it. `process_path` none means PATH is unset.
std::string child_path(std::vector<fs::path> const& extra);
std::string child_path_from(std::optional<std::string> const& process_path, std::vector<fs::path> const& extra,
    std::vector<fs::path> const& known);

// ---- cached, asynchronous lookups ----

asio::awaitable<std::optional<fs::path>> login_shell_which(std::string name);
// The next login_shell_which asks a login shell again (a folder made since
// the last probe is on its PATH only from then on).
void forget_login_path();
asio::awaitable<std::optional<fs::path>> resolve(std::string name);

asio::awaitable<fs::path> claude();
asio::awaitable<fs::path> codex();
asio::awaitable<fs::path> pi();
asio::awaitable<fs::path> fx();
asio::awaitable<fs::path> grok();
asio::awaitable<fs::path> agent_binary(Harness harness);
asio::awaitable<bool> agent_installed(Harness harness);
// For an agent that exists but cannot run: "<path>: <why>". Codex is judged
// by running it (its "--help", and it then reads as not installed); the
// others, found, by their launcher's "#!" line, without running them.
asio::awaitable<std::optional<std::string>> cannot_run(Harness harness);
// Why the script `program` cannot start when run with `path_text` as PATH:
// its "#!" interpreter is missing ("<interpreter>: No such file or
// directory (os error 2)"), or env finds no program of the name it is given
// ("<env>: 'node': No such file or directory", env's own words). None for a
// program that is no script, or whose interpreter is there. Blocking (one
// short read).
std::optional<std::string> launcher_cannot_run(fs::path const& program, std::string_view path_text);
asio::awaitable<bool> speaks_app_server(fs::path candidate);

asio::awaitable<std::optional<fs::path>> gh();
void forget_gh();

std::optional<fs::path> node_dir();
std::vector<fs::path> resolved_bin_dirs();
// The PATH an agent child gets: its own directory (when absolute) first among
// the extras, then the application's own folder when the companion program
// `tolk` sits there, then resolved_bin_dirs.
std::string agent_path(fs::path const& program);

// Tests only: back to a fresh process's state (cells, gh, login shell, node).
void reset_for_tests();
// Tests only: how many login-shell probes ran in this process.
int login_probe_count_for_tests();

} // namespace tolk::agents::binpath
