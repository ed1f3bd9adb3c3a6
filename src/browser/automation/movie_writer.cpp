// The movie writer recordings use unless a test installs another: the
// QuickTime writer of browser/movie, converted to MPEG-4 by ffmpeg.
#include "browser/automation/movie.h"
#include "browser/movie/recorder.h"

namespace tolk::browser::automation {

namespace {

struct RecorderMovie final : Movie {
    std::unique_ptr<movie::Recorder> recorder;

    void frame(std::string jpeg_base64, std::chrono::steady_clock::time_point captured) override
    {
        recorder->frame(std::move(jpeg_base64), captured);
    }
    Result<FinishedMovie> finish(std::optional<std::string> name) override
    {
        auto done = recorder->finish(name);
        if (!done)
            return std::move(done).error();
        return FinishedMovie { .path = done->movie, .cut_short = done->cut_short };
    }
    void discard() override { recorder->discard(); }
};

} // namespace

Result<std::unique_ptr<Movie>> start_recorder_movie(std::filesystem::path const& directory, std::string const& name)
{
    auto recorder = movie::Recorder::start(directory, name);
    if (!recorder)
        return std::move(recorder).error();
    auto out = std::make_unique<RecorderMovie>();
    out->recorder = std::move(*recorder);
    return std::unique_ptr<Movie>(std::move(out));
}

} // namespace tolk::browser::automation
