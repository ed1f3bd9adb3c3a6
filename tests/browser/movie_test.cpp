// The page-recording movie: JPEG frames from ffmpeg's test source into the
// writer, the .mov layout, and the .mp4 that ffprobe reads back.
#include "base/base64.h"
#include "browser/movie/mov.h"
#include "browser/movie/recorder.h"
#include "rt/async.h"
#include "rt/child.h"
#include "support/paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace tolk;
using namespace tolk::browser::movie;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Reads bytes unchanged. A file that cannot be opened comes back as an empty string, so a missing
// file shows up as a failed size or content check in the caller.
std::string read_file(fs::path const& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Reads a big-endian 32-bit number; `at + 3` must lie inside `b`. Each byte passes through uint8_t
// first, since a signed char such as 0xFF would otherwise spread its sign into the higher bits.
// The bytes 00 00 00 6C give 108.
std::uint32_t be32_at(std::string const& b, std::size_t at)
{
    return (std::uint32_t(std::uint8_t(b[at])) << 24) | (std::uint32_t(std::uint8_t(b[at + 1])) << 16)
        | (std::uint32_t(std::uint8_t(b[at + 2])) << 8) | std::uint8_t(b[at + 3]);
}

// Offset of the first `type` atom's header in `b`, searched by name.
std::size_t find_atom(std::string const& b, std::string_view type)
{
    // An atom starts with its four-byte size and then its name, so the header lies 4 bytes before
    // the match, and be32_at on the result reads the atom's size. npos is passed on without the
    // subtraction.
    auto at = b.find(type);
    return at == std::string::npos ? at : at - 4;
}

// Gives each test its own directory under /tmp with six small JPEG pictures, loaded into `frames`,
// and removes the directory afterwards. It needs ffmpeg and ffprobe in /usr/bin.
class Movie : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
        char tmpl[] = "/tmp/tolk-movie-XXXXXX";
        dir = mkdtemp(tmpl);
        // Distinct pictures of one size, as a page that changes between shots.
        auto made = rt::block_on(rt::proc::output({ .program = "/usr/bin/ffmpeg",
            .args = { "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=10",
                "-frames:v", "6", "-q:v", "5", (dir / "f%d.jpg").string() } }));
        // A fatal failure in SetUp keeps the test body from running, so the tests can use
        // frames[0] to frames[5] without checking.
        ASSERT_TRUE(made && made->status.success()) << (made ? made->err : made.error().chain());
        // ffmpeg numbers its output from 1, so f1.jpg becomes frames[0].
        for (int i = 1; i <= 6; ++i)
            frames.push_back(read_file(dir / ("f" + std::to_string(i) + ".jpg")));
    }
    void TearDown() override { fs::remove_all(dir); }

    struct Probe {
        // Stays -1 when ffprobe fails, so that a failed probe cannot be taken for a movie without
        // frames.
        int frames = -1;
        int width = 0;
        int height = 0;
    };
    Probe probe(fs::path const& movie)
    {
        // With -count_frames ffprobe decodes the stream, so the number is of frames it could read
        // and not one taken from the movie's index.
        auto out = rt::block_on(rt::proc::output({ .program = "/usr/bin/ffprobe",
            .args = { "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                "stream=nb_read_frames,width,height", "-of", "default=noprint_wrappers=1", movie.string() } }));
        Probe p;
        if (!out || !out->status.success())
            return p;
        std::istringstream lines(out->out);
        for (std::string line; std::getline(lines, line);) {
            // Each line has the form width=320. Only three entries are requested, so a key that is
            // neither the frame count nor the width is the height.
            auto eq = line.find('=');
            auto key = line.substr(0, eq);
            int value = std::atoi(line.c_str() + eq + 1);
            (key == "nb_read_frames" ? p.frames : key == "width" ? p.width : p.height) = value;
        }
        return p;
    }

    fs::path dir;
    std::vector<std::string> frames; // JPEG bytes
    // Base for invented capture instants: tests add offsets such as 33ms to it and never have to
    // sleep between frames.
    Instant t0 = std::chrono::steady_clock::now();
};

} // namespace

TEST(MovieLayout, DurationsFromCaptureInstants)
{
    Instant t {};
    struct Case {
        char const* name;
        std::vector<Instant> instants;
        std::vector<std::uint32_t> durations;
    };
    // A frame lasts until the next instant, in whole milliseconds held between 1 and 1000, and the
    // last one gets 1500. Instants 0, 33 and 2000 give 33, then 1967 cut to 1000, then 1500. A gap
    // of 9.6 ms is rounded down to 9.
    Case const cases[] = {
        { "a long gap counts one second", { t, t + 33ms, t + 2000ms }, { 33, 1000, 1500 } },
        { "same millisecond counts one", { t, t + 400us, t + 10ms }, { 1, 9, 1500 } },
        { "an earlier instant counts one", { t + 5ms, t }, { 1, 1500 } },
        { "exactly one second", { t, t + 1000ms }, { 1000, 1500 } },
        { "one frame", { t }, { 1500 } },
        { "none", {}, {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(durations(c.instants), c.durations);
    }
}

TEST(MovieLayout, SlugOfARecordingName)
{
    struct Case {
        char const* name;
        std::string in;
        std::string out;
    };
    // A run of other bytes becomes one dash, with none kept at either end: the two bytes of é and
    // the blank after it make the single dash in caf-men. In the last case 59 letters, a dash and
    // b are 61 bytes; the cut at 60 leaves the dash at the end, and it goes too.
    Case const cases[] = {
        { "punctuation and blanks", "Checkout flow: step 2!", "checkout-flow-step-2" },
        { "only punctuation", "?!: --", "" },
        { "leading punctuation", "--Login", "login" },
        { "non-ASCII letters", "Café menü", "caf-men" },
        { "cut at sixty bytes, then trailing dash", std::string(59, 'a') + " b", std::string(59, 'a') },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(slug(c.in), c.out);
    }
}

TEST_F(Movie, JpegSizeFromTheFrameHeader)
{
    EXPECT_EQ(jpeg_size(frames[0]), (PictureSize { 320, 240 }));
    struct Case {
        char const* name;
        std::string image;
    };
    // The literals hold NUL bytes, so their lengths are given explicitly. The second image
    // announces a segment of 0x7FFF, or 32767, bytes but is only 16 bytes long.
    Case const cases[] = {
        { "not a marker after the start", std::string("\xFF\xD8\x00\x00", 4) + std::string(12, '\0') },
        { "segment runs past the end", std::string("\xFF\xD8\xFF\xE0\x7F\xFF", 6) + std::string(10, '\0') },
        { "cut before the frame header", frames[0].substr(0, 40) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(jpeg_size(c.image), std::nullopt);
    }
}

TEST_F(Movie, FramesBecomeAnMp4ThatFfprobeReads)
{
    // Neither recordings nor s1 exists yet, so start has to create both levels.
    auto rec = Recorder::start(dir / "recordings" / "s1", "s1");
    ASSERT_TRUE(rec) << rec.error().text();
    for (std::size_t i = 0; i < frames.size(); ++i)
        (*rec)->frame(base64_encode(frames[i]), t0 + i * 33ms);
    (*rec)->frame("not base64!", t0 + 300ms); // skipped, not fatal
    auto done = (*rec)->finish("Checkout flow: step 2!");
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(done->movie, dir / "recordings" / "s1" / "checkout-flow-step-2.mp4");
    EXPECT_FALSE(done->cut_short);
    // Once the conversion has succeeded the intermediate .mov is removed; the failure tests below
    // check that it otherwise stays.
    EXPECT_FALSE(fs::exists(dir / "recordings" / "s1" / "s1.mov"));
    auto p = probe(done->movie);
    // Six and not seven: the undecodable frame leaves no picture behind.
    EXPECT_EQ(p.frames, 6);
    EXPECT_EQ(p.width, 320);
    EXPECT_EQ(p.height, 240);
}

TEST_F(Movie, TheMovFileHoldsTheFramesAndTheirIndex)
{
    // A failing converter leaves the .mov to read.
    auto rec = Recorder::start(dir, "m", { .converter = tolk::test::source_dir() + "/tests/fixtures/failing_converter.py" });
    ASSERT_TRUE(rec);
    (*rec)->frame(base64_encode(frames[0]), t0);
    (*rec)->frame(base64_encode(frames[1]), t0 + 33ms);
    (*rec)->frame(base64_encode(frames[2]), t0 + 2000ms);
    // finish() completes the .mov before it runs the converter, so the sizes and the index checked
    // below are in place although it reports failure.
    ASSERT_FALSE((*rec)->finish());
    auto mov = read_file(dir / "m.mov");
    // 20 bytes of ftyp and the 8-byte mdat header come before the first picture.
    ASSERT_GE(mov.size(), 28u);
    // The literal is split after \x14 because a hex escape swallows every hex digit that follows,
    // and the f of ftyp is one.
    EXPECT_EQ(mov.substr(0, 20), std::string("\0\0\0\x14" "ftypqt  \x20\x05\x03\x00qt  ", 20));
    std::uint32_t images = std::uint32_t(frames[0].size() + frames[1].size() + frames[2].size());
    EXPECT_EQ(be32_at(mov, 20), 8 + images);
    EXPECT_EQ(mov.substr(24, 4), "mdat");
    // The index follows the last picture, and its size has to reach exactly to the end of the
    // file.
    EXPECT_EQ(mov.substr(28 + images + 4, 4), "moov");
    EXPECT_EQ(be32_at(mov, 28 + images), mov.size() - 28 - images);
    auto mvhd = find_atom(mov, "mvhd");
    EXPECT_EQ(be32_at(mov, mvhd), 108u);
    // 8 skips the atom header and 12 the version, flags and two time stamps. At 1000 units a
    // second, durations are milliseconds.
    EXPECT_EQ(be32_at(mov, mvhd + 8 + 12), 1000u); // time scale
    EXPECT_EQ(be32_at(mov, mvhd + 8 + 16), 2533u); // 33 + 1000 + 1500
    auto stsd = find_atom(mov, "stsd");
    // 16 bytes of header, version and count, plus one 86-byte video description.
    EXPECT_EQ(be32_at(mov, stsd), 102u);
    auto stco = find_atom(mov, "stco");
    // One offset for each of the three pictures, so each is a chunk of its own. The count sits at
    // 12 and the offsets begin at 16.
    EXPECT_EQ(be32_at(mov, stco), 16u + 4 * 3);
    EXPECT_EQ(be32_at(mov, stco + 12), 3u);
    EXPECT_EQ(be32_at(mov, stco + 16), FIRST_IMAGE_OFFSET);
    EXPECT_EQ(be32_at(mov, stco + 20), FIRST_IMAGE_OFFSET + frames[0].size());
    auto stts = find_atom(mov, "stts");
    // After 16 bytes come pairs of frame count and duration, 8 bytes each; the 4 skips the count.
    // The durations are thus at 20, 28 and 36.
    EXPECT_EQ(be32_at(mov, stts + 16 + 4), 33u);
    EXPECT_EQ(be32_at(mov, stts + 24 + 4), 1000u);
    EXPECT_EQ(be32_at(mov, stts + 32 + 4), 1500u);
}

TEST_F(Movie, FramesPastTheSizeLimitAreLeftOut)
{
    // Room for the first two pictures and a small one, not for a big one.
    std::string big = frames[2] + std::string(4096, '\0');
    // With the first two pictures written, frames[3] still fits with one byte to spare, while the
    // 4096 zeros push the big one over. The small frame sent after it must still be taken: one
    // refusal does not end the recording.
    std::uint64_t limit = FIRST_IMAGE_OFFSET + frames[0].size() + frames[1].size() + frames[3].size() + 1;
    auto rec = Recorder::start(dir, "cut", { .size_limit = limit });
    ASSERT_TRUE(rec);
    (*rec)->frame(base64_encode(frames[0]), t0);
    (*rec)->frame(base64_encode(frames[1]), t0 + 33ms);
    (*rec)->frame(base64_encode(big), t0 + 66ms);
    (*rec)->frame(base64_encode(frames[3]), t0 + 99ms);
    auto done = (*rec)->finish();
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_TRUE(done->cut_short);
    EXPECT_EQ(done->movie, dir / "cut.mp4");
    EXPECT_EQ(probe(done->movie).frames, 3);
}

TEST_F(Movie, ASlugThatIsTakenGetsANumber)
{
    std::ofstream(dir / "demo.mp4") << "x";
    fs::create_symlink(dir / "nowhere", dir / "demo-2.mp4"); // dangling: still taken
    // fs::exists follows links and would call demo-2.mp4 free, so the search has to look at the
    // link itself.
    EXPECT_EQ(output_path(dir / "s.mov", "Demo"), dir / "demo-3.mp4");
    // A name without usable characters, like no name at all, falls back to the stem of the .mov.
    EXPECT_EQ(output_path(dir / "s.mov", "?!"), dir / "s.mp4");
    EXPECT_EQ(output_path(dir / "s.mov", std::nullopt), dir / "s.mp4");
}

TEST_F(Movie, NoPaintedFrameEndsWithoutConverting)
{
    // This converter cannot be started. Getting the "no frames" error rather than the one about
    // running ffmpeg shows that finish() never tried it.
    auto rec = Recorder::start(dir, "empty", { .converter = "/nonexistent/ffmpeg" });
    ASSERT_TRUE(rec);
    (*rec)->frame("%%%", t0);
    (*rec)->frame(base64_encode("tiny"), t0 + 33ms); // too short to carry a size
    auto done = (*rec)->finish();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text(), "no frames arrived: the page never painted while recording");
    // substr is 28 long only if the file has at least that many bytes, so the leading headers are
    // there even without a picture.
    EXPECT_EQ(read_file(dir / "empty.mov").substr(0, 28).size(), 28u);
}

TEST_F(Movie, ConverterFailuresSayWhy)
{
    struct Case {
        char const* name;
        std::string converter;
        std::string text;
    };
    Case const cases[] = {
        { "refuses the input", tolk::test::source_dir() + "/tests/fixtures/failing_converter.py",
            "ffmpeg could not encode the recording: /tmp/in.mov: Invalid data found when processing input" },
        { "cannot be started", "/nonexistent/ffmpeg", "could not run ffmpeg: No such file or directory (os error 2)" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Both rounds use the same directory and name, so the second start also has to cope with
        // the r.mov that the first left behind.
        auto rec = Recorder::start(dir, "r", { .converter = c.converter });
        ASSERT_TRUE(rec);
        (*rec)->frame(base64_encode(frames[0]), t0);
        auto done = (*rec)->finish();
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().text(), c.text);
        EXPECT_TRUE(fs::exists(dir / "r.mov")); // kept for another try
    }
}

TEST_F(Movie, DiscardRemovesTheMovie)
{
    auto rec = Recorder::start(dir, "gone");
    ASSERT_TRUE(rec);
    (*rec)->frame(base64_encode(frames[0]), t0);
    // The .mov is on disk while the recording still runs, so discard has something to remove.
    EXPECT_TRUE(fs::exists(dir / "gone.mov"));
    (*rec)->discard();
    EXPECT_FALSE(fs::exists(dir / "gone.mov"));
    rec->reset(); // the destructor after discard does nothing more
}

TEST_F(Movie, StartFailsOnADirectoryItCannotCreate)
{
    // A plain file in the place of a parent directory makes the creation fail whatever the user's
    // permissions are.
    std::ofstream(dir / "file") << "x";
    auto rec = Recorder::start(dir / "file" / "sub", "n");
    ASSERT_FALSE(rec);
    EXPECT_EQ(rec.error().text(), "could not create " + (dir / "file" / "sub").string() + ": Not a directory");
}
