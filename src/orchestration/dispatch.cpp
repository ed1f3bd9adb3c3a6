// The request dispatcher and the requests on sessions that exist already:
// listing, messages between sessions, issue links, browser actions.
#include "orchestration/orchestration.h"
#include "issues/issues.h"

#include "browser/automation/automation.h"

#include "command/emit.h"
#include "session/prompt_entry.h"
#include "store/index.h"

#include <map>
#include <mutex>


namespace tolk::orchestration {

namespace {

// Merges the call operators of several lambdas into one visitor. With no catch-all among them, a
// request kind that no lambda accepts fails to compile instead of being dropped at run time.
template<class... F>
struct overloaded : F... {
    using F::operator()...;
};
template<class... F>
overloaded(F...) -> overloaded<F...>;

struct IssuesChangedEvent {
    std::string sessionId;
    std::vector<IssueRef> issues;
};

} // namespace

} // namespace tolk::orchestration

namespace tolk::json {
// A specialization must stand in a namespace that encloses its template, so tolk::orchestration is
// closed before this and reopened after it.
template<>
inline constexpr auto RECORD<orchestration::IssuesChangedEvent> = record("IssuesChangedEvent",
    required("sessionId", &orchestration::IssuesChangedEvent::sessionId),
    required("issues", &orchestration::IssuesChangedEvent::issues));
}

namespace tolk::orchestration {

// `request` lives in this coroutine's frame until the awaited task ends, so the lambdas may take
// its alternatives by reference and move out of them. std::visit needs one return type from all of
// them: browse gives a plain Response, so its lambda is a coroutine that wraps it in a Result.
rt::Task<Result<proto::Response>> dispatch(proto::Request request)
{
    // One lambda per request kind; each awaits inside its own coroutine.
    co_return co_await std::visit(overloaded {
        [](proto::CreateSession& r) { return create_session(std::move(r)); },
        [](proto::ListSessions& r) { return list_sessions(std::move(r)); },
        [](proto::SendMessage& r) { return send_message(std::move(r)); },
        [](proto::LinkIssues& r) { return link_issues(std::move(r)); },
        [](proto::BrowserRequest& r) -> rt::Task<Result<proto::Response>> { co_return co_await browse(std::move(r)); },
    }, request);
}

namespace {

// The project a listing keeps to; none for all of them.
rt::Task<Result<std::optional<std::string>>> listing_filter(proto::ListSessions const& request)
{
    // `all` wins over both a project path and a calling session.
    if (request.all)
        co_return std::optional<std::string>();
    // Stays empty when no parent session is named or the index does not know it; only a failed
    // read of the index ends the listing with an error.
    std::optional<store::SessionIndexItem> caller;
    if (request.parentSessionId) {
        auto found = co_await store::get_session_index_item(*request.parentSessionId);
        if (!found)
            co_return std::move(found).error();
        caller = std::move(*found);
    }
    co_return project_from(request.projectPath, caller);
}

bool listed(store::SessionIndexItem const& item, std::optional<std::string> const& filter)
{
    // Archived sessions are left out even when there is no filter.
    return !item.archived && (!filter || item.projectPath == *filter);
}

// The last line built per filter, and the read of the index it was built
// from; neither kept alive here.
struct BuiltListing {
    std::weak_ptr<std::vector<store::SessionIndexItem> const> index;
    std::weak_ptr<std::string const> line;
};
// Guards BUILT. It is never held across a co_await, nor while a line is being built.
std::mutex BUILT_LOCK;
std::map<std::optional<std::string>, BuiltListing> BUILT;
constexpr std::size_t BUILT_KEPT = 64;

// Two pointers share an owner when neither orders before the other. This also works once `a` has
// expired: its control block stays allocated while the weak pointer exists, so a newer read cannot
// take its address and pass for the old one.
bool same_read(std::weak_ptr<std::vector<store::SessionIndexItem> const> const& a, store::IndexSnapshot const& b)
{
    return !a.owner_before(b) && !b.owner_before(a);
}

} // namespace

rt::Task<Result<proto::Response>> list_sessions(proto::ListSessions request)
{
    // Holding the snapshot keeps this read of the index alive while the filter is awaited, even if
    // the cache moves on to a newer one.
    auto snapshot = co_await store::cached_index();
    if (!snapshot)
        co_return std::move(snapshot).error();
    auto filter = co_await listing_filter(request);
    if (!filter)
        co_return std::move(filter).error();
    proto::Listed out;
    for (auto const& item : **snapshot)
        if (listed(item, *filter))
            out.sessions.push_back(summarize(item));
    co_return proto::Response { std::move(out) };
}

rt::Task<Result<std::shared_ptr<std::string const>>> listing_line(proto::ListSessions request, std::size_t room)
{
    auto snapshot = co_await store::cached_index();
    if (!snapshot)
        co_return std::move(snapshot).error();
    auto filter = co_await listing_filter(request);
    if (!filter)
        co_return std::move(filter).error();
    // The read held here is the one the line was built from while its
    // owner matches: the cache only ever replaces a read, never changes one.
    {
        // The lock ends with this block, so two callers that both miss may each build the same
        // line; the later one replaces the entry and both answers stay valid.
        std::lock_guard guard(BUILT_LOCK);
        if (auto it = BUILT.find(*filter); it != BUILT.end() && same_read(it->second.index, *snapshot))
            if (auto line = it->second.line.lock())
                co_return line;
    }
    proto::ListedLine out(room);
    for (auto const& item : **snapshot)
        if (listed(item, *filter))
            out.add(summarize(item));
    auto line = std::make_shared<std::string const>(std::move(out).finish());
    std::lock_guard guard(BUILT_LOCK);
    // A 65th filter empties the whole map, while a filter already in it just overwrites its entry.
    // Lines in use survive, since the map holds weak pointers only; the cost is a rebuild at the
    // next listing.
    if (BUILT.size() >= BUILT_KEPT && !BUILT.contains(*filter))
        BUILT.clear();
    BUILT[*filter] = { *snapshot, line };
    co_return line;
}

rt::Task<Result<proto::Response>> send_message(proto::SendMessage request)
{
    if (is_blank(request.prompt))
        co_return Fail("a message needs some text");
    auto found = co_await store::get_session_index_item(request.sessionId);
    if (!found)
        co_return std::move(found).error();
    // Two layers: the outer result fails when the index cannot be read, the inner optional is
    // empty when it has no such session.
    if (!*found)
        co_return Fail("no session " + request.sessionId);
    auto receiver = std::move(**found);
    if (request.fromSessionId.value_or("") == receiver.sessionId)
        co_return Fail("a session cannot send a message to itself");
    std::optional<MessageSender> sender;
    if (request.fromSessionId) {
        auto from = co_await store::get_session_index_item(*request.fromSessionId);
        // An unknown sender still lets the message through, without a header.
        if (from && *from)
            sender = MessageSender { .sessionId = (*from)->sessionId, .title = (*from)->title };
    }
    // Has to come before `sender` and the prompt are moved into the delivery. From a session
    // titled "Docs" with id s1 the text starts with [message from the Tolk session "Docs" (s1)],
    // then a blank line and the prompt.
    std::string text = sender
        ? "[message from the Tolk session \"" + sender->title + "\" (" + sender->sessionId + ")]\n\n" + request.prompt
        : std::move(request.prompt);
    // Built before the co_await (g++ 12: see create_session).
    session::SendRequest delivery {
        .session_id = receiver.sessionId,
        .prompt = std::move(text),
        .harness = receiver.harness,
        .model = receiver.model.text,
        .effort = receiver.effort,
        .permission_mode = receiver.permissionMode,
        .fast = receiver.fast,
        .cwd = receiver.cwd,
        .sender = std::move(sender),
    };
    // The harness, model, effort, permission mode and directory all come from the receiver's index
    // entry, so the sender's own settings have no influence.
    auto outcome = co_await session::send_msg(std::move(delivery));
    if (!outcome)
        co_return std::move(outcome).error();
    co_return proto::Response { proto::Sent { .queued = outcome->queued.has_value() } };
}

rt::Task<Result<proto::Response>> link_issues(proto::LinkIssues request)
{
    if (request.issues.empty())
        co_return Fail("name at least one issue, like TLK-53");
    auto found = co_await store::get_session_index_item(request.sessionId);
    if (!found)
        co_return std::move(found).error();
    if (!*found)
        co_return Fail("no session " + request.sessionId);
    // Every identifier is checked before anything is linked: a request with
    // one bad name changes nothing.
    std::vector<std::string> keys;
    // Adds one key per input, in order and with duplicates kept; the loop below relies on keys[i]
    // belonging to request.issues[i].
    for (auto const& input : request.issues) {
        auto key = issues::parse_identifier(input.identifier);
        if (!key)
            co_return Fail(input.identifier + " is not an issue identifier");
        keys.push_back(std::move(*key));
    }
    std::vector<IssueRef> current;
    std::size_t applied = 0;
    std::optional<Fail> failed;
    // Each issue is a store call of its own, not one transaction. The first failure stops the
    // loop, and the changes before it stay in place.
    for (std::size_t i = 0; i < keys.size(); ++i) {
        auto const& key = keys[i];
        auto const& input = request.issues[i];
        Result<std::vector<IssueRef>> now = std::vector<IssueRef> {};
        if (request.unlink) {
            now = co_await store::unlink_session_issue(request.sessionId, key);
        } else {
            IssueRef ref {
                .tracker = key.find('#') != std::string::npos ? IssueTracker::Github : IssueTracker::Linear,
                .id = key,
                .identifier = key,
                .title = input.title.value_or(""),
                .url = input.url.value_or(""),
            };
            now = co_await store::link_session_issue(request.sessionId, std::move(ref));
        }
        if (!now) {
            failed = std::move(now).error();
            break;
        }
        // Each successful call hands back a list that replaces the previous one, so after the loop
        // this is the store's answer to the last change that worked.
        current = std::move(*now);
        ++applied;
    }
    // Sent before a failure is returned: if the third of three issues fails, listeners still learn
    // of the first two, and the client then gets the error.
    if (applied > 0)
        command::emit("issues_changed", IssuesChangedEvent { .sessionId = request.sessionId, .issues = current });
    if (failed)
        co_return std::move(*failed);
    proto::Linked linked;
    for (auto const& issue : current)
        linked.issues.push_back({ .identifier = issue.identifier, .title = issue.title, .url = issue.url });
    co_return proto::Response { std::move(linked) };
}

// Returns a Response rather than a Result, so every failure here is turned into an Error response
// on the spot.
rt::Task<proto::Response> browse(proto::BrowserRequest request)
{
    // A browser is made on first use, with its profile under
    // ~/.tolk/browser/<id>: only a session of the index may have one.
    auto found = co_await store::get_session_index_item(request.sessionId);
    if (!found)
        co_return proto::Response { proto::Error { .message = found.error().chain() } };
    if (!*found)
        co_return proto::Response { proto::Error { .message = "no session " + request.sessionId } };
    // The id is moved away only here, after the messages above have had their use of it.
    auto answer = co_await browser::automation::handle(std::move(request.sessionId), std::move(request.action));
    if (!answer)
        co_return proto::Response { proto::Error { .message = answer.error().text() } };
    co_return proto::Response { proto::Browser { .output = std::move(answer->output), .data = std::move(answer->data) } };
}

} // namespace tolk::orchestration
