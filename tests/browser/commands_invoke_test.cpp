// The front end's browser commands through tolk-invoke, which hosts no
// browser: each answers as the absent host does, with the table's argument
// checks before.
#include "support/invoke.h"

#include <gtest/gtest.h>

namespace {

using tolk::test::run_invoke;
using tolk::test::TempHome;

// All requests go through one tolk-invoke run in one temporary home. Replies are matched to cases
// by position, so the order of `cases` is also the order of the replies.
TEST(BrowserCommands, HeadlessAnswersWithoutABrowser)
{
    struct Case {
        char const* name;
        char const* request;
        // Null stands for an argument error, of which only the beginning is checked.
        char const* reply;
    };
    // A move with id -1 passes the argument checks and gets the empty tab list, while a move to
    // position -1 is refused: an id may be negative, a position may not.
    Case const cases[] = {
        { "tabs of any session", R"({"cmd":"browser_tabs","args":{"sessionId":"s"}})", R"({"ok":[]})" },
        { "move answers the tabs", R"({"cmd":"browser_move","args":{"sessionId":"s","id":-1,"to":3}})", R"({"ok":[]})" },
        { "open", R"({"cmd":"browser_open","args":{"sessionId":"s","url":"http://127.0.0.1/","newTab":false}})",
            R"({"err":"Chromium is not available in this build"})" },
        { "layout", R"({"cmd":"browser_layout","args":{"sessionId":"s","x":1.5,"y":2,"width":300,"height":200,"visible":true}})",
            R"({"err":"Chromium is not available in this build"})" },
        { "nav", R"({"cmd":"browser_nav","args":{"sessionId":"s","action":"back"}})", R"({"err":"Chromium is not available in this build"})" },
        { "close", R"({"cmd":"browser_close","args":{"sessionId":"s","id":1}})", R"({"err":"Chromium is not available in this build"})" },
        { "activate", R"({"cmd":"browser_activate","args":{"sessionId":"s","id":1}})", R"({"err":"Chromium is not available in this build"})" },
        { "pick", R"({"cmd":"browser_pick","args":{"sessionId":"s","start":true}})", R"({"err":"Chromium is not available in this build"})" },
        { "devtools", R"({"cmd":"browser_devtools","args":{"sessionId":"s"}})", R"({"err":"Chromium is not available in this build"})" },
        { "a fractional id is an argument error", R"({"cmd":"browser_close","args":{"sessionId":"s","id":1.5}})", nullptr },
        { "a negative position is an argument error", R"({"cmd":"browser_move","args":{"sessionId":"s","id":1,"to":-1}})", nullptr },
    };
    TempHome home;
    std::vector<std::string> requests;
    for (auto const& c : cases)
        requests.push_back(c.request);
    auto run = run_invoke(home, requests);
    // Fatal on a mismatch, because the loop below indexes the replies by the number of requests.
    ASSERT_EQ(run.replies.size(), requests.size()) << run.err;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        // Full replies are compared as text, so key order and spacing count. The absent host's
        // refusal also begins with {"err":", so the longer prefix is what shows that the argument
        // check answered, as for id 1.5.
        if (cases[i].reply)
            EXPECT_EQ(run.replies[i], cases[i].reply) << cases[i].name;
        else
            EXPECT_TRUE(run.replies[i].starts_with(R"({"err":"invalid args `)")) << cases[i].name << ": " << run.replies[i];
    }
}

} // namespace
