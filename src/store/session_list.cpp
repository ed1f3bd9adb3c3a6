/*
 * Serves reads and edits of sessions by joining two stores: the index, which holds one item per
 * session, and the per-session log of events. A snapshot takes its item from the index first and
 * then its events from the log, while a page reads the log alone. Edits go through update_item
 * with a callback that changes the item in place, calls note_item on it and returns the caller's
 * answer.
 */
#include "store/session_list.h"

#include "rt/async.h"
#include "store/item_log.h"

#include <cstdio>
#include <unordered_set>

namespace tolk::store {

asio::awaitable<Result<std::optional<json::Encoded>>> get_session_by_id(std::string session_id, std::optional<std::uint32_t> turns)
{
    using Answer = Result<std::optional<json::Encoded>>;
    auto item = co_await get_session_index_item(session_id);
    if (!item)
        co_return Answer(std::move(item).error());
    if (!*item)
        co_return Answer(std::optional<json::Encoded>());
    // With a turn count, only the newest turns are read: no cursor means the page ends at the
    // log's end, and a count of 0 is read as 1.
    if (turns) {
        auto page = co_await read_session_page(session_id, std::nullopt, *turns);
        if (!page)
            co_return Answer(std::move(page).error());
        SessionSnapshot snapshot { std::move(**item), std::move(page->events), page->olderBefore };
        Answer answer(std::optional<json::Encoded>(json::Encoded { json::encode(snapshot) }));
        co_return answer;
    }
    // The whole log is written into the answer while it is read: neither
    // the log's text nor a list of its events is ever held whole.
    auto log = co_await get_session_path(session_id);
    if (!log)
        co_return Answer(std::move(log).error());
    SessionIndexItem const& found = **item;
    fs::path const& path = *log;
    // The lambda borrows path and item from this coroutine's frame, so it must be awaited here and
    // not left running.
    auto text = co_await rt::run_blocking([&path, &found] { return whole_snapshot_text(path, found); });
    if (!text)
        co_return Answer(std::move(text).error());
    Answer answer(std::optional<json::Encoded>(std::move(*text)));
    co_return answer;
}

asio::awaitable<Result<SessionPage>> get_session_page(std::string session_id, std::uint64_t before, std::uint32_t turns)
{
    // A cursor beyond the log's end is clamped to its size; one inside a line is an error.
    co_return co_await read_session_page(std::move(session_id), before, turns);
}

asio::awaitable<Result<std::optional<SessionIndexItem>>> detach_session(std::string session_id)
{
    co_return co_await update_item<SessionIndexItem>(session_id, [](SessionIndexItem& item) {
        item.parentSessionId.reset();
        // A hidden session shows only under its parent, so without this a detached one would show
        // nowhere.
        item.hidden = false;
        note_item(item);
        return item;
    });
}

asio::awaitable<Result<std::optional<FlagsChange>>> set_session_flags(std::string session_id,
    std::optional<bool> archived, std::optional<bool> pinned, std::optional<bool> hidden)
{
    co_return co_await update_item<FlagsChange>(session_id, [&](SessionIndexItem& item) {
        FlagsChange change;
        if (archived) {
            // Compared before the assignment, so only a real change is reported: archived=true on
            // an already archived item adds no feature.
            if (*archived != item.archived)
                change.features.push_back(*archived ? "settle" : "unsettle");
            item.archived = *archived;
        }
        if (pinned) {
            if (*pinned != item.pinned)
                change.features.push_back(*pinned ? "pin" : "unpin");
            item.pinned = *pinned;
        }
        if (hidden)
            item.hidden = *hidden;
        note_item(item);
        change.item = item;
        return change;
    });
}

asio::awaitable<Result<std::vector<std::string>>> archive_hidden_descendants(std::string root_id, bool archived)
{
    std::vector<std::string> reached;
    // Seeding the root keeps a parent cycle from archiving it or returning it.
    std::unordered_set<std::string> seen { root_id };
    std::size_t next = 0;
    std::string current = root_id;
    for (;;) {
        auto children = co_await hidden_children(current);
        if (!children)
            co_return std::move(children).error();
        for (auto const& child : *children) {
            if (!seen.insert(child.sessionId).second)
                continue;
            auto r = co_await update_item<bool>(child.sessionId, [&](SessionIndexItem& item) {
                item.archived = archived;
                note_item(item);
                return true;
            });
            if (!r)
                co_return std::move(r).error();
            reached.push_back(child.sessionId);
        }
        // The result doubles as the queue. If the root has A and B, and A has C, it grows from [A,
        // B] to [A, B, C] and the walk ends when next is 3.
        if (next == reached.size())
            co_return reached;
        current = reached[next++];
    }
}

} // namespace tolk::store
