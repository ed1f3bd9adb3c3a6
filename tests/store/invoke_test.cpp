// The store's commands through the headless driver on a scratch home, with
// the index, logs and repositories written by hand as the fixtures.
#include "json/nlohmann.h"
#include "support/invoke.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <utility>

namespace test = tolk::test;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A well-formed UUID text. The paging test also uses it as the log's file name, so the index
// entry, the log lines and the file must agree on it.
constexpr char const* SID = "0190a5b2-7c1e-7000-8000-00000000000a";

// Builds one index entry as exact text rather than through json, so that tests can compare the
// stored file byte for byte, key order included. Nothing is escaped: id and cwd must be free of
// quotes and backslashes. extra is spliced in raw before the closing brace, so unless empty it
// must begin with a comma, as in ,"n":5.
std::string item(std::string const& id, std::string const& cwd, bool pinned = false, std::string const& extra = "")
{
    return R"({"sessionId":")" + id + R"(","harness":"claude_code","cwd":")" + cwd + R"(","projectPath":")" + cwd
        + R"(","branch":null,"worktreeName":null,"worktreeRemoved":false,"title":"t","model":"","effort":null,)"
          R"("permissionMode":"auto","fast":false,"status":"idle","forkFrom":null,"threadId":null,"issues":[],)"
          R"("parentSessionId":null,"created":"2026-12-01T10:00:00.000Z","modified":"2026-12-01T10:00:00.000Z",)"
          R"("archived":false,"pinned":)"
        + (pinned ? "true" : "false") + R"(,"hidden":false)" + extra + "}";
}

std::string request(std::string const& cmd, json args)
{
    return json { { "cmd", cmd }, { "args", std::move(args) } }.dump();
}

// The "ok" value of a reply; a failed reply fails the test with its text.
json ok(std::string const& reply)
{
    auto j = json::parse(reply);
    // The test is for the key, not its value, because a null "ok" is a valid answer, as for an
    // unknown session. ADD_FAILURE does not stop the test, so callers go on with the null returned
    // below.
    if (!j.contains("ok")) {
        ADD_FAILURE() << reply;
        return nullptr;
    }
    return j["ok"];
}

std::vector<json> oks(test::InvokeRun const& run)
{
    EXPECT_EQ(run.exit_code, 0) << run.err;
    std::vector<json> out;
    for (auto const& r : run.replies)
        out.push_back(ok(r));
    return out;
}

test::InvokeOptions parallel()
{
    test::InvokeOptions o;
    o.flags = { "--parallel" };
    return o;
}

// A log of 30 turns written by hand, with each turn's starting offset.
struct Log {
    // The file content, one JSON object per line. Its size before an append is the byte offset of
    // the line to come.
    std::string text;
    // The leading 0 is a placeholder for index 0, so that turn t sits at turn_at[t] without an
    // offset by one.
    std::vector<std::uint64_t> turn_at { 0 }; // turn_at[t] for t in 1..30
    // The payload text of each event in file order, which is what a full read must give back.
    std::vector<std::string> texts;
    std::uint64_t seq = 0;

    // Both arguments are raw JSON. payload must be an object with a string "text", or the parse or
    // lookup below throws; subagent is null or an object.
    void add(std::string const& payload, std::string const& subagent = "null")
    {
        text += R"({"id":"e)" + std::to_string(seq) + R"(","sessionId":")" + SID + R"(","harness":"claude_code","seq":)"
            + std::to_string(seq) + R"(,"ts":"2026-12-01T10:00:00.000Z","turnId":null,"subagent":)" + subagent
            + R"(,"payload":)" + payload + "}\n";
        texts.push_back(json::parse(payload)["text"].get<std::string>());
        ++seq;
    }
};

// Gives 63 events: "pre" ahead of the first turn, a prompt and an answer for each of the 30 turns,
// and the two extra prompts q12 and s20. The page sizes expected later follow from this count.
Log thirty_turns()
{
    Log log;
    log.add(R"({"type":"assistant_text","text":"pre"})");
    for (int t = 1; t <= 30; ++t) {
        auto n = std::to_string(t);
        // Taken before the prompt is added, so it points at the first byte of that prompt's line.
        // Turn 1 does not start at 0, since "pre" comes before it.
        log.turn_at.push_back(log.text.size());
        log.add(R"({"type":"user_message","text":"u)" + n + R"("})");
        // Neither a queued prompt nor a subagent's prompt opens a turn.
        if (t == 12)
            log.add(R"({"type":"user_message","text":"q12","queued":true})");
        if (t == 20)
            log.add(R"({"type":"user_message","text":"s20"})", R"({"id":"sa","label":null})");
        log.add(R"({"type":"assistant_text","text":"a)" + n + R"("})");
    }
    return log;
}

std::vector<std::string> texts_of(json const& events)
{
    std::vector<std::string> out;
    for (auto const& e : events)
        out.push_back(e["payload"]["text"].get<std::string>());
    return out;
}

} // namespace

TEST(StoreInvoke, PagesByTurnWalkBackToTheStartWithoutGapOrOverlap)
{
    test::TempHome home;
    auto cwd = home.path().string();
    test::write_file(home.tolk() / "sessions" / "index.json", "[" + item(SID, cwd, false, R"(,"zeta":[1])") + "]");
    auto log = thirty_turns();
    test::write_file(home.tolk() / "sessions" / (std::string(SID) + ".jsonl"), log.text);

    // The last request names a valid id that the index does not hold, and the second asks for a
    // page before an offset far beyond the log's size.
    auto first = oks(test::run_invoke(home,
        { request("get_session_by_id", { { "sessionId", SID }, { "turns", 8 } }),
            request("get_session_page", { { "sessionId", SID }, { "before", 1'000'000'000'000 }, { "turns", 8 } }),
            request("get_session_by_id", { { "sessionId", SID } }),
            request("get_session_by_id", { { "sessionId", "0190a5b2-7c1e-7000-8000-0000000000ff" }, { "turns", 8 } }) }));
    ASSERT_EQ(first.size(), 4u);
    auto const& latest = first[0];
    EXPECT_EQ(latest["sessionId"], SID);
    EXPECT_EQ(latest["zeta"], json::array({ 1 }));
    EXPECT_EQ(texts_of(latest["events"]).front(), "u23");
    EXPECT_EQ(texts_of(latest["events"]).back(), "a30");
    // Turns 23 to 30 are eight prompts and eight answers; q12 and s20 lie further back.
    EXPECT_EQ(latest["events"].size(), 16u);
    // The cursor is the byte offset where the page's oldest turn starts, and passing it back as
    // "before" ends the next page just ahead of that turn.
    EXPECT_EQ(latest["olderBefore"], log.turn_at[23]);
    EXPECT_EQ(first[1]["events"], latest["events"]) << "a before past the end reads as the end";
    EXPECT_EQ(texts_of(first[2]["events"]), log.texts) << "without turns the whole log";
    EXPECT_TRUE(first[2]["olderBefore"].is_null());
    // A well-formed but unknown id is answered with a null "ok", not with an error.
    EXPECT_TRUE(first[3].is_null());

    // Each older page from the cursor the previous one gave.
    struct Want {
        std::string first, last;
        std::size_t events;
        std::optional<std::uint64_t> older;
    };
    // Sixteen turns back from 23 are 7 to 22: 32 events plus q12 and s20 make 34. Had either extra
    // prompt counted as a turn, the page would start later than u7. Six turns then remain, 12
    // events plus "pre", and with nothing older the cursor is null.
    Want const wants[] = { { "u7", "a22", 34, log.turn_at[7] }, { "pre", "a6", 13, std::nullopt } };
    auto all = texts_of(latest["events"]);
    auto before = latest["olderBefore"];
    for (auto const& want : wants) {
        SCOPED_TRACE(want.first);
        ASSERT_FALSE(before.is_null());
        auto page = oks(test::run_invoke(home, { request("get_session_page", { { "sessionId", SID }, { "before", before }, { "turns", 16 } }) }));
        ASSERT_EQ(page.size(), 1u);
        auto texts = texts_of(page[0]["events"]);
        ASSERT_EQ(texts.size(), want.events);
        EXPECT_EQ(texts.front(), want.first);
        EXPECT_EQ(texts.back(), want.last);
        if (want.older)
            EXPECT_EQ(page[0]["olderBefore"], *want.older);
        else
            EXPECT_TRUE(page[0]["olderBefore"].is_null());
        // Pages are fetched from newest to oldest, so each goes in front of what has been
        // gathered.
        all.insert(all.begin(), texts.begin(), texts.end());
        before = page[0]["olderBefore"];
    }
    EXPECT_TRUE(before.is_null());
    // Comparing the whole list catches a skipped event, a repeated one and a wrong order alike: 13
    // + 34 + 16 is 63.
    EXPECT_EQ(all, log.texts);
}

TEST(StoreInvoke, UnknownKeysSurviveAnEditAndConcurrentEditsLoseNone)
{
    test::TempHome home;
    auto cwd = home.path().string();
    auto index = home.tolk() / "sessions" / "index.json";
    auto extra = R"(,"alpha":{"nested":[1,"x",null]},"zeta":true)";
    auto other = "0190a5b2-7c1e-7000-8000-00000000000b";
    test::write_file(index, "[" + item(SID, cwd, false, extra) + "," + item(other, cwd) + "]");
    auto edit = test::run_invoke(home, { request("set_session_flags", { { "sessionId", SID }, { "pinned", true } }) });
    ASSERT_EQ(oks(edit).size(), 1u);
    // Compared as text, so the unknown keys must keep their place and spelling, and the
    // neighbouring item must stay as it was.
    EXPECT_EQ(test::read_file(index), "[" + item(SID, cwd, true, extra) + "," + item(other, cwd) + "]");

    constexpr int EDITS = 64;
    std::string text = "[";
    std::vector<std::string> requests;
    for (int i = 0; i < EDITS; ++i) {
        char id[40];
        // The number becomes the last twelve hex digits, so 10 ends in 00000000000a. That makes 36
        // characters and a terminator, which fits the buffer.
        std::snprintf(id, sizeof id, "0190a5b2-7c1e-7000-8000-%012x", i);
        // "n" records the item's position, so the final check also notices items that were
        // reordered or mixed up.
        text += (i ? "," : "") + item(id, cwd, false, R"(,"n":)" + std::to_string(i));
        requests.push_back(request("set_session_flags", { { "sessionId", id }, { "pinned", true } }));
    }
    test::write_file(index, text + "]");
    // Each edit touches a different item of the same file. If two edits started from the same old
    // content, the later write would drop the earlier pin, and that item would read back as false.
    auto replies = oks(test::run_invoke(home, requests, parallel()));
    ASSERT_EQ(replies.size(), std::size_t(EDITS));
    for (auto const& r : replies)
        EXPECT_EQ(r["pinned"], true);
    auto stored = json::parse(test::read_file(index));
    ASSERT_EQ(stored.size(), std::size_t(EDITS));
    for (int i = 0; i < EDITS; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(stored[i]["pinned"], true);
        EXPECT_EQ(stored[i]["n"], i);
    }
}

// Each flag edit writes the whole index anew, yet every other item comes
// back byte for byte: effort words kept beside "max", keys this build does
// not know, escapes and text beyond ASCII, issues and worktrees.
TEST(StoreInvoke, AFlagEditChangesThatFlagAndNothingElse)
{
    test::TempHome home;
    auto cwd = home.path().string();
    auto index = home.tolk() / "sessions" / "index.json";
    // Replaces the first match alone. If from is absent the expectation names it, and replace then
    // throws because npos lies past the end.
    auto with = [](std::string text, std::string const& from, std::string const& to) {
        auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    auto id = [](int i) {
        char out[40];
        std::snprintf(out, sizeof out, "0190a5b2-7c1e-7000-8000-%012x", i);
        return std::string(out);
    };
    // Each function renders one item for a given pinned value. The same code thus makes both the
    // starting file and the expected one, which can differ in nothing but the flag. An item's
    // position here is also the number in its id.
    std::vector<std::function<std::string(bool)>> shapes = {
        [&](bool pinned) { return item(id(0), cwd, pinned); },
        [&](bool pinned) { return with(item(id(1), cwd, pinned), R"("effort":null,)", R"("effort":"max","effortAbove":"ultra",)"); },
        [&](bool pinned) { return with(item(id(2), cwd, pinned), R"("effort":null,)", R"("effort":"max","effortAbove":"ludicrous",)"); },
        [&](bool pinned) { return item(id(3), cwd, pinned, R"(,"alpha":{"nested":[1,"x",null]},"zeta":true)"); },
        [&](bool pinned) {
            // In a raw string the backslashes reach the file as JSON escapes, not as C++ ones.
            auto text = with(item(id(4), cwd, pinned), R"("title":"t")", R"("title":"say \"hi\" \\ \n \u0001 \u00fcn\u00efcode \u2713")");
            text = with(text, R"("issues":[])",
                R"("issues":[{"tracker":"linear","id":"9","identifier":"X-9","title":"Fix","url":"https://example.com/9"}])");
            return with(text, R"("branch":null,"worktreeName":null)", R"("branch":"worktree-w1","worktreeName":"w1")");
        },
    };
    // Escapes as the writer makes them: \u0001 stays, the others are UTF-8.
    for (auto& shape : shapes)
        shape = [shape](bool pinned) {
            // The wrapper holds its own copy of the function it replaces. Captured by reference,
            // shape would be the wrapper itself and the call would never end.
            auto text = shape(pinned);
            // The doubled backslash matches the six literal characters of the escape. The
            // replacement holds no such text, so the inner search comes to an end.
            for (auto [from, to] : { std::pair { "\\u00fc", "\xc3\xbc" }, { "\\u00ef", "\xc3\xaf" }, { "\\u2713", "\xe2\x9c\x93" } })
                for (auto at = text.find(from); at != std::string::npos; at = text.find(from))
                    text.replace(at, std::string_view(from).size(), to);
            return text;
        };
    auto file_with = [&](std::set<int> pinned) {
        std::string text = "[";
        for (std::size_t i = 0; i < shapes.size(); ++i)
            text += (i ? "," : "") + shapes[i](pinned.count(int(i)) > 0);
        return text + "]";
    };
    test::write_file(index, file_with({}));
    // The listing comes last in the same run, so it must already show both edits.
    auto run = test::run_invoke(home,
        { request("set_session_flags", { { "sessionId", id(2) }, { "pinned", true } }),
            request("set_session_flags", { { "sessionId", id(4) }, { "pinned", true } }),
            request("list_session_index_items", { { "archived", false } }) });
    auto replies = oks(run);
    ASSERT_EQ(replies.size(), 3u);
    // The file must keep "effort":"max" beside "effortAbove" even though the listing below shows
    // item 1 differently.
    EXPECT_EQ(test::read_file(index), file_with({ 2, 4 }));
    auto const& listed = replies[2];
    ASSERT_EQ(listed.size(), shapes.size());
    // In a listing "ultra" takes the place of "max" and the extra key goes away, while "ludicrous"
    // is passed on in "effortAbove".
    EXPECT_EQ(listed[1]["effort"], "ultra");
    EXPECT_FALSE(listed[1].contains("effortAbove"));
    EXPECT_EQ(listed[2]["effortAbove"], "ludicrous");
    EXPECT_EQ(listed[3]["alpha"], json::parse(R"({"nested":[1,"x",null]})"));
    // The literal is split after \xaf because the c of "code" is a hex digit and would otherwise
    // be read as part of the escape.
    EXPECT_EQ(listed[4]["title"], "say \"hi\" \\ \n \x01 \xc3\xbcn\xc3\xaf" "code \xe2\x9c\x93");
    EXPECT_EQ(listed[4]["pinned"], true);
}

TEST(StoreInvoke, SessionIdsThatAreNotUuidTextNeverBecomePaths)
{
    test::TempHome home;
    auto cwd = home.path().string();
    // A hand-edited index naming a file outside the sessions folder.
    test::write_file(home.tolk() / "sessions" / "index.json", "[" + item("../x", cwd) + "]");
    Log log;
    log.add(R"({"type":"user_message","text":"outside"})");
    // This is where sessions/../x.jsonl would lead, so an id pasted into a path unchecked would
    // reach this file.
    test::write_file(home.tolk() / "x.jsonl", log.text);
    auto run = test::run_invoke(home,
        { request("get_session_by_id", { { "sessionId", "../x" }, { "turns", 8 } }),
            request("get_session_page", { { "sessionId", "../x" }, { "before", 0 }, { "turns", 8 } }),
            request("delete_session", { { "sessionId", "../x" } }) });
    ASSERT_EQ(run.replies.size(), 3u) << run.err;
    EXPECT_EQ(run.replies[0], R"({"err":"not a valid session id: ../x"})");
    EXPECT_EQ(run.replies[1], R"({"err":"not a valid session id: ../x"})");
    // The delete is judged by its effect: the log outside the folder must still be there,
    // unchanged.
    EXPECT_EQ(test::read_file(home.tolk() / "x.jsonl"), log.text);
}

TEST(StoreInvoke, ProjectsAreAddedMovedGroupedIntoSpacesAndRemoved)
{
    test::TempHome home;
    // The store reports canonical paths, and the scratch home may itself lie behind a symlink, so
    // expected paths are built from the resolved root.
    auto root = fs::canonical(home.path());
    for (auto name : { "a", "b", "c" })
        fs::create_directories(root / "p" / name);
    auto p = [&](char const* name) { return (root / "p" / name).string(); };
    auto run = test::run_invoke(home,
        { request("add_project", { { "path", p("a") } }), request("add_project", { { "path", p("b") } }),
            request("add_project", { { "path", home.path().string() + "/p/c/../c" } }),
            request("add_project", { { "path", p("a") } }),
            request("move_project", { { "path", p("c") }, { "delta", -2 } }),
            request("move_project", { { "path", p("c") }, { "delta", -1 } }),
            request("set_project_space", { { "path", p("a") }, { "space", " Work\u3000" } }),
            request("set_project_space", { { "path", p("b") }, { "space", "Work" } }),
            request("set_project_space", { { "path", p("c") }, { "space", "Solo" } }),
            request("retag_space", { { "from", "Work" }, { "to", "Home" } }),
            request("set_project_space", { { "path", p("c") }, { "space", nullptr } }),
            request("remove_project", { { "path", p("a") } }), request("list_projects", json::object()),
            request("add_project", { { "path", p("missing") } }) });
    ASSERT_EQ(run.replies.size(), 14u) << run.err;
    // Replies to these commands carry the whole project list, so list(i) shows the state after
    // request i. Each project becomes name:space, with "-" for a space that is missing or null.
    auto list = [&](std::size_t i) {
        std::vector<std::string> out;
        for (auto const& project : ok(run.replies[i])) {
            auto space = project.value("space", json());
            out.push_back(project["name"].get<std::string>() + ":" + (space.is_null() ? "-" : space.get<std::string>()));
        }
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(list(2), (V { "a:-", "b:-", "c:-" })) << "added by their canonical path";
    EXPECT_EQ(list(3), (V { "a:-", "b:-", "c:-" })) << "adding again keeps one entry";
    // c stood at index 2, so a delta of -2 brings it to the front.
    EXPECT_EQ(list(4), (V { "c:-", "a:-", "b:-" }));
    EXPECT_EQ(list(5), (V { "c:-", "a:-", "b:-" })) << "a move past the start changes nothing";
    // The name was sent with a plain space before it and an ideographic space, U+3000, after it,
    // so trimming has to reach beyond ASCII.
    EXPECT_EQ(list(6), (V { "c:-", "a:Work", "b:-" })) << "space names are trimmed";
    // The retag renames the space on both a and b and leaves c in Solo.
    EXPECT_EQ(list(9), (V { "c:Solo", "a:Home", "b:Home" }));
    EXPECT_EQ(list(10), (V { "c:-", "a:Home", "b:Home" }));
    EXPECT_EQ(list(11), (V { "c:-", "b:Home" }));
    EXPECT_EQ(list(12), list(11));
    EXPECT_EQ(ok(run.replies[11])[1]["path"], p("b"));
    EXPECT_EQ(json::parse(test::read_file(home.tolk() / "projects.json")), ok(run.replies[12]));
    // rfind from position 0 is a prefix test, so whatever follows the path in the message is left
    // open.
    EXPECT_EQ(run.replies[13].rfind(R"({"err":"no such directory: )" + p("missing"), 0), 0u) << run.replies[13];
}
