#include "base/fd.h"
#include "base/ids.h"
#include "base/utf8.h"
#include "git/git.h"
#include "git/lines.h"
#include "rt/async.h"

#include <cerrno>
#include <fcntl.h>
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

// Exclusive create: the name is fresh, and an entry already there (a link
// planted in the shared temporary directory) must not be written through.
bool copy_file_bytes(fs::path const& from, fs::path const& to)
{
    Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in)
        return false;
    Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!out)
        return false;
    // git trusts an entry's cached stat data only when the entry is older
    // than the index file; a change made in the same clock tick as the last
    // index write is caught by comparing content. A copy stamped "now" would
    // make such entries look settled, and the snapshot would miss the change:
    // the copy keeps the real index's times.
    struct stat times;
    bool ok = ::fstat(in.get(), &times) == 0;
    char buffer[COPY_CHUNK];
    while (ok) {
        auto n = ::read(in.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        ok = bool(write_all(out.get(), std::string_view(buffer, std::size_t(n))));
    }
    if (ok) {
        struct timespec const stamps[2] = { times.st_atim, times.st_mtim };
        ok = ::futimens(out.get(), stamps) == 0;
    }
    in.reset();
    out.reset();
    // A half-written index would fail git outright; without one git
    // starts from an empty index instead.
    if (!ok)
        ::unlink(to.c_str());
    return ok;
}

} // namespace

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

// The temporary index holding everything in the working tree.
Task<bool> fill_snapshot_index(fs::path dir, fs::path temp_index)
{
    if (auto real = co_await real_index_path(dir)) {
        // Starting from the real index keeps tracked-but-ignored files and
        // the cached stat data, so only changed files are rehashed. A failed
        // copy only makes git start from an empty index.
        co_await rt::run_blocking([&] { return copy_file_bytes(*real, temp_index); });
    }
    auto index = temp_index.string();
    if (!is_valid_utf8(index))
        co_return false;
    auto added = co_await git_with_index(dir, index, argv("add", "-A"));
    co_return added.has_value();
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
Task<std::optional<std::string>> read_on_index(fs::path dir, std::string index, std::vector<std::string> args)
{
    Env env;
    env.emplace_back("GIT_INDEX_FILE", std::move(index));
    env.emplace_back("GIT_OPTIONAL_LOCKS", "0");
    auto out = co_await query(std::move(dir), std::move(args), std::move(env));
    if (!out)
        co_return std::nullopt;
    co_return std::move(out).value();
}

} // namespace

Task<std::optional<std::string>> write_snapshot(fs::path dir, fs::path temp_index)
{
    bool filled = co_await fill_snapshot_index(dir, temp_index);
    if (!filled)
        co_return std::nullopt;
    auto written = co_await git_with_index(dir, temp_index.string(), argv("write-tree"));
    co_return tree_of(std::move(written));
}

Task<Snapshot> snapshot_with(fs::path dir, std::vector<std::string> index_query)
{
    auto temp_index = temp_index_path();
    Snapshot out;
    bool filled = co_await fill_snapshot_index(dir, temp_index);
    if (filled) {
        // The query reads the index while its tree is written: on a large
        // tree the two one after the other were half again git's own time.
        auto index = temp_index.string();
        auto queried = rt::spawn_join(read_on_index(dir, index, std::move(index_query)));
        auto written = co_await git_with_index(dir, index, argv("write-tree"));
        out.tree = tree_of(std::move(written));
        out.query = co_await queried.join();
    }
    std::error_code ec;
    fs::remove(temp_index, ec);
    co_return out;
}

Task<std::optional<std::string>> snapshot_tree(fs::path dir)
{
    auto temp_index = temp_index_path();
    auto tree = co_await write_snapshot(std::move(dir), temp_index);
    std::error_code ec;
    fs::remove(temp_index, ec);
    co_return tree;
}

} // namespace tolk::git
