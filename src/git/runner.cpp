#include "git/git.h"
#include "git/lines.h"

#include "base/utf8.h"
#include "rt/child.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace tolk::git {

namespace {

// glibc's search list (confstr(_CS_PATH)) for a process without PATH.
constexpr std::string_view DEFAULT_PATH = "/usr/bin:/bin";

bool is_executable_file(std::string const& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string subcommand_failed(std::vector<std::string> const& args)
{
    return "git " + (args.empty() ? std::string() : args.front()) + " failed";
}

std::string joined(std::vector<std::string> const& args)
{
    std::string out;
    for (auto const& arg : args) {
        if (!out.empty())
            out += ' ';
        out += arg;
    }
    return out;
}

// Built outside the coroutines, as argv() is.
Env env_of(std::string key, std::string value)
{
    Env env;
    env.emplace_back(std::move(key), std::move(value));
    return env;
}

} // namespace

std::optional<std::string> find_in_path(std::string_view name, std::string_view path_value)
{
    for (;;) {
        auto colon = path_value.find(':');
        auto dir = path_value.substr(0, colon);
        if (!dir.empty() && dir.front() == '/') {
            std::string candidate(dir);
            if (candidate.back() != '/')
                candidate += '/';
            candidate += name;
            if (is_executable_file(candidate))
                return candidate;
        }
        if (colon == std::string_view::npos)
            return std::nullopt;
        path_value.remove_prefix(colon + 1);
    }
}

Result<std::string> git_program()
{
    // Only a success is kept, so git installed while the application runs
    // is found on the next call.
    static std::mutex lock;
    static std::optional<std::string> found;
    std::lock_guard guard(lock);
    if (!found) {
        char const* path = ::getenv("PATH");
        found = find_in_path("git", path ? std::string_view(path) : DEFAULT_PATH);
        if (!found)
            return Fail::os(ENOENT);
    }
    return *found;
}

Task<Result<std::string>> exec(fs::path cwd, std::vector<std::string> args, Env env)
{
    auto program = git_program();
    if (!program)
        co_return std::move(program).error();
    auto fallback = subcommand_failed(args);
    rt::proc::Options options;
    options.program = std::move(*program);
    options.args = std::move(args);
    options.env_set = std::move(env);
    options.cwd = cwd.string();
    // git may ask for credentials or an editor on stdin; it must read
    // end-of-file, not the application's own input.
    options.stdin_mode = rt::proc::Stdio::Null;
    auto out = co_await rt::proc::output(std::move(options));
    if (!out) {
        // The operating system's description alone, not our start context.
        Fail const& fail = out.error();
        if (fail.os_error() != 0)
            co_return Fail::os(fail.os_error());
        co_return Fail(fail.messages().empty() ? fail.text() : fail.messages().front());
    }
    if (!out->status.success())
        co_return Fail(stderr_or(*out, [&] { return fallback; }));
    co_return lossy_utf8(out->out);
}

Task<std::optional<std::string>> git(fs::path cwd, std::vector<std::string> args)
{
    auto out = co_await exec(std::move(cwd), std::move(args), env_of("GIT_OPTIONAL_LOCKS", "0"));
    if (!out)
        co_return std::nullopt;
    co_return std::move(out).value();
}

Task<Result<void>> run(fs::path cwd, std::vector<std::string> args)
{
    auto out = co_await exec(std::move(cwd), std::move(args), Env());
    if (!out)
        co_return std::move(out).error();
    co_return Result<void> {};
}

Task<std::optional<std::string>> git_line(fs::path cwd, std::vector<std::string> args)
{
    auto out = co_await git(std::move(cwd), std::move(args));
    if (!out)
        co_return std::nullopt;
    auto line = trim(*out);
    if (line.empty())
        co_return std::nullopt;
    co_return std::string(line);
}

Task<std::optional<std::uint32_t>> git_count(fs::path cwd, std::vector<std::string> args)
{
    auto out = co_await git(std::move(cwd), std::move(args));
    if (!out)
        co_return std::nullopt;
    co_return parse_count(*out);
}

Task<std::optional<std::string>> git_with_index(fs::path cwd, std::string index, std::vector<std::string> args)
{
    auto shown = joined(args);
    auto out = co_await exec(std::move(cwd), std::move(args), env_of("GIT_INDEX_FILE", std::move(index)));
    if (!out) {
        auto line = "[snapshot err] git " + shown + ": " + out.error().text() + "\n";
        std::fputs(line.c_str(), stderr);
        co_return std::nullopt;
    }
    co_return std::move(out).value();
}

std::string stderr_or(rt::proc::Output const& output, std::function<std::string()> const& fallback)
{
    auto text = lossy_utf8(output.err);
    auto kept = trim(text);
    if (!kept.empty())
        return std::string(kept);
    return fallback();
}

fs::path resolved(fs::path const& path)
{
    std::error_code ec;
    auto canonical = fs::canonical(path, ec);
    if (ec)
        return path;
    return canonical;
}

std::string_view trim(std::string_view text)
{
    return trim_white_space(text);
}

std::vector<std::string_view> split_fields(std::string_view line)
{
    std::vector<std::string_view> fields;
    std::size_t at = 0, start = 0;
    while (at < line.size()) {
        if (auto n = white_space_at(line, at)) {
            if (at > start)
                fields.push_back(line.substr(start, at - start));
            at += n;
            start = at;
        } else {
            ++at;
        }
    }
    if (at > start)
        fields.push_back(line.substr(start, at - start));
    return fields;
}

std::optional<std::uint32_t> parse_count(std::string_view text)
{
    text = trim(text);
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > UINT32_MAX)
            return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

} // namespace tolk::git
