/*
 * Checks that releasing start-up pages really lowers resident memory and that released code and
 * tables still work when used again. Each test reads the pages of libstdc++ in, notes the resident
 * size from /proc/self/smaps, releases, and compares. The order matters: without the reading
 * first, pages might not be resident and a drop could not be seen.
 */
#include "base/memory.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace tolk;

namespace {

struct Mapping {
    std::uintptr_t begin = 0, end = 0;
    std::string perms;
    unsigned long offset = 0;
    // Filled in after the mapping is added, from the Rss line that follows its header in smaps.
    long rss_kb = 0;
};

// The mappings of the file whose path contains `file`, as /proc/self/smaps
// has them now.
std::vector<Mapping> mappings_of(std::string const& file)
{
    std::vector<Mapping> out;
    std::ifstream smaps("/proc/self/smaps");
    bool ours = false;
    for (std::string line; std::getline(smaps, line);) {
        std::istringstream in(line);
        std::string range, perms, path;
        unsigned long offset = 0;
        std::string dev, inode;
        // A header line starts with an address range, so its dash comes before its first space;
        // lines such as "Rss:   4 kB" have none. A mapping without a path leaves path empty, which
        // ends the run of lines counted as ours.
        if (line.find('-') < line.find(' ') && (in >> range >> perms >> std::hex >> offset >> dev >> inode)) {
            in >> path;
            ours = !path.empty() && path.find(file) != std::string::npos;
            if (ours) {
                auto dash = range.find('-');
                out.push_back({ std::stoull(range.substr(0, dash), nullptr, 16), std::stoull(range.substr(dash + 1), nullptr, 16), perms, offset, 0 });
            }
        } else if (ours && line.starts_with("Rss:")) {
            out.back().rss_kb = std::stol(line.substr(4));
        }
    }
    return out;
}

// With first set, only the mapping at file offset 0 counts, which holds the tables; otherwise the
// sizes of all mappings with these permissions are added up.
long rss_of(std::string const& file, char const* perms, bool first)
{
    long kb = 0;
    for (auto const& m : mappings_of(file))
        if (m.perms == perms && (!first || m.offset == 0))
            kb += m.rss_kb;
    return kb;
}

// Every page of the mappings read, so they are resident.
void touch(std::string const& file, char const* perms)
{
    long page = ::sysconf(_SC_PAGESIZE);
    // Volatile keeps the compiler from dropping the reads, whose only purpose is to fault the
    // pages in.
    volatile unsigned char sum = 0;
    for (auto const& m : mappings_of(file))
        if (m.perms == perms)
            for (auto p = m.begin; p < m.end; p += page)
                sum = sum + *reinterpret_cast<unsigned char const*>(p);
}

} // namespace

TEST(Memory, StartUpsPagesGoBackAndTheCodeStillWorks)
{
    // RTLD_NOLOAD gives a handle only if the library is loaded already, so the test measures the
    // copy the program runs on.
    void* lib = ::dlopen("libstdc++.so.6", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(lib, nullptr);
    std::string const self = std::filesystem::read_symlink("/proc/self/exe").string();

    // The headers, symbol and relocation tables (the first read-only
    // segment), the code, and the program's own code.
    touch("libstdc++", "r--p");
    touch("libstdc++", "r-xp");
    touch(self, "r-xp");
    long tables = rss_of("libstdc++", "r--p", true);
    long code = rss_of("libstdc++", "r-xp", false);
    long own = rss_of(self, "r-xp", false);
    // A zero would mean that no mapping matched the name and permissions, which is a failed setup
    // and not a failed release.
    ASSERT_GT(tables, 0);
    ASSERT_GT(code, 0);
    ASSERT_GT(own, 0);
    EXPECT_GT(base::release_start_up_pages(), 0u);
    EXPECT_LT(rss_of("libstdc++", "r--p", true), tables);
    EXPECT_LT(rss_of("libstdc++", "r-xp", false), code);
    EXPECT_LT(rss_of(self, "r-xp", false), own);

    // a lookup reads the tables again, and the code runs when called (its
    // vtables, relocated by the loader, stay)
    EXPECT_NE(::dlsym(lib, "_ZSt9terminatev"), nullptr);
    std::ostringstream text;
    text << 42 << ' ' << 1.5;
    EXPECT_EQ(text.str(), "42 1.5");
    ::dlclose(lib);
}

TEST(Memory, CodeKeptByNameStaysWhileItsTablesGoBack)
{
    touch("libstdc++", "r--p");
    touch("libstdc++", "r-xp");
    long tables = rss_of("libstdc++", "r--p", true);
    long code = rss_of("libstdc++", "r-xp", false);
    ASSERT_GT(tables, 0);
    ASSERT_GT(code, 0);
    std::string_view const keep[] = { "libstdc++.so" };
    base::release_start_up_pages(keep);
    EXPECT_LT(rss_of("libstdc++", "r--p", true), tables);
    // Not an exact match: code that runs between the two readings may bring further pages in.
    EXPECT_GE(rss_of("libstdc++", "r-xp", false), code);
}
