#include "store/store_util.h"

#include "store/attachments.h"

#include <chrono>

namespace tolk::store::test {
namespace {

using AttachmentsTest = TempHome;

TEST_F(AttachmentsTest, PrepareMentionsFilesAndCopiesImages)
{
    spit(home / "x.pdf", "pdf");
    spit(home / "Shot.PNG", "png");
    auto sid = std::string("0190a5b2-7c1e-7000-8000-00000000000c");
    auto claude = *run(attachments::prepare(Harness(HarnessKind::ClaudeCode), sid, " ", { (home / "x.pdf").string(), (home / "gone").string(), home.string() }));
    EXPECT_EQ(claude.text, "@" + (home / "x.pdf").string());
    auto codex = *run(attachments::prepare(Harness(HarnessKind::Codex), sid, "fix this", { (home / "x.pdf").string(), (home / "Shot.PNG").string() }));
    EXPECT_EQ(codex.text, "fix this\nAttached file: " + (home / "x.pdf").string());
    ASSERT_EQ(codex.images.size(), 1u);
    EXPECT_TRUE(codex.images[0].path.ends_with(".png"));
    EXPECT_EQ(codex.images[0].data, "cG5n");
    EXPECT_EQ(slurp(codex.images[0].path), "png");
}

TEST_F(AttachmentsTest, PastedImagesPruneFoldersOlderThanAWeek)
{
    auto root = home / "paste";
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
    EXPECT_EQ(attachments::paths_from_uri_list("file:///tmp/a%20b.png\r\n# c\nhttp://x/y\n"), (std::vector<std::string> { "/tmp/a b.png" }));
}

} // namespace
} // namespace tolk::store::test
