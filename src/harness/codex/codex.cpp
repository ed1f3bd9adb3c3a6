/*
 * Runs the reading side of a live Codex child: it builds the thread settings, performs the opening
 * handshake and turns each line of output into events, approvals or recorded failures. read_stdout
 * feeds one Reader line by line; client.accept sorts a line into response, notification or
 * request, and notifications go through the parser and the mapper to the ingest hook. The Handoff
 * joins the code that opens the thread to this reader, holding early notices until send() releases
 * them. The reader must already be running while handshake is awaited, because answers to the
 * client's own requests arrive through it.
 */
#include "harness/codex/codex.h"

#include "base/ids.h"
#include "base/utf8.h"
#include "events/withdrawn.h"
#include "json/nlohmann.h"
#include "json/value.h"
#include "harness/rpc/unreadable.h"

#include <cstdio>
#include <map>
#include <set>

namespace tolk::harness::codex {

namespace {

// Both views point at string literals, so a Words stays valid after words_for returns; make()
// copies them into owned strings.
struct Words {
    std::string_view approval;
    std::string_view sandbox;
};

// Two independent choices are packed into one mode: Plan and Auto share the approval word and
// differ in the sandbox, while Auto and DontAsk share the sandbox and differ in the approval word.
Words words_for(ApprovalPolicy mode)
{
    switch (mode) {
    case ApprovalPolicy::Plan:
        return { "on-request", "read-only" };
    case ApprovalPolicy::Manual:
        return { "untrusted", "workspace-write" };
    case ApprovalPolicy::Auto:
        return { "on-request", "workspace-write" };
    case ApprovalPolicy::DontAsk:
        return { "never", "workspace-write" };
    case ApprovalPolicy::BypassPermissions:
        return { "never", "danger-full-access" };
    }
    // Reached only by a value outside the listed cases; it gets the same pair as Manual rather
    // than one of the "never" pairs.
    return { "untrusted", "workspace-write" };
}

json::Json decision(std::string_view word) { return json::Json(nlohmann::json { { "decision", word } }); }

} // namespace

TurnSettings TurnSettings::make(Model const& model, ApprovalPolicy mode, bool fast, std::optional<Effort> effort)
{
    auto words = words_for(mode);
    TurnSettings settings {
        .model = model.arg,
        .approvalPolicy = std::string(words.approval),
        .sandbox = std::string(words.sandbox),
        .serviceTier = fast ? "priority" : "default",
    };
    if (effort)
        settings.effort = std::string(effort::name(*effort));
    return settings;
}

json::Json TurnSettings::thread_params() const
{
    return json::Json(nlohmann::json {
        { "model", model },
        { "approvalPolicy", approvalPolicy },
        { "sandbox", sandbox },
        { "serviceTier", serviceTier },
        { "developerInstructions", DEVELOPER_INSTRUCTIONS },
    });
}

namespace {

// Checks the type at each level, since get<std::string>() throws on anything but a string. With
// the key "thread", {"thread":{"id":"t1"}} gives "t1"; a numeric id, a missing key or a null
// result gives none.
std::optional<std::string> id_under(json::Json const& result, char const* key)
{
    auto const& r = result.get();
    if (!r.is_object())
        return std::nullopt;
    auto held = r.find(key);
    if (held == r.end() || !held->is_object())
        return std::nullopt;
    auto id = held->find("id");
    if (id == held->end() || !id->is_string())
        return std::nullopt;
    return id->get<std::string>();
}

} // namespace

std::optional<std::string> thread_id_from(json::Json const& result) { return id_under(result, "thread"); }

std::optional<std::string> turn_id_from(json::Json const& result) { return id_under(result, "turn"); }

// Fills two slots under one lock: `thread` is emptied by the reader's take(), while `sent` stays,
// so hold_unless_open can still answer with the thread afterwards. The exchange empties `held`, so
// the early events are given out once, in the order they came.
std::vector<AgentEvent> Handoff::send(std::shared_ptr<Thread> t)
{
    std::lock_guard lock(mutex);
    sent = t;
    thread = std::move(t);
    done = true;
    return std::exchange(held, {});
}

std::shared_ptr<Thread> Handoff::hold_unless_open(std::vector<AgentEvent>& events)
{
    std::lock_guard lock(mutex);
    // Asked before `done`, because send() sets both. With a thread the events go back untouched
    // for the caller to ingest; after close() there is no one to collect them, so they are dropped
    // instead of held.
    if (sent)
        return sent;
    if (!done)
        for (auto& e : events)
            held.push_back(std::move(e));
    // Leaves the caller with nothing to ingest, whether the events were moved into `held` or
    // dropped.
    events.clear();
    return nullptr;
}

void Handoff::close()
{
    std::lock_guard lock(mutex);
    done = true;
}

// `closed` mirrors `done`, which send() sets as well, so it is also true when a thread is
// returned. The thread is given out once: a second call returns null with `closed` still true.
std::shared_ptr<Thread> Handoff::take(bool& closed)
{
    std::lock_guard lock(mutex);
    closed = done;
    return std::exchange(thread, nullptr);
}

namespace {

// Built outside the coroutine: g++ 12 fails on string literals in brace
// initialisers inside coroutine bodies ("array used as initializer").
json::Json initialize_params()
{
    nlohmann::json info = { { "name", CLIENT_NAME }, { "title", CLIENT_TITLE }, { "version", CLIENT_VERSION } };
    return json::Json(nlohmann::json { { "clientInfo", std::move(info) } });
}

} // namespace

// An "initialize" that fails or runs past the limit returns its error, and "initialized" is then
// not sent. Otherwise the outcome is that of the notification.
rt::Task<Result<void>> handshake(rpc::RpcClient const& client, std::chrono::steady_clock::duration limit)
{
    auto initialized = co_await client.request_within(std::string("initialize"), initialize_params(), limit);
    if (!initialized)
        co_return std::move(initialized).error();
    co_return client.notify(std::string_view("initialized"), json::Json::object());
}

namespace {

// Takes the client and both ids by value, because it runs as a spawned task that may outlive the
// line and the slot contents it was started from. No caller waits for it, so a failure is only
// printed.
rt::Task<void> interrupt_late(rpc::RpcClient client, std::string thread_id, std::string turn_id)
{
    nlohmann::json params = { { "threadId", std::move(thread_id) }, { "turnId", std::move(turn_id) } };
    auto sent = co_await client.request("turn/interrupt", json::Json(std::move(params)));
    if (!sent)
        std::fprintf(stderr, "[codex] could not stop the turn that started after a stop: %s\n",
            sent.error().chain().c_str());
}

// What has to survive from one line to the next. read_stdout awaits each line before it reads
// another, so these members need no lock; what is shared with other tasks sits behind the Handoff
// and the thread's TurnSlot.
struct Reader {
    rpc::RpcClient client;
    std::shared_ptr<Handoff> handoff;
    mapper::Mapper mapper;
    ReaderHooks hooks;
    harness::rpc::UnreadableRun unreadable;
    std::shared_ptr<Thread> thread;
    // Goes false once the hand-off has given a thread or has closed, so later lines skip its
    // mutex.
    bool handoff_open = true;
    // Approvals shown, by the text of the JSON-RPC id Codex asked under
    // (7 and "7" are two ids).
    std::map<std::string, std::string> approvals;
    // The words of the notices held before the thread.
    std::set<std::string> told_early;

    // Whether the thread has just come from the hand-off; a plain call, as
    // it runs for every line.
    bool took_thread()
    {
        if (thread || !handoff_open)
            return false;
        bool closed = false;
        thread = handoff->take(closed);
        // A close without a thread ends the asking too. `thread` then stays null, and
        // notification() lets nothing through to ingest.
        if (thread || closed)
            handoff_open = false;
        return thread != nullptr;
    }

    // What the starter ingests from the hand-off goes first.
    rt::Task<void> after_the_early_ones() { (co_await handoff->ingesting.lock()).unlock(); }

    rt::Task<void> notification(rpc::Notification note, std::string const& line)
    {
        // Its typed fields are read here: an odd number in them is read
        // leniently too, and recorded.
        std::vector<std::string> oddities;
        // Copied before the parse below moves note.params away: refused_turn_end still needs them
        // when that parse fails.
        auto params = note.params;
        auto classified = json::leniently(oddities, parser::parse_notification, note.method, std::move(note.params));
        for (auto& oddity : oddities)
            co_await hooks.record_failure("oddity", std::move(oddity), line);
        if (!classified) {
            co_await hooks.record_failure("map", classified.error().chain(), line);
            // A turn/completed ends the turn, read or not: otherwise the
            // session stays in progress and every later prompt waits for good.
            auto ending = parser::refused_turn_end(note.method, params, harness::rpc::UNREADABLE_TURN_END);
            if (!ending)
                co_return;
            // The substitute ending takes the normal path from here, so the slot is cleared and
            // the mapper ends the turn as for one that was read.
            classified = std::move(*ending);
        }
        if (std::holds_alternative<parser::event::UnknownMethod>(*classified)) {
            co_await hooks.record_failure("unknown_method", note.method, line);
            co_return;
        }
        // Comes before the check for a thread: settling a request concerns only the approvals, and
        // the mapper is not asked to translate it.
        if (auto* resolved = std::get_if<parser::event::RequestResolved>(&*classified)) {
            withdraw(resolved->requestId);
            co_return;
        }
        if (auto* notice = std::get_if<parser::event::Notice>(&*classified)) {
            if (!thread) {
                // Told before the thread: held for the session it opens, once.
                if (!told_early.insert(notice->gist).second)
                    co_return;
                // Mapped on arrival, so the event takes its sequence number now, even if it is
                // held and ingested later.
                auto events = mapper.map(std::move(*classified));
                // The thread may have been sent after line() looked for it, as there are awaits in
                // between. In that case `events` is still filled, and this branch does what
                // took_thread would have led to: keep the thread, wait for the starter, then
                // ingest.
                if (auto opened = handoff->hold_unless_open(events)) {
                    thread = std::move(opened);
                    handoff_open = false;
                    co_await after_the_early_ones();
                    for (auto& event : events)
                        co_await hooks.ingest(std::move(event), thread);
                }
                co_return;
            }
            // A configWarning comes again as the new thread's "warning".
            if (told_early.erase(notice->gist))
                co_return;
        }
        // Only notices are held for a thread to come; any other notification that arrives before
        // it ends here.
        if (!thread)
            co_return;
        if (auto* started = std::get_if<parser::event::TurnStarted>(&*classified)) {
            // The id, the started flag and a waiting stop change together under the slot's lock,
            // so a stop asked at the same moment sees either the state before the start or the one
            // after it.
            auto guard = co_await thread->running->mutex.lock();
            auto& running = *thread->running;
            running.turn_id = started->note.turn.id;
            running.started = true;
            // turn_id has just been set, so an empty stop_when_started never matches. A stop kept
            // for "t1" is sent when "t1" starts and cleared first, so it goes out once; one kept
            // for another id does not stop this turn.
            if (running.stop_when_started == running.turn_id) {
                running.stop_when_started.reset();
                // Not awaited here: this reader reads its answer.
                rt::spawn(interrupt_late(thread->client, thread->thread_id, *running.turn_id), "codex late interrupt");
            }
        } else if (std::holds_alternative<parser::event::TurnCompleted>(*classified)) {
            // A stop still waiting is dropped with the turn, so it cannot be sent to one that is
            // over.
            auto guard = co_await thread->running->mutex.lock();
            thread->running->turn_id.reset();
            thread->running->started = false;
            thread->running->stop_when_started.reset();
        }
        // Runs after the slot is up to date and its guard is released, so the ingest hook finds
        // the new state and may take that lock itself.
        for (auto& event : mapper.map(std::move(*classified)))
            co_await hooks.ingest(std::move(event), thread);
    }

    // Codex settled a request itself (an interrupt does): the card goes, and
    // a late answer finds no request instead of answering a dead id.
    void withdraw(json::Json const& rpc_id)
    {
        // The text of the id is the key that approval() stored under. An id that cannot be read,
        // or that has no approval shown, changes nothing.
        auto id = rpc::RequestId::read(rpc_id.get());
        if (!id)
            return;
        auto found = approvals.find(id->text());
        if (found == approvals.end())
            return;
        auto request_id = std::move(found->second);
        approvals.erase(found);
        // None means the user's answer got there first, or that no hook is set; no withdrawal is
        // then sent to the front end.
        auto tool_use_id = hooks.withdraw_pending ? hooks.withdraw_pending(request_id) : std::nullopt;
        if (!tool_use_id)
            return;
        (void)hooks.emit(mapper.event(withdrawn_request(request_id, std::move(*tool_use_id))));
    }

    Result<void> approval(rpc::Request const& request, permissions::ApprovalKind kind)
    {
        // A request that cannot be read returns before anything is stored or shown, and
        // server_request declines it.
        auto read = parser::read_approval(request.params);
        if (!read)
            return std::move(read).error();
        auto choices = permissions::build_options(*read, kind.method);
        std::vector<PermissionOption> options;
        for (auto const& c : choices)
            options.push_back(c.option);
        auto request_id = uuid_v7();
        // If Codex uses an id again, the entry points at the newest request, which is the one a
        // later withdrawal means.
        approvals.insert_or_assign(request.id.text(), request_id);
        // Stored before the event is emitted, so a quick answer from the front end finds the
        // approval waiting. The choices are moved here, which is why the plain options were copied
        // out above.
        hooks.store_pending(Approval { .request_id = request_id, .tool_use_id = read->itemId,
            .tool_name = std::string(kind.tool_name), .rpc_id = request.id, .choices = std::move(choices) });
        // Keeps "command", "cwd" and "path" present in the input, with null where Codex gave no
        // value.
        auto or_null = [](std::optional<std::string> const& s) { return s ? nlohmann::json(*s) : nlohmann::json(nullptr); };
        PermissionRequested payload {
            .requestId = request_id,
            .toolUseId = read->itemId,
            .toolName = std::string(kind.tool_name),
            .displayName = std::string(kind.label),
            .title = read->command,
            .description = read->reason,
            .input = json::Json(nlohmann::json {
                { "command", or_null(read->command) }, { "cwd", or_null(read->cwd) }, { "path", or_null(read->grantRoot) } }),
            .blockedPath = read->grantRoot,
            .decisionReason = read->reason,
            .options = std::move(options),
        };
        return hooks.emit(mapper.event(std::move(payload)));
    }

    rt::Task<void> server_request(rpc::Request request, std::string const& line)
    {
        auto kind = permissions::approval_kind(request.method);
        if (!kind) {
            // Recorded even when listed: what the agent asked is lost.
            co_await hooks.record_failure("unsupported_request", request.method, line);
            (void)client.respond_err(request.id, METHOD_NOT_FOUND, UNANSWERABLE);
            co_return;
        }
        // On success no answer goes out here: the stored rpc_id lets it follow once the user has
        // chosen. A failed read or a failed emit is recorded and declined at once, so Codex is not
        // left waiting for a card nobody saw.
        auto handled = approval(request, *kind);
        if (handled)
            co_return;
        co_await hooks.record_failure("unsupported_request", handled.error().chain(), line);
        (void)client.respond(request.id, decision("decline"));
    }

    rt::Task<void> line(std::string text)
    {
        if (is_white_space_only(text))
            co_return;
        // Done before the line is parsed, so the events the starter got from send() are ingested
        // ahead of what this line brings.
        if (took_thread())
            co_await after_the_early_ones();
        std::vector<std::string> oddities;
        auto incoming = json::leniently(oddities, [this](std::string const& line) { return client.accept(line); }, text);
        for (auto& oddity : oddities)
            co_await hooks.record_failure("oddity", std::move(oddity), text);
        if (std::holds_alternative<rpc::NotJsonRpc>(incoming)) {
            co_await unreadable.add(hooks.record_failure, "parse", "not a JSON-RPC message", text);
            co_return;
        }
        // A readable line closes a run of unreadable ones. read_stdout does the same at the end of
        // the output, so a run that lasts until then is closed as well.
        co_await unreadable.end(hooks.record_failure);
        if (auto* response = std::get_if<rpc::Response>(&incoming)) {
            // accept() has already passed the response to its caller, if one was waiting; nothing
            // is left to do but record a stray one.
            if (!response->delivered)
                co_await hooks.record_failure("stray_response", "no caller waiting on id " + std::to_string(response->id), text);
        } else if (auto* note = std::get_if<rpc::Notification>(&incoming)) {
            co_await notification(std::move(*note), text);
        } else if (auto* request = std::get_if<rpc::Request>(&incoming)) {
            co_await server_request(std::move(*request), text);
        }
    }
};

} // namespace

rt::Task<Result<void>> read_stdout(rt::proc::LineReader lines, rpc::RpcClient client, std::shared_ptr<Handoff> handoff,
    mapper::Mapper mapper, ReaderHooks hooks)
{
    Reader reader { .client = std::move(client), .handoff = std::move(handoff), .mapper = std::move(mapper), .hooks = std::move(hooks) };
    for (;;) {
        auto next = co_await lines.next();
        // Two layers: the outer one fails on a read error, the inner one is empty at the end of
        // the output, which counts as success.
        if (!next)
            co_return std::move(next).error();
        if (!*next) {
            co_await reader.unreadable.end(reader.hooks.record_failure);
            co_return Ok {};
        }
        // A line that is not UTF-8 once ended this reader while codex ran
        // on: the turn stayed in progress and later prompts were never
        // sent. Bad bytes become U+FFFD and the line is handled like any.
        if (!is_valid_utf8(**next))
            **next = lossy_utf8(**next);
        co_await reader.line(std::move(**next));
    }
}

} // namespace tolk::harness::codex
