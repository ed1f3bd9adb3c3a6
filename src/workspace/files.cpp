/*
 * Lists a project's folders, turns one file into something the viewer can show, and answers fuzzy
 * path searches. A listing is read and sorted on the blocking pool, then git marks its ignored
 * entries. A file is tested as video, then image, then text, and read_file asks the registered
 * callback before it hands out a video's path. Searches share a cache of per-project indexes
 * behind one mutex; it shrinks when a new project overfills it and when a background thread drops
 * idle ones.
 */
#include "workspace/files.h"

#include "base/ascii.h"
#include "base/base64.h"
#include "base/path.h"
#include "base/utf8.h"
#include "git/git.h"
#include "rt/async.h"
#include "rt/child.h"
#include "store/attachments.h"
#include "workspace/docs.h"
#include "workspace/fuzzy.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace tolk::workspace::files {

namespace fs = std::filesystem;

namespace {

// Matched against the whole name, case included, in whatever folder is listed: ".git" is hidden
// while ".gitignore" still shows.
constexpr std::string_view NEVER_LISTED[] = { ".git", ".svn", ".hg", ".DS_Store", "Thumbs.db" };

Fail os_message(int err)
{
    return Fail(std::strerror(err));
}

// Full lower-casing of UTF-8 text through the C library's wide mapping.
std::string unicode_lower(std::string_view s)
{
    // The calling thread must already be in a UTF-8 locale, as sort_entries arranges. ASCII is
    // folded by hand; "É" (C3 89) is decoded with n = 2 and comes out as "é" (C3 A9).
    std::string out;
    out.reserve(s.size());
    std::mbstate_t in_state {};
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out.push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c));
            ++i;
            continue;
        }
        wchar_t wc = 0;
        auto n = std::mbrtowc(&wc, s.data() + i, s.size() - i, &in_state);
        // A broken or cut-off sequence is copied one byte at a time. The state must be reset,
        // since after an error it is unspecified and would spoil the decoding of what follows.
        // Zero is caught too, as adding it to i would never end the loop.
        if (n == std::size_t(-1) || n == std::size_t(-2) || n == 0) {
            out.push_back(char(c));
            ++i;
            in_state = {};
            continue;
        }
        char buf[8];
        std::mbstate_t out_state {};
        auto m = std::wcrtomb(buf, std::towlower(wint_t(wc)), &out_state);
        if (m == std::size_t(-1))
            out.append(s.substr(i, n));
        else
            out.append(buf, m);
        i += n;
    }
    return out;
}

// mbrtowc needs a UTF-8 locale; the process keeps "C" for everything else.
locale_t utf8_locale()
{
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    return loc;
}

Result<std::vector<DirEntry>> read_entries(std::string const& cwd, std::string const& dir)
{
    fs::path where = dir.empty() ? fs::path(cwd) : fs::path(cwd) / dir;
    DIR* d = ::opendir(where.c_str());
    if (!d)
        return os_message(errno);
    std::vector<DirEntry> out;
    for (;;) {
        // readdir returns null both at the end and on failure; only errno tells them apart, so it
        // is cleared before each call.
        errno = 0;
        dirent* e = ::readdir(d);
        if (!e) {
            if (errno != 0) {
                // Saved first because closedir may overwrite errno.
                int err = errno;
                ::closedir(d);
                return os_message(err);
            }
            break;
        }
        std::string_view raw = e->d_name;
        if (raw == "." || raw == "..")
            continue;
        auto name = lossy_utf8(raw);
        if (std::find(std::begin(NEVER_LISTED), std::end(NEVER_LISTED), name) != std::end(NEVER_LISTED))
            continue;
        struct stat st {};
        // The raw name is used, so the lookup works even where the listed name had to be altered
        // to be UTF-8. Flag 0 follows links: a link to a folder counts as a folder, and a dangling
        // one is listed as a file.
        bool is_dir = ::fstatat(::dirfd(d), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
        out.push_back({ .name = name, .path = dir.empty() ? name : dir + "/" + name, .isDir = is_dir, .ignored = false });
    }
    ::closedir(d);
    return out;
}

} // namespace

// Folders come first, then names by their lower-cased form, then by raw bytes, so "README"
// precedes "readme". Keys are built once up front, and indexes are sorted instead of entries so
// that each key stays matched to its entry.
void sort_entries(std::vector<DirEntry>& entries)
{
    // uselocale affects this thread only. It has to be put back, as pool threads go on to run
    // other work.
    auto old = uselocale(utf8_locale());
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
        keys.emplace_back(unicode_lower(entries[i].name), i);
    uselocale(old);
    std::vector<std::size_t> order(entries.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (entries[a].isDir != entries[b].isDir)
            return entries[a].isDir;
        if (keys[a].first != keys[b].first)
            return keys[a].first < keys[b].first;
        return entries[a].name < entries[b].name;
    });
    std::vector<DirEntry> sorted;
    sorted.reserve(entries.size());
    for (auto i : order)
        sorted.push_back(std::move(entries[i]));
    entries = std::move(sorted);
}

// The caller's vector is held by reference across the wait for git, so it must outlive this
// coroutine and stay unchanged meanwhile. If git gives no usable answer the flags keep their
// values, which read_entries set to false.
asio::awaitable<void> mark_ignored(std::string cwd, std::vector<DirEntry>& entries)
{
    // check-ignore reads its paths as pathspecs and refuses literal ones: a
    // file named ":(glob)x" ended the whole answer ("magic not supported")
    // and ":x" was taken for "x". Behind "./" a name is only a name.
    std::string input;
    for (auto const& e : entries) {
        input += "./";
        input += e.path;
        input.push_back('\0');
    }
    std::vector<std::string> args { "check-ignore", "--stdin", "-z" };
    git::Env env;
    env.emplace_back("GIT_OPTIONAL_LOCKS", "0");
    auto ran = co_await git::query_output(cwd, std::move(args), std::move(env), std::move(input));
    if (!ran || !is_valid_utf8(ran->out))
        co_return;
    // The views point into ran->out, which has to stay alive and unmodified until the flags are
    // set.
    std::unordered_set<std::string_view> ignored;
    std::string_view out = ran->out;
    std::size_t i = 0;
    // For "./build\0./a.o\0" the first NUL is at 7, giving "build", and the next path starts at 8.
    // A last piece without a NUL runs to the end.
    while (i < out.size()) {
        auto j = out.find('\0', i);
        if (j == std::string_view::npos)
            j = out.size();
        auto path = out.substr(i, j - i);
        if (path.starts_with("./"))
            path.remove_prefix(2);
        if (!path.empty())
            ignored.insert(path);
        i = j + 1;
    }
    for (auto& e : entries)
        e.ignored = ignored.contains(e.path);
}

asio::awaitable<Result<std::vector<DirEntry>>> list_dir(std::string cwd, std::string dir)
{
    // Capturing by reference works because the parameters live in the coroutine frame, which stays
    // suspended until the pool is done.
    auto listed = co_await rt::run_blocking([&] {
        auto r = read_entries(cwd, dir);
        if (r)
            sort_entries(*r);
        return r;
    });
    if (!listed || listed->empty())
        co_return listed;
    co_await mark_ignored(cwd, *listed);
    co_return listed;
}


std::optional<std::string> viewable_image(std::string_view path)
{
    if (ascii_lower(path_extension(path)) == "svg")
        return std::string("image/svg+xml");
    auto mime = store::attachments::image_mime(path);
    if (!mime)
        return std::nullopt;
    return std::string(*mime);
}

bool is_video(std::string_view path)
{
    auto e = ascii_lower(path_extension(path));
    return e == "mp4" || e == "m4v" || e == "mov" || e == "webm";
}

// Looks for a NUL byte in the first BINARY_SNIFF bytes. A file that can't be opened, or is empty,
// gives false; a read error leaves the verdict to the bytes already read.
bool looks_binary(std::string const& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[BINARY_SNIFF];
    std::size_t have = 0;
    while (have < sizeof buf) {
        auto n = ::read(fd, buf + have, sizeof buf - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        have += std::size_t(n);
    }
    ::close(fd);
    return std::memchr(buf, 0, have) != nullptr;
}

Result<FileBody> read_body(std::string const& path)
{
    std::error_code ec;
    // Video is judged by the link's target, so "notes.txt" pointing at "clip.mp4" is a video. If
    // the path can't be resolved, the read below reports the failure.
    auto canonical = fs::canonical(path, ec);
    if (!ec && is_video(canonical.native())) {
        auto text = lossy_utf8(canonical.native());
        // Called only for its failure; the length is dropped. It tests the converted text because
        // that is the path handed on.
        TRY(docs::file_len(text));
        return FileBody(VideoBody { text });
    }
    auto mime = viewable_image(path);
    auto cap = mime ? store::attachments::IMAGE_LIMIT : TEXT_CAP;
    auto bytes = docs::read_file_capped(path, cap);
    if (!bytes) {
        // The failure is recognised by its exact text, so it must reach here with no context
        // added. An oversized file with an early NUL is then reported as not text rather than too
        // large.
        if (bytes.error().text() == docs::TOO_LARGE && !mime && looks_binary(path))
            return Fail(std::string(NOT_TEXT));
        return std::move(bytes).error();
    }
    if (mime)
        return FileBody(ImageBody { "data:" + *mime + ";base64," + base64_encode(*bytes) });
    if (!is_valid_utf8(*bytes))
        return Fail(std::string(NOT_TEXT));
    return FileBody(TextBody { std::move(*bytes) });
}

namespace {
// Guards ALLOW, which can be replaced while reads are under way.
std::mutex ALLOW_MUTEX;
AllowLocalFile ALLOW;
}

void set_allow_local_file(AllowLocalFile allow)
{
    std::lock_guard lock(ALLOW_MUTEX);
    ALLOW = std::move(allow);
}

asio::awaitable<Result<FileBody>> read_file(std::string path)
{
    auto body = co_await rt::run_blocking([&] { return read_body(path); });
    if (!body)
        co_return body;
    if (auto const* video = std::get_if<VideoBody>(&*body)) {
        // Copied under the lock and called outside it, so a slow callback doesn't hold up others,
        // and one that calls set_allow_local_file doesn't deadlock.
        AllowLocalFile allow;
        {
            std::lock_guard lock(ALLOW_MUTEX);
            allow = ALLOW;
        }
        if (allow) {
            auto allowed = allow(video->path);
            if (!allowed)
                co_return Fail(allowed.error().text());
        }
    }
    co_return body;
}

// ---- fuzzy search cache ----

namespace {

// last_use is renewed by index_for alone. Removing an entry drops just the cache's share of the
// handle, so a search still holding it can finish.
struct Cached {
    IndexHandle handle;
    std::chrono::steady_clock::time_point last_use;
};

struct Indexes {
    std::mutex mutex;
    std::unordered_map<std::string, Cached> map;
};

void reaper_loop();

// The cache is allocated once and never freed, because the detached reaper may still touch it
// while the process exits.
Indexes& indexes()
{
    static Indexes* cache = [] {
        auto* made = new Indexes();
        try {
            std::thread reaper(reaper_loop);
            // Linux allows 15 characters here, which this name fills; a longer one would be
            // refused.
            pthread_setname_np(reaper.native_handle(), "file-index-reap");
            reaper.detach();
        } catch (...) {
            // Without the reaper the cache still works, bounded by its size.
        }
        return made;
    }();
    return *cache;
}

// Sleeping first and sweeping every 60 seconds, it drops an index somewhere between 600 and about
// 660 seconds after its last use.
void reaper_loop()
{
    for (;;) {
        std::this_thread::sleep_for(SWEEP_INTERVAL);
        sweep_indexes(std::chrono::steady_clock::now());
    }
}

} // namespace

void sweep_indexes(std::chrono::steady_clock::time_point now)
{
    auto& cache = indexes();
    std::vector<IndexHandle> dropped; // torn down after the lock is released
    // Locals are destroyed in reverse order, so this must stay below `dropped` for the mutex to be
    // released first.
    std::lock_guard lock(cache.mutex);
    for (auto it = cache.map.begin(); it != cache.map.end();) {
        // Rounded down to whole seconds: 599.9 counts as 599 and stays, 600 goes.
        auto idle = std::chrono::duration_cast<std::chrono::seconds>(now - it->second.last_use);
        if (idle >= IDLE_LIMIT) {
            dropped.push_back(std::move(it->second.handle));
            it = cache.map.erase(it);
        } else {
            ++it;
        }
    }
}

std::vector<std::string> cached_projects()
{
    auto& cache = indexes();
    std::lock_guard lock(cache.mutex);
    std::vector<std::string> out;
    for (auto const& [k, v] : cache.map)
        out.push_back(k);
    std::sort(out.begin(), out.end());
    return out;
}

// The lock is held while an index is created, so two callers can't build the same project twice,
// though callers for other projects wait as well. A failure caches nothing, and the next call
// tries again.
Result<IndexHandle> index_for(std::string const& project)
{
    auto& cache = indexes();
    std::lock_guard lock(cache.mutex);
    auto now = std::chrono::steady_clock::now();
    if (auto it = cache.map.find(project); it != cache.map.end()) {
        it->second.last_use = now;
        return it->second.handle;
    }
    auto slot = std::make_shared<fuzzy::Slot>();
    auto index = fuzzy::Index::create(project);
    if (!index)
        return std::move(index).error().context("couldn't start indexing the project's files");
    slot->index = std::move(*index);
    cache.map[project] = { slot, now };
    // With room for four, a fifth project pushes out the one least recently asked for.
    while (cache.map.size() > INDEX_CACHE_SIZE) {
        auto oldest = cache.map.begin();
        for (auto it = cache.map.begin(); it != cache.map.end(); ++it)
            if (it->second.last_use < oldest->second.last_use)
                oldest = it;
        cache.map.erase(oldest);
    }
    return slot;
}

Result<std::vector<FileMatch>> search(std::string const& project, std::string const& query, std::size_t limit)
{
    auto handle = TRY(index_for(project));
    {
        std::shared_lock read(handle->lock);
        if (handle->index)
            handle->index->wait_first_answer(FIRST_ANSWER_WAIT, SCAN_WAIT);
    }
    // The lock was let go after the wait, so the index may have been removed in between and is
    // tested again.
    std::shared_lock read(handle->lock);
    if (!handle->index)
        return Fail("the file index was torn down mid-search");
    auto hits = handle->index->search_paths(query, limit);
    std::vector<FileMatch> out;
    out.reserve(hits.size());
    for (auto& path : hits) {
        // "src/a/b.cpp" has its last slash at 5, giving name "b.cpp" and dir "src/a"; a file at
        // the root keeps an empty dir.
        auto slash = path.rfind('/');
        FileMatch m;
        if (slash == std::string::npos) {
            m.name = path;
        } else {
            m.name = path.substr(slash + 1);
            m.dir = path.substr(0, slash);
        }
        // Moved last, since name and dir are copied out of it above.
        m.path = std::move(path);
        out.push_back(std::move(m));
    }
    return out;
}

} // namespace tolk::workspace::files
