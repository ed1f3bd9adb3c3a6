// scripts/package over the built tree, then what a user gets of it: the
// Debian package unpacked into a temporary root as dpkg lays it out, its
// desktop program started there on a scratch home with the build tree
// nowhere on PATH, and its companion. The archive it builds beside the
// package goes the updater's way: its signature verified, then installed
// over older programs.
// gtest before Xlib: Xlib defines None and Bool as macros.
#include <gtest/gtest.h>

// The updater's headers before Xlib too.
#include "rt/child.h"
#include "support/paths.h"
#include "update/minisign.h"
#include "update/updater.h"

#include "support/window_x.h"

#include <chrono>
#include <sys/stat.h>

using namespace tolk;
using namespace tolk::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A folder name OCR reads as one plain word, shown in the composer's toolbar.
constexpr char const* PROJECT = "marigold";
// Stripping, dpkg-shlibdeps and xz: 15 s alone, a minute on two busy cores.
constexpr auto PACKAGE_LIMIT = 300s;
constexpr auto SOCKET_WAIT = 60s;

rt::proc::Output run(std::string program, std::vector<std::string> args, Env env = {},
    std::chrono::steady_clock::duration limit = 60s)
{
    rt::proc::Options options;
    options.program = std::move(program);
    options.args = std::move(args);
    options.env_set = std::move(env);
    options.stdout_mode = rt::proc::Stdio::Pipe;
    options.stderr_mode = rt::proc::Stdio::Pipe;
    auto ran = rt::block_on(rt::proc::output_within(std::move(options), limit));
    EXPECT_TRUE(ran) << ran.error().chain();
    return ran ? *ran : rt::proc::Output { .status = { .code = -1 } };
}

void expect_ran(rt::proc::Output const& out, std::string const& what)
{
    EXPECT_TRUE(out.status.success() && !out.timed_out) << what << ": " << out.status.text() << "\n" << out.out << out.err;
}

bool same_file(fs::path const& a, fs::path const& b) { return read_file(a) == read_file(b); }

} // namespace

TEST(Package, TheDebInARootStartsItsWindowAndTheArchiveIsOneTheUpdaterInstalls)
{
    TempHome scratch;
    fs::path out = scratch.path() / "out";
    fs::path keys = scratch.path() / "keys";
    fs::create_directories(keys);
    expect_ran(run("minisign", { "-G", "-f", "-W", "-p", (keys / "key.pub").string(), "-s", (keys / "key.sec").string() }),
        "minisign -G");

    // The built tree as it stands: nothing is compiled again here.
    auto packed = run(source_dir() + "/scripts/package", { "--no-build" },
        { { "BUILD_DIR", binary_dir() }, { "OUT_DIR", out.string() }, { "TOLK_SIGN_KEY", (keys / "key.sec").string() } },
        PACKAGE_LIMIT);
    ASSERT_TRUE(packed.status.success()) << packed.status.text() << "\n" << packed.out << packed.err;
    std::string const deb_name = std::string("tolk_") + TOLK_VERSION + "_amd64.deb";
    std::string const archive_name = std::string("tolk-") + TOLK_VERSION + "-linux-x86_64.tar.gz";
    EXPECT_NE(packed.out.find("package: " + (out / deb_name).string() + " ("), std::string::npos) << packed.out;
    ASSERT_TRUE(fs::exists(out / deb_name)) << packed.out;
    ASSERT_TRUE(fs::exists(out / archive_name)) << packed.out;

    // What the package says of itself.
    auto field = [&](char const* name) {
        auto f = run("dpkg-deb", { "--field", (out / deb_name).string(), name });
        return f.out;
    };
    EXPECT_EQ(field("Package"), "tolk\n");
    // A name and an address, as Debian's policy has it.
    std::string maintainer = field("Maintainer");
    EXPECT_TRUE(maintainer.find(" <") != std::string::npos && maintainer.find("@") != std::string::npos
        && maintainer.ends_with(">\n")) << maintainer;
    EXPECT_EQ(field("Version"), std::string(TOLK_VERSION) + "\n");
    std::string depends = field("Depends");
    for (char const* needed : { "git", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libcurl4", "libsodium23" })
        EXPECT_NE(depends.find(needed), std::string::npos) << needed << " in " << depends;

    fs::path root = scratch.path() / "root";
    expect_ran(run("dpkg-deb", { "-x", (out / deb_name).string(), root.string() }), "dpkg-deb -x");
    fs::path bin = root / "usr/bin";
    fs::path desktop = root / "usr/share/applications/tolk.desktop";
    fs::path metainfo = root / "usr/share/metainfo/com.halvek.tolk.metainfo.xml";
    for (fs::path const& file : { bin / "tolk-desktop", bin / "tolk", desktop, metainfo,
             root / "usr/share/icons/hicolor/scalable/apps/tolk.svg", root / "usr/lib/tolk/tolk-page.so",
             root / "usr/share/doc/tolk/copyright", root / "usr/share/doc/tolk/changelog.gz" })
        EXPECT_TRUE(fs::is_regular_file(file)) << file;
    // Debian's own check of the package: warnings it may have, errors none.
    auto linted = run("lintian", { "--no-tag-display-limit", (out / deb_name).string() }, {}, PACKAGE_LIMIT);
    EXPECT_EQ(linted.out.find("E: "), std::string::npos) << linted.out << linted.err;
    EXPECT_NE(linted.status.exit_code(), std::optional<int>(127)) << "lintian is missing: run scripts/setup";
    expect_ran(run("desktop-file-validate", { desktop.string() }), "desktop-file-validate");
    expect_ran(run("appstreamcli", { "validate", "--no-net", "--strict", metainfo.string() }), "appstreamcli validate");
    std::string entry = read_file(desktop);
    for (char const* line : { "\nExec=tolk-desktop\n", "\nIcon=tolk\n", "\nCategories=Development;\n" })
        EXPECT_NE(entry.find(line), std::string::npos) << line << " in\n" << entry;

    auto version = run((bin / "tolk").string(), { "--version" });
    EXPECT_EQ(version.out, std::string("tolk ") + TOLK_VERSION + "\n") << version.err;

    // The archive: signed by the key given, and installed by the updater over
    // older programs it leaves the package's own, byte for byte.
    std::string archive = read_file(out / archive_name);
    auto key = update::parse_public_key(read_file(keys / "key.pub"));
    ASSERT_TRUE(key) << key.error().chain();
    auto verified = update::verify(archive, read_file(out / (archive_name + ".minisig")), *key);
    EXPECT_TRUE(verified) << verified.error().chain();
    fs::path installed = scratch.path() / "installed";
    write_file(installed / "tolk-desktop", "#!/bin/sh\necho old\n");
    write_file(installed / "tolk", "#!/bin/sh\necho 'tolk 0.0.1'\n");
    fs::permissions(installed / "tolk-desktop", fs::perms::owner_all);
    fs::permissions(installed / "tolk", fs::perms::owner_all);
    auto updated = rt::block_on(update::install_archive(archive, installed / "tolk-desktop"));
    ASSERT_TRUE(updated) << updated.error().chain();
    EXPECT_TRUE(same_file(installed / "tolk-desktop", bin / "tolk-desktop"));
    EXPECT_TRUE(same_file(installed / "tolk", bin / "tolk"));
    // The page's extension with them, where the program looks for it.
    EXPECT_TRUE(same_file(installed / "lib/tolk/tolk-page.so", root / "usr/lib/tolk/tolk-page.so"));
    EXPECT_EQ(update::page_extension_dir(installed), installed / "lib/tolk");

    // The installed program on a new user's home, finding nothing of the
    // build tree: its front end is packed in, its companion beside it.
    TempHome home;
    add_project(home, PROJECT);
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr) << "needs a display (run under xvfb-run)";
    std::string path = bin.string() + ":/usr/bin:/bin";
    pid_t child = start_app(home.path(), { .env = { { "PATH", path } }, .program = (bin / "tolk-desktop").string() });
    Reap reap { child };
    Window window = wait_for_window(display, "Tolk", child);
    ASSERT_NE(window, 0u) << "no window titled Tolk";
    std::string shot = shot_file("package-installed");
    ScreenText screen = read_screen_until(shot, [](ScreenText const& s) {
        return find_word(s, PROJECT) && s.text.find("worktree") != std::string::npos;
    });
    EXPECT_TRUE(find_word(screen, PROJECT)) << "the front end did not show the project; OCR read:\n" << screen.text;

    // The installed companion reaches the installed program over its socket.
    std::string listed;
    std::string endpoint = (home.tolk() / "tolk.sock").string();
    EXPECT_TRUE(wait_until([&] {
        auto ls = run((bin / "tolk").string(), { "ls" }, { { "HOME", home.path().string() }, { "TOLK_ENDPOINT", endpoint } });
        listed = ls.out + ls.err;
        return ls.status.success();
    }, SOCKET_WAIT)) << listed;
    // With no `tolk` on the system, the agents' shells get the one beside
    // the installed program.
    bool system_has_one = false;
    for (char const* dir : { "/usr/local/bin", "/usr/bin", "/bin" })
        system_has_one = system_has_one || fs::exists(fs::path(dir) / "tolk");
    if (!system_has_one) {
        fs::path copied = home.path() / ".local/bin/tolk";
        EXPECT_TRUE(wait_until([&] { return fs::exists(copied) && same_file(copied, bin / "tolk"); }, SOCKET_WAIT))
            << copied;
    }
    XCloseDisplay(display);
}
