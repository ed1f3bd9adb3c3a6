#pragma once
// The seam to the page-recording movie writer, what a recording hands its
// frames to: browser/movie's writer unless a test installs a fake.
#include "base/fail.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tolk::browser::automation {

struct FinishedMovie {
    std::filesystem::path path;
    bool cut_short = false; // the writer stopped taking frames at its size limit
};

class Movie {
public:
    virtual ~Movie() = default;
    // Never blocks: a frame the writer cannot take now is dropped.
    virtual void frame(std::string jpeg_base64, std::chrono::steady_clock::time_point captured) = 0;
    // Blocking: ends the writer and converts the movie.
    virtual Result<FinishedMovie> finish(std::optional<std::string> name) = 0;
    // Blocking: ends the writer and removes what it wrote.
    virtual void discard() = 0;
};

// start(directory, name): creates the directory and "<name>.mov" in it.
using MovieStart = std::function<Result<std::unique_ptr<Movie>>(std::filesystem::path const& directory, std::string const& name)>;

void install_movie_writer(MovieStart start);
// The writer in place until one is installed: browser/movie's Recorder.
Result<std::unique_ptr<Movie>> start_recorder_movie(std::filesystem::path const& directory, std::string const& name);
Result<std::unique_ptr<Movie>> start_movie(std::filesystem::path const& directory, std::string const& name);

} // namespace tolk::browser::automation
