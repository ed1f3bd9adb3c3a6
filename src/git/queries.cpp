/*
 * Answers questions about one repository, mostly by running a short git command and reading its
 * output. Most functions return an empty optional, false or 0 when git fails, so the reason is
 * lost; `check_repository` and `head_branch` keep it as an error. Nothing is cached here, so two
 * calls can see different states of the repository. `remote_host` and `remote_path` only take a
 * URL's text apart, and `github_slug` joins them to find the first usable remote.
 */
#include "git/git.h"
#include "git/lines.h"

#include "base/utf8.h"

namespace tolk::git {

std::uint32_t count_changes(std::string_view porcelain)
{
    std::uint32_t count = 0;
    for_each_line(porcelain, [&](std::string_view line) {
        if (!trim(line).empty())
            ++count;
    });
    return count;
}

Task<std::uint32_t> dirty_count(fs::path dir)
{
    auto out = co_await git(std::move(dir), argv("status", "--porcelain"));
    // A failed status also gives 0, the same answer as a tree without changes.
    co_return out ? count_changes(*out) : 0;
}

Task<std::optional<std::string>> current_branch(fs::path dir)
{
    // The full ref, stripped here: --short (and rev-parse --abbrev-ref)
    // answer "heads/<name>" for a branch that shares its name with a tag,
    // and fail outright beside a branch named "HEAD".
    auto ref = co_await git_line(std::move(dir), argv("symbolic-ref", "-q", "HEAD"));
    static constexpr std::string_view HEADS = "refs/heads/";
    // "refs/heads/fix/a" gives "fix/a". A detached HEAD makes symbolic-ref fail, so it ends here
    // too; a branch without commits still has its name.
    if (!ref || !ref->starts_with(HEADS) || ref->size() == HEADS.size())
        co_return std::nullopt;
    co_return ref->substr(HEADS.size());
}

Task<Result<void>> check_repository(fs::path dir)
{
    // `query` rather than `git`, since the error text is needed below. --git-dir is answered in a
    // bare repository and before the first commit as well.
    auto inside = co_await query(dir, argv("rev-parse", "--git-dir"), Env {});
    if (inside)
        co_return Ok();
    // Any other refusal (an unsafe owner, say) is git's to explain.
    if (inside.error().text().find("not a git repository") != std::string::npos)
        co_return Fail(lossy_utf8(dir.native()) + " is not a git repository");
    co_return std::move(inside).error();
}

// An error means git refused the folder; an empty optional means a repository where HEAD names no
// branch.
Task<Result<std::optional<std::string>>> head_branch(fs::path dir)
{
    // Asked first: symbolic-ref answers a detached HEAD and a folder outside
    // any repository alike.
    auto inside = co_await check_repository(dir);
    if (!inside)
        co_return std::move(inside).error();
    co_return co_await current_branch(std::move(dir));
}

Task<std::optional<std::string>> default_base(fs::path dir)
{
    // symbolic-ref reads the pointer without checking that its target exists, so a caller has to
    // resolve the name before relying on it.
    auto head = co_await git_line(dir, argv("symbolic-ref", "--short", "-q", "refs/remotes/origin/HEAD"));
    if (head)
        co_return head;
    static constexpr char const* FALLBACKS[] = { "origin/main", "origin/master" };
    for (char const* name : FALLBACKS) {
        auto found = co_await git(dir, argv("rev-parse", "--verify", "-q", name));
        if (found)
            co_return std::string(name);
    }
    co_return std::nullopt;
}

Task<std::optional<std::string>> base_ref_tree(fs::path dir)
{
    auto base = co_await default_base(dir);
    // The base is a name origin/HEAD chose, and may begin with "-".
    co_return co_await git_line(dir, argv("rev-parse", "--verify", "-q", "--end-of-options", base.value_or("HEAD") + "^{tree}"));
}

Task<std::optional<std::string>> resolve_commit(fs::path dir, std::string revision)
{
    // After --end-of-options a revision beginning with "-" is never an option.
    co_return co_await git_line(std::move(dir),
        argv("rev-parse", "--verify", "-q", "--end-of-options", std::move(revision) + "^{commit}"));
}

Task<bool> object_exists(fs::path dir, std::string id)
{
    // cat-file -e prints nothing and answers by its exit status. `git_line` would turn that empty
    // output into none, so `git` is called here.
    auto out = co_await git(std::move(dir), argv("cat-file", "-e", std::move(id)));
    co_return out.has_value();
}

Task<std::optional<std::string>> head_tree(fs::path dir)
{
    auto tree = co_await git_line(dir, argv("rev-parse", "--verify", "-q", "HEAD^{tree}"));
    if (tree)
        co_return tree;
    // Inside a repository HEAD fails only while there is no commit yet.
    auto inside = co_await git(dir, argv("rev-parse", "--git-dir"));
    if (inside)
        co_return std::string(EMPTY_TREE);
    co_return std::nullopt;
}

Task<std::optional<std::string>> github_slug(fs::path dir)
{
    auto out = co_await git(std::move(dir), argv("remote", "-v"));
    if (!out)
        co_return std::nullopt;
    std::optional<std::string> slug;
    for_each_line(*out, [&](std::string_view line) {
        if (slug)
            return;
        auto fields = split_fields(line);
        if (fields.size() < 2)
            return;
        // A line reads "<name>\t<url> (fetch)", so the second field is the URL.
        auto host = remote_host(fields[1]);
        if (!host || *host != GITHUB_HOST)
            return;
        // Stays empty when the path is not of the form owner/name, and the search goes on with the
        // next remote.
        slug = remote_path(fields[1]);
    });
    co_return slug;
}

std::optional<std::string> remote_host(std::string_view url)
{
    std::string_view rest;
    if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
        rest = url.substr(scheme + 3);
    } else {
        // scp-like: user@host:path
        auto colon = url.find(':');
        if (colon == std::string_view::npos)
            return std::nullopt;
        // A slash before the first colon marks a local path, such as "./a:b", which has no host.
        auto slash = url.find('/');
        if (slash != std::string_view::npos && slash < colon)
            return std::nullopt;
        rest = url;
    }
    if (auto at = rest.rfind('@'); at != std::string_view::npos)
        rest = rest.substr(at + 1);
    auto host = rest.substr(0, rest.find_first_of(":/"));
    if (host.empty())
        return std::nullopt;
    return std::string(host);
}

std::optional<std::string> remote_path(std::string_view url)
{
    std::string_view rest = url;
    if (auto scheme = url.find("://"); scheme != std::string_view::npos)
        rest = url.substr(scheme + 3);
    auto sep = rest.find_first_of(":/");
    if (sep == std::string_view::npos)
        return std::nullopt;
    rest = rest.substr(sep + 1);
    while (!rest.empty() && rest.front() == '/')
        rest.remove_prefix(1);
    // Before the trailing slashes go, so that "owner/name/.git" becomes "owner/name/" and then
    // "owner/name".
    if (rest.ends_with(".git"))
        rest.remove_suffix(4);
    while (!rest.empty() && rest.back() == '/')
        rest.remove_suffix(1);
    // Exactly one slash with text on both sides: "owner/name" passes, while "owner" and "a/b/c"
    // give none.
    auto slash = rest.find('/');
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size()
        || rest.find('/', slash + 1) != std::string_view::npos)
        return std::nullopt;
    return std::string(rest);
}

} // namespace tolk::git
