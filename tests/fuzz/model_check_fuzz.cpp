// Arbitrary bytes as the start of a ggml speech model, read by the check
// that stands between a model file and the engine's loaders, as either
// family. It must never read past the bytes it was given, and what it
// accepts must hold the ranges the engine relies on; the refusals name the
// field without quoting the file back.
#include "transcription/model_check.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace tolk::transcription;

namespace {

// A message names a field and a few numbers; one that grows with the input
// would be quoting the file.
constexpr std::size_t MESSAGE_LIMIT = 200;

[[noreturn]] void fault(char const* what, std::string const& detail)
{
    std::fprintf(stderr, "model_check_fuzz: %s: %s\n", what, detail.c_str());
    std::abort();
}

std::int32_t at(std::uint8_t const* data, std::size_t offset)
{
    std::int32_t v;
    std::memcpy(&v, data + offset, 4);
    return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    for (auto family : { model_check::Family::Whisper, model_check::Family::Parakeet }) {
        std::size_t used = 0;
        model_check::Source source {
            .read = [&](void* out, std::size_t n) {
                if (n > size - used)
                    return false;
                std::memcpy(out, data + used, n);
                used += n;
                return true;
            },
            .skip = [&](std::uint64_t n) {
                if (n > size - used)
                    return false;
                used += std::size_t(n);
                return true;
            },
        };
        auto checked = model_check::check_layout(family, source);
        if (!checked) {
            if (checked.error().chain().size() > MESSAGE_LIMIT)
                fault("a refusal grows with the input", checked.error().chain());
            continue;
        }
        // Accepted: the counts the engine sizes its tensors by, and the heads
        // it splits each state into, as it reads them.
        if (family == model_check::Family::Whisper) {
            std::int32_t audio_state = at(data, 12), audio_head = at(data, 16), layers = at(data, 20),
                         text_ctx = at(data, 24), text_state = at(data, 28), text_head = at(data, 32);
            if (audio_head <= 0 || audio_state % audio_head != 0 || text_head <= 0 || text_state % text_head != 0
                || text_state != audio_state || layers <= 0 || layers > 64 || text_ctx <= 0 || text_ctx > 448)
                fault("accepted a whisper model the engine cannot run", std::to_string(used));
        } else {
            std::int32_t state = at(data, 12), head = at(data, 16);
            if (head <= 0 || state % head != 0)
                fault("accepted a parakeet model the engine cannot run", std::to_string(used));
        }
    }
    return 0;
}
