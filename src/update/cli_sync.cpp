#include "update/cli_sync.h"

#include "rt/child.h"
#include "store/home.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace tolk::update {

namespace {

std::string trimmed(std::string text)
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
    return trimmed(text.str());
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

rt::Task<void> sync_cli(Resolver resolve, std::string app_version, SyncLimits limits)
{
    auto home = co_await store::get_home_app_dir();
    if (!home)
        co_return;
    fs::path marker = *home / CLI_MARKER;
    if (read_marker(marker) == app_version)
        co_return;
    auto cli = co_await installed_cli(resolve, limits.probe);
    if (cli) {
        auto child = rt::proc::spawn({ .program = cli->path.string(), .args = { "update" },
            .stdin_mode = rt::proc::Stdio::Null, .stdout_mode = rt::proc::Stdio::Null,
            .stderr_mode = rt::proc::Stdio::Null, .kill_on_drop = rt::proc::KillOnDrop::Yes,
            .group = rt::proc::ProcessGroup::Own });
        if (!child) {
            std::fprintf(stderr, "[cli sync] could not run %s: %s\n", cli->path.c_str(), child.error().messages().front().c_str());
            co_return;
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
            co_return;
        }
        if (!*status) {
            std::fprintf(stderr, "[cli sync] tolk update did not finish: %s\n", status->error().text().c_str());
            co_return;
        }
        if (!(*status)->success()) {
            std::fprintf(stderr, "[cli sync] tolk update failed (%s)\n", (*status)->text().c_str());
            co_return;
        }
        // `tolk update` answers success when its source is as old as itself
        // (the companion beside the application was left behind): the
        // version is recorded only once the companion reports this one.
        auto now = co_await probe_cli(cli->path, limits.probe);
        if (!now || now->version != app_version) {
            std::fprintf(stderr, "[cli sync] tolk update left %s at %s, not %s\n", cli->path.c_str(),
                now ? now->version.c_str() : "no version", app_version.c_str());
            co_return;
        }
    }
    auto written = co_await store::write_atomic(marker, app_version);
    if (!written)
        std::fprintf(stderr, "[cli sync] could not record the version: %s\n", written.error().chain().c_str());
}

} // namespace tolk::update
