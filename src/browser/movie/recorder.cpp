/*
 * Records a page into a .mov on a thread of its own and has ffmpeg turn that into an .mp4. frame()
 * puts images on a bounded queue, and write() on the writer thread decodes them and appends them
 * to the file. Closing the queue lets the writer take what is still queued, fill in the `mdat`
 * size and append the index. finish() and discard() both close the queue and join the thread
 * before they use its outcome or the file. Where both locks are held, m_kept_mutex is taken before
 * the queue's mutex.
 */
#include "browser/movie/recorder.h"

#include "base/base64.h"
#include "base/utf8.h"
#include "rt/async.h"
#include "rt/child.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace tolk::browser::movie {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view NO_FRAMES = "no frames arrived: the page never painted while recording";
// A JPEG shorter than this cannot hold the markers the size scan reads.
constexpr std::size_t JPEG_SCAN_MIN = 12;

std::string os_text(int err) { return std::strerror(err); }

// All of `bytes` at the file's current position, or errno.
int write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        // A write may take only part of the bytes; the loop goes on with the rest.
        bytes.remove_prefix(std::size_t(n));
    }
    return 0;
}

// Unlike write_all() this leaves the file position where it was, so write() can patch the `mdat`
// size near the start and then go on appending at the end.
int pwrite_all(int fd, std::string_view bytes, off_t at)
{
    while (!bytes.empty()) {
        ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), at);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        bytes.remove_prefix(std::size_t(n));
        at += n;
    }
    return 0;
}

std::string be32(std::uint32_t v)
{
    return { char(v >> 24), char(v >> 16), char(v >> 8), char(v) };
}

std::string write_error(int err) { return "could not write the recording: " + os_text(err); }

} // namespace

// Takes over `fd`, which the writer thread closes. The thread starts in the body, when all members
// are initialised, and keeps `this`, so the object must stay in place until the thread is joined.
Recorder::Recorder(fs::path mov, Options options, int fd)
    : m_mov(std::move(mov))
    , m_options(std::move(options))
    , m_queue(std::make_shared<Queue>())
{
    m_writer = std::thread([this, queue = m_queue, fd, limit = m_options.size_limit] {
        Outcome outcome;
        // An exception that left the thread function would end the whole program, so it becomes an
        // error for finish() to return.
        try {
            outcome = write(*queue, fd, limit);
        } catch (...) {
            outcome.error = "the recording thread panicked";
        }
        ::close(fd);
        m_outcome = std::move(outcome); // read only after join()
        std::lock_guard lock(queue->mutex);
        // Set under the lock and then announced, so that a finish() waiting for room wakes up even
        // though no frame will be taken any more.
        queue->writer_gone = true;
        queue->writable.notify_all();
    });
}

Result<std::unique_ptr<Recorder>> Recorder::start(fs::path const& directory, std::string const& name, Options options)
{
    std::error_code ec;
    fs::create_directories(directory, ec);
    if (ec)
        return Fail("could not create " + directory.string() + ": " + ec.message());
    fs::path mov = directory / (name + ".mov");
    // An earlier .mov of the same name is emptied. O_CLOEXEC keeps the descriptor out of the
    // programs started later, ffmpeg among them.
    int fd = ::open(mov.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return Fail("could not create " + mov.string() + ": " + os_text(errno));
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<Recorder>(new Recorder(std::move(mov), std::move(options), fd));
}

Recorder::~Recorder()
{
    // finish() sets m_done even when it fails, so the .mov of a failed conversion stays on disk.
    if (!m_done)
        discard();
}

// With 64 frames waiting, the 65th is kept aside and the 66th replaces it. If the writer then
// takes one, the 67th goes into the queue and the 66th is dropped, since adding it later would
// break the time order.
void Recorder::frame(std::string base64_jpeg, Instant at)
{
    std::lock_guard kept_lock(m_kept_mutex);
    std::lock_guard lock(m_queue->mutex);
    if (m_queue->closed || m_queue->writer_gone) {
        m_kept.reset();
        return;
    }
    if (m_queue->frames.size() >= QUEUE_CAPACITY) {
        m_kept = Frame { std::move(base64_jpeg), at };
        return;
    }
    m_kept.reset();
    m_queue->frames.push_back({ std::move(base64_jpeg), at });
    m_queue->readable.notify_one();
}

void Recorder::close_queue()
{
    std::lock_guard lock(m_queue->mutex);
    // Changed under the lock, so the writer cannot miss it between testing its condition and going
    // to sleep.
    m_queue->closed = true;
    m_queue->readable.notify_all();
}

Recorder::Outcome Recorder::write(Queue& queue, int fd, std::uint64_t size_limit)
{
    Outcome outcome;
    std::uint64_t offset = 0;
    auto append = [&](std::string_view bytes) {
        if (int err = write_all(fd, bytes))
            return err;
        offset += bytes.size();
        return 0;
    };
    if (int err = append(ftyp())) {
        outcome.error = write_error(err);
        return outcome;
    }
    std::uint64_t mdat_at = offset;
    // The four zero bytes hold the place of the atom's size, which is known only after the last
    // frame.
    if (int err = append(std::string(4, '\0') + "mdat")) {
        outcome.error = write_error(err);
        return outcome;
    }

    std::vector<Sample> samples;
    std::optional<PictureSize> size;
    for (;;) {
        Frame frame;
        {
            std::unique_lock lock(queue.mutex);
            queue.readable.wait(lock, [&] { return !queue.frames.empty() || queue.closed; });
            // The wait ends with an empty queue only once it is closed, so frames queued before
            // the closing are still handled.
            if (queue.frames.empty())
                break;
            frame = std::move(queue.frames.front());
            queue.frames.pop_front();
            // Wakes a finish() that waits for room. The lock ends with this block, so decoding and
            // disk writes do not hold up frame().
            queue.writable.notify_one();
        }
        auto image = base64_decode(frame.base64_jpeg);
        // A frame that does not decode is skipped without an error. Durations come from the times
        // of the frames written, so the one before it is shown longer.
        if (!image)
            continue;
        // Going on instead of stopping keeps the queue moving, and a later, smaller frame may
        // still fit.
        if (offset + image->size() >= size_limit) {
            outcome.cut_short = true;
            continue;
        }
        if (!size && image->size() >= JPEG_SCAN_MIN)
            size = jpeg_size(*image);
        auto at = std::uint32_t(offset);
        if (int err = append(*image)) {
            outcome.error = write_error(err);
            return outcome;
        }
        samples.push_back({ .at = frame.at, .offset = at, .length = std::uint32_t(image->size()) });
    }
    if (samples.empty() || !size) {
        outcome.error = std::string(NO_FRAMES);
        return outcome;
    }
    // The size runs from the start of the `mdat` header: a single image of 1000 bytes gives 1008.
    // This has to come before the index is appended, because that moves `offset` past the end of
    // `mdat`.
    if (int err = pwrite_all(fd, be32(std::uint32_t(offset - mdat_at)), off_t(mdat_at))) {
        outcome.error = write_error(err);
        return outcome;
    }
    std::vector<Instant> instants;
    instants.reserve(samples.size());
    for (auto const& s : samples)
        instants.push_back(s.at);
    if (int err = append(moov(samples, durations(instants), *size))) {
        outcome.error = write_error(err);
        return outcome;
    }
    // A write can succeed while the data is still only in memory; syncing brings a late disk error
    // out before ffmpeg starts.
    if (::fdatasync(fd) != 0) {
        outcome.error = write_error(errno);
        return outcome;
    }
    return outcome;
}

fs::path output_path(fs::path const& mov, std::optional<std::string> const& name)
{
    // With login-flow.mp4 already there, the name "Login flow" gives login-flow-2.mp4.
    std::string base = name ? slug(*name) : std::string();
    if (base.empty())
        return fs::path(mov).replace_extension("mp4");
    // Any entry counts as taken, a dangling link too: ffmpeg would write
    // through it to wherever it points.
    auto taken = [](fs::path const& p) {
        std::error_code ec;
        return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
    };
    fs::path candidate = mov.parent_path() / (base + ".mp4");
    for (int n = 2; taken(candidate); ++n)
        candidate = mov.parent_path() / (base + "-" + std::to_string(n) + ".mp4");
    return candidate;
}

Result<Finished> Recorder::finish(std::optional<std::string> const& name)
{
    if (m_done)
        return Fail("the recording has already ended");
    // Set before any step that can fail, so neither a second call nor the destructor tries to end
    // the recording again.
    m_done = true;
    {
        std::optional<Frame> kept;
        {
            // Held only to take the frame out; keeping it during the wait below would block
            // frame() on the capture side.
            std::lock_guard kept_lock(m_kept_mutex);
            kept = std::move(m_kept);
            m_kept.reset();
        }
        // The newest frame that found the queue full is the last picture of
        // the page: it waits for room rather than being lost.
        if (kept) {
            std::unique_lock lock(m_queue->mutex);
            m_queue->writable.wait(
                lock, [&] { return m_queue->frames.size() < QUEUE_CAPACITY || m_queue->writer_gone; });
            if (!m_queue->writer_gone) {
                m_queue->frames.push_back(std::move(*kept));
                m_queue->readable.notify_one();
            }
        }
    }
    // Must follow the push above: a writer that finds the queue closed and empty ends and would
    // miss the last frame.
    close_queue();
    m_writer.join();
    if (m_outcome->error)
        return Fail(*m_outcome->error);

    fs::path out = output_path(m_mov, name);
    // -fps_mode passthrough keeps each frame with its own duration (the
    // default would resample to a constant rate, duplicating or dropping
    // frames); x264 in 4:2:0 wants even sides, hence the one-pixel pad.
    rt::proc::Options options {
        .program = m_options.converter,
        .args = { "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", m_mov.string(), "-an", "-c:v",
            "libx264", "-pix_fmt", "yuv420p", "-vf", "pad=ceil(iw/2)*2:ceil(ih/2)*2", "-fps_mode", "passthrough",
            "-movflags", "+faststart", out.string() },
        .stdin_mode = rt::proc::Stdio::Null,
        .kill_on_drop = rt::proc::KillOnDrop::Yes,
    };
    auto ran = rt::block_on(rt::proc::output(std::move(options)));
    if (!ran) {
        auto const& messages = ran.error().messages();
        return Fail("could not run ffmpeg: " + (messages.empty() ? std::string() : messages.front()));
    }
    if (!ran->status.success()) {
        // ffmpeg's error output comes first; its standard output is used only when that is blank.
        std::string said(trim_white_space(lossy_utf8(ran->err)));
        if (said.empty())
            said = std::string(trim_white_space(lossy_utf8(ran->out)));
        return Fail("ffmpeg could not encode the recording: " + said);
    }
    std::error_code ignored;
    // Removed only now that the .mp4 exists. A failed removal is ignored, since the movie itself
    // is complete.
    fs::remove(m_mov, ignored);
    return Finished { .movie = out, .cut_short = m_outcome->cut_short };
}

void Recorder::discard()
{
    m_done = true;
    {
        std::lock_guard kept_lock(m_kept_mutex);
        m_kept.reset();
    }
    // The writer still works through the queued frames before it ends, and the file is removed
    // only after the join.
    close_queue();
    if (m_writer.joinable())
        m_writer.join();
    std::error_code ignored;
    fs::remove(m_mov, ignored);
}

} // namespace tolk::browser::movie
