#include "session/operations.h"

#include "base/fd.h"
#include "base/utf8.h"
#include "events/agent_traits.h"
#include "harness/grok/grok.h"
#include "session/harness_text.h"
#include "session/manager.h"
#include "store/home.h"
#include "store/index.h"
#include "store/item_log.h"
#include "store/worktree_names.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolk::session {

namespace {

Fail taken(std::string const& fork_id)
{
    return Fail("a session with the id " + fork_id + " already exists");
}

// The fork's log is made with O_EXCL before anything else is written for
// it: a fork id that names an existing log (a session whose index item is
// gone, or a second fork racing this one) must never truncate that log or
// mix attachments into it.
Result<int> reserve_log(std::filesystem::path const& path, std::string const& fork_id)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno == EEXIST)
            return taken(fork_id);
        return Fail::os_errno();
    }
    return fd;
}

struct CopyJob {
    std::filesystem::path source_log;
    std::filesystem::path log;
    std::filesystem::path old_attachments;
    std::filesystem::path new_attachments;
    std::string fork_id;
    std::string source_cwd;
    store::SessionIndexItem item;
};

Fail no_conversation()
{
    return Fail("this session has no conversation to fork yet");
}

// Blocking: the source's log read a piece at a time, each event rewritten
// for the fork, written to the fork's log and into the fork's snapshot as
// it comes. Memory holds the answer and a piece of each log, never the
// source's events. The log is reserved and the attachments copied at the
// first event: a log without one leaves nothing behind.
// `held` keeps the copy's flock once it is the fork's log, until its item
// is in: another process's start-up, finding a log no item lists, leaves a
// held one alone instead of listing it a second time.
Result<json::Encoded> copy_conversation(CopyJob const& job, Fd& held)
{
    struct stat st {};
    std::size_t expected = ::stat(job.source_log.c_str(), &st) == 0 ? std::size_t(st.st_size) : 0;
    store::SnapshotText snapshot(job.item, expected);
    // The copy goes to a temporary (flocked, so another process's start-up
    // sweep leaves it alone) and is renamed over the reservation once
    // whole: a kill in the middle of a long copy left a cut-off log under
    // the fork's name with no index item, kept for good.
    std::filesystem::path copy;
    Fd fd;
    std::string pending;
    std::uint64_t last_seq = 0;
    bool write_failed = false;
    auto write_pending = [&]() -> Result<void> {
        auto written = write_all(fd.get(), pending);
        pending.clear();
        if (!written) {
            write_failed = true;
            return store::with_cause("could not write " + lossy_utf8(job.log.native()), written.error());
        }
        return {};
    };
    auto walked = store::for_each_log_event(job.source_log, [&](AgentEvent& event) -> Result<void> {
        // The source's item is not the fork's: the fork's own goes last.
        if (std::holds_alternative<IndexRecord>(event.payload))
            return {};
        if (!fd) {
            Fd reservation(TRY(reserve_log(job.log, job.fork_id)));
            fd = store::create_locked_temp(job.log, copy);
            if (!fd) {
                auto failed = Fail::os_errno();
                ::unlink(job.log.c_str());
                return store::with_cause("could not write " + lossy_utf8(copy.native()), failed);
            }
            TRY(store::copy_dir(job.old_attachments, job.new_attachments));
            pending.reserve(store::LOG_READ_CHUNK + 4096);
        }
        store::repoint_event(event, job.fork_id, job.old_attachments, job.new_attachments, job.source_cwd);
        last_seq = event.seq;
        std::size_t from = pending.size();
        pending += event_line(event);
        snapshot.add_encoded(std::string_view(pending).substr(from, pending.size() - from - 1));
        if (pending.size() >= store::LOG_READ_CHUNK)
            return write_pending();
        return {};
    });
    bool reserved = bool(fd) || write_failed;
    Result<void> done = walked ? Result<void>() : Result<void>(std::move(walked).error());
    if (done && !reserved)
        return no_conversation();
    if (done) {
        pending += store::record_line(job.item, last_seq);
        done = write_pending();
    }
    if (done && ::rename(copy.c_str(), job.log.c_str()) != 0)
        done = store::with_cause("could not write " + lossy_utf8(job.log.native()), Fail::os_errno());
    if (done)
        held = Fd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    if (done) {
        if (auto closed = fd.close(); !closed)
            done = store::with_cause("could not write " + lossy_utf8(job.log.native()), closed.error());
    }
    if (!done) {
        // The reservation is this fork's own: a copy that fails takes it back.
        if (reserved) {
            fd.reset();
            ::unlink(copy.c_str());
            ::unlink(job.log.c_str());
        }
        return std::move(done).error();
    }
    return std::move(snapshot).finish(std::nullopt);
}

rt::Task<Result<void>> refuse_busy(std::string source_id)
{
    auto slot = co_await manager().existing(source_id);
    if (!slot)
        co_return Ok();
    auto guard = co_await (*slot)->mutex.lock();
    if (!(*slot)->session)
        co_return Ok();
    auto status = (*slot)->session->status;
    auto status_guard = co_await status->mutex.lock();
    if (status->value.busy)
        co_return Fail("wait for the turn to finish before forking it");
    co_return Ok();
}

} // namespace

rt::Task<Result<json::Encoded>> fork(std::string source_id, std::string fork_id, bool worktree)
{
    auto found = co_await store::get_session_index_item(source_id);
    if (!found)
        co_return std::move(found).error();
    if (!*found)
        co_return Fail("unknown session " + source_id);
    auto source = std::move(**found);
    auto fork_way = events::traits(source.harness).fork;
    if (fork_way == events::Fork::No)
        co_return Fail(session::label(source.harness) + " sessions cannot be forked yet");
    if (auto ok = store::check_session_id(fork_id); !ok)
        co_return std::move(ok).error();
    auto existing = co_await store::get_session_index_item(fork_id);
    if (!existing)
        co_return std::move(existing).error();
    if (*existing)
        co_return taken(fork_id);

    auto idle = co_await refuse_busy(source_id);
    if (!idle)
        co_return std::move(idle).error();
    if (source.harness.kind() == HarnessKind::Grok && source.threadId && !source.threadId->empty()) {
        auto conversation = *source.threadId;
        auto filed = co_await rt::run_blocking([&conversation] { return harness::grok::stored_cwd(conversation); });
        // An unreadable store is no proof the conversation is gone: the fork goes on.
        if (filed && !*filed)
            co_return Fail("grok has no record of this conversation \u2014 it files one under the directory it ran "
                           "in, and that directory is gone");
    }

    std::optional<std::string> worktree_name;
    if (worktree) {
        auto name = co_await store::resolve_unclaimed_worktree_name(source.projectPath, std::nullopt);
        if (!name)
            co_return std::move(name).error();
        worktree_name = std::move(*name);
    }

    // Noted until its item is in: a kill before leaves the note, and the
    // next start takes back the empty reservation and the copied pictures.
    auto note = co_await store::note_new_session(fork_id, source.projectPath, std::nullopt, std::nullopt);
    if (!note)
        co_return std::move(note).error();
    auto source_log = co_await store::get_session_path(source_id);
    if (!source_log)
        co_return std::move(source_log).error();
    auto home = co_await store::get_home_app_dir();
    if (!home)
        co_return std::move(home).error();
    auto log = co_await store::get_session_path(fork_id);
    if (!log)
        co_return std::move(log).error();
    CopyJob job { *source_log, *log, *home / "attachments" / source_id, *home / "attachments" / fork_id, fork_id,
        source.cwd, store::SessionIndexItem::fork(source, fork_id, worktree_name) };
    // Claude Code's fork starts from the conversation the source follows
    // now: looked up at the first prompt, a source deleted or cleared by then
    // would give another, or the very one the user cleared.
    if (source.harness.kind() == HarnessKind::ClaudeCode && source.threadId && !source.threadId->empty()) {
        job.item.threadId = source.threadId;
        job.item.threadFresh = source.threadFresh;
    }
    std::optional<Result<json::Encoded>> copied;
    Fd held_log;
    try {
        copied.emplace(co_await rt::run_blocking([&] { return copy_conversation(job, held_log); }));
    } catch (std::exception const&) {
        co_return Fail("background task failed");
    }
    if (!*copied)
        co_return std::move(*copied).error();

    if (fork_way == events::Fork::SessionFile) {
        auto pi = co_await store::copy_pi_session_file(source_id, fork_id);
        if (!pi)
            co_return std::move(pi).error();
    }

    auto const& item = job.item;
    // Appended only while no item has the id: a new session may have taken
    // it since the check above.
    bool appended = false;
    auto edited = co_await store::edit_index([&](std::vector<store::SessionIndexItem>& items) {
        for (auto const& i : items)
            if (i.sessionId == fork_id)
                return false;
        items.push_back(item);
        appended = true;
        return true;
    });
    if (!edited)
        co_return std::move(edited).error();
    if (!appended)
        co_return taken(fork_id);
    co_return std::move(**copied);
}

} // namespace tolk::session
