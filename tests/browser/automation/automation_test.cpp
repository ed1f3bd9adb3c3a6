// The browser verbs against a fake host that answers DevTools messages as
// the window's host does: exact answer texts, the messages each verb sends,
// the refusals, captures, recordings and the dispatcher's reveal.
#include "browser/automation/automation.h"
#include "browser/automation/parts.h"
#include "fake_host.h"

#include "base/base64.h"
#include "command/emit.h"
#include "json/nlohmann.h"
#include "store/index.h"
#include "support/invoke.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace tolk::test {
namespace {

namespace fs = std::filesystem;
namespace automation = browser::automation;
namespace act = proto::action;
using proto::Locator;
namespace loc = proto::locator;
using namespace std::chrono_literals;

// The two ids differ in their first group only. The screenshot test expects a file name that
// starts with this one's 0b9f2a4c, so a change here has to be made there too.
constexpr char const* SESSION = "0b9f2a4c-1111-4222-8333-944455556666";
constexpr char const* OTHER = "7c0ffee0-1111-4222-8333-944455556666";

// Runs a task to its end and hands back its value, so that a plain test body can call the
// coroutine verbs one after another.
template<class T>
T block(rt::Task<T> task)
{
    return rt::block_on(std::move(task));
}

// Folds both outcomes into one string, so a table can hold a refusal as "error: ..." in the same
// column as an answer. Only the output is looked at; tests that care about the data compare it on
// its own.
std::string text_of(Result<automation::Answer> const& r) { return r ? r->output : "error: " + r.error().text(); }

// Runtime.evaluate answered by the first rule whose text the expression
// holds; screenshots answered with a fixed image.
struct Rule {
    // A piece of script that tells one page script from another, such as "inline: 'center'". The
    // rules are tried in order and the first hit answers, so a piece that occurs in several
    // scripts must come after the narrower ones.
    std::string holds;
    Reply reply;
};

FakeHost::Page scripted(std::vector<Rule> rules, std::string image = base64_encode("PNG bytes"))
{
    // The page takes the rules over by value, since the caller's list is usually a temporary and
    // the host calls the page long after. Whatever is not scripted still gets an answer: undefined
    // for a script, a default Reply for another method. That lets a verb run past the steps a test
    // does not care about.
    return [rules = std::move(rules), image](Sent const& s) -> Reply {
        if (s.method == "Runtime.evaluate") {
            std::string expression = s.params["expression"];
            for (auto const& r : rules)
                if (expression.find(r.holds) != std::string::npos)
                    return r.reply;
            return undefined_value();
        }
        if (s.method == "Page.captureScreenshot")
            return { true, nlohmann::json { { "data", image } }.dump() };
        // A page scrolled down by 640, the y that the front-end snapshot test expects in its clip.
        if (s.method == "Page.getLayoutMetrics")
            return { true, R"({"cssVisualViewport":{"pageX":0,"pageY":640}})" };
        return {};
    };
}

// The centre script answers a point; clicks and hovers land there.
Rule const AT_CENTRE { "inline: 'center'", value({ { "x", 120.5 }, { "y", 40 } }) };

// Keeps the order of sending and drops the parameters, for tests that ask only which steps a verb
// took.
std::vector<std::string> methods(std::vector<Sent> const& sent)
{
    std::vector<std::string> out;
    for (auto const& s : sent)
        out.push_back(s.method);
    return out;
}

// Gives each test a home folder of its own and stands in for the front end: it records the events
// and acknowledges shutters. The tests declare their FakeHost themselves, because the page's
// answers differ from test to test.
class Automation : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("HOME", home.path().c_str(), 1);
        // The sink holds a pointer to the fixture, so it has to be taken out again before the
        // fixture goes.
        command::set_event_sink([this](std::string_view name, std::string const& payload) {
            // The front end answers each open shutter at once.
            auto event = nlohmann::json::parse(payload);
            // Acknowledged before the lock is taken: the mutex guards the list of events alone and
            // is held no longer than the append needs.
            if (name == "browser_shooting" && event["shooting"] == true)
                automation::acknowledge(event["shot"]);
            std::lock_guard lock(events_mutex);
            events.push_back(std::string(name) + " " + payload);
        });
    }
    // Without this an event sent later would reach a fixture that no longer exists.
    void TearDown() override { command::set_event_sink({}); }

    // Goes to automation::perform and not through the dispatcher, so the reveal and the layout
    // that handle() adds for input verbs do not turn up in these tests' host calls.
    Result<automation::Answer> perform(proto::BrowserAction action, std::string session = SESSION)
    {
        return block(automation::perform(std::move(session), std::move(action)));
    }
    // Returns a copy made under the lock, so a test can index it while a recording may still be
    // sending events.
    std::vector<std::string> emitted()
    {
        std::lock_guard lock(events_mutex);
        return events;
    }

    TempHome home;
    std::mutex events_mutex;
    std::vector<std::string> events;
};

// ------------------------------------------------------------ answer helpers

TEST(AutomationHelpers, ClipCutsAtACharacterBoundaryAndCountsWhatItCut)
{
    // 40000 bytes is the last size that passes whole; one more is cut and counted in the note.
    EXPECT_EQ(automation::clip(std::string(40000, 'a')), std::string(40000, 'a'));
    EXPECT_EQ(automation::clip(std::string(40001, 'a')), std::string(40000, 'a') + "\n\u2026 [1 more characters]");
    // "é" is two bytes; the one straddling byte 40000 goes whole.
    std::string straddling = std::string(39999, 'a') + "\u00e9" + "bc";
    // The é takes bytes 39999 and 40000, so a cut at 40000 would leave half of it. The text ends
    // at 39999 instead, and é, b and c are counted as three characters although they are four
    // bytes.
    EXPECT_EQ(automation::clip(straddling), std::string(39999, 'a') + "\n\u2026 [3 more characters]");
}

TEST(AutomationHelpers, DescribeLocatorNamesEveryKind)
{
    // These descriptions are what answers and refusals are built from, as in "nothing matches text
    // \"Sign in\"", so a changed wording shows up in many of the tests below.
    struct Case {
        Locator at;
        std::string text;
    };
    // The exact flag leaves no trace in the text, and a role without a name is given by the role
    // alone. An index is printed as it came, -1 included.
    Case const cases[] = {
        { loc::Target { "@e3" }, "@e3" },
        { loc::Role { "button", std::nullopt, false }, "button" },
        { loc::Role { "button", "Save", true }, "button \"Save\"" },
        { loc::Text { "Sign in", false }, "text \"Sign in\"" },
        { loc::Label { "Email", false }, "label \"Email\"" },
        { loc::Placeholder { "Search", false }, "placeholder \"Search\"" },
        { loc::Alt { "Logo", false }, "alt \"Logo\"" },
        { loc::Title { "Close", false }, "title \"Close\"" },
        { loc::TestId { "submit" }, "testid submit" },
        { loc::Nth { "li", 2 }, "li[2]" },
        { loc::Nth { "li", -1 }, "li[-1]" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(automation::describe_locator(c.at), c.text);
}

TEST(AutomationHelpers, WebUrlAcceptsWebPagesOnly)
{
    struct Case {
        char const* address;
        char const* error; // empty: accepted
    };
    // Blanks around the address are dropped and the case of http does not matter, but the blank
    // page has to be written exactly about:blank. A text that does not parse gets the parser's
    // reason, and only one that parses is refused for its scheme. Port 99999 is past 65535, and
    // 256 is past the 255 that a part of an IPv4 address can hold.
    Case const cases[] = {
        { "https://example.com/a?b#c", "" },
        { "http://127.0.0.1:8080/", "" },
        { "  about:blank  ", "" },
        { "HTTP://EXAMPLE.COM", "" },
        { "About:blank", "only http and https pages can be opened from here, not about:" },
        { "ftp://example.com/file", "only http and https pages can be opened from here, not ftp:" },
        { "file:///etc/passwd", "only http and https pages can be opened from here, not file:" },
        { "javascript:alert(1)", "only http and https pages can be opened from here, not javascript:" },
        { "example.com", "\"example.com\" is not a URL: relative URL without a base" },
        { "not a url", "\"not a url\" is not a URL: relative URL without a base" },
        { "http://example.com:99999/", "\"http://example.com:99999/\" is not a URL: invalid port number" },
        { "http://example.com:8o/", "\"http://example.com:8o/\" is not a URL: invalid port number" },
        { "http://", "\"http://\" is not a URL: empty host" },
        { "http://exa mple.com/", "\"http://exa mple.com/\" is not a URL: invalid domain character" },
        { "http://1.2.3.256/", "\"http://1.2.3.256/\" is not a URL: invalid IPv4 address" },
        { "say \"hi\"", "\"say \\\"hi\\\"\" is not a URL: relative URL without a base" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.address);
        auto r = automation::web_url(c.address);
        // An accepted address turns into the empty string, so one comparison covers both kinds of
        // row.
        EXPECT_EQ(r ? std::string() : r.error().text(), c.error);
    }
}

TEST(AutomationHelpers, KeyEventsForChords)
{
    struct Case {
        char const* chord;
        char const* down; // or the error
        // Null where the key-up is not compared, and for chords that are refused.
        char const* up;
    };
    // The modifiers add up as bits: Ctrl 2, Meta 4, Shift 8, so CONTROL+Shift gives 10. Modifier
    // names match in any case but key names do not, which is why arrowup is unknown. With Ctrl or
    // Meta a character key loses its text and goes as rawKeyDown, while Space keeps its text. A
    // last plus can itself be the key: Ctrl++ is Ctrl and +, but Ctrl+ alone is no key.
    Case const cases[] = {
        { "Enter",
            R"({"code":"Enter","key":"Enter","modifiers":0,"nativeVirtualKeyCode":13,"text":"\r","type":"keyDown","unmodifiedText":"\r","windowsVirtualKeyCode":13})",
            R"({"code":"Enter","key":"Enter","modifiers":0,"nativeVirtualKeyCode":13,"type":"keyUp","windowsVirtualKeyCode":13})" },
        { "Tab", R"({"code":"Tab","key":"Tab","modifiers":0,"nativeVirtualKeyCode":9,"type":"rawKeyDown","windowsVirtualKeyCode":9})",
            R"({"code":"Tab","key":"Tab","modifiers":0,"nativeVirtualKeyCode":9,"type":"keyUp","windowsVirtualKeyCode":9})" },
        { "a", R"({"code":"KeyA","key":"a","modifiers":0,"nativeVirtualKeyCode":65,"text":"a","type":"keyDown","unmodifiedText":"a","windowsVirtualKeyCode":65})", nullptr },
        { "Shift+a", R"({"code":"KeyA","key":"a","modifiers":8,"nativeVirtualKeyCode":65,"text":"a","type":"keyDown","unmodifiedText":"a","windowsVirtualKeyCode":65})", nullptr },
        { "Meta+a", R"({"code":"KeyA","key":"a","modifiers":4,"nativeVirtualKeyCode":65,"type":"rawKeyDown","windowsVirtualKeyCode":65})", nullptr },
        { "CONTROL+Shift+ArrowUp", R"({"code":"ArrowUp","key":"ArrowUp","modifiers":10,"nativeVirtualKeyCode":38,"type":"rawKeyDown","windowsVirtualKeyCode":38})", nullptr },
        { "Ctrl+Space", R"({"code":"Space","key":" ","modifiers":2,"nativeVirtualKeyCode":32,"text":" ","type":"keyDown","unmodifiedText":" ","windowsVirtualKeyCode":32})", nullptr },
        { "7", R"({"code":"Digit7","key":"7","modifiers":0,"nativeVirtualKeyCode":55,"text":"7","type":"keyDown","unmodifiedText":"7","windowsVirtualKeyCode":55})", nullptr },
        { "+", R"({"code":"","key":"+","modifiers":0,"nativeVirtualKeyCode":43,"text":"+","type":"keyDown","unmodifiedText":"+","windowsVirtualKeyCode":43})", nullptr },
        { "Ctrl++", R"({"code":"","key":"+","modifiers":2,"nativeVirtualKeyCode":43,"type":"rawKeyDown","windowsVirtualKeyCode":43})", nullptr },
        { "\u00e9", R"({"code":"","key":"é","modifiers":0,"nativeVirtualKeyCode":233,"text":"é","type":"keyDown","unmodifiedText":"é","windowsVirtualKeyCode":233})", nullptr },
        { "control+shift+arrowup", "unknown key arrowup", nullptr },
        { "Ctrl+", "unknown key Ctrl+", nullptr },
        { "Shift", "unknown key Shift", nullptr },
        { "", "unknown key ", nullptr },
        { "Hyper+a", "unknown modifier Hyper", nullptr },
        { "Enter+Ctrl", "unknown modifier Enter", nullptr },
        { "+a", "unknown modifier ", nullptr },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.chord);
        auto r = automation::key_events(c.chord);
        EXPECT_EQ(r ? r->first.dump() : r.error().text(), c.down);
        if (c.up) {
            EXPECT_EQ(r ? r->second.dump() : "", c.up);
        }
    }
}

TEST(AutomationHelpers, DigestIsSipHashOneThreeOverTheTextAndAnEndByte)
{
    // The reference vector of SipHash-2-4 (key 00..0f, message 00..0e)
    // checks the rounds the digest shares with it.
    std::string message;
    for (int i = 0; i < 15; ++i)
        message += char(i);
    // The key bytes 00 to 0f are read as two little-endian numbers, so 00 to 07 become
    // 0x0706050403020100. The message is the 15 bytes 00 to 0e, which also exercises the last,
    // partly filled block.
    EXPECT_EQ(automation::siphash(0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull, 2, 4, message), 0xa129ca6149be45e5ull);
    // The digest appends FF before hashing and runs one round per block and three at the end,
    // where the vector above uses two and four. The round counts are arguments, so both take the
    // same code.
    EXPECT_EQ(automation::digest("frame"), automation::siphash(0, 0, 1, 3, std::string("frame") + '\xFF'));
    EXPECT_EQ(automation::digest("frame"), automation::digest(std::string("frame")));
    EXPECT_NE(automation::digest("frame"), automation::digest("frame2"));
}

TEST(AutomationHelpers, DecimalIsShortestWithoutExponent)
{
    EXPECT_EQ(automation::decimal(500), "500");
    EXPECT_EQ(automation::decimal(-500), "-500");
    EXPECT_EQ(automation::decimal(12.5), "12.5");
    // The sign of a negative zero is kept; scrolling up by 0 relies on it and writes -0 into its
    // script.
    EXPECT_EQ(automation::decimal(-0.0), "-0");
    EXPECT_EQ(automation::decimal(0.1), "0.1");
    // Written out with its 21 zeros, where the usual shortest form would switch to an exponent.
    EXPECT_EQ(automation::decimal(1e21), "1000000000000000000000");
}

TEST(AutomationHelpers, ViewportsPerSession)
{
    // A session that has set no size gets 1440 by 900, and a size remembered for one session
    // leaves the others at that default.
    EXPECT_EQ(automation::screenshot_size("a"), (automation::Viewport { 1440, 900 }));
    automation::remember_viewport("a", 375, 667);
    EXPECT_EQ(automation::screenshot_size("a"), (automation::Viewport { 375, 667 }));
    EXPECT_EQ(automation::screenshot_size("b"), (automation::Viewport { 1440, 900 }));
    // These metrics ask for two device pixels per CSS pixel, as recordings do; a screenshot
    // overrides with a factor of 1.
    EXPECT_EQ(automation::metrics(390, 844).dump(), R"({"deviceScaleFactor":2,"height":844,"mobile":false,"width":390})");
}

TEST(AutomationHelpers, SessionIdsBecomePathsOnlyInTheStoresForm)
{
    EXPECT_TRUE(automation::is_session_id(SESSION));
    // An id becomes a folder name under recordings and the start of a screenshot's file name, so
    // separators, dots, blanks and the empty text must not pass.
    for (char const* bad : { "", "../x", "a/b", "a.b", "\xff", "0b9f2a4c 1" })
        EXPECT_FALSE(automation::is_session_id(bad)) << bad;
}

// ------------------------------------------------------------ the bridge

TEST_F(Automation, FirstMessageHasIdOneAndAnswersReachTheirCall)
{
    FakeHost host([](Sent const& s) { return Reply { true, nlohmann::json { { "echo", s.id } }.dump() }; });
    std::int32_t tab = host.add_tab(SESSION, "http://a/", "A");
    // Looking at the next id does not use it up: the first message still goes out as 1.
    EXPECT_EQ(automation::peek_next_id(), 1);
    auto first = block(automation::cdp(tab, "Page.getLayoutMetrics", json::Json::object()));
    auto second = block(automation::cdp(tab, "Page.getLayoutMetrics", json::Json::object()));
    // The fake page answers with the id it was sent, so these two lines show that each call got
    // the answer to its own message.
    EXPECT_EQ(first->dump(), R"({"echo":1})");
    EXPECT_EQ(second->dump(), R"({"echo":2})");
    EXPECT_EQ(host.raw[0], R"({"id":1,"method":"Page.getLayoutMetrics","params":{}})");
}

TEST_F(Automation, DevToolsFailuresGiveTheirMessage)
{
    struct Case {
        char const* name;
        Reply reply;
        char const* error;
    };
    // An empty message is still a message and is passed on as it is. The general wording is used
    // only where there is no text to pass on: a number in its place, an empty body, or a body that
    // is not JSON.
    Case const cases[] = {
        { "message", { false, R"({"message":"no such node"})" }, "no such node" },
        { "empty message", { false, R"({"message":""})" }, "" },
        { "message not a text", { false, R"({"message":3})" }, "the page refused the command" },
        { "no body", { false, "" }, "the page refused the command" },
        { "not JSON", { false, "oops" }, "the page refused the command" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The page reads the row by reference, so host and row have to live in the same turn of
        // the loop.
        FakeHost host([&](Sent const&) { return c.reply; });
        std::int32_t tab = host.add_tab(SESSION, "http://a/", "A");
        auto r = block(automation::cdp(tab, "Input.insertText", json::Json::object()));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), c.error);
    }
}

TEST_F(Automation, MessagesThatCannotGoAnswerAtOnce)
{
    FakeHost host;
    // An id that no host has handed out. The answer must come at once, for no reply from a page
    // would ever end the wait.
    auto gone = block(automation::cdp(4242, "Runtime.evaluate", json::Json::object()));
    EXPECT_EQ(gone.error().text(), "that tab is gone");
    std::int32_t tab = host.add_tab(SESSION, "http://a/", "A");
    // The tab still exists, so this refusal is about the browser process and not about the tab.
    host.main_available = false;
    auto absent = block(automation::cdp(tab, "Runtime.evaluate", json::Json::object()));
    EXPECT_EQ(absent.error().text(), "Chromium is not available in this build");
    // With no host at all even open, which needs no tab beforehand, gives the same answer.
    browser::install_host(nullptr);
    EXPECT_EQ(block(automation::perform(SESSION, act::Open { "http://a/" })).error().text(), "Chromium is not available in this build");
}

TEST_F(Automation, EvalGivesTheValueOrTheExceptionsFirstLine)
{
    struct Case {
        char const* name;
        Reply reply;
        char const* result; // value JSON, or "error: ..."
    };
    // Only the first line of an exception is kept, and a CRLF goes with the rest, so "TypeError: x
    // is null" ends without a stray carriage return. The description is preferred, then the text
    // of the details, then a fixed wording. An empty description counts as one and leaves the
    // error empty.
    Case const cases[] = {
        { "number", value(2), "2" },
        { "undefined", undefined_value(), "null" },
        { "thrown", thrown("Error: boom\n    at <anonymous>:1:7"), "error: Error: boom" },
        { "crlf", thrown("TypeError: x is null\r\n    at f"), "error: TypeError: x is null" },
        { "text only", { true, R"({"exceptionDetails":{"text":"Uncaught SyntaxError: bad"}})" }, "error: Uncaught SyntaxError: bad" },
        { "empty description", thrown(""), "error: " },
        { "no text", { true, R"({"exceptionDetails":{"exception":{"value":3}}})" }, "error: the script threw" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost host([&](Sent const&) { return c.reply; });
        std::int32_t tab = host.add_tab(SESSION, "http://a/", "A");
        auto r = block(automation::eval(tab, "x"));
        EXPECT_EQ(r ? r->dump() : "error: " + r.error().text(), c.result);
        auto sent = host.sent_messages();
        ASSERT_EQ(sent.size(), 1u);
        // awaitPromise makes the page settle a promise before it answers, and returnByValue asks
        // for plain JSON where a handle to an object would come back otherwise.
        EXPECT_EQ(sent[0].params.dump(), R"({"awaitPromise":true,"expression":"x","returnByValue":true})");
    }
}

TEST_F(Automation, ElementScriptsCarryThePageFunctionsAndTheLocator)
{
    // Every script built this way contains __find, so the rule answers the one message this test
    // sends.
    FakeHost host(scripted({ { "__find", value({ { "__missing", true } }) } }));
    std::int32_t tab = host.add_tab(SESSION, "http://a/", "A");
    auto r = block(automation::with_element(tab, loc::Text { "Sign in", false }, "return 1;"));
    EXPECT_EQ(r.error().text(), "nothing matches text \"Sign in\"");
    // The whole script is compared: the page functions, then the lookup of the first match, then
    // the caller's body. The locator goes in as JSON, so quotes in a user's text cannot end the
    // string early.
    std::string expression = host.sent_messages()[0].params["expression"];
    EXPECT_EQ(expression, "(() => { " + std::string(automation::PAGE_FUNCTIONS)
            + R"( const el = __find({"by":"text","text":"Sign in","exact":false})[0]; if (!el) return { __missing: true }; return 1; })())");
}

// ------------------------------------------------------------ tab rules and navigation

TEST_F(Automation, VerbsOnTheActiveTabRefuseASessionWithoutOne)
{
    FakeHost host;
    // The only tab belongs to the other session, so a verb that looked for just any tab would find
    // one and fail the test.
    host.add_tab(OTHER, "http://other/", "Other");
    // Some of these have bad arguments as well, such as the chord Nope+x, the direction sideways
    // and the device Phone. They still have to give the refusal about the tab, which shows that
    // the tab is looked up before the arguments are checked.
    proto::BrowserAction const actions[] = {
        act::Back {}, act::Close {}, act::TabClose {}, act::Snapshot {}, act::Click { loc::Target { "@e1" } },
        act::Press { "Nope+x" }, act::Scroll { "sideways", 3 }, act::Get { std::nullopt, proto::get::Title {} },
        act::Wait {}, act::Screenshot {}, act::Eval { "1" }, act::Console {}, act::SetViewport { 1, 1 },
        act::SetDevice { "Phone" }, act::RecordStart {},
    };
    for (auto const& a : actions) {
        SCOPED_TRACE(proto::verb_of(a));
        EXPECT_EQ(perform(a).error().text(), "no tab is open in this session's browser; `tolk browser open <url>` first");
    }
    // The refused viewport of 1 by 1 must not have been remembered on the way.
    EXPECT_EQ(automation::screenshot_size(SESSION), (automation::Viewport { 1440, 900 }));
    EXPECT_TRUE(host.sent_messages().empty());
}

TEST_F(Automation, TabsOfAnotherSessionAreNotOwned)
{
    FakeHost host;
    host.add_tab(SESSION, "http://mine/", "Mine");
    std::int32_t theirs = host.add_tab(OTHER, "http://theirs/", "Theirs");
    // The wording is that of a tab that is not there: the caller hears nothing of the other
    // session.
    std::string refusal = "no tab " + std::to_string(theirs) + " in this session; `tolk browser tab` lists them";
    EXPECT_EQ(perform(act::TabSwitch { theirs }).error().text(), refusal);
    EXPECT_EQ(perform(act::TabClose { theirs }).error().text(), refusal);
    // The refusal comes before the host is asked, so the other session's tab is neither shown nor
    // closed.
    EXPECT_TRUE(host.host_calls().empty());
}

TEST_F(Automation, OpenNavigatesTheActiveTabOrOpensOne)
{
    FakeHost host;
    auto opened = perform(act::Open { "http://127.0.0.1/a" });
    // With no tab in the session the host is told to make one, seen as "new" in the call list
    // below; the second open goes without it and reuses the active tab.
    EXPECT_EQ(text_of(opened), "Page at http://127.0.0.1/a \u2014 http://127.0.0.1/a");
    EXPECT_EQ(opened->data.dump(), R"({"title":"Page at http://127.0.0.1/a","url":"http://127.0.0.1/a"})");
    auto again = perform(act::Open { " about:blank " });
    // The tab is given the text as it came, blanks and all.
    EXPECT_EQ(text_of(again), "Page at  about:blank  \u2014  about:blank ");
    // Two blanks before about:blank: one parts the words of the log line, the other came with the
    // address. The address is trimmed for the check only.
    EXPECT_EQ(host.host_calls(), (std::vector<std::string> { std::string("open ") + SESSION + " http://127.0.0.1/a new",
                                     std::string("open ") + SESSION + "  about:blank " }));
    EXPECT_EQ(text_of(perform(act::Open { "ftp://x/" })), "error: only http and https pages can be opened from here, not ftp:");
}

TEST_F(Automation, TabVerbsAnswerTheirLines)
{
    FakeHost host;
    std::int32_t first = host.add_tab(SESSION, "http://a/", "A", true);
    auto made = perform(act::TabNew {});
    // Relies on the fake host numbering its tabs in sequence.
    std::int32_t second = first + 1;
    EXPECT_EQ(text_of(made), std::to_string(second) + " about:blank");
    EXPECT_EQ(made->data.dump(), R"({"id":)" + std::to_string(second) + R"(,"title":"","url":"about:blank"})");
    auto listed = perform(act::Tabs {});
    // The star marks the active tab, and a blank holds its column in the other lines. A tab
    // without a title is listed by its address alone, without the dash.
    EXPECT_EQ(text_of(listed), std::to_string(first) + "   A \u2014 http://a/\n" + std::to_string(second) + " * about:blank");
    EXPECT_EQ(listed->data.dump(), R"([{"active":false,"id":)" + std::to_string(first)
            + R"(,"title":"A","url":"http://a/"},{"active":true,"id":)" + std::to_string(second) + R"(,"title":"","url":"about:blank"}])");
    EXPECT_EQ(text_of(perform(act::TabSwitch { first })), "A \u2014 http://a/");
    auto closed = perform(act::Close {});
    EXPECT_EQ(text_of(closed), "closed tab " + std::to_string(second));
    EXPECT_EQ(closed->data.dump(), R"({"ok":true})");
    EXPECT_EQ(text_of(perform(act::Back {})), "about:blank");
    // Having no tabs is an answer and no error, unlike the verbs that need an active tab.
    EXPECT_EQ(text_of(perform(act::Tabs {}, OTHER)), "no tabs");
    EXPECT_EQ(perform(act::Tabs {}, OTHER)->data.dump(), "[]");
}

// ------------------------------------------------------------ element actions

TEST_F(Automation, ClicksLandAtTheCentreWithTheirCounts)
{
    FakeHost host(scripted({ AT_CENTRE }));
    host.add_tab(SESSION, "http://a/", "A");
    EXPECT_EQ(text_of(perform(act::DblClick { loc::Role { "button", "Save", false } })), "double-clicked button \"Save\"");
    auto sent = host.sent_messages();
    // One script for the centre, one move, then two pairs of press and release. The click count
    // rises from 1 to 2 over the pairs, which is how the page can tell a double click from two
    // single ones.
    ASSERT_EQ(sent.size(), 6u);
    // The script answered the whole number 40, but the coordinates are sent as floating point,
    // hence 40.0.
    EXPECT_EQ(sent[1].params.dump(), R"({"type":"mouseMoved","x":120.5,"y":40.0})");
    EXPECT_EQ(sent[2].params.dump(), R"({"button":"left","clickCount":1,"type":"mousePressed","x":120.5,"y":40.0})");
    EXPECT_EQ(sent[3].params.dump(), R"({"button":"left","clickCount":1,"type":"mouseReleased","x":120.5,"y":40.0})");
    EXPECT_EQ(sent[4].params.dump(), R"({"button":"left","clickCount":2,"type":"mousePressed","x":120.5,"y":40.0})");
    EXPECT_EQ(sent[5].params.dump(), R"({"button":"left","clickCount":2,"type":"mouseReleased","x":120.5,"y":40.0})");
    EXPECT_EQ(text_of(perform(act::Click { loc::Target { "@e3" } })), "clicked @e3");
    EXPECT_EQ(text_of(perform(act::Hover { loc::Target { "#menu" } })), "hovering #menu");
    // A hover is the move alone, with no button in it.
    EXPECT_EQ(host.sent_messages().back().params.dump(), R"({"type":"mouseMoved","x":120.5,"y":40.0})");
}

TEST_F(Automation, UnreachableElementsGetNoEvents)
{
    struct Case {
        char const* name;
        Reply centre;
        char const* error;
    };
    // The script that looks for the centre also reports why an element cannot be reached, so each
    // row stands for one answer of that script. The covering element is named in the refusal, as
    // it is usually the thing to close first.
    Case const cases[] = {
        { "hidden", value({ { "hidden", true } }), "button \"Save\" is not visible" },
        { "covered", value({ { "covered", "div#overlay" } }), "button \"Save\" is covered by <div#overlay>" },
        { "missing", value({ { "__missing", true } }), "nothing matches button \"Save\"" },
        { "inert", value({ { "inert", true } }), "button \"Save\" is inert" },
        { "disabled", value({ { "disabled", true } }), "button \"Save\" is disabled" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost host(scripted({ { "inline: 'center'", c.centre } }));
        host.add_tab(SESSION, "http://a/", "A");
        EXPECT_EQ(perform(act::Click { loc::Role { "button", "Save", false } }).error().text(), c.error);
        // The single script is all that was sent: no move, press or release may follow a refusal.
        EXPECT_EQ(methods(host.sent_messages()), (std::vector<std::string> { "Runtime.evaluate" }));
    }
    // A click asks whether the element is disabled (itself or by its
    // fieldset); a hover does not: a disabled button still shows its tip.
    FakeHost host(scripted({ AT_CENTRE }));
    host.add_tab(SESSION, "http://a/", "A");
    EXPECT_EQ(text_of(perform(act::Click { loc::Target { "#b" } })), "clicked #b");
    EXPECT_EQ(text_of(perform(act::Hover { loc::Target { "#b" } })), "hovering #b");
    std::vector<std::string> scripts;
    for (auto const& sent : host.sent_messages())
        if (sent.method == "Runtime.evaluate")
            scripts.push_back(sent.params["expression"]);
    // One script per verb, the click's first, which the two checks below depend on.
    ASSERT_EQ(scripts.size(), 2u);
    EXPECT_NE(scripts[0].find("el.matches(':disabled')"), std::string::npos);
    EXPECT_EQ(scripts[1].find("el.matches(':disabled')"), std::string::npos);
}

TEST_F(Automation, CheckClicksOnlyWhenTheStateDiffers)
{
    // The checkbox reads unchecked, then checked after the click.
    int reads = 0;
    // The first read says unchecked and all later ones say checked, whatever is clicked. That
    // makes the first check succeed, the second find nothing to do, and the uncheck fail because
    // its click changes nothing.
    FakeHost host([&](Sent const& s) -> Reply {
        // Mouse messages carry no expression, so the lookup needs a default in place of a plain
        // index.
        std::string e = s.params.value("expression", "");
        if (e.find("notCheckable") != std::string::npos)
            return value(reads++ > 0);
        if (e.find("inline: 'center'") != std::string::npos)
            return AT_CENTRE.reply;
        return {};
    });
    host.add_tab(SESSION, "http://a/", "A");
    EXPECT_EQ(text_of(perform(act::Check { loc::Label { "Agree", false } })), "checked label \"Agree\"");
    EXPECT_EQ(methods(host.sent_messages()).size(), 6u); // read, centre, move, press, release, read
    EXPECT_EQ(text_of(perform(act::Check { loc::Label { "Agree", false } })), "checked label \"Agree\"");
    EXPECT_EQ(methods(host.sent_messages()).size(), 7u); // one read, no click
    // The state is read again after the click, so a page that ignores the click gives an error
    // instead of a false success.
    EXPECT_EQ(text_of(perform(act::Uncheck { loc::Label { "Agree", false } })), "error: label \"Agree\" did not change when clicked");
    // A second page, whose element says it has no checked state.
    FakeHost button(scripted({ { "notCheckable", value({ { "notCheckable", true } }) } }));
    button.add_tab(SESSION, "http://a/", "A");
    EXPECT_EQ(text_of(perform(act::Check { loc::Target { "#go" } })), "error: #go is not a checkbox");
}

TEST_F(Automation, TypingAndFilling)
{
    FakeHost host;
    host.add_tab(SESSION, "http://a/", "A");
    EXPECT_EQ(text_of(perform(act::Type { loc::Target { "#q" }, "hi" })), "typed into #q");
    EXPECT_EQ(text_of(perform(act::Fill { loc::Placeholder { "Search", false }, "" })), "filled placeholder \"Search\"");
    // A text is checked once in; an empty one is not.
    auto sent = host.sent_messages();
    // Three for the typing, which are focus, insert and check, and two for the filling, which has
    // no check after an empty text.
    ASSERT_EQ(sent.size(), 5u);
    std::string focus_type = sent[0].params["expression"];
    std::string check = sent[2].params["expression"];
    std::string focus_fill = sent[3].params["expression"];
    // Both verbs share one focus script with a flag written into it: false leaves the content
    // where typing goes on, true clears it first for filling.
    EXPECT_NE(focus_type.find("if (false) { if (rich)"), std::string::npos);
    EXPECT_NE(focus_fill.find("if (true) { if (rich)"), std::string::npos);
    EXPECT_EQ(sent[1].method + " " + sent[1].params.dump(), R"(Input.insertText {"text":"hi"})");
    EXPECT_NE(check.find("[data-tolk-entry]"), std::string::npos);
    // The empty insert is still sent after the field was cleared.
    EXPECT_EQ(sent[4].method + " " + sent[4].params.dump(), R"(Input.insertText {"text":""})");
}

TEST_F(Automation, AFieldThatTakesNoTextIsRefusedAndLeftAsItIs)
{
    struct Case {
        char const* name;
        Reply reply;
        char const* error;
    };
    // Each row is one answer of the focus script, and fill and type must turn it into the same
    // refusal.
    Case const cases[] = {
        { "takes no text", value({ { "noText", true } }), "error: #q takes no text" },
        { "disabled", value({ { "disabled", true } }), "error: #q is disabled" },
        { "inert", value({ { "inert", true } }), "error: #q is inert" },
        { "read-only", value({ { "readOnly", true } }), "error: #q is read-only" },
        { "not rendered", value({ { "hidden", true } }), "error: #q is not visible" },
        { "focus elsewhere", value({ { "unfocused", true } }), "error: #q did not take the focus" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost host(scripted({ { "el.focus()", c.reply } }));
        host.add_tab(SESSION, "http://a/", "A");
        EXPECT_EQ(text_of(perform(act::Fill { loc::Target { "#q" }, "x" })), c.error);
        EXPECT_EQ(text_of(perform(act::Type { loc::Target { "#q" }, "x" })), c.error);
        // One script for the fill and one for the type: no text was sent to a field that refused
        // it.
        EXPECT_EQ(methods(host.sent_messages()), (std::vector<std::string> { "Runtime.evaluate", "Runtime.evaluate" }));
        // The refusal is checked before the focus clears anything.
        std::string script = host.sent_messages()[0].params["expression"];
        // Compares positions within the script: the test for read-only has to stand before the
        // line that empties the field, or a refused fill would already have lost its content.
        EXPECT_LT(script.find("readOnly"), script.find("el.value = ''"));
    }
    // A text that did not go in (a number field given letters): the field
    // gets back what it held, and the answer says so.
    {
        // The focus script answers two values: before is what the field holds once it is ready for
        // typing, and keep is what it held at first. Here a fill has emptied a field that held 7.
        FakeHost host(scripted({ { "el.focus()", value({ { "before", "" }, { "keep", "7" } }) },
            { "[data-tolk-entry]", value({ { "untaken", true } }) } }));
        host.add_tab(SESSION, "http://a/", "A");
        EXPECT_EQ(text_of(perform(act::Fill { loc::Target { "#n" }, "abc" })), "error: #n did not take the text");
        auto sent = host.sent_messages();
        ASSERT_EQ(methods(sent), (std::vector<std::string> { "Runtime.evaluate", "Input.insertText", "Runtime.evaluate" }));
        // Both values come back as literals in the check script. If the field now differs from
        // before, the text went in; if not, the script has 7 at hand to put back.
        std::string check = sent[2].params["expression"];
        EXPECT_NE(check.find("now !== \"\") return { taken: true }; const keep = \"7\";"), std::string::npos) << check;
    }
    // Focusing one is no typing: it is not refused.
    FakeHost host;
    host.add_tab(SESSION, "http://a/", "A");
    EXPECT_EQ(text_of(perform(act::Focus { loc::Target { "#q" } })), "focused #q");
    std::string script = host.sent_messages()[0].params["expression"];
    // A read-only field may well take the focus, so the script for focusing must not carry that
    // test.
    EXPECT_EQ(script.find("readOnly"), std::string::npos);
}

TEST_F(Automation, PressSendsTheChordOrItsRefusal)
{
    FakeHost host;
    host.add_tab(SESSION, "http://a/", "A");
    EXPECT_EQ(text_of(perform(act::Press { "Shift+Tab" })), "pressed Shift+Tab");
    auto sent = host.sent_messages();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].params["type"], "rawKeyDown");
    // Shift alone is 8. Tab produces no text, so its press goes as rawKeyDown.
    EXPECT_EQ(sent[0].params["modifiers"], 8);
    EXPECT_EQ(sent[1].params["type"], "keyUp");
    EXPECT_EQ(text_of(perform(act::Press { "Ctrl+Nope" })), "error: unknown key Nope");
    // Still the two messages of the first chord: a chord that does not parse sends nothing, not
    // even its modifier.
    EXPECT_EQ(host.sent_messages().size(), 2u);
}

TEST_F(Automation, ScrollWritesItsOffsets)
{
    struct Case {
        act::Scroll scroll;
        char const* expression; // empty: refused
        char const* output;
    };
    // Up and left negate the amount, so up by 0 becomes -0, which scrolls nowhere. The answer
    // gives the amount as the caller wrote it, without the sign. Directions are matched in lower
    // case only.
    Case const cases[] = {
        { { "down", 300 }, "window.scrollBy(0, 300); window.scrollY", "scrolled down 300" },
        { { "up", 2.5 }, "window.scrollBy(0, -2.5); window.scrollY", "scrolled up 2.5" },
        { { "up", 0 }, "window.scrollBy(0, -0); window.scrollY", "scrolled up 0" },
        { { "left", 40 }, "window.scrollBy(-40, 0); window.scrollY", "scrolled left 40" },
        { { "right", 1 }, "window.scrollBy(1, 0); window.scrollY", "scrolled right 1" },
        { { "Down", 300 }, "", "error: scroll up, down, left or right \u2014 not Down" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.output);
        FakeHost host;
        host.add_tab(SESSION, "http://a/", "A");
        EXPECT_EQ(text_of(perform(c.scroll)), c.output);
        auto sent = host.sent_messages();
        // A refused scroll sends nothing, which is compared as the empty expression.
        EXPECT_EQ(sent.empty() ? std::string() : std::string(sent[0].params["expression"]), c.expression);
    }
}

TEST_F(Automation, SelectByValueOrLabel)
{
    // The wanted option is written into the script as a JSON string, and the rules go by that
    // piece. The page found Blue by its label and answers the value b, but the verb repeats the
    // caller's word.
    FakeHost host(scripted({ { "const want = \"Blue\"", value({ { "found", true }, { "value", "b" } }) },
        { "const want = \"Teal\"", value({ { "found", false } }) } }));
    host.add_tab(SESSION, "http://a/", "A");
    EXPECT_EQ(text_of(perform(act::Select { loc::Label { "Colour", false }, "Blue" })), "selected Blue in label \"Colour\"");
    EXPECT_EQ(text_of(perform(act::Select { loc::Label { "Colour", false }, "Teal" })), "error: label \"Colour\" has no option \"Teal\"");
}

// ------------------------------------------------------------ reading, waiting, evaluation

TEST_F(Automation, ReadingAnswers)
{
    struct Case {
        char const* name;
        proto::BrowserAction action;
        Reply reply;
        char const* output;
        // Not compared for the rows that end in an error.
        char const* data;
    };
    // Title and address come from the host's record of the tab, so they are right although the
    // page answers null. A missing element makes "is visible" false and is no error. Strings are
    // printed bare and an object from eval with indentation, while the data keeps the JSON value.
    // An undefined result prints as such, but its data is null.
    Case const cases[] = {
        { "get box", act::Get { loc::Target { "#b" }, proto::get::Box {} },
            value({ { "x", 1 }, { "y", 2.5 }, { "width", 30 }, { "height", 4 } }), R"({"height":4,"width":30,"x":1,"y":2.5})",
            R"({"value":{"height":4,"width":30,"x":1,"y":2.5}})" },
        { "get attr missing", act::Get { loc::Target { "#b" }, proto::get::Attr { "href" } }, value(nullptr), "null", R"({"value":null})" },
        { "get text", act::Get { std::nullopt, proto::get::Text {} }, value("Hello"), "Hello", R"({"value":"Hello"})" },
        { "get count none", act::Get { loc::Target { "li" }, proto::get::Count {} }, value(0), "0", R"({"value":0})" },
        { "get title", act::Get { std::nullopt, proto::get::Title {} }, value(nullptr), "A", R"({"value":"A"})" },
        { "get url", act::Get { std::nullopt, proto::get::Url {} }, value(nullptr), "http://a/", R"({"value":"http://a/"})" },
        { "is visible missing", act::Is { proto::Is::Visible, loc::Target { "#x" } }, value({ { "__missing", true } }), "false", R"({"value":false})" },
        { "is enabled", act::Is { proto::Is::Enabled, loc::Target { "#x" } }, value(true), "true", R"({"value":true})" },
        { "is checked thrown", act::Is { proto::Is::Checked, loc::Target { "#x" } }, thrown("Error: nope"), "error: Error: nope", "" },
        { "eval number", act::Eval { "1 + 1" }, value(2), "2", R"({"value":2})" },
        { "eval string", act::Eval { "'a'" }, value("a\"b"), "a\"b", R"({"value":"a\"b"})" },
        { "eval undefined", act::Eval { "undefined" }, undefined_value(), "undefined", R"({"value":null})" },
        { "eval object", act::Eval { "({a: [1]})" }, value({ { "a", { 1 } } }), "{\n  \"a\": [\n    1\n  ]\n}", R"({"value":{"a":[1]}})" },
        { "eval thrown", act::Eval { "throw" }, thrown("Error: boom\n    at x"), "error: Error: boom", "" },
        { "snapshot", act::Snapshot {}, value("A \u2014 http://a/\n@e1 button \"Go\""), "A \u2014 http://a/\n@e1 button \"Go\"",
            R"({"snapshot":"A — http://a/\n@e1 button \"Go\""})" },
        { "snapshot not a text", act::Snapshot {}, value(3), "", R"({"snapshot":""})" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost host([&](Sent const&) { return c.reply; });
        host.add_tab(SESSION, "http://a/", "A");
        auto r = perform(c.action);
        EXPECT_EQ(text_of(r), c.output);
        if (r) {
            EXPECT_EQ(r->data.dump(), c.data);
        }
    }
}

TEST_F(Automation, ScriptsOfSnapshotCountAndGet)
{
    FakeHost host;
    host.add_tab(SESSION, "http://a/", "A");
    (void)perform(act::Snapshot {});
    (void)perform(act::Snapshot { .interactive = true, .compact = false, .selector = "main" });
    (void)perform(act::Get { loc::Nth { "li", -1 }, proto::get::Count {} });
    (void)perform(act::Get { std::nullopt, proto::get::Html {} });
    auto sent = host.sent_messages();
    std::string functions(automation::PAGE_FUNCTIONS);
    // Options left out are written all the same, as false or null, so the page function gets the
    // same three keys each time.
    EXPECT_EQ(sent[0].params["expression"], "(() => { " + functions + R"( return __snapshot({"compact":false,"interactive":false,"selector":null}); })())");
    EXPECT_EQ(sent[1].params["expression"], "(() => { " + functions + R"( return __snapshot({"compact":false,"interactive":true,"selector":"main"}); })())");
    EXPECT_EQ(sent[2].params["expression"], "(() => { " + functions + R"( return __find({"by":"nth","selector":"li","index":-1}).length; })())");
    std::string html = sent[3].params["expression"];
    // Without a locator the lookup falls back to the html element, so the answer is the markup of
    // the whole document.
    EXPECT_NE(html.find(R"( const el = __find({"by":"target","target":"html"})[0]; if (!el) return { __missing: true }; return el.outerHTML; })())"), std::string::npos);
}

TEST_F(Automation, LongValuesAreClippedButEvalIsNot)
{
    std::string long_text(40005, 'x');
    FakeHost host([&](Sent const&) { return value(long_text); });
    host.add_tab(SESSION, "http://a/", "A");
    // The limit of clip() applies to what get reads: of 40005 characters 40000 are kept and five
    // are counted.
    EXPECT_EQ(perform(act::Get { std::nullopt, proto::get::Text {} })->output, std::string(40000, 'x') + "\n\u2026 [5 more characters]");
    EXPECT_EQ(perform(act::Eval { "x" })->output, long_text);
}

TEST_F(Automation, WaitKinds)
{
    FakeHost host(scripted({ { "length > 0", value(true) }, { "location.href.includes(\"/done\")", value(true) } }));
    host.add_tab(SESSION, "http://a/", "A");
    EXPECT_EQ(text_of(perform(act::Wait { .ms = 5 })), "waited 5ms");
    // A number of milliseconds wins over a selector given with it: the wait is a plain pause, and
    // #ready is not looked for.
    EXPECT_EQ(text_of(perform(act::Wait { .selector = "#ready", .ms = 1 })), "waited 1ms");
    EXPECT_EQ(text_of(perform(act::Wait { .selector = "#ready" })), "#ready is there");
    EXPECT_EQ(text_of(perform(act::Wait { .url = "/done" })), "/done is there");
    // The state is matched as written, so Load with a capital is refused and only load is taken.
    EXPECT_EQ(text_of(perform(act::Wait { .load = "Load" })), "error: wait --load takes `load`; nothing here measures Load");
    EXPECT_EQ(text_of(perform(act::Wait {})), "error: wait for what? a selector, --url, --text, --load or a number of ms");
    EXPECT_EQ(text_of(perform(act::Wait { .load = "load" })), "loaded: A \u2014 http://a/");
    // Looks for the script that mentions #ready, since the waits for an address and for the load
    // may send scripts too.
    std::string text_condition;
    for (auto const& s : host.sent_messages())
        if (std::string(s.params["expression"]).find("#ready") != std::string::npos)
            text_condition = s.params["expression"];
    // Waiting for a selector goes through the same lookup as the element verbs, and one match or
    // more ends it.
    EXPECT_EQ(text_condition, "(() => { " + std::string(automation::PAGE_FUNCTIONS) + R"( return __find({"by":"target","target":"#ready"}).length > 0; })())");
}

TEST_F(Automation, ConsoleLinesAreTakenOnce)
{
    FakeHost host;
    std::int32_t tab = host.add_tab(SESSION, "http://a/", "A");
    host.log(tab, false, "hello");
    host.log(tab, true, "Uncaught Error: x");
    auto lines = perform(act::Console {});
    EXPECT_EQ(text_of(lines), "[log] hello\n[error] Uncaught Error: x");
    EXPECT_EQ(lines->data.dump(), R"([{"level":"log","text":"hello"},{"level":"error","text":"Uncaught Error: x"}])");
    // The first call emptied the list, so a line is reported once and the next call starts from
    // there.
    EXPECT_EQ(text_of(perform(act::Console {})), "nothing logged");
    host.log(tab, false, "only a log");
    EXPECT_EQ(text_of(perform(act::Errors {})), "no errors");
    EXPECT_EQ(perform(act::Errors {})->data.dump(), "[]");
    // Asking for errors takes the other lines as well: "only a log" was dropped by that call and
    // does not turn up here.
    EXPECT_EQ(text_of(perform(act::Console {})), "nothing logged");
}

// ------------------------------------------------------------ viewport, device, screenshots

TEST_F(Automation, DevicesAndViewports)
{
    FakeHost host;
    host.add_tab(SESSION, "http://a/", "A");
    // Device names match in any case, and the answer gives the name as the list spells it.
    EXPECT_EQ(text_of(perform(act::SetDevice { "ipad mini" })), "iPad Mini 768\u00d71024");
    EXPECT_EQ(automation::screenshot_size(SESSION), (automation::Viewport { 768, 1024 }));
    EXPECT_EQ(text_of(perform(act::SetDevice { "Phone" })),
        "error: no device \"Phone\"; one of iPhone SE, iPhone 15, Pixel 8, iPad Mini, iPad Air, Laptop, Desktop, MacBook Pro 14, MacBook Pro 16, 1080p, 4K");
    auto set = perform(act::SetViewport { 375, 667 });
    EXPECT_EQ(text_of(set), "viewport 375\u00d7667");
    EXPECT_EQ(set->data.dump(), R"({"ok":true})");
    EXPECT_EQ(automation::screenshot_size(SESSION), (automation::Viewport { 375, 667 }));
    // Setting a size only remembers it. It reaches the page when a screenshot or a recording
    // applies it.
    EXPECT_TRUE(host.sent_messages().empty());
}

TEST_F(Automation, ScreenshotWithoutAPathGoesToTheShotsFolder)
{
    // The page is 3000 high where the viewport is 900, so a full capture has to go beyond what is
    // visible.
    FakeHost host(scripted({ { "scrollHeight", value({ { "w", 1440 }, { "h", 3000 } }) } }, base64_encode("\x89PNG image")));
    host.add_tab(SESSION, "http://a/", "A");
    auto shot = perform(act::Screenshot { .full = true });
    ASSERT_TRUE(shot) << shot.error().text();
    // The output is the bare path, so that a caller can hand it straight on.
    fs::path path = shot->output;
    EXPECT_EQ(path.parent_path(), home.path() / ".tolk/browser/shots");
    EXPECT_TRUE(path.filename().string().starts_with("0b9f2a4c-"));
    EXPECT_EQ(read_file(path), "\x89PNG image");
    EXPECT_EQ(shot->data.dump(), (nlohmann::json { { "path", path.string() } }.dump()));
    auto sent = host.sent_messages();
    // In order: the size is set, the page is measured at that size, the image is taken, the size
    // is cleared. Measured before the override, the height would belong to another layout.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].method + " " + sent[0].params.dump(), R"(Emulation.setDeviceMetricsOverride {"deviceScaleFactor":1,"height":900,"mobile":false,"width":1440})");
    // The clip runs from the top over the measured height of 3000, not over the 900 of the
    // viewport.
    EXPECT_EQ(sent[2].method + " " + sent[2].params.dump(),
        R"(Page.captureScreenshot {"captureBeyondViewport":true,"clip":{"height":3000,"scale":1,"width":1440,"x":0,"y":0},"format":"png"})");
    EXPECT_EQ(sent[3].method, "Emulation.clearDeviceMetricsOverride");
    // The shutter opened before the capture and closed after it.
    EXPECT_EQ(emitted(), (std::vector<std::string> { std::string("browser_shooting {\"sessionId\":\"") + SESSION + "\",\"shooting\":true,\"shot\":1}",
                             std::string("browser_shooting {\"sessionId\":\"") + SESSION + "\",\"shooting\":false,\"shot\":1}" }));
}

TEST_F(Automation, ScreenshotFailuresStillCloseTheShutter)
{
    FakeHost host(scripted({}, "not base64!"));
    host.add_tab(SESSION, "http://a/", "A");
    // The capture itself worked and the failure comes only on decoding, so the cleaning up has to
    // happen on that way out as well.
    EXPECT_EQ(text_of(perform(act::Screenshot {})), "error: bad image data: not standard padded Base64");
    // The opening event and the closing one: a shutter left open would leave the front end
    // waiting.
    EXPECT_EQ(emitted().size(), 2u);
    EXPECT_EQ(methods(host.sent_messages()).back(), "Emulation.clearDeviceMetricsOverride");
    // Takes the lock that captures hold among themselves. Had the failed one kept it, this would
    // not return.
    EXPECT_TRUE(bool(block(automation::capturing().lock()))); // released
}

TEST_F(Automation, ScreenshotPathsStayInsideTheCheckout)
{
    fs::path checkout = home.path() / "repo";
    fs::create_directories(checkout / "shots");
    fs::create_directories(home.path() / "elsewhere");
    // A folder link inside the checkout that leads out of it. Comparing path texts would let
    // out/escape.png pass, so the parent folder has to be resolved first.
    fs::create_symlink(home.path() / "elsewhere", checkout / "out");
    // The target does not exist, so a write that followed the link would create it; its absence is
    // checked at the end.
    fs::create_symlink(home.path() / "elsewhere/target.png", checkout / "shots/link.png");
    store::SessionIndexItem item;
    item.sessionId = SESSION;
    item.cwd = checkout.string();
    // The checkout is taken from the session's entry in the index, which therefore has to be there
    // before the first screenshot.
    ASSERT_TRUE(block(store::write_session_index({ item })));
    FakeHost host(scripted({}));
    host.add_tab(SESSION, "http://a/", "A");
    host.add_tab(OTHER, "http://b/", "B");
    // The answers give resolved paths, so the expected ones must be resolved too, in case the
    // temporary home itself lies behind a link.
    std::string c = fs::canonical(checkout).string();
    std::string outside = "error: screenshots go under the session's checkout (" + c + "); with no path, under ~/.tolk/browser/shots";
    struct Case {
        char const* path;
        std::string output;
    };
    // A relative path starts at the checkout and an absolute one gets no exception. Folders are
    // not created on the way, so a missing one gives the system's error. A path ending in .. names
    // a folder and leaves no file name to write.
    Case const cases[] = {
        { "shots/a.png", c + "/shots/a.png" },
        { "../outside.png", outside },
        { "out/escape.png", outside },
        { "/tmp/x.png", outside },
        { "shots/link.png", "error: " + c + "/shots/link.png is a symlink" },
        { "missing/a.png", "error: " + c + "/missing: No such file or directory (os error 2)" },
        { "shots/..", "error: the path names no file" },
    };
    for (auto const& k : cases) {
        SCOPED_TRACE(k.path);
        EXPECT_EQ(text_of(perform(act::Screenshot { .path = k.path })), k.output);
    }
    EXPECT_EQ(read_file(checkout / "shots/a.png"), "PNG bytes");
    EXPECT_FALSE(fs::exists(home.path() / "elsewhere/target.png"));
    EXPECT_FALSE(fs::exists(home.path() / "elsewhere/escape.png"));
    // This session has a tab but no entry in the index, so there is no folder to write under.
    EXPECT_EQ(text_of(perform(act::Screenshot { .path = "a.png" }, OTHER)), "error: this session has no checkout to write under");
}

// ------------------------------------------------------------ recordings

struct FakeMovie final : automation::Movie {
    // Held by shared pointer, because the recording owns the movie and may destroy it before the
    // test looks at what was filmed.
    struct Log {
        std::mutex mutex;
        std::vector<std::string> frames;
        std::optional<std::string> finished_name;
        bool finished = false;
        bool discarded = false;
    };
    explicit FakeMovie(std::shared_ptr<Log> log, fs::path path) : log(std::move(log)), path(std::move(path)) {}
    void frame(std::string jpeg, std::chrono::steady_clock::time_point) override
    {
        std::lock_guard lock(log->mutex);
        log->frames.push_back(std::move(jpeg));
    }
    // Swaps .mov for .mp4 as the finished file's name. The second value, reported as truncated, is
    // false for any name but "big", so a test can choose it through the name it stops with.
    Result<automation::FinishedMovie> finish(std::optional<std::string> name) override
    {
        std::lock_guard lock(log->mutex);
        log->finished = true;
        log->finished_name = name;
        return automation::FinishedMovie { path.replace_extension(".mp4"), name == std::optional<std::string>("big") };
    }
    void discard() override
    {
        std::lock_guard lock(log->mutex);
        log->discarded = true;
    }
    std::shared_ptr<Log> log;
    fs::path path;
};

// Recordings from now on film into FakeMovies that share the returned log.
std::shared_ptr<FakeMovie::Log> install_fake_movies()
{
    auto log = std::make_shared<FakeMovie::Log>();
    // The writer keeps its own share of the log, so it can still be called after the test that
    // installed it has returned.
    automation::install_movie_writer([log](fs::path const& dir, std::string const& name) -> Result<std::unique_ptr<automation::Movie>> {
        return std::unique_ptr<automation::Movie>(new FakeMovie(log, dir / (name + ".mov")));
    });
    return log;
}

TEST_F(Automation, RecordingFilmsChangedFramesUntilStopped)
{
    auto log = std::make_shared<FakeMovie::Log>();
    std::vector<std::string> started;
    automation::install_movie_writer([&](fs::path const& dir, std::string const& name) -> Result<std::unique_ptr<automation::Movie>> {
        started.push_back(dir.string());
        return std::unique_ptr<automation::Movie>(new FakeMovie(log, dir / (name + ".mov")));
    });
    // The page shows the same frame until its third capture.
    std::atomic<int> captures { 0 };
    FakeHost host([&](Sent const& s) -> Reply {
        if (s.method == "Page.captureScreenshot")
            return { true, nlohmann::json { { "data", captures++ < 3 ? "AAAA" : "BBBB" } }.dump() };
        return {};
    });
    std::int32_t tab = host.add_tab(SESSION, "http://a/", "A");
    EXPECT_EQ(text_of(perform(act::RecordStart {})), "recording at 1440\u00d7900; `tolk browser record stop` when done");
    // Each session films into a folder of its own, named by its id.
    EXPECT_EQ(started, (std::vector<std::string> { (home.path() / ".tolk/browser/recordings" / SESSION).string() }));
    EXPECT_EQ(text_of(perform(act::RecordStart {})), "error: already recording; `tolk browser record stop` first");
    // While it is filmed the tab is held at the recording's size; the matching check after the
    // stop shows that it is let go.
    EXPECT_EQ(automation::parked(tab), (automation::Viewport { 1440, 900 }));
    // Captures 1 to 3 give AAAA and from the fourth on BBBB, so six of them reach well past the
    // change. The wait gives up after 200 turns of 10 ms, about two seconds.
    for (int i = 0; i < 200 && captures.load() < 6; ++i)
        std::this_thread::sleep_for(10ms);
    auto stopped = perform(act::RecordStop { .name = "flow" });
    // The file name is taken from the answer itself, so this compares the folder only; the ending
    // is checked on the next line.
    EXPECT_EQ(text_of(stopped), (home.path() / ".tolk/browser/recordings" / SESSION).string() + "/" + stopped->output.substr(stopped->output.rfind('/') + 1));
    EXPECT_TRUE(stopped->output.ends_with(".mp4"));
    EXPECT_EQ(stopped->data.get()["truncated"], false);
    {
        std::lock_guard lock(log->mutex);
        // Six or more captures but two frames: an image equal to the last one is not written
        // again.
        EXPECT_EQ(log->frames, (std::vector<std::string> { "AAAA", "BBBB" }));
        EXPECT_EQ(log->finished_name, std::optional<std::string>("flow"));
    }
    EXPECT_FALSE(automation::parked(tab));
    EXPECT_EQ(text_of(perform(act::RecordStop {})), "error: nothing is recording; `tolk browser record start` first");
    // The layout is applied when the recording starts and again when it ends.
    EXPECT_EQ(host.host_calls(), (std::vector<std::string> { "layout", "layout" }));
    auto sent = host.sent_messages();
    // Filmed at twice the pixels of a screenshot, and in JPEG, which the next line shows with its
    // quality of 90.
    EXPECT_EQ(sent[0].method + " " + sent[0].params.dump(), R"(Emulation.setDeviceMetricsOverride {"deviceScaleFactor":2,"height":900,"mobile":false,"width":1440})");
    EXPECT_EQ(sent[1].params.dump(), R"({"format":"jpeg","quality":90})");
    auto ev = emitted();
    std::string s = SESSION;
    // The shutter encloses the recording: it opens before recording is announced and closes after
    // its end is, with the same shot number both times.
    EXPECT_EQ(ev.front(), "browser_shooting {\"sessionId\":\"" + s + "\",\"shooting\":true,\"shot\":1}");
    EXPECT_EQ(ev[1], "browser_recording {\"recording\":true,\"sessionId\":\"" + s + "\"}");
    EXPECT_EQ(ev[ev.size() - 2], "browser_recording {\"recording\":false,\"sessionId\":\"" + s + "\"}");
    EXPECT_EQ(ev.back(), "browser_shooting {\"sessionId\":\"" + s + "\",\"shooting\":false,\"shot\":1}");
}

TEST_F(Automation, ARecordingThatCannotTakeItsFirstFrameIsDiscarded)
{
    auto log = install_fake_movies();
    // The capture succeeds but its answer holds no data, which differs from a refused command and
    // needs an error of its own.
    FakeHost host([](Sent const& s) -> Reply { return s.method == "Page.captureScreenshot" ? Reply { true, "{}" } : Reply {}; });
    host.add_tab(SESSION, "http://a/", "A");
    EXPECT_EQ(text_of(perform(act::RecordStart {})), "error: could not start recording: no image came back");
    // The failed start must not leave the session marked as recording, or the next start would be
    // refused.
    EXPECT_FALSE(automation::recording_of(SESSION));
    for (int i = 0; i < 200 && !log->discarded; ++i)
        std::this_thread::sleep_for(10ms);
    std::lock_guard lock(log->mutex);
    EXPECT_TRUE(log->discarded);
    EXPECT_EQ(emitted().back(), std::string("browser_shooting {\"sessionId\":\"") + SESSION + "\",\"shooting\":false,\"shot\":1}");
}

TEST_F(Automation, ClosingTheSessionsBrowserDropsItsRecordingWithoutAMovie)
{
    auto log = install_fake_movies();
    FakeHost host(scripted({}));
    host.add_tab(SESSION, "http://a/", "A");
    ASSERT_TRUE(perform(act::RecordStart {}));
    automation::drop_recording(SESSION);
    // The browser can be closed when nothing is being filmed, so a second drop has to do nothing.
    automation::drop_recording(SESSION); // nothing left to drop
    EXPECT_FALSE(automation::recording_of(SESSION));
    for (int i = 0; i < 200 && !log->discarded; ++i)
        std::this_thread::sleep_for(10ms);
    {
        std::lock_guard lock(log->mutex);
        EXPECT_TRUE(log->discarded);
        // A drop must not go through finish(), which is what would produce a movie.
        EXPECT_FALSE(log->finished);
    }
    auto ev = emitted();
    std::string s = SESSION;
    // The index size() - 2 below needs at least two events; with fewer the subtraction would wrap
    // round.
    ASSERT_GE(ev.size(), 2u);
    EXPECT_EQ(ev[ev.size() - 2], "browser_recording {\"recording\":false,\"sessionId\":\"" + s + "\"}");
    EXPECT_EQ(ev.back(), "browser_shooting {\"sessionId\":\"" + s + "\",\"shooting\":false,\"shot\":1}");
    // A new recording of the session can start.
    EXPECT_EQ(text_of(perform(act::RecordStart {})), "recording at 1440\u00d7900; `tolk browser record stop` when done");
    // Dropped again so that the second recording does not run on when the host goes out of scope.
    automation::drop_recording(SESSION);
}

TEST_F(Automation, AFilmedTabTypesOneCharacterAtATime)
{
    auto log = install_fake_movies();
    FakeHost host(scripted({}));
    host.add_tab(SESSION, "http://a/", "A");
    ASSERT_TRUE(perform(act::RecordStart {}));
    // One letter and one character of four bytes: the text has to be split by characters, not
    // bytes, or the second would arrive in broken pieces. An unfilmed tab gets its text in a
    // single message, as the typing test above shows.
    EXPECT_EQ(text_of(perform(act::Type { loc::Target { "#q" }, "a\U0001F600" })), "typed into #q");
    std::vector<std::string> typed;
    for (auto const& s : host.sent_messages())
        if (s.method == "Input.insertText")
            typed.push_back(s.params["text"]);
    EXPECT_EQ(typed, (std::vector<std::string> { "a", "\U0001F600" }));
    // Stopped before the host goes out of scope, since a running recording keeps asking it for
    // captures.
    ASSERT_TRUE(perform(act::RecordStop {}));
}

TEST_F(Automation, ShutterAcknowledgementsOnlyGrow)
{
    automation::acknowledge(7);
    // An acknowledgement that comes late, for an earlier shot, must not take back a later one:
    // after 7 and then 5 the value stays 7.
    automation::acknowledge(5);
    EXPECT_EQ(automation::SHUTTER_ACK.load(), 7u);
    automation::acknowledge(8);
    EXPECT_EQ(automation::SHUTTER_ACK.load(), 8u);
}

TEST_F(Automation, FrontEndSnapshotClipsTheVisiblePart)
{
    // The size comes from the page's script and the offset from the layout metrics, where
    // scripted() says 640. Together they make a clip of 800 by 600 starting at y 640.
    FakeHost host(scripted({ { "innerWidth", value({ { "w", 800 }, { "h", 600 } }) } }, "SlBH"));
    host.add_tab(SESSION, "http://a/", "A");
    auto shot = block(automation::browser_snapshot(SESSION));
    // The image goes into the data URL as the Base64 text it arrived in.
    EXPECT_EQ(shot ? *shot : shot.error().text(), "data:image/jpeg;base64,SlBH");
    EXPECT_EQ(host.sent_messages().back().params.dump(),
        R"({"clip":{"height":600,"scale":1,"width":800,"x":0,"y":640},"format":"jpeg","optimizeForSpeed":true,"quality":60})");
    EXPECT_EQ(block(automation::browser_snapshot(OTHER)).error().text(), "no tab is open in this session's browser; `tolk browser open <url>` first");
}

TEST_F(Automation, TheDispatcherRevealsTheTabForInputVerbsOnly)
{
    FakeHost host(scripted({ AT_CENTRE }));
    std::int32_t tab = host.add_tab(SESSION, "http://a/", "A");
    // Uses handle(), the dispatcher's way in, where the other tests call perform() and see no
    // reveal.
    ASSERT_TRUE(block(automation::handle(SESSION, act::Click { loc::Target { "#a" } })));
    // Focus is the verb in the middle that adds nothing, so three verbs leave four host calls and
    // not six.
    ASSERT_TRUE(block(automation::handle(SESSION, act::Focus { loc::Target { "#a" } })));
    ASSERT_TRUE(block(automation::handle(SESSION, act::Press { "a" })));
    // The layout is applied again after each input verb.
    EXPECT_EQ(host.host_calls(),
        (std::vector<std::string> { "reveal " + std::to_string(tab), "layout", "reveal " + std::to_string(tab), "layout" }));
    // A session without a tab: no reveal, but the layout still comes after the refusal.
    EXPECT_FALSE(block(automation::handle(OTHER, act::Type { loc::Target { "#a" }, "x" })));
    EXPECT_EQ(host.host_calls().back(), "layout");
    // Four calls from before and one layout: the refused verb added no reveal.
    EXPECT_EQ(host.host_calls().size(), 5u);
    host.main_available = false;
    EXPECT_EQ(block(automation::handle(SESSION, act::Hover { loc::Target { "#a" } })).error().text(), "Chromium is not available in this build");
    // With both reasons present the missing tab is the one reported, so the tab is looked up
    // before the browser is asked for.
    EXPECT_EQ(block(automation::handle(OTHER, act::Click { loc::Target { "#a" } })).error().text(),
        "no tab is open in this session's browser; `tolk browser open <url>` first");
}

} // namespace
} // namespace tolk::test
