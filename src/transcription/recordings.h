#pragma once
// Dictation recordings: each finished dictation is kept as a 16 kHz mono
// 16-bit WAV file in ~/.tolk/recordings until its transcription succeeds,
// so a failed one can be retried without speaking again; a week later
// pruning removes it.
#include "base/fail.h"
#include "rt/async.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tolk::transcription::recordings {

// Kept for a retry this long; exactly this old is still kept.
inline constexpr std::chrono::seconds RECORDING_MAX_AGE = std::chrono::hours(24 * 7);
inline constexpr std::uint32_t WAV_RATE = 16000;

std::string encode(std::vector<float> const& samples);
Result<std::vector<float>> decode(std::string_view bytes);

// A new file named by a version-7 UUID (names sort by creation time), then
// prune. Answers its path.
rt::Task<Result<std::filesystem::path>> save(std::vector<float> samples);
// Only a regular file directly inside the recordings folder is read.
rt::Task<Result<std::vector<float>>> read(std::filesystem::path path);
// Never fails: every error leaves the other files as they are.
rt::Task<void> prune();

// The blocking parts, for tests: `now` is the clock prune compares with.
void prune_in(std::filesystem::path const& dir, std::filesystem::file_time_type now);
Result<std::vector<float>> read_in(std::filesystem::path const& dir, std::filesystem::path const& path);

} // namespace tolk::transcription::recordings
