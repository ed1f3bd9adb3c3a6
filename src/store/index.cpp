#include "store/index.h"

#include "base/fd.h"
#include "base/ids.h"
#include "base/memory.h"
#include "base/marks.h"
#include "base/utf8.h"
#include "json/value.h"
#include "rt/async.h"
#include "rt/sync.h"
#include "store/first_screen.h"
#include "store/home.h"
#include "store/item_log.h"
#include "store/list_notices.h"
#include "store/owner.h"
#include "store/session_log.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

namespace tolk::store {

rt::AsyncMutex INDEX_LOCK;

namespace {

// The list is made mutable and handed out as const: an edit may take it
// back from the cache to change it in place (take_index). Meanwhile `items`
// is null and readers wait for the edit to end (cached_index).
//
// `writes` is the count kept beside the file (FileLock) when the list was
// read or written. Every read and edit compares it too: the stamp alone can
// match a file another process wrote, since a freed inode number comes back
// at once and a modification time is as coarse as the kernel's tick.
struct CachedIndex {
    IndexStamp stamp;
    std::shared_ptr<std::vector<SessionIndexItem>> items;
    std::uint64_t writes = 0;
};

std::mutex INDEX_CACHE_MUTEX;
// Held while the file is read and parsed; taken after INDEX_LOCK, never before it.
rt::AsyncMutex INDEX_READ;
std::optional<CachedIndex> INDEX_CACHE;

// About what an item takes encoded, when nothing better is known.
constexpr std::size_t ITEM_BYTES = 512;

// Links are changed only where they were read: the stored list stays as
// it is until someone mends it.
Fail unreadable_links(SessionIndexItem const& item)
{
    return Fail("the linked issues of session " + item.sessionId + " cannot be read (" + item.issues.why
        + "); they are kept as stored and cannot be changed here");
}

SessionIndexItem* first_with_id(std::vector<SessionIndexItem>& items, std::string const& session_id)
{
    for (auto& item : items)
        if (item.sessionId == session_id)
            return &item;
    return nullptr;
}

bool ascii_iequal(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = char(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// "item 3 (sessionId "…")": which record of the file spoils it.
std::string item_label(std::size_t index, std::string_view element)
{
    std::string label = "item " + std::to_string(index + 1);
    if (auto doc = json::parse(element); doc && doc->root().is_object())
        if (auto const* id = doc->root().find("sessionId"); id && id->is_string())
            label += " (sessionId " + json::encode(std::string(id->as_string())) + ")";
    return label;
}

// The file's records; a file that is not an array of them (an empty or
// blank one included: every write puts at least "[]") is damage, named
// down to the record that spoils it.
Result<std::vector<SessionIndexItem>> decode_index(std::string_view text, fs::path const& path,
    base::BufferPages pages = base::BufferPages::Huge)
{
    auto decoded = json::decode_elements<SessionIndexItem>(text, text.size() / ITEM_BYTES + 1, pages);
    if (decoded)
        return decoded;
    Fail cause = std::move(decoded).error();
    if (auto elements = json::detail::array_elements(text)) {
        for (std::size_t i = 0; i < elements->size(); ++i) {
            if (!json::decode<SessionIndexItem>((*elements)[i])) {
                cause = std::move(cause).context(item_label(i, (*elements)[i]));
                break;
            }
        }
    }
    return std::move(cause).context("could not parse " + display_path(path));
}

// `item` in its stored form. Only an item whose effort an older reader does not know, or
// that keeps an effort word beside it, differs from that form in memory and
// is copied to be written; the others are written as they are.
void write_stored(json::Writer& w, SessionIndexItem const& item)
{
    StoredForm stored;
    if (!stored_as(item.effort) && !item.effortAbove)
        json::encode_to(w, item);
    else
        json::encode_to(w, encode_effort(item));
}

} // namespace

std::size_t text_room(std::size_t items, std::uint64_t known_bytes, std::size_t known_items)
{
    std::size_t per_item = known_items && known_bytes ? std::size_t(known_bytes / known_items) + 1 : ITEM_BYTES;
    return items * per_item + items * per_item / 16 + 4096;
}

asio::awaitable<Result<fs::path>> index_path()
{
    auto dir = co_await app_subdir("sessions");
    if (!dir)
        co_return std::move(dir).error();
    co_return *dir / "index.json";
}

namespace {

// The cached list for the file as it is now: none when the cache holds
// another (or nothing), a null one while an edit has it.
std::optional<IndexSnapshot> cached_for(IndexStamp const& stamp, std::uint64_t writes)
{
    std::lock_guard lock(INDEX_CACHE_MUTEX);
    if (INDEX_CACHE && INDEX_CACHE->stamp == stamp && INDEX_CACHE->writes == writes)
        return IndexSnapshot(INDEX_CACHE->items);
    return std::nullopt;
}

std::optional<IndexSnapshot> cached_for(fs::path const& path)
{
    auto stamp = stamp_of(path);
    if (!stamp)
        return std::nullopt;
    return cached_for(*stamp, writes_beside(path));
}

} // namespace

namespace {

// `damaged`: the file is there but is no list of items.
asio::awaitable<Result<IndexSnapshot>> cached_index_once(bool& damaged)
{
    damaged = false;
    auto path = co_await index_path();
    if (!path)
        co_return std::move(path).error();
    auto cached = cached_for(*path);
    if (cached && !*cached) {
        // An edit is changing the list; when it ends (its lock is free)
        // the cache holds what it wrote, or nothing.
        auto guard = co_await INDEX_LOCK.lock();
        cached = cached_for(*path);
    }
    if (cached && *cached)
        co_return std::move(*cached);
    // One read of the file at a time: a listing asked while the read begun
    // at launch runs takes its list instead of parsing the file again.
    auto reading = co_await INDEX_READ.lock();
    auto stamp = stamp_of(*path);
    // Counted before the read: a count older than the text only costs one
    // more read, a newer one would pass off old text as current.
    auto writes = writes_beside(*path);
    if (stamp)
        if (auto cached = cached_for(*stamp, writes); cached && *cached)
            co_return std::move(*cached);
    // The file's text and its list through 4 KB pages (base/memory.h): at
    // launch, on two busy cores, 2 MB pages held the read some 300 ms
    // longer at 50,000 sessions.
    auto text = read_file_nofollow(*path, base::BufferPages::AsTheyCome);
    if (!text)
        co_return with_cause("could not open " + display_path(*path), text.error());
    std::vector<SessionIndexItem> items;
    if (*text) {
        damaged = true;
        if (!is_valid_utf8(**text))
            co_return with_cause("could not open " + display_path(*path), Fail("stream did not contain valid UTF-8"));
        auto decoded = decode_index(**text, *path, base::BufferPages::AsTheyCome);
        if (!decoded)
            co_return std::move(decoded).error();
        damaged = false;
        items = std::move(*decoded);
    }
    for (auto& item : items)
        decode_effort(item);
    base::startup_mark("index parsed");
    auto parsed = std::make_shared<std::vector<SessionIndexItem>>(std::move(items));
    std::size_t read_bytes = *text ? (*text)->size() : 0;
    text->reset();
    base::release_after_transient(read_bytes);
    if (stamp) {
        std::lock_guard lock(INDEX_CACHE_MUTEX);
        INDEX_CACHE = CachedIndex { *stamp, parsed, writes };
    }
    co_return IndexSnapshot(std::move(parsed));
}

} // namespace

asio::awaitable<Result<IndexSnapshot>> cached_index()
{
    bool damaged = false;
    auto snapshot = co_await cached_index_once(damaged);
    if (snapshot || !damaged)
        co_return snapshot;
    // Damage while the app runs is mended at once, as at start-up: the
    // file kept aside, the rest of the list kept or made again from the
    // logs, and the user told. Only when that fails is the read refused.
    auto recovered = co_await recover_damaged_index(LockWait::Bounded);
    if (!recovered) {
        std::fprintf(stderr, "[index err] %s\n", recovered.error().chain().c_str());
        co_return snapshot;
    }
    co_return co_await cached_index_once(damaged);
}

namespace {

// The listing of live sessions made at launch, for the window's first ask;
// held weakly, so an edit can still take the cache's list without a copy.
struct ListingAhead {
    std::weak_ptr<std::vector<SessionIndexItem> const> snapshot;
    std::string text;
};
std::mutex AHEAD_MUTEX;
std::optional<ListingAhead> LISTING_AHEAD;
// Held while it is made: a listing asked meanwhile waits for it instead of
// encoding the same list beside it.
rt::AsyncMutex MAKING_AHEAD;
// the lowest priority there is: it runs when nothing else would
constexpr int LISTING_NICE = 19;

} // namespace

asio::awaitable<void> read_index_ahead()
{
    auto making = co_await MAKING_AHEAD.lock();
    bool damaged = false;
    auto snapshot = co_await cached_index_once(damaged);
    if (!snapshot)
        co_return;
    // first: the page's first ask is for it, and it takes a few ms
    std::optional<IndexStamp> stamp;
    std::uint64_t writes = 0;
    {
        std::lock_guard lock(INDEX_CACHE_MUTEX);
        if (INDEX_CACHE && INDEX_CACHE->items == *snapshot) {
            stamp = INDEX_CACHE->stamp;
            writes = INDEX_CACHE->writes;
        }
    }
    if (stamp)
        make_first_screen_ahead(*snapshot, *stamp, writes);
    auto listing = co_await list_session_index(false);
    if (!listing || listing->snapshot != *snapshot)
        co_return;
    // On a thread of its own at the lowest priority: on two cores the
    // encoding took the time the window's first frame needed, and the page
    // asks for the whole list only after that frame.
    std::string text = co_await rt::run_blocking([&listing] {
        std::string made;
        try {
            std::thread([&] {
                ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), LISTING_NICE);
                made = json::encode(*listing);
            }).join();
        } catch (std::system_error const&) {
            // no thread to be had: encoded here
            made = json::encode(*listing);
        }
        return made;
    });
    base::startup_mark("listing made");
    std::lock_guard lock(AHEAD_MUTEX);
    LISTING_AHEAD = ListingAhead { listing->snapshot, std::move(text) };
}

asio::awaitable<Result<std::string>> listing_text(bool archived)
{
    {
        auto made = co_await MAKING_AHEAD.lock();
    }
    auto listing = co_await list_session_index(archived);
    if (!listing)
        co_return std::move(listing).error();
    {
        std::lock_guard lock(AHEAD_MUTEX);
        if (LISTING_AHEAD) {
            // one use either way: an index changed since makes it stale for good
            ListingAhead ahead = std::move(*LISTING_AHEAD);
            LISTING_AHEAD.reset();
            if (!archived && ahead.snapshot.lock() == listing->snapshot)
                co_return std::move(ahead.text);
        }
    }
    co_return json::encode(*listing);
}

asio::awaitable<Result<std::vector<SessionIndexItem>>> read_index()
{
    auto snapshot = co_await cached_index();
    if (!snapshot)
        co_return std::move(snapshot).error();
    co_return std::vector<SessionIndexItem>(**snapshot);
}

namespace {

// What the file held when last read or written, which sizes the next write.
struct IndexSize {
    std::uint64_t bytes = 0;
    std::size_t items = 0;
};

IndexSize cached_size()
{
    std::lock_guard lock(INDEX_CACHE_MUTEX);
    if (!INDEX_CACHE || !INDEX_CACHE->items)
        return {};
    return { INDEX_CACHE->stamp.size, INDEX_CACHE->items->size() };
}

// The index as a list to change, for an edit under INDEX_LOCK. When only
// the cache holds its list, the edit takes the list itself (no copy of
// every item: at 50,000 items the copy cost more than the write); else a
// copy. `taken`: the cache's own, to give back when nothing is written.
struct TakenIndex {
    std::vector<SessionIndexItem> items;
    bool taken = false;
    IndexSize size;
};

// However an edit ends, a list it took and did not give back or replace
// leaves the cache empty: the next read goes to the file.
struct ReturnTaken {
    ~ReturnTaken()
    {
        std::lock_guard lock(INDEX_CACHE_MUTEX);
        if (INDEX_CACHE && !INDEX_CACHE->items)
            INDEX_CACHE.reset();
    }
};

asio::awaitable<Result<std::optional<IndexRecovery>>> recover_and_tell(fs::path path, FileLock& held);

// Under INDEX_LOCK and `held`, the file lock beside `path`.
asio::awaitable<Result<TakenIndex>> take_index(fs::path const& path, FileLock& held)
{
    bool damaged = false;
    auto snapshot = co_await cached_index_once(damaged);
    if (!snapshot && damaged) {
        auto recovered = co_await recover_and_tell(path, held);
        if (!recovered)
            std::fprintf(stderr, "[index err] %s\n", recovered.error().chain().c_str());
        else if (*recovered)
            snapshot = co_await cached_index_once(damaged);
    }
    if (!snapshot)
        co_return std::move(snapshot).error();
    TakenIndex taken;
    std::lock_guard lock(INDEX_CACHE_MUTEX);
    if (INDEX_CACHE && INDEX_CACHE->items == *snapshot) {
        taken.size = { INDEX_CACHE->stamp.size, INDEX_CACHE->items->size() };
        snapshot->reset();
        // Nothing else holds it, and none can get it without this lock.
        if (INDEX_CACHE->items.use_count() == 1) {
            taken.items = std::move(*INDEX_CACHE->items);
            taken.taken = true;
            INDEX_CACHE->items.reset();
        } else {
            taken.items = *INDEX_CACHE->items;
        }
    } else {
        taken.items = **snapshot;
    }
    co_return taken;
}

// An edit that wrote nothing: the list it took, unchanged, back into the
// cache (unless a read of a file changed meanwhile has replaced it).
void put_back(TakenIndex& taken)
{
    if (!taken.taken)
        return;
    std::lock_guard lock(INDEX_CACHE_MUTEX);
    if (INDEX_CACHE && !INDEX_CACHE->items)
        INDEX_CACHE->items = std::make_shared<std::vector<SessionIndexItem>>(std::move(taken.items));
}

// The cache, unless it holds what the file held after `writes` writes:
// another process has written the index since this one read it.
void forget_unless(std::uint64_t writes)
{
    std::lock_guard lock(INDEX_CACHE_MUTEX);
    if (INDEX_CACHE && INDEX_CACHE->writes != writes)
        INDEX_CACHE.reset();
}

// Under INDEX_LOCK and `held`, the file lock beside `path`.
asio::awaitable<Result<void>> write_index(fs::path path, std::vector<SessionIndexItem> items, IndexSize known, FileLock& held)
{
    json::Writer w;
    w.reserve(text_room(items.size(), known.bytes, known.items));
    base::prefer_huge_pages(w.text().data(), w.text().capacity());
    w.begin_array();
    for (auto const& item : items)
        write_stored(w, item);
    w.end_array();
    auto stamp = sync::write_atomic_stamped(path, w.text());
    if (!stamp)
        co_return std::move(stamp).error();
    held.count_write();
    std::lock_guard lock(INDEX_CACHE_MUTEX);
    if (*stamp)
        INDEX_CACHE = CachedIndex { **stamp, std::make_shared<std::vector<SessionIndexItem>>(std::move(items)), held.writes() };
    else
        INDEX_CACHE.reset();
    co_return Ok();
}

} // namespace

asio::awaitable<Result<void>> write_session_index(std::vector<SessionIndexItem> items)
{
    auto path = co_await index_path();
    if (!path)
        co_return std::move(path).error();
    auto held = co_await lock_beside(*path);
    if (!held)
        co_return std::move(held).error();
    co_return co_await write_index(*path, std::move(items), cached_size(), *held);
}

asio::awaitable<Result<std::optional<SessionIndexItem>>> get_session_index_item(std::string session_id)
{
    auto snapshot = co_await cached_index();
    if (!snapshot)
        co_return std::move(snapshot).error();
    for (auto const& item : **snapshot)
        if (item.sessionId == session_id)
            co_return std::optional<SessionIndexItem>(item);
    co_return std::optional<SessionIndexItem>();
}

asio::awaitable<Result<std::vector<SessionIndexItem>>> list_session_index_items(bool archived)
{
    auto snapshot = co_await cached_index();
    if (!snapshot)
        co_return std::move(snapshot).error();
    std::vector<SessionIndexItem> out;
    for (auto const& item : **snapshot)
        if (item.archived == archived)
            out.push_back(item);
    co_return out;
}

asio::awaitable<Result<IndexListing>> list_session_index(bool archived)
{
    auto snapshot = co_await cached_index();
    if (!snapshot)
        co_return std::move(snapshot).error();
    std::uint64_t file_bytes = 0;
    {
        std::lock_guard lock(INDEX_CACHE_MUTEX);
        if (INDEX_CACHE && INDEX_CACHE->items == *snapshot)
            file_bytes = INDEX_CACHE->stamp.size;
    }
    co_return IndexListing { std::move(*snapshot), archived, file_bytes };
}

std::vector<std::string> claimed_worktree_names(std::vector<SessionIndexItem> const& items, std::string_view project_path)
{
    std::vector<std::string> out;
    for (auto const& item : items)
        if (item.projectPath == project_path && item.worktreeName)
            out.push_back(*item.worktreeName);
    return out;
}

asio::awaitable<Result<void>> edit_index(rt::Callback<bool(std::vector<SessionIndexItem>&)> change, LockWait wait)
{
    // One bound from the moment the edit was asked: edits queued here
    // behind one that waits for another process's lock give up with it,
    // not each a whole bound after the one before.
    auto until = std::chrono::steady_clock::now() + LOCK_WAIT_LIMIT;
    auto path = co_await index_path();
    if (!path)
        co_return std::move(path).error();
    rt::AsyncMutex::Guard guard;
    if (auto free = INDEX_LOCK.try_lock()) {
        guard = std::move(*free);
    } else {
        auto got = co_await rt::timeout(LOCK_WAIT_LIMIT, INDEX_LOCK.lock());
        if (!got)
            co_return lock_wait_failure(lock_path_of(*path));
        guard = std::move(*got);
    }
    // Held from the read to the rename: another process's edit waits.
    auto held = co_await lock_beside(*path, wait, until);
    if (!held)
        co_return std::move(held).error();
    forget_unless(held->writes());
    ReturnTaken returned; // before the guards are released
    auto taken = co_await take_index(*path, *held);
    if (!taken)
        co_return std::move(taken).error();
    if (!change(taken->items)) {
        put_back(*taken);
        co_return Ok();
    }
    co_return co_await write_index(std::move(*path), std::move(taken->items), taken->size, *held);
}

asio::awaitable<Result<std::optional<SessionIndexItem>>> set_session_title(std::string session_id, std::string title)
{
    co_return co_await update_item<SessionIndexItem>(session_id, [&](SessionIndexItem& item) {
        item.title = title;
        note_item(item);
        return item;
    });
}

asio::awaitable<Result<std::optional<SessionIndexItem>>> set_generated_title(std::string session_id, std::string title,
    std::string placeholder)
{
    std::optional<SessionIndexItem> set;
    auto edited = co_await edit_index([&](std::vector<SessionIndexItem>& items) {
        for (auto& item : items) {
            if (item.sessionId != session_id)
                continue;
            if (item.title != placeholder)
                return false;
            item.title = title;
            note_item(item);
            set = item;
            return true;
        }
        return false;
    });
    if (!edited)
        co_return std::move(edited).error();
    co_return set;
}

asio::awaitable<Result<std::optional<SessionIndexItem>>> set_session_status(std::string session_id, SessionStatus status)
{
    co_return co_await update_item<SessionIndexItem>(session_id, [&](SessionIndexItem& item) {
        bool was_unread = item.status == SessionStatus::Completed;
        item.status = status;
        if (status != SessionStatus::Idle)
            item.modified = now_rfc3339();
        // The unread mark and the time the list sorts by are the user's too.
        if (status != SessionStatus::Idle || was_unread)
            note_item(item);
        return item;
    });
}

asio::awaitable<Result<void>> note_session_item(std::string session_id)
{
    // Under the index's lock, as every record is: an edit beside it cannot
    // leave an older record last.
    auto edited = co_await edit_index([&](std::vector<SessionIndexItem>& items) {
        for (auto const& item : items)
            if (item.sessionId == session_id)
                note_item(item);
        return false;
    });
    if (!edited)
        co_return std::move(edited).error();
    co_return Ok();
}

asio::awaitable<Result<void>> set_session_thread_id(std::string session_id, std::string thread_id, bool fresh)
{
    auto r = co_await update_item<bool>(session_id, [&](SessionIndexItem& item) {
        item.threadId = thread_id;
        item.threadFresh = fresh;
        note_item(item);
        return true;
    });
    if (!r)
        co_return std::move(r).error();
    co_return Ok();
}

asio::awaitable<Result<void>> touch_session_index_item(std::string session_id, std::string model,
    std::optional<Effort> effort, ApprovalPolicy permission_mode, bool fast)
{
    co_return co_await edit_index([&](std::vector<SessionIndexItem>& items) {
        for (auto& item : items) {
            if (item.sessionId != session_id)
                continue;
            ModelId new_model = model.empty() ? item.model : ModelId(model);
            bool changed = !(new_model == item.model) || effort != item.effort || permission_mode != item.permissionMode
                || fast != item.fast;
            item.model = std::move(new_model);
            item.effort = effort;
            item.permissionMode = permission_mode;
            item.fast = fast;
            if (changed)
                note_item(item);
            return changed;
        }
        return false;
    });
}

namespace {

// One session's issue links changed by `change`, then noted; links the
// index could not read are refused, never written over.
template<class Change>
asio::awaitable<Result<std::vector<IssueRef>>> change_session_issues(std::string session_id, Change change)
{
    std::optional<Fail> unreadable;
    auto r = co_await edit_item<std::vector<IssueRef>>([&](std::vector<SessionIndexItem>& items) -> std::optional<std::vector<IssueRef>> {
        auto* found = first_with_id(items, session_id);
        if (!found)
            return std::nullopt;
        auto& item = *found;
        if (item.issues.unread) {
            unreadable = unreadable_links(item);
            return std::nullopt;
        }
        change(item.issues);
        note_item(item);
        return item.issues;
    });
    if (!r)
        co_return std::move(r).error();
    if (unreadable)
        co_return std::move(*unreadable);
    if (!*r)
        co_return Fail("no such session: " + session_id);
    co_return std::move(**r);
}

} // namespace

// Plain functions, not coroutine bodies: g++ 12 mishandles lambdas made inside coroutines.
asio::awaitable<Result<std::vector<IssueRef>>> link_session_issue(std::string session_id, IssueRef issue)
{
    return change_session_issues(std::move(session_id), [issue = std::move(issue)](LinkedIssues& issues) {
        for (auto& linked : issues) {
            if ((linked.tracker == issue.tracker && linked.id == issue.id) || ascii_iequal(linked.identifier, issue.identifier)) {
                linked = issue;
                return;
            }
        }
        issues.push_back(issue);
    });
}

asio::awaitable<Result<std::vector<IssueRef>>> unlink_session_issue(std::string session_id, std::string key)
{
    return change_session_issues(std::move(session_id), [key = std::move(key)](LinkedIssues& issues) {
        std::erase_if(issues, [&](IssueRef const& i) { return i.id == key || ascii_iequal(i.identifier, key); });
    });
}

asio::awaitable<Result<void>> append_session_index_item(SessionIndexItem item)
{
    co_return co_await edit_index([&](std::vector<SessionIndexItem>& items) {
        items.push_back(std::move(item));
        return true;
    });
}

namespace {

// A log being deleted waits under this name (".<id>.jsonl.deleting") until
// its item is gone: no start-up lists it again, and no sweep of
// temporaries takes it. A deletion cut short leaves it for the next start,
// which finishes the deletion or puts the log back (settle_cut_short_deletions).
constexpr std::string_view DELETING_SUFFIX = ".deleting";

std::string deleting_name(std::string const& log_name)
{
    return "." + log_name + std::string(DELETING_SUFFIX);
}

// The session id of a deletion's name; none for any other name.
std::optional<std::string> deleting_id(std::string_view name)
{
    constexpr std::string_view LOG = ".jsonl";
    if (!name.starts_with('.') || !name.ends_with(DELETING_SUFFIX))
        return std::nullopt;
    auto core = name.substr(1, name.size() - 1 - DELETING_SUFFIX.size());
    if (!core.ends_with(LOG))
        return std::nullopt;
    std::string id(core.substr(0, core.size() - LOG.size()));
    if (!check_session_id(id))
        return std::nullopt;
    return id;
}

struct LogAside {
    Fd folder; // the sessions folder, opened from the home without a link
    Fd held;   // the log, flocked shared while aside; none for an odd file
    std::string log_name;
    std::string aside_name;
};

// Blocking. None when there is no log to set aside (or its folder is a link,
// through which nothing is removed).
Result<std::optional<LogAside>> set_log_aside(fs::path const& home, fs::path const& log)
{
    Fd top(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top)
        return Fail::os_errno().context("could not open " + display_path(home));
    auto folder_name = log.parent_path().filename();
    Fd folder(::openat(top.get(), folder_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder)
        return errno == ENOENT || errno == ELOOP || errno == ENOTDIR ? Result<std::optional<LogAside>>(std::nullopt)
                                                                      : Fail::os_errno();
    LogAside aside { .folder = std::move(folder), .held = {}, .log_name = log.filename().native(),
        .aside_name = deleting_name(log.filename().native()) };
    Fd file(::openat(aside.folder.get(), aside.log_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (file && ::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode) && ::flock(file.get(), LOCK_SH | LOCK_NB) == 0)
        aside.held = std::move(file);
    if (::renameat(aside.folder.get(), aside.log_name.c_str(), aside.folder.get(), aside.aside_name.c_str()) != 0)
        return errno == ENOENT ? Result<std::optional<LogAside>>(std::nullopt) : Fail::os_errno();
    return std::optional<LogAside>(std::move(aside));
}

} // namespace

namespace {

// Blocking: what a deleted session keeps beside its log and item, its
// pictures and pi's own session file. Removed once its item is gone and
// while its log is aside: a deletion cut short before keeps the session
// whole, pi's conversation with it; one cut short after is finished by
// the next start, which removes these too.
void remove_session_files(fs::path const& home, std::string const& session_id)
{
    if (auto gone = remove_inside(home, home / "attachments" / session_id); !gone)
        std::fprintf(stderr, "could not delete attachments for %s: %s\n", session_id.c_str(),
            with_cause("failed to delete session attachments", gone.error()).text().c_str());
    auto pi = home / "pi-sessions" / (session_id + ".jsonl");
    if (auto gone = remove_inside(home, pi); !gone)
        std::fprintf(stderr, "could not delete pi's session file for %s: %s\n", session_id.c_str(),
            with_cause("could not delete " + lossy_utf8(pi.native()), gone.error()).text().c_str());
}

} // namespace

asio::awaitable<Result<bool>> delete_session(std::string session_id, std::function<void(std::vector<SessionIndexItem>&)> along)
{
    auto log = co_await get_session_path(session_id);
    if (!log)
        co_return std::move(log).error();
    auto home = co_await get_home_app_dir();
    if (!home)
        co_return std::move(home).error();
    // The log goes aside under the index's lock, just before the item goes:
    // a start-up of another process between the two would otherwise find a
    // log no item lists and list it again, and a deletion that waits for
    // another process's lock and is cut short there (Quit, a kill) has not
    // touched the log yet.
    bool removed = false;
    std::optional<Fail> aside_failed;
    std::optional<LogAside> aside;
    auto edited = co_await edit_index([&](std::vector<SessionIndexItem>& items) {
        auto set = set_log_aside(*home, *log);
        if (!set) {
            aside_failed = with_cause("failed to delete session log", set.error());
            return false;
        }
        aside = std::move(*set);
        removed = std::erase_if(items, [&](SessionIndexItem const& i) { return i.sessionId == session_id; }) > 0;
        if (removed && along)
            along(items);
        return removed;
    });
    if (aside_failed)
        co_return std::move(*aside_failed);
    if (!edited) {
        // The session stays whole: its log comes back under its name.
        if (aside)
            (void)::renameat(aside->folder.get(), aside->aside_name.c_str(), aside->folder.get(), aside->log_name.c_str());
        co_return std::move(edited).error();
    }
    co_await rt::run_blocking([&] { remove_session_files(*home, session_id); });
    if (aside) {
        if (auto gone = remove_inside(*home, log->parent_path() / aside->aside_name); !gone)
            co_return with_cause("failed to delete session log", gone.error());
    }
    remove_session_claim(session_id);
    co_return removed;
}

namespace {

// Blocking, under the index's lock: the conversation back under its log's
// name. A log made since (a prompt of another process, once the cut-short
// deletion's claim was gone) keeps its lines after the older ones.
Result<void> put_log_back(int folder, std::string const& aside_name, std::string const& log_name, fs::path const& dir)
{
    if (::renameat2(folder, aside_name.c_str(), folder, log_name.c_str(), RENAME_NOREPLACE) == 0)
        return {};
    if (errno != EEXIST)
        return Fail::os_errno();
    auto older = TRY(read_file_nofollow(dir / aside_name));
    auto newer = TRY(read_file_nofollow(dir / log_name));
    std::string whole = older.value_or("");
    if (!whole.empty() && whole.back() != '\n')
        whole.push_back('\n');
    whole += newer.value_or("");
    TRY(sync::write_atomic(dir / log_name, whole));
    if (::unlinkat(folder, aside_name.c_str(), 0) != 0 && errno != ENOENT)
        return Fail::os_errno();
    return {};
}

} // namespace

namespace {

// False when the folder cannot be listed: the edit reports that.
bool no_deletion_aside(fs::path const& dir)
{
    ::DIR* listing = ::opendir(dir.c_str());
    if (!listing)
        return false;
    bool none = true;
    while (auto* entry = ::readdir(listing))
        if (deleting_id(entry->d_name)) {
            none = false;
            break;
        }
    ::closedir(listing);
    return none;
}

} // namespace

asio::awaitable<Result<std::vector<std::string>>> settle_cut_short_deletions()
{
    auto dir = co_await app_subdir("sessions");
    if (!dir)
        co_return std::move(dir).error();
    std::vector<std::string> notices;
    // No deletion set aside, the usual start: no edit of the whole list.
    if (no_deletion_aside(*dir))
        co_return notices;
    std::optional<Fail> failed;
    auto edited = co_await edit_index(
        [&](std::vector<SessionIndexItem>& items) {
            Fd folder(::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            int listed_fd = folder ? ::dup(folder.get()) : -1;
            ::DIR* listing = listed_fd < 0 ? nullptr : ::fdopendir(listed_fd);
            if (!listing) {
                if (listed_fd >= 0)
                    ::close(listed_fd);
                failed = Fail::os_errno().context("could not list " + display_path(*dir));
                return false;
            }
            std::vector<std::string> names;
            while (auto* entry = ::readdir(listing))
                if (deleting_id(entry->d_name))
                    names.emplace_back(entry->d_name);
            ::closedir(listing);
            for (auto const& name : names) {
                auto id = *deleting_id(name);
                Fd aside(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
                struct stat st {};
                if (!aside || ::fstat(aside.get(), &st) != 0 || !S_ISREG(st.st_mode))
                    continue;
                // Its deletion still runs in another process.
                if (::flock(aside.get(), LOCK_EX | LOCK_NB) != 0 || session_claimed_elsewhere(id))
                    continue;
                auto listed = std::find_if(items.begin(), items.end(), [&](SessionIndexItem const& i) { return i.sessionId == id; });
                if (listed != items.end()) {
                    if (auto back = put_log_back(folder.get(), name, id + ".jsonl", *dir); !back) {
                        std::fprintf(stderr, "[session log] could not put back the log of %s: %s\n", id.c_str(),
                            back.error().chain().c_str());
                        continue;
                    }
                    // A worktree handed over with the deletion was noted in
                    // the heir's log before the list was written: the heir
                    // says again that it owns none, or a list made again
                    // would give the worktree two owners.
                    if (listed->worktreeName) {
                        auto tree = fs::path(worktree_path(listed->projectPath, *listed->worktreeName)).lexically_normal();
                        for (auto const& other : items) {
                            auto rel = fs::path(other.cwd).lexically_normal().lexically_relative(tree);
                            if (other.sessionId != id && other.worktreeName != listed->worktreeName && !rel.empty()
                                && *rel.begin() != "..")
                                note_item(other);
                        }
                    }
                    notices.push_back("The deletion of \"" + listed->title
                        + "\" was cut short before its list entry went: the session is kept, with its conversation.");
                } else {
                    auto was = item_from_log(*dir / name, id);
                    std::string title = was && *was ? "\"" + (*was)->title + "\"" : "a session";
                    remove_session_files(dir->parent_path(), id);
                    if (::unlinkat(folder.get(), name.c_str(), 0) != 0)
                        continue;
                    notices.push_back("The deletion of " + title + " was cut short after its list entry went: it is finished now.");
                }
            }
            return false;
        },
        LockWait::No);
    if (failed)
        co_return std::move(*failed);
    if (!edited)
        co_return std::move(edited).error();
    co_return notices;
}

asio::awaitable<Result<std::vector<SessionIndexItem>>> hidden_children(std::string session_id)
{
    auto snapshot = co_await cached_index();
    if (!snapshot)
        co_return std::move(snapshot).error();
    std::vector<SessionIndexItem> out;
    for (auto const& item : **snapshot)
        if (item.hidden && item.parentSessionId == session_id && item.sessionId != session_id)
            out.push_back(item);
    co_return out;
}

bool worktree_to_be_made(SessionIndexItem const& item, std::function<bool(fs::path const&)> const& is_dir)
{
    return item.forkFrom && item.worktreeName && !item.worktreeRemoved
        && item.cwd == worktree_path(item.projectPath, *item.worktreeName) && is_dir(item.projectPath);
}

SessionIndexItem const* pending_worktree_at(std::vector<SessionIndexItem> const& items, fs::path const& cwd,
    std::function<bool(fs::path const&)> const& is_dir)
{
    for (auto const& item : items) {
        if (!worktree_to_be_made(item, is_dir))
            continue;
        auto rel = cwd.lexically_normal().lexically_relative(fs::path(item.cwd).lexically_normal());
        if (!rel.empty() && *rel.begin() != "..")
            return &item;
    }
    return nullptr;
}

bool mark_relocated(std::vector<SessionIndexItem>& entries, std::function<bool(fs::path const&)> const& is_dir,
    std::function<bool(std::string const&)> const& running_elsewhere)
{
    bool any = false;
    for (auto& item : entries) {
        // A fork into a new worktree has no folder until its first prompt
        // makes it, nor has a fork made "here" of it: nothing was removed.
        if (worktree_to_be_made(item, is_dir))
            continue;
        if (!item.worktreeRemoved && !is_dir(item.cwd) && pending_worktree_at(entries, item.cwd, is_dir))
            continue;
        // Asked only of an item that would change: it reads the session's claim.
        auto left_to_its_process = [&] { return running_elsewhere && running_elsewhere(item.sessionId); };
        if (!is_dir(item.cwd)) {
            if (left_to_its_process())
                continue;
            std::vector<std::string> candidates;
            if (auto root = worktree_root_of(item.projectPath))
                candidates.push_back(*root);
            candidates.push_back(item.projectPath);
            if (auto root = worktree_root_of(item.cwd))
                candidates.push_back(*root);
            bool moved = false;
            for (auto const& c : candidates) {
                if (is_dir(c)) {
                    item.projectPath = c;
                    item.cwd = c;
                    item.worktreeName.reset();
                    item.worktreeRemoved = true;
                    note_item(item);
                    any = moved = true;
                    break;
                }
            }
            if (moved)
                continue;
        }
        if (!item.worktreeName && item.cwd == item.projectPath && item.branch && item.branch->size() > 8
            && item.branch->starts_with("worktree-") && !item.worktreeRemoved) {
            if (left_to_its_process())
                continue;
            item.worktreeRemoved = true;
            note_item(item);
            any = true;
        }
    }
    return any;
}

namespace {

// Whether mark_relocated may change any of `entries`: true for each item
// whose folder is gone or whose branch reads as a removed worktree's.
bool may_relocate(std::vector<SessionIndexItem> const& entries, std::function<bool(fs::path const&)> const& is_dir)
{
    return std::any_of(entries.begin(), entries.end(), [&](SessionIndexItem const& item) {
        return !is_dir(item.cwd)
            || (!item.worktreeName && item.cwd == item.projectPath && item.branch && item.branch->size() > 8
                && item.branch->starts_with("worktree-") && !item.worktreeRemoved);
    });
}

} // namespace

asio::awaitable<Result<void>> backfill_removed_worktrees()
{
    // Each folder is asked once: the sessions of a list share a few, and
    // at 50,000 sessions asking for each (and for each one's claim) took
    // some 150 ms of processor time beside the window's start.
    std::map<std::string, bool> known;
    auto is_dir = [&known](fs::path const& p) {
        auto [at, fresh] = known.try_emplace(p.string(), false);
        if (fresh) {
            std::error_code ec;
            at->second = fs::is_directory(p, ec);
        }
        return at->second;
    };
    // The usual start, every folder there: no edit, which takes the whole
    // list under the lock, or copies it while a reader holds it.
    if (auto snapshot = co_await cached_index(); snapshot && !may_relocate(**snapshot, is_dir))
        co_return Ok();
    known.clear();
    co_return co_await edit_index(
        [&is_dir](std::vector<SessionIndexItem>& items) {
            return mark_relocated(items, is_dir, [](std::string const& id) { return session_claimed_elsewhere(id); });
        },
        LockWait::No);
}

asio::awaitable<Result<void>> reset_in_progress_sessions(std::function<bool(std::string const&)> running_elsewhere)
{
    // None in progress, the usual start: no edit, which takes the whole list
    // under the lock, or copies it while a reader holds it (at 50,000
    // sessions a tenth of a second beside the window's start).
    if (auto snapshot = co_await cached_index(); snapshot
        && std::none_of((*snapshot)->begin(), (*snapshot)->end(),
            [](SessionIndexItem const& item) { return item.status == SessionStatus::InProgress; }))
        co_return Ok();
    co_return co_await edit_index(
        [&](std::vector<SessionIndexItem>& items) {
            bool changed = false;
            for (auto& item : items)
                if (item.status == SessionStatus::InProgress && !(running_elsewhere && running_elsewhere(item.sessionId))) {
                    item.status = SessionStatus::Idle;
                    changed = true;
                }
            return changed;
        },
        LockWait::No);
}

namespace {

// The records of a damaged index that still read, with how many did not;
// none when the file is no array of records at all.
struct Readable {
    std::vector<SessionIndexItem> items;
    std::size_t dropped = 0;
};

std::optional<Readable> readable_items(std::string_view text)
{
    auto elements = json::detail::array_elements(text);
    if (!elements)
        return std::nullopt;
    Readable out;
    for (auto element : *elements) {
        auto item = is_valid_utf8(element) ? json::decode<SessionIndexItem>(element) : Result<SessionIndexItem>(Fail("not UTF-8"));
        if (!item) {
            ++out.dropped;
            continue;
        }
        decode_effort(*item);
        out.items.push_back(std::move(*item));
    }
    return out;
}

} // namespace

fs::path aside_name(fs::path const& path)
{
    char stamp[32] = {};
    std::time_t now = std::time(nullptr);
    std::tm parts {};
    ::gmtime_r(&now, &parts);
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &parts);
    auto aside = path;
    aside += std::string(".damaged-") + stamp;
    for (int n = 2; ::access(aside.c_str(), F_OK) == 0; ++n) {
        aside = path;
        aside += std::string(".damaged-") + stamp + "-" + std::to_string(n);
    }
    return aside;
}

namespace {

// Under INDEX_LOCK and `held`: a damaged index recovered. The file is kept
// aside as it was; the items that read are kept as they are, and the
// conversations no item lists any more (the ones that did not read, or
// all of them) are listed again from their logs.
asio::awaitable<Result<std::optional<IndexRecovery>>> recover_locked(fs::path path, FileLock& held)
{
    auto text = read_file_nofollow(path);
    // A link, a folder or an unreadable file in its place is no damage of
    // the list: it stays, and the reads name it.
    if (!text || !*text)
        co_return std::optional<IndexRecovery>();
    bool damaged = !is_valid_utf8(**text) || !decode_index(**text, path);
    if (!damaged)
        co_return std::optional<IndexRecovery>();
    IndexRecovery recovery;
    auto aside = aside_name(path);
    auto readable = readable_items(**text);
    if (readable && !readable->items.empty()) {
        // A copy: the file itself is replaced below by what still reads.
        if (auto copied = sync::write_atomic(aside, **text); !copied)
            co_return with_cause("could not keep a copy of the damaged " + display_path(path), copied.error());
        recovery.kept = readable->items.size();
        recovery.dropped = readable->dropped;
    } else {
        // Linked aside, not moved: the file stays in place until the new
        // list replaces it, so a read meanwhile (another process's takes no
        // lock) meets the damage and waits for this lock, never a folder
        // without an index, which lists no session at all.
        if (::link(path.c_str(), aside.c_str()) != 0)
            if (auto copied = sync::write_atomic(aside, **text); !copied)
                co_return with_cause("could not keep a copy of the damaged " + display_path(path), copied.error());
        sync_directory(path.parent_path());
        readable.reset();
    }
    recovery.aside = aside;
    {
        std::lock_guard lock(INDEX_CACHE_MUTEX);
        INDEX_CACHE.reset();
    }
    std::vector<SessionIndexItem> items = readable ? std::move(readable->items) : std::vector<SessionIndexItem>();
    std::set<std::string> listed;
    for (auto const& item : items)
        listed.insert(item.sessionId);
    auto dir = path.parent_path();
    auto scanned = co_await rt::run_blocking(
        [&] { return scan_unlisted_logs(dir, listed, std::chrono::system_clock::now() - EMPTY_LOG_GRACE); });
    if (scanned)
        recovery.relisted = add_unlisted(items, std::move(scanned->found));
    else
        std::fprintf(stderr, "[index] the logs were not read again: %s\n", scanned.error().chain().c_str());
    auto written = co_await write_index(path, std::move(items), {}, held);
    if (!written) {
        // The damaged file is still in place: the next read mends it, and
        // keeps one copy aside then.
        ::unlink(aside.c_str());
        co_return std::move(written).error().context("the damaged index was kept as it was");
    }
    co_return std::optional<IndexRecovery>(std::move(recovery));
}

asio::awaitable<Result<std::optional<IndexRecovery>>> recover_and_tell(fs::path path, FileLock& held)
{
    auto recovered = co_await recover_locked(path, held);
    if (recovered && *recovered)
        tell_list_rebuilt(**recovered);
    co_return recovered;
}

} // namespace

asio::awaitable<bool> index_is_damaged()
{
    bool damaged = false;
    co_await cached_index_once(damaged);
    co_return damaged;
}

asio::awaitable<Result<std::optional<IndexRecovery>>> recover_damaged_index(LockWait wait)
{
    auto guard = co_await INDEX_LOCK.lock();
    auto path = co_await index_path();
    if (!path)
        co_return std::move(path).error();
    auto held = co_await lock_beside(*path, wait);
    if (!held)
        co_return std::move(held).error();
    co_return co_await recover_and_tell(*path, *held);
}

} // namespace tolk::store

namespace tolk::json {

void Codec<store::IndexListing>::encode(Writer& w, store::IndexListing const& listing)
{
    std::size_t listed = 0;
    for (auto const& item : *listing.snapshot)
        listed += item.archived == listing.archived;
    w.reserve(store::text_room(listed, listing.file_bytes, listing.snapshot->size()));
    base::prefer_huge_pages(w.text().data(), w.text().capacity());
    w.begin_array();
    for (auto const& item : *listing.snapshot)
        if (item.archived == listing.archived)
            write(w, item);
    w.end_array();
}

} // namespace tolk::json
