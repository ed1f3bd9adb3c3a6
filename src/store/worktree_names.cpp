#include "store/worktree_names.h"

#include "base/ids.h"
#include "base/utf8.h"
#include "git/git.h"
#include "json/codec.h"
#include "proto/proto.h"
#include "rt/async.h"
#include "rt/process.h"
#include "store/home.h"
#include "store/index.h"
#include "store/list_notices.h"
#include "store/owner.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolk::store {
namespace {

// What a new session's note says: enough to clear what was made for it,
// and only that. `name` is empty without a worktree made for it (by Tolk
// or by the agent). `forkWorktree`: the note of a fork's worktree made at
// its first prompt, which stands for that worktree alone. `agentMakes`:
// the agent makes the worktree (claude's `-w`), not Tolk.
struct MakingSession {
    std::string sessionId;
    std::string project;
    std::string name;
    std::string commit;
    bool branchExisted = false;
    bool pathExisted = false;
    bool forkWorktree = false;
    bool agentMakes = false;
    // When the note was written (its file's time, in seconds): not stored.
    std::int64_t notedAt = 0;
};

} // namespace
} // namespace tolk::store

template<>
inline constexpr auto tolk::json::RECORD<tolk::store::MakingSession> = tolk::json::record("MakingSession",
    tolk::json::required("sessionId", &tolk::store::MakingSession::sessionId),
    tolk::json::required("project", &tolk::store::MakingSession::project),
    tolk::json::required("name", &tolk::store::MakingSession::name),
    tolk::json::required("commit", &tolk::store::MakingSession::commit),
    tolk::json::required("branchExisted", &tolk::store::MakingSession::branchExisted),
    tolk::json::required("pathExisted", &tolk::store::MakingSession::pathExisted),
    tolk::json::defaulted_omitted("forkWorktree", &tolk::store::MakingSession::forkWorktree),
    tolk::json::defaulted_omitted("agentMakes", &tolk::store::MakingSession::agentMakes));

namespace tolk::store {

std::array<std::string_view, 32> const WORKTREE_ADJECTIVES = { "amber", "brisk", "calm", "dusky", "eager", "fleet", "gentle",
    "hazy", "ivory", "jolly", "keen", "lucid", "mellow", "noble", "opal", "quiet", "rapid", "sunny", "tidy", "vivid", "witty",
    "young", "zesty", "bold", "crisp", "deft", "fair", "glad", "humble", "kind", "lively", "merry" };
std::array<std::string_view, 32> const WORKTREE_COLORS = { "azure", "bronze", "crimson", "denim", "emerald", "fuchsia", "gold",
    "hazel", "indigo", "jade", "khaki", "lilac", "maroon", "navy", "olive", "plum", "rose", "sage", "teal", "umber", "violet",
    "wheat", "coral", "cobalt", "ochre", "pearl", "ruby", "slate", "topaz", "cream", "mint", "peach" };
std::array<std::string_view, 32> const WORKTREE_NOUNS = { "atlas", "beacon", "cedar", "delta", "ember", "fjord", "grove",
    "harbor", "isle", "jetty", "kite", "lantern", "meadow", "nimbus", "orchard", "pebble", "quarry", "ridge", "summit", "tundra",
    "valley", "willow", "yarrow", "zephyr", "bay", "canyon", "dune", "falcon", "glacier", "heron", "inlet", "lagoon" };

namespace {

std::vector<std::string> lines_of(std::string_view text)
{
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < text.size()) {
        auto j = text.find('\n', i);
        if (j == std::string_view::npos)
            j = text.size();
        auto line = text.substr(i, j - i);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (!line.empty())
            out.emplace_back(line);
        i = j + 1;
    }
    return out;
}

std::string hex_byte_free_name()
{
    // Bytes 13..15 of a fresh UUID v7 pick the words (low 5 bits each).
    auto text = uuid_v7();
    std::string hex;
    for (char c : text)
        if (c != '-')
            hex.push_back(c);
    auto byte_at = [&](std::size_t i) { return std::stoul(hex.substr(i * 2, 2), nullptr, 16); };
    return std::string(WORKTREE_ADJECTIVES[byte_at(13) % 32]) + "-" + std::string(WORKTREE_COLORS[byte_at(14) % 32]) + "-"
        + std::string(WORKTREE_NOUNS[byte_at(15) % 32]);
}

enum class Taken { Free, Claimed, Branch, RemoteBranch, Path };

// Who holds a name: a session of the project, a local branch "worktree-<name>",
// or a remote's "<remote>/worktree-<name>" (kept whole, for the message).
struct Holders {
    std::vector<std::string> sessions;
    std::vector<std::string> branches;
    std::vector<std::pair<std::string, std::string>> remote_branches; // name, "<remote>/worktree-<name>"
};

Taken taken(std::string const& project, std::string const& name, Holders const& holders)
{
    auto const& sessions = holders.sessions;
    if (std::find(sessions.begin(), sessions.end(), name) != sessions.end())
        return Taken::Claimed;
    auto const& branches = holders.branches;
    if (std::find(branches.begin(), branches.end(), "worktree-" + name) != branches.end())
        return Taken::Branch;
    for (auto const& [held, _] : holders.remote_branches)
        if (held == name)
            return Taken::RemoteBranch;
    struct stat st {};
    if (::lstat(worktree_path(project, name).c_str(), &st) == 0)
        return Taken::Path;
    return Taken::Free;
}

Result<std::string> check_requested(std::string const& project, std::string const& name, Holders const& holders)
{
    switch (taken(project, name, holders)) {
    case Taken::Free:
        return name;
    case Taken::Claimed:
        return Fail("a session is already using the worktree name '" + name + "'");
    case Taken::Branch:
        return Fail("the branch 'worktree-" + name + "' already exists, so a worktree named '" + name + "' would reset it");
    case Taken::RemoteBranch: {
        auto const& remotes = holders.remote_branches;
        auto held = std::find_if(remotes.begin(), remotes.end(), [&](auto const& r) { return r.first == name; });
        return Fail("the branch '" + held->second + "' already exists, so the worktree name '" + name + "' is taken");
    }
    case Taken::Path:
        return Fail("a worktree named '" + name + "' already exists at " + worktree_path(project, name));
    }
    return name;
}

} // namespace

asio::awaitable<Result<std::string>> resolve_unclaimed_worktree_name(std::string project, std::optional<std::string> requested)
{
    if (requested)
        co_await clear_half_made_sessions();
    auto entries = co_await read_index();
    if (!entries)
        co_return std::move(entries).error();
    Holders holders;
    holders.sessions = claimed_worktree_names(*entries, project);
    // Named vectors, not braced lists: g++ 12 cannot keep a braced list of
    // literals alive across a co_await ("array used as initializer").
    std::vector<std::string> remotes_args { "for-each-ref", "--format=%(refname:lstrip=2)", "refs/remotes/" };
    std::vector<std::string> heads_args { "for-each-ref", "--format=%(refname:lstrip=2)", "refs/heads/" };
    if (auto remotes = co_await git::git(project, remotes_args))
        for (auto& line : lines_of(*remotes)) {
            // "<remote>/worktree-<name>"; the remote's name has no slash here
            auto names = git::parse_worktree_branch_names("refs/remotes/" + line);
            if (!names.empty())
                holders.remote_branches.emplace_back(std::move(names.front()), std::move(line));
        }
    if (auto heads = co_await git::git(project, heads_args))
        holders.branches = lines_of(*heads);
    if (requested) {
        co_return check_requested(project, *requested, holders);
    }
    for (std::size_t i = 0; i < WORKTREE_NAME_ATTEMPTS; ++i) {
        auto name = hex_byte_free_name();
        if (taken(project, name, holders) == Taken::Free)
            co_return name;
    }
    co_return Fail("could not find an unused worktree name after 16 attempts");
}

namespace {

constexpr char const* NOTES_FOLDER = "making-sessions";

bool path_exists(std::string const& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

enum class StartPoint { Commit, Head };

// Whether the branch is still the one `worktree add -B` made at `commit`
// (given as the commit, as Tolk gives it, or as HEAD, as the agent's own
// `worktree add` does): one reflog entry, that creation, and the tip not
// moved since.
rt::Task<bool> branch_made_by_git_then(std::string const& project, std::string const& branch, std::string const& commit,
    StartPoint from)
{
    std::vector<std::string> args { "reflog", "show", "--format=%H %gs", "--end-of-options", "refs/heads/" + branch };
    auto log = co_await git::git(project, args);
    if (!log)
        co_return false;
    auto lines = lines_of(*log);
    co_return lines.size() == 1
        && lines[0] == commit + " branch: Created from " + (from == StartPoint::Head ? std::string("HEAD") : commit);
}

// Whether the branch's one reflog entry was written at `since` or later
// (in seconds), so after the note: not a branch that was there before.
rt::Task<bool> branch_made_since(std::string const& project, std::string const& branch, std::int64_t since)
{
    std::vector<std::string> args { "reflog", "show", "--date=unix", "--format=%gd", "--end-of-options",
        "refs/heads/" + branch };
    auto log = co_await git::git(project, args);
    if (!log)
        co_return false;
    auto lines = lines_of(*log);
    if (lines.size() != 1 || !lines[0].ends_with("}"))
        co_return false;
    auto open = lines[0].rfind("@{");
    if (open == std::string::npos)
        co_return false;
    auto digits = lines[0].substr(open + 2, lines[0].size() - open - 3);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 18)
        co_return false;
    co_return since > 0 && std::stoll(digits) >= since;
}

enum class Record { Whole, Unfinished, NoIndex };

// What git's record of a worktree (`.git/worktrees/NAME`) says of its add.
Record record_state(fs::path const& record)
{
    // The failed add removing what it made, cut short: its record goes
    // first, the folder left pointing at it.
    if (!path_exists(record.string()))
        return Record::Unfinished;
    // git writes these three before anything else (HEAD first as the zero
    // id), and a failed add removes them first: a record short of one, or
    // with that HEAD, is one git left unfinished.
    for (auto const* part : { "gitdir", "commondir", "HEAD" })
        if (!path_exists((record / part).string()))
            return Record::Unfinished;
    auto head = read_whole_file((record / "HEAD").string());
    if (head && *head && lines_of(**head) == std::vector<std::string> { std::string(40, '0') })
        return Record::Unfinished;
    if (path_exists((record / "index").string()))
        return Record::Whole;
    // Its checkout (a `reset --hard` child) killed before it wrote the
    // index, its lock left; with no lock, it may be one the user made with
    // `--no-checkout`, which is told by what its folder holds.
    return path_exists((record / "index.lock").string()) ? Record::Unfinished : Record::NoIndex;
}

// Whether every file in `path` but its `.git` link is the commit's own copy
// at that place: what a checkout wrote and nothing the user or an agent did.
rt::Task<bool> only_checkout_copies(std::string const& project, std::string const& path, std::string const& commit)
{
    if (commit.empty())
        co_return false;
    std::vector<std::string> files;
    std::error_code ec;
    auto top = fs::path(path);
    for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
        it.increment(ec)) {
        auto rel = it->path().lexically_relative(top);
        if (rel == ".git")
            continue;
        auto status = it->symlink_status(ec);
        if (ec)
            co_return false;
        if (fs::is_directory(status))
            continue;
        // A link or a special file is none a plain checkout compares.
        if (!fs::is_regular_file(status))
            co_return false;
        files.push_back(rel.string());
    }
    if (ec)
        co_return false;
    if (files.empty())
        co_return true;
    std::vector<std::string> tree_args { "ls-tree", "-r", "-z", "--full-tree", "--end-of-options", commit };
    auto tree = co_await git::git(project, tree_args);
    if (!tree)
        co_return false;
    std::map<std::string, std::string> blobs; // path -> id, from "mode type id\tpath"
    for (std::size_t i = 0; i < tree->size();) {
        auto j = tree->find('\0', i);
        if (j == std::string::npos)
            j = tree->size();
        std::string_view entry(tree->data() + i, j - i);
        auto tab = entry.find('\t');
        auto space = entry.rfind(' ', tab);
        if (tab != std::string_view::npos && space != std::string_view::npos && space >= 4 && entry.substr(space - 4, 4) == "blob")
            blobs.emplace(std::string(entry.substr(tab + 1)), std::string(entry.substr(space + 1, tab - space - 1)));
        i = j + 1;
    }
    std::vector<std::string> hash_args { "hash-object", "--no-filters", "--" };
    for (auto const& file : files) {
        if (!blobs.contains(file))
            co_return false;
        hash_args.push_back((top / file).string());
    }
    auto ids = co_await git::git(project, hash_args);
    if (!ids)
        co_return false;
    auto lines = lines_of(*ids);
    if (lines.size() != files.size())
        co_return false;
    for (std::size_t i = 0; i < files.size(); ++i)
        if (lines[i] != blobs[files[i]])
            co_return false;
    co_return true;
}

// Made: the agent's add finished (its own lock is on it) also counts.
// Unfinished: only what its add left short of a worktree.
enum class Left { MadeOrUnfinished, Unfinished };

// Whether the worktree at `path` is what the agent's own making of it left:
// locked by a `worktree add` cut short ("initializing"), or by the agent
// for this name (claude's lock outlives it) with nothing in it but the
// checkout, or a record git had not finished writing or was removing as a
// failed add does. One of the user's, made since in the same place, has
// none of these marks, and is theirs; so is what the agent wrote there.
// `commit`: the one the agent's add started from.
rt::Task<bool> left_by_agent(std::string const& project, std::string const& path, std::string const& name,
    std::string const& commit, Left left = Left::MadeOrUnfinished)
{
    std::vector<std::string> args { "worktree", "list", "--porcelain" };
    auto list = co_await git::git(project, args);
    auto reason = list ? git::parse_lock_reason(*list, path) : std::nullopt;
    if (reason && *reason == "initializing")
        co_return true;
    if (reason && reason->starts_with("claude session " + name + " (pid ")) {
        if (left == Left::Unfinished)
            co_return false;
        bool checkout_only = co_await only_checkout_copies(project, path, commit);
        co_return checkout_only;
    }
    // A `worktree add` whose own step failed (one of its git children
    // killed) leaves it listed with no commit checked out, and no lock.
    if (list) {
        bool at = false;
        for (auto const& line : lines_of(*list)) {
            if (line.starts_with("worktree "))
                at = line.substr(9) == path;
            else if (at && line == "HEAD " + std::string(40, '0'))
                co_return true;
        }
    }
    // Cut short before git could list it: its record holds git's lock, or
    // the folder holds nothing yet.
    std::vector<std::string> common_args { "rev-parse", "--path-format=absolute", "--git-common-dir" };
    auto common = co_await git::git(project, common_args);
    auto dir = common ? lines_of(*common) : std::vector<std::string> {};
    if (!dir.empty()) {
        std::error_code ec;
        auto records = fs::weakly_canonical(fs::path(dir[0]) / "worktrees", ec);
        // The record the folder's link names, when it is one of git's
        // here (git picks "NAME1" when "NAME" is taken).
        std::optional<fs::path> linked;
        auto link = read_whole_file((fs::path(path) / ".git").string());
        if (link && *link) {
            auto lines = lines_of(**link);
            if (lines.size() == 1 && lines[0].starts_with("gitdir: ")) {
                auto named = fs::weakly_canonical(fs::path(lines[0].substr(8)), ec);
                if (!ec && !records.empty() && named.parent_path() == records)
                    linked = named;
            }
        }
        auto record = linked.value_or(records / name);
        auto locked = read_whole_file((record / "locked").string());
        if (locked && *locked && lines_of(**locked) == std::vector<std::string> { "initializing" })
            co_return true;
        if (linked) {
            switch (record_state(*linked)) {
            case Record::Unfinished:
                co_return true;
            case Record::NoIndex: {
                bool checkout_only = co_await only_checkout_copies(project, path, commit);
                if (checkout_only)
                    co_return true;
                break;
            }
            case Record::Whole:
                break;
            }
        } else if (!path_exists(record.string()) && !path_exists((fs::path(path) / ".git").string())) {
            // The failed add's removal cut short past its record and the
            // folder's link: what is left is the checkout's.
            bool checkout_only = co_await only_checkout_copies(project, path, commit);
            if (checkout_only)
                co_return true;
        }
    }
    std::error_code ec;
    co_return fs::is_directory(fs::symlink_status(path, ec)) && fs::is_empty(path, ec) && !ec;
}

// Whether the session began: its first prompt is in its log.
bool began(fs::path const& log)
{
    struct stat st {};
    return ::lstat(log.c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || st.st_size > 0);
}

rt::Task<bool> clear_worktree(MakingSession const& note);

// True when nothing is left to clear.
rt::Task<bool> clear_one(MakingSession const& note)
{
    if (!check_session_id(note.sessionId))
        co_return true;
    // The fork stays listed, pending: only what was made of its worktree goes.
    if (note.forkWorktree)
        co_return co_await clear_worktree(note);
    auto log = co_await get_home_app_dir();
    if (!log)
        co_return false;
    auto log_path = *log / "sessions" / (note.sessionId + ".jsonl");
    // Its first prompt is in, but an agent ended before it made the
    // worktree has run none of it, and leaves the session nowhere to run:
    // it goes whole, as one cut short before its prompt was kept.
    bool worktree_unmade = false;
    if (began(log_path)) {
        if (!note.agentMakes || note.name.empty() || note.pathExisted)
            co_return true;
        auto path = worktree_path(note.project, note.name);
        worktree_unmade = !path_exists(path)
            || co_await left_by_agent(note.project, path, note.name, note.commit, Left::Unfinished);
        if (!worktree_unmade)
            co_return true;
    }
    std::optional<std::string> unlisted; // its title
    auto edited = co_await edit_index([&](std::vector<SessionIndexItem>& items) {
        auto it = std::find_if(items.begin(), items.end(), [&](SessionIndexItem const& i) { return i.sessionId == note.sessionId; });
        if (it == items.end())
            return false;
        unlisted = it->title;
        std::erase_if(items, [&](SessionIndexItem const& i) { return i.sessionId == note.sessionId; });
        return true;
    });
    if (!edited)
        co_return false;
    // Empty, it holds nothing; under the index's lock no prompt came
    // meanwhile. One with the first prompt alone: the sweep holds the
    // session's claim, so none comes.
    if (worktree_unmade || !began(log_path))
        ::unlink(log_path.c_str());
    // Copies made for it (a fork's of its source's pictures).
    if (auto gone = remove_inside(*log, *log / "attachments" / note.sessionId); !gone)
        co_return false;
    if (unlisted)
        co_await rt::run_blocking([&] {
            tell_list_notice("The new session \"" + *unlisted + "\" was cut short before "
                + (worktree_unmade ? "its worktree was made" : "its first prompt was kept") + ": it is not listed.");
        });
    co_return co_await clear_worktree(note);
}

// True when nothing is left to clear.
rt::Task<bool> clear_worktree(MakingSession const& note)
{
    // A folder that was there before is not Tolk's.
    if (note.name.empty() || note.pathExisted)
        co_return true;
    auto items = co_await read_index();
    if (!items)
        co_return false;
    auto path = worktree_path(note.project, note.name);
    // A fork's worktree is cleared only while the fork is listed, still
    // waiting for it: once its mark is cleared it went on there.
    bool pending_fork = false;
    for (auto const& item : *items) {
        if (note.forkWorktree && item.sessionId == note.sessionId) {
            pending_fork = item.forkFrom && item.worktreeName == note.name && item.cwd == path;
            continue;
        }
        if (item.cwd == path || (item.worktreeName == note.name && item.projectPath == note.project))
            co_return true; // another session has it
    }
    if (note.forkWorktree && !pending_fork)
        co_return true;
    auto branch = git::worktree_branch(note.name);
    // A git killed while it made the branch leaves its lock, and the name
    // could not be made again.
    if (!note.branchExisted)
        co_await git::clear_dead_branch_lock(note.project, branch);
    // So does one killed before its record named the worktree: the next
    // add would take another record's name.
    co_await git::clear_unwritten_worktree_record(note.project, note.name);
    std::optional<std::string> ours;
    if (note.agentMakes) {
        // Its branch goes only with a worktree it surely left, or alone as
        // below: a branch of that shape may be one the user made since.
        if (!path_exists(path)) {
            // Killed before its folder, the branch its add made first is
            // what is left: git's creation at the noted commit, after the
            // note, never moved, so nothing of the user's goes with it.
            if (note.branchExisted || !co_await branch_made_by_git_then(note.project, branch, note.commit, StartPoint::Head)
                || !co_await branch_made_since(note.project, branch, note.notedAt))
                co_return true;
            ours = branch;
        } else if (!co_await left_by_agent(note.project, path, note.name, note.commit)) {
            co_return true;
        } else if (!note.branchExisted
            && co_await branch_made_by_git_then(note.project, branch, note.commit, StartPoint::Head)) {
            ours = branch;
        }
    } else {
        if (!note.branchExisted && co_await branch_made_by_git_then(note.project, branch, note.commit, StartPoint::Commit))
            ours = branch;
        if (!path_exists(path) && !ours)
            co_return true;
    }
    auto removed = co_await git::remove_worktree(note.project, path, ours);
    if (!removed) {
        std::fprintf(stderr, "[worktree] could not clear the half-made worktree %s: %s\n", path.c_str(),
            removed.error().chain().c_str());
        co_return false;
    }
    std::fprintf(stderr, "[worktree] cleared the half-made worktree %s\n", path.c_str());
    co_return true;
}

} // namespace

void NewSessionNote::done()
{
    if (!m_fd)
        return;
    // Unlinked under the lock: a sweep that opened it meanwhile finds it gone.
    ::unlink(m_path.c_str());
    m_fd.reset();
}

namespace {

rt::Task<Result<NewSessionNote>> write_note(MakingSession note, std::optional<std::string> worktree_name,
    std::optional<std::string> commit)
{
    if (auto ok = check_session_id(note.sessionId); !ok)
        co_return std::move(ok).error();
    auto dir = co_await app_subdir(NOTES_FOLDER);
    if (!dir)
        co_return std::move(dir).error();
    auto const& project = note.project;
    if (worktree_name && commit) {
        std::vector<std::string> args { "rev-parse", "--verify", "-q", "refs/heads/" + git::worktree_branch(*worktree_name) };
        // Awaited apart: g++ 12 miscompiles a co_await inside a braced initializer.
        bool branch_existed = (co_await git::git(project, args)).has_value();
        note.name = *worktree_name;
        note.commit = *commit;
        note.branchExisted = branch_existed;
        note.pathExisted = path_exists(worktree_path(project, *worktree_name));
    }
    auto const& session_id = note.sessionId;
    auto path = *dir / (session_id + ".json");
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno == EEXIST) {
        // Left by a start of this id that a kill cut short: cleared first.
        co_await clear_half_made_sessions();
        fd = Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    }
    if (!fd && errno == EEXIST)
        co_return Fail("a session with the id " + session_id + " is being made");
    if (!fd)
        co_return with_cause("could not write " + display_path(path), Fail::os_errno());
    ::flock(fd.get(), LOCK_EX);
    auto written = write_all(fd.get(), json::encode(note));
    if (written && ::fsync(fd.get()) != 0)
        written = Fail::os_errno();
    if (!written) {
        ::unlink(path.c_str());
        co_return with_cause("could not write " + display_path(path), written.error());
    }
    co_return NewSessionNote(std::move(fd), std::move(path));
}

} // namespace

asio::awaitable<Result<NewSessionNote>> note_new_session(std::string session_id, std::string project,
    std::optional<std::string> worktree_name, std::optional<std::string> commit, WorktreeMaker maker)
{
    MakingSession note;
    note.sessionId = std::move(session_id);
    note.project = std::move(project);
    note.agentMakes = maker == WorktreeMaker::Agent;
    co_return co_await write_note(std::move(note), std::move(worktree_name), std::move(commit));
}

asio::awaitable<Result<NewSessionNote>> note_fork_worktree(std::string session_id, std::string project,
    std::string worktree_name, std::string commit, WorktreeMaker maker)
{
    MakingSession note;
    note.sessionId = std::move(session_id);
    note.project = std::move(project);
    note.forkWorktree = true;
    note.agentMakes = maker == WorktreeMaker::Agent;
    co_return co_await write_note(std::move(note), std::move(worktree_name), std::move(commit));
}

namespace {

// How long the ended agents may take to be gone: a killed process is gone at
// once unless the kernel holds it (a hung disk).
constexpr auto AGENTS_GONE_LIMIT = std::chrono::seconds(5);

// What carries the session's id and this home's endpoint in its
// environment (an agent and what it started, spawn_agent marks them) and
// runs under no live back end: its back end was killed.
constexpr char const* MAKING_MARK = "TOLK_MAKING_SESSION";

std::string endpoint_text()
{
    auto path = proto::socket_path();
    return path ? lossy_utf8(path->native()) : std::string();
}

void end_agents_of_killed_maker(std::string const& session_id)
{
    auto endpoint = endpoint_text();
    if (!endpoint.empty())
        endpoint = "TOLK_ENDPOINT=" + endpoint;
    auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(AGENTS_GONE_LIMIT);
    auto ended = rt::proc::kill_unowned_with_env_blocking("TOLK_SESSION_ID=" + session_id, endpoint, limit);
    ended += rt::proc::kill_unowned_with_env_blocking(std::string(MAKING_MARK) + "=" + session_id, endpoint, limit);
    if (ended > 0)
        std::fprintf(stderr, "[worktree] ended %zu %s that a killed Tolk left making the session %s\n", ended,
            ended == 1 ? "process" : "processes", session_id.c_str());
}

} // namespace

git::Env making_marks(std::string const& session_id)
{
    return { { MAKING_MARK, session_id }, { "TOLK_ENDPOINT", endpoint_text() } };
}

asio::awaitable<std::size_t> clear_half_made_sessions()
{
    auto home = co_await get_home_app_dir();
    if (!home)
        co_return 0;
    auto dir = *home / NOTES_FOLDER;
    std::error_code ec;
    std::vector<fs::path> notes;
    for (auto const& entry : fs::directory_iterator(dir, ec))
        if (entry.path().extension() == ".json" && entry.is_regular_file(ec))
            notes.push_back(entry.path());
    std::size_t cleared = 0;
    for (auto const& path : notes) {
        Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        // Held: its maker still runs.
        if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        auto note = read_json_blocking<MakingSession>(path);
        if (struct stat st {}; note && ::fstat(fd.get(), &st) == 0)
            note->notedAt = st.st_mtim.tv_sec;
        // Its maker is gone, but the agent it started may not be (claude
        // still making the worktree, with its git): ended first, so nothing
        // writes there while what is half-made is decided and cleared. The
        // session's claim says no other back end runs it meanwhile; while
        // one does, the note waits for a later start.
        SessionClaim claim;
        if (note && check_session_id(note->sessionId)) {
            auto const& id = note->sessionId;
            auto claimed = co_await rt::run_blocking([&id] { return claim_session(id); });
            if (!claimed && co_await rt::run_blocking([&id] { return session_claimed_elsewhere(id); }))
                continue;
            if (claimed)
                claim = std::move(*claimed);
            co_await rt::run_blocking([&id] { end_agents_of_killed_maker(id); });
        }
        // A note that does not read stands for nothing Tolk can clear.
        if (!note || co_await clear_one(*note)) {
            ::unlink(path.c_str());
            cleared += note.has_value();
        }
    }
    co_return cleared;
}

} // namespace tolk::store
