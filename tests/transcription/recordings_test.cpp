// The WAV form of dictation recordings, the folder guard of a retry and the
// week-long retention.
#include "transcription/recordings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>

using namespace tolk;
using namespace tolk::transcription;
using namespace std::string_literals;
namespace fs = std::filesystem;

namespace {

// Least significant byte first, whatever the byte order of the machine: 16000 is 0x3E80 and
// becomes 80 3E 00 00.
std::string le32(std::uint32_t v)
{
    std::string s;
    for (int i = 0; i < 4; ++i)
        s += char((v >> (8 * i)) & 0xff);
    return s;
}

// The claimed size is apart from the body, so a case can name more bytes than follow. No pad byte
// is added: a caller with an odd body appends it.
std::string chunk(std::string const& id, std::string const& body, std::uint32_t claimed)
{
    return id + le32(claimed) + body;
}

// Sample i starts at byte 44 + 2i, right after the header. Without uint8_t a low byte of 0xFF
// would widen to -1 where char is signed and set the high bits too: 16383, stored as FF 3F, would
// read as -1.
std::int16_t sample_at(std::string const& wav, std::size_t i)
{
    return std::int16_t(std::uint8_t(wav[44 + 2 * i]) | std::uint8_t(wav[45 + 2 * i]) << 8);
}

struct Scratch {
    fs::path dir;
    Scratch()
    {
        char tmpl[] = "/tmp/tolk-recordings-XXXXXX";
        dir = mkdtemp(tmpl);
    }
    ~Scratch() { fs::remove_all(dir); }
    void write(fs::path const& p, std::string const& text) { std::ofstream(p, std::ios::binary) << text; }
};

} // namespace

TEST(Recordings, EncodeWritesTheCanonicalHeaderAndClampsSamples)
{
    std::string empty = recordings::encode({});
    ASSERT_EQ(empty.size(), 44u);
    EXPECT_EQ(empty.substr(0, 4), "RIFF");
    // The RIFF size leaves out the first 8 bytes: 44 - 8 = 36 when there are no samples.
    EXPECT_EQ(empty.substr(4, 4), le32(36));
    EXPECT_EQ(empty.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(empty.substr(24, 4), le32(16000));
    EXPECT_EQ(empty.substr(28, 4), le32(32000));
    EXPECT_EQ(empty.substr(36, 4), "data");
    EXPECT_EQ(empty.substr(40, 4), le32(0));

    std::string wav = recordings::encode({ 1.0f, -1.0f, 0.5f, 1.5f, -1.5f, std::nanf("") });
    EXPECT_EQ(wav.substr(40, 4), le32(12));
    EXPECT_EQ(sample_at(wav, 0), 32767);
    EXPECT_EQ(sample_at(wav, 1), -32767); // never -32768
    EXPECT_EQ(sample_at(wav, 2), 16383);  // truncated toward zero
    EXPECT_EQ(sample_at(wav, 3), 32767);
    EXPECT_EQ(sample_at(wav, 4), -32767);
    // std::clamp would pass NaN through, since it compares false with both bounds; here it has to
    // come out as silence.
    EXPECT_EQ(sample_at(wav, 5), 0);
}

TEST(Recordings, DecodeWalksChunksAndTakesShortData)
{
    // The RIFF size is 0 and no fmt chunk follows, yet cases built on this decode: the walk
    // depends on neither.
    std::string const head = "RIFF" + le32(0) + "WAVE";
    // Samples 1, 2 and -32768, then half a sample: 7 / 2 gives 3 and the last byte is dropped. The
    // s suffix keeps the zero bytes, where a plain literal would end at the first one.
    std::string const seven = "\x01\x00\x02\x00\x00\x80\x07"s;
    struct Case {
        char const* name;
        std::string bytes;
        std::size_t samples;
        char const* error;
    };
    // Eleven bytes are one short of the preamble. Having no data chunk is an error, but an empty
    // one is a recording of zero samples. The 3-byte LIST body has a pad byte after it; a walk
    // that did not skip it would read the next id one byte off.
    Case const cases[] = {
        { "eleven bytes", head.substr(0, 11), 0, "not a WAV file" },
        { "not RIFF", "RIFX" + le32(0) + "WAVE", 0, "not a WAV file" },
        { "bare preamble", head, 0, "the WAV file carries no audio" },
        { "data claims more than it has", head + chunk("data", seven, 1000), 3, nullptr },
        { "odd LIST chunk is padded", head + chunk("LIST", "abc", 3) + "\0"s + chunk("data", "\x10\x00"s, 2), 1, nullptr },
        { "empty data", head + chunk("data", "", 0), 0, nullptr },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = recordings::decode(c.bytes);
        if (c.error) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().text(), c.error);
        } else {
            ASSERT_TRUE(got) << got.error().chain();
            EXPECT_EQ(got->size(), c.samples);
        }
    }
    // A stored -32768 (never written by encode) comes back below -1: no clamp.
    auto low = recordings::decode(head + chunk("data", seven, 1000));
    EXPECT_FLOAT_EQ((*low)[2], -32768.0f / 32767.0f);
    auto round = recordings::decode(recordings::encode({ 0.25f, -0.75f }));
    // 0.25 * 32767 is 8191.75 and is stored as 8191, so truncation costs less than one step of
    // 1/32767.
    EXPECT_NEAR((*round)[0], 0.25f, 1.0f / 32767);
    EXPECT_NEAR((*round)[1], -0.75f, 1.0f / 32767);
}

TEST(Recordings, ReadAcceptsOnlyFilesDirectlyInTheFolder)
{
    Scratch s;
    fs::path home = s.dir / "recordings";
    fs::create_directories(home / "sub");
    fs::path good = home / "a.wav";
    s.write(good, recordings::encode({ 0.5f }));
    s.write(home / "sub" / "b.wav", recordings::encode({ 0.5f }));
    s.write(s.dir / "outside.wav", recordings::encode({ 0.5f }));
    // The two links are opposites: this one lies in the folder and leads out, the next lies
    // outside and leads in.
    fs::create_symlink(s.dir / "outside.wav", home / "link.wav");
    fs::create_symlink(good, s.dir / "into.wav");

    EXPECT_TRUE(recordings::read_in(home, good));
    // Judged by where a link leads.
    EXPECT_TRUE(recordings::read_in(home, s.dir / "into.wav"));
    struct Case {
        char const* name;
        fs::path path;
        std::string error;
    };
    Case const cases[] = {
        { "subfolder", home / "sub" / "b.wav", (home / "sub" / "b.wav").string() + " is not a saved recording" },
        { "elsewhere", s.dir / "outside.wav", (s.dir / "outside.wav").string() + " is not a saved recording" },
        { "link out", home / "link.wav", (home / "link.wav").string() + " is not a saved recording" },
        { "dot-dot", home / ".." / "outside.wav", (home / ".." / "outside.wav").string() + " is not a saved recording" },
        { "folder itself", home / "sub", (home / "sub").string() + " is not a saved recording" },
        { "gone", home / "gone.wav", (home / "gone.wav").string() + " is not there any more" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = recordings::read_in(home, c.path);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text(), c.error);
    }
}

TEST(Recordings, PruneDeletesOnlyWhatIsOlderThanAWeek)
{
    Scratch s;
    // Read once and handed to prune_in, so the file of exactly a week sits on the limit; a later
    // clock reading would push it past.
    auto now = fs::file_time_type::clock::now();
    auto week = std::chrono::duration_cast<fs::file_time_type::duration>(recordings::RECORDING_MAX_AGE);
    struct Case {
        char const* name;
        fs::file_time_type::duration age;
        bool kept;
    };
    Case const cases[] = {
        { "exactly a week", week, true },
        { "a week and a second", week + std::chrono::seconds(1), false },
        { "fresh", std::chrono::seconds(5), true },
        { "from the future", -std::chrono::hours(1), true },
    };
    int i = 0;
    for (auto const& c : cases) {
        // The ending is not .wav, and the old file still goes: age decides, not the name.
        fs::path p = s.dir / (std::to_string(i++) + ".any");
        s.write(p, "x");
        fs::last_write_time(p, now - c.age);
    }
    fs::create_directory(s.dir / "old-folder");
    // Twice the limit, so its age is not what spares it.
    fs::last_write_time(s.dir / "old-folder", now - 2 * week);
    recordings::prune_in(s.dir, now);
    i = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fs::exists(s.dir / (std::to_string(i++) + ".any")), c.kept);
    }
    EXPECT_TRUE(fs::exists(s.dir / "old-folder")); // a folder fails to delete and stays
}
