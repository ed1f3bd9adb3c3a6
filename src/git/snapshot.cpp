#include "base/fd.h"
#include "base/ids.h"
#include "base/utf8.h"
#include "git/git.h"
#include "git/index_key.h"
#include "git/lines.h"
#include "rt/async.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolk::git {

namespace {

// The copy's read size: one stack buffer, a few reads for a large index.
constexpr std::size_t COPY_CHUNK = 64 * 1024;

fs::path temp_index_path()
{
    std::error_code ec;
    auto dir = fs::temp_directory_path(ec);
    if (ec)
        dir = "/tmp";
    return fs::absolute(dir, ec) / ("tolk-index-" + uuid_v7());
}

// The bytes of `from` (read by offset: a kept index is copied by several
// snapshots at once) into a new file at `to`, stamped with `times`.
// Exclusive create: the name is fresh, and an entry already there (a link
// planted in the shared temporary directory) must not be written through.
bool copy_index_into(int from, struct stat const& times, int out)
{
    bool ok = true;
    off_t at = 0;
    // In the kernel where it can; a plain copy where it cannot.
    bool in_kernel = true;
    char buffer[COPY_CHUNK];
    while (ok) {
        ssize_t n;
        if (in_kernel) {
            n = ::copy_file_range(from, &at, out, nullptr, std::size_t(1) << 30, 0);
            if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) && at == 0) {
                in_kernel = false;
                continue;
            }
        } else {
            n = ::pread(from, buffer, sizeof buffer, at);
            if (n > 0) {
                ok = bool(write_all(out, std::string_view(buffer, std::size_t(n))));
                at += n;
            }
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = ok && n == 0;
            break;
        }
    }
    // git trusts an entry's cached stat data only when the entry is older
    // than the index file; a change made in the same clock tick as the last
    // index write is caught by comparing content. A copy stamped "now" would
    // make such entries look settled, and the snapshot would miss the change:
    // the copy keeps the source's times.
    if (ok) {
        struct timespec const stamps[2] = { times.st_atim, times.st_mtim };
        ok = ::futimens(out, stamps) == 0;
    }
    return ok;
}

bool copy_index_bytes(int from, struct stat const& times, fs::path const& to)
{
    Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!out)
        return false;
    bool ok = copy_index_into(from, times, out.get());
    out.reset();
    // A half-written index would fail git outright; without one git
    // starts from an empty index instead.
    if (!ok)
        ::unlink(to.c_str());
    return ok;
}

// The last snapshot's index of a few repositories, kept for the next one:
// `git add -A` on a copy of the real index hashes again every file changed
// since the user last staged (on 100,000 files with 10,000 changed, most of
// a snapshot's time), and on the last snapshot's index only what changed
// since. Each is an unlinked file held open, so nothing is left behind.
// It stands for the real index it started from (`real`, `key`); from it
// a snapshot gives what one from the real index gives, except for a path
// one of the two indexes holds and the other does not that is ignored now,
// which each snapshot made from it checks (same_as_fresh), and except after
// a change of the attributes that say how a file's content is stored.
struct Kept {
    std::string real;
    IndexKey key;
    std::shared_ptr<Fd> file;
    struct stat times {};
    std::uint64_t used = 0;
};

constexpr std::size_t KEPT_REPOSITORIES = 4;
std::mutex KEPT_MUTEX;
std::vector<Kept> KEPT;
std::uint64_t KEPT_USES = 0;

// The same on disk, one file a repository, named by the real index's path
// and key (`<path hash>-<key hash>.index`): a file of the name stands for
// that very real index, as an entry of KEPT does. Written whole and renamed
// into place; never given to git itself, only copied.
constexpr std::size_t KEPT_FILES = 8;
std::mutex KEPT_FOLDER_MUTEX;
std::function<std::optional<fs::path>()> KEPT_FOLDER_SOURCE;
std::optional<fs::path> KEPT_FOLDER;

std::optional<fs::path> kept_folder()
{
    std::lock_guard lock(KEPT_FOLDER_MUTEX);
    if (!KEPT_FOLDER && KEPT_FOLDER_SOURCE)
        KEPT_FOLDER = KEPT_FOLDER_SOURCE();
    return KEPT_FOLDER;
}

// FNV-1a, twice over with two bases: a name, not a defence (whoever can
// write the folder can write any file of the home).
std::string name_hash(std::string_view bytes)
{
    std::uint64_t a = 0xcbf29ce484222325ull, b = 0x84222325cbf29ce4ull;
    for (unsigned char c : bytes) {
        a = (a ^ c) * 0x100000001b3ull;
        b = (b ^ c) * 0x100000001b3ull;
    }
    char text[33];
    std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(a), static_cast<unsigned long long>(b));
    return text;
}

std::string kept_stem(std::string const& real)
{
    return name_hash(real) + "-";
}

std::string kept_name(std::string const& real, IndexKey const& key)
{
    std::string bytes = real;
    bytes.push_back('\0');
    for (auto n : key.stat)
        bytes.append(std::to_string(n)).push_back(' ');
    bytes += key.tail;
    return kept_stem(real) + name_hash(bytes) + ".index";
}

constexpr std::string_view KEPT_SUFFIX = ".index";

// Our kept files in `folder` (none of another name is touched), each with
// its modification time.
std::vector<std::pair<fs::path, fs::file_time_type>> kept_files(fs::path const& folder)
{
    std::vector<std::pair<fs::path, fs::file_time_type>> out;
    std::error_code ec;
    for (auto const& entry : fs::directory_iterator(folder, ec)) {
        auto name = entry.path().filename().native();
        if (name.size() != 65 + KEPT_SUFFIX.size() || name[32] != '-' || !name.ends_with(KEPT_SUFFIX)
            || !entry.is_regular_file(ec) || entry.is_symlink(ec))
            continue;
        out.emplace_back(entry.path(), entry.last_write_time(ec));
    }
    return out;
}

// The kept file for `real` as it is now, open; none when there is none.
Fd kept_file_for(std::string const& real, IndexKey const& key, struct stat& st)
{
    auto folder = kept_folder();
    if (!folder)
        return Fd();
    Fd file(::open((*folder / kept_name(real, key)).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return Fd();
    return file;
}

// Every kept file of `real` but `except`.
void remove_kept_files(fs::path const& folder, std::string const& real, fs::path const& except)
{
    auto stem = kept_stem(real);
    std::error_code ec;
    for (auto const& [path, time] : kept_files(folder))
        if (path.filename().native().starts_with(stem) && path != except)
            fs::remove(path, ec);
}

// The snapshot's index `kept` written out as the file for its real index,
// the others of that repository removed, and the oldest beyond KEPT_FILES.
void write_kept_file(Kept const& kept)
{
    auto folder = kept_folder();
    if (!folder)
        return;
    auto target = *folder / kept_name(kept.real, kept.key);
    // The temporaries' form the home's start-up sweep removes after a kill.
    auto temp = *folder / ("." + target.filename().native() + "." + uuid_v4() + ".tmp");
    Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out)
        return;
    ::flock(out.get(), LOCK_EX);
    bool ok = copy_index_into(kept.file->get(), kept.times, out.get());
    out.reset();
    if (!ok || ::rename(temp.c_str(), target.c_str()) != 0) {
        ::unlink(temp.c_str());
        return;
    }
    remove_kept_files(*folder, kept.real, target);
    auto files = kept_files(*folder);
    if (files.size() > KEPT_FILES) {
        std::sort(files.begin(), files.end(), [](auto const& a, auto const& b) { return a.second > b.second; });
        std::error_code ec;
        for (std::size_t i = KEPT_FILES; i < files.size(); ++i)
            if (files[i].first != target)
                fs::remove(files[i].first, ec);
    }
}

std::optional<Kept> kept_for(std::string const& real, IndexKey const& key)
{
    std::lock_guard lock(KEPT_MUTEX);
    for (auto& kept : KEPT) {
        if (kept.real != real)
            continue;
        if (!(kept.key == key))
            return std::nullopt;
        kept.used = ++KEPT_USES;
        return kept;
    }
    return std::nullopt;
}

// The snapshot's index at `temp_index`, whose name goes with this call, as
// the one to start from next time; on disk too when `write_out`.
void keep(std::string real, IndexKey key, fs::path const& temp_index, std::size_t hash_size, bool write_out)
{
    auto file = std::make_shared<Fd>(::open(temp_index.c_str(), O_RDONLY | O_CLOEXEC));
    Kept kept { .real = std::move(real), .key = std::move(key), .file = file };
    if (!*file || ::fstat(file->get(), &kept.times) != 0 || !S_ISREG(kept.times.st_mode) || hash_size == 0)
        return;
    // Its copies carry a time that leaves unsettled what changed in the
    // second it was written (settled_before).
    auto bytes = read_whole(file->get(), std::size_t(kept.times.st_size));
    if (!bytes)
        return;
    auto before = settled_before(bytes->view(), hash_size, kept.times.st_mtim.tv_sec);
    if (!before)
        return;
    if (*before < kept.times.st_mtim.tv_sec || kept.times.st_mtim.tv_nsec != 0)
        kept.times.st_mtim = { .tv_sec = time_t(std::min<std::int64_t>(*before, kept.times.st_mtim.tv_sec)), .tv_nsec = 0 };
    if (write_out)
        write_kept_file(kept);
    std::lock_guard lock(KEPT_MUTEX);
    kept.used = ++KEPT_USES;
    for (auto& old : KEPT) {
        if (old.real == kept.real) {
            old = std::move(kept);
            return;
        }
    }
    if (KEPT.size() >= KEPT_REPOSITORIES)
        KEPT.erase(std::min_element(KEPT.begin(), KEPT.end(), [](Kept const& a, Kept const& b) { return a.used < b.used; }));
    KEPT.push_back(std::move(kept));
}

void forget(std::string const& real)
{
    {
        std::lock_guard lock(KEPT_MUTEX);
        std::erase_if(KEPT, [&](Kept const& kept) { return kept.real == real; });
    }
    if (auto folder = kept_folder())
        remove_kept_files(*folder, real, {});
}

} // namespace

std::optional<IndexKey> index_key_of(int fd, struct stat const& st)
{
    // A SHA-256 repository's checksum is 32 bytes, a SHA-1 one's 20.
    constexpr off_t TAIL = 32;
    if (st.st_size < TAIL)
        return std::nullopt;
    IndexKey key;
    key.stat = { std::int64_t(st.st_dev), std::int64_t(st.st_ino), std::int64_t(st.st_size), st.st_mtim.tv_sec,
        st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec };
    key.tail.resize(TAIL);
    if (::pread(fd, key.tail.data(), TAIL, st.st_size - TAIL) != TAIL)
        return std::nullopt;
    return key;
}

std::optional<IndexKey> index_key_at(char const* path)
{
    Fd file(::open(path, O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return index_key_of(file.get(), st);
}

Task<std::optional<fs::path>> real_index_path(fs::path dir)
{
    auto out = co_await git(dir, argv("rev-parse", "--git-path", "index"));
    if (!out)
        co_return std::nullopt;
    // Relative answers are relative to the directory git ran in.
    fs::path path(std::string(trim(*out)));
    if (path.is_relative())
        path = dir / path;
    std::error_code ec;
    if (!fs::exists(path, ec))
        co_return std::nullopt;
    co_return path;
}

namespace {

// Whether git's stat data tells every change to a file apart in this
// repository: not where core.trustctime is off or core.checkStat minimal
// (a file rewritten to its old size with its old time looks unchanged).
// A kept index settled a changed file when it was made; from the real
// index git hashes it again each time, so without that trust a kept index
// could take a later such rewrite for the content it had then.
Task<bool> stat_data_trusted(fs::path dir)
{
    Env env;
    env.emplace_back("GIT_OPTIONAL_LOCKS", "0");
    auto out = co_await query_output(std::move(dir), argv("config", "-z", "--get-regexp", "^core\\.(trustctime|checkstat)$"), std::move(env));
    if (!out)
        co_return false;
    // Status 1: neither is set.
    if (out->status.exit_code() == 1)
        co_return true;
    if (!out->status.success())
        co_return false;
    auto lower = [](std::string_view text) {
        std::string out(text);
        for (auto& c : out)
            if (c >= 'A' && c <= 'Z')
                c = char(c - 'A' + 'a');
        return out;
    };
    bool ctime = true, full = true;
    std::string_view text = out->out;
    // "<key>\n<value>\0", or "<key>\0" without a value; the last one counts.
    while (!text.empty()) {
        auto nul = text.find('\0');
        auto entry = text.substr(0, nul);
        text.remove_prefix(nul == std::string_view::npos ? text.size() : nul + 1);
        auto lf = entry.find('\n');
        auto key = lower(entry.substr(0, lf));
        std::optional<std::string> value;
        if (lf != std::string_view::npos)
            value = lower(entry.substr(lf + 1));
        if (key == "core.trustctime")
            ctime = !value || *value == "true" || *value == "yes" || *value == "on" || *value == "1";
        else if (key == "core.checkstat")
            full = value && *value == "default";
    }
    co_return ctime && full;
}

// How a snapshot's index was filled.
struct Filled {
    bool added = false;
    std::optional<fs::path> real;
    std::optional<IndexKey> key; // of the real index it stands for
    bool from_kept = false;
    bool kept_on_disk = false; // a file for this real index is there
    std::size_t hash_size = 0;
    std::string added_lines; // what `git add -A -v` printed, from a kept index
    std::optional<fs::path> top;
    std::shared_ptr<FilterGuard const> guard; // for every command on this snapshot
};

// The temporary index holding everything in the working tree: from the
// index kept for this repository while the real one is unchanged (when
// `may_reuse`), else from a copy of the real one.
Task<Filled> fill_snapshot_index(fs::path dir, fs::path temp_index, bool may_reuse)
{
    Filled out;
    std::optional<rt::JoinHandle<bool>> trusted;
    if (may_reuse)
        trusted.emplace(rt::spawn_join(stat_data_trusted(dir)));
    // The filter probe the add, the write of the tree and the query share,
    // and its read of the index's gitlinks beside the index's copy: in a
    // process that has just started, each step before the add is a start
    // of git.
    auto probe = rt::spawn_join(probe_filters(dir));
    auto where = co_await top_and_index(dir);
    auto guard = rt::spawn_join(filter_guard(std::move(probe), where));
    if (trusted)
        may_reuse = co_await trusted->join();
    if (where)
        out.top = where->top;
    if (where && where->index) {
        out.real = where->index;
        out.hash_size = where->hash_size;
    }
    if (out.real) {
        // Starting from the real index keeps tracked-but-ignored files and
        // the cached stat data, so only changed files are rehashed. A failed
        // copy only makes git start from an empty index.
        co_await rt::run_blocking([&] {
            Fd real(::open(out.real->c_str(), O_RDONLY | O_CLOEXEC));
            struct stat st {};
            if (!real || ::fstat(real.get(), &st) != 0)
                return;
            out.key = index_key_of(real.get(), st);
            if (may_reuse && out.key) {
                struct stat on_disk {};
                Fd file = kept_file_for(out.real->string(), *out.key, on_disk);
                out.kept_on_disk = bool(file);
                auto kept = kept_for(out.real->string(), *out.key);
                if (kept) {
                    if (copy_index_bytes(kept->file->get(), kept->times, temp_index)) {
                        out.from_kept = true;
                        return;
                    }
                }
                if (file && copy_index_bytes(file.get(), on_disk, temp_index)) {
                    out.from_kept = true;
                    return;
                }
            }
            copy_index_bytes(real.get(), st, temp_index);
        });
    }
    out.guard = co_await guard.join();
    auto index = temp_index.string();
    if (!is_valid_utf8(index))
        co_return out;
    // From a kept index, what it adds is read (a changed attributes file).
    auto args = argv("add", "-A");
    if (out.from_kept)
        args.push_back("-v");
    auto added = co_await git_with_index(dir, index, std::move(args), *out.guard);
    out.added = added.has_value();
    if (added && out.from_kept)
        out.added_lines = std::move(*added);
    co_return out;
}

std::optional<std::string> tree_of(std::optional<std::string> written)
{
    if (!written)
        return std::nullopt;
    auto tree = trim(*written);
    if (tree.empty())
        return std::nullopt;
    return std::string(tree);
}

// A read of the snapshot's index: its failure (a baseline git has since
// collected) is the caller's to tell, not a snapshot's.
Task<std::optional<std::string>> read_on_index(
    fs::path dir, std::string index, std::vector<std::string> args, std::shared_ptr<FilterGuard const> guard)
{
    Env env;
    env.emplace_back("GIT_INDEX_FILE", std::move(index));
    env.emplace_back("GIT_OPTIONAL_LOCKS", "0");
    auto out = co_await query_output(std::move(dir), std::move(args), std::move(env), *guard);
    if (!out || !out->status.success())
        co_return std::nullopt;
    co_return lossy_utf8(out->out);
}

// The tracked files of an index that the ignore rules now name, as git
// prints them from the top directory (NUL-separated, raw bytes).
Task<std::optional<std::string>> ignored_in(fs::path dir, std::string index, std::shared_ptr<FilterGuard const> guard)
{
    Env env;
    env.emplace_back("GIT_INDEX_FILE", std::move(index));
    env.emplace_back("GIT_OPTIONAL_LOCKS", "0");
    auto out = co_await query_output(std::move(dir),
        argv("ls-files", "-z", "--cached", "--ignored", "--exclude-standard", "--full-name", "--", ":/"), std::move(env), *guard);
    if (!out || !out->status.success())
        co_return std::nullopt;
    co_return std::move(out->out);
}

std::unordered_set<std::string_view> nul_separated(std::string_view text)
{
    std::unordered_set<std::string_view> out;
    while (!text.empty()) {
        auto nul = text.find('\0');
        out.insert(text.substr(0, nul));
        if (nul == std::string_view::npos)
            break;
        text.remove_prefix(nul + 1);
    }
    return out;
}

// Whether a snapshot's index made from a kept one holds what one made from
// the real index would. Both start from the real index's entries; they can
// differ only in a path one holds and the other lacks: an untracked file
// added then (a fresh one leaves it out once it is ignored) or a tracked
// file removed then (a fresh one keeps it, ignored or not, once it is back).
// So: every path of the kept side the ignore rules name is one the real
// index holds too, and every one the real index holds that the kept side
// lacks is not in the working tree. A changed attributes file (how content
// is stored) also starts over.
Task<bool> same_as_fresh(fs::path dir, fs::path real, std::string index, std::string added_lines, std::shared_ptr<FilterGuard const> guard)
{
    constexpr std::string_view ATTRIBUTES = ".gitattributes'\n";
    if (added_lines.find(ATTRIBUTES) != std::string::npos)
        co_return false;
    auto from_kept = rt::spawn_join(ignored_in(dir, std::move(index), guard));
    auto from_real = co_await ignored_in(dir, real.string(), guard);
    auto kept_text = co_await from_kept.join();
    if (!from_real || !kept_text)
        co_return false;
    auto in_real = nul_separated(*from_real);
    auto in_kept = nul_separated(*kept_text);
    for (auto path : in_kept)
        if (!in_real.contains(path))
            co_return false;
    std::vector<std::string_view> lacking;
    for (auto path : in_real)
        if (!in_kept.contains(path))
            lacking.push_back(path);
    if (lacking.empty())
        co_return true;
    auto top = co_await git_line(dir, argv("rev-parse", "--show-toplevel"));
    if (!top)
        co_return false;
    co_return co_await rt::run_blocking([&] {
        for (auto path : lacking) {
            struct stat st;
            auto file = fs::path(*top) / fs::path(std::string(path));
            if (::lstat(file.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR))
                return false;
        }
        return true;
    });
}

// From a copy of the real index, every blob the tree names is one the add
// has just written (or freshened) or one the real index holds, which no gc
// prunes: git's check of each, some 40% of the write at 100,000 files, is
// left out. A tree from a kept index is written as before.
std::vector<std::string> write_tree_args(bool from_kept)
{
    return from_kept ? argv("write-tree") : argv("write-tree", "--missing-ok");
}

// One snapshot attempt; `index_query` empty: none.
Task<Snapshot> snapshot_once(fs::path dir, std::vector<std::string> const& index_query, bool may_reuse, bool& start_over)
{
    start_over = false;
    auto temp_index = temp_index_path();
    Snapshot out;
    auto filled = co_await fill_snapshot_index(dir, temp_index, may_reuse);
    if (filled.added) {
        // The query reads the index while its tree is written: on a large
        // tree the two one after the other were half again git's own time.
        auto index = temp_index.string();
        std::optional<rt::JoinHandle<std::optional<std::string>>> queried;
        if (!index_query.empty())
            queried.emplace(rt::spawn_join(read_on_index(dir, index, index_query, filled.guard)));
        std::optional<rt::JoinHandle<bool>> checked;
        auto added_lines = filled.added_lines;
        if (filled.from_kept)
            checked.emplace(rt::spawn_join(same_as_fresh(dir, *filled.real, index, std::move(filled.added_lines), filled.guard)));
        auto written = co_await git_with_index(dir, index, write_tree_args(filled.from_kept), *filled.guard);
        out.tree = tree_of(std::move(written));
        bool same = true;
        if (checked)
            same = co_await checked->join();
        if (same && out.tree && filled.key) {
            // Kept while the query still reads the index (it only reads).
            // Written out again only when it holds something the file there
            // lacks (an add from it that printed nothing changed no entry).
            bool write_out = !filled.from_kept || !filled.kept_on_disk || !added_lines.empty();
            Filled* from = &filled;
            fs::path const* at = &temp_index;
            co_await rt::run_blocking([from, at, write_out] { keep(from->real->string(), std::move(*from->key), *at, from->hash_size, write_out); });
        }
        if (queried)
            out.query = co_await queried->join();
        out.top = filled.top;
        if (!same) {
            start_over = true;
            out = {};
        }
    } else if (filled.from_kept) {
        start_over = true;
    }
    if (start_over && filled.real)
        forget(filled.real->string());
    std::error_code ec;
    fs::remove(temp_index, ec);
    co_return out;
}

} // namespace

Task<std::optional<std::string>> write_snapshot(fs::path dir, fs::path temp_index)
{
    auto filled = co_await fill_snapshot_index(dir, temp_index, false);
    if (!filled.added)
        co_return std::nullopt;
    auto written = co_await git_with_index(dir, temp_index.string(), write_tree_args(false), *filled.guard);
    co_return tree_of(std::move(written));
}

Task<Snapshot> snapshot_with(fs::path dir, std::vector<std::string> index_query)
{
    bool start_over = false;
    auto out = co_await snapshot_once(dir, index_query, true, start_over);
    if (start_over)
        out = co_await snapshot_once(dir, index_query, false, start_over);
    co_return out;
}

void keep_snapshot_indexes_in(std::function<std::optional<fs::path>()> folder)
{
    std::lock_guard lock(KEPT_FOLDER_MUTEX);
    KEPT_FOLDER_SOURCE = std::move(folder);
    KEPT_FOLDER.reset();
}

Task<std::optional<std::string>> snapshot_tree(fs::path dir)
{
    auto out = co_await snapshot_with(std::move(dir), {});
    co_return std::move(out.tree);
}

} // namespace tolk::git
