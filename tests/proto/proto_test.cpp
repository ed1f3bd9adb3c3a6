// The companion-CLI request reader and response writer: what `tolk` sends is
// read strictly, refusals name the fault and where it stands, and every
// response is one line.
#include "json/nlohmann.h"
#include "proto/proto.h"

#include <gtest/gtest.h>

#include <string>

using namespace tolk;

namespace {

// Turns either outcome into text, so one string comparison covers both. A line that reads gives
// "(read)", which equals no refusal in the tables, so a row that is wrongly accepted fails and
// shows what happened.
std::string refusal(std::string const& line)
{
    auto read = proto::read_request(line);
    return read ? std::string("(read)") : read.error().text();
}

// The action goes in as raw JSON, unquoted and unescaped, so a caller can pass an object, an array
// or a bare string such as "open" with its own quotes.
std::string browser_line(std::string const& action)
{
    return R"({"v":6,"cmd":"browser","sessionId":"s","action":)" + action + "}";
}

// For actions expected to read. A refusal is thrown with the reader's own text, so the calling
// test fails with the reason instead of reaching into an empty result.
proto::BrowserAction action_of(std::string const& action)
{
    auto read = proto::read_request(browser_line(action));
    if (!read)
        throw std::runtime_error(read.error().text());
    return std::get<proto::BrowserRequest>(read->request).action;
}

// Builds a line whose JSON is exactly depth levels deep. For 128 the envelope counts as one and
// 127 opening brackets follow, each closed again; for 1 there are no brackets and the key holds a
// plain 0, which keeps the line valid.
std::string nested(int depth)
{
    // The envelope is the first level; the rest nest inside an unknown key.
    std::string inner;
    for (int i = 1; i < depth; ++i)
        inner += "[";
    for (int i = 1; i < depth; ++i)
        inner += "]";
    return R"({"v":6,"cmd":"list_sessions","x":)" + (inner.empty() ? std::string("0") : inner) + "}";
}

} // namespace

// Whole messages are compared, position included, so a change in wording or in the point at which
// a fault is noticed shows up here.
TEST(RequestReader, RefusesWithTheFaultAndItsPlace)
{
    struct Case {
        char const* name;
        std::string line;
        std::string message;
    };
    // The column depends on which part is at fault. A bad or repeated `v` is placed where it
    // stands: the second "v" key ends at column 10. A bad command or command field is placed at
    // the closing brace: in the unknown command row the value ends at column 25 and the message
    // says 26. In the 128 levels row, 33 characters precede the brackets, so the 127th bracket,
    // which opens level 128, is at column 160.
    Case const cases[] = {
        { "version only", R"({"v":6})", "missing field `cmd` at line 1 column 7" },
        { "no version", R"({"cmd":"list_sessions"})", "missing field `v` at line 1 column 23" },
        { "version twice", R"({"v":6,"v":6,"cmd":"list_sessions"})", "duplicate field `v` at line 1 column 10" },
        { "unknown command", R"({"v":6,"cmd":"delete_all"})",
            "unknown variant `delete_all`, expected one of `create_session`, `list_sessions`, `send_message`, `link_issues`, `browser` at line 1 column 26" },
        { "command index past the list", R"({"v":6,"cmd":5})", "invalid value: integer `5`, expected variant index 0 <= i < 5 at line 1 column 15" },
        { "command of another kind", R"({"v":6,"cmd":true})", "invalid type: boolean `true`, expected variant identifier at line 1 column 18" },
        { "negative version", R"({"v":-1,"cmd":"list_sessions"})", "invalid value: integer `-1`, expected u32 at line 1 column 7" },
        { "fractional version", R"({"v":6.0,"cmd":"list_sessions"})", "invalid type: floating point `6.0`, expected u32 at line 1 column 8" },
        { "version past u32", R"({"v":4294967296,"cmd":"list_sessions"})", "invalid value: integer `4294967296`, expected u32 at line 1 column 15" },
        { "not an object", R"([6,"list_sessions"])", "invalid type: sequence, expected struct Envelope at line 1 column 19" },
        { "prompt twice", R"({"v":6,"cmd":"send_message","sessionId":"s","prompt":"a","prompt":"b"})", "duplicate field `prompt` at line 1 column 70" },
        { "send without both", R"({"v":6,"cmd":"send_message"})", "missing field `sessionId` at line 1 column 28" },
        { "all as null", R"({"v":6,"cmd":"list_sessions","all":null})", "invalid type: null, expected a boolean at line 1 column 40" },
        { "issues as null", R"({"v":6,"cmd":"create_session","prompt":"p","issues":null})", "invalid type: null, expected a sequence at line 1 column 57" },
        { "issue as text", R"({"v":6,"cmd":"link_issues","sessionId":"s","issues":["TLK-1"]})", "invalid type: string \"TLK-1\", expected struct IssueInput at line 1 column 62" },
        { "trailing text", R"({"v":6,"cmd":"list_sessions"} x)", "trailing characters at line 1 column 31" },
        { "record fault before trailing text", R"({"v":6} x)", "missing field `cmd` at line 1 column 7" },
        { "empty line", "", "EOF while parsing a value at line 1 column 0" },
        { "128 levels", nested(128), "recursion limit exceeded at line 1 column 160" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refusal(c.line), c.message);
    }
    // The other side of the limit: 127 levels still read, even under a key the reader does not
    // know, so the refusal above comes from depth alone.
    EXPECT_EQ(refusal(nested(127)), "(read)");
}

TEST(RequestReader, ReadsKeysInAnyOrderWithTheirDefaults)
{
    // The command comes after one of its own fields and the version comes last, so nothing may
    // rely on key order. An unknown key may even appear twice, where a known one is refused as a
    // duplicate. Null is accepted for `fast` and leaves it unset, unlike `all`, which refuses
    // null. Spaces and a CRLF after the object are not trailing characters.
    auto read = proto::read_request("{\"hidden\":false,\"cmd\":\"create_session\",\"projectpath\":\"/x\",\"prompt\":\"  p \",\"fast\":null,\"x\":1,\"x\":2,\"v\":6}  \r\n");
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->v, 6u);
    auto const& create = std::get<proto::CreateSession>(read->request);
    EXPECT_EQ(create.prompt, "  p ");
    EXPECT_FALSE(create.projectPath); // a key in other letter case is another key
    EXPECT_FALSE(create.fast);
    EXPECT_TRUE(create.issues.empty());

    // A command may be given by its place in the list, counted from 0, so 1 is `list_sessions`.
    // With no other keys, its fields take their defaults.
    auto by_index = proto::read_request(R"({"v":6,"cmd":1})");
    ASSERT_TRUE(by_index) << by_index.error().text();
    auto const& list = std::get<proto::ListSessions>(by_index->request);
    EXPECT_FALSE(list.all);
    EXPECT_FALSE(list.parentSessionId);
}

// The probe answers with the version even where a full read would refuse: `{"v":7}` has no
// command, and `[5]` is no envelope object. It gives nothing when the version is not a number or
// when text follows the object.
TEST(RequestReader, VersionProbeReadsObjectsAndOneElementArrays)
{
    EXPECT_EQ(proto::probe_version(R"({"v":5,"cmd":"list_sessions"})"), 5u);
    EXPECT_EQ(proto::probe_version(R"({"v":7})"), 7u);
    EXPECT_EQ(proto::probe_version("[5]\n"), 5u);
    EXPECT_EQ(proto::probe_version(R"({"v":"6"})"), std::nullopt);
    EXPECT_EQ(proto::probe_version(R"({"v":6} x)"), std::nullopt);
}

TEST(BrowserActions, RefusalsNameTheVerbAndField)
{
    // The order matters as well as the names, because the refusal quotes the list in full and a
    // verb can also be given by its index. There are 33 verbs, so 0 to 32 are valid and 33 is the
    // first refused.
    std::string const verbs = "`open`, `back`, `forward`, `reload`, `close`, `tabs`, `tab_new`, `tab_switch`, `tab_close`, "
        "`snapshot`, `click`, `dbl_click`, `focus`, `hover`, `type`, `fill`, `press`, `check`, `uncheck`, `select`, "
        "`scroll`, `scroll_into_view`, `get`, `is`, `wait`, `screenshot`, `eval`, `console`, `errors`, "
        "`set_viewport`, `set_device`, `record_start`, `record_stop`";
    struct Case {
        char const* name;
        std::string action;
        std::string message; // before " at line 1 column N"
    };
    // In the array form the verb comes first and its fields follow by position. The length in a
    // refusal leaves the verb out: `["open"]` has length 0 and `["open","a","b"]` has length 2.
    // Note that -1 as a verb index is an invalid type, while -1 as a width is an invalid value.
    Case const cases[] = {
        { "open without url", R"({"action":"open"})", "missing field `url`" },
        { "url twice", R"({"action":"open","url":"a","url":"b"})", "duplicate field `url`" },
        { "verbs are case-sensitive", R"({"action":"Click"})", "unknown variant `Click`, expected one of " + verbs },
        { "verb index past the list", R"({"action":33})", "invalid value: integer `33`, expected variant index 0 <= i < 33" },
        { "negative verb index", R"({"action":-1})", "invalid type: integer `-1`, expected variant identifier" },
        { "a bare string", R"("open")", "invalid type: string \"open\", expected internally tagged enum BrowserAction" },
        { "flag as null", R"({"action":"snapshot","interactive":null})", "invalid type: null, expected a boolean" },
        { "tab id past i32", R"({"action":"tab_close","id":2147483648})", "invalid value: integer `2147483648`, expected i32" },
        { "fractional tab id", R"({"action":"tab_switch","id":1.5})", "invalid type: floating point `1.5`, expected i32" },
        { "amount as text", R"({"action":"scroll","direction":"down","amount":"300"})", "invalid type: string \"300\", expected f64" },
        { "negative width", R"({"action":"set_viewport","width":-1,"height":800})", "invalid value: integer `-1`, expected u32" },
        { "is without what", R"({"action":"is","at":{"by":"test_id","id":"q"}})", "missing field `what`" },
        { "attr without name", R"({"action":"get","what":"attr"})", "missing field `name`" },
        { "is in capitals", R"({"action":"is","what":"Visible","at":{"by":"target","target":"a"}})",
            "unknown variant `Visible`, expected one of `visible`, `enabled`, `checked`" },
        { "array without the field", R"(["open"])", "invalid length 0, expected struct variant BrowserAction::Open with 1 element" },
        { "array too long", R"(["open","a","b"])", "invalid length 2, expected 1 element in sequence" },
        { "array for a verb without fields", R"(["back",1])", "invalid length 1, expected 0 elements in sequence" },
        { "get has no array form", R"(["get"])", "invalid type: sequence, expected struct variant BrowserAction::Get" },
        { "get has no array form with fields", R"(["get","title"])", "invalid type: sequence, expected struct variant BrowserAction::Get" },
        { "locator tag in capitals", R"({"action":"click","at":{"by":"Role","role":"button"}})",
            "unknown variant `Role`, expected one of `target`, `role`, `text`, `label`, `placeholder`, `alt`, `title`, `test_id`, `nth`" },
        { "locator as a bare string", R"({"action":"click","at":"@e3"})", "invalid type: string \"@e3\", expected internally tagged enum Locator" },
        { "fractional nth index", R"({"action":"click","at":{"by":"nth","selector":"li","index":1.0}})", "invalid type: floating point `1.0`, expected i64" },
        { "exact as null", R"({"action":"click","at":{"by":"text","text":"Save","exact":null}})", "invalid type: null, expected a boolean" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string got = refusal(browser_line(c.action));
        // The position is cut off because the envelope around the action shifts every column.
        // Searching from the end removes just the last " at line ". If there is none, as with
        // "(read)", the whole text is kept and the comparison fails.
        EXPECT_EQ(got.substr(0, got.rfind(" at line ")), c.message);
    }
}

TEST(BrowserActions, ReadAsTheVerbTableSays)
{
    // Index 3 counts from `open` at 0, which makes it `reload`.
    EXPECT_EQ(proto::verb_of(action_of(R"({"action":3})")), "reload");
    // `url` belongs to `open`, not to `back`, so here it is ignored like any unknown key.
    EXPECT_EQ(proto::verb_of(action_of(R"({"action":"back","url":"a","extra":1})")), "back");
    // An array with the verb alone is enough when the verb's fields are all optional, whereas
    // `open` is refused in this form because it needs its url.
    auto snapshot = std::get<proto::action::Snapshot>(action_of(R"(["snapshot"])"));
    EXPECT_FALSE(snapshot.interactive);
    EXPECT_FALSE(snapshot.selector);
    // A whole number is accepted for a floating point field; only the text "300" is refused.
    auto scroll = std::get<proto::action::Scroll>(action_of(R"({"action":"scroll","direction":"down","amount":300})"));
    EXPECT_EQ(scroll.amount, 300.0);
    // `what` selects the kind of query, and `name` is read from the same object, beside `what`
    // rather than nested under it.
    auto get = std::get<proto::action::Get>(
        action_of(R"({"action":"get","what":"attr","name":"href","at":{"by":"test_id","id":"home"}})"));
    EXPECT_EQ(std::get<proto::get::Attr>(get.query).name, "href");
    ASSERT_TRUE(get.at);
    EXPECT_EQ(proto::locator_text(*get.at), R"({"by":"test_id","id":"home"})");
    // Locators have an array form too. The keys left out still appear in the written text with
    // their defaults, a null name and exact as false.
    auto click = std::get<proto::action::Click>(action_of(R"({"action":"click","at":["role","button"]})"));
    EXPECT_EQ(proto::locator_text(click.at), R"({"by":"role","role":"button","name":null,"exact":false})");
    // `exact` is no key of a target locator, so it is dropped and does not come back in the
    // written text.
    auto target = std::get<proto::action::Click>(action_of(R"({"action":"click","at":{"by":"target","target":"a","exact":true}})"));
    EXPECT_EQ(proto::locator_text(target.at), R"({"by":"target","target":"a"})");
    // Locator kinds can be given by index as well: `target` is 0, so 8 is `nth`. A negative index
    // is kept as it is.
    auto nth = std::get<proto::action::Click>(action_of(R"({"action":"click","at":{"by":8,"selector":"li","index":-1}})"));
    EXPECT_EQ(proto::locator_text(nth.at), R"({"by":"nth","selector":"li","index":-1})");
    // The escapes are decoded on reading and written again on output, while ü is written as itself
    // and not as an escape.
    auto text = std::get<proto::action::Click>(action_of(R"({"action":"click","at":{"by":"text","text":"a\"\\\nü"}})"));
    EXPECT_EQ(proto::locator_text(text.at), "{\"by\":\"text\",\"text\":\"a\\\"\\\\\\n\u00fc\",\"exact\":false}");
}

TEST(ResponseWriter, OneLineWithEveryKey)
{
    // The title holds a real newline, which must leave as an escape, or the response would break
    // into two lines.
    proto::Created created { .session = { .sessionId = "a", .title = "t\nu", .cwd = "/c", .projectPath = "/p", .status = "idle",
                                 .modified = "m" } };
    // Unset optional fields are written as null and not left out. The outer `status` names the
    // kind of response; the inner one is the session's own.
    EXPECT_EQ(proto::encode_line(created),
        "{\"status\":\"created\",\"session\":{\"sessionId\":\"a\",\"title\":\"t\\nu\",\"cwd\":\"/c\",\"projectPath\":\"/p\","
        "\"branch\":null,\"worktreeName\":null,\"status\":\"idle\",\"modified\":\"m\",\"parentSessionId\":null,"
        "\"hidden\":false},\"base_ref\":null}\n");
    EXPECT_EQ(proto::encode_line(proto::Browser { .output = "x\u0001" }), "{\"status\":\"browser\",\"output\":\"x\\u0001\",\"data\":null}\n");
    EXPECT_EQ(proto::encode_line(proto::Sent { .queued = true }), "{\"status\":\"sent\",\"queued\":true}\n");
}

// The listing written a session at a time is the very line the whole
// record encodes to, for no session, one, and some with every optional
// key, escapes, and bytes that are not UTF-8.
TEST(ResponseWriter, ListingWrittenPieceByPieceIsTheWholeRecordsLine)
{
    proto::SessionSummary plain { .sessionId = "a", .title = "t", .cwd = "/c", .projectPath = "/p", .status = "idle",
        .modified = "m" };
    // Sets each optional key and puts the awkward bytes in the title: a character of several
    // bytes, quotes, a backslash, control bytes and a lone 0xff, which is not valid UTF-8.
    proto::SessionSummary full { .sessionId = "b", .title = "\u202e\"q\"\\\x01\x7f\xff", .cwd = "/c d", .projectPath = "/p\n",
        .branch = "main", .worktreeName = "w", .status = "running", .modified = "2026-12-25T10:00:00Z",
        .parentSessionId = "a", .hidden = true };
    // Three sessions, with the plain one between two full ones, exercise the separators and the
    // change between null and set keys.
    std::vector<std::vector<proto::SessionSummary>> const lists = { {}, { plain }, { full, plain, full } };
    for (auto const& sessions : lists) {
        std::string whole = proto::encode_line(proto::Listed { .sessions = sessions });
        // The room passed in must not affect the text, so it is tried as nothing, as the exact
        // length and as 3, which is far too small for any of these lines.
        for (std::size_t room : { std::size_t(0), whole.size(), std::size_t(3) }) {
            proto::ListedLine line(room);
            for (auto const& s : sessions)
                line.add(s);
            // finish() is called on the moved line, which ends its use, so each round builds a new
            // one.
            EXPECT_EQ(std::move(line).finish(), whole) << sessions.size() << " sessions, room " << room;
        }
    }
}
