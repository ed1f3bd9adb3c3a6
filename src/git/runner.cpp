#include "git/git.h"
#include "git/lines.h"

#include "base/fd.h"
#include "base/utf8.h"
#include "git/index_key.h"
#include "rt/async.h"
#include "rt/child.h"

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <variant>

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

namespace {

Task<Result<rt::proc::Output>> spawn(fs::path cwd, std::vector<std::string> args, Env env, std::optional<std::string> input)
{
    auto program = git_program();
    if (!program)
        co_return std::move(program).error();
    rt::proc::Options options;
    options.program = std::move(*program);
    options.args = std::move(args);
    options.env_set = std::move(env);
    options.cwd = cwd.string();
    // git may ask for credentials or an editor on stdin; it must read
    // end-of-file, not the application's own input.
    options.stdin_mode = input ? rt::proc::Stdio::Pipe : rt::proc::Stdio::Null;
    std::string bytes;
    if (input)
        bytes = std::move(*input);
    auto out = co_await rt::proc::output(std::move(options), std::move(bytes));
    if (!out) {
        // The operating system's description alone, not our start context.
        Fail const& fail = out.error();
        if (fail.os_error() != 0)
            co_return Fail::os(fail.os_error());
        co_return Fail(fail.messages().empty() ? fail.text() : fail.messages().front());
    }
    co_return std::move(out).value();
}

Result<std::string> text_of(Result<rt::proc::Output> out, std::string const& fallback)
{
    if (!out)
        return std::move(out).error();
    if (!out->status.success())
        return Fail(stderr_or(*out, [&] { return fallback; }));
    return lossy_utf8(out->out);
}

std::vector<std::string> with_query_options(std::vector<std::string> args)
{
    std::vector<std::string> out(std::begin(QUERY_OPTIONS), std::end(QUERY_OPTIONS));
    out.insert(out.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
    return out;
}

// The subcommands of ours that hash working-tree files, and so run a clean
// filter (status compares a file whose stat data changed by its content).
bool reads_working_tree(std::vector<std::string> const& args)
{
    for (auto const& arg : args) {
        if (arg.starts_with("-"))
            continue;
        return arg == "status" || arg == "add" || arg == "diff" || arg == "ls-files" || arg == "update-index";
    }
    return false;
}

constexpr std::string_view FILTER_KEYS[] = { "clean", "smudge", "process" };

std::optional<std::uint32_t> inherited_config_count()
{
    char const* count = ::getenv("GIT_CONFIG_COUNT");
    return count && *count ? parse_count(count) : std::optional<std::uint32_t>(0);
}

} // namespace

Env repository_filter_overrides(std::string_view listing)
{
    struct Filter {
        std::unordered_map<std::string, std::string> users; // the last value outside the repository
        std::vector<std::string> repository;                 // keys the repository sets
    };
    std::vector<std::pair<std::string, Filter>> filters;
    auto filter = [&](std::string_view name) -> Filter& {
        for (auto& f : filters)
            if (f.first == name)
                return f.second;
        return filters.emplace_back(std::string(name), Filter {}).second;
    };
    // Entries "<scope>\0<key>\n<value>\0", or "<scope>\0<key>\0" for a key
    // without a value.
    while (!listing.empty()) {
        auto nul = listing.find('\0');
        if (nul == std::string_view::npos)
            break;
        auto scope = listing.substr(0, nul);
        listing.remove_prefix(nul + 1);
        nul = listing.find('\0');
        auto entry = listing.substr(0, nul);
        listing.remove_prefix(nul == std::string_view::npos ? listing.size() : nul + 1);
        auto lf = entry.find('\n');
        auto key = entry.substr(0, lf);
        std::string value = lf == std::string_view::npos ? "true" : std::string(entry.substr(lf + 1));
        // filter.<name>.<key>: the name may hold dots.
        auto first = key.find('.');
        auto last = key.rfind('.');
        if (first == std::string_view::npos || last <= first)
            continue;
        auto name = key.substr(first + 1, last - first - 1);
        auto var = std::string(key.substr(last + 1));
        if (var != "required" && std::find(std::begin(FILTER_KEYS), std::end(FILTER_KEYS), var) == std::end(FILTER_KEYS))
            continue;
        auto& f = filter(name);
        if (scope == "local" || scope == "worktree") {
            if (std::find(f.repository.begin(), f.repository.end(), var) == f.repository.end())
                f.repository.push_back(var);
        } else {
            f.users[var] = std::move(value);
        }
    }
    Env out;
    for (auto const& [name, f] : filters) {
        if (f.repository.empty())
            continue;
        auto prefix = "filter." + name + ".";
        bool emptied = false;
        for (auto const& var : f.repository) {
            if (var == "required")
                continue;
            auto user = f.users.find(var);
            // An empty program is no program: git skips the filter.
            out.emplace_back(prefix + var, user == f.users.end() ? std::string() : user->second);
            emptied = emptied || user == f.users.end();
        }
        bool sets_required = std::find(f.repository.begin(), f.repository.end(), "required") != f.repository.end();
        // A required filter without its program would fail the command.
        if (emptied || sets_required) {
            auto user = f.users.find("required");
            out.emplace_back(prefix + "required", !emptied && user != f.users.end() ? user->second : "false");
        }
    }
    return out;
}

namespace {

// A repository's submodules can be submodules' own; past this depth or
// count the rest are not probed, and the command is kept out of them rather
// than let git run their filters: diff.ignoreSubmodules for status and diff
// (the statuses git runs inside submodules honour it too), and for an add,
// which checks each gitlink of its own tree whatever the config says, a
// pathspec that leaves the unprobed ones out.
constexpr int SUBMODULE_DEPTH = 8;
constexpr std::size_t SUBMODULE_PROBES = 256;

} // namespace

Task<Result<Probed>> probe_filters(fs::path cwd)
{
    auto probe = with_query_options(argv("config", "--show-scope", "-z", "--get-regexp", "^filter\\."));
    auto listed = co_await spawn(std::move(cwd), std::move(probe), env_of("GIT_OPTIONAL_LOCKS", "0"), std::nullopt);
    if (!listed)
        co_return std::move(listed).error();
    // Status 1: no such key anywhere. Anything else (a config git cannot
    // read) fails the query itself as well.
    if (!listed->status.success() && listed->status.exit_code() != 1)
        co_return Probed { std::move(listed).value() };
    co_return Probed { repository_filter_overrides(listed->out) };
}

namespace {

void add_new(Env& into, Env more)
{
    for (auto& [key, value] : more)
        if (std::none_of(into.begin(), into.end(), [&](auto const& kv) { return kv.first == key; }))
            into.emplace_back(std::move(key), std::move(value));
}

// The gitlinks of the indexes lately listed, each with the key of the index
// it was read from: listing a 100,000-file index took a third of a status's
// own time, at every command.
struct ListedGitlinks {
    std::string index;
    IndexKey key;
    std::vector<std::string> paths;
    std::uint64_t used = 0;
};

// Room for a few repositories with all their submodules (probed up to
// SUBMODULE_PROBES each); an entry is a path and a few numbers.
constexpr std::size_t LISTED_INDEXES = 1024;
std::mutex LISTED_MUTEX;
std::vector<ListedGitlinks> LISTED;
std::uint64_t LISTED_USES = 0;

std::optional<std::vector<std::string>> listed_gitlinks(std::string const& index, IndexKey const& key)
{
    std::lock_guard lock(LISTED_MUTEX);
    for (auto& listed : LISTED) {
        if (listed.index == index && listed.key == key) {
            listed.used = ++LISTED_USES;
            return listed.paths;
        }
    }
    return std::nullopt;
}

void remember_gitlinks(std::string index, IndexKey key, std::vector<std::string> paths)
{
    std::lock_guard lock(LISTED_MUTEX);
    ListedGitlinks listed { .index = std::move(index), .key = std::move(key), .paths = std::move(paths), .used = ++LISTED_USES };
    for (auto& old : LISTED) {
        if (old.index == listed.index) {
            old = std::move(listed);
            return;
        }
    }
    if (LISTED.size() >= LISTED_INDEXES)
        LISTED.erase(std::min_element(
            LISTED.begin(), LISTED.end(), [](auto const& a, auto const& b) { return a.used < b.used; }));
    LISTED.push_back(std::move(listed));
}

// Every gitlink path of `ls-files --stage -z` output, a conflicted one once.
std::vector<std::string> gitlinks_in(std::string_view text)
{
    std::vector<std::string> out;
    constexpr std::string_view GITLINK = "160000 ";
    while (!text.empty()) {
        auto nul = text.find('\0');
        auto entry = text.substr(0, nul);
        text.remove_prefix(nul == std::string_view::npos ? text.size() : nul + 1);
        // "<mode> <object> <stage>\t<path>"
        auto tab = entry.find('\t');
        if (!entry.starts_with(GITLINK) || tab == std::string_view::npos)
            continue;
        auto path = entry.substr(tab + 1);
        // A conflicted gitlink stands once a stage.
        if (!out.empty() && out.back() == path)
            continue;
        out.emplace_back(path);
    }
    return out;
}

// The gitlinks the index file `index` holds, read from the file itself
// (an index of 100,000 files listed by git took a fifth of a status's own
// time, in every process's first command); none where git must say.
std::optional<std::vector<std::string>> read_gitlinks(fs::path const& index, std::size_t hash_size, std::optional<IndexKey>& key)
{
    Fd file(::open(index.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    key = index_key_of(file.get(), st);
    if (!key)
        return std::nullopt;
    auto bytes = read_whole(file.get(), std::size_t(st.st_size));
    if (!bytes)
        return std::nullopt;
    return gitlinks_of_index(bytes->view(), hash_size);
}

// The gitlinks of the index of the work tree at `top`: read again only when
// that index is no longer the one they were read from. `hash_size`: the
// repository's object id length, when known.
Task<std::optional<std::vector<std::string>>> gitlinks_of(fs::path top, std::optional<fs::path> index, std::size_t hash_size = 0)
{
    if (!index)
        index = co_await real_index_path(top);
    std::optional<IndexKey> before;
    if (index) {
        before = index_key_at(index->c_str());
        if (before)
            if (auto known = listed_gitlinks(index->string(), *before))
                co_return known;
        if (hash_size) {
            std::optional<IndexKey> read_key;
            auto read = co_await rt::run_blocking([&] { return read_gitlinks(*index, hash_size, read_key); });
            if (read && read_key) {
                remember_gitlinks(index->string(), std::move(*read_key), *read);
                co_return read;
            }
        }
    }
    // Reads the index only: no file is hashed, no filter runs.
    auto listed = co_await spawn(top, with_query_options(argv("ls-files", "--stage", "-z")),
        env_of("GIT_OPTIONAL_LOCKS", "0"), std::nullopt);
    if (!listed || !listed->status.success())
        co_return std::nullopt;
    auto paths = gitlinks_in(listed->out);
    // Kept only when the index stayed the same file throughout the listing.
    if (before && index_key_at(index->c_str()) == before)
        remember_gitlinks(index->string(), std::move(*before), paths);
    co_return paths;
}

// The checked-out submodules of the work tree at `top`, as paths under it:
// every gitlink of its index (mode 160000), whether .gitmodules names it,
// names it under another path or not at all, since git's status recurses
// into each populated one alike. A path that leaves the tree is skipped.
Task<std::vector<fs::path>> submodules_of(fs::path top, std::optional<fs::path> index = std::nullopt, std::size_t hash_size = 0)
{
    std::vector<fs::path> out;
    auto links = co_await gitlinks_of(top, std::move(index), hash_size);
    if (!links)
        co_return out;
    std::error_code ec;
    for (auto const& link : *links) {
        fs::path path(link);
        if (path.empty() || path.is_absolute()
            || std::any_of(path.begin(), path.end(), [](fs::path const& part) { return part == ".."; }))
            continue;
        if (fs::exists(top / path / ".git", ec))
            out.push_back(top / path);
    }
    co_return out;
}

// Subcommands that read only objects and refs, never a working-tree file or
// the index's stat data: no filter can run, so no probe is made for them.
// A diff is one when it compares two revisions.
bool reads_only_objects(std::vector<std::string> const& args)
{
    auto at = std::find_if(args.begin(), args.end(), [](auto const& a) { return !a.starts_with("-"); });
    if (at == args.end())
        return false;
    static constexpr std::string_view OBJECTS_ONLY[] = { "cat-file", "rev-parse", "ls-tree", "for-each-ref", "show-ref",
        "merge-base", "rev-list", "symbolic-ref", "log", "reflog", "config" };
    if (std::find(std::begin(OBJECTS_ONLY), std::end(OBJECTS_ONLY), *at) != std::end(OBJECTS_ONLY))
        return true;
    if (*at != "diff")
        return false;
    int revisions = 0;
    for (auto it = at + 1; it != args.end() && *it != "--"; ++it) {
        if (*it == "--cached" || *it == "--staged" || *it == "--no-index")
            return false;
        if (!it->starts_with("-"))
            ++revisions;
    }
    return revisions >= 2;
}

} // namespace

Task<std::optional<TopAndIndex>> top_and_index(fs::path cwd)
{
    auto out = co_await spawn(cwd,
        with_query_options(argv("rev-parse", "--show-toplevel", "--git-path", "index", "--show-object-format")),
        env_of("GIT_OPTIONAL_LOCKS", "0"), std::nullopt);
    if (!out || !out->status.success())
        co_return std::nullopt;
    std::string_view text = out->out;
    if (std::count(text.begin(), text.end(), '\n') == 3 && text.ends_with('\n')) {
        auto lf = text.find('\n');
        auto lf2 = text.find('\n', lf + 1);
        fs::path index(std::string(text.substr(lf + 1, lf2 - lf - 1)));
        // Relative answers are relative to the directory git ran in.
        if (index.is_relative())
            index = cwd / index;
        auto format = text.substr(lf2 + 1, text.size() - lf2 - 2);
        std::size_t hash_size = format == "sha1" ? 20 : format == "sha256" ? 32 : 0;
        co_return TopAndIndex { .top = fs::path(lossy_utf8(text.substr(0, lf))), .index = std::move(index), .hash_size = hash_size };
    }
    auto top = co_await spawn(cwd, with_query_options(argv("rev-parse", "--show-toplevel")), env_of("GIT_OPTIONAL_LOCKS", "0"),
        std::nullopt);
    if (!top || !top->status.success())
        co_return std::nullopt;
    co_return TopAndIndex { .top = fs::path(std::string(trim(lossy_utf8(top->out)))) };
}

namespace {

// The top directory and its checked-out submodules, from `where`.
struct Found {
    fs::path top;
    std::vector<fs::path> submodules;
};

Task<std::optional<Found>> found_at(std::optional<TopAndIndex> where)
{
    if (!where)
        co_return std::nullopt;
    auto submodules = co_await submodules_of(where->top, std::move(where->index), where->hash_size);
    co_return Found { .top = std::move(where->top), .submodules = std::move(submodules) };
}

// The top repository's overrides `probed` with every checked-out
// submodule's added. `kept_out`: the gitlinks of the top tree left
// unprobed, from its top.
Task<Result<Probed>> with_submodules(Result<Probed> probed, std::optional<Found> found, std::vector<std::string>& kept_out)
{
    if (!probed || std::holds_alternative<rt::proc::Output>(*probed))
        co_return probed;
    Env env = std::get<Env>(std::move(*probed));
    if (!found)
        co_return Probed { std::move(env) };
    fs::path top_dir = std::move(found->top);
    std::vector<std::pair<fs::path, int>> queue;
    for (auto& sub : found->submodules)
        queue.emplace_back(std::move(sub), 1);
    std::size_t probes = 0;
    bool unprobed = false;
    while (!queue.empty()) {
        if (probes == SUBMODULE_PROBES) {
            unprobed = true;
            break;
        }
        auto [dir, depth] = std::move(queue.back());
        queue.pop_back();
        ++probes;
        auto sub = co_await probe_filters(dir);
        // A submodule whose config cannot be read is git's to report when
        // the command reaches it.
        if (sub && std::holds_alternative<Env>(*sub))
            add_new(env, std::get<Env>(std::move(*sub)));
        auto nested = co_await submodules_of(dir);
        if (depth == SUBMODULE_DEPTH && !nested.empty()) {
            unprobed = true;
            break;
        }
        for (auto& n : nested)
            queue.emplace_back(std::move(n), depth + 1);
    }
    if (unprobed)
        env.emplace_back("diff.ignoreSubmodules", "all");
    for (auto const& [dir, depth] : queue)
        if (depth == 1)
            kept_out.push_back(dir.lexically_relative(top_dir).string());
    co_return Probed { std::move(env) };
}

// What a command needs so that none of the repository's own filters runs:
// its config's, and for a command that reads the working tree (which
// recurses into submodules), every checked-out submodule's as well.
Task<Result<Probed>> own_filter_overrides(fs::path cwd, bool reads_files, std::vector<std::string>& kept_out)
{
    if (!reads_files)
        co_return co_await probe_filters(cwd);
    // Beside the config probe, the top directory and the gitlinks of its
    // index (a read of the index file): each step before the command is a
    // process's start.
    auto where = rt::spawn_join([](fs::path cwd) -> Task<std::optional<Found>> {
        auto at = co_await top_and_index(cwd);
        co_return co_await found_at(std::move(at));
    }(cwd));
    auto probed = co_await probe_filters(cwd);
    auto found = co_await where.join();
    co_return co_await with_submodules(std::move(probed), std::move(found), kept_out);
}

// An add of the whole tree ("add -A", our snapshot's) with the gitlinks
// `paths` left out.
void keep_out_of(std::vector<std::string>& args, std::vector<std::string> const& paths)
{
    auto at = std::find_if(args.begin(), args.end(), [](auto const& a) { return !a.starts_with("-"); });
    if (at == args.end() || *at != "add" || std::find(args.begin(), args.end(), "--") != args.end())
        return;
    args.push_back("--");
    args.push_back(":(top)");
    for (auto const& path : paths)
        args.push_back(":(top,literal,exclude)" + path);
}

} // namespace

namespace {

// `args` run with the overrides `probed` (and the gitlinks `kept_out` left
// out of an add).
Task<Result<rt::proc::Output>> run_guarded(fs::path cwd, std::vector<std::string> args, Env env, Result<Probed> probed,
    std::vector<std::string> const& kept_out, std::optional<std::string> input)
{
    if (!probed)
        co_return std::move(probed).error();
    if (auto* failed = std::get_if<rt::proc::Output>(&*probed))
        co_return std::move(*failed);
    auto overrides = std::get<Env>(std::move(*probed));
    if (!overrides.empty()) {
        auto count = inherited_config_count();
        // A count git cannot read fails every command: no override
        // could be added to it, and the query fails as it is.
        if (count) {
            auto n = *count;
            for (auto& [key, value] : overrides) {
                env.emplace_back("GIT_CONFIG_KEY_" + std::to_string(n), std::move(key));
                env.emplace_back("GIT_CONFIG_VALUE_" + std::to_string(n), std::move(value));
                ++n;
            }
            env.emplace_back("GIT_CONFIG_COUNT", std::to_string(n));
        }
    }
    if (!kept_out.empty())
        keep_out_of(args, kept_out);
    auto guarded = with_query_options(std::move(args));
    co_return co_await spawn(std::move(cwd), std::move(guarded), std::move(env), std::move(input));
}

} // namespace

Task<Result<rt::proc::Output>> query_output(fs::path cwd, std::vector<std::string> args, Env env, std::optional<std::string> input)
{
    // Every command of ours: a racy index entry is hashed again by commands
    // that read no file on their face (write-tree on a snapshot's index).
    if (reads_only_objects(args))
        co_return co_await spawn(std::move(cwd), with_query_options(std::move(args)), std::move(env), std::move(input));
    std::vector<std::string> kept_out;
    auto probed = co_await own_filter_overrides(cwd, reads_working_tree(args), kept_out);
    co_return co_await run_guarded(std::move(cwd), std::move(args), std::move(env), std::move(probed), kept_out, std::move(input));
}

Task<std::shared_ptr<FilterGuard const>> filter_guard(rt::JoinHandle<Result<Probed>> probe, std::optional<TopAndIndex> where)
{
    auto found = rt::spawn_join(found_at(std::move(where)));
    // Named, not temporaries in the co_await expressions: g++ 12 may
    // destroy those twice.
    auto guard = std::make_shared<FilterGuard>();
    guard->top = co_await probe.join();
    auto submodules = co_await found.join();
    Result<Probed> top = guard->top;
    guard->tree = co_await with_submodules(std::move(top), std::move(submodules), guard->kept_out);
    co_return guard;
}

Task<Result<rt::proc::Output>> query_output(
    fs::path cwd, std::vector<std::string> args, Env env, FilterGuard const& guard, std::optional<std::string> input)
{
    if (reads_only_objects(args))
        co_return co_await spawn(std::move(cwd), with_query_options(std::move(args)), std::move(env), std::move(input));
    bool reads_files = reads_working_tree(args);
    Result<Probed> probed = reads_files ? guard.tree : guard.top;
    std::vector<std::string> kept_out;
    if (reads_files)
        kept_out = guard.kept_out;
    co_return co_await run_guarded(std::move(cwd), std::move(args), std::move(env), std::move(probed), kept_out, std::move(input));
}

Task<Result<std::string>> query(fs::path cwd, std::vector<std::string> args, Env env)
{
    auto fallback = subcommand_failed(args);
    auto out = co_await query_output(std::move(cwd), std::move(args), std::move(env));
    co_return text_of(std::move(out), fallback);
}

Task<Result<std::string>> exec(fs::path cwd, std::vector<std::string> args, Env env)
{
    auto fallback = subcommand_failed(args);
    auto out = co_await spawn(std::move(cwd), std::move(args), std::move(env), std::nullopt);
    co_return text_of(std::move(out), fallback);
}

Task<std::optional<std::string>> git(fs::path cwd, std::vector<std::string> args)
{
    auto out = co_await query(std::move(cwd), std::move(args), env_of("GIT_OPTIONAL_LOCKS", "0"));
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

namespace {

Task<std::optional<std::string>> with_index(fs::path cwd, std::string index, std::vector<std::string> args, FilterGuard const* guard)
{
    auto shown = joined(args);
    auto fallback = subcommand_failed(args);
    auto env = env_of("GIT_INDEX_FILE", std::move(index));
    Result<rt::proc::Output> run = Fail("not run");
    if (guard)
        run = co_await query_output(std::move(cwd), std::move(args), std::move(env), *guard);
    else
        run = co_await query_output(std::move(cwd), std::move(args), std::move(env));
    auto out = text_of(std::move(run), fallback);
    if (!out) {
        auto line = "[snapshot err] git " + shown + ": " + out.error().text() + "\n";
        std::fputs(line.c_str(), stderr);
        co_return std::nullopt;
    }
    co_return std::move(out).value();
}

} // namespace

Task<std::optional<std::string>> git_with_index(fs::path cwd, std::string index, std::vector<std::string> args)
{
    co_return co_await with_index(std::move(cwd), std::move(index), std::move(args), nullptr);
}

Task<std::optional<std::string>> git_with_index(fs::path cwd, std::string index, std::vector<std::string> args, FilterGuard const& guard)
{
    co_return co_await with_index(std::move(cwd), std::move(index), std::move(args), &guard);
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

std::optional<std::uint64_t> parse_size(std::string_view text)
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
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<std::uint32_t> parse_count(std::string_view text)
{
    auto value = parse_size(text);
    if (!value || *value > UINT32_MAX)
        return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

} // namespace tolk::git
