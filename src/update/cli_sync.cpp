#include "update/cli_sync.h"

#include "base/user_home.h"
#include "command/emit.h"
#include "rt/child.h"
#include "store/home.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace tolk::update {

namespace {

std::string trimmed_output(std::string text)
{
    auto space = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; };
    while (!text.empty() && space(text.back()))
        text.pop_back();
    std::size_t start = 0;
    while (start < text.size() && space(text[start]))
        ++start;
    return text.substr(start);
}

std::optional<std::string> read_marker(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    if (in.bad())
        return std::nullopt;
    return trimmed_output(text.str());
}

} // namespace

namespace {

struct Companion {
    fs::path path;
    std::string version; // the word after "tolk "
};

rt::Task<std::optional<Companion>> probe_cli(fs::path path, std::chrono::steady_clock::duration limit)
{
    // Built outside the co_await: g++ 12 rejects a braced Options there.
    rt::proc::Options options;
    options.program = path.string();
    options.args = { "--version" };
    options.stdin_mode = rt::proc::Stdio::Null;
    options.group = rt::proc::ProcessGroup::Own;
    auto probe = co_await rt::proc::output_within(std::move(options), limit);
    if (!probe || probe->timed_out || !probe->status.success())
        co_return std::nullopt;
    // Another program may be called tolk; the companion says "tolk <version>".
    if (probe->out.size() <= 4 || probe->out.compare(0, 5, "tolk ") != 0)
        co_return std::nullopt;
    auto end = probe->out.find_first_of(" \t\r\n", 5);
    co_return Companion { std::move(path), probe->out.substr(5, end == std::string::npos ? end : end - 5) };
}

rt::Task<std::optional<Companion>> installed_cli(Resolver const& resolve, std::chrono::steady_clock::duration limit)
{
    auto path = co_await resolve("tolk");
    if (!path)
        co_return std::nullopt;
    co_return co_await probe_cli(std::move(*path), limit);
}

} // namespace

rt::Task<std::optional<fs::path>> installed_cli(Resolver const& resolve)
{
    auto cli = co_await installed_cli(resolve, VERSION_PROBE_LIMIT);
    if (!cli)
        co_return std::nullopt;
    co_return std::move(cli->path);
}

namespace {

// `tolk update` for the companion found, when there is one; true when the
// version may be recorded.
rt::Task<bool> keep_current(Resolver const& resolve, std::string const& app_version, SyncLimits const& limits)
{
    auto cli = co_await installed_cli(resolve, limits.probe);
    if (cli) {
        auto child = rt::proc::spawn({ .program = cli->path.string(), .args = { "update" },
            .stdin_mode = rt::proc::Stdio::Null, .stdout_mode = rt::proc::Stdio::Null,
            .stderr_mode = rt::proc::Stdio::Null, .kill_on_drop = rt::proc::KillOnDrop::Yes,
            .group = rt::proc::ProcessGroup::Own });
        if (!child) {
            std::fprintf(stderr, "[cli sync] could not run %s: %s\n", cli->path.c_str(), child.error().messages().front().c_str());
            co_return false;
        }
        std::optional<Result<rt::proc::ExitStatus>> status;
        auto wait = [](rt::proc::Child& c, std::optional<Result<rt::proc::ExitStatus>>& out) -> rt::Task<void> {
            out.emplace(co_await c.wait());
        };
        bool finished = co_await rt::timeout(limits.update, wait(*child, status));
        if (!finished) {
            auto killed = co_await child->kill_tree();
            (void)killed;
            auto reaped = co_await child->wait();
            (void)reaped;
            std::fprintf(stderr, "[cli sync] tolk update timed out\n");
            co_return false;
        }
        if (!*status) {
            std::fprintf(stderr, "[cli sync] tolk update did not finish: %s\n", status->error().text().c_str());
            co_return false;
        }
        if (!(*status)->success()) {
            std::fprintf(stderr, "[cli sync] tolk update failed (%s)\n", (*status)->text().c_str());
            co_return false;
        }
        // `tolk update` answers success when its source is as old as itself
        // (the companion beside the application was left behind): the
        // version is recorded only once the companion reports this one.
        auto now = co_await probe_cli(cli->path, limits.probe);
        if (!now || now->version != app_version) {
            std::fprintf(stderr, "[cli sync] tolk update left %s at %s, not %s\n", cli->path.c_str(),
                now ? now->version.c_str() : "no version", app_version.c_str());
            co_return false;
        }
    }
    co_return true;
}

std::string system_error(int code) { return std::strerror(code); }

// Copies `from` to a new name beside `to`, then renames it over `to`: an
// agent that runs `tolk` meanwhile finds the old program or the new one,
// never half of one. The error, or empty.
std::string install_copy(fs::path const& from, fs::path const& to)
{
    std::error_code ec;
    fs::create_directories(to.parent_path(), ec);
    if (ec)
        return "could not make " + to.parent_path().string() + ": " + ec.message();
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return "could not read " + from.string() + ": " + system_error(errno);
    std::string temp = (to.parent_path() / ".tolk-install-XXXXXX").string();
    int out = ::mkostemp(temp.data(), O_CLOEXEC);
    if (out < 0) {
        int code = errno;
        ::close(in);
        return system_error(code);
    }
    auto give_up = [&](int code) {
        ::close(in);
        ::close(out);
        ::unlink(temp.c_str());
        return system_error(code);
    };
    char chunk[1 << 16];
    for (;;) {
        ssize_t n = ::read(in, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return give_up(errno);
        if (n == 0)
            break;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out, chunk + done, std::size_t(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return give_up(w < 0 ? errno : EIO);
            done += w;
        }
    }
    if (::fchmod(out, 0755) != 0 || ::fsync(out) != 0)
        return give_up(errno);
    ::close(in);
    if (::close(out) != 0 || ::rename(temp.c_str(), to.c_str()) != 0) {
        int code = errno;
        ::unlink(temp.c_str());
        return system_error(code);
    }
    store::sync_directory(to.parent_path());
    return {};
}

std::mutex UNREACHABLE_LOCK;
std::optional<std::string> UNREACHABLE;

void set_unreachable(std::optional<std::string> why)
{
    {
        std::lock_guard guard(UNREACHABLE_LOCK);
        UNREACHABLE = why;
    }
    if (why) {
        std::fprintf(stderr, "[cli sync] %s\n", why->c_str());
        command::emit("cli_unreachable", *why);
    }
}

// The user's login profile may never add the folder (a ~/.bash_profile that
// does not read ~/.profile, a profile of their own): then the copy alone
// leaves every agent's `tolk` "command not found", and the user is told
// what to add where.
rt::Task<void> check_found(Resolver const& login_shell, fs::path const& folder, std::chrono::steady_clock::duration limit)
{
    if (co_await installed_cli(login_shell, limit)) {
        set_unreachable(std::nullopt);
        co_return;
    }
    std::string shell = user_login_shell();
    std::string file = "~/.profile";
    if (auto home = user_home_dir(); home && home->is_absolute()) {
        fs::path profile = login_profile(*home, shell);
        file = "~/" + profile.lexically_relative(*home).string();
    }
    std::string line = "export PATH=\"" + folder.string() + ":$PATH\"";
    if (auto home = user_home_dir(); home && folder.string().starts_with(home->string() + "/"))
        line = "export PATH=\"$HOME/" + folder.lexically_relative(*home).string() + ":$PATH\"";
    set_unreachable("agents' login shells do not find tolk in " + folder.string() + ": add the line " + line + " to " + file);
}

// Agents run their commands in login shells, and Debian's /etc/profile sets
// PATH afresh: the application's folder on the agent's own PATH is gone
// there, and `tolk` answers "command not found". ~/.profile adds
// ~/.local/bin when it exists at that login, so a folder made now counts
// for every later command.
rt::Task<void> make_reachable(Resolver const& login_shell, CliPlaces const& places, std::string const& app_version,
    std::chrono::steady_clock::duration limit)
{
    if (co_await installed_cli(login_shell, limit)) {
        set_unreachable(std::nullopt);
        co_return;
    }
    if (places.user_bin.empty())
        co_return;
    fs::path target = places.user_bin / "tolk";
    std::error_code ec;
    if (fs::exists(fs::symlink_status(target, ec))) {
        auto there = co_await probe_cli(target, limit);
        // A program of the user's own that happens to be called tolk.
        if (!there) {
            std::fprintf(stderr, "[cli sync] left %s alone: it is not the tolk companion program\n", target.c_str());
            co_return;
        }
        // Current already, and still not found: the login shell's PATH
        // does not hold the folder.
        if (there->version == app_version) {
            co_await check_found(login_shell, places.user_bin, limit);
            co_return;
        }
    }
    std::optional<Companion> source;
    if (!places.source.empty())
        source = co_await probe_cli(places.source, limit);
    if (!source) {
        std::fprintf(stderr, "[cli sync] no tolk companion program beside the application (%s)\n",
            places.source.empty() ? "its folder is unknown" : places.source.c_str());
        co_return;
    }
    auto failed = co_await rt::run_blocking([&] { return install_copy(places.source, target); });
    if (!failed.empty()) {
        std::fprintf(stderr, "[cli sync] could not install tolk at %s: %s\n", target.c_str(), failed.c_str());
        co_return;
    }
    co_await check_found(login_shell, places.user_bin, limit);
}

} // namespace

std::optional<std::string> cli_unreachable()
{
    std::lock_guard guard(UNREACHABLE_LOCK);
    return UNREACHABLE;
}

fs::path login_profile(fs::path const& home, std::string_view shell)
{
    std::string_view name = shell.substr(shell.rfind('/') + 1);
    if (name == "zsh")
        return home / ".zprofile";
    if (name == "bash") {
        for (char const* file : { ".bash_profile", ".bash_login" }) {
            std::error_code ec;
            if (fs::exists(home / file, ec))
                return home / file;
        }
    }
    return home / ".profile";
}

CliPlaces default_places()
{
    CliPlaces places;
    std::error_code ec;
    auto self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && self.has_parent_path())
        places.source = self.parent_path() / "tolk";
    if (auto home = user_home_dir(); home && home->is_absolute())
        places.user_bin = *home / ".local/bin";
    return places;
}

rt::Task<void> sync_cli(Resolver resolve, Resolver login_shell, CliPlaces places, std::string app_version, SyncLimits limits)
{
    auto home = co_await store::get_home_app_dir();
    if (!home)
        co_return;
    fs::path marker = *home / CLI_MARKER;
    // A co_await inside && makes g++ 12 fail (internal compiler error).
    bool record = false;
    if (read_marker(marker) != app_version)
        record = co_await keep_current(resolve, app_version, limits);
    if (record) {
        auto written = co_await store::write_atomic(marker, app_version);
        if (!written)
            std::fprintf(stderr, "[cli sync] could not record the version: %s\n", written.error().chain().c_str());
    }
    // After the update, so a companion it brought current is the one found.
    co_await make_reachable(login_shell, places, app_version, limits.probe);
}

} // namespace tolk::update
