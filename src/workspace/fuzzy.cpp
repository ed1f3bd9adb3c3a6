#include "workspace/fuzzy.h"

#include "base/fd.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <linux/openat2.h>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tolk::workspace::fuzzy {

namespace {

// Scores are fixed-point: one matched character with no bonus is worth
// nothing; what ranks is where the characters sit and how they group.
constexpr std::int32_t SCORE_MIN = std::numeric_limits<std::int32_t>::min() / 4;
constexpr std::int32_t GAP_LEADING = -5;
constexpr std::int32_t GAP_TRAILING = -5;
constexpr std::int32_t GAP_INNER = -10;
constexpr std::int32_t MATCH_CONSECUTIVE = 1000;
constexpr std::int32_t MATCH_SLASH = 900;
constexpr std::int32_t MATCH_WORD = 800;
constexpr std::int32_t MATCH_CAPITAL = 700;
constexpr std::int32_t MATCH_DOT = 600;
// Each character matched inside the file name (after the last "/"): users
// type a file's name far more often than its folders.
constexpr std::int32_t MATCH_IN_NAME = 150;
// The scoring matrix is term x path; longer paths are matched but not
// ranked by position (a machine-made path this long is rarely the target).
constexpr std::size_t SCORED_PATH_MAX = 1024;
// Batches the scanner publishes at once; a search during the first scan
// sees the folder up to the last batch.
constexpr std::size_t SCAN_BATCH = 4096;
// Candidates per search thread: below this a thread costs more than it saves.
constexpr std::size_t SEARCH_CHUNK = 16384;

// What changes the list of paths; a file's content does not.
constexpr std::uint32_t WATCH_EVENTS = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF
    | IN_ONLYDIR | IN_EXCL_UNLINK;
// Watches are the user's, shared with every program (a default limit is
// 8,192 on older kernels): an index takes this many folders' worth at most
// and rescans on a timer beyond.
constexpr std::size_t WATCH_MAX = 32768;
// A change seldom comes alone (an agent writes a file and its test, git
// checks out a branch): the rescan waits until the folder has been quiet
// this long, but no longer than SETTLE_MAX after the first change.
constexpr std::chrono::milliseconds SETTLE { 100 };
constexpr std::chrono::milliseconds SETTLE_MAX { 500 };
// Between rescans at least this many times the last rescan's duration, so
// a build writing into the project costs the index a fifth of a core at most.
constexpr int RESCAN_SPACING = 4;
// Without watches: the timer's period, at least, and in rescan durations.
constexpr std::chrono::milliseconds POLL_MIN { 2000 };
constexpr int POLL_SPACING = 10;

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
char to_lower(char c) { return is_upper(c) ? char(c - 'A' + 'a') : c; }

std::int32_t bonus_at(std::string_view path, std::size_t j)
{
    if (j == 0)
        return MATCH_SLASH;
    char prev = path[j - 1];
    char cur = path[j];
    switch (prev) {
    case '/':
        return MATCH_SLASH;
    case '-':
    case '_':
    case ' ':
        return MATCH_WORD;
    case '.':
        return MATCH_DOT;
    default:
        return (is_lower(prev) && is_upper(cur)) ? MATCH_CAPITAL : 0;
    }
}

bool is_subsequence(std::string_view term, std::string_view hay)
{
    char const* p = hay.data();
    char const* end = p + hay.size();
    for (char c : term) {
        auto found = static_cast<char const*>(std::memchr(p, c, std::size_t(end - p)));
        if (!found)
            return false;
        p = found + 1;
    }
    return true;
}

std::int32_t score_term(std::string_view term, std::string_view hay, std::string_view original, std::size_t name_offset)
{
    std::size_t m = term.size();
    std::size_t n = hay.size();
    if (m == 0)
        return 0;
    if (n > SCORED_PATH_MAX)
        return SCORE_MIN / 2;
    // Two rows of the match matrix: D = best with term[i] on path[j] right
    // after term[i-1]; M = best with term[..i] anywhere in path[..j].
    std::int32_t d_prev[SCORED_PATH_MAX], m_prev[SCORED_PATH_MAX];
    std::int32_t d_cur[SCORED_PATH_MAX], m_cur[SCORED_PATH_MAX];
    std::int32_t bonus[SCORED_PATH_MAX];
    for (std::size_t j = 0; j < n; ++j)
        bonus[j] = bonus_at(original, j) + (j >= name_offset ? MATCH_IN_NAME : 0);
    for (std::size_t i = 0; i < m; ++i) {
        std::int32_t gap = i + 1 == m ? GAP_TRAILING : GAP_INNER;
        std::int32_t best = SCORE_MIN;
        char qc = term[i];
        for (std::size_t j = 0; j < n; ++j) {
            if (hay[j] == qc) {
                std::int32_t s = SCORE_MIN;
                if (i == 0)
                    s = std::int32_t(j) * GAP_LEADING + bonus[j];
                else if (j > 0)
                    s = std::max(m_prev[j - 1] + bonus[j], d_prev[j - 1] + MATCH_CONSECUTIVE);
                d_cur[j] = s;
                best = std::max(s, best + gap);
            } else {
                d_cur[j] = SCORE_MIN;
                best = best + gap;
            }
            m_cur[j] = best;
        }
        std::memcpy(d_prev, d_cur, n * sizeof(std::int32_t));
        std::memcpy(m_prev, m_cur, n * sizeof(std::int32_t));
    }
    return m_prev[n - 1];
}

bool better(Index::Hit a, Index::Hit b, PathTable const& t)
{
    if (a.score != b.score)
        return a.score > b.score;
    auto pa = t.path(a.path), pb = t.path(b.path);
    if (pa.size() != pb.size())
        return pa.size() < pb.size();
    return pa < pb;
}

void search_range(PathTable const& table, Query const& query, std::size_t from, std::size_t to, std::size_t limit,
    std::vector<Index::Hit>& out)
{
    auto cmp = [&](Index::Hit a, Index::Hit b) { return better(a, b, table); };
    for (std::size_t i = from; i < to; ++i) {
        std::size_t s = table.start[i], e = table.start[i + 1];
        std::string_view path(table.text.data() + s, e - s);
        std::string_view lower(table.lower.data() + s, e - s);
        auto score = score_path(query, path, lower, table.name[i] - s);
        if (!score)
            continue;
        Index::Hit hit { std::uint32_t(i), *score };
        if (out.size() < limit) {
            out.push_back(hit);
            std::push_heap(out.begin(), out.end(), cmp);
        } else if (cmp(hit, out.front())) {
            std::pop_heap(out.begin(), out.end(), cmp);
            out.back() = hit;
            std::push_heap(out.begin(), out.end(), cmp);
        }
    }
}

// Opens a queued folder ("a/b/" below the root) without following a
// symbolic link anywhere on the way: a folder swapped for a link after it
// was queued is not entered. openat2 walks the path in one call (a walk by
// component costs twice the scan's time on /usr/lib); where it is missing
// (before Linux 5.6, or refused by a seccomp filter) or the path passes
// PATH_MAX, one name at a time. At most two descriptors besides the root's.
int open_queued(int root_fd, std::string const& prefix)
{
    constexpr int FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
    if (prefix.empty())
        return ::openat(root_fd, ".", FLAGS);
    open_how how {};
    how.flags = FLAGS;
    how.resolve = RESOLVE_NO_SYMLINKS;
    int direct = int(::syscall(SYS_openat2, root_fd, prefix.c_str(), &how, sizeof how));
    if (direct >= 0 || (errno != ENOSYS && errno != EPERM && errno != ENAMETOOLONG))
        return direct;
    int fd = root_fd;
    std::string name;
    for (std::size_t i = 0; i < prefix.size();) {
        auto slash = prefix.find('/', i);
        name.assign(prefix, i, slash - i);
        int next = ::openat(fd, name.c_str(), FLAGS);
        if (fd != root_fd)
            ::close(fd);
        if (next < 0)
            return -1;
        fd = next;
        i = slash + 1;
    }
    return fd;
}

// <folder>/.claude/worktrees holds agents' checkouts of the same project:
// indexed, every file would be offered once more per worktree.
bool is_worktree_root(std::string_view prefix, char const* name)
{
    return !std::strcmp(name, "worktrees") && (prefix == ".claude/" || prefix.ends_with("/.claude/"));
}

} // namespace

void PathTable::add(std::string_view relative)
{
    if (start.empty())
        start.push_back(0);
    auto base = std::uint32_t(text.size());
    text.append(relative);
    for (char c : relative)
        lower.push_back(to_lower(c));
    auto slash = relative.rfind('/');
    name.push_back(base + (slash == std::string_view::npos ? 0 : std::uint32_t(slash + 1)));
    start.push_back(std::uint32_t(text.size()));
}

void PathTable::append(PathTable const& more)
{
    if (more.size() == 0)
        return;
    if (start.empty())
        start.push_back(0);
    auto base = std::uint32_t(text.size());
    text += more.text;
    lower += more.lower;
    for (std::size_t i = 1; i < more.start.size(); ++i)
        start.push_back(base + more.start[i]);
    for (auto n : more.name)
        name.push_back(base + n);
}

Query parse_query(std::string_view text)
{
    // Terms separated by spaces must all match; a term with a capital
    // letter matches case-sensitively (the smart case of fzf and fzy).
    Query q;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ')
            ++i;
        std::size_t j = i;
        while (j < text.size() && text[j] != ' ')
            ++j;
        if (j > i) {
            auto term = text.substr(i, j - i);
            bool exact = std::any_of(term.begin(), term.end(), is_upper);
            q.terms.emplace_back(term);
            q.exact_case.push_back(exact);
        }
        i = j;
    }
    return q;
}

std::optional<std::int32_t> score_path(Query const& query, std::string_view path, std::string_view lower, std::size_t name_offset)
{
    std::int32_t total = 0;
    for (std::size_t t = 0; t < query.terms.size(); ++t) {
        auto hay = query.exact_case[t] ? path : lower;
        if (!is_subsequence(query.terms[t], hay))
            return std::nullopt;
        total += score_term(query.terms[t], hay, path, name_offset);
    }
    return total;
}

std::vector<Index::Hit> search_table(PathTable const& table, Query const& query, std::size_t limit)
{
    std::size_t n = table.size();
    if (limit == 0 || n == 0)
        return {};
    std::size_t workers = std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), (n + SEARCH_CHUNK - 1) / SEARCH_CHUNK);
    std::vector<std::vector<Index::Hit>> parts(workers);
    if (workers == 1) {
        search_range(table, query, 0, n, limit, parts[0]);
    } else {
        std::vector<std::thread> threads;
        std::size_t per = (n + workers - 1) / workers;
        for (std::size_t w = 0; w < workers; ++w)
            threads.emplace_back([&, w] { search_range(table, query, w * per, std::min(n, (w + 1) * per), limit, parts[w]); });
        for (auto& t : threads)
            t.join();
    }
    std::vector<Index::Hit> all;
    for (auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    auto cmp = [&](Index::Hit a, Index::Hit b) { return better(a, b, table); };
    std::sort(all.begin(), all.end(), cmp);
    if (all.size() > limit)
        all.resize(limit);
    return all;
}

void scan_folder(std::filesystem::path const& root, std::atomic<bool> const& stop, std::function<void(PathTable&&)> const& batch,
    std::function<void(int folder_fd)> const& folder)
{
    // Queued folders are relative paths, not open handles: a project with
    // 2,000 sibling folders held 1,909 descriptors at once, and under a
    // 256-descriptor limit the app's other commands failed with EMFILE.
    int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root_fd < 0)
        return;
    std::vector<std::string> stack { "" };
    PathTable pending;
    std::string rel;
    while (!stack.empty() && !stop.load(std::memory_order_relaxed)) {
        auto prefix = std::move(stack.back());
        stack.pop_back();
        Fd fd(open_queued(root_fd, prefix));
        if (!fd)
            continue;
        DIR* d = ::fdopendir(fd.get());
        if (!d)
            continue;
        fd.release(); // closedir closes it
        if (folder)
            folder(::dirfd(d));
        while (dirent* e = ::readdir(d)) {
            char const* name = e->d_name;
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
                continue;
            unsigned char type = e->d_type;
            if (type == DT_UNKNOWN) {
                struct stat st {};
                if (::fstatat(::dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                    continue;
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
            }
            rel.assign(prefix);
            rel.append(name);
            if (type == DT_DIR) {
                if (!std::strcmp(name, ".git") || !std::strcmp(name, ".hg") || !std::strcmp(name, ".svn"))
                    continue;
                if (is_worktree_root(prefix, name))
                    continue;
                stack.push_back(rel + "/");
                continue;
            }
            pending.add(rel);
            if (pending.size() >= SCAN_BATCH) {
                batch(std::move(pending));
                pending = {};
            }
        }
        ::closedir(d);
    }
    ::close(root_fd);
    if (pending.size())
        batch(std::move(pending));
}

Result<std::unique_ptr<Index>> Index::create(std::filesystem::path root)
{
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0)
        return Fail::os_errno();
    if (!S_ISDIR(st.st_mode))
        return Fail::os(ENOTDIR);
    std::unique_ptr<Index> index(new Index());
    index->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (index->wake_fd < 0)
        return Fail::os_errno();
    auto* self = index.get();
    self->scanner = std::thread([self, root = std::move(root)] { self->follow(root); });
    return index;
}

Index::~Index()
{
    stop = true;
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
    if (scanner.joinable())
        scanner.join();
    ::close(wake_fd);
}

namespace {

// Reads every queued event; true when one of them changes the paths
// (a watch's own removal does not: its folder's parent reported that).
bool drain_events(int fd)
{
    alignas(inotify_event) char buffer[16384];
    bool changed = false;
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return changed || (n < 0 && errno != EAGAIN && errno != EINTR);
        for (ssize_t at = 0; at < n;) {
            auto const* e = reinterpret_cast<inotify_event const*>(buffer + at);
            if (!(e->mask & IN_IGNORED))
                changed = true;
            at += ssize_t(sizeof(inotify_event) + e->len);
        }
    }
}

// Waits for `fd` to become readable or the wake descriptor to; -1 waits
// without end. False when woken (the index is going).
bool wait_readable(int wake_fd, int fd, int timeout_ms, bool& readable)
{
    pollfd fds[2] = { { wake_fd, POLLIN, 0 }, { fd, POLLIN, 0 } };
    int n = ::poll(fds, fd >= 0 ? 2 : 1, timeout_ms);
    readable = n > 0 && (fds[1].revents & POLLIN);
    return !(n > 0 && (fds[0].revents & POLLIN));
}

int to_ms(std::chrono::steady_clock::duration d)
{
    return int(std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(d).count()));
}

} // namespace

void Index::follow(std::filesystem::path const& root)
{
    // Watching starts before the first scan, so a file made during it is
    // caught by the rescan that follows.
    Fd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    std::size_t watched = 0;
    auto on_folder = [&](int folder_fd) {
        if (!watch)
            return;
        // Through the descriptor: the watch is on the very folder scanned,
        // even if its path was swapped for a link meanwhile.
        auto link = "/proc/self/fd/" + std::to_string(folder_fd);
        if (++watched > WATCH_MAX || ::inotify_add_watch(watch.get(), link.c_str(), WATCH_EVENTS) < 0)
            watch.reset(); // a partial watch would miss changes: the timer covers all
    };
    auto started = std::chrono::steady_clock::now();
    scan_folder(root, stop, [this](PathTable&& more) {
        std::unique_lock lock(mutex);
        paths.append(more);
    }, on_folder);
    auto took = std::chrono::steady_clock::now() - started;
    {
        std::lock_guard lock(scan_mutex);
        scanned = true;
        scan_done.notify_all();
    }
    auto next_allowed = std::chrono::steady_clock::now() + RESCAN_SPACING * took;
    while (!stop.load()) {
        auto poll_period = std::max<std::chrono::steady_clock::duration>(POLL_MIN, POLL_SPACING * took);
        bool readable = false;
        if (!wait_readable(wake_fd, watch.get(), watch ? -1 : to_ms(poll_period), readable))
            return;
        if (watch) {
            if (!readable || !drain_events(watch.get()))
                continue;
            auto first = std::chrono::steady_clock::now();
            for (;;) {
                auto now = std::chrono::steady_clock::now();
                auto quiet_until = std::max(now + SETTLE, next_allowed);
                auto until = std::max(std::min(quiet_until, first + SETTLE_MAX), next_allowed);
                if (now >= until)
                    break;
                if (!wait_readable(wake_fd, watch.get(), to_ms(until - now), readable))
                    return;
                if (!readable)
                    break;
                drain_events(watch.get());
            }
        }
        started = std::chrono::steady_clock::now();
        watched = 0;
        PathTable fresh;
        scan_folder(root, stop, [&](PathTable&& more) { fresh.append(more); }, on_folder);
        if (stop.load())
            return;
        {
            std::unique_lock lock(mutex);
            std::swap(paths, fresh);
        }
        ++rescan_count;
        auto finished = std::chrono::steady_clock::now();
        took = finished - started;
        next_allowed = finished + RESCAN_SPACING * took;
    }
}

bool Index::wait_scanned(std::chrono::steady_clock::duration limit)
{
    std::unique_lock lock(scan_mutex);
    return scan_done.wait_for(lock, limit, [&] { return scanned; });
}

std::vector<Index::Hit> Index::search(std::string_view query, std::size_t limit) const
{
    auto q = parse_query(query);
    std::shared_lock lock(mutex);
    return search_table(paths, q, limit);
}

std::vector<std::string> Index::search_paths(std::string_view query, std::size_t limit) const
{
    auto q = parse_query(query);
    std::shared_lock lock(mutex);
    std::vector<std::string> out;
    for (auto hit : search_table(paths, q, limit))
        out.emplace_back(paths.path(hit.path));
    return out;
}

std::string Index::path(std::uint32_t i) const
{
    std::shared_lock lock(mutex);
    return std::string(paths.path(i));
}

std::size_t Index::size() const
{
    std::shared_lock lock(mutex);
    return paths.size();
}

} // namespace tolk::workspace::fuzzy
