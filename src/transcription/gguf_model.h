#pragma once
// A GGUF speech model served to the engine's whisper and parakeet loaders,
// which read only ggml's own binary layout: the layout's header is built in
// memory from the GGUF's keys, and each tensor's bytes are read from the
// file as the loader reaches them, so nothing is copied or written.
//
// What the file holds (the family's prefix is its general.architecture):
//   general.architecture        "whisper" or "parakeet"
//   whisper.n_vocab, n_audio_ctx, n_audio_state, n_audio_head,
//     n_audio_layer, n_text_ctx, n_text_state, n_text_head, n_text_layer,
//     n_mels                    integers
//   parakeet.n_vocab, n_audio_ctx, n_audio_state, n_audio_head,
//     n_audio_layer, n_mels, n_fft, subsampling_factor,
//     n_subsampling_channels, n_conv_kernel, n_pred_dim, n_pred_layers,
//     n_tdt_durations, n_max_tokens integers
//   parakeet.tdt_durations      integer array, n_tdt_durations long
//   tokenizer.ggml.tokens       string array: each token's bytes
//   tensor mel_filters (whisper), preprocessor.featurizer.fb and
//     preprocessor.featurizer.window (parakeet)   32-bit floats
//   every other tensor under the engine's own name (ne[0] fastest)
// The weights' type is that of the family's token embedding or first
// feed-forward matrix; the engine checks every other tensor's shape and size.
#include "base/fail.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolk::transcription::gguf {

enum class Family { Whisper, Parakeet };

// True when the file begins with GGUF's magic; false for any other content
// or a file that cannot be read (the engine's own loader then says why).
bool looks_like_gguf(std::filesystem::path const& path);

class ModelStream {
public:
    // Reads and checks the GGUF's header, keys and tensor table. ggml's
    // reader says why it refused a file only to its log: `logged` answers
    // what it logged (empty for nothing).
    static Result<std::unique_ptr<ModelStream>> open(std::filesystem::path const& path, std::function<std::string()> const& logged);
    ~ModelStream();
    ModelStream(ModelStream const&) = delete;
    ModelStream& operator=(ModelStream const&) = delete;

    Family family() const { return m_family; }

    // The loader's callbacks: the ggml layout in order, short at its end.
    std::size_t read(void* out, std::size_t size);
    bool eof() const { return m_at_end; }
    // Back to the layout's first byte, after a check read through it.
    void rewind();
    // A read of the file that failed part-way: the engine cannot tell, so
    // the caller refuses what it loaded.
    std::optional<Fail> const& read_error() const { return m_read_error; }

    struct Piece {
        std::string bytes; // served from memory when from_file is false
        bool from_file = false;
        std::uint64_t offset = 0; // in the file
        std::uint64_t size = 0;
    };

private:
    ModelStream() = default;
    Family m_family = Family::Whisper;
    int m_fd = -1;
    std::string m_path;
    std::vector<Piece> m_pieces;
    std::size_t m_piece = 0;
    std::uint64_t m_within = 0;
    bool m_at_end = false;
    std::optional<Fail> m_read_error;

    friend struct Builder;
};

} // namespace tolk::transcription::gguf
