// Other applications on Linux: XDG desktop entries through GIO, icons from
// the drawer the shell installs, the file manager over org.freedesktop.FileManager1, and a
// terminal window for a command line.
#include "agents/apps.h"
#include "agents/accounts.h"
#include "agents/binpath.h"
#include "base/env.h"
#include "base/fd.h"
#include "base/ids.h"
#include "base/utf8.h"
#include "rt/child.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <mutex>
#include <unistd.h>

namespace tolk::agents::apps {

namespace fs = std::filesystem;

namespace {

using K = ExternalAppKind;

// Order of the answer. Desktop ids as the vendors' packages install them.
constexpr Known KNOWN[] = {
    { "code.desktop", "VS Code", K::Editor },
    { "code-insiders.desktop", "VS Code Insiders", K::Editor },
    { "cursor.desktop", "Cursor", K::Editor },
    { "windsurf.desktop", "Windsurf", K::Editor },
    { "dev.zed.Zed.desktop", "Zed", K::Editor },
    { "dev.zed.Zed-Preview.desktop", "Zed Preview", K::Editor },
    { "sublime_text.desktop", "Sublime Text", K::Editor },
    { "jetbrains-idea.desktop", "IntelliJ IDEA", K::Editor },
    { "jetbrains-idea-ce.desktop", "IntelliJ IDEA CE", K::Editor },
    { "jetbrains-webstorm.desktop", "WebStorm", K::Editor },
    { "jetbrains-pycharm.desktop", "PyCharm", K::Editor },
    { "jetbrains-pycharm-ce.desktop", "PyCharm CE", K::Editor },
    { "jetbrains-goland.desktop", "GoLand", K::Editor },
    { "jetbrains-rustrover.desktop", "RustRover", K::Editor },
    { "jetbrains-clion.desktop", "CLion", K::Editor },
    { "jetbrains-phpstorm.desktop", "PhpStorm", K::Editor },
    { "jetbrains-rubymine.desktop", "RubyMine", K::Editor },
    { "jetbrains-datagrip.desktop", "DataGrip", K::Editor },
    { "android-studio.desktop", "Android Studio", K::Editor },
    { "com.mitchellh.ghostty.desktop", "Ghostty", K::Terminal },
    { "dev.warp.Warp.desktop", "Warp", K::Terminal },
    { "org.wezfurlong.wezterm.desktop", "WezTerm", K::Terminal },
    { "kitty.desktop", "kitty", K::Terminal },
    { "Alacritty.desktop", "Alacritty", K::Terminal },
    { "org.gnome.Terminal.desktop", "Terminal", K::Terminal },
    { "org.gnome.Console.desktop", "Console", K::Terminal },
    { "org.kde.konsole.desktop", "Konsole", K::Terminal },
    { "xfce4-terminal.desktop", "Xfce Terminal", K::Terminal },
};

// Terminals tried for a command line when x-terminal-emulator is missing,
// each with the arguments that make it run one program.
struct TerminalRun {
    char const* program;
    std::vector<char const*> before_script;
};
std::vector<TerminalRun> const& terminal_runs()
{
    static std::vector<TerminalRun> const RUNS = {
        { "x-terminal-emulator", { "-e" } },
        { "gnome-terminal", { "--" } },
        { "konsole", { "-e" } },
        { "xfce4-terminal", { "-x" } },
        { "kitty", {} },
        { "alacritty", { "-e" } },
        { "wezterm", { "start", "--" } },
        { "ghostty", { "-e" } },
        { "foot", {} },
        { "xterm", { "-e" } },
    };
    return RUNS;
}

// The first terminal on PATH, and how it runs one program.
std::optional<std::pair<fs::path, TerminalRun const*>> find_terminal()
{
    for (auto const& run : terminal_runs())
        if (auto found = agents::binpath::search_path(run.program))
            return std::pair { *found, &run };
    return std::nullopt;
}

template<class T>
struct GFree {
    void operator()(T* p) const { g_object_unref(p); }
};
template<class T>
using GRef = std::unique_ptr<T, GFree<T>>;

std::optional<K> kind_by_categories(GDesktopAppInfo* info)
{
    char const* categories = g_desktop_app_info_get_categories(info);
    if (!categories)
        return std::nullopt;
    std::string cats = std::string(";") + categories + ";";
    if (cats.find(";TerminalEmulator;") != std::string::npos)
        return K::Terminal;
    if (cats.find(";TextEditor;") != std::string::npos || cats.find(";IDE;") != std::string::npos)
        return K::Editor;
    return std::nullopt;
}

std::mutex ICONS_LOCK;
IconDrawer DRAWER; // guarded by ICONS_LOCK
std::map<std::string, std::optional<std::string>>& icons()
{
    static auto* cache = new std::map<std::string, std::optional<std::string>>;
    return *cache;
}

std::optional<std::string> icon_of(std::string const& path, GAppInfo* app)
{
    IconDrawer draw;
    {
        std::lock_guard guard(ICONS_LOCK);
        auto it = icons().find(path);
        if (it != icons().end())
            return it->second;
        draw = DRAWER;
    }
    // Nothing is cached without a drawer: one installed later still draws.
    if (!draw)
        return std::nullopt;
    GIcon* icon = g_app_info_get_icon(app);
    std::optional<std::string> drawn;
    if (icon) {
        gchar* text = g_icon_to_string(icon);
        if (text) {
            drawn = draw(text);
            g_free(text);
        }
    }
    std::lock_guard guard(ICONS_LOCK);
    icons()[path] = drawn;
    return drawn;
}

std::string text_of(GError* error, std::string fallback)
{
    std::string out = error && error->message && *error->message ? error->message : std::move(fallback);
    if (error)
        g_error_free(error);
    return out;
}

bool runs_in_terminal(GAppInfo* info)
{
    return G_IS_DESKTOP_APP_INFO(info) && g_desktop_app_info_get_boolean(G_DESKTOP_APP_INFO(info), "Terminal");
}

// A terminal opened "in" a directory: its own program started there, since
// desktop entries carry no working-directory argument.
Result<void> start_terminal_in(GAppInfo* app, std::string const& path)
{
    char const* commandline = g_app_info_get_commandline(app);
    if (!commandline)
        return Fail("could not open " + path);
    gint argc = 0;
    gchar** argv = nullptr;
    GError* error = nullptr;
    // Tokenising the Exec value only; nothing goes through a shell.
    if (!g_shell_parse_argv(commandline, &argc, &argv, &error))
        return Fail(text_of(error, "could not open " + path));
    std::vector<std::string> words;
    for (gint i = 0; i < argc; ++i) {
        std::string w = argv[i];
        if (w.size() == 2 && w[0] == '%')
            continue; // field codes (%f, %U, ...) take no file here
        words.push_back(std::move(w));
    }
    g_strfreev(argv);
    if (words.empty())
        return Fail("could not open " + path);
    std::error_code ec;
    fs::path dir = fs::is_directory(path, ec) ? fs::path(path) : fs::path(path).parent_path();
    rt::proc::Options options {
        .program = words[0],
        .args = std::vector<std::string>(words.begin() + 1, words.end()),
        .cwd = dir.native(),
        .stdin_mode = rt::proc::Stdio::Null,
        .stdout_mode = rt::proc::Stdio::Null,
        .stderr_mode = rt::proc::Stdio::Null,
    };
    auto child = rt::proc::spawn(options);
    if (!child)
        return Fail("could not open " + path + ": " + child.error().messages().front());
    return {};
}

// A program to start in a new terminal window.
struct TerminalLaunch {
    fs::path terminal;
    std::vector<std::string> args;
    std::optional<std::string> cwd;
};

// An editor whose entry asks for a terminal, run in the terminal that made
// it listed (GIO would pick one of its own, or none). The file takes the
// place of the entry's file field codes.
Result<TerminalLaunch> terminal_editor(GAppInfo* app, std::string const& name, std::string const& path)
{
    auto terminal = find_terminal();
    if (!terminal)
        return Fail(name + " runs in a terminal, and no terminal is installed to run it in.");
    char const* commandline = g_app_info_get_commandline(app);
    gint argc = 0;
    gchar** argv = nullptr;
    GError* error = nullptr;
    // Tokenising the Exec value only; nothing goes through a shell.
    if (!commandline || !g_shell_parse_argv(commandline, &argc, &argv, &error))
        return Fail(text_of(error, "The entry of " + name + " names no program to run."));
    std::vector<std::string> args(terminal->second->before_script.begin(), terminal->second->before_script.end());
    for (gint i = 0; i < argc; ++i) {
        std::string w = argv[i];
        if (w == "%f" || w == "%F" || w == "%u" || w == "%U")
            args.push_back(path);
        else if (w == "%%")
            args.emplace_back("%");
        else if (!(w.size() == 2 && w[0] == '%'))
            args.push_back(std::move(w));
    }
    g_strfreev(argv);
    std::error_code ec;
    fs::path dir = fs::is_directory(path, ec) ? fs::path(path) : fs::path(path).parent_path();
    return TerminalLaunch { .terminal = terminal->first, .args = std::move(args), .cwd = dir.native() };
}

Result<void> show_in_file_manager(GAppInfo* handler, std::string const& path)
{
    std::error_code ec;
    bool is_dir = fs::is_directory(path, ec);
    GError* error = nullptr;
    GRef<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (bus) {
        gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
        if (uri) {
            char const* uris[] = { uri, nullptr };
            GVariant* reply = g_dbus_connection_call_sync(bus.get(), "org.freedesktop.FileManager1",
                "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", is_dir ? "ShowFolders" : "ShowItems",
                g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
            g_free(uri);
            if (reply) {
                g_variant_unref(reply);
                return {};
            }
        }
    }
    g_clear_error(&error);
    // No file-manager service: the folder's default handler shows it.
    GRef<GFile> file(g_file_new_for_path(is_dir ? path.c_str() : fs::path(path).parent_path().c_str()));
    GList files { file.get(), nullptr, nullptr };
    if (!g_app_info_launch(handler, &files, nullptr, &error))
        return Fail(text_of(error, "could not open " + path));
    return {};
}

// A failed terminal's stderr becomes the error message; beyond this it is
// noise, and a terminal that keeps writing must not grow it without end.
constexpr std::size_t TERMINAL_STDERR_KEPT = 65536;
constexpr auto TERMINAL_STDERR_END = std::chrono::milliseconds(500);

// TERMINAL_SETTLE, or milliseconds from TOLK_TERMINAL_SETTLE_MS for tests on
// a loaded machine, where a terminal that fails at once may take longer.
std::chrono::milliseconds terminal_settle()
{
    auto ms = base::positive_env("TOLK_TERMINAL_SETTLE_MS");
    return ms ? std::chrono::milliseconds(*ms) : TERMINAL_SETTLE;
}

// Starts a terminal window; one that fails at once (no display, bad
// arguments) gives what it wrote on stderr as the error.
asio::awaitable<Result<void>> start_terminal(TerminalLaunch launch)
{
    rt::proc::Options options {
        .program = launch.terminal.native(),
        .args = std::move(launch.args),
        .cwd = std::move(launch.cwd),
        .stdin_mode = rt::proc::Stdio::Null,
        .stdout_mode = rt::proc::Stdio::Null,
        .stderr_mode = rt::proc::Stdio::Pipe,
    };
    auto child = rt::proc::spawn(options);
    if (!child)
        co_return Fail("could not run " + launch.terminal.filename().native() + ": " + child.error().messages().front());
    // The terminal outlives this call: drain its stderr in the background so
    // it never meets a closed pipe, and keep what came early for a message.
    struct Early {
        std::mutex lock;
        std::string text;
    };
    auto early = std::make_shared<Early>();
    auto drained = rt::spawn_join(
        [](rt::proc::PipeReader reader, std::shared_ptr<Early> early) -> asio::awaitable<void> {
            std::array<char, 4096> buf;
            while (true) {
                auto n = co_await reader.read_some(buf);
                if (!n || *n == 0)
                    co_return;
                std::lock_guard guard(early->lock);
                if (early->text.size() < TERMINAL_STDERR_KEPT)
                    early->text.append(buf.data(), *n);
            }
        }(std::move(*child->take_stderr()), early));
    auto status = co_await rt::timeout(terminal_settle(), child->wait());
    if (status && *status && !(*status)->success()) {
        // Its exit can be seen before its last words are read: wait for the
        // end of stderr, unless something it started still holds the pipe.
        co_await rt::timeout(TERMINAL_STDERR_END, drained.join());
        std::lock_guard guard(early->lock);
        std::string err(early->text);
        while (!err.empty() && std::isspace(static_cast<unsigned char>(err.back())))
            err.pop_back();
        while (!err.empty() && std::isspace(static_cast<unsigned char>(err.front())))
            err.erase(err.begin());
        co_return Fail(err.empty() ? launch.terminal.filename().native() + " ended at once (" + (*status)->text() + ")"
                                   : lossy_utf8(err));
    }
    co_return Result<void> {};
}

struct Listed {
    ExternalApp app;
    GRef<GAppInfo> info;
};

std::vector<Listed> listing(bool with_icons)
{
    std::map<std::string, GRef<GAppInfo>> by_id;
    GList* all = g_app_info_get_all();
    for (GList* l = all; l; l = l->next)
        by_id.emplace(g_app_info_get_id(G_APP_INFO(l->data)), GRef<GAppInfo>(G_APP_INFO(l->data)));
    g_list_free(all);

    std::vector<Listed> out;
    // Vim and the like are offered only where a terminal can run them.
    bool terminal = find_terminal().has_value();
    auto add = [&](GAppInfo* info, std::string name, K kind) {
        char const* file = G_IS_DESKTOP_APP_INFO(info) ? g_desktop_app_info_get_filename(G_DESKTOP_APP_INFO(info)) : nullptr;
        if (!file)
            return;
        bool in_terminal = kind == K::Editor && runs_in_terminal(info);
        if (in_terminal && !terminal)
            return;
        ExternalApp app { .path = lossy_utf8(file), .name = std::move(name), .kind = kind, .in_terminal = in_terminal };
        g_object_ref(info);
        out.push_back({ std::move(app), GRef<GAppInfo>(info) });
    };
    std::vector<std::string> taken;
    for (auto const& row : KNOWN) {
        auto it = by_id.find(std::string(row.desktop_id));
        if (it == by_id.end())
            continue;
        add(it->second.get(), std::string(row.name), row.kind);
        taken.emplace_back(row.desktop_id);
    }
    // Editors and terminals we do not know by id, by their own categories.
    std::vector<std::pair<std::string, GAppInfo*>> others;
    for (auto const& [id, info] : by_id) {
        if (std::find(taken.begin(), taken.end(), id) != taken.end() || !g_app_info_should_show(info.get()))
            continue;
        if (!G_IS_DESKTOP_APP_INFO(info.get()) || !kind_by_categories(G_DESKTOP_APP_INFO(info.get())))
            continue;
        others.emplace_back(g_app_info_get_display_name(info.get()), info.get());
    }
    std::stable_sort(others.begin(), others.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
    for (auto const& [name, info] : others)
        add(info, name, *kind_by_categories(G_DESKTOP_APP_INFO(info)));
    if (GAppInfo* files = g_app_info_get_default_for_type("inode/directory", FALSE)) {
        add(files, g_app_info_get_display_name(files), K::Files);
        g_object_unref(files);
    }
    if (with_icons)
        for (auto& l : out)
            l.app.icon = icon_of(l.app.path, l.info.get());
    return out;
}

} // namespace

std::string sh_quote(std::string_view text)
{
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

std::string login_script(std::string_view command, std::string_view cwd)
{
    // The shell holds the script open: it can go at once, whatever follows.
    std::string text = "#!/bin/sh\nrm -f -- \"$0\"\n";
    // "--": dash's cd reads a directory named "-P" as its option and goes home.
    if (!cwd.empty())
        text += "cd -- " + sh_quote(cwd) + " && ";
    text += std::string(command) + "\n";
    // A window that closes at once would take the program's complaint with
    // it. The script itself ends well: the window said what failed, and a
    // terminal that passes a failure on reads as one that could not start.
    text += "status=$?\n"
            "if [ \"$status\" -ne 0 ]; then\n"
            "  printf '\\n%s\\n' \"It ended with exit status $status. Press Enter to close this window.\"\n"
            "  read -r _\n"
            "fi\n"
            "exit 0\n";
    return text;
}

std::string agent_line(std::filesystem::path const& program, std::string_view args)
{
    std::string line = "PATH=" + sh_quote(agents::binpath::agent_path(program)) + " " + sh_quote(lossy_utf8(program.native()));
    if (!args.empty())
        line += " " + std::string(args);
    return line;
}

void set_icon_drawer(IconDrawer draw)
{
    std::lock_guard guard(ICONS_LOCK);
    DRAWER = std::move(draw);
}

std::vector<ExternalApp> detect(bool with_icons)
{
    std::vector<ExternalApp> out;
    for (auto& l : listing(with_icons))
        out.push_back(std::move(l.app));
    return out;
}

asio::awaitable<std::vector<ExternalApp>> list_open_apps()
{
    try {
        co_return co_await rt::run_blocking([] { return detect(true); });
    } catch (std::exception const&) {
        co_return std::vector<ExternalApp> {};
    }
}

asio::awaitable<Result<void>> open_in_app(std::string app_path, std::string path)
{
    // Opened on the blocking pool, or a terminal to start here.
    using Opened = std::optional<TerminalLaunch>;
    auto opened = co_await rt::run_blocking([&]() -> Result<Opened> {
        for (auto& l : listing(false)) {
            if (l.app.path != app_path)
                continue;
            switch (l.app.kind) {
            case K::Terminal: {
                auto started = start_terminal_in(l.info.get(), path);
                if (!started)
                    return std::move(started).error();
                return Opened {};
            }
            case K::Files: {
                auto shown = show_in_file_manager(l.info.get(), path);
                if (!shown)
                    return std::move(shown).error();
                return Opened {};
            }
            case K::Editor: {
                if (l.app.in_terminal) {
                    auto launch = terminal_editor(l.info.get(), l.app.name, path);
                    if (!launch)
                        return std::move(launch).error();
                    return *launch;
                }
                GRef<GFile> file(g_file_new_for_path(path.c_str()));
                GList files { file.get(), nullptr, nullptr };
                GError* error = nullptr;
                if (!g_app_info_launch(l.info.get(), &files, nullptr, &error))
                    return Fail(text_of(error, "Could not open " + path + " in " + l.app.name + "."));
                return Opened {};
            }
            }
        }
        // Only what the listing offers: a path from the front end never
        // names a program to run.
        return Fail(app_path + " is not an application Tolk lists.");
    });
    if (!opened)
        co_return std::move(opened).error();
    if (!*opened)
        co_return Result<void> {};
    TerminalLaunch launch = std::move(**opened);
    co_return co_await start_terminal(std::move(launch));
}

asio::awaitable<Result<void>> run_in_terminal(std::string command, std::string cwd)
{
    fs::path script = fs::temp_directory_path() / ("tolk-login-" + uuid_v7() + ".command");
    std::string text = login_script(command, cwd);
    auto script_fail = [](int err) { return Fail("could not write the login script: " + std::string(std::strerror(err))); };
    Fd fd(::open(script.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700));
    if (!fd)
        co_return script_fail(errno);
    auto written = write_all(fd.get(), text, script_fail);
    if (written) {
        if (auto closed = fd.close(); !closed)
            written = script_fail(closed.error().os_error());
    }
    if (!written) {
        ::unlink(script.c_str());
        co_return std::move(written).error();
    }
    auto remove = [&] {
        std::error_code ec;
        fs::remove(script, ec);
    };

    auto found = find_terminal();
    if (!found) {
        remove();
        co_return Fail("could not find a terminal to run it in");
    }
    std::vector<std::string> args(found->second->before_script.begin(), found->second->before_script.end());
    args.push_back(script.native());
    // Named first: g++ 12 destroys a braced temporary inside co_await twice.
    TerminalLaunch launch { .terminal = found->first, .args = std::move(args), .cwd = std::nullopt };
    auto started = co_await start_terminal(std::move(launch));
    if (!started)
        remove();
    co_return started;
}

asio::awaitable<Result<void>> open_login_terminal(Harness harness, std::string cwd)
{
    auto program = co_await agents::binpath::agent_binary(harness);
    std::string_view args;
    switch (harness.kind()) {
    case HarnessKind::ClaudeCode:
        args = "auth login";
        break;
    case HarnessKind::Codex:
    case HarnessKind::Fx:
    case HarnessKind::Grok:
        args = "login";
        break;
    case HarnessKind::Pi:
    case HarnessKind::Unrecognized:
        break;
    }
    co_return co_await run_in_terminal(agent_line(program, args), std::move(cwd));
}

} // namespace tolk::agents::apps
