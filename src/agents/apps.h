#pragma once
// Other applications: the editors, terminals and file manager installed as
// XDG desktop entries, opening a path in one of them, and running a command
// line in a new terminal window.
#include "events/harness.h"
#include "json/codec.h"

#include <asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolk::agents::apps {

enum class ExternalAppKind { Editor, Terminal, Files };

struct ExternalApp {
    std::string path; // the desktop entry's file
    std::string name;
    ExternalAppKind kind = ExternalAppKind::Editor;
    std::optional<std::string> icon; // data:image/png;base64,...
    // An editor that runs in a terminal window (Vim and the like): listed
    // only while a terminal to run it in is installed.
    bool in_terminal = false;
    bool operator==(ExternalApp const&) const = default;
};

// Icons are drawn at this size (longer side), as the front end shows them.
constexpr int ICON_SIZE = 64;
// A terminal that fails (no display, bad arguments) exits within this; one
// still running after it has taken the script.
constexpr std::chrono::milliseconds TERMINAL_SETTLE { 1000 };

// One row of the table of applications we know by desktop id.
struct Known {
    std::string_view desktop_id;
    std::string_view name;
    ExternalAppKind kind;
};

std::string sh_quote(std::string_view text);
// The script a terminal runs: it deletes itself, then cd (when `cwd` is
// given) and the command; a failure waits for Enter, so that its outcome
// stays readable.
std::string login_script(std::string_view command, std::string_view cwd);
// A shell line that runs `program` with the agent PATH and `args` (a
// fixed text, not quoted here): the program Tolk found, not whatever the
// terminal's shell would find by its name.
std::string agent_line(std::filesystem::path const& program, std::string_view args);

// Draws an icon, given in GIO's string form (g_icon_to_string), as a PNG
// data URL at ICON_SIZE; none when the theme has no such icon. The icon
// theme is GTK's, so the desktop shell installs the drawer at start-up;
// without one (tolk-invoke) applications are listed without icons. Called
// on the blocking pool.
using IconDrawer = std::function<std::optional<std::string>(std::string const& icon)>;
void set_icon_drawer(IconDrawer draw);

// Blocking (desktop entries, icons): run on the blocking pool.
std::vector<ExternalApp> detect(bool with_icons = true);

// `app_path` must be the path of an application detect() lists.
asio::awaitable<Result<void>> open_in_app(std::string app_path, std::string path);
asio::awaitable<Result<void>> run_in_terminal(std::string command, std::string cwd);
asio::awaitable<Result<void>> open_login_terminal(Harness harness, std::string cwd);
asio::awaitable<std::vector<ExternalApp>> list_open_apps();

} // namespace tolk::agents::apps

namespace tolk::json {
template<>
inline constexpr auto ENUM<agents::apps::ExternalAppKind> = enumeration<agents::apps::ExternalAppKind>("ExternalAppKind",
    { { agents::apps::ExternalAppKind::Editor, "editor" }, { agents::apps::ExternalAppKind::Terminal, "terminal" },
        { agents::apps::ExternalAppKind::Files, "files" } });
template<>
inline constexpr auto RECORD<agents::apps::ExternalApp> = record("ExternalApp", required("path", &agents::apps::ExternalApp::path),
    required("name", &agents::apps::ExternalApp::name), required("kind", &agents::apps::ExternalApp::kind),
    optional("icon", &agents::apps::ExternalApp::icon),
    defaulted_omitted("inTerminal", &agents::apps::ExternalApp::in_terminal));
} // namespace tolk::json
