// The companion-CLI sync at start-up, through the headless driver with a
// fake `tolk` first on PATH that logs each run's argument.
#include "support/invoke.h"
#include "support/paths.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdlib>
#include <unistd.h>

using namespace tolk;
namespace fs = std::filesystem;

namespace {

struct Fake {
    char const* on_version; // shell lines for `tolk --version`
    char const* on_update;  // and for `tolk update`
};

// Older than the application until its `tolk update` runs.
constexpr Fake COMPANION { "if [ -e \"$0.updated\" ]; then echo 'tolk " TOLK_VERSION " (abc123)'; else echo 'tolk 0.0.1 (abc123)'; fi",
    "touch \"$0.updated\"" };

class CliSync : public ::testing::Test {
protected:
    void install(Fake const& fake)
    {
        test::write_file(bin / "tolk",
            "#!/bin/sh\necho \"$1\" >> '" + log.string() + "'\ncase \"$1\" in\n--version) " + fake.on_version
                + " ;;\nupdate) " + fake.on_update + " ;;\nesac\n");
        fs::permissions(bin / "tolk", fs::perms::owner_all);
        fs::remove(bin / "tolk.updated");
    }

    test::InvokeRun start()
    {
        char const* path = std::getenv("PATH");
        return test::run_invoke(home, {},
            { .flags = { "--cli-sync" }, .env = { { "PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin") } } });
    }

    std::string logged() { return fs::exists(log) ? test::read_file(log) : ""; }
    fs::path marker() { return home.tolk() / "cli-synced"; }

    test::TempHome home;
    fs::path bin = home.path() / "fake-bin";
    fs::path log = home.path() / "tolk.log";
};

} // namespace

TEST_F(CliSync, RunsOncePerApplicationVersion)
{
    install(COMPANION);
    auto first = start();
    ASSERT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(logged(), "--version\nupdate\n--version\n");
    EXPECT_EQ(test::read_file(marker()), TOLK_VERSION);
    auto second = start();
    ASSERT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(logged(), "--version\nupdate\n--version\n");
}

TEST_F(CliSync, OutcomesAndTheMarker)
{
    struct Case {
        char const* name;
        Fake fake;
        std::string marker_before; // "" for none
        std::string log;
        bool marked;
        std::string err;
    };
    Case const cases[] = {
        { "marker with a line end", COMPANION, TOLK_VERSION "\n", "", true, "" },
        { "older marker", COMPANION, "0.0.1", "--version\nupdate\n--version\n", true, "" },
        // Its source beside the application was as old as itself.
        { "update leaves it behind", { "echo 'tolk 0.0.1'", "exit 0" }, "", "--version\nupdate\n--version\n", false,
            "[cli sync] tolk update left " + (bin / "tolk").string() + " at 0.0.1, not " TOLK_VERSION "\n" },
        { "another program called tolk", { "echo 'tolkien 1.0'", "exit 0" }, "", "--version\n", true, "" },
        { "version fails", { "echo 'tolk 1.0'; exit 1", "exit 0" }, "", "--version\n", true, "" },
        { "update fails", { COMPANION.on_version, "exit 2" }, "", "--version\nupdate\n", false,
            "[cli sync] tolk update failed (exit status: 2)\n" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(log);
        fs::remove(marker());
        install(c.fake);
        if (!c.marker_before.empty())
            test::write_file(marker(), c.marker_before);
        auto run = start();
        ASSERT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(logged(), c.log);
        if (c.marked)
            EXPECT_EQ(test::read_file(marker()), c.marker_before == TOLK_VERSION "\n" ? c.marker_before : TOLK_VERSION) << run.err;
        else
            EXPECT_FALSE(fs::exists(marker())) << run.err;
        EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    }
}

TEST_F(CliSync, AHangingVersionProbeIsKilledAtItsBound)
{
    fs::path pid_file = home.path() / "probe.pid";
    std::string hang = "echo $$ > '" + pid_file.string() + "'; exec sleep 600";
    install({ hang.c_str(), "exit 0" });
    auto run = start();
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // Treated as absent: never asked to update, and the version is recorded.
    EXPECT_EQ(logged(), "--version\n");
    EXPECT_EQ(test::read_file(marker()), TOLK_VERSION);
    pid_t pid = std::stoi(test::read_file(pid_file));
    EXPECT_EQ(::kill(pid, 0), -1) << "the probe still runs";
    EXPECT_EQ(errno, ESRCH);
}

// The real companion, older than the application, first on PATH: the sync's
// `tolk update` installs the application's own over it, and the marker is
// written only once the versions agree.
TEST_F(CliSync, AnOlderCompanionIsReplacedByTheApplicationsOwn)
{
    // A home as Debian makes it, whose login shells find ~/.local/bin.
    test::add_debian_login_files(home.path());
    fs::create_directories(bin);
    fs::copy_file(fs::path(tolk::test::binary_dir()) / "tests/fixtures/tolk_old", bin / "tolk");
    char const* path = std::getenv("PATH");
    auto run = test::run_invoke(home, {},
        { .flags = { "--cli-sync", "--socket" },
            .env = { { "PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin") } } });
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err.find("[cli sync]"), std::string::npos) << run.err;
    EXPECT_EQ(test::read_file(marker()), TOLK_VERSION);
    auto version = test::run_invoke(home, {}, { .program = (bin / "tolk").string(), .flags = { "--version" } });
    EXPECT_EQ(version.lines, std::vector<std::string> { std::string("tolk ") + TOLK_VERSION });
}

// 2026-12: the agents run their commands in login shells, where Debian's
// /etc/profile sets PATH afresh, and no login shell found a `tolk`: every
// command the agents' instructions name answered "command not found". With
// no companion anywhere, the sync copies the application's own into
// ~/.local/bin, which ~/.profile adds from the next login on; a file of that
// name that is another program is left alone; a restart puts back one
// that was removed.
TEST_F(CliSync, AnAgentsLoginShellFindsTheApplicationsOwnCompanion)
{
    test::add_debian_login_files(home.path());
    fs::path installed = home.path() / ".local/bin/tolk";
    auto shell_finds = [&] {
        auto run = test::run_invoke(home, {},
            { .program = "/bin/bash", .flags = { "-lc", "command -v tolk && tolk --version" },
                .env = { { "HOME", home.path().string() } } });
        return run.lines;
    };
    ASSERT_TRUE(shell_finds().empty()) << "a tolk was on the login PATH before the sync";
    auto plain = [&] {
        return test::run_invoke(home, {}, { .flags = { "--cli-sync" } });
    };

    auto first = test::run_invoke(home, { R"({"cmd":"cli_unreachable","args":{}})" }, { .flags = { "--cli-sync" } });
    ASSERT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(first.err.find("[cli sync]"), std::string::npos) << first.err;
    EXPECT_EQ(first.replies, (std::vector<std::string> { R"({"ok":null})" }));
    EXPECT_EQ(shell_finds(), (std::vector<std::string> { installed.string(), "tolk " TOLK_VERSION }));
    EXPECT_EQ(fs::status(installed).permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_EQ(test::read_file(marker()), TOLK_VERSION);

    // The marker holds this version: only the copy is made again.
    fs::remove(installed);
    auto again = plain();
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(shell_finds(), (std::vector<std::string> { installed.string(), "tolk " TOLK_VERSION }));

    // Someone else's tolk.
    std::string theirs = "#!/bin/sh\necho 'tolkien 1.0'\n";
    test::write_file(installed, theirs);
    fs::permissions(installed, fs::perms(0755));
    auto left = plain();
    ASSERT_EQ(left.exit_code, 0) << left.err;
    EXPECT_EQ(test::read_file(installed), theirs);
    EXPECT_NE(left.err.find("[cli sync] left " + installed.string() + " alone: it is not the tolk companion program\n"),
        std::string::npos) << left.err;
}

// A login profile that never adds ~/.local/bin (bash reads ~/.bash_profile
// and then not ~/.profile): the copy alone leaves agents with "command not
// found", so the user is told which line to add to which file, on stderr
// and in the answer the window reads.
TEST_F(CliSync, ALoginProfileThatNeverAddsTheFolderIsNamedWithTheLineToAdd)
{
    test::add_debian_login_files(home.path());
    test::write_file(home.path() / ".bash_profile", "# my own; ~/.profile is not read\nexport EDITOR=vi\n");
    std::string why = "agents' login shells do not find tolk in " + (home.path() / ".local/bin").string()
        + ": add the line export PATH=\"$HOME/.local/bin:$PATH\" to ~/.bash_profile";
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start == 0 ? "copied now" : "copied before");
        auto run = test::run_invoke(home, { R"({"cmd":"cli_unreachable","args":{}})" },
            { .flags = { "--cli-sync" }, .env = { { "SHELL", "/bin/bash" } } });
        ASSERT_EQ(run.exit_code, 0) << run.err;
        EXPECT_TRUE(fs::exists(home.path() / ".local/bin/tolk"));
        EXPECT_NE(run.err.find("[cli sync] " + why + "\n"), std::string::npos) << run.err;
        ASSERT_EQ(run.replies.size(), 1u);
        EXPECT_EQ(nlohmann::json::parse(run.replies[0]), nlohmann::json({ { "ok", why } }));
    }

    // The line added, the next start finds it and says nothing.
    test::write_file(home.path() / ".bash_profile", "export PATH=\"$HOME/.local/bin:$PATH\"\n");
    auto fixed = test::run_invoke(home, { R"({"cmd":"cli_unreachable","args":{}})" },
        { .flags = { "--cli-sync" }, .env = { { "SHELL", "/bin/bash" } } });
    EXPECT_EQ(fixed.err.find("[cli sync]"), std::string::npos) << fixed.err;
    EXPECT_EQ(fixed.replies, (std::vector<std::string> { R"({"ok":null})" }));
}
