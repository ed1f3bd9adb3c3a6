/*
 * Takes one agent event through completion, display, status tracking, logging and the release of
 * queued prompts. Turn ends get a tree snapshot and tool results get their images archived before
 * the event is emitted, so the front end receives the completed form. The status tracker and the
 * prompt queue are shared and locked only for short steps. The event is moved into the log last,
 * so what the flush needs from it is worked out earlier. Archiving and logging failures don't stop
 * the event.
 */
#include "session/ingest.h"

#include "command/emit.h"
#include "base/base64.h"
#include "base/fd.h"
#include "base/ids.h"
#include "base/path.h"
#include "base/utf8.h"
#include "git/git.h"
#include "harness/tool_images.h"
#include "session/delivery.h"
#include "store/attachments.h"
#include "store/session_log.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace tolk::session {

namespace fs = std::filesystem;

namespace {

// An unlisted or empty mime type also ends up as png; only the file name depends on this.
std::string_view extension_for_mime(std::string_view mime)
{
    if (mime == "image/jpeg")
        return "jpg";
    if (mime == "image/gif")
        return "gif";
    if (mime == "image/webp")
        return "webp";
    return "png";
}

// A new file only: O_EXCL, so an archived name can never overwrite another.
Result<void> write_new_file(fs::path const& path, std::string_view bytes)
{
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd)
        return Fail::os_errno().context("cannot create " + path.string());
    TRY(write_all(fd.get(), bytes).context("cannot write " + path.string()));
    // The close is checked too, since a write error may surface only there.
    return fd.close().context("cannot write " + path.string());
}

// Compares whole components, so "/a/bc" is not inside "/a/b", while "/a/b/../c" is first reduced
// to "/a/c" and refused. The test is on the text alone: symbolic links are not resolved. A path
// equal to the directory counts as inside.
bool lies_inside(fs::path const& path, fs::path const& dir)
{
    auto p = path.lexically_normal();
    auto d = dir.lexically_normal();
    auto pi = p.begin();
    for (auto di = d.begin(); di != d.end(); ++di, ++pi) {
        if (di->empty() && std::next(di) == d.end())
            break; // a trailing separator
        if (pi == p.end() || *pi != *di)
            return false;
    }
    return true;
}

// A copy of an image file the agent named, when it is a regular file under
// the cap: a FIFO, a device or a huge file is refused, never read.
Result<std::string> copy_tool_image(std::string const& source, fs::path const& target)
{
    auto bytes = TRY(harness::read_tool_image(source));
    TRY(write_new_file(target, bytes));
    return lossy_utf8(target.native());
}

// Changes `image` only once its file is written, so a failure leaves the reference as it came. A
// data URL takes precedence over a path, and a URL that doesn't decode is left alone even when a
// path is present.
rt::Task<void> archive_one(std::string session_id, ImageRef& image)
{
    if (image.url) {
        auto data = decode_data_url(*image.url);
        if (!data)
            co_return;
        auto dir = co_await store::attachments::attachments_dir(session_id);
        if (!dir) {
            std::fprintf(stderr, "tool image not archived: %s\n", dir.error().chain().c_str());
            co_return;
        }
        auto target = *dir / (uuid_v7() + "." + std::string(extension_for_mime(data->mime)));
        // The lambda may capture by reference because the awaited coroutine keeps `target` and
        // `data` alive until the write ends.
        auto written = co_await rt::run_blocking([&] { return write_new_file(target, data->bytes); });
        if (!written) {
            std::fprintf(stderr, "tool image not archived: %s\n", written.error().chain().c_str());
            co_return;
        }
        image.path = lossy_utf8(target.native());
        image.url.reset();
        co_return;
    }
    if (!image.path)
        co_return;
    auto dir = co_await store::attachments::attachments_dir(session_id);
    if (!dir)
        co_return;
    fs::path source(*image.path);
    // Already in the session's attachments: another copy would only duplicate it.
    if (lies_inside(source, *dir))
        co_return;
    // A path comes without a mime type, so the source's own extension is kept, with png when it
    // has none or it isn't valid UTF-8.
    std::string extension = "png";
    auto ext = path_extension(source.native());
    if (!ext.empty() && is_valid_utf8(ext))
        extension = ext;
    auto target = *dir / (uuid_v7() + "." + extension);
    std::string source_text = *image.path;
    auto copied = co_await rt::run_blocking([&] { return copy_tool_image(source_text, target); });
    if (!copied) {
        std::fprintf(stderr, "tool image not archived: %s\n", copied.error().chain().c_str());
        co_return;
    }
    image.path = std::move(*copied);
}

enum class FlushWay { None, Inline, Spawned };

// Decides whether queued prompts may go out after this event. A turn end qualifies for every
// transport, a tool call's start or end for all but fx: ToolCallStarted gives None on fx, Spawned
// on Codex and Inline on the rest.
FlushWay flush_way(AgentEventPayload const& payload, Transport const& transport)
{
    bool fx = std::holds_alternative<transport::Fx>(transport);
    bool tool_boundary
        = std::holds_alternative<ToolCallStarted>(payload) || std::holds_alternative<ToolCallCompleted>(payload);
    if (!std::holds_alternative<TurnCompleted>(payload) && !(tool_boundary && !fx))
        return FlushWay::None;
    // Codex and fx answer their turn requests through the reader that is
    // calling us: flushing inline would wait on ourselves.
    if (fx || std::holds_alternative<transport::Codex>(transport))
        return FlushWay::Spawned;
    return FlushWay::Inline;
}

} // namespace

// Accepts only base64 data URLs: "data:image/gif;base64,AAAA" gives mime "image/gif" and three
// zero bytes. The mark must directly precede the first comma, and anything before it, parameters
// included, lands in `mime`.
std::optional<DataUrl> decode_data_url(std::string_view url)
{
    constexpr std::string_view SCHEME = "data:";
    constexpr std::string_view MARK = ";base64";
    if (!url.starts_with(SCHEME))
        return std::nullopt;
    url.remove_prefix(SCHEME.size());
    auto comma = url.find(',');
    if (comma == std::string_view::npos)
        return std::nullopt;
    auto head = url.substr(0, comma);
    if (!head.ends_with(MARK))
        return std::nullopt;
    auto bytes = base64_decode(url.substr(comma + 1));
    if (!bytes)
        return std::nullopt;
    return DataUrl { .mime = std::string(head.substr(0, head.size() - MARK.size())), .bytes = std::move(*bytes) };
}

rt::Task<std::vector<ImageRef>> archive_result_images(std::string session_id, std::vector<ImageRef> images)
{
    for (auto& image : images)
        co_await archive_one(session_id, image);
    co_return images;
}

rt::Task<void> ingest(AgentEvent event, IngestContext const& context)
{
    if (auto* done = std::get_if<TurnCompleted>(&event.payload))
        done->head = co_await git::snapshot_tree(context.work_dir);
    if (auto* result = std::get_if<ToolCallCompleted>(&event.payload); result && !result->result.images.empty())
        result->result.images
            = co_await archive_result_images(context.session_id, std::move(result->result.images));
    // Worked out now because the payload is moved away when the event is logged.
    auto flush = flush_way(event.payload, context.transport);

    command::emit("agent_event", event);

    bool fx_waiting = false;
    SessionStatus before;
    SessionStatus after;
    {
        auto guard = co_await context.status->mutex.lock();
        auto& tracker = context.status->value;
        before = tracker.status;
        // Subagent events leave the count of open tool calls alone, though the tracker still sees
        // them below.
        if (!event.subagent) {
            if (std::holds_alternative<ToolCallStarted>(event.payload))
                ++tracker.open_tool_calls;
            else if (std::holds_alternative<ToolCallCompleted>(event.payload))
                tracker.open_tool_calls -= tracker.open_tool_calls > 0 ? 1 : 0;
            else if (std::holds_alternative<TurnCompleted>(event.payload))
                tracker.open_tool_calls = 0;
        }
        tracker.on_event(event.payload);
        if (std::holds_alternative<transport::Fx>(context.transport)
            && std::holds_alternative<TurnCompleted>(event.payload)) {
            // The queue lock is taken while the status lock is held; code that needs both must
            // keep that order or risk a deadlock.
            auto queue_guard = co_await context.queue->mutex.lock();
            fx_waiting = !context.queue->value.empty();
            queue_guard.unlock();
            if (fx_waiting) {
                // The waiting prompts open the next turn at once.
                tracker.busy = true;
                // Overrides what on_event set, before `after` is read, so a session that was in
                // progress publishes no status change between the two turns.
                tracker.status = SessionStatus::InProgress;
            }
        }
        after = tracker.status;
    }
    // Published after the status lock is released, and only on a real change.
    if (after != before)
        co_await publish_status(context.session_id, after);

    // Transient events have been shown and tracked by now; they are neither logged nor followed by
    // a flush.
    if (is_transient(event.payload))
        co_return;

    // Keeps inline image data out of the log. An image that could not be archived was still
    // emitted with its URL, but its log entry has none.
    if (auto* result = std::get_if<ToolCallCompleted>(&event.payload))
        for (auto& image : result->result.images)
            image.url.reset();
    auto logged = co_await store::append_session_event(context.session_id, std::move(event));
    if (!logged)
        std::fprintf(stderr, "[write err] %s\n", logged.error().chain().c_str());

    switch (flush) {
    case FlushWay::None:
        break;
    case FlushWay::Inline:
        co_await flush_queued(context.harness, context.session_id, context.queue, context.seq, context.transport,
            context.status);
        break;
    case FlushWay::Spawned:
        // On fx a spawned flush is worthwhile only if prompts were waiting when the turn ended.
        if (std::holds_alternative<transport::Fx>(context.transport) && !fx_waiting)
            break;
        rt::spawn(flush_queued(context.harness, context.session_id, context.queue, context.seq, context.transport,
                      context.status),
            "queued flush err");
        break;
    }
}

} // namespace tolk::session
