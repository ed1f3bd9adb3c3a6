#pragma once
// Microphone capture through PulseAudio (which also serves PipeWire
// desktops through pipewire-pulse), resampling to 16 kHz mono floats with
// libsamplerate, and muting the default output while the user dictates.
#include "base/fail.h"
#include "json/codec.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tolk::transcription::audio {

// Below this every value counts as silence: the recording is not kept.
inline constexpr float SILENCE = 0.0001f;
inline constexpr std::uint32_t ENGINE_RATE = 16000;
// The resampler takes the mono samples in pieces of this many frames.
inline constexpr std::size_t RESAMPLE_CHUNK = 1024;
// Room for a minute of audio up front, so callbacks rarely reallocate.
inline constexpr std::size_t PREALLOCATED_SECONDS = 60;

struct InputDevice {
    std::string name; // the source's description as the desktop shows it; the "device" setting
    bool isDefault = false;
};

// The microphones, in the server's order; sinks' monitors are left out.
Result<std::vector<InputDevice>> list_input_devices();

// What the capture callback writes and the commands read.
struct Captured {
    std::mutex lock;
    std::vector<float> samples; // interleaved in the device's channel order
    std::atomic<std::uint32_t> level { 0 }; // bits of the largest |value| since the last read
};

// One delivered buffer: raises the level to its peak (NaN does not count)
// and appends the values.
void append(Captured& captured, float const* values, std::size_t count);

// The level since the last call, then 0.
float take_level(Captured& captured);

// Silence test, down-mix, resampling; nothing for a silent recording.
std::optional<std::vector<float>> to_engine_samples(std::vector<float> values, std::uint32_t rate, std::uint16_t channels);

class Recording {
public:
    // `device`: a name from list_input_devices; unknown or none: the default input.
    static Result<std::unique_ptr<Recording>> start(std::optional<std::string> const& device);
    ~Recording(); // stops capture

    float take_level() { return audio::take_level(*captured); }
    std::uint32_t sample_rate() const { return rate; }
    std::uint16_t channel_count() const { return channels; }
    // Stops capture; nothing when the recording was silent.
    static Result<std::optional<std::vector<float>>> finish(std::unique_ptr<Recording> recording);

    struct Stream;

private:
    Recording() = default;
    std::shared_ptr<Captured> captured = std::make_shared<Captured>();
    std::unique_ptr<Stream> stream;
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
};

// Mutes the default output, remembering how it was, also in the note
// ~/.tolk/MUTE_NOTE until it is restored; a second call before a restore
// keeps the first prior state. Failures change nothing. Blocking.
void mute_other_audio();
// Puts the output muted by mute_other_audio back as it was; nothing when
// nothing was muted. A failed restore is tried again by the next. Blocking;
// safe from any thread, also the exit path.
void restore_other_audio();
// At start-up: the output a crashed run muted, put back as its note says.
// The note stays when PulseAudio cannot be reached. Blocking.
void restore_noted_mute();

// The output's state before dictation muted it.
struct PriorMute {
    std::string sink; // restored on the sink that was muted, even if the default changed since
    bool muted = false;
};
inline constexpr char const* MUTE_NOTE = "muted-output.json";

} // namespace tolk::transcription::audio

namespace tolk::json {

template<>
inline constexpr auto RECORD<transcription::audio::InputDevice> = record("InputDevice",
    required("name", &transcription::audio::InputDevice::name),
    required("isDefault", &transcription::audio::InputDevice::isDefault));

} // namespace tolk::json
