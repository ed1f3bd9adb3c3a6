// What the page's processes load ahead: the libraries an ELF object needs,
// read from the file, and which of them the page's process binds to itself.
#include "shell/page_preload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

using namespace tolk::shell;
namespace fs = std::filesystem;

namespace {

// Mesa's software driver as Debian installs it (the window tests' Xvfb uses it).
constexpr char const* DRIVER = "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so";

// Gives at most `bytes` bytes from the start of the file: a shorter file gives all it has, and one
// that can't be opened gives an empty string.
std::string head_of(fs::path const& file, std::size_t bytes)
{
    std::ifstream in(file, std::ios::binary);
    std::string out(bytes, '\0');
    in.read(out.data(), static_cast<std::streamsize>(bytes));
    // A read that meets the end of the file sets the stream's fail bit but still counts what it
    // got; without this cut a short file would keep a tail of zero bytes.
    out.resize(static_cast<std::size_t>(in.gcount()));
    return out;
}

bool has(std::vector<std::string> const& names, std::string const& name) { return std::find(names.begin(), names.end(), name) != names.end(); }

} // namespace

TEST(PagePreload, TheLibrariesAnObjectNeedsComeFromItsDynamicSection)
{
    auto own = needed_libraries("/proc/self/exe");
    EXPECT_TRUE(has(own, "libc.so.6")) << "this test's own program";
    EXPECT_TRUE(has(own, "libstdc++.so.6"));
    // Skipped only here, so the checks on the test's own program run on machines without the
    // driver too.
    if (!fs::exists(DRIVER))
        GTEST_SKIP() << "no " << DRIVER;
    auto driver = needed_libraries(DRIVER);
    EXPECT_TRUE(has(driver, "libc.so.6"));
    auto llvm = std::find_if(driver.begin(), driver.end(), [](std::string const& n) { return n.starts_with("libLLVM-"); });
    // Must stop the test on failure, since the next line dereferences the iterator.
    ASSERT_NE(llvm, driver.end()) << "the software driver links LLVM";
    EXPECT_EQ(plan_self_bound(true, false, driver), *llvm);
}

TEST(PagePreload, AFileThatIsNoWholeObjectNeedsNothing)
{
    // A writable array, because mkdtemp puts the folder's real name over the X's in place.
    char dir_template[] = "/tmp/tolk-elf-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    fs::path dir = dir_template;
    std::string self = head_of("/proc/self/exe", 1 << 20);
    struct Case {
        char const* name;
        std::string bytes;
    };
    // Byte 4 of an ELF file is its class, 1 for 32-bit and 2 for 64-bit. The last case swaps that
    // one byte and keeps the length, so everything after it still has the 64-bit layout.
    Case const cases[] = {
        { "empty", "" },
        { "text", "#!/bin/sh\necho not an object\n" },
        { "the ELF header alone", self.substr(0, 64) },
        { "cut before its dynamic section", self.substr(0, 4096) },
        { "a 32-bit class byte", self.substr(0, 4) + '\1' + self.substr(5) },
    };
    for (auto const& c : cases) {
        fs::path file = dir / "object";
        // The temporary stream closes at the end of this statement, so the bytes are in the file
        // before it is read below. Being a std::string, the content is written whole, zero bytes
        // included.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.bytes;
        EXPECT_TRUE(needed_libraries(file.string()).empty()) << c.name;
    }
    EXPECT_TRUE(needed_libraries((dir / "missing").string()).empty());
    EXPECT_TRUE(needed_libraries(dir.string()).empty()) << "a folder";
    fs::remove_all(dir);
}

TEST(PagePreload, LlvmIsBoundToItselfOnlyInSoftwareRenderingAndWithoutTheUsersPreload)
{
    // LLVM stands second of three, so an answer that merely took the first library would fail.
    std::vector<std::string> const driver { "libglapi.so.0", "libLLVM-15.so.1", "libc.so.6" };
    struct Case {
        char const* name;
        bool software, user_preload;
        std::vector<std::string> needs;
        std::string want;
    };
    // Only the first row wants a name; each later row changes one input of it, which alone must
    // turn the answer into an empty string.
    Case const cases[] = {
        { "software", true, false, driver, "libLLVM-15.so.1" },
        { "hardware: the driver may be another", false, false, driver, "" },
        { "the user preloads (an allocator, say)", true, true, driver, "" },
        { "a driver without LLVM", true, false, { "libglapi.so.0", "libc.so.6" }, "" },
        { "no driver found", true, false, {}, "" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(plan_self_bound(c.software, c.user_preload, c.needs), c.want) << c.name;
}
