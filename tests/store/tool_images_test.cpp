/*
 * Checks reading an image from a path and unpacking one from a base64 data URL: what is accepted,
 * what is refused, and with which message. Each test gets its own temporary HOME from the fixture,
 * though the URL cases touch no file.
 */
#include "store/store_util.h"

#include "store/tool_images.h"

#include <optional>
#include <sys/stat.h>

namespace tolk::store::test {
namespace {

using ToolImages = TempHome;

TEST_F(ToolImages, OnlyRegularFilesUnderTheCap)
{
    auto dir = home / "images";
    fs::create_directories(dir);
    auto png = (dir / "a.png").string();
    spit(png, "12345");
    auto fifo = (dir / "pipe.png").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(*attachments::read_tool_image(png), "12345");
    EXPECT_EQ(attachments::read_tool_image(png, 4).error().text(), png + " is larger than 4 bytes");
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
    // reader that waited would hang the test.
    EXPECT_EQ(attachments::read_tool_image(fifo).error().text(), fifo + " is not a regular file"); // returns at once
    EXPECT_EQ(attachments::read_tool_image("/dev/zero").error().text(), "/dev/zero is not a regular file");
    EXPECT_EQ(attachments::read_tool_image(dir.string()).error().text(), dir.string() + " is not a regular file");
    EXPECT_FALSE(attachments::read_tool_image((dir / "missing").string()).has_value());
}

TEST_F(ToolImages, DataUrlsDecodeOnlyAsStrictStandardBase64)
{
    struct Case {
        char const* url;
        std::optional<std::string> bytes;
    };
    // The last group decides two cases: in bG8= the 8 is 60, binary 111100, whose unused low two
    // bits are zero; in bG9= the 9 is 61, which leaves a stray 1.
    Case const cases[] = {
        { "data:image/png;base64,aGVsbG8=", "hello" },
        { "data:image/gif;base64,", "" },
        { "data:image/png;base64,aGVsbG8", std::nullopt }, // padding missing
        { "data:image/png;base64,aGVsbG9=", std::nullopt }, // stray bits in the last group
        { "data:image/png;base64,aGVs bG8=", std::nullopt },
        { "data:image/png;base64,aGVsbG8-", std::nullopt }, // URL-safe alphabet
        { "data:image/png,aGVsbG8=", std::nullopt },
        { "data:image/png;base64", std::nullopt },
        { "https://x/y;base64,aGVsbG8=", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        auto decoded = attachments::decode_data_url(c.url);
        // A mismatch must leave the test here, or the lines below could dereference an empty
        // optional.
        ASSERT_EQ(decoded.has_value(), c.bytes.has_value());
        if (decoded) {
            EXPECT_EQ(decoded->bytes, *c.bytes);
        }
    }
    EXPECT_EQ(attachments::decode_data_url("data:image/webp;base64,aGk=")->mime, "image/webp");
}

} // namespace
} // namespace tolk::store::test
