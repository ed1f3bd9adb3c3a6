#pragma once
// A page recording's movie: a writer thread appends each JPEG frame to
// `<dir>/<name>.mov` as it arrives; finish() writes the index and converts
// the file to MPEG-4 with ffmpeg. Errors are single texts an agent reads as
// they stand.
//
//   auto rec = TRY(Recorder::start(dir, session_id));
//   rec->frame(screenshot_base64, std::chrono::steady_clock::now()); // never waits
//   auto done = co_await rt::run_blocking([&] { return rec->finish(name); });
#include "base/fail.h"
#include "browser/movie/mov.h"

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tolk::browser::movie {

// The capture side never waits on the writer; when the writer falls this
// far behind, only the newest extra frame is kept.
inline constexpr std::size_t QUEUE_CAPACITY = 64;
// Debian's ffmpeg; started directly, never through a shell.
inline constexpr char const* FFMPEG = "/usr/bin/ffmpeg";

struct Finished {
    std::filesystem::path movie; // the .mp4
    bool cut_short = false;      // frames were left out at the size limit
};

struct Options {
    std::string converter = FFMPEG;
    std::uint64_t size_limit = SIZE_LIMIT; // tests cut at a few kilobytes
};

struct Frame {
    std::string base64_jpeg;
    Instant at;
};

class Recorder {
public:
    // Creates `directory` (and its parents) and `<name>.mov` in it.
    static Result<std::unique_ptr<Recorder>> start(std::filesystem::path const& directory, std::string const& name,
        Options options = {});
    // Stops without a movie if neither finish() nor discard() ran.
    ~Recorder();
    Recorder(Recorder const&) = delete;
    Recorder& operator=(Recorder const&) = delete;

    // Hands one frame (the base64 text of a JPEG) to the writer; never waits.
    void frame(std::string base64_jpeg, Instant at);
    // Blocking (joins the writer, runs the converter): call it from the
    // blocking pool. `name`, when it leaves a slug, names the .mp4.
    Result<Finished> finish(std::optional<std::string> const& name = std::nullopt);
    // Blocking: stops the writer and removes the .mov.
    void discard();

    std::filesystem::path const& mov_path() const { return m_mov; }

private:
    struct Queue {
        std::mutex mutex;
        std::condition_variable readable, writable;
        std::deque<Frame> frames;
        bool closed = false;      // no more frames will be sent
        bool writer_gone = false; // the writer ended before the queue closed
    };
    struct Outcome {
        bool cut_short = false;
        std::optional<std::string> error;
    };

    Recorder(std::filesystem::path mov, Options options, int fd);
    void close_queue();
    static Outcome write(Queue& queue, int fd, std::uint64_t size_limit);

    std::filesystem::path m_mov;
    Options m_options;
    std::shared_ptr<Queue> m_queue;
    std::mutex m_kept_mutex;
    std::optional<Frame> m_kept;
    std::optional<Outcome> m_outcome;
    std::thread m_writer;
    bool m_done = false;
};

// The .mp4 beside `mov` for `name`: `<slug>.mp4`, `<slug>-2.mp4`, ... the
// first that names nothing yet; the .mov's own name without a slug.
std::filesystem::path output_path(std::filesystem::path const& mov, std::optional<std::string> const& name);

} // namespace tolk::browser::movie
