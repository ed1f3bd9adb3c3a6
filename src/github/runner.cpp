#include "github/github.h"
#include "github/records.h"

#include "agents/binpath.h"
#include "base/quoted.h"
#include "base/utf8.h"
#include "git/git.h"
#include "rt/child.h"

#include <cstring>
#include <map>
#include <mutex>
#include <sys/stat.h>

namespace tolk::github {

namespace {

constexpr std::string_view GH_FAILED = "gh exited with an error";

std::mutex SLUGS_LOCK;
// Directory text exactly as given -> slug; only successful lookups, never
// evicted (a changed remote is seen after a restart).
std::map<std::string, Slug, std::less<>>& slugs()
{
    static auto* map = new std::map<std::string, Slug, std::less<>>; // outlives tasks still running at exit
    return *map;
}

std::vector<std::pair<std::string, std::string>> gh_env()
{
    std::vector<std::pair<std::string, std::string>> env;
    env.emplace_back("GIT_OPTIONAL_LOCKS", "0");
    env.emplace_back("GH_PROMPT_DISABLED", "1");
    env.emplace_back("GH_NO_UPDATE_NOTIFIER", "1");
    return env;
}

bool is_directory(std::string const& dir)
{
    struct stat info;
    return ::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool contains(std::string_view haystack, std::string_view needle)
{
    return haystack.find(needle) != std::string_view::npos;
}

// gh's subcommands that only read. Their answer is only awaited, so the
// application's exit ends them (and what they started); a run that acts on
// GitHub (a merge, a comment, a close) is left to finish.
bool reads_only(std::vector<std::string> const& args)
{
    if (args.size() < 2)
        return false;
    auto const& noun = args[0];
    auto const& verb = args[1];
    if (noun == "api") {
        // GET unless a method or a field is given; a GraphQL query is a read,
        // a mutation is not.
        for (std::size_t i = 1; i < args.size(); ++i) {
            auto const& a = args[i];
            if (a == "-X" || a == "--method" || a.starts_with("--method=") || a == "--input")
                return false;
            if (a.starts_with("query=") && verb == "graphql")
                return !trim_white_space(a.substr(6)).starts_with("mutation");
            if ((a == "-f" || a == "-F" || a == "--field" || a == "--raw-field") && verb != "graphql")
                return false;
        }
        return true;
    }
    if (noun == "repo" || noun == "pr" || noun == "issue" || noun == "label" || noun == "release")
        return verb == "view" || verb == "list" || verb == "checks" || verb == "status" || verb == "diff";
    return noun == "auth" && verb == "status";
}

} // namespace

Task<Result<std::string>> gh(std::string dir, std::vector<std::string> args, GhBound bound)
{
    auto program = co_await agents::binpath::gh();
    if (!program)
        co_return Fail(std::string(GH_NOT_FOUND));
    if (!is_directory(dir))
        co_return Fail(dir + " no longer exists.");
    rt::proc::Options options;
    options.program = program->string();
    options.args = std::move(args);
    options.cwd = dir;
    options.env_set = gh_env();
    // gh must never wait on the application's own input for an answer.
    options.stdin_mode = rt::proc::Stdio::Null;
    options.kill_on_drop = reads_only(options.args) ? rt::proc::KillOnDrop::Yes : bound.at_exit;
    // A gh that hangs (a network that swallows packets, a prompt it waits
    // on) must not hold whatever waits on it for as long as it hangs.
    auto out = co_await rt::proc::output_within(std::move(options), bound.limit);
    if (!out) {
        Fail const& fail = out.error();
        std::string reason = fail.os_error() != 0 ? std::strerror(fail.os_error()) : fail.text();
        co_return Fail("could not run gh: " + reason);
    }
    if (out->timed_out)
        co_return Fail("gh did not answer within " + std::to_string(bound.limit.count()) + " s");
    if (!out->status.success())
        co_return Fail(git::stderr_or(*out, [] { return std::string(GH_FAILED); }));
    co_return lossy_utf8(out->out);
}

Result<Slug> parse_slug(std::string_view output)
{
    auto text = trim_white_space(output);
    auto slash = text.find('/');
    if (slash == std::string_view::npos)
        return Fail("could not read the repository name from " + quoted_literal(text));
    return Slug { .owner = std::string(text.substr(0, slash)), .name = std::string(text.substr(slash + 1)) };
}

Task<Result<Slug>> repo_slug(std::string dir)
{
    {
        std::lock_guard guard(SLUGS_LOCK);
        if (auto it = slugs().find(dir); it != slugs().end())
            co_return it->second;
    }
    // The lock is not held across the gh run: two first lookups of one
    // directory may both run gh, and the later store wins with the same value.
    auto out = co_await gh(dir, argv("repo", "view", "--json", "nameWithOwner", "-q", ".nameWithOwner"));
    if (!out)
        co_return std::move(out).error();
    auto slug = parse_slug(*out);
    if (!slug)
        co_return std::move(slug).error();
    std::lock_guard guard(SLUGS_LOCK);
    slugs()[dir] = *slug;
    co_return std::move(slug).value();
}

void forget_slugs_for_tests()
{
    std::lock_guard guard(SLUGS_LOCK);
    slugs().clear();
}

std::vector<std::string> graphql_args(Slug const& slug, std::string_view query, std::optional<std::string> const& branch)
{
    std::vector<std::string> args {
        "api", "graphql", "-f", "owner=" + slug.owner, "-f", "repo=" + slug.name, "-f", "query=" + std::string(query),
    };
    if (branch) {
        args.emplace_back("-f");
        args.push_back("branch=" + *branch);
    }
    return args;
}

Task<Result<std::string>> graphql(std::string dir, std::string query, std::optional<std::string> branch)
{
    auto slug = co_await repo_slug(dir);
    if (!slug)
        co_return std::move(slug).error();
    co_return co_await gh(std::move(dir), graphql_args(*slug, query, branch));
}

PrUnavailable unavailable(std::string message)
{
    using Kind = PrUnavailable::Kind;
    if (message.starts_with(GH_NOT_FOUND))
        return { Kind::NoCli, {} };
    // The needles are ASCII, so lower-casing ASCII letters finds every
    // spelling a full Unicode lower-casing would.
    auto lower = ascii_lower(message);
    if (contains(lower, "gh auth login") || contains(lower, "authentication token"))
        return { Kind::NotAuthenticated, {} };
    if (contains(lower, "not a git repository") || contains(lower, "no git remotes") || contains(lower, "none of the git remotes"))
        return { Kind::NoRemote, {} };
    return { Kind::Other, std::move(message) };
}

Task<bool> recheck_gh()
{
    agents::binpath::forget_gh();
    auto found = co_await agents::binpath::gh();
    co_return found.has_value();
}

} // namespace tolk::github

namespace tolk::github {

std::string wire_json(PrUnavailable const& why)
{
    using Kind = PrUnavailable::Kind;
    switch (why.kind) {
    case Kind::NoCli:
        return R"({"kind":"no_cli"})";
    case Kind::NotAuthenticated:
        return R"({"kind":"not_authenticated"})";
    case Kind::NoRemote:
        return R"({"kind":"no_remote"})";
    case Kind::Other:
        return R"({"kind":"other","detail":)" + json::encode(why.detail) + "}";
    }
    return R"({"kind":"other","detail":""})";
}

Fail as_fail(PrUnavailable const& why)
{
    auto json = wire_json(why);
    auto message = why.kind == PrUnavailable::Kind::Other ? why.detail : json;
    return Fail::with_json(std::move(json), std::move(message));
}

} // namespace tolk::github
