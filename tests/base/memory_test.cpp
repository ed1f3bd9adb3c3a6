#include "base/memory.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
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
    long rss_kb = 0;
};

// libstdc++'s mappings as /proc/self/smaps has them now.
std::vector<Mapping> libstdcxx()
{
    std::vector<Mapping> out;
    std::ifstream smaps("/proc/self/smaps");
    bool ours = false;
    for (std::string line; std::getline(smaps, line);) {
        std::istringstream in(line);
        std::string range, perms, path;
        unsigned long offset = 0;
        std::string dev, inode;
        if (line.find('-') < line.find(' ') && (in >> range >> perms >> std::hex >> offset >> dev >> inode)) {
            in >> path;
            ours = path.find("libstdc++") != std::string::npos;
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

long rss_of(char const* perms, bool first)
{
    long kb = 0;
    for (auto const& m : libstdcxx())
        if (m.perms == perms && (!first || m.offset == 0))
            kb += m.rss_kb;
    return kb;
}

// Every page of the mappings read, so they are resident.
void touch(char const* perms)
{
    long page = ::sysconf(_SC_PAGESIZE);
    volatile unsigned char sum = 0;
    for (auto const& m : libstdcxx())
        if (m.perms == perms)
            for (auto p = m.begin; p < m.end; p += page)
                sum = sum + *reinterpret_cast<unsigned char const*>(p);
}

} // namespace

TEST(Memory, TheLoadersPagesGoBackAndTheLibraryStillWorks)
{
    void* lib = ::dlopen("libstdc++.so.6", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(lib, nullptr);

    // The headers, symbol and relocation tables: the first read-only segment.
    touch("r--p");
    long tables = rss_of("r--p", true);
    ASSERT_GT(tables, 0);
    EXPECT_GT(base::release_loader_pages(), 0u);
    EXPECT_LT(rss_of("r--p", true), tables);
    long code = rss_of("r-xp", false);
    EXPECT_GT(code, 0) << "its code is left alone";
    // a lookup reads the tables again
    EXPECT_NE(::dlsym(lib, "_ZSt9terminatev"), nullptr);

    // Named as unused, its code goes back too, and still runs when called.
    touch("r-xp");
    code = rss_of("r-xp", false);
    std::string_view const unused[] = { "libstdc++" };
    base::release_loader_pages(unused);
    EXPECT_LT(rss_of("r-xp", false), code);
    std::ostringstream text;
    text << 42 << ' ' << 1.5;
    EXPECT_EQ(text.str(), "42 1.5");
    ::dlclose(lib);
}
