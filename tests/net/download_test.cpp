// The checksum-verified download against tests/fixtures/model_hub.py.
#include "net/download.h"
#include "rt/async.h"
#include "rt/child.h"
#include "rt/runtime.h"
#include "support/paths.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <optional>

using namespace tolk;
namespace fs = std::filesystem;

namespace {

// Gives the digest as lowercase hex, high half of each byte first: 0xAB becomes "ab". SHA-256
// fills 32 bytes, so the result has 64 characters. The case matters, as the "capital digest"
// refusal below shows.
std::string sha256_hex(std::string const& bytes)
{
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_Digest(bytes.data(), bytes.size(), sum, &length, EVP_sha256(), nullptr);
    std::string out;
    char const* digits = "0123456789abcdef";
    for (unsigned i = 0; i < length; ++i) {
        out += digits[sum[i] >> 4];
        out += digits[sum[i] & 15];
    }
    return out;
}

// Gives each test its own folder, a 9 MiB body and a Python server that is handed the folder
// "served". The server is held as a member, so it runs for the whole test and not just during
// SetUp. Names such as cut-model.bin and loop-model.bin are not written here; the answers to them
// come from the server script.
class Download : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer
        // to a literal.
        char tmpl[] = "/tmp/tolk-download-XXXXXX";
        dir = mkdtemp(tmpl);
        fs::create_directory(dir / "served");
        // 9 << 20 is 9437184 bytes. That crosses the 4 MiB and 8 MiB marks and ends before 12 MiB,
        // which the progress test counts on.
        body = std::string(9 << 20, '\0');
        // The bytes vary with their position, so chunks written in the wrong order would change
        // the checksum; equal bytes would hide that.
        for (std::size_t i = 0; i < body.size(); ++i)
            body[i] = char((i * 2654435761u) >> 13);
        serve("model.bin", body);
        serve("slow-model.bin", body);
        // -u turns off Python's output buffering. Without it the line with the port could sit in
        // the script's buffer while the read below waits for it.
        auto child = rt::proc::spawn({ .program = "python3",
            .args = { "-u", tolk::test::source_dir() + "/tests/fixtures/model_hub.py", (dir / "served").string() },
            .stdin_mode = rt::proc::Stdio::Null,
            .stdout_mode = rt::proc::Stdio::Pipe,
            .stderr_mode = rt::proc::Stdio::Inherit,
            .kill_on_drop = rt::proc::KillOnDrop::Yes });
        ASSERT_TRUE(child) << child.error().chain();
        server.emplace(std::move(*child));
        auto lines = rt::proc::LineReader(std::move(*server->take_stdout()), rt::proc::LineText::Lossy);
        auto first = rt::block_on(lines.next());
        ASSERT_TRUE(first && *first);
        // substr(5) cuts the five characters of "port ", so "port 4321" leaves 4321. The base ends
        // in a slash because request appends a bare file name.
        base = "http://127.0.0.1:" + (*first)->substr(5) + "/acct/repo/resolve/0123/";
    }
    void TearDown() override { fs::remove_all(dir); }

    void serve(std::string const& name, std::string const& bytes)
    {
        // The stream is a temporary, so the file is flushed and closed when the statement ends and
        // is complete before a request can ask for it.
        std::ofstream(dir / "served" / name, std::ios::binary) << bytes;
    }

    // Size and checksum are those of body whatever the name, so asking for an altered file
    // produces a mismatch by itself. All requests write to the same out.part, which matters to
    // tests that make several.
    net::Download request(std::string const& name)
    {
        return { .url = base + name, .destination = dir / "out.part", .size = body.size(), .sha256 = sha256_hex(body),
            .protocols = "http" };
    }

    fs::path dir;
    std::string body;
    std::optional<rt::proc::Child> server;
    std::string base;
};

} // namespace

TEST_F(Download, ProgressEveryFourMebibytesAndNoneAtTheEnd)
{
    std::vector<std::uint64_t> seen;
    auto r = request("model.bin");
    r.progress = [&](std::uint64_t received, std::uint64_t total) {
        EXPECT_EQ(total, body.size());
        seen.push_back(received);
    };
    auto got = net::download_verified(r);
    ASSERT_TRUE(got) << got.error().chain();
    ASSERT_EQ(seen.size(), 2u);
    // The reports are bounds and not exact values, because a chunk may carry the count past the
    // mark before the report is made.
    EXPECT_GE(seen[0], net::DOWNLOAD_PROGRESS_STEP);
    EXPECT_GE(seen[1], 2 * net::DOWNLOAD_PROGRESS_STEP);
    EXPECT_LT(seen[1], body.size());
    EXPECT_EQ(fs::file_size(dir / "out.part"), body.size());
}

TEST_F(Download, RefusalsNameWhatWasWrong)
{
    std::string flipped = body;
    flipped[12345] ^= 1;
    serve("flipped.bin", flipped);
    serve("short.bin", body.substr(1));
    serve("long.bin", body + "x");
    serve("much-longer.bin", body + "xyz");
    struct Case {
        char const* name;
        std::string file;
        std::string sha256; // empty: the right one
        std::string error;
    };
    // A wrong length is reported ahead of the checksum, which would fail for those files too. The
    // count is of the whole answer: three extra bytes give 9437184 + 3 = 9437187, not a stop at
    // the first byte too many.
    Case const cases[] = {
        { "flipped byte", "flipped.bin", "", "the download does not match its published checksum" },
        { "one byte short", "short.bin", "", "downloaded 9437183 bytes where 9437184 were expected" },
        { "one byte long", "long.bin", "", "downloaded 9437185 bytes where 9437184 were expected" },
        { "longer still", "much-longer.bin", "", "downloaded 9437187 bytes where 9437184 were expected" },
        { "broken before its first byte", "cut-model.bin", "", "the download was interrupted" },
        { "capital digest", "model.bin", "upper", "the download does not match its published checksum" },
        { "missing", "nothing.bin", "", "download failed with status 404 Not Found" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = request(c.file);
        // "upper" is a marker, not a digest: the right checksum is kept and only its letters are
        // raised.
        if (c.sha256 == "upper")
            for (auto& ch : r.sha256)
                ch = char(std::toupper(ch));
        auto got = net::download_verified(r);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text(), c.error);
        EXPECT_NE(got.error().kind(), FailKind::Cancelled);
        // Some refusals leave a partial file. Removing it lets the next case start afresh and
        // makes the exists() check after the loop meaningful; removing a file that is not there is
        // no error.
        fs::remove(dir / "out.part");
    }
    // An error page is never left under the file's name.
    auto missing = net::download_verified(request("nothing.bin"));
    EXPECT_FALSE(fs::exists(dir / "out.part"));

    auto r = request("model.bin");
    // Relies on nothing listening on port 1 of the loopback address, so that the connection itself
    // fails.
    r.url = "http://127.0.0.1:1/closed";
    auto unreachable = net::download_verified(r);
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().text(), "could not reach the download server");
}

TEST_F(Download, ACancelStopsBeforeTheNextChunkIsWritten)
{
    std::uint64_t progress_calls = 0;
    std::size_t polls = 0;
    auto r = request("slow-model.bin");
    r.progress = [&](std::uint64_t, std::uint64_t) { ++progress_calls; };
    // Answers false three times and true on the fourth poll, so the transfer gets under way before
    // it is stopped.
    r.cancelled = [&] { return ++polls > 3; };
    auto got = net::download_verified(r);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), FailKind::Cancelled);
    EXPECT_EQ(got.error().text(), "download cancelled");
    EXPECT_EQ(progress_calls, 0u);
    // Only what arrived before the cancel was written.
    EXPECT_LT(fs::file_size(dir / "out.part"), body.size() / 2);
}

TEST_F(Download, AnErrorPageIsNeitherWrittenNorReportedWhateverItsSize)
{
    // 2026-12: a 6 MiB 404 page was hashed, written and reported at 4 MiB,
    // and against a small expected size it read as "larger than expected".
    for (std::uint64_t size : { std::uint64_t(body.size()), std::uint64_t(100) }) {
        SCOPED_TRACE(size);
        std::uint64_t progress_calls = 0;
        auto r = request("gone-model.bin");
        // With 100 expected, the page is also far too long, yet the status has to be the error
        // that is named.
        r.size = size;
        r.progress = [&](std::uint64_t, std::uint64_t) { ++progress_calls; };
        auto got = net::download_verified(r);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text(), "download failed with status 404 Not Found");
        EXPECT_EQ(progress_calls, 0u);
        EXPECT_FALSE(fs::exists(dir / "out.part"));
    }
}

TEST_F(Download, ARedirectRefusedOrInALoopNamesItsCause)
{
    std::string host = base.substr(7, base.find('/', 7) - 7);
    struct Case {
        char const* name;
        char const* file;
        std::string cause;
    };
    Case const cases[] = {
        { "a loop", "loop-model.bin", "request to " + host + " was redirected more than 10 times" },
        { "another scheme", "away-model.bin", "request to " + host + " was redirected where it may not go" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = net::download_verified(request(c.file));
        ASSERT_FALSE(got);
        // chain() joins the outer message and its cause with ": ", where text() gives the outer
        // message alone. The kind of the cause is still seen through the outer error.
        EXPECT_EQ(got.error().chain(), "could not reach the download server: " + c.cause);
        EXPECT_EQ(got.error().kind(), FailKind::Redirect);
        EXPECT_FALSE(fs::exists(dir / "out.part"));
    }
}
