#pragma once
// The range check of a speech model's ggml layout (the form both engine
// loaders read, from a ggml file or built from a GGUF), from its magic to
// the end of its vocabulary: the hyper-parameters, the file type, the mel
// filters, parakeet's window and durations, the tokens. The engine trusts
// every one of them: a layer count of 2^30 or a head count that does not
// divide the state aborts the whole application in its asserts, a head
// count of 0 divides by zero. Pure (no engine), so it is fuzzed alone.
#include "base/fail.h"

#include <cstddef>
#include <cstdint>
#include <functional>

namespace tolk::transcription::model_check {

enum class Family { Whisper, Parakeet };

constexpr std::uint32_t GGML_FILE_MAGIC = 0x67676d6c; // "ggml"

// The layout's bytes in order: `read` fills `out` whole or answers false
// (the layout ended), `skip` passes over `size` bytes or answers false.
struct Source {
    std::function<bool(void* out, std::size_t size)> read;
    std::function<bool(std::uint64_t size)> skip;
};

// Refusals read "its n_audio_layer (1073741824) is out of range (1 to 64)".
Result<void> check_layout(Family family, Source const& source);

// The ggml file types the engine maps to a weight type (wsp_ggml_ftype):
// ggml aborts on any other.
bool is_file_type(std::int32_t ftype);

} // namespace tolk::transcription::model_check
