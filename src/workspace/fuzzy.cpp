#include "workspace/fuzzy.h"

#include "base/fd.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cctype>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <linux/openat2.h>
#include <optional>
#include <system_error>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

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
// Paths per unit of a parallel search: below this handing a unit to another
// thread costs more than it saves. Several units per thread even out
// folders of long and short paths; a thread keeps one heap over all the
// units it takes, so more units cost no more merging.
constexpr std::size_t SEARCH_CHUNK = 2048;
constexpr std::size_t SEARCH_CHUNKS_MAX = 128;
// Threads kept for searches, besides the caller's own; a search borrows
// them instead of starting threads, which costs milliseconds per thread on
// a virtual machine.
constexpr unsigned SEARCH_THREADS_MAX = 7;
// A search thread out of work waits this long for more before it sleeps,
// and a search this long for its last units: waking a sleeping thread
// costs tens of microseconds, and a search of 100,000 paths about a
// millisecond.
constexpr std::chrono::microseconds SEARCH_SPIN { 100 };
// The most one matched character can add (a boundary bonus inside the file
// name), and the least each unmatched one costs (a leading or trailing gap):
// with them a path's length bounds its score before any matching.
constexpr std::int32_t MATCH_MAX = std::max(MATCH_CONSECUTIVE, MATCH_SLASH + MATCH_IN_NAME);
constexpr std::int32_t GAP_MIN = std::max({ GAP_LEADING, GAP_TRAILING, GAP_INNER });
static_assert(MATCH_SLASH >= std::max({ MATCH_WORD, MATCH_CAPITAL, MATCH_DOT }), "the shape bound takes a slash's bonus as the most");
// Queries up to this long test a path's shape bound before whether their
// characters are in order in it.
constexpr std::size_t SHAPE_FIRST_LENGTH = 4;
// Terms up to this long are scored in one pass (a bit per character);
// longer ones, pasted paths mostly, by the slower per-place walk.
constexpr std::size_t TERM_STREAM_MAX = 64;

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

// One bit per letter and digit, a few for separators, the rest of the
// bytes folded onto the remaining bits: a query whose characters a path
// lacks is turned away with one AND.
constexpr std::array<std::uint8_t, 256> CHAR_BIT_OF = [] {
    std::array<std::uint8_t, 256> bits {};
    for (int c = 0; c < 256; ++c) {
        int lower = (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
        if (lower >= 'a' && lower <= 'z')
            bits[std::size_t(c)] = std::uint8_t(lower - 'a');
        else if (c >= '0' && c <= '9')
            bits[std::size_t(c)] = std::uint8_t(26 + c - '0');
        else if (c == '.')
            bits[std::size_t(c)] = 36;
        else if (c == '_')
            bits[std::size_t(c)] = 37;
        else if (c == '-')
            bits[std::size_t(c)] = 38;
        else if (c == '/')
            bits[std::size_t(c)] = 39;
        else
            bits[std::size_t(c)] = std::uint8_t(40 + c % 24);
    }
    return bits;
}();

std::uint64_t char_bits(std::string_view text)
{
    std::uint64_t bits = 0;
    for (unsigned char c : text)
        bits |= std::uint64_t(1) << CHAR_BIT_OF[c];
    return bits;
}

// Which of PathShape::pairs' 128 bits stands for two characters side by
// side, by their bits in CHAR_BIT_OF.
unsigned pair_bit(unsigned a, unsigned b)
{
    return ((a << 6 | b) * 0x9E3779B1u) >> 25;
}

std::int32_t bonus_at(std::string_view path, std::size_t j);

PathShape shape_of(std::string_view path, std::size_t name_offset)
{
    PathShape shape;
    unsigned before = 0;
    for (std::size_t j = 0; j < path.size(); ++j) {
        unsigned bit = CHAR_BIT_OF[static_cast<unsigned char>(path[j])];
        if (bonus_at(path, j) > 0) {
            shape.boundary |= std::uint64_t(1) << bit;
            if (j >= name_offset)
                shape.name_boundary |= std::uint64_t(1) << bit;
        }
        if (j > 0) {
            unsigned pair = pair_bit(before, bit);
            shape.pairs[pair >> 6] |= std::uint64_t(1) << (pair & 63);
        }
        before = bit;
    }
    return shape;
}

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

bool is_subsequence_bytes(std::string_view term, std::size_t k, char const* p, char const* end)
{
    char want = term[k];
    for (; p < end; ++p)
        if (*p == want) {
            if (++k == term.size())
                return true;
            want = term[k];
        }
    return false;
}

#if defined(__SSE2__)
bool is_subsequence_sse2(std::string_view term, std::string_view hay, char const* readable)
{
    std::size_t k = 0, m = term.size();
    char const* p = hay.data();
    char const* end = p + hay.size();
    auto needle = _mm_set1_epi8(term[0]);
    for (; p < end && readable - p >= 16; p += 16) {
        auto block = _mm_loadu_si128(reinterpret_cast<__m128i const*>(p));
        std::uint32_t open = end - p >= 16 ? 0xffffu : (1u << (end - p)) - 1;
        for (;;) {
            auto hits = std::uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(block, needle))) & open;
            if (!hits)
                break;
            if (++k == m)
                return true;
            needle = _mm_set1_epi8(term[k]);
            open &= ~(hits ^ (hits - 1)); // past the hit
        }
    }
    return is_subsequence_bytes(term, k, p, end);
}

[[gnu::target("avx2")]] bool is_subsequence_avx2(std::string_view term, std::string_view hay, char const* readable)
{
    std::size_t k = 0, m = term.size();
    char const* p = hay.data();
    char const* end = p + hay.size();
    auto needle = _mm256_set1_epi8(term[0]);
    for (; p < end && readable - p >= 32; p += 32) {
        auto block = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(p));
        std::uint32_t open = end - p >= 32 ? ~0u : (1u << (end - p)) - 1;
        for (;;) {
            auto hits = std::uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(block, needle))) & open;
            if (!hits)
                break;
            if (++k == m)
                return true;
            needle = _mm256_set1_epi8(term[k]);
            open &= ~(hits ^ (hits - 1));
        }
    }
    if (p >= end)
        return false;
    return is_subsequence_sse2(term.substr(k), std::string_view(p, std::size_t(end - p)), readable);
}

bool const HAS_AVX2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}();
#endif

// `readable` is where the memory holding `hay` ends (a table's arena):
// a block of bytes is compared at once wherever that many can be read, the
// bytes past the path masked off. (A call of memchr per character cost
// more than the bytes it skipped, paths being short.)
bool is_subsequence(std::string_view term, std::string_view hay, char const* readable)
{
    if (term.empty())
        return true;
#if defined(__SSE2__)
    return HAS_AVX2 ? is_subsequence_avx2(term, hay, readable) : is_subsequence_sse2(term, hay, readable);
#else
    return is_subsequence_bytes(term, 0, hay.data(), hay.data() + hay.size());
#endif
}

// The best alignment of `term` in `hay`, scored at the matching places
// only: between two places of consecutive term characters the best score
// falls by a fixed gap per byte, so each row needs the running best of
// (score - place * gap) over the previous row's places, not a full matrix
// row. Gives the same score as the full matrix; callers have checked that
// the term is a subsequence.
std::int32_t score_term(std::string_view term, std::string_view hay, std::string_view original, std::size_t name_offset)
{
    std::size_t m = term.size();
    std::size_t n = hay.size();
    if (m == 0)
        return 0;
    if (n > SCORED_PATH_MAX)
        return SCORE_MIN / 2;
    auto bonus = [&](std::size_t j) { return bonus_at(original, j) + (j >= name_offset ? MATCH_IN_NAME : 0); };
    // Places of term[i] and the best score with term[..i] ending there.
    std::uint16_t place[2][SCORED_PATH_MAX];
    std::int32_t score[2][SCORED_PATH_MAX];
    std::size_t count[2] = { 0, 0 };
    char const* base = hay.data();
    char const* end = base + n;
    // Past the last place of the term's last character nothing can match.
    end = static_cast<char const*>(::memrchr(base, term[m - 1], n)) + 1;
    for (char const* p = base; (p = static_cast<char const*>(std::memchr(p, term[0], std::size_t(end - p)))); ++p) {
        auto j = std::size_t(p - base);
        place[0][count[0]] = std::uint16_t(j);
        score[0][count[0]++] = std::int32_t(j) * GAP_LEADING + bonus(j);
    }
    int row = 0;
    for (std::size_t i = 1; i < m; ++i) {
        int next = row ^ 1;
        count[next] = 0;
        std::int32_t const gap = GAP_INNER; // the row before is never the last
        std::size_t k = 0;
        std::int32_t run = SCORE_MIN;
        char const* from = base + place[row][0] + 1;
        for (char const* p = from; p < end && (p = static_cast<char const*>(std::memchr(p, term[i], std::size_t(end - p)))); ++p) {
            auto q = std::size_t(p - base);
            while (k < count[row] && std::size_t(place[row][k]) < q) {
                run = std::max(run, score[row][k] - std::int32_t(place[row][k]) * gap);
                ++k;
            }
            std::int32_t s = run + std::int32_t(q - 1) * gap + bonus(q);
            if (std::size_t(place[row][k - 1]) + 1 == q)
                s = std::max(s, score[row][k - 1] + MATCH_CONSECUTIVE);
            place[next][count[next]] = std::uint16_t(q);
            score[next][count[next]++] = s;
        }
        row = next;
    }
    std::int32_t best = SCORE_MIN;
    for (std::size_t k = 0; k < count[row]; ++k)
        best = std::max(best, score[row][k] + std::int32_t(n - 1 - place[row][k]) * GAP_TRAILING);
    return best;
}

// score_term in one pass over the path, for a term of at most 64
// characters: `places[c]` has bit i set when byte c matches term[i]. Row
// i's state is the running best of (score - place * gap) and its last
// place; at each byte the rows it matches are updated last row first, so
// a row sees the row before only at earlier places. None when the term is
// not a subsequence of the path.
std::optional<std::int32_t> score_term_streaming(std::size_t m, std::array<std::uint64_t, 256> const& places, std::string_view path,
    std::size_t name_offset)
{
    std::size_t n = path.size();
    std::int32_t run[TERM_STREAM_MAX];
    std::int32_t last_score[TERM_STREAM_MAX];
    std::int32_t last_place[TERM_STREAM_MAX];
    for (std::size_t i = 0; i < m; ++i) {
        run[i] = SCORE_MIN;
        last_place[i] = -2;
    }
    std::uint64_t reached = 1; // rows that may take a place: those whose row before has one
    for (std::size_t q = 0; q < n; ++q) {
        std::uint64_t hits = places[static_cast<unsigned char>(path[q])] & reached;
        if (!hits)
            continue;
        std::int32_t b = bonus_at(path, q) + (q >= name_offset ? MATCH_IN_NAME : 0);
        auto at = std::int32_t(q);
        while (hits) {
            int i = 63 - __builtin_clzll(hits);
            hits &= ~(std::uint64_t(1) << i);
            std::int32_t d;
            if (i == 0) {
                d = at * GAP_LEADING + b;
            } else {
                d = run[i - 1] + (at - 1) * GAP_INNER + b;
                if (last_place[i - 1] == at - 1)
                    d = std::max(d, last_score[i - 1] + MATCH_CONSECUTIVE);
            }
            std::int32_t gap = std::size_t(i) + 1 == m ? GAP_TRAILING : GAP_INNER;
            run[i] = std::max(run[i], d - at * gap);
            last_place[i] = at;
            last_score[i] = d;
            if (std::size_t(i) + 1 < m)
                reached |= std::uint64_t(1) << (i + 1);
        }
    }
    if (run[m - 1] == SCORE_MIN)
        return std::nullopt;
    return run[m - 1] + std::int32_t(n - 1) * GAP_TRAILING;
}

void relax()
{
#if defined(__SSE2__)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
}

unsigned usable_cpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        return unsigned(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
}

// A few threads shared by every search of the process, started on the
// first search and kept. A search cuts its work into units; the caller
// and whichever threads are free take units until none are left. Each
// thread has a slot, so a search can keep a result per thread, not per unit.
class SearchPool {
public:
    static SearchPool& shared()
    {
        static SearchPool* pool = new SearchPool(); // never destroyed: its threads live as long as the process
        return *pool;
    }

    // Slot 0 is the caller's; a slot is in one thread's hands at a time.
    unsigned slots() const { return threads + 1; }

    void run(std::size_t units, std::function<void(std::size_t unit, unsigned slot)> const& body)
    {
        auto job = std::make_shared<Job>(body, units);
        bool shared = units > 1 && threads > 0;
        if (shared) {
            {
                std::lock_guard lock(mutex);
                jobs.push_back(job);
            }
            posted.fetch_add(1);
            posted.notify_all();
        }
        work(*job, 0);
        if (!shared)
            return;
        {
            std::lock_guard lock(mutex);
            std::erase(jobs, job);
        }
        // The last units are a helper's in hand: spin the little they take.
        for (auto until = std::chrono::steady_clock::now() + SEARCH_SPIN; job->done.load() != units;) {
            if (std::chrono::steady_clock::now() > until) {
                for (std::uint32_t done; (done = job->done.load()) != units;)
                    job->done.wait(done);
                break;
            }
            relax();
        }
    }

private:
    struct Job {
        Job(std::function<void(std::size_t, unsigned)> const& body, std::size_t units)
            : body(body)
            , units(std::uint32_t(units))
        {
        }
        std::function<void(std::size_t, unsigned)> const& body;
        std::uint32_t const units;
        std::atomic<std::uint32_t> next { 0 };
        std::atomic<std::uint32_t> done { 0 };
    };

    SearchPool()
    {
        unsigned want = std::min(SEARCH_THREADS_MAX, usable_cpus() - 1);
        for (unsigned i = 0; i < want; ++i) {
            try {
                std::thread([this, slot = i + 1] { serve(slot); }).detach();
                ++threads;
            } catch (std::system_error const&) {
                break; // fewer helpers; the caller does the rest
            }
        }
    }

    void serve(unsigned slot)
    {
        ::pthread_setname_np(::pthread_self(), "file-search");
        for (;;) {
            std::uint32_t seen = posted.load();
            std::shared_ptr<Job> job;
            {
                std::lock_guard lock(mutex);
                if (!jobs.empty()) {
                    job = jobs.front();
                    // Taken in turn, so a second search is not left waiting.
                    jobs.pop_front();
                    jobs.push_back(job);
                }
            }
            if (job) {
                if (!work(*job, slot)) {
                    std::lock_guard lock(mutex);
                    std::erase(jobs, job);
                }
                continue;
            }
            for (auto until = std::chrono::steady_clock::now() + SEARCH_SPIN; posted.load() == seen;) {
                if (std::chrono::steady_clock::now() > until) {
                    posted.wait(seen);
                    break;
                }
                relax();
            }
        }
    }

    // Takes units of `job` until none are left; false when it took none.
    bool work(Job& job, unsigned slot)
    {
        bool took = false;
        for (std::uint32_t u; (u = job.next.fetch_add(1)) < job.units;) {
            took = true;
            job.body(u, slot);
            if (job.done.fetch_add(1) + 1 == job.units)
                job.done.notify_all();
        }
        return took;
    }

    std::mutex mutex;
    std::deque<std::shared_ptr<Job>> jobs;
    std::atomic<std::uint32_t> posted { 0 }; // jobs posted so far: what a sleeping helper waits on
    unsigned threads = 0;
};

bool better(Index::Hit a, Index::Hit b, PathTable const& t)
{
    if (a.score != b.score)
        return a.score > b.score;
    auto pa = t.path(a.path), pb = t.path(b.path);
    if (pa.size() != pb.size())
        return pa.size() < pb.size();
    return pa < pb;
}

// A score no path of `n` bytes can pass: every query character at its
// best, every other byte at the cheapest gap.
std::int64_t score_bound(Query const& query, std::size_t n)
{
    auto length = std::int64_t(query.length);
    auto unmatched = std::int64_t(query.terms.size()) * std::int64_t(n) - length;
    return length * MATCH_MAX + unmatched * GAP_MIN;
}

// A query character as the shape bound reads it: its bit in CHAR_BIT_OF,
// and the pair bit of it after the term's character before (none for a
// term's first).
struct BoundChar {
    std::uint8_t bit;
    std::uint8_t pair;
    bool first;
};

std::vector<BoundChar> bound_chars(Query const& query)
{
    std::vector<BoundChar> out;
    for (auto const& term : query.terms)
        for (std::size_t k = 0; k < term.size(); ++k) {
            unsigned bit = CHAR_BIT_OF[static_cast<unsigned char>(term[k])];
            unsigned before = k ? CHAR_BIT_OF[static_cast<unsigned char>(term[k - 1])] : 0;
            out.push_back({ std::uint8_t(bit), std::uint8_t(k ? pair_bit(before, bit) : 0), k == 0 });
        }
    return out;
}

// Whether a path of this shape, whose length bound is `bound`, may still
// reach `floor`. A matched character gains a bonus only where it sits at a
// boundary (and the file name's extra only inside the name); one following
// the character before it, only where that pair is side by side somewhere;
// one that does not follow pays an inner gap, dearer than the gap counted.
bool shape_reaches(std::vector<BoundChar> const& chars, PathShape const& shape, std::int64_t bound, std::int64_t floor)
{
    constexpr std::int32_t BEST_IN_NAME = MATCH_SLASH + MATCH_IN_NAME;
    constexpr std::int32_t BEST_OUTSIDE = std::max(MATCH_SLASH, MATCH_IN_NAME);
    constexpr std::int32_t BEST_PLAIN = MATCH_IN_NAME;
    for (auto c : chars) {
        std::int32_t best = (shape.name_boundary >> c.bit & 1) ? BEST_IN_NAME : (shape.boundary >> c.bit & 1) ? BEST_OUTSIDE : BEST_PLAIN;
        if (!c.first)
            best = (shape.pairs[c.pair >> 6] >> (c.pair & 63) & 1) ? std::max(best, MATCH_CONSECUTIVE) : best + (GAP_INNER - GAP_MIN);
        bound -= MATCH_MAX - best;
        if (bound < floor)
            return false;
    }
    return true;
}

bool matches(Query const& query, std::string_view path, std::string_view lower, char const* path_readable, char const* lower_readable);
std::int32_t score_matched(Query const& query, std::string_view path, std::string_view lower, std::size_t name_offset);

// Searches paths from..to into `out`, a heap of `limit` hits at most.
// `floor` is the worst score among some full heap's hits, shared by the
// threads: a path whose bound lies below it is in nobody's final list.
void search_range(PathTable const& table, Query const& query, std::vector<BoundChar> const& bound_at, std::size_t from,
    std::size_t to, std::size_t limit, std::atomic<std::int32_t>& floor, std::vector<Index::Hit>& out)
{
    auto cmp = [&](Index::Hit a, Index::Hit b) { return better(a, b, table); };
    auto const* chars = table.chars.data();
    auto const* start = table.start.data();
    auto const* shape = table.shape.data();
    char const* text_end = table.text.data() + table.text.size();
    char const* lower_end = table.lower.data() + table.lower.size();
    constexpr std::int32_t NO_FLOOR = std::numeric_limits<std::int32_t>::min();
    bool const shape_first = query.length <= SHAPE_FIRST_LENGTH;
    std::int32_t local_floor = out.size() == limit ? out.front().score : NO_FLOOR;
    for (std::size_t i = from; i < to; ++i) {
        if (query.chars & ~chars[i])
            continue;
        std::size_t s = start[i], e = start[i + 1];
        std::int32_t least = std::max(local_floor, floor.load(std::memory_order_relaxed));
        auto bound = score_bound(query, e - s);
        if (bound < least)
            continue;
        std::string_view path(table.text.data() + s, e - s);
        std::string_view lower(table.lower.data() + s, e - s);
        // A short query is in order in many paths, and its shape bound is
        // cheap: that first. A longer one is in order in few.
        auto reaches = [&] { return least == NO_FLOOR || shape_reaches(bound_at, shape[i], bound, least); };
        auto in_order = [&] { return matches(query, path, lower, text_end, lower_end); };
        if (shape_first ? !(reaches() && in_order()) : !(in_order() && reaches()))
            continue;
        Index::Hit hit { std::uint32_t(i), score_matched(query, path, lower, table.name[i] - s) };
        if (out.size() < limit) {
            out.push_back(hit);
            std::push_heap(out.begin(), out.end(), cmp);
        } else if (cmp(hit, out.front())) {
            std::pop_heap(out.begin(), out.end(), cmp);
            out.back() = hit;
            std::push_heap(out.begin(), out.end(), cmp);
        } else {
            continue;
        }
        if (out.size() == limit && out.front().score > local_floor) {
            local_floor = out.front().score;
            std::int32_t shared = floor.load(std::memory_order_relaxed);
            while (shared < local_floor && !floor.compare_exchange_weak(shared, local_floor, std::memory_order_relaxed)) {
            }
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
    auto name_offset = slash == std::string_view::npos ? 0 : slash + 1;
    name.push_back(base + std::uint32_t(name_offset));
    chars.push_back(char_bits(relative));
    shape.push_back(shape_of(relative, name_offset));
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
    chars.insert(chars.end(), more.chars.begin(), more.chars.end());
    shape.insert(shape.end(), more.shape.begin(), more.shape.end());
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
            q.chars |= char_bits(term);
            q.length += term.size();
            auto& places = q.places.emplace_back();
            for (std::size_t k = 0; k < term.size() && k < TERM_STREAM_MAX; ++k) {
                auto c = static_cast<unsigned char>(term[k]);
                places[c] |= std::uint64_t(1) << k;
                if (!exact)
                    places[static_cast<unsigned char>(std::toupper(c))] |= std::uint64_t(1) << k;
            }
        }
        i = j;
    }
    return q;
}

namespace {

// Whether every term is a subsequence of the path (the lower-cased one
// for a term without capitals).
bool matches(Query const& query, std::string_view path, std::string_view lower, char const* path_readable, char const* lower_readable)
{
    for (std::size_t t = 0; t < query.terms.size(); ++t) {
        bool exact = query.exact_case[t];
        if (!is_subsequence(query.terms[t], exact ? path : lower, exact ? path_readable : lower_readable))
            return false;
    }
    return true;
}

// The score of a path that matches().
std::int32_t score_matched(Query const& query, std::string_view path, std::string_view lower, std::size_t name_offset)
{
    std::int32_t total = 0;
    for (std::size_t t = 0; t < query.terms.size(); ++t) {
        auto const& term = query.terms[t];
        if (term.size() <= TERM_STREAM_MAX && path.size() <= SCORED_PATH_MAX)
            total += score_term_streaming(term.size(), query.places[t], path, name_offset).value_or(SCORE_MIN / 2);
        else
            total += score_term(term, query.exact_case[t] ? path : lower, path, name_offset);
    }
    return total;
}

} // namespace

std::optional<std::int32_t> score_path(Query const& query, std::string_view path, std::string_view lower, std::size_t name_offset)
{
    if (!matches(query, path, lower, path.data() + path.size(), lower.data() + lower.size()))
        return std::nullopt;
    return score_matched(query, path, lower, name_offset);
}

std::vector<Index::Hit> search_table(PathTable const& table, Query const& query, std::size_t limit)
{
    std::size_t n = table.size();
    if (limit == 0 || n == 0)
        return {};
    std::size_t chunks = std::min((n + SEARCH_CHUNK - 1) / SEARCH_CHUNK, SEARCH_CHUNKS_MAX);
    std::size_t per = (n + chunks - 1) / chunks;
    auto& pool = SearchPool::shared();
    std::vector<std::vector<Index::Hit>> heaps(pool.slots());
    std::atomic<std::int32_t> floor { std::numeric_limits<std::int32_t>::min() };
    auto bound_at = bound_chars(query);
    pool.run(chunks, [&](std::size_t c, unsigned slot) {
        search_range(table, query, bound_at, c * per, std::min(n, (c + 1) * per), limit, floor, heaps[slot]);
    });
    std::vector<Index::Hit> all;
    for (auto& h : heaps)
        all.insert(all.end(), h.begin(), h.end());
    auto cmp = [&](Index::Hit a, Index::Hit b) { return better(a, b, table); };
    auto kept = std::min(limit, all.size());
    std::partial_sort(all.begin(), all.begin() + std::ptrdiff_t(kept), all.end(), cmp);
    all.resize(kept);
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
    // Breadth first: a search during the first scan of a big folder finds
    // the files near the top, where the ones people open mostly are.
    std::deque<std::string> queue { "" };
    PathTable pending;
    std::string rel;
    while (!queue.empty() && !stop.load(std::memory_order_relaxed)) {
        auto prefix = std::move(queue.front());
        queue.pop_front();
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
                queue.push_back(rel + "/");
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
        {
            std::unique_lock lock(mutex);
            paths.append(more);
        }
        std::lock_guard lock(scan_mutex);
        has_paths = true;
        scan_done.notify_all();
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

bool Index::wait_first_answer(std::chrono::steady_clock::duration patience, std::chrono::steady_clock::duration limit)
{
    std::unique_lock lock(scan_mutex);
    if (scan_done.wait_for(lock, std::min(patience, limit), [&] { return scanned; }))
        return true;
    scan_done.wait_for(lock, limit - std::min(patience, limit), [&] { return scanned || has_paths; });
    return scanned;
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
