/*
 * Turns float samples into WAV bytes and back, and keeps those files in the recordings folder.
 * Saving encodes, writes and then prunes old files; reading first resolves the path and checks
 * that it lies in the folder, then decodes. The folder is looked up for each call and the file
 * work runs as blocking tasks, through plain functions that take the folder as an argument.
 */
#include "transcription/recordings.h"

#include "base/ids.h"
#include "store/home.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include <unistd.h>

namespace tolk::transcription::recordings {

namespace fs = std::filesystem;

namespace {

// 12 bytes of RIFF and WAVE, 24 of the format chunk (8 + 16) and 8 that open the data chunk.
constexpr std::size_t WAV_HEADER = 44;

// WAV numbers are little-endian: 0x1234 is written as 34 12, whatever the machine's own order.
void put16(std::string& out, std::uint16_t v)
{
    out += char(v & 0xff);
    out += char(v >> 8);
}

void put32(std::string& out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out += char((v >> (8 * i)) & 0xff);
}

// The caller must make sure that four bytes follow `at`. Each goes through uint8_t first, since a
// negative char would otherwise spread its sign over the higher bytes.
std::uint32_t get32(std::string_view b, std::size_t at)
{
    return std::uint32_t(std::uint8_t(b[at])) | std::uint32_t(std::uint8_t(b[at + 1])) << 8
        | std::uint32_t(std::uint8_t(b[at + 2])) << 16 | std::uint32_t(std::uint8_t(b[at + 3])) << 24;
}

// NaN is caught first because clamp lets it through and converting it to an integer is undefined.
// The rest lands in -32767 to 32767: 2.0 is cut to 32767, and 0.5 gives 16383.5, which truncates
// to 16383.
std::int16_t to_pcm(float x)
{
    if (std::isnan(x))
        return 0;
    float scaled = std::clamp(x, -1.0f, 1.0f) * 32767.0f;
    return static_cast<std::int16_t>(std::trunc(scaled));
}

} // namespace

std::string encode(std::vector<float> const& samples)
{
    auto data = static_cast<std::uint32_t>(samples.size() * 2);
    std::string out;
    out.reserve(WAV_HEADER + data);
    out += "RIFF";
    // The RIFF size leaves out its own 8 bytes: 44 - 8 = 36, plus the samples.
    put32(out, 36 + data);
    out += "WAVEfmt ";
    put32(out, 16);
    put16(out, 1); // integer PCM
    put16(out, 1); // one channel
    put32(out, WAV_RATE);
    // Bytes per second, 16000 * 2 = 32000; then come the bytes per frame and the bits per sample.
    put32(out, WAV_RATE * 2);
    put16(out, 2);
    put16(out, 16);
    out += "data";
    put32(out, data);
    for (float x : samples)
        put16(out, static_cast<std::uint16_t>(to_pcm(x)));
    return out;
}

// Walks the chunks up to the first "data" one. The format chunk is passed over unread, so the
// samples are taken to be 16-bit mono, as encode writes them. An empty data chunk gives an empty
// vector, not an error.
Result<std::vector<float>> decode(std::string_view bytes)
{
    if (bytes.size() < 12 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE")
        return Fail("not a WAV file");
    std::size_t at = 12;
    // `at` never exceeds the size, so the subtraction cannot wrap; 8 bytes are a chunk's id and
    // length.
    while (bytes.size() - at >= 8) {
        std::string_view id = bytes.substr(at, 4);
        std::uint64_t size = get32(bytes, at + 4);
        if (id == "data") {
            std::size_t start = at + 8;
            // A length larger than what is left is cut to the bytes present, so a truncated file
            // still yields its samples.
            std::size_t length = std::min<std::uint64_t>(size, bytes.size() - start);
            std::vector<float> samples;
            samples.reserve(length / 2);
            // An odd last byte is left out, as half a sample.
            for (std::size_t i = 0; i + 1 < length; i += 2) {
                auto v = static_cast<std::int16_t>(std::uint16_t(std::uint8_t(bytes[start + i]))
                                                   | std::uint16_t(std::uint8_t(bytes[start + i + 1])) << 8);
                samples.push_back(static_cast<float>(v) / 32767.0f);
            }
            return samples;
        }
        // A chunk of 5 bytes at 12 puts the next at 12 + 8 + 5 + 1 = 26. The sum is 64-bit, so a
        // huge length cannot wrap back into the file.
        std::uint64_t next = at + 8 + size + (size & 1); // RIFF pads odd chunks
        if (next > bytes.size())
            break;
        at = static_cast<std::size_t>(next);
    }
    return Fail("the WAV file carries no audio");
}

// Both paths are resolved before they are compared, so "..", or a link that leads out of the
// folder, is judged by where it really ends. The parent must equal the folder itself, which
// refuses files in subfolders.
Result<std::vector<float>> read_in(fs::path const& dir, fs::path const& path)
{
    std::error_code ec;
    fs::path home = fs::canonical(dir, ec);
    if (ec)
        return Fail::os(ec.value()).context("could not resolve " + dir.string());
    fs::path real = fs::canonical(path, ec);
    if (ec)
        return Fail(path.string() + " is not there any more");
    auto status = fs::status(real, ec);
    if (ec || real.parent_path() != home || !fs::is_regular_file(status))
        return Fail(path.string() + " is not a saved recording");
    std::ifstream in(real, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A failed open sets the fail bit without end-of-file, so it is reported here and not decoded
    // as an empty file.
    if (!in.good() && !in.eof())
        return Fail("could not read " + path.string());
    return decode(bytes);
}

// An entry whose time cannot be read is skipped, and the others are still looked at.
void prune_in(fs::path const& dir, fs::file_time_type now)
{
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec)
        return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            return;
        std::error_code entry_ec;
        auto modified = fs::last_write_time(it->path(), entry_ec);
        if (entry_ec)
            continue;
        // A file dated in the future counts as new, so a clock set back does not remove it.
        auto age = modified > now ? fs::file_time_type::duration::zero() : now - modified;
        // unlink, not fs::remove: an entry is deleted as a file, so a
        // folder someone made here stays.
        if (age > RECORDING_MAX_AGE)
            ::unlink(it->path().c_str());
    }
}

rt::Task<Result<fs::path>> save(std::vector<float> samples)
{
    auto dir = co_await store::app_subdir("recordings");
    if (!dir)
        co_return std::move(dir).error();
    fs::path path = *dir / (uuid_v7() + ".wav");
    std::string bytes = encode(samples);
    bool written = co_await rt::run_blocking([&] {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Closing flushes the buffer, so a write that fails only then, as on a full disk, still
        // shows in the stream's state below.
        out.close();
        return bool(out);
    });
    if (!written)
        co_return Fail("could not write " + path.string());
    // Runs only after a successful write, and its outcome does not change the answer.
    co_await prune();
    co_return path;
}

rt::Task<Result<std::vector<float>>> read(fs::path path)
{
    auto dir = co_await store::app_subdir("recordings");
    if (!dir)
        co_return std::move(dir).error();
    fs::path home = *dir;
    co_return co_await rt::run_blocking([&] { return read_in(home, path); });
}

rt::Task<void> prune()
{
    auto dir = co_await store::app_subdir("recordings");
    if (!dir)
        co_return;
    fs::path home = *dir;
    co_await rt::run_blocking([&] { prune_in(home, fs::file_time_type::clock::now()); });
}

} // namespace tolk::transcription::recordings
