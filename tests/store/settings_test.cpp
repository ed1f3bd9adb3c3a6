/*
 * Checks how the settings file is read, changed and guarded, first by calling the store directly
 * and then by sending commands to the tolk-invoke program. The direct tests share a fixture that
 * points HOME at a scratch folder and clears the variable that turns analytics off. A missing file
 * gives the defaults, with analytics on, while one that cannot be read or parsed gives a fallback
 * with analytics off and a line on stderr. Updates read, change and rewrite the whole record as
 * one step, so edits made at the same time do not undo each other. Reads leave the file as it is.
 */
#include "store/settings.h"
#include "rt/async.h"
#include "store/home.h"
#include "support/invoke.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

using namespace tolk;
using namespace tolk::store;
namespace fs = std::filesystem;

namespace {

// Points HOME at a scratch directory for one test.
class SettingsFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The value is copied into a string because the pointer from getenv() may no longer hold
        // once setenv() changes the variable.
        old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
        setenv("HOME", home.path().c_str(), 1);
        // A machine that runs the tests with this variable set would have analytics locked off,
        // and the checks for the default would fail.
        unsetenv("TOLK_NO_ANALYTICS");
        // This comes after HOME is changed, so that a folder found under the earlier HOME is not
        // used for the test.
        store::forget_home_app_dir_for_tests();
        fs::create_directories(home.tolk());
    }
    void TearDown() override
    {
        setenv("HOME", old_home.c_str(), 1);
        unsetenv("TOLK_NO_ANALYTICS");
        store::forget_home_app_dir_for_tests();
    }
    fs::path file() const { return home.tolk() / "settings.json"; }
    void write(std::string const& text) { test::write_file(file(), text); }
    std::string contents() const { return test::read_file(file()); }

    // The scratch home is built before SetUp() and outlives TearDown(), so HOME is already back at
    // its old value when this object goes away.
    test::TempHome home;
    std::string old_home;
};

// The defaults as an update writes them: all keys present, null for what is not set, two spaces of
// indent and no line feed at the end.
constexpr char const* DEFAULT_FILE = R"({
  "analyticsEnabled": true,
  "installId": null,
  "linearAccount": null,
  "transcription": {
    "model": null,
    "device": null,
    "muteWhileRecording": true
  }
})";

} // namespace

// The table separates three results: defaults for what is absent, the file's own values, and the
// fallback for text that does not parse. The fallback is taken as a whole, so a file with one bad
// field loses its good ones too.
TEST_F(SettingsFile, ReadsDefaultsFallbackOrTheFile)
{
    struct Case {
        char const* name;
        char const* text; // null: no file
        // The sign that tells defaults from fallback: with nothing set it is true by default and
        // false after a parse failure. Mute is true in both.
        bool analytics;
        bool mute;
        // Null is accepted for installId but not for analyticsEnabled or transcription. An array
        // gives the fields by position, so [false] sets analyticsEnabled, and a fifth element is
        // an error.
        bool complains; // a "[settings read err] could not parse" line
    } const cases[] = {
        { "no file", nullptr, true, true, false },
        { "empty file", "", true, true, false },
        { "white space", "  \n\t\n", true, true, false },
        { "empty object", "{}", true, true, false },
        { "empty array", "[]", true, true, false },
        { "array of one false", "[false]", false, true, false },
        { "no transcription", R"({"analyticsEnabled":false})", false, true, false },
        { "transcription without mute", R"({"transcription":{"model":"base"}})", true, true, false },
        { "unknown key", R"({"theme":"dark","transcription":{"muteWhileRecording":false,"x":1}})", true, false, false },
        { "install id null", R"({"installId":null})", true, true, false },
        { "duplicate key", R"({"analyticsEnabled":true,"analyticsEnabled":true})", false, true, true },
        { "null analytics", R"({"analyticsEnabled":null})", false, true, true },
        { "null transcription", R"({"transcription":null})", false, true, true },
        { "account without org", R"({"linearAccount":{"tracker":"linear","userId":"u","userName":"n"}})", false, true, true },
        { "null file", "null", false, true, true },
        { "text after the object", "{} x", false, true, true },
        { "array too long", "[true,null,null,{},1]", false, true, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Removed for each case, so "no file" really has none and a text from the case before
        // cannot be read by mistake.
        fs::remove(file());
        if (c.text)
            write(c.text);
        ::testing::internal::CaptureStderr();
        AppSettings s = rt::block_on(settings::read());
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(s.analyticsEnabled, c.analytics);
        EXPECT_EQ(s.transcription.muteWhileRecording, c.mute);
        if (c.complains) {
            // Searching backwards from position 0 can match only at the start, so this asks
            // whether stderr begins with the message. The parser's own reason follows and is not
            // fixed here.
            EXPECT_EQ(err.rfind("[settings read err] could not parse " + file().string() + ": ", 0), 0u) << err;
            EXPECT_FALSE(s.installId || s.linearAccount || s.transcription.model || s.transcription.device);
        } else {
            // An unknown key or a missing one must pass without a word; only text that does not
            // parse is reported.
            EXPECT_EQ(err, "");
        }
        // A read never creates or repairs the file.
        EXPECT_EQ(fs::exists(file()), c.text != nullptr);
    }
}

TEST_F(SettingsFile, DuplicateKeyNamesItInTheMessage)
{
    write(R"({"analyticsEnabled":true,"analyticsEnabled":false})");
    // Unlike read(), read_from() hands the error back instead of printing it and using the
    // fallback, so the message can be checked in full.
    auto r = rt::block_on(settings::read_from(home.tolk()));
    ASSERT_FALSE(r);
    // The outer message names the file; chain() adds the cause after a colon. The column is the
    // closing quote of the repeated key: the second key starts at column 26 and is 18 characters
    // long with its quotes, so it ends at 43.
    EXPECT_EQ(r.error().text(), "could not parse " + file().string());
    EXPECT_EQ(r.error().chain(), "could not parse " + file().string()
            + ": duplicate field `analyticsEnabled` at line 1 column 43");
}

TEST_F(SettingsFile, UpdateRewritesTheWholeRecordPretty)
{
    // The file lacks two of the known keys and has one unknown. The rewrite fills in
    // analyticsEnabled and transcription from the defaults, keeps the id and the account, and
    // drops "junk".
    write(R"({"installId":"abc","linearAccount":{"tracker":"linear","userId":"u1","userName":"Ann","orgName":"Acme"},"junk":[1]})");
    // The quotes in the device name have to come out escaped, or the file would not parse at the
    // next read.
    auto r = rt::block_on(settings::update([](AppSettings& s) { s.transcription.device = "USB \"Mic\""; }));
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(contents(), R"({
  "analyticsEnabled": true,
  "installId": "abc",
  "linearAccount": {
    "tracker": "linear",
    "userId": "u1",
    "userName": "Ann",
    "orgName": "Acme"
  },
  "transcription": {
    "model": null,
    "device": "USB \"Mic\"",
    "muteWhileRecording": true
  }
})");
    EXPECT_FALSE(fs::exists(home.tolk() / "settings.json.tmp"));
}

// An update starts from what a read gives. For a damaged file that is the fallback, so the old
// install id is lost, and analytics is now stored as off although the change did not touch it.
TEST_F(SettingsFile, UpdateOfADamagedFileWritesFallbackPlusTheChange)
{
    write(R"({"installId":"keep?","analyticsEnabled":null})");
    ::testing::internal::CaptureStderr();
    auto r = rt::block_on(settings::update([](AppSettings& s) { s.transcription.muteWhileRecording = false; }));
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_NE(err.find("[settings read err] could not parse "), std::string::npos);
    std::string want = DEFAULT_FILE;
    // The lengths are those of the replaced texts: 18 characters of quoted key, a colon, a space
    // and "true" make 24. The mute key is 20 with its quotes, which makes 26.
    want.replace(want.find("\"analyticsEnabled\": true"), 24, "\"analyticsEnabled\": false");
    want.replace(want.find("\"muteWhileRecording\": true"), 26, "\"muteWhileRecording\": false");
    EXPECT_EQ(contents(), want);
}

// A file that cannot be opened is treated differently from one that does not parse. A read still
// gives the fallback, but an update must fail, since writing would replace something whose content
// was never seen.
TEST_F(SettingsFile, UnreadableFileFailsUpdateAndWritesNothing)
{
    fs::create_directory(file()); // a directory where the file should be
    ::testing::internal::CaptureStderr();
    AppSettings s = rt::block_on(settings::read());
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(s.analyticsEnabled);
    EXPECT_EQ(err.rfind("[settings read err] could not open " + file().string(), 0), 0u) << err;

    auto r = rt::block_on(settings::update([](AppSettings& s) { s.analyticsEnabled = true; }));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "could not open " + file().string() + ": " + file().string() + " is not a regular file");
    EXPECT_TRUE(fs::is_directory(file()));
    EXPECT_FALSE(fs::exists(home.tolk() / "settings.json.tmp"));

    ::testing::internal::CaptureStderr();
    // With no record that can be read or written there is no id to give, so the answer is empty.
    EXPECT_FALSE(rt::block_on(settings::ensure_install_id()));
    ::testing::internal::GetCapturedStderr();
}

TEST_F(SettingsFile, ConcurrentEditsLoseNothing)
{
    // 32 counter increments and 32 analytics flips race; every increment
    // must land, which only holds if no read-modify-write interleaves.
    constexpr int WRITERS = 32;
    // The lambda captures nothing, which matters for a coroutine: captures live in the lambda
    // object and not in the coroutine's frame. WRITERS is a constant and needs no capture.
    auto body = []() -> rt::Task<void> {
        std::vector<rt::JoinHandle<Result<AppSettings>>> tasks;
        for (int i = 0; i < WRITERS; ++i) {
            tasks.push_back(rt::spawn_join(settings::update([](AppSettings& s) {
                // The model field serves as a counter held as text, starting at 0 when unset. Each
                // step depends on the value before it, so one lost write leaves the total below
                // 32.
                int n = s.transcription.model ? std::stoi(*s.transcription.model) : 0;
                s.transcription.model = std::to_string(n + 1);
            })));
            // The loop variable is captured by value because the edit may run after the loop has
            // moved on.
            tasks.push_back(rt::spawn_join(settings::update([i](AppSettings& s) { s.analyticsEnabled = i % 2; })));
        }
        // All tasks are joined before the file is read, so no write is still under way when the
        // total is checked.
        for (auto& t : tasks) {
            auto r = co_await t.join();
            EXPECT_TRUE(r) << r.error().chain();
        }
    };
    rt::block_on(body());
    AppSettings s = rt::block_on(settings::read());
    // Only the counter has a certain result. Which of the flips comes last is not fixed, so
    // analyticsEnabled is not checked.
    EXPECT_EQ(s.transcription.model, std::to_string(WRITERS));
}

TEST_F(SettingsFile, InstallIdIsMadeOnceAndOnlyWhileAnalyticsIsOn)
{
    auto body = []() -> rt::Task<std::vector<std::optional<std::string>>> {
        std::vector<rt::JoinHandle<std::optional<std::string>>> tasks;
        // Sixteen calls start with no settings file. If looking for an id and storing a new one
        // were separate steps, several callers could each make their own.
        for (int i = 0; i < 16; ++i)
            tasks.push_back(rt::spawn_join(settings::ensure_install_id()));
        std::vector<std::optional<std::string>> ids;
        for (auto& t : tasks)
            ids.push_back(co_await t.join());
        co_return ids;
    };
    auto ids = rt::block_on(body());
    ASSERT_TRUE(ids[0]);
    EXPECT_EQ(ids[0]->size(), 36u);
    // In the text form of a UUID the version digit is at index 14, after 8 digits, a dash, 4
    // digits and another dash. A '4' there marks a random one.
    EXPECT_EQ((*ids[0])[14], '4');
    for (auto const& id : ids)
        EXPECT_EQ(id, ids[0]);
    // The id given to the callers must also be the one stored, or the next start would make
    // another.
    EXPECT_EQ(rt::block_on(settings::read()).installId, ids[0]);

    // An existing id comes back unchanged, whatever its form.
    write(R"({"installId":""})");
    EXPECT_EQ(rt::block_on(settings::ensure_install_id()), std::optional<std::string>(""));

    // Analytics off: none, and nothing written.
    write(R"({"analyticsEnabled":false,"installId":"kept"})");
    // The stored id is held back while analytics is off, though it stays in the file. The
    // unchanged compact text below shows that nothing was rewritten.
    EXPECT_FALSE(rt::block_on(settings::ensure_install_id()));
    EXPECT_EQ(contents(), R"({"analyticsEnabled":false,"installId":"kept"})");

    // A damaged file is left alone.
    write("{");
    ::testing::internal::CaptureStderr();
    // A damaged file reads as analytics off, so no id is made. Making one would rewrite the file
    // and destroy what it held.
    EXPECT_FALSE(rt::block_on(settings::ensure_install_id()));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("[settings read err] "), std::string::npos);
    EXPECT_EQ(contents(), "{");
}

TEST_F(SettingsFile, EnvironmentLocksAnalyticsOffWithoutReadingTheFile)
{
    write("{"); // damaged: reading it would print a line
    setenv("TOLK_NO_ANALYTICS", "", 1);
    ::testing::internal::CaptureStderr();
    SettingsView v = rt::block_on(settings::get_settings(AnalyticsService::None));
    // Silence is the proof here: a read of the damaged file would have printed a parse error.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(v.analyticsEnabled);
    EXPECT_TRUE(v.analyticsLocked);
    // The locked flag is apart from the enabled one, so a caller can tell a choice of the user
    // from one the environment forces. The available flag is false because the service passed in
    // is None.
    EXPECT_EQ(json::encode(v), R"({"analyticsEnabled":false,"analyticsLocked":true,"analyticsAvailable":false})");
}

namespace {

// These runs name no analytics service, whatever the build names.
test::InvokeOptions no_service()
{
    test::InvokeOptions o;
    o.env = { { "TOLK_ANALYTICS_HOST", "" } };
    return o;
}

test::InvokeOptions parallel()
{
    test::InvokeOptions o = no_service();
    o.flags = { "--parallel" };
    return o;
}

// Built on no_service(), so both variables reach the program and analyticsAvailable stays false in
// the replies.
test::InvokeOptions no_analytics()
{
    test::InvokeOptions o = no_service();
    o.env.push_back({ "TOLK_NO_ANALYTICS", "" });
    return o;
}

} // namespace

// This has to be a macro: GTEST_SKIP() returns from the function it stands in, and from a helper
// it would leave the helper while the test went on.
#define REQUIRE_INVOKE()                                            \
    if (!fs::exists(test::invoke_path()))                           \
    GTEST_SKIP() << "tolk-invoke is not built: " << test::invoke_path()

TEST(SettingsInvoke, SettingsCommands)
{
    REQUIRE_INVOKE();
    test::TempHome home;
    // Many concurrent reads of an empty home: the defaults, and no file made.
    std::vector<std::string> reads(24, R"({"cmd":"get_settings","args":{}})");
    auto run = test::run_invoke(home, reads, parallel());
    ASSERT_EQ(run.replies.size(), reads.size()) << run.err;
    for (auto const& r : run.replies)
        EXPECT_EQ(r, R"({"ok":{"analyticsEnabled":true,"analyticsLocked":false,"analyticsAvailable":false}})");
    EXPECT_FALSE(fs::exists(home.tolk() / "settings.json"));

    // 32 concurrent writes: every one answers, the file stays whole.
    std::vector<std::string> writes;
    // Even rounds turn analytics off and odd ones on. They run in parallel, so the value that ends
    // up stored is not known, and the checks look only at how the replies and the file begin.
    for (int i = 0; i < 32; ++i)
        writes.push_back(std::string(R"({"cmd":"set_analytics_enabled","args":{"enabled":)") + (i % 2 ? "true" : "false") + "}}");
    run = test::run_invoke(home, writes, parallel());
    ASSERT_EQ(run.replies.size(), writes.size()) << run.err;
    for (auto const& r : run.replies)
        EXPECT_TRUE(r.starts_with(R"({"ok":{"analyticsEnabled":)")) << r;
    std::string text = test::read_file(home.tolk() / "settings.json");
    EXPECT_TRUE(text.starts_with("{\n  \"analyticsEnabled\": ")) << text;

    // The second command lacks its argument. It must get an error of its own without spoiling the
    // reply to the first or the stored choice.
    run = test::run_invoke(home, { R"({"cmd":"set_analytics_enabled","args":{"enabled":false}})",
                                     R"({"cmd":"set_analytics_enabled","args":{}})" },
        no_service());
    ASSERT_EQ(run.replies.size(), 2u) << run.err;
    EXPECT_EQ(run.replies[0], R"({"ok":{"analyticsEnabled":false,"analyticsLocked":false,"analyticsAvailable":false}})");
    EXPECT_EQ(run.replies[1],
        R"({"err":"invalid args `enabled` for command `set_analytics_enabled`: command set_analytics_enabled missing required key enabled"})");
    // Half of the parallel writes turned analytics on, and still no install id has been made:
    // changing the setting does not create one.
    EXPECT_NE(test::read_file(home.tolk() / "settings.json").find("\"installId\": null"), std::string::npos);

    // The environment locks analytics off, even set empty; the choice is still stored.
    run = test::run_invoke(home, { R"({"cmd":"set_analytics_enabled","args":{"enabled":true}})",
                                     R"({"cmd":"get_settings","args":{}})" },
        no_analytics());
    ASSERT_EQ(run.replies.size(), 2u) << run.err;
    EXPECT_EQ(run.replies[0], R"({"ok":{"analyticsEnabled":false,"analyticsLocked":true,"analyticsAvailable":false}})");
    EXPECT_EQ(run.replies[1], R"({"ok":{"analyticsEnabled":false,"analyticsLocked":true,"analyticsAvailable":false}})");
    // The replies say off, yet the file says true, so the user's choice takes effect once the
    // variable is gone.
    EXPECT_NE(test::read_file(home.tolk() / "settings.json").find("\"analyticsEnabled\": true"), std::string::npos);
}

TEST(SettingsInvoke, DamagedSettingsReadAsAnalyticsOffAndStayUntilChanged)
{
    REQUIRE_INVOKE();
    test::TempHome home;
    // The closing brace is missing. Though the text says analytics is on, nothing is taken from a
    // file that does not parse whole, and the reply must say off.
    test::write_file(home.tolk() / "settings.json", R"({"analyticsEnabled":true,"installId":"x")");
    auto run = test::run_invoke(home, { R"({"cmd":"get_settings","args":{}})" }, no_service());
    ASSERT_EQ(run.replies.size(), 1u) << run.err;
    EXPECT_EQ(run.replies[0], R"({"ok":{"analyticsEnabled":false,"analyticsLocked":false,"analyticsAvailable":false}})");
    // The program reports the damage on its stderr and still answers the command normally, with
    // "ok" and not "err".
    EXPECT_NE(run.err.find("[settings read err] could not parse " + (home.tolk() / "settings.json").string() + ": "),
        std::string::npos)
        << run.err;
    // The broken text has to survive the read byte for byte, so that its content can still be
    // rescued by hand.
    EXPECT_EQ(test::read_file(home.tolk() / "settings.json"), R"({"analyticsEnabled":true,"installId":"x")");
}
