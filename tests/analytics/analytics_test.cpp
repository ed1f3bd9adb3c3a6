/*
 * Checks usage reporting at two levels: the record builders and the day claims are called in
 * process, while the Capture tests run whole command sessions against a loopback HTTP feed and
 * read back what it received. A run takes its service address and key from the environment, sends
 * its captures to the feed, and the tests parse the feed's posts and the settings file in the
 * temporary home. The last tests crash a helper program on purpose: its failure record must land
 * in the same home, where the next start finds it and sends it.
 */
#include "analytics/analytics.h"
#include "json/nlohmann.h"
#include "rt/child.h"
#include "support/invoke.h"
#include "support/loopback.h"
#include "support/paths.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <set>
#include <thread>

using namespace tolk;
namespace fs = std::filesystem;

namespace {

constexpr char const* KEY = "phc_TestKey0123456789abcdefghijklmnopqrstuvwxyzAB";

// A parse failure is recorded with the offending text and yields a null value, so the calling test
// goes on to its own checks instead of dereferencing an empty result.
nlohmann::json parse(std::string const& text)
{
    auto j = json::Json::parse(text);
    EXPECT_TRUE(j) << text;
    return j ? j->get() : nlohmann::json();
}

// is_debug follows this test's own NDEBUG, so the test and the analytics code must be built in the
// same mode. The object keeps its keys sorted, which the text comparison of a whole capture body
// further down relies on.
nlohmann::json const BASE = {
    { "app_version", TOLK_VERSION },
    { "arch", "x86_64" },
#ifdef NDEBUG
    { "is_debug", false },
#else
    { "is_debug", true },
#endif
    { "os", "linux" },
    { "source", "app" },
};

} // namespace

TEST(Analytics, PropertiesOverlayTheBase)
{
    EXPECT_EQ(analytics::base_properties().get(), BASE);
    struct Case { char const* name; char const* properties; nlohmann::json expected; };
    // The expected overlay starts as a copy of the base: "source" changes from "app" to "cli" and
    // "feature" is added, while the other keys keep their base values.
    nlohmann::json with_source = BASE;
    with_source["source"] = "cli";
    with_source["feature"] = "fork";
    // Properties that are not an object are dropped without an error: the string "fork" and null
    // both leave exactly the base.
    Case const cases[] = {
        { "not an object", R"("fork")", BASE },
        { "null", "null", BASE },
        { "an object, one key replacing the base", R"({"feature":"fork","source":"cli"})", with_source },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(analytics::event_properties(*json::Json::parse(c.properties)).get(), c.expected);
    }
}

TEST(Analytics, CaptureRecordKeysAreSorted)
{
    std::string record = analytics::capture_record("app_started", "id-1", json::Json::object());
    EXPECT_EQ(record.find(R"({"api_key":)"), 0u) << record;
    EXPECT_LT(record.find(R"("distinct_id":"id-1")"), record.find(R"("event":"app_started")"));
    EXPECT_LT(record.find(R"("event":)"), record.find(R"("properties":{"app_version":)"));
}

TEST(Analytics, ADayIsClaimedOncePerDate)
{
    // Claims live in process-wide state, so a claim made by another test in this binary would turn
    // the first expectation false.
    analytics::forget_days_for_tests();
    EXPECT_TRUE(analytics::claim_day("active_day", "2026-12-15"));
    EXPECT_FALSE(analytics::claim_day("active_day", "2026-12-15"));
    EXPECT_TRUE(analytics::claim_day("other", "2026-12-15"));
    // After local midnight, or a time-zone move.
    EXPECT_TRUE(analytics::claim_day("active_day", "2026-12-16"));
    // The 15th was claimed at the start, then the 16th; going back to the 15th counts as new
    // again. So a name is compared with its latest date, not with every date it has had.
    EXPECT_TRUE(analytics::claim_day("active_day", "2026-12-15"));
}

namespace {

// Pairs one feed with one home. Tests call run() first and then look at the feed through events()
// or capture_of(), and at the settings through install_id().
class Capture : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so no test goes on without its feed.
    void SetUp() override { ASSERT_TRUE(feed.running()); }

    // An empty host stands for the feed's own address. The extra variables are appended after the
    // two defaults, and the requests run in whichever home current points to.
    test::InvokeRun run(std::vector<std::string> requests, std::vector<std::pair<std::string, std::string>> extra = {},
        std::string host = "")
    {
        test::InvokeOptions o;
        o.env = { { "TOLK_ANALYTICS_HOST", host.empty() ? feed.base() : host }, { "TOLK_ANALYTICS_KEY", KEY } };
        o.env.insert(o.env.end(), extra.begin(), extra.end());
        return test::run_invoke(*current, requests, o);
    }

    // The recorded captures by event name; every one must be well formed.
    std::multiset<std::string> events()
    {
        // A multiset keeps duplicates, so an event sent twice makes the comparison fail instead of
        // being merged. Each recorded line is JSON whose "body" is again JSON in a string, hence
        // the two parses.
        std::multiset<std::string> names;
        for (auto const& line : feed.posts())
            names.insert(parse(parse(line)["body"].get<std::string>())["event"].get<std::string>());
        return names;
    }

    // Returns the whole post of the first match, with path and headers next to the still unparsed
    // body, or null when no such event arrived. Callers check for null before they index it.
    nlohmann::json capture_of(std::string const& event)
    {
        for (auto const& line : feed.posts()) {
            auto post = parse(line);
            auto body = parse(post["body"].get<std::string>());
            if (body["event"] == event)
                return post;
        }
        return nullptr;
    }

    // Reads the home that current points to, so it must be called while that home still exists. A
    // settings file without an id gives an empty string.
    std::string install_id()
    {
        auto settings = parse(test::read_file(current->tolk() / "settings.json"));
        return settings.value("installId", "");
    }

    test::LoopbackFeed feed;
    test::TempHome home;
    // Lets a test send run() and install_id() to another home for one case. It has to be set back
    // before that home is destroyed.
    test::TempHome const* current = &home;
};

} // namespace

TEST_F(Capture, StartReportsAppStartedAndTheDay)
{
    auto r = run({ R"({"cmd":"track_feature","args":{"feature":"space_created"}})", R"({"cmd":"track_active_day"})" });
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.replies, (std::vector<std::string>(2, R"({"ok":null})")));
    // Start-up claimed the day: the command's "active_day" sends nothing.
    EXPECT_EQ(events(), (std::multiset<std::string> { "active_day", "app_started", "feature_used" })) << r.err;

    auto post = capture_of("app_started");
    ASSERT_FALSE(post.is_null());
    EXPECT_EQ(post["path"], "/i/v0/e/");
    EXPECT_EQ(post["user_agent"], "Tolk/" TOLK_VERSION);
    EXPECT_EQ(post["content_type"], "application/json");
    std::string id = install_id();
    // Without this check an id missing from both the settings and the capture would compare equal
    // below.
    ASSERT_FALSE(id.empty());
    nlohmann::json expected = { { "api_key", KEY }, { "distinct_id", id }, { "event", "app_started" }, { "properties", BASE } };
    // Compares text, not parsed values, so key order and the absence of spaces are part of what is
    // checked.
    EXPECT_EQ(post["body"].get<std::string>(), expected.dump());

    auto feature = parse(capture_of("feature_used")["body"].get<std::string>());
    EXPECT_EQ(feature["properties"]["feature"], "space_created");
}

TEST_F(Capture, OffMeansNothingArrives)
{
    // A null settings pointer means that no settings file is written before the run.
    struct Case { char const* name; std::vector<std::pair<std::string, std::string>> env; char const* settings; };
    Case const cases[] = {
        { "TOLK_NO_ANALYTICS empty", { { "TOLK_NO_ANALYTICS", "" } }, nullptr },
        { "TOLK_NO_ANALYTICS set", { { "TOLK_NO_ANALYTICS", "1" } }, nullptr },
        { "switched off in the settings", {}, R"({"analyticsEnabled":false})" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A new home for each case: an install id or a switch left by an earlier case would
        // otherwise decide the result.
        test::TempHome fresh;
        current = &fresh;
        if (c.settings)
            test::write_file(fresh.tolk() / "settings.json", c.settings);
        auto r = run({ R"({"cmd":"track_feature","args":{"feature":"fork"}})", R"({"cmd":"analytics_identity"})" }, c.env);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.replies, (std::vector<std::string> { R"({"ok":null})", R"({"ok":null})" }));
        // The feed is shared by the cases, so this also catches a post that an earlier case sent
        // late.
        EXPECT_TRUE(feed.posts().empty());
        // No install id was made.
        EXPECT_EQ(fs::exists(fresh.tolk() / "settings.json") ? install_id() : "", "");
        // fresh is destroyed at the end of this pass, and current must not be left pointing at it.
        current = &home;
    }
}

TEST_F(Capture, IdentityForTheFrontEnd)
{
    auto r = run({ R"({"cmd":"analytics_identity"})" }, {}, "");
    ASSERT_EQ(r.replies.size(), 1u) << r.err;
    nlohmann::json person = BASE;
    person["session_count"] = 0;
    // The id is read from the settings after the run, so the reply has to carry the id that was
    // stored, not one made up for the answer.
    nlohmann::json expected = { { "key", KEY }, { "host", feed.base() }, { "distinctId", install_id() },
        { "personProperties", person } };
    auto reply = parse(r.replies[0]);
    EXPECT_EQ(reply["ok"], expected);
    // The parsed comparison above ignores key order; this one fixes "key" as the first member of
    // the reply, ahead of "distinctId", which sorting would put first.
    EXPECT_EQ(r.replies[0].find(R"({"ok":{"key":)"), 0u) << r.replies[0];
}

// Where no service is named the settings' switch can change nothing: the
// view says so, and still carries the stored choice.
TEST_F(Capture, SettingsViewSaysWhetherAServiceIsNamed)
{
    struct Case { char const* name; std::vector<std::pair<std::string, std::string>> env; char const* read; char const* written; };
    Case const cases[] = {
        { "a service named", { { "TOLK_ANALYTICS_HOST", feed.base() } },
            R"({"ok":{"analyticsEnabled":true,"analyticsLocked":false,"analyticsAvailable":true}})",
            R"({"ok":{"analyticsEnabled":false,"analyticsLocked":false,"analyticsAvailable":true}})" },
        { "no service", { { "TOLK_ANALYTICS_HOST", "" } },
            R"({"ok":{"analyticsEnabled":true,"analyticsLocked":false,"analyticsAvailable":false}})",
            R"({"ok":{"analyticsEnabled":false,"analyticsLocked":false,"analyticsAvailable":false}})" },
        { "no service, and locked", { { "TOLK_ANALYTICS_HOST", "" }, { "TOLK_NO_ANALYTICS", "" } },
            R"({"ok":{"analyticsEnabled":false,"analyticsLocked":true,"analyticsAvailable":false}})",
            R"({"ok":{"analyticsEnabled":false,"analyticsLocked":true,"analyticsAvailable":false}})" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempHome fresh;
        // The options are built here because run() replaces an empty host with the feed's address,
        // and the cases without a service need it to stay empty.
        test::InvokeOptions o;
        o.env = c.env;
        auto r = test::run_invoke(fresh,
            { R"({"cmd":"get_settings","args":{}})", R"({"cmd":"set_analytics_enabled","args":{"enabled":false}})" }, o);
        ASSERT_EQ(r.replies.size(), 2u) << r.err;
        EXPECT_EQ(r.replies[0], c.read);
        EXPECT_EQ(r.replies[1], c.written);
    }
}

TEST_F(Capture, ARejectedCaptureIsOneLine)
{
    std::string host = feed.base() + "/reject";
    // No request is needed: start-up alone sends both captures.
    auto r = run({}, {}, host);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string line = "[analytics err] 400 Bad Request from " + host + "/i/v0/e/\n";
    // app_started and active_day: one line each.
    auto first = r.err.find(line);
    // Must stop the test on failure: npos + 1 wraps to 0, and the second search would start from
    // the beginning.
    ASSERT_NE(first, std::string::npos) << r.err;
    EXPECT_NE(r.err.find(line, first + 1), std::string::npos) << r.err;
}

TEST_F(Capture, ACrashIsReportedByTheNextStart)
{
    struct Case { char const* how; char const* location; };
    for (Case c : { Case { "terminate", "std::terminate" }, Case { "segv", "SIGSEGV" } }) {
        SCOPED_TRACE(c.how);
        // The helper gets the same HOME that run() uses below, so its failure record lies where
        // the next start looks for it.
        auto crash = rt::block_on(rt::proc::output({ .program = tolk::test::fixtures_dir() + "/crash_now", .args = { c.how },
            .env_set = { { "HOME", home.path().string() } } }));
        ASSERT_TRUE(crash);
        EXPECT_FALSE(crash->status.success());
        ASSERT_TRUE(fs::exists(home.tolk() / "last-failure.json"));

        // capture_of returns the first match. With the old posts kept, the "segv" pass would find
        // the earlier report and read "std::terminate" where it expects "SIGSEGV".
        fs::remove(feed.dir() / "posts.jsonl");
        auto r = run({});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        auto post = capture_of("error");
        ASSERT_FALSE(post.is_null()) << r.err;
        auto properties = parse(post["body"].get<std::string>())["properties"];
        EXPECT_EQ(properties["kind"], "panic");
        EXPECT_EQ(properties["location"], c.location);
        // On Linux a main thread is named after its program's file unless something renames it.
        EXPECT_EQ(properties["thread"], "crash_now");
        // Reporting uses the record up; if it stayed, each later start would report the same crash
        // again.
        EXPECT_FALSE(fs::exists(home.tolk() / "last-failure.json"));
    }
}

// 2026-12: `kill -SEGV` from another process was recorded and then
// swallowed: the process ran on, and its next start reported a crash.
TEST(FailureHook, AFaultSignalSentFromOutsideStillEndsTheProcess)
{
    test::TempHome home;
    for (int sig : { SIGSEGV, SIGBUS, SIGILL }) {
        SCOPED_TRACE(strsignal(sig));
        // The wait loop below watches for this file, so one left by the previous signal would end
        // the wait at once.
        fs::remove(home.tolk() / "last-failure.json");
        rt::proc::Options options { .program = tolk::test::fixtures_dir() + "/crash_now", .args = { "wait" },
            .env_set = { { "HOME", home.path().string() } } };
        options.stdin_mode = rt::proc::Stdio::Pipe;
        options.stdout_mode = rt::proc::Stdio::Pipe;
        // A failed assertion leaves the test early, and the child, still waiting for input, would
        // otherwise outlive it.
        options.kill_on_drop = rt::proc::KillOnDrop::Yes;
        auto child = rt::proc::spawn(options);
        ASSERT_TRUE(child);
        auto input = child->take_stdin();
        rt::proc::LineReader lines(std::move(*child->take_stdout()));
        // Waiting for "ready" keeps the signal from reaching the child while it is still starting
        // up.
        auto ready = rt::block_on(lines.next());
        ASSERT_TRUE(ready && *ready && **ready == "ready");
        ASSERT_EQ(::kill(*child->id(), sig), 0);
        // Its input ends once the handler has run: a process that ran on exits 0.
        for (int i = 0; i < 1000 && !fs::exists(home.tolk() / "last-failure.json"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        input->close();
        auto status = rt::block_on(child->wait());
        ASSERT_TRUE(status);
        // Death by the very signal is required; an ordinary exit, whatever its code, does not
        // pass.
        EXPECT_EQ(status->signal, sig) << status->text();
        EXPECT_TRUE(fs::exists(home.tolk() / "last-failure.json"));
    }
}
