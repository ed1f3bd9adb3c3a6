#include "transcription/model_check.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace tolk::transcription::model_check {

namespace {

// ftype / 1000 is the quantisation version, ftype % 1000 the type.
constexpr std::int32_t QUANTISATION_FACTOR = 1000;
constexpr std::array<std::int32_t, 26> FILE_TYPES = { 0, 1, 2, 3, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
    21, 22, 23, 24, 25, 26, 27, 28 };

// Whisper's models: the token ids the decoder uses are fixed (its English
// vocabulary has 51864, the multilingual ones 51865 and 51866, one per
// language the engine names: with more, it looks up a language it does not
// know and fails). The rest bound what the engine allocates from them, above
// every published model (large: 32 layers, a state of 1280, 20 heads; 1500
// audio frames and 448 text positions are the family's fixed windows).
constexpr std::int32_t WHISPER_VOCAB_MIN = 51864, WHISPER_VOCAB_MAX = 51866;
constexpr std::int32_t WHISPER_AUDIO_CTX_MAX = 1500;
constexpr std::int32_t WHISPER_TEXT_CTX_MAX = 448;
constexpr std::int32_t WHISPER_STATE_MAX = 4096;
constexpr std::int32_t WHISPER_LAYERS_MAX = 64;
constexpr std::int32_t WHISPER_MELS_MAX = 256;
// The engine's spectrum has 1 + 400 / 2 bins; its filters must match it.
constexpr std::int32_t WHISPER_FILTER_BINS = 201;

// Parakeet's: the largest the engine's own table allows (it refuses more
// itself, but only in the ggml form's order and after the whisper loader
// has read the file as its own).
struct Bound {
    char const* name;
    std::int32_t max;
};
constexpr std::array<Bound, 14> PARAKEET_HPARAMS = { {
    { "n_vocab", 8192 }, { "n_audio_ctx", 5000 }, { "n_audio_state", 1024 }, { "n_audio_head", 8 },
    { "n_audio_layer", 24 }, { "n_mels", 128 }, { "n_fft", 512 }, { "subsampling_factor", 8 },
    { "n_subsampling_channels", 256 }, { "n_conv_kernel", 9 }, { "n_pred_dim", 640 }, { "n_pred_layers", 2 },
    { "n_tdt_durations", 5 }, { "n_max_tokens", 10 },
} };
// A duration is a count of frames to advance; the engine's own are 0 to 4.
constexpr std::uint32_t PARAKEET_DURATION_MAX = 1024;

// A token is a word piece; longer ones are damage, and the loader would
// allocate whatever length the file names.
constexpr std::uint32_t TOKEN_BYTES_MAX = 4096;

class Reader {
public:
    explicit Reader(Source const& source) : m_source(source) {}

    Result<std::int32_t> i32(char const* what)
    {
        std::int32_t v = 0;
        if (!m_source.read(&v, sizeof v))
            return Fail(std::string("it ends before its ") + what);
        return v;
    }

    Result<std::uint32_t> u32(char const* what)
    {
        std::uint32_t v = 0;
        if (!m_source.read(&v, sizeof v))
            return Fail(std::string("it ends before its ") + what);
        return v;
    }

    Result<void> skip(std::uint64_t size, char const* what)
    {
        if (!m_source.skip(size))
            return Fail(std::string("it ends in its ") + what);
        return Ok();
    }

private:
    Source const& m_source;
};

Fail out_of_range(std::string_view name, std::int64_t v, std::int64_t lo, std::int64_t hi)
{
    return Fail("its " + std::string(name) + " (" + std::to_string(v) + ") is out of range (" + std::to_string(lo) + " to "
        + std::to_string(hi) + ")");
}

Result<void> in_range(std::string_view name, std::int64_t v, std::int64_t lo, std::int64_t hi)
{
    if (v < lo || v > hi)
        return out_of_range(name, v, lo, hi);
    return Ok();
}

Result<void> heads(std::string_view head_name, std::int32_t n_head, std::string_view state_name, std::int32_t n_state,
    std::int32_t max)
{
    TRY(in_range(head_name, n_head, 1, max));
    if (n_state % n_head != 0)
        return Fail("its " + std::string(head_name) + " (" + std::to_string(n_head) + ") does not divide its "
            + std::string(state_name) + " (" + std::to_string(n_state) + ")");
    return Ok();
}

Result<void> file_type(std::int32_t ftype)
{
    if (!is_file_type(ftype))
        return Fail("its ftype (" + std::to_string(ftype) + ") names no type the engine loads");
    return Ok();
}

Result<void> vocabulary(Reader& in, std::int32_t lo, std::int32_t hi)
{
    auto count = TRY(in.i32("vocabulary"));
    TRY(in_range("vocabulary's token count", count, lo, hi));
    for (std::int32_t i = 0; i < count; ++i) {
        auto size = TRY(in.u32("vocabulary's tokens"));
        if (size > TOKEN_BYTES_MAX)
            return Fail("its token " + std::to_string(i) + " is " + std::to_string(size) + " bytes long, over "
                + std::to_string(TOKEN_BYTES_MAX));
        TRY(in.skip(size, "vocabulary"));
    }
    return Ok();
}

Result<void> whisper(Reader& in)
{
    constexpr std::array<char const*, 10> NAMES = { "n_vocab", "n_audio_ctx", "n_audio_state", "n_audio_head",
        "n_audio_layer", "n_text_ctx", "n_text_state", "n_text_head", "n_text_layer", "n_mels" };
    std::array<std::int32_t, 10> v {};
    for (std::size_t i = 0; i < NAMES.size(); ++i)
        v[i] = TRY(in.i32(NAMES[i]));
    auto [n_vocab, audio_ctx, audio_state, audio_head, audio_layer, text_ctx, text_state, text_head, text_layer, n_mels] = v;
    TRY(in_range("n_vocab", n_vocab, WHISPER_VOCAB_MIN, WHISPER_VOCAB_MAX));
    TRY(in_range("n_audio_ctx", audio_ctx, 1, WHISPER_AUDIO_CTX_MAX));
    TRY(in_range("n_audio_state", audio_state, 1, WHISPER_STATE_MAX));
    TRY(heads("n_audio_head", audio_head, "n_audio_state", audio_state, audio_state));
    TRY(in_range("n_audio_layer", audio_layer, 1, WHISPER_LAYERS_MAX));
    TRY(in_range("n_text_ctx", text_ctx, 1, WHISPER_TEXT_CTX_MAX));
    // Cross attention reads the encoder's output with the decoder's width.
    if (text_state != audio_state)
        return Fail("its n_text_state (" + std::to_string(text_state) + ") differs from its n_audio_state ("
            + std::to_string(audio_state) + ")");
    TRY(heads("n_text_head", text_head, "n_text_state", text_state, text_state));
    TRY(in_range("n_text_layer", text_layer, 1, WHISPER_LAYERS_MAX));
    TRY(in_range("n_mels", n_mels, 1, WHISPER_MELS_MAX));
    TRY(file_type(TRY(in.i32("ftype"))));
    auto filter_mels = TRY(in.i32("mel filters"));
    auto filter_bins = TRY(in.i32("mel filters"));
    if (filter_mels != n_mels || filter_bins != WHISPER_FILTER_BINS)
        return Fail("its mel filters are " + std::to_string(filter_mels) + " by " + std::to_string(filter_bins)
            + ", not " + std::to_string(n_mels) + " by " + std::to_string(WHISPER_FILTER_BINS));
    TRY(in.skip(std::uint64_t(filter_mels) * std::uint64_t(filter_bins) * sizeof(float), "mel filters"));
    return vocabulary(in, 0, n_vocab);
}

Result<void> parakeet(Reader& in)
{
    std::array<std::int32_t, PARAKEET_HPARAMS.size()> v {};
    for (std::size_t i = 0; i < PARAKEET_HPARAMS.size(); ++i) {
        v[i] = TRY(in.i32(PARAKEET_HPARAMS[i].name));
        if (std::string_view(PARAKEET_HPARAMS[i].name) == "n_mels")
            TRY(file_type(TRY(in.i32("ftype"))));
    }
    for (std::size_t i = 0; i < PARAKEET_HPARAMS.size(); ++i)
        TRY(in_range(PARAKEET_HPARAMS[i].name, v[i], 1, PARAKEET_HPARAMS[i].max));
    std::int32_t n_vocab = v[0], state = v[2], head = v[3], n_mels = v[5], n_fft = v[6], subsampling = v[7],
                 durations = v[12];
    TRY(heads("n_audio_head", head, "n_audio_state", state, PARAKEET_HPARAMS[3].max));
    // The front end's convolutions fold n_mels / subsampling_factor rows into features.
    if (n_mels < subsampling)
        return Fail("its n_mels (" + std::to_string(n_mels) + ") is below its subsampling_factor ("
            + std::to_string(subsampling) + ")");
    auto filter_mels = TRY(in.i32("mel filters"));
    auto filter_bins = TRY(in.i32("mel filters"));
    if (filter_mels != n_mels || filter_bins != n_fft / 2 + 1)
        return Fail("its mel filters are " + std::to_string(filter_mels) + " by " + std::to_string(filter_bins)
            + ", not " + std::to_string(n_mels) + " by " + std::to_string(n_fft / 2 + 1));
    TRY(in.skip(std::uint64_t(filter_mels) * std::uint64_t(filter_bins) * sizeof(float), "mel filters"));
    auto window = TRY(in.i32("window"));
    TRY(in_range("window's length", window, 1, n_fft));
    TRY(in.skip(std::uint64_t(window) * sizeof(float), "window"));
    for (std::int32_t i = 0; i < durations; ++i) {
        auto d = TRY(in.u32("durations"));
        if (d > PARAKEET_DURATION_MAX)
            return out_of_range("duration " + std::to_string(i), d, 0, PARAKEET_DURATION_MAX);
    }
    // The blank token comes right after the last: the count must be n_vocab.
    return vocabulary(in, n_vocab, n_vocab);
}

} // namespace

bool is_file_type(std::int32_t ftype)
{
    if (ftype < 0)
        return false;
    return std::ranges::find(FILE_TYPES, ftype % QUANTISATION_FACTOR) != FILE_TYPES.end();
}

Result<void> check_layout(Family family, Source const& source)
{
    Reader in(source);
    auto magic = TRY(in.u32("magic"));
    if (magic != GGML_FILE_MAGIC)
        return Fail("it is not a ggml model (bad magic)");
    switch (family) {
    case Family::Whisper:
        return whisper(in);
    case Family::Parakeet:
        return parakeet(in);
    }
    return Ok();
}

} // namespace tolk::transcription::model_check
