/*
 * Turns attached paths into prompt text and images, and checks the result against real files in a
 * temporary home. One path goes through prepare, which splits a list into mentions in the text and
 * images carried as base64; the other through read_attachments, which describes each path for
 * display. Reads that could hang run on a second thread with a time limit. The last test covers
 * pasted images and dropped URI lists.
 */
#include "store/store_util.h"

#include "store/attachments.h"

#include <chrono>
#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

namespace tolk::store::test {
namespace {

using AttachmentsTest = TempHome;

TEST_F(AttachmentsTest, PrepareMentionsFilesAndCopiesImages)
{
    // The Claude Code call also gets a missing path and a folder: neither leaves a trace in the
    // text, and the blank prompt adds nothing before the mention.
    spit(home / "x.pdf", "pdf");
    spit(home / "Shot.PNG", "png");
    auto sid = std::string("0190a5b2-7c1e-7000-8000-00000000000c");
    auto claude = *run(attachments::prepare(Harness(HarnessKind::ClaudeCode), sid, " ", { (home / "x.pdf").string(), (home / "gone").string(), home.string() }));
    EXPECT_EQ(claude.text, "@" + (home / "x.pdf").string());
    auto codex = *run(attachments::prepare(Harness(HarnessKind::Codex), sid, "fix this", { (home / "x.pdf").string(), (home / "Shot.PNG").string() }));
    EXPECT_EQ(codex.text, "fix this\nAttached file: " + (home / "x.pdf").string());
    ASSERT_EQ(codex.images.size(), 1u);
    // The upper-case .PNG still counts as an image, and its copy gets a lower-case extension.
    EXPECT_TRUE(codex.images[0].path.ends_with(".png"));
    // cG5n is base64 for the three bytes "png", the file's whole content: the name made it an
    // image, not its bytes.
    EXPECT_EQ(codex.images[0].data, "cG5n");
    EXPECT_EQ(slurp(codex.images[0].path), "png");
}

// Regression: a FIFO named pic.png was opened as an image and never
// answered, holding a pool thread for good; a .png link to /dev/zero was
// read without end. Only regular files are read as images.
TEST_F(AttachmentsTest, OnlyRegularFilesAreReadAsImages)
{
    auto fifo = home / "pic.png";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto zero = home / "zero.png";
    fs::create_symlink("/dev/zero", zero);
    spit(home / "real.png", "png");
    std::vector<std::string> paths { fifo.string(), zero.string(), (home / "real.png").string() };
    // A future from std::async waits for its task when destroyed, so a stuck reader would block
    // the failing return as well.
    auto described = std::async(std::launch::async, [&] { return run(attachments::read_attachments(paths)); });
    if (described.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        // Lets a reader stuck on the FIFO go before failing.
        ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
        FAIL() << "read_attachments did not answer";
    }
    auto got = described.get();
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), 3u);
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(paths[i]);
        EXPECT_EQ((*got)[i].mimeType, std::optional<std::string>("image/png"));
        EXPECT_FALSE((*got)[i].isImage);
        EXPECT_FALSE((*got)[i].preview.has_value());
    }
    EXPECT_EQ((*got)[2].preview, std::optional<std::string>("data:image/png;base64,cG5n"));
    auto sid = std::string("0190a5b2-7c1e-7000-8000-00000000000d");
    auto prepared = std::async(std::launch::async, [&] { return run(attachments::prepare(Harness(HarnessKind::Codex), sid, "", paths)); });
    if (prepared.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
        FAIL() << "prepare did not answer";
    }
    auto p = prepared.get();
    ASSERT_TRUE(p.has_value());
    // Both irregular paths fall back to plain mentions in the order given, and the empty prompt
    // puts no blank line first.
    EXPECT_EQ(p->text, "Attached file: " + fifo.string() + "\nAttached file: " + zero.string());
    EXPECT_EQ(p->images.size(), 1u);
}

TEST_F(AttachmentsTest, PastedImagesPruneFoldersOlderThanAWeek)
{
    auto root = home / "paste";
    // Ages lie five seconds either side of the limit; -3600 dates a folder an hour ahead, which
    // counts as young.
    for (auto [name, age] : { std::pair { "old", attachments::PASTE_KEEP_SECONDS + 5 }, std::pair { "edge", attachments::PASTE_KEEP_SECONDS - 5 },
             std::pair { "future", std::int64_t(-3600) } }) {
        fs::create_directories(root / name);
        fs::last_write_time(root / name, fs::file_time_type::clock::now() - std::chrono::seconds(age));
    }
    auto saved = attachments::write_pasted_image("png", root);
    ASSERT_TRUE(saved.has_value());
    EXPECT_TRUE(saved->ends_with("/Pasted image.png"));
    EXPECT_FALSE(fs::exists(root / "old"));
    EXPECT_TRUE(fs::exists(root / "edge"));
    EXPECT_TRUE(fs::exists(root / "future"));
    // %20 is decoded, while the # line and the http address are dropped.
    EXPECT_EQ(attachments::paths_from_uri_list("file:///tmp/a%20b.png\r\n# c\nhttp://x/y\n"), (std::vector<std::string> { "/tmp/a b.png" }));
}

} // namespace
} // namespace tolk::store::test
