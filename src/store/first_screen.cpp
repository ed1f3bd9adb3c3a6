#include "store/first_screen.h"

#include "base/marks.h"
#include "store/index.h"

#include <algorithm>
#include <mutex>
#include <numeric>
#include <string_view>
#include <unordered_map>

namespace tolk::store {

namespace {

constexpr std::size_t NO_PARENT = static_cast<std::size_t>(-1);
// The sidebar splits a project of this many rows by their states: at least
// this many roots keep a project split as the whole list has it.
constexpr std::size_t SPLIT_ROWS = 3;

std::size_t tree_of(std::vector<std::size_t>& up, std::size_t k)
{
    while (up[k] != k)
        k = up[k] = up[up[k]];
    return k;
}

std::vector<std::size_t> all_positions(std::size_t n)
{
    std::vector<std::size_t> out(n);
    std::iota(out.begin(), out.end(), 0);
    return out;
}

} // namespace

std::vector<std::size_t> first_screen_positions(std::vector<SessionIndexItem const*> const& live, std::size_t rows)
{
    std::size_t n = live.size();
    if (n <= rows)
        return all_positions(n);
    // Ids by their hashes in one sorted array: a node per id (a hash map)
    // made this take some 100 ms on two busy cores at 50,000 sessions.
    struct Key {
        std::size_t hash;
        std::size_t at;
    };
    std::hash<std::string_view> hash;
    std::vector<Key> keys(n);
    for (std::size_t k = 0; k < n; ++k)
        keys[k] = { hash(live[k]->sessionId), k };
    std::sort(keys.begin(), keys.end(), [](Key const& a, Key const& b) { return a.hash < b.hash || (a.hash == b.hash && a.at < b.at); });
    for (std::size_t j = 1; j < n; ++j)
        for (std::size_t i = j; i-- > 0 && keys[i].hash == keys[j].hash;)
            if (live[keys[i].at]->sessionId == live[keys[j].at]->sessionId)
                return all_positions(n);
    auto position_of = [&](std::string_view id) {
        std::size_t h = hash(id);
        auto it = std::lower_bound(keys.begin(), keys.end(), h, [](Key const& a, std::size_t b) { return a.hash < b; });
        for (; it != keys.end() && it->hash == h; ++it)
            if (live[it->at]->sessionId == id)
                return it->at;
        return NO_PARENT;
    };
    // each item's parent in the list, NO_PARENT for none or itself
    std::vector<std::size_t> parent(n, NO_PARENT);
    // the trees as the links make them, whichever way the sidebar cuts them after
    std::vector<std::size_t> tree = all_positions(n);
    for (std::size_t k = 0; k < n; ++k) {
        auto const& p = live[k]->parentSessionId;
        if (!p)
            continue;
        std::size_t p_at = position_of(*p);
        if (p_at == NO_PARENT || p_at == k)
            continue;
        parent[k] = p_at;
        tree[tree_of(tree, k)] = tree_of(tree, p_at);
    }
    // A tree is taken whole when anything in it may draw apart from its age:
    // a pin, a state, a loop of parents (one parent per item: a tree without
    // a root is a loop).
    std::vector<char> taken(n, 0), rooted(n, 0);
    for (std::size_t k = 0; k < n; ++k) {
        std::size_t t = tree_of(tree, k);
        taken[t] |= live[k]->pinned || live[k]->status != SessionStatus::Idle;
        rooted[t] |= parent[k] == NO_PARENT;
    }
    for (std::size_t k = 0; k < n; ++k)
        if (!rooted[tree_of(tree, k)])
            taken[tree_of(tree, k)] = 1;
    // The sidebar drops a hidden item whose parent is listed (itself
    // included); the items below it become roots where they stand.
    auto dropped = [&](std::size_t k) { return live[k]->hidden && live[k]->parentSessionId && position_of(*live[k]->parentSessionId) != NO_PARENT; };
    std::unordered_map<std::string_view, std::vector<std::size_t>> roots_of;
    for (std::size_t k = 0; k < n; ++k)
        if (!taken[tree_of(tree, k)] && !dropped(k) && (parent[k] == NO_PARENT || dropped(parent[k])))
            roots_of[live[k]->projectPath].push_back(k);
    for (auto& [path, roots] : roots_of) {
        // newest first; equal times in the list's order, as the sidebar has them
        auto newer = [&](std::size_t a, std::size_t b) { return live[a]->modified > live[b]->modified || (live[a]->modified == live[b]->modified && a < b); };
        std::size_t keep = std::min(std::max(rows, SPLIT_ROWS), roots.size());
        std::partial_sort(roots.begin(), roots.begin() + static_cast<std::ptrdiff_t>(keep), roots.end(), newer);
        for (std::size_t j = 0; j < keep; ++j)
            taken[tree_of(tree, roots[j])] = 1;
    }
    std::vector<std::size_t> out;
    for (std::size_t k = 0; k < n; ++k)
        if (taken[tree_of(tree, k)])
            out.push_back(k);
    return out;
}

namespace {

FirstScreen first_screen_of(std::vector<SessionIndexItem> const& index, std::size_t rows)
{
    std::vector<SessionIndexItem const*> live;
    live.reserve(index.size());
    for (auto const& item : index)
        if (!item.archived)
            live.push_back(&item);
    FirstScreen out { .total = live.size() };
    auto positions = first_screen_positions(live, rows);
    out.items.reserve(positions.size());
    for (std::size_t k : positions)
        out.items.push_back(*live[k]);
    return out;
}

// The answer made at launch for the page's first ask, and the stamp of the
// file it stands for with the count of writes beside it: the stamp alone
// can match a file another process wrote (see the index's cache).
struct ScreenAhead {
    IndexStamp stamp;
    std::uint64_t writes = 0;
    std::string text;
};
std::mutex SCREEN_AHEAD_MUTEX;
std::optional<ScreenAhead> SCREEN_AHEAD;

} // namespace

void make_first_screen_ahead(IndexSnapshot const& snapshot, IndexStamp const& stamp, std::uint64_t writes)
{
    std::string text = json::encode(first_screen_of(*snapshot, FIRST_SCREEN_ROWS));
    base::startup_mark("first screen made");
    std::lock_guard lock(SCREEN_AHEAD_MUTEX);
    SCREEN_AHEAD = ScreenAhead { stamp, writes, std::move(text) };
}

asio::awaitable<Result<std::string>> first_screen_text(std::uint32_t rows)
{
    // Taken while the file is still what it was made from, without waiting
    // for an edit that holds the list (the start-up upkeep's held it up to
    // 80 ms on two busy cores): what such an edit writes reaches the page
    // as it would have after an answer a moment earlier.
    auto path = co_await index_path();
    auto stamp = path ? stamp_of(*path) : std::nullopt;
    std::uint64_t writes = path ? writes_beside(*path) : 0;
    {
        std::lock_guard lock(SCREEN_AHEAD_MUTEX);
        if (SCREEN_AHEAD) {
            // one use either way: a file changed since makes it stale for good
            ScreenAhead ahead = std::move(*SCREEN_AHEAD);
            SCREEN_AHEAD.reset();
            if (rows == FIRST_SCREEN_ROWS && stamp && ahead.stamp == *stamp && ahead.writes == writes)
                co_return std::move(ahead.text);
        }
    }
    auto listing = co_await list_session_index(false);
    if (!listing)
        co_return std::move(listing).error();
    co_return json::encode(first_screen_of(*listing->snapshot, rows));
}

} // namespace tolk::store
