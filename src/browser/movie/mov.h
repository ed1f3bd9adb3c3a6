#pragma once
// The QuickTime file of a page recording: JPEG frames in one `mdat`, each
// with its own duration, and the index written once at the end. Pure
// functions; the writer thread is in recorder.cpp.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolk::browser::movie {

using Instant = std::chrono::steady_clock::time_point;

// Every atom size and chunk offset is 32-bit; a frame must end below this
// so the index still fits after it.
inline constexpr std::uint64_t SIZE_LIMIT = 0xFC000000;
// A still page sends no frames; the gap after a frame counts at most this.
inline constexpr std::uint32_t LONGEST_GAP_MS = 1000;
// Nothing follows the last frame to end it; it is shown this long.
inline constexpr std::uint32_t LAST_FRAME_MS = 1500;
// `ftyp` (20 bytes) and the `mdat` header (8): where the first image starts.
inline constexpr std::uint32_t FIRST_IMAGE_OFFSET = 28;

struct Sample {
    Instant at;
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
};

struct PictureSize {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    bool operator==(PictureSize const&) const = default;
};

// Big-endian size (body + 8), the four type letters, the body.
std::string atom(std::string_view type, std::string_view body);
// The 20-byte `ftyp` atom, brand "qt  ".
std::string ftyp();
// Whole milliseconds between neighbours (at least 1, at most
// LONGEST_GAP_MS), then LAST_FRAME_MS for the last frame.
std::vector<std::uint32_t> durations(std::vector<Instant> const& instants);
// The width and height of the first start-of-frame segment, walking the
// segments from just after the start-of-image marker; none when the walk
// leaves the image or meets a byte that is not a marker.
std::optional<PictureSize> jpeg_size(std::string_view image);
std::string moov(std::vector<Sample> const& samples, std::vector<std::uint32_t> const& durations, PictureSize size);

// The file name a recording's name asks for: lower-case ASCII letters and
// digits, one "-" for each run of anything else, at most SLUG_MAX bytes,
// no trailing "-". Empty when nothing is left.
inline constexpr std::size_t SLUG_MAX = 60;
std::string slug(std::string_view name);

} // namespace tolk::browser::movie
