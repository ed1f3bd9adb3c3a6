// The browser engine's status, and the pinned build's download against a
// loopback archive server (tests/fixtures/loopback_feed.py) on a scratch HOME.
#include "browser/chromium.h"
#include "command/emit.h"
#include "rt/async.h"
#include "rt/child.h"
#include "support/invoke.h"
#include "support/loopback.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <thread>
#include <filesystem>
#include <fstream>
#include <mutex>

using namespace tolk;
using namespace tolk::browser;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace cs = tolk::browser::chromium::status;

namespace {

// Gives lowercase hex, high half of the byte first, so a byte of 10 becomes "0a". SHA-256 fills 32
// bytes of the buffer and yields 64 characters.
std::string sha256_hex(std::string const& bytes)
{
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_Digest(bytes.data(), bytes.size(), sum, &length, EVP_sha256(), nullptr);
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        out += "0123456789abcdef"[sum[i] >> 4];
        out += "0123456789abcdef"[sum[i] & 15];
    }
    return out;
}

// SetUp builds the tree under this name and serve packs it, so it is the one top directory inside
// the archive.
std::string top_dir()
{
    return "cef_binary_" + std::string(chromium::BUILD_NAME) + "_" + std::string(chromium::PLATFORM) + "_minimal";
}

// Every event, for waiting on the status the download reaches.
struct Events {
    // Guards statuses, because a spawned run may report from another thread while the test waits.
    // The tests read statuses without it only after the download or run has ended.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> statuses;

    // The sink is global and captures this, so the destructor has to replace it with an empty one
    // before the object goes.
    Events()
    {
        command::set_event_sink([this](std::string_view name, std::string const& payload) {
            if (name != "chromium_status")
                return;
            std::lock_guard lock(mutex);
            statuses.push_back(payload);
            changed.notify_all();
        });
    }
    ~Events() { command::set_event_sink({}); }

    // rfind with position 0 tests for a prefix. The prefixes leave the JSON object open, so a
    // failed status matches whatever its message is.
    std::size_t count_starting(std::string_view prefix)
    {
        std::lock_guard lock(mutex);
        return std::size_t(std::count_if(statuses.begin(), statuses.end(),
            [&](std::string const& s) { return s.rfind(prefix, 0) == 0; }));
    }
    // A deadline against a hang, far beyond what a loaded machine needs.
    bool wait_for(std::string_view prefix, std::size_t times)
    {
        // times is a total since the fixture was built, not a number of new events, so a status
        // that arrived before the call counts as well. The predicate counts for itself because
        // count_starting would lock the mutex that is already held here.
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 60s, [&] {
            return std::size_t(std::count_if(statuses.begin(), statuses.end(),
                       [&](std::string const& s) { return s.rfind(prefix, 0) == 0; }))
                >= times;
        });
    }
};

class Chromium : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A failed ASSERT in SetUp keeps the test body from running without a server.
        ASSERT_TRUE(feed.running());
        // The install directory lies under HOME, so this keeps downloads and removals inside the
        // scratch directory.
        setenv("HOME", home.path().c_str(), 1);
        fs::create_directories(home.path() / "build" / top_dir() / "Release" / "locales");
        // The files under Release add up to 3000 + 3 = 3003 bytes, which is the size the ready
        // status must report. The README outside Release would change that sum if it were
        // installed.
        test::write_file(home.path() / "build" / top_dir() / "Release" / "libcef.so", std::string(3000, 'c'));
        test::write_file(home.path() / "build" / top_dir() / "Release" / "locales" / "en.pak", "pak");
        test::write_file(home.path() / "build" / top_dir() / "README.txt", "not extracted");
    }

    // Packs the scratch build tree (or `bytes` as they are) as the served archive.
    void serve(std::optional<std::string> bytes = std::nullopt)
    {
        fs::path archive = home.path() / "archive.tar.bz2";
        if (!bytes) {
            // With -C the entries begin at the top directory instead of at the scratch path.
            auto tar = rt::block_on(rt::proc::output({ .program = "/usr/bin/tar",
                .args = { "-cjf", archive.string(), "-C", (home.path() / "build").string(), top_dir() } }));
            // A failed ASSERT returns from serve only; the calling test goes on.
            ASSERT_TRUE(tar && tar->status.success());
            bytes = test::read_file(archive);
        }
        // The server maps the path as it stands: "%2B" is part of the name.
        auto url = chromium::archive_url("");
        // With an empty host the address is a slash and the file name. The slash must go, because
        // joining an absolute path would discard feed.dir().
        test::write_file(feed.dir() / url.substr(1), *bytes);
        served = *bytes;
        // Leaves host, digest and size matching the served bytes, so a test that wants a mismatch
        // has to call settings after serve.
        settings(feed.base(), sha256_hex(served), served.size());
    }
    // Tests change these variables between attempts in one process, so the values must be read
    // anew for an attempt and not kept from the first one. An empty host stands for a build
    // without one.
    void settings(std::string const& host, std::string const& sha, std::uint64_t size)
    {
        setenv("TOLK_CHROMIUM_HOST", host.c_str(), 1);
        setenv("TOLK_CHROMIUM_SHA256", sha.c_str(), 1);
        setenv("TOLK_CHROMIUM_SIZE", std::to_string(size).c_str(), 1);
    }
    fs::path cef() const { return home.path() / ".tolk" / "cef"; }
    // Where the archive lies while it is being fetched; a failed attempt must not leave it there.
    fs::path part() const { return cef() / (chromium::archive_name() + ".part"); }

    // Members are destroyed in reverse order, so events takes its sink out before the server and
    // the scratch directory go.
    test::TempHome home;
    test::LoopbackFeed feed;
    Events events;
    std::string served;
};

} // namespace

TEST(ChromiumStatus, WireFormAndReasons)
{
    struct Case {
        char const* name;
        chromium::ChromiumStatus status;
        std::string json;
        std::string reason;
    };
    // A total of 0 must give 0% and not a division by zero. 1000 of 3000 is 33.3 and shows as 33%.
    Case const cases[] = {
        { "absent", cs::Absent {}, R"({"state":"absent"})",
            "Chromium isn't downloaded. Download it from Settings › Integrations." },
        { "downloading, no total", cs::Downloading { 5, 0 }, R"({"state":"downloading","received":5,"total":0})",
            "Chromium is still downloading (0%)" },
        { "downloading, rounded down", cs::Downloading { 1000, 3000 },
            R"({"state":"downloading","received":1000,"total":3000})", "Chromium is still downloading (33%)" },
        { "extracting", cs::Extracting {}, R"({"state":"extracting"})", "Chromium is still downloading (unpacking)" },
        { "ready", cs::Ready { "2.50.6", 7, "WebKitGTK" }, R"({"state":"ready","version":"2.50.6","sizeBytes":7,"engine":"WebKitGTK"})",
            "Chromium could not start" },
        { "failed", cs::Failed { "boom" }, R"({"state":"failed","message":"boom"})",
            "Chromium could not be downloaded: boom. Retry it from Settings." },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(json::encode(c.status), c.json);
        EXPECT_EQ(chromium::not_ready_reason(c.status), c.reason);
    }
    // Holds only while no status has been stored in this process, so this check has to run before
    // the tests that start the engine or download.
    EXPECT_EQ(json::encode(chromium::current()), R"({"state":"absent"})"); // nothing stored yet
}

TEST(ChromiumStatus, ArchiveAddressEscapesThePlus)
{
    EXPECT_EQ(chromium::archive_url("https://h.example"),
        "https://h.example/cef_binary_151.3.24%2Bg2384915%2Bchromium-151.0.7922.174_linux64_minimal.tar.bz2");
}

TEST(ChromiumStatus, DirectorySizeCountsEachDirectoryOnceAndSurvivesCycles)
{
    test::TempHome scratch;
    fs::path d = scratch.path() / "tree";
    fs::create_directories(d / "a");
    test::write_file(d / "a" / "ten", "0123456789");
    test::write_file(d / "five", "01234");
    // The link's ".." is resolved from inside a, so it leads back to the tree itself.
    fs::create_directory_symlink("..", d / "a" / "up");     // a cycle
    fs::create_directory_symlink(d / "a", d / "again");     // the same directory twice
    fs::create_symlink(d / "five", d / "five-link");         // file links count their target
    fs::create_symlink(d / "nowhere", d / "dangling");       // unreadable: 0
    // 10 for "ten", 5 for "five" and 5 more for the link to it make 20. The directory a is reached
    // both directly and through "again" but adds its 10 bytes once, and the cycle and the dangling
    // link add nothing.
    EXPECT_EQ(chromium::dir_size(d), 20u);
    EXPECT_EQ(chromium::dir_size(d / "missing"), 0u);
}

TEST(ChromiumStatus, TheEngineIsReadyFromTheStart)
{
    chromium::start();
    auto s = chromium::current();
    // Has to stop the test here, since std::get throws when the variant holds another state.
    ASSERT_TRUE(std::holds_alternative<cs::Ready>(s));
    auto const& ready = std::get<cs::Ready>(s);
    EXPECT_FALSE(ready.version.empty());
    EXPECT_EQ(ready.version.substr(0, 2), "2."); // WebKitGTK 2.x
    EXPECT_GT(ready.sizeBytes, 10u << 20);        // its libraries are tens of megabytes
}

TEST_F(Chromium, DownloadInstallsTheBuildAndSweepsTheRest)
{
    serve();
    // An older version, a stray file and a link to a directory are three kinds of leftover that
    // the sweep must handle.
    fs::create_directories(cef() / "150.0.1" / "old");
    test::write_file(cef() / "stray.txt", "x");
    fs::create_directories(home.path() / "elsewhere");
    test::write_file(home.path() / "elsewhere" / "keep", "keep");
    fs::create_directory_symlink(home.path() / "elsewhere", cef() / "link-out");

    auto done = rt::block_on(chromium::download());
    ASSERT_TRUE(done) << done.error().chain();
    std::vector<std::string> left;
    for (auto const& e : fs::directory_iterator(cef()))
        left.push_back(e.path().filename().string());
    // The single name also shows that the partial archive was deleted.
    EXPECT_EQ(left, std::vector<std::string> { "151.3.24" });
    EXPECT_TRUE(fs::is_regular_file(cef() / "151.3.24" / "libcef.so"));
    EXPECT_TRUE(fs::is_regular_file(cef() / "151.3.24" / "locales" / "en.pak"));
    EXPECT_TRUE(fs::exists(home.path() / "elsewhere" / "keep")); // the link went, not its target
    EXPECT_EQ(chromium::installed_framework(), cef() / "151.3.24");
    std::string size = std::to_string(served.size());
    // The whole sequence is compared, so an extra or repeated event fails the test too. The total
    // comes from the configured size, and 3003 counts the library and the locale file without the
    // README.
    EXPECT_EQ(events.statuses, (std::vector<std::string> {
        R"({"state":"downloading","received":0,"total":)" + size + "}",
        R"({"state":"extracting"})",
        R"({"state":"ready","version":"151.3.24","sizeBytes":3003,"engine":"Chromium"})",
    }));
}

TEST_F(Chromium, AFailedAttemptSaysWhyAndLeavesNoDownloadBehind)
{
    serve();
    std::string good_sha = sha256_hex(served);
    // Right digest, wrong format: tar refuses it.
    std::string junk(1000, 'j');
    // arrange runs just before its own attempt and not when the table is built, because the cases
    // share the environment variables and the served file.
    struct Case {
        char const* name;
        std::function<void()> arrange;
        std::string message;
    };
    // The junk case replaces both the archive on the server and served, so it must stay last. The
    // messages are built up front from the size of the good archive.
    std::vector<Case> cases = {
        { "another digest", [&] { settings(feed.base(), std::string(64, '0'), served.size()); },
            "the download does not match its published checksum" },
        { "one byte short of the size", [&] { settings(feed.base(), good_sha, served.size() + 1); },
            "downloaded " + std::to_string(served.size()) + " bytes where " + std::to_string(served.size() + 1)
                + " were expected" },
        { "not found", [&] { settings(feed.base() + "/status/404", good_sha, served.size()); },
            "download failed with status 404 Not Found" },
        { "no host in this build", [&] { settings("", good_sha, served.size()); },
            "no archive host is set in this build" },
        { "not an archive", [&] { serve(junk); },
            "could not unpack the archive: bzip2: (stdin) is not a bzip2 file.\n/usr/bin/tar: Child returned status 2\n"
            "/usr/bin/tar: Error is not recoverable: exiting now" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        // This is a single attempt with no retries, driven to its end on this thread, so there are
        // no events to wait for.
        auto done = rt::block_on(chromium::download());
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().text(), c.message);
        EXPECT_FALSE(fs::exists(part()));
        EXPECT_FALSE(chromium::installed_framework());
    }
}

TEST_F(Chromium, AnArchiveWithoutTheLibraryIsRefused)
{
    // The file must go before serve packs the tree. Digest and size then match, so the refusal can
    // only come from what was unpacked.
    fs::remove(home.path() / "build" / top_dir() / "Release" / "libcef.so");
    serve();
    auto done = rt::block_on(chromium::download());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text(), "the archive did not contain the framework");
}

TEST_F(Chromium, ARunRetriesFiveTimesAndAWakeCutsTheWait)
{
    serve();
    // Has to follow serve, which would otherwise point the host back at the good archive.
    settings(feed.base() + "/status/503", sha256_hex(served), served.size());
    // Spawned instead of awaited, so that this thread can watch the failures and wake the run
    // between attempts.
    rt::spawn(chromium::run(), "test run");
    for (std::size_t failures = 1; failures <= 5; ++failures) {
        // The count is cumulative: round 3 waits until three failures have been reported in all.
        ASSERT_TRUE(events.wait_for(R"({"state":"failed")", failures)) << failures;
        if (failures == 2) {
            // Between attempts the run still counts as downloading.
            EXPECT_TRUE(chromium::running());
            auto refused = rt::block_on(chromium::remove());
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error().text(), "Chromium is still downloading");
        }
        // A second start only wakes the run waiting out its ladder.
        if (failures < 5)
            rt::block_on(chromium::run());
    }
    // The last failure can be reported before the run has finished, so this polls for up to 600
    // times 100 ms, or 60 seconds.
    for (int i = 0; i < 600 && chromium::running(); ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(chromium::running());
    // Five downloading events for five attempts: the calls made to wake the run started none of
    // their own.
    EXPECT_EQ(events.count_starting(R"({"state":"downloading")"), 5u);
    EXPECT_EQ(events.statuses.back(),
        R"({"state":"failed","message":"download failed with status 503 Service Unavailable"})");
}

TEST_F(Chromium, ARunEndsAtOnceOnAFailureNoAttemptCouldMend)
{
    // 2026-12: a checksum mismatch was downloaded in full five times, and a
    // build without an archive host waited out the whole ladder (about 13
    // minutes) with the removal refused meanwhile.
    serve();
    std::string good_sha = sha256_hex(served);
    struct Case {
        char const* name;
        std::function<void()> arrange;
        std::string message;
    };
    // The last case deletes the library from the build tree and nothing puts it back, so cases
    // that need a whole archive must come before it.
    std::vector<Case> cases = {
        { "another digest", [&] { settings(feed.base(), std::string(64, '0'), served.size()); },
            "the download does not match its published checksum" },
        { "no host in this build", [&] { settings("", good_sha, served.size()); },
            "no archive host is set in this build" },
        { "no library in the archive",
            [&] {
                fs::remove(home.path() / "build" / top_dir() / "Release" / "libcef.so");
                serve();
            },
            "the archive did not contain the framework" },
    };
    std::string const failed = R"({"state":"failed")";
    std::string const downloading = R"({"state":"downloading")";
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        // The event log grows across the cases, so both counts are taken before the run starts and
        // the checks below look at the increase.
        std::size_t attempts = events.count_starting(downloading);
        std::size_t failures = events.count_starting(failed);
        rt::spawn(chromium::run(), "test run");
        ASSERT_TRUE(events.wait_for(failed, failures + 1));
        for (int i = 0; i < 600 && chromium::running(); ++i)
            std::this_thread::sleep_for(100ms);
        ASSERT_FALSE(chromium::running());
        // An increase of exactly one shows there was no second attempt. The case without a host
        // also reports downloading before it fails.
        EXPECT_EQ(events.count_starting(downloading), attempts + 1);
        EXPECT_EQ(events.statuses.back(), R"({"state":"failed","message":")" + c.message + R"("})");
        // Removal is refused while a run is active, so success here shows that the failed run no
        // longer holds it back.
        EXPECT_TRUE(rt::block_on(chromium::remove()));
    }
}

TEST_F(Chromium, RemovalDeletesTheBuildOrALinkToIt)
{
    serve();
    ASSERT_TRUE(rt::block_on(chromium::download()));
    // Only the version directory goes; the directory around it stays. The status falls back to the
    // system engine instead of absent.
    ASSERT_TRUE(rt::block_on(chromium::remove()));
    EXPECT_FALSE(fs::exists(cef() / "151.3.24"));
    EXPECT_TRUE(fs::exists(cef()));
    // Pages still render in WebKitGTK.
    EXPECT_TRUE(events.statuses.back().rfind(R"({"state":"ready","version":"2.)", 0) == 0) << events.statuses.back();

    // Nothing installed: still a success.
    ASSERT_TRUE(rt::block_on(chromium::remove()));

    fs::create_directories(home.path() / "mine");
    test::write_file(home.path() / "mine" / "libcef.so", "x");
    // The version directory may itself be a link to a build kept elsewhere. Removal must take the
    // link and leave the files behind it.
    fs::create_directory_symlink(home.path() / "mine", cef() / "151.3.24");
    ASSERT_TRUE(rt::block_on(chromium::remove()));
    // symlink_status looks at the link itself. A plain exists would follow it and miss a link left
    // dangling.
    EXPECT_FALSE(fs::exists(fs::symlink_status(cef() / "151.3.24")));
    EXPECT_TRUE(fs::exists(home.path() / "mine" / "libcef.so"));

    // Nothing in these tests undoes this mark, so it comes last. The refusal applies even though
    // no build is installed at this point.
    chromium::mark_loaded();
    auto refused = rt::block_on(chromium::remove());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "Chromium is in use. Quit and reopen Tolk, then remove it.");
}

TEST(ChromiumCommands, ReadyAndDownloadThroughTheDriver)
{
    test::TempHome home;
    // The empty host makes the download that the second command starts fail without touching the
    // network.
    auto out = test::run_invoke(home, {
        R"({"cmd":"chromium_status","args":{}})",
        R"({"cmd":"chromium_download","args":{}})",
    }, { .env = { { "TOLK_CHROMIUM_HOST", "" } } });
    // Stops before the replies are indexed if the driver gave fewer than two, and prints its error
    // output.
    ASSERT_EQ(out.replies.size(), 2u) << out.err;
    EXPECT_EQ(out.replies[0].rfind(R"({"ok":{"state":"ready","version":"2.)", 0), 0u) << out.replies[0];
    EXPECT_EQ(out.replies[1], R"({"ok":null})"); // at once; the run reports by events
}
