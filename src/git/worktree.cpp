#include "base/fd.h"
#include "base/utf8.h"
#include "git/git.h"
#include "git/lines.h"
#include "rt/async.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <iostream>

namespace tolk::git {

namespace {

constexpr std::string_view BRANCH_PREFIX = "worktree-";

// The elements that name something: "." and the empty element of a
// trailing separator are left out.
std::vector<fs::path> named_components(fs::path const& path)
{
    std::vector<fs::path> out;
    for (auto const& part : path)
        if (!part.empty() && part != ".")
            out.push_back(part);
    return out;
}

std::string path_text(fs::path const& path)
{
    return lossy_utf8(path.string());
}

// git's output less the one line feed it ends with; a path may begin or
// end with blanks, so nothing else is trimmed.
std::string_view without_newline(std::string_view text)
{
    if (text.ends_with('\n'))
        text.remove_suffix(1);
    return text;
}

// The ignore pattern for `<prefix>.claude/worktrees/`, anchored at the top
// of the checkout; characters that are special in a pattern are quoted.
// None for a prefix no pattern line can hold.
std::optional<std::string> exclude_pattern(std::string_view prefix)
{
    std::string pattern = "/";
    for (char c : prefix) {
        if (c == '\n' || c == '\r')
            return std::nullopt;
        if (c == '\\' || c == '*' || c == '?' || c == '[' || c == ' ')
            pattern += '\\';
        pattern += c;
    }
    return pattern + ".claude/worktrees/";
}

Result<void> add_exclude_line(fs::path const& file, std::string const& line)
{
    auto text = TRY(read_whole_file(file.string()));
    std::string_view have = text ? std::string_view(*text) : std::string_view();
    bool present = false;
    for_each_line(have, [&](std::string_view l) { present = present || l == line; });
    if (present)
        return Ok();
    // A repository made from a template without info/ has none yet.
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec)
        return Fail::os(ec.value());
    Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!fd)
        return Fail::os_errno();
    std::string added = !have.empty() && !have.ends_with('\n') ? "\n" : "";
    added += line + "\n";
    TRY(write_all(fd.get(), added));
    return fd.close();
}

} // namespace

fs::path worktree_root(fs::path const& repo)
{
    return repo / ".claude" / "worktrees";
}

fs::path worktree_path(fs::path const& repo, std::string_view name)
{
    return worktree_root(repo) / name;
}

std::string worktree_branch(std::string_view name)
{
    return std::string(BRANCH_PREFIX) + std::string(name);
}

bool is_valid_worktree_name(std::string_view name)
{
    // One component: a "/" would nest the worktree (and its branch) deeper,
    // ".." would leave the worktree root.
    if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name))
        return false;
    // claude takes the name as `-w NAME`, and reads a NAME beginning with
    // "-" as an option of its own (`-w --dangerously-skip-permissions`).
    if (name.front() == '-')
        return false;
    // git check-ref-format's rules for one part of "worktree-<name>".
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f)
            return false;
        switch (c) {
        case '/':
        case '\\':
        case ' ':
        case '~':
        case '^':
        case ':':
        case '?':
        case '*':
        case '[':
            return false;
        default:
            break;
        }
    }
    if (name.find("..") != std::string_view::npos || name.find("@{") != std::string_view::npos)
        return false;
    return !name.ends_with('.') && !name.ends_with(".lock");
}

Task<Result<std::string>> create_worktree(fs::path repo, std::string name, std::string base, Env marks)
{
    if (!is_valid_worktree_name(name))
        co_return Fail("\"" + lossy_utf8(name) + "\" cannot be a worktree name: it must be one path component and a valid branch name");
    auto path = path_text(worktree_path(repo, name));
    auto commit = co_await resolve_commit(repo, base);
    if (!commit) {
        auto inside = co_await check_repository(repo);
        if (!inside)
            co_return std::move(inside).error();
        co_return Fail(base + " is not a branch, tag or commit in this repository");
    }
    // -B creates the branch at the base or resets an existing one there;
    // --no-track keeps a remote-tracking base from becoming its upstream.
    // The commit id, not the base's text: worktree add reads a base "-" as
    // the previous branch, even after --end-of-options.
    auto branch = worktree_branch(name);
    bool had_branch = (co_await git_line(repo, argv("rev-parse", "--verify", "-q", "refs/heads/" + branch))).has_value();
    auto added = co_await exec(repo, argv("worktree", "add", "--no-track", "-B", branch, "--end-of-options", path, *commit),
        std::move(marks));
    if (!added) {
        // git makes the branch before the checkout and keeps it when the
        // checkout fails (a filter whose program is missing): left, it
        // would refuse the name to the next try.
        if (!had_branch)
            co_await git(repo, argv("branch", "-D", "--end-of-options", branch));
        co_return std::move(added).error();
    }
    co_await exclude_worktree_root(repo);
    co_return path;
}

Task<void> exclude_worktree_root(fs::path repo)
{
    auto prefix = co_await git(repo, argv("rev-parse", "--show-prefix"));
    // --git-path maps info/ to the common directory: in a linked worktree
    // that file counts, and <worktree>/.git is a file, not a folder.
    auto file = co_await git(repo, argv("rev-parse", "--git-path", "info/exclude"));
    if (!prefix || !file)
        co_return;
    auto pattern = exclude_pattern(without_newline(*prefix));
    if (!pattern)
        co_return;
    fs::path path(std::string(without_newline(*file)));
    if (path.is_relative())
        path = repo / path;
    auto added = co_await rt::run_blocking([&] { return add_exclude_line(path, *pattern); });
    if (!added)
        std::cerr << "[worktree exclude err] " << path_text(path) << ": " << added.error().chain() << '\n';
}

namespace {

// Whether git reads `worktree` as a working tree of its own: a half-removed
// folder without its `.git` is read by git as part of the repository around
// it, whose status then says nothing of the folder.
Task<bool> readable_worktree(fs::path const& worktree)
{
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(worktree / ".git", ec)))
        co_return false;
    auto top = co_await git_line(worktree, argv("rev-parse", "--show-toplevel"));
    co_return top && named_components(resolved(fs::path(*top))) == named_components(resolved(worktree));
}

// Entries left under `dir` (links not followed), for a failure's message.
std::size_t entries_under(fs::path const& dir)
{
    std::size_t n = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec))
        ++n;
    return n;
}

} // namespace

Task<WorktreeDisposition> worktree_disposition(fs::path worktree, fs::path repo)
{
    std::error_code ec;
    if (!fs::is_directory(worktree, ec))
        co_return WorktreeDisposition {};
    WorktreeDisposition out;
    out.exists = true;
    if (!co_await readable_worktree(worktree)) {
        out.damaged = true;
        co_return out;
    }
    out.changedFiles = co_await dirty_count(worktree);
    if (auto branch = co_await current_branch(worktree)) {
        // The exclusion applies to the --branches after it: the worktree's
        // own branch does not count as published.
        auto count = co_await git(worktree,
            argv("rev-list", "--count", "HEAD", "--not", "--exclude=" + *branch, "--branches", "--remotes", "--tags"));
        if (count)
            out.unpushedCommits = parse_count(*count).value_or(0);
    }
    if (auto list = co_await git(repo, argv("worktree", "list", "--porcelain"))) {
        auto reason = parse_lock_reason(*list, worktree);
        auto owner = reason ? lock_owner_pid(*reason) : std::nullopt;
        if (owner && *owner != 0 && process_alive(*owner))
            out.lockedBy = std::move(reason);
    }
    co_return out;
}

Task<Result<void>> check_removable(fs::path repo, fs::path worktree)
{
    if (!is_managed_worktree(repo, worktree))
        co_return Fail(path_text(worktree) + " is not a worktree Tolk created, so it will not be removed");
    auto disposition = co_await worktree_disposition(worktree, repo);
    if (disposition.lockedBy)
        co_return Fail("that worktree is in use by another session (" + *disposition.lockedBy + ")");
    co_return Result<void> {};
}

Task<bool> lock_released(fs::path repo, fs::path worktree, std::chrono::milliseconds limit)
{
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto list = co_await git(repo, argv("worktree", "list", "--porcelain"));
        if (!list)
            co_return true; // unread: the removal's own check says why
        auto reason = parse_lock_reason(*list, worktree);
        auto owner = reason ? lock_owner_pid(*reason) : std::nullopt;
        if (!owner || *owner == 0 || !process_alive(*owner))
            co_return true;
        if (std::chrono::steady_clock::now() >= until)
            co_return false;
        co_await rt::sleep(std::chrono::milliseconds(50));
    }
}

namespace {

std::string first_line_trimmed(std::string_view text)
{
    auto end = text.find('\n');
    return std::string(trim(text.substr(0, end)));
}

bool is_under(fs::path const& path, fs::path const& root)
{
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty())
            continue;
        if (p == path.end() || *p != *r)
            return false;
    }
    return true;
}

// Whether a git process works in one of `roots` (its current directory in
// one). One whose directory cannot be read counts: it may be in one.
bool git_runs_in(std::vector<fs::path> const& roots)
{
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        auto name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream comm_file(it->path() / "comm");
        std::string comm;
        if (!std::getline(comm_file, comm) || comm != "git")
            continue;
        std::error_code link_ec;
        auto cwd = fs::read_symlink(it->path() / "cwd", link_ec);
        if (link_ec) {
            if (link_ec == std::errc::no_such_file_or_directory)
                continue; // ended meanwhile
            return true;
        }
        for (auto const& root : roots)
            if (is_under(cwd, root))
                return true;
    }
    return false;
}

// Whether a git process works in the repository: in its git folder or in
// one of its worktrees. Unread counts as yes.
Task<bool> git_runs_in_repository(fs::path const& repo, fs::path const& common_dir)
{
    std::error_code ec;
    std::vector<fs::path> roots { common_dir };
    auto list = co_await git(repo, argv("worktree", "list", "--porcelain"));
    if (!list)
        co_return true;
    for_each_line(*list, [&](std::string_view line) {
        if (line.starts_with("worktree "))
            roots.push_back(fs::weakly_canonical(fs::path(std::string(without_newline(line.substr(9)))), ec));
    });
    auto const* scanned = &roots;
    auto scan = [scanned] { return git_runs_in(*scanned); };
    co_return co_await rt::run_blocking(scan);
}

// The repository's common directory, with its links resolved; none when
// git cannot say.
Task<std::optional<fs::path>> common_dir_of(fs::path const& repo)
{
    auto common = co_await git_line(repo, argv("rev-parse", "--path-format=absolute", "--git-common-dir"));
    if (!common)
        co_return std::nullopt;
    std::error_code ec;
    auto dir = fs::canonical(*common, ec);
    if (ec)
        co_return std::nullopt;
    co_return dir;
}

// A ref deletion killed half-way leaves its lock behind, and every later
// deletion of the branch fails on it. As git's own message asks of the
// user, the lock is removed only when no git process runs in the
// repository, and only the two a branch deletion takes.
Task<bool> clear_dead_ref_lock(fs::path repo, std::string const& branch, std::string const& error)
{
    constexpr std::string_view opening = "Unable to create '";
    auto at = error.find(opening);
    if (at == std::string::npos || error.find("File exists", at) == std::string::npos)
        co_return false;
    auto from = at + opening.size();
    auto to = error.find("': File exists", from);
    if (to == std::string::npos)
        co_return false;
    fs::path lock = error.substr(from, to - from);
    auto common = co_await common_dir_of(repo);
    if (!common)
        co_return false;
    auto const& common_dir = *common;
    std::error_code ec;
    auto lock_dir = fs::canonical(lock.parent_path(), ec);
    if (ec)
        co_return false;
    auto named = lock_dir / lock.filename();
    if (named != common_dir / "packed-refs.lock" && named != common_dir / "refs" / "heads" / (branch + ".lock"))
        co_return false;
    if (co_await git_runs_in_repository(repo, common_dir))
        co_return false;
    if (!fs::remove(named, ec) || ec)
        co_return false;
    std::cerr << "removed " << path_text(named) << ", left by a git process that ended without it\n";
    co_return true;
}

} // namespace

Task<bool> clear_dead_branch_lock(fs::path repo, std::string branch)
{
    auto common = co_await common_dir_of(repo);
    if (!common)
        co_return false;
    auto lock = *common / "refs" / "heads" / (branch + ".lock");
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(lock, ec)))
        co_return false;
    // In git's own words, as a failed ref update gives them.
    co_return co_await clear_dead_ref_lock(repo, branch, "Unable to create '" + lock.string() + "': File exists.");
}

Task<bool> clear_unwritten_worktree_record(fs::path repo, std::string name)
{
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        co_return false;
    auto common = co_await common_dir_of(repo);
    if (!common)
        co_return false;
    std::error_code ec;
    auto record = *common / "worktrees" / name;
    if (!fs::is_directory(fs::symlink_status(record, ec)))
        co_return false;
    // git writes the lock first ("initializing", or nothing yet) and then
    // gitdir: a record with anything more is not this one. git's own `lock`
    // reaches only a record that names its worktree (has gitdir).
    for (auto const& entry : fs::directory_iterator(record, ec)) {
        if (entry.path().filename() != "locked" || !fs::is_regular_file(entry.symlink_status(ec)))
            co_return false;
        std::ifstream file(entry.path());
        std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (text != "initializing\n" && text != "initializing" && !text.empty())
            co_return false;
    }
    if (ec)
        co_return false;
    // A live git may be writing it still.
    if (co_await git_runs_in_repository(repo, *common))
        co_return false;
    fs::remove(record / "locked", ec);
    if (ec || !fs::remove(record, ec) || ec)
        co_return false;
    std::cerr << "removed " << path_text(record) << ", a worktree record a git process left before it named its worktree\n";
    co_return true;
}

Task<Result<bool>> remove_worktree(fs::path repo, fs::path worktree, std::optional<std::string> branch)
{
    auto allowed = co_await check_removable(repo, worktree);
    if (!allowed)
        co_return std::move(allowed).error();
    auto path = path_text(worktree);
    // git refuses to remove a locked worktree; it complains when there is no lock.
    co_await git(repo, argv("worktree", "unlock", "--end-of-options", path));
    std::error_code ec;
    if (fs::exists(worktree, ec)) {
        auto removed = co_await run(repo, argv("worktree", "remove", "--force", "--end-of-options", path));
        if (!removed && !is_stale_worktree_error(removed.error().text()))
            co_return std::move(removed).error();
    }
    // A removal killed half-way leaves a folder git no longer knows as a
    // worktree; a second removal finishes it (the path is ours: checked
    // above). Links in it are removed, not followed.
    if (fs::exists(fs::symlink_status(worktree, ec))) {
        fs::path const* target = &worktree;
        auto left = co_await rt::run_blocking([target]() -> std::optional<std::pair<std::error_code, std::size_t>> {
            std::error_code failed;
            fs::remove_all(*target, failed);
            if (!failed)
                return std::nullopt;
            return std::pair { failed, entries_under(*target) };
        });
        if (left)
            co_return Fail::os(left->first.value())
                .context("could not remove what is left of " + path + " (" + std::to_string(left->second)
                    + (left->second == 1 ? " entry" : " entries") + " in it)");
    }
    // Drops git's record of a worktree whose directory is gone.
    co_await git(repo, argv("worktree", "prune"));
    if (!branch)
        co_return false;
    auto deleted = co_await run(repo, argv("branch", "-D", "--end-of-options", *branch));
    if (!deleted && co_await clear_dead_ref_lock(repo, *branch, deleted.error().text()))
        deleted = co_await run(repo, argv("branch", "-D", "--end-of-options", *branch));
    if (deleted)
        co_return true;
    auto why = deleted.error().text();
    // Gone already (a second removal), or another worktree has it out: the
    // branch is not ours to take then.
    if (why.find("not found") != std::string::npos || why.find("checked out at") != std::string::npos)
        co_return false;
    co_return Fail("the worktree is removed, but its branch '" + *branch + "' is not: " + first_line_trimmed(why));
}

bool is_managed_worktree(fs::path const& repo, fs::path const& worktree)
{
    for (auto const& part : worktree)
        if (part == "..")
            return false;
    if (!worktree.has_parent_path())
        return false;
    auto name = worktree.filename();
    if (name.empty() || name == ".")
        return false;
    return named_components(worktree.parent_path()) == named_components(worktree_root(repo));
}

bool is_stale_worktree_error(std::string_view text)
{
    std::string lower(text);
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    for (std::string_view needle : { "is not a working tree", "not a valid directory", "validation failed" })
        if (lower.find(needle) != std::string::npos)
            return true;
    return false;
}

std::optional<std::string> parse_lock_reason(std::string_view porcelain, fs::path const& worktree)
{
    auto target = resolved(worktree);
    bool in_entry = false;
    std::optional<std::string> reason;
    bool done = false;
    for_each_line(porcelain, [&](std::string_view line) {
        if (done)
            return;
        if (line.size() >= 9 && line.starts_with("worktree ")) {
            in_entry = resolved(fs::path(std::string(trim(line.substr(9))))) == target;
            return;
        }
        if (!in_entry)
            return;
        if (line == "locked") {
            reason = std::string();
            done = true;
        } else if (line.starts_with("locked ")) {
            reason = std::string(trim(line.substr(6)));
            done = true;
        }
    });
    return reason;
}

std::optional<std::uint32_t> lock_owner_pid(std::string_view reason)
{
    auto at = reason.find("(pid ");
    if (at == std::string_view::npos)
        return std::nullopt;
    auto digits = reason.substr(at + 5);
    std::size_t n = 0;
    while (n < digits.size() && digits[n] >= '0' && digits[n] <= '9')
        ++n;
    if (n == 0)
        return std::nullopt;
    return parse_count(digits.substr(0, n));
}

bool process_alive(std::uint32_t pid)
{
    // kill() reads a pid above INT_MAX as a negative number, which names a
    // process group, and -1 every process we may signal: such a lock would
    // always look held. No real process has such an id.
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX))
        return false;
    if (::kill(static_cast<pid_t>(pid), 0) != 0)
        return errno == EPERM;
    // A zombie has ended: one whose parent died waits for init to reap it,
    // and its lock is as dead as it is.
    std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    auto name_end = stat.rfind(')');
    return name_end == std::string::npos || name_end + 2 >= stat.size() || stat[name_end + 2] != 'Z';
}

std::vector<std::string> parse_worktree_branch_names(std::string_view output)
{
    std::vector<std::string> names;
    for_each_line(output, [&](std::string_view raw) {
        auto line = trim(raw);
        std::string_view kept;
        if (line.starts_with("refs/heads/")) {
            kept = line.substr(11);
        } else if (line.starts_with("refs/remotes/")) {
            auto rest = line.substr(13);
            auto slash = rest.find('/');
            if (slash == std::string_view::npos)
                return;
            kept = rest.substr(slash + 1);
        } else {
            return;
        }
        if (kept.size() > BRANCH_PREFIX.size() && kept.starts_with(BRANCH_PREFIX))
            names.emplace_back(kept.substr(BRANCH_PREFIX.size()));
    });
    return names;
}

} // namespace tolk::git
