/*
 * Checks version ordering, minisign signatures and the path of an update from the feed to the
 * replaced executable. The first tests call parse_version, compare and verify directly; the others
 * send JSON commands to the driver through run_invoke and compare its replies, events and output
 * lines as text. Scratch gives a test its temporary folder, and Feed adds a loopback server, a new
 * key pair and a signed archive that publish announces. A test with an archive of its own has to
 * sign and publish it before the driver runs, and an install has to follow a check that downloaded
 * something.
 */
#include "base/base64.h"
#include "rt/child.h"
#include "support/invoke.h"
#include "support/loopback.h"
#include "update/minisign.h"
#include "update/updater.h"
#include "update/version.h"

#include <gtest/gtest.h>

#include <random>
#include <sys/stat.h>
#include <unistd.h>

using namespace tolk;
namespace fs = std::filesystem;

namespace {

// Waits for the program to end and returns its standard output. A failure is recorded with EXPECT,
// since ASSERT cannot be used in a function that returns a value, so the caller carries on with
// whatever came out, or with "" if the program could not be run. The message is the program's
// stderr if it ran, else the error chain.
std::string run_ok(std::string program, std::vector<std::string> args, fs::path cwd)
{
    auto out = rt::block_on(rt::proc::output({ .program = std::move(program), .args = std::move(args), .cwd = cwd.string() }));
    EXPECT_TRUE(out && out->status.success()) << (out ? out->err : out.error().chain());
    return out ? out->out : "";
}

// A minisign key pair without a password, made by minisign itself.
struct Keys {
    // Holds key.pub and key.sec, which sign, key_of and id_of read by these names.
    fs::path dir;
    std::string setting; // base64 of the public-key file, as the build setting holds it
};

Keys make_keys(fs::path const& dir)
{
    fs::create_directories(dir);
    // -W leaves the secret key without a password, so no prompt blocks the test, and -f overwrites
    // an earlier pair. The relative names land in dir because it is the working directory.
    run_ok("minisign", { "-G", "-f", "-W", "-p", "key.pub", "-s", "key.sec" }, dir);
    return { dir, base64_encode(test::read_file(dir / "key.pub")) };
}

// The prehashed form signs a BLAKE2b hash of the file, the legacy form the file's own bytes. A
// verifier has to tell them apart by the signature's algorithm mark.
enum class Form { Prehashed, Legacy };

std::string sign(Keys const& keys, fs::path const& file, Form form = Form::Prehashed)
{
    fs::path sig = file.string() + ".minisig";
    std::vector<std::string> args = { "-S", "-s", (keys.dir / "key.sec").string(), "-m", file.string(), "-x", sig.string(),
        "-t", "tolk test build" };
    // Goes in right after -S, which makes the command "-S -l -s ...".
    if (form == Form::Legacy)
        args.insert(args.begin() + 1, "-l");
    run_ok("minisign", args, keys.dir);
    return test::read_file(sig);
}

// Parses the plain text of key.pub, not the base64 of `setting`. On a parse failure the test is
// marked failed and a default key comes back, so the caller never dereferences an error.
update::PublicKey key_of(Keys const& keys)
{
    auto key = update::parse_public_key(test::read_file(keys.dir / "key.pub"));
    EXPECT_TRUE(key) << key.error().chain();
    return key ? *key : update::PublicKey {};
}

// The fixed seed gives the same bytes in each run, so a failure can be repeated. Bytes like these
// hardly compress, which keeps an archive about as large as its content.
std::string random_bytes(std::size_t n)
{
    std::mt19937 gen(7);
    std::string bytes(n, '\0');
    for (auto& b : bytes)
        b = char(gen());
    return bytes;
}

class Scratch : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "tolk-update-XXXXXX").string();
        // mkdtemp writes the final name into the string's own buffer, so root can be set only
        // after this call.
        ASSERT_TRUE(::mkdtemp(pattern.data()));
        root = pattern;
    }
    void TearDown() override
    {
        std::error_code ec;
        // AFolderThatCannotBeWrittenIsAnInstallError takes the write permission from this folder,
        // and without it remove_all could not delete what is inside. The error code keeps both
        // calls from throwing, also when a test made no such folder.
        fs::permissions(root / "ro", fs::perms::owner_all, ec);
        fs::remove_all(root, ec);
    }
    fs::path root;
};

} // namespace

TEST(Version, OrdersAsReleases)
{
    // Each newer than the one before it.
    constexpr char const* ORDER[] = { "0.9.9", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
        "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.1.0", "2.0.0", "10.0.0" };
    // Starts at 1 because each entry is compared with the one before it, in both directions. The
    // list has the pairs a plain text comparison gets wrong: beta.2 comes before beta.11 and 2.0.0
    // before 10.0.0. It also puts a number below a word (alpha.1, alpha.beta) and a pre-release
    // below its release.
    for (std::size_t i = 1; i < std::size(ORDER); ++i) {
        SCOPED_TRACE(ORDER[i]);
        auto older = update::parse_version(ORDER[i - 1]);
        auto newer = update::parse_version(ORDER[i]);
        ASSERT_TRUE(older && newer);
        EXPECT_TRUE(update::compare(*newer, *older) > 0);
        EXPECT_TRUE(update::compare(*older, *newer) < 0);
    }
    struct Same { char const* a; char const* b; };
    // Build metadata after the plus sign has no part in the order, with or without a pre-release,
    // and a leading v is accepted.
    constexpr Same SAME[] = { { "1.2.3+build.5", "1.2.3" }, { "v1.2.3", "1.2.3" }, { "1.0.0-rc.1+x", "1.0.0-rc.1" } };
    for (auto const& s : SAME) {
        SCOPED_TRACE(s.a);
        EXPECT_TRUE(update::compare(*update::parse_version(s.a), *update::parse_version(s.b)) == 0);
    }
}

TEST(Version, RefusesWhatIsNotOne)
{
    // Besides a wrong count of numbers, this covers leading zeros (01.0.0 and the pre-release 01),
    // empty identifiers after a dash, dot or plus, and a leading space, which is not trimmed away.
    for (char const* bad : { "", "1.0", "1.0.0.0", "01.0.0", "1.x.0", "1.0.0-", "1.0.0-01", "1.0.0-a..b", "1.0.0+", " 1.0.0" }) {
        SCOPED_TRACE(bad);
        auto v = update::parse_version(bad);
        ASSERT_FALSE(v);
        EXPECT_EQ(v.error().text(), "not a version: `" + std::string(bad) + "`");
    }
}

TEST_F(Scratch, SignaturesOfMinisignVerify)
{
    Keys keys = make_keys(root / "keys");
    Keys other = make_keys(root / "other");
    fs::path file = root / "archive.tar.gz";
    std::string data = random_bytes(5000);
    test::write_file(file, data);
    // All three calls write the same archive.tar.gz.minisig, so only the strings keep the
    // signatures apart.
    std::string prehashed = sign(keys, file);
    std::string legacy = sign(keys, file, Form::Legacy);
    std::string by_other = sign(other, file);
    auto key = key_of(keys);

    // Both forms have to verify with the same key, and success returns the trusted comment that
    // sign passed with -t.
    for (auto const* sig : { &prehashed, &legacy }) {
        auto ok = update::verify(data, *sig, key);
        ASSERT_TRUE(ok) << ok.error().chain();
        EXPECT_EQ(*ok, "tolk test build");
    }

    std::string flipped = data;
    flipped[2500] ^= 1;
    // Swaps "tolk" for "evil", of the same length, and leaves both signatures as they were. The
    // archive's own signature still matches; only the second one, which covers the trusted
    // comment, can expose the change.
    std::string forged_comment = prehashed;
    forged_comment.replace(forged_comment.find("tolk test build"), 4, "evil");
    auto id_of = [](Keys const& k) {
        // minisign writes the id without leading zeros; messages show all 16 digits.
        std::string pub = test::read_file(k.dir / "key.pub");
        // 11 is the length of "public key ", so start is the first digit of the id, which runs to
        // the next space or line end.
        auto start = pub.find("public key ") + 11;
        std::string id = pub.substr(start, pub.find_first_of(" \n", start) - start);
        // An id written with 15 digits gets one zero in front, one with 16 gets none.
        return std::string(16 - id.size(), '0') + id;
    };
    // data is a reference, so it may only be bound to strings that outlive the table, as `data`
    // and `flipped` do here.
    struct Case { char const* name; std::string const& data; std::string sig; std::string message; };
    Case const cases[] = {
        { "one flipped byte", flipped, prehashed, "the update's signature does not match the archive" },
        { "one flipped byte, legacy form", flipped, legacy, "the update's signature does not match the archive" },
        { "another key", data, by_other,
            "the update was signed with key " + id_of(other) + ", not with the update key " + id_of(keys) },
        { "altered trusted comment", data, forged_comment, "the update signature's trusted comment does not verify" },
        { "not a signature", data, "hello\n", "the update's signature is not a minisign signature" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = update::verify(c.data, c.sig, key);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), c.message);
    }
}

namespace {

// A feed with one signed archive that holds a new `tolk-app`, whose run
// prints "relaunched", beside 300 KB of padding so the download reports
// progress.
class Feed : public Scratch {
protected:
    void SetUp() override
    {
        // Has to come first: the keys and the build folder are made under root.
        Scratch::SetUp();
        ASSERT_TRUE(feed.running());
        keys = make_keys(root / "keys");
        fs::path build = root / "build";
        test::write_file(build / "tolk-app", "#!/bin/sh\necho relaunched\n");
        fs::permissions(build / "tolk-app", fs::perms::owner_all);
        // Random rather than zeros, because gzip would shrink zeros to almost nothing and leave
        // little to download.
        test::write_file(build / "padding.bin", random_bytes(300 * 1024));
        fs::create_directories(feed.dir() / "tolk");
        // -C makes tar store the bare names, so tolk-app sits at the top of the archive and not
        // under the path of the build folder.
        run_ok("tar", { "-czf", (feed.dir() / "tolk/app.tar.gz").string(), "-C", build.string(), "tolk-app", "padding.bin" },
            root);
        archive = test::read_file(feed.dir() / "tolk/app.tar.gz");
        signature = sign(keys, feed.dir() / "tolk/app.tar.gz");
        // A version far above the application's own, so the check takes it as newer.
        publish("999.0.0", "/tolk/app.tar.gz", signature);
    }

    // Writes tolk/<feed_name>.json and replaces what an earlier call wrote there. The signature
    // has several lines and goes in as base64; version and path are pasted in as they are, so they
    // must hold no character that JSON escapes. path follows the server's base address directly
    // and starts with a slash.
    void publish(std::string const& version, std::string const& path, std::string const& sig, char const* feed_name = "stable")
    {
        test::write_file(feed.dir() / "tolk" / (std::string(feed_name) + ".json"),
            R"({"version":")" + version + R"(","notes":"Faster.","pub_date":"2026-12-01T00:00:00Z","platforms":{"linux-x86_64":{"url":")"
                + feed.base() + path + R"(","signature":")" + base64_encode(sig) + R"("}}})");
    }

    // Points the driver at the test's server and makes it accept the test's key. Extra variables,
    // such as the executable to replace, are appended after these two.
    test::InvokeOptions options(std::vector<std::pair<std::string, std::string>> extra = {})
    {
        test::InvokeOptions o { .flags = { "--no-startup" } };
        o.env = { { "TOLK_UPDATE_HOST", feed.base() }, { "TOLK_UPDATE_PUBKEY", keys.setting } };
        o.env.insert(o.env.end(), extra.begin(), extra.end());
        return o;
    }

    test::LoopbackFeed feed;
    // googletest builds a new fixture for each test, so tests do not share a home, but the runs
    // within one test do.
    test::TempHome home;
    Keys keys;
    // Belong to app.tar.gz as SetUp packed it. A test that alters the archive works on a copy,
    // while this signature stays that of the original.
    std::string archive, signature;
};

constexpr char const* CHECK_STABLE = R"({"cmd":"check_update","args":{"channel":"stable"}})";
constexpr char const* INSTALL = R"({"cmd":"install_update","args":{}})";
// Sent first even when the size becomes known later, and the only downloading event when it never
// does.
constexpr char const* DOWNLOADING_NULL = R"({"event":"update_status","payload":{"state":"downloading","version":"999.0.0","percent":null}})";
constexpr char const* READY = R"({"event":"update_status","payload":{"state":"ready","version":"999.0.0","notes":"Faster."}})";

} // namespace

TEST_F(Feed, CheckDownloadsVerifiesAndReportsReady)
{
    auto run = test::run_invoke(home, { CHECK_STABLE }, options());
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.replies, std::vector<std::string> { R"({"ok":null})" });
    // The opening null, at least one percentage and the final ready.
    ASSERT_GE(run.events.size(), 3u) << run.err;
    EXPECT_EQ(run.events.front(), DOWNLOADING_NULL);
    EXPECT_EQ(run.events.back(), READY);
    // Rising whole percentages, each once, ending at 100.
    int last = -1;
    // Leaves out the first and the last event, which are checked above, so whatever lies between
    // has to be a percentage.
    for (std::size_t i = 1; i + 1 < run.events.size(); ++i) {
        std::string prefix = R"({"event":"update_status","payload":{"state":"downloading","version":"999.0.0","percent":)";
        // rfind with position 0 can only match at the start, so this tests for a prefix without
        // searching the rest.
        ASSERT_EQ(run.events[i].rfind(prefix, 0), 0u) << run.events[i];
        // stoi stops at the closing brace: "100}}" gives 100.
        int percent = std::stoi(run.events[i].substr(prefix.size()));
        // Strictly greater, so a repeated percentage fails as well; starting from -1 lets the
        // first one be 0.
        EXPECT_GT(percent, last);
        last = percent;
    }
    EXPECT_EQ(last, 100);
}

TEST_F(Feed, AnArchiveOfUnknownSizeReportsNoPercent)
{
    // The same archive and signature, so the missing length is the only difference: no percentage
    // can be worked out, but the download still ends in ready.
    publish("999.0.0", "/tolk/app.tar.gz?nolength", signature);
    auto run = test::run_invoke(home, { CHECK_STABLE }, options());
    EXPECT_EQ(run.replies, std::vector<std::string> { R"({"ok":null})" }) << run.err;
    EXPECT_EQ(run.events, (std::vector<std::string> { DOWNLOADING_NULL, READY }));
}

TEST_F(Feed, FailedChecksEmitNoReady)
{
    std::string flipped = archive;
    flipped[flipped.size() / 2] ^= 1;
    test::write_file(feed.dir() / "tolk/flipped.tar.gz", flipped);
    // `downloads` says whether events are expected at all. The downloading event goes out before
    // the archive is fetched, so a missing archive has it too, while the version cases stop
    // earlier.
    struct Case { char const* name; std::string version, path; std::string reply; bool downloads; };
    // The flipped archive is offered with the signature of the intact one. An offer that is not
    // newer is no error: it answers null, just as a finished download does, and only the events
    // tell the two apart.
    Case const cases[] = {
        { "one flipped byte", "999.0.0", "/tolk/flipped.tar.gz",
            R"({"err":"the update's signature does not match the archive"})", true },
        { "archive missing", "999.0.0", "/tolk/gone.tar.gz",
            R"({"err":"Download request failed with status: 404 Not Found"})", true },
        { "not newer", "0.0.1", "/tolk/app.tar.gz", R"({"ok":null})", false },
        { "unreadable version", "soon", "/tolk/app.tar.gz",
            R"({"err":"the update feed offers an unreadable version `soon`"})", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        publish(c.version, c.path, signature);
        auto run = test::run_invoke(home, { CHECK_STABLE }, options());
        EXPECT_EQ(run.replies, std::vector<std::string> { c.reply }) << run.err;
        for (auto const& e : run.events)
            EXPECT_EQ(e.find(R"("state":"ready")"), std::string::npos) << e;
        EXPECT_EQ(!run.events.empty(), c.downloads);
    }
}

TEST_F(Feed, ChannelsHaveTheirOwnFeeds)
{
    // With no stable feed left, an answer for stable cannot come from beta's file by mistake.
    fs::remove(feed.dir() / "tolk/stable.json");
    publish("999.0.0", "/tolk/app.tar.gz", signature, "beta");
    // One driver takes the three commands in order. The failed first check must not keep the
    // second from downloading, and the unknown channel is refused as an argument without adding an
    // event after beta's ready.
    auto run = test::run_invoke(home,
        { CHECK_STABLE, R"({"cmd":"check_update","args":{"channel":"beta"}})",
            R"({"cmd":"check_update","args":{"channel":"nightly"}})" },
        options());
    ASSERT_EQ(run.replies.size(), 3u) << run.err;
    EXPECT_EQ(run.replies[0], R"({"err":"the update feed answered 404 Not Found"})");
    EXPECT_EQ(run.replies[1], R"({"ok":null})");
    EXPECT_EQ(run.replies[2],
        R"({"err":"invalid args `channel` for command `check_update`: unknown variant `nightly`, expected `stable` or `beta`"})");
    ASSERT_FALSE(run.events.empty());
    EXPECT_EQ(run.events.back(), READY);
}

TEST_F(Feed, InstallWithoutADownloadIsAnInstallError)
{
    auto run = test::run_invoke(home, { INSTALL }, options());
    // An install error is an object that names its stage, where a failed check answers with a
    // plain string.
    EXPECT_EQ(run.replies, std::vector<std::string> { R"({"err":{"stage":"install","message":"no update has been downloaded"}})" })
        << run.err;
}

TEST_F(Feed, InstallReplacesTheExecutableAndStartsIt)
{
    fs::path app = root / "installed" / "tolk-app";
    test::write_file(app, "#!/bin/sh\necho old\n");
    fs::permissions(app, fs::perms::owner_all);
    // The variable makes a small script the program to replace, so the test does not overwrite the
    // driver it is running.
    auto run = test::run_invoke(home, { CHECK_STABLE, INSTALL }, options({ { "TOLK_UPDATE_EXECUTABLE", app.string() } }));
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // The driver became the new executable: its line ends the output.
    ASSERT_FALSE(run.lines.empty()) << run.err;
    EXPECT_EQ(run.lines.back(), "relaunched");
    EXPECT_EQ(test::read_file(app), "#!/bin/sh\necho relaunched\n");
    // Nothing left beside it but the new executable.
    EXPECT_EQ(std::distance(fs::directory_iterator(app.parent_path()), fs::directory_iterator {}), 1);
}

// A release carries the companion beside the desktop program: both are
// replaced, or the companion's own `tolk update` finds nothing newer to copy.
TEST_F(Feed, InstallReplacesTheCompanionBesideTheExecutable)
{
    fs::path build = root / "build2";
    test::write_file(build / "tolk-app", "#!/bin/sh\necho relaunched\n");
    test::write_file(build / "tolk", "#!/bin/sh\necho 'tolk 999.0.0'\n");
    fs::permissions(build / "tolk-app", fs::perms::owner_all);
    fs::permissions(build / "tolk", fs::perms::owner_all);
    run_ok("tar", { "-czf", (feed.dir() / "tolk/both.tar.gz").string(), "-C", build.string(), "tolk-app", "tolk" }, root);
    // A new archive needs its own signature; the one from SetUp covers app.tar.gz only.
    publish("999.0.0", "/tolk/both.tar.gz", sign(keys, feed.dir() / "tolk/both.tar.gz"));

    fs::path app = root / "installed" / "tolk-app";
    test::write_file(app, "#!/bin/sh\necho old\n");
    test::write_file(app.parent_path() / "tolk", "#!/bin/sh\necho 'tolk 0.0.1'\n");
    fs::permissions(app, fs::perms::owner_all);
    // Read and execute without write, unlike the owner_all mode packed in the archive, so the mode
    // check below can tell whether the old mode was kept or the packed one taken over.
    fs::permissions(app.parent_path() / "tolk", fs::perms::owner_read | fs::perms::owner_exec);
    auto run = test::run_invoke(home, { CHECK_STABLE, INSTALL }, options({ { "TOLK_UPDATE_EXECUTABLE", app.string() } }));
    EXPECT_EQ(run.exit_code, 0) << run.err;
    ASSERT_FALSE(run.lines.empty()) << run.err;
    EXPECT_EQ(run.lines.back(), "relaunched");
    EXPECT_EQ(run_ok((app.parent_path() / "tolk").string(), { "--version" }, root), "tolk 999.0.0\n");
    // The companion keeps its own mode; nothing else is left beside them.
    EXPECT_EQ(fs::status(app.parent_path() / "tolk").permissions(), fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(std::distance(fs::directory_iterator(app.parent_path()), fs::directory_iterator {}), 2);
}

TEST_F(Feed, AFolderThatCannotBeWrittenIsAnInstallError)
{
    // root writes into any folder whatever its mode; sysfs refuses new
    // entries even to root.
    fs::path app = root / "ro" / "tolk-app";
    if (::geteuid() == 0) {
        app = "/sys/kernel/uevent_seqnum";
    } else {
        // The file has to be written before the folder loses its write permission, since no entry
        // can be created there afterwards.
        test::write_file(app, "#!/bin/sh\necho old\n");
        fs::permissions(app.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
    }
    auto run = test::run_invoke(home, { CHECK_STABLE, INSTALL, INSTALL },
        options({ { "TOLK_UPDATE_EXECUTABLE", app.string() } }));
    ASSERT_EQ(run.replies.size(), 3u) << run.err;
    // The tail is the system's own error text, which differs by user: sysfs gives EPERM to root, a
    // folder without write permission gives EACCES to others.
    std::string refused = R"({"err":{"stage":"install","message":"cannot unpack the update beside )" + app.string() + ": "
        + (::geteuid() == 0 ? "Operation not permitted" : "Permission denied") + R"("}})";
    EXPECT_EQ(run.replies[1], refused);
    // The slot keeps the archive: a second try installs it again.
    EXPECT_EQ(run.replies[2], refused);
    // For root the target is a kernel file that the test did not write, so there is no old content
    // to compare.
    if (::geteuid() != 0) {
        EXPECT_EQ(test::read_file(app), "#!/bin/sh\necho old\n");
    }
}

// 2026-12: over the Debian package the update was offered and then failed
// "cannot unpack the update beside …/usr/bin/tolk-desktop: Permission
// denied" with no word of the package; as root it overwrote files dpkg
// owns. A program a package installed is updated with its package: the
// check says so, and an install writes nothing. The same program, no
// package's, updates as before. The check's answer names the package, so
// the page says so instead of showing a failed check.
TEST_F(Feed, AProgramADebianPackageInstalledIsUpdatedWithThePackage)
{
    fs::path app = root / "usr" / "bin" / "tolk-app";
    test::write_file(app, "#!/bin/sh\necho old\n");
    fs::permissions(app, fs::perms::owner_all);
    // dpkg's database as an installed package leaves it.
    fs::path admin = root / "dpkg";
    test::write_file(admin / "status", "Package: tolk\nStatus: install ok installed\nPriority: optional\nSection: devel\n"
                                       "Maintainer: Tolk developers <developers@halvek.com>\nArchitecture: amd64\n"
                                       "Version: 0.25.1\nDescription: coding agents\n\n");
    test::write_file(admin / "available", "");
    fs::create_directories(admin / "updates");
    // The package owns the program because its path is a line in this list; the second half of the
    // test removes just that line.
    test::write_file(admin / "info" / "tolk.list", "/.\n/usr\n" + app.string() + "\n");

    // Puts the made-up database in place of the machine's own, so the result does not depend on
    // what is installed there.
    auto env = options({ { "TOLK_UPDATE_EXECUTABLE", app.string() }, { "TOLK_DPKG_ADMINDIR", admin.string() } });
    auto run = test::run_invoke(home, { CHECK_STABLE, INSTALL }, env);
    ASSERT_EQ(run.replies.size(), 2u) << run.err;
    std::string said = "this Tolk was installed by the Debian package tolk: it is updated with a newer package, not from here";
    // Both commands give the same sentence in different shapes: the check names the package, the
    // install its stage.
    EXPECT_EQ(run.replies[0], R"({"err":{"package":"tolk","message":")" + said + R"("}})");
    EXPECT_EQ(run.replies[1], R"({"err":{"stage":"install","message":")" + said + R"("}})");
    EXPECT_TRUE(run.events.empty()) << "nothing downloaded";
    EXPECT_EQ(test::read_file(app), "#!/bin/sh\necho old\n");

    // Listed by no package: the update comes from the feed.
    test::write_file(admin / "info" / "tolk.list", "/.\n/usr\n");
    run = test::run_invoke(home, { CHECK_STABLE }, env);
    EXPECT_EQ(run.replies, std::vector<std::string> { R"({"ok":null})" }) << run.err;
}

// 2026-12: the archive held no page extension, so programs run from it had
// none (the page's process kept 80 MB more), and an update left an older
// one beside a newer program. It is installed where the running program
// finds it: lib/tolk beside its folder when there, else under its own.
TEST_F(Feed, ThePageExtensionOfTheArchiveGoesWhereTheProgramLooksForIt)
{
    fs::path build = root / "build3";
    test::write_file(build / "tolk-app", "#!/bin/sh\necho relaunched\n");
    test::write_file(build / "lib" / "tolk" / "tolk-page.so", "new extension");
    fs::permissions(build / "tolk-app", fs::perms::owner_all);
    // Stored with its relative path, lib/tolk/tolk-page.so, and not at the top beside tolk-app.
    run_ok("tar", { "-czf", (feed.dir() / "tolk/page.tar.gz").string(), "-C", build.string(), "tolk-app", "lib/tolk/tolk-page.so" },
        root);
    publish("999.0.0", "/tolk/page.tar.gz", sign(keys, feed.dir() / "tolk/page.tar.gz"));

    struct Case {
        char const* name;
        fs::path app;
        fs::path old_extension; // empty: none there yet
        fs::path expected;
    };
    // Here the extension lies in opt/lib/tolk, a sibling of the program's bin folder; the other
    // two programs have theirs in a lib/tolk below their own folder.
    fs::path installed = root / "opt" / "bin" / "tolk-app";
    fs::path unpacked = root / "unpacked" / "tolk-app";
    fs::path first = root / "first" / "tolk-app";
    Case const cases[] = {
        { "beside its folder", installed, root / "opt" / "lib" / "tolk" / "tolk-page.so", root / "opt" / "lib" / "tolk" / "tolk-page.so" },
        { "under its own folder", unpacked, root / "unpacked" / "lib" / "tolk" / "tolk-page.so",
            root / "unpacked" / "lib" / "tolk" / "tolk-page.so" },
        { "none yet", first, {}, root / "first" / "lib" / "tolk" / "tolk-page.so" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_file(c.app, "#!/bin/sh\necho old\n");
        fs::permissions(c.app, fs::perms::owner_all);
        // The old extension is what marks the place: with one in opt/lib/tolk the new one goes
        // there, and with none anywhere it goes under the program's folder.
        if (!c.old_extension.empty())
            test::write_file(c.old_extension, "old extension");
        auto run = test::run_invoke(home, { CHECK_STABLE, INSTALL }, options({ { "TOLK_UPDATE_EXECUTABLE", c.app.string() } }));
        ASSERT_FALSE(run.lines.empty()) << run.err;
        EXPECT_EQ(run.lines.back(), "relaunched") << run.err;
        EXPECT_EQ(test::read_file(c.expected), "new extension");
        // Asked after the install, the lookup has to name the folder the install wrote to; if the
        // two disagreed, the program would miss its new extension.
        EXPECT_EQ(update::page_extension_dir(c.app.parent_path()), c.expected.parent_path());
    }
    EXPECT_FALSE(fs::exists(root / "opt" / "bin" / "lib")) << "one extension only, where it is loaded from";
}
