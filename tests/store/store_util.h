#pragma once
// A fresh HOME per test: the store resolves ~/.tolk once per process, so
// each test makes the next call resolve its own temporary home.
#include "rt/async.h"
#include "store/home.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <unistd.h>

namespace tolk::store::test {

namespace fs = std::filesystem;

struct TempHome : ::testing::Test {
    fs::path home;

    void SetUp() override
    {
        char tmpl[] = "/tmp/tolk-store-XXXXXX";
        home = ::mkdtemp(tmpl);
        ::setenv("HOME", home.c_str(), 1);
        forget_home_app_dir_for_tests();
    }
    void TearDown() override
    {
        forget_home_app_dir_for_tests();
        std::error_code ec;
        fs::remove_all(home, ec);
    }
    fs::path tolk() const { return home / ".tolk"; }
};

inline std::string slurp(fs::path const& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void spit(fs::path const& p, std::string_view text)
{
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

template<class T>
T run(asio::awaitable<T> task)
{
    return rt::block_on(std::move(task));
}

} // namespace tolk::store::test
