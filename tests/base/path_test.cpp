/*
 * Checks how a path is split into base name and extension, mostly at the edges: trailing slashes,
 * leading dots and paths without a name.
 */
#include "base/path.h"

#include <gtest/gtest.h>

using namespace tolk;

TEST(Path, BaseNameAndExtension)
{
    // Trailing slashes go before the name is taken, so "a//" gives "a". A path ending in . or ..
    // has no name and comes back whole.
    struct Case {
        std::string_view path, base, extension;
    } const cases[] = {
        { "photo.PNG", "photo.PNG", "PNG" },
        { "/home/u/archive.tar.gz", "archive.tar.gz", "gz" },
        { ".bashrc", ".bashrc", "" },
        { "dir/.a.b", ".a.b", "b" },
        { "a.", "a.", "" },
        { "dir.d/file", "file", "" },
        { "dir.d/", "dir.d", "" },
        { "a//", "a", "" },
        { ".", ".", "" },
        { "..", "..", "" },
        { "a/.", "a/.", "" },
        { "a/..", "a/..", "" },
        { "/", "/", "" },
        { "//", "//", "" },
        { "", "", "" },
        { "caf\xc3\xa9.txt", "caf\xc3\xa9.txt", "txt" },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(path_base_name(c.path), c.base) << c.path;
        EXPECT_EQ(path_extension(c.path), c.extension) << c.path;
    }
}
