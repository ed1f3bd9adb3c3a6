#pragma once
// A temporary HOME with its own PATH, SHELL and fake agent programs.
#include "agents/binpath.h"
#include "rt/async.h"
#include "support/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace tolk::testing {

namespace fs = std::filesystem;

inline fs::path fake_agents_dir()
{
    return fs::path(tolk::test::source_dir()) / "tests/fixtures/agents";
}

class TempHome : public ::testing::Test {
protected:
    fs::path home;
    fs::path bin; // first on PATH

    void SetUp() override
    {
        char tmpl[] = "/tmp/tolk-agents-XXXXXX";
        home = fs::path(::mkdtemp(tmpl));
        bin = home / "path-bin";
        fs::create_directories(bin);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("PATH", (bin.native() + ":/usr/bin:/bin").c_str(), 1);
        // A login shell that knows no further directory, unless a test says so.
        ::setenv("SHELL", (fake_agents_dir() / "login-shell").c_str(), 1);
        ::unsetenv("FAKE_LOGIN_PATH");
        ::unsetenv("GROK_HOME");
        ::unsetenv("XAI_API_KEY");
        agents::binpath::reset_for_tests();
    }

    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(home, ec);
    }

    // Copies the fake `fixture` into `dir` under the name `as`.
    fs::path install(std::string const& fixture, fs::path const& dir, std::string as = "")
    {
        fs::create_directories(dir);
        fs::path target = dir / (as.empty() ? fixture : as);
        fs::copy_file(fake_agents_dir() / fixture, target, fs::copy_options::overwrite_existing);
        fs::permissions(target, fs::perms::owner_all);
        return target;
    }

    static void write_file(fs::path const& path, std::string const& text)
    {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }

    static std::string read_file(fs::path const& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

} // namespace tolk::testing
