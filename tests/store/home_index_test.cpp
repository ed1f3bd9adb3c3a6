/*
 * Checks the app's home folder, the session index file and the lists made from it, on real files
 * in a temporary home. Index tests write sessions/index.json through the store, or straight to
 * disk as another program would, then compare what the store answers with what the file holds. A
 * cached list sits between the two, so some tests change the file behind it, hold it across an
 * edit or make a write fail. Others run pure rules on items in memory: ids, titles, first rows and
 * vanished worktrees. One test lowers a limit of the whole process and another forks a child that
 * holds a lock; both undo this before they check results.
 */
#include "store_util.h"

#include "store/first_screen.h"
#include "store/index.h"
#include "store/projects.h"
#include "store/session_item.h"
#include "store/session_list.h"

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <set>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/stat.h>

namespace tolk::store::test {
namespace {

// Keeps the nine permission bits and drops the file type, so that the result compares directly
// with an octal number such as 0600.
mode_t mode_of(fs::path const& p)
{
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

using HomeTest = TempHome;

TEST_F(HomeTest, LegacyHomeMovesOnceAndBecomesOwnerOnly)
{
    spit(home / ".vellamont" / "sessions" / "index.json", "[]");
    ::chmod((home / ".vellamont").c_str(), 0755);
    // Asking for the folder is what sets off the move, so everything old must be in place before
    // this line.
    auto dir = run(get_home_app_dir());
    ASSERT_TRUE(dir.has_value());
    EXPECT_EQ(*dir, tolk());
    EXPECT_FALSE(fs::exists(home / ".vellamont"));
    EXPECT_EQ(slurp(tolk() / "sessions" / "index.json"), "[]");
    // The old folder was 0755: the move has to tighten the mode as well as change the name.
    EXPECT_EQ(mode_of(tolk()), 0700u);
}

TEST_F(HomeTest, ExistingHomeKeepsLegacyAlone)
{
    // With the new home made first, the old one must stay where it is, even when a subfolder is
    // asked for twice.
    fs::create_directories(tolk());
    spit(home / ".vellamont" / "keep", "x");
    ASSERT_TRUE(run(app_subdir("sessions")).has_value());
    ASSERT_TRUE(run(app_subdir("sessions")).has_value());
    EXPECT_EQ(slurp(home / ".vellamont" / "keep"), "x");
}

TEST_F(HomeTest, AtomicWritesLeaveNoTemporaryAndPrivateWritesAre0600)
{
    auto dir = *run(app_subdir("sessions"));
    auto stamp = run(write_atomic_stamped(dir / "index.json", "[1]"));
    ASSERT_TRUE(stamp.has_value());
    ASSERT_TRUE(stamp->has_value());
    // The stamp handed back must be that of the file under its final name, so that it equals one
    // taken afterwards while nothing has changed.
    EXPECT_EQ(**stamp, *stamp_of(dir / "index.json"));
    EXPECT_FALSE(fs::exists(dir / "index.json.tmp"));
    ASSERT_TRUE(write_private_atomic(tolk() / "credentials.json", "{}").has_value());
    EXPECT_EQ(mode_of(tolk() / "credentials.json"), 0600u);
    // The two entries are the sessions folder and credentials.json. Counting them catches a
    // leftover temporary under whatever name it has.
    EXPECT_EQ(std::distance(fs::directory_iterator(tolk()), fs::directory_iterator()), 2);
}

TEST_F(HomeTest, ReadJsonBlankIsDefaultAndDamageIsNamed)
{
    auto file = home / "p.json";
    spit(file, " \n\t\n");
    // A file of nothing but white space reads as an empty list, whereas the lone bracket below is
    // an error that names the file.
    EXPECT_TRUE(read_json_blocking<std::vector<projects::Project>>(file)->empty());
    spit(file, "[");
    auto bad = read_json_blocking<std::vector<projects::Project>>(file);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().text(), "could not parse " + file.string());
}

TEST(SessionId, OnlyUuidLikeTextBecomesAPath)
{
    struct Case {
        char const* id;
        bool ok;
    };
    // The accepted rows are lower-case hex in groups of 8, 4, 4, 4 and 12. The row starting
    // 0190a5b27c1e- has the right 36 characters and four dashes, but its first dash comes after
    // twelve digits, so checking length and alphabet alone would let it through.
    constexpr Case CASES[] = {
        { "0190a5b2-7c1e-7000-8000-000000000001", true }, { "9b2f0c1e-4a3d-4e5f-8a7b-6c5d4e3f2a1b", true },
        { "", false }, { "../index", false }, { "a/b", false }, { "abc.jsonl", false },
        // claude's `--session-id --`, an upper-case twin naming a second log,
        // hex of the wrong shape, and one character short or over.
        { "--", false }, { "0190A5B2-7C1E-7000-8000-000000000001", false }, { "ABCDEF-12", false },
        { "0190a5b2-7c1e-7000-8000-00000000000", false }, { "0190a5b2-7c1e-7000-8000-0000000000011", false },
        { "0190a5b27c1e-7000-8000-0000-00000001", false },
        { "0123456789012345678901234567890123456789012345678901234567890123", false },
    };
    for (auto const& c : CASES)
        EXPECT_EQ(check_session_id(c.id).has_value(), c.ok) << c.id;
}

// Makes a small valid item in project /p; tests then set just the fields they are about.
SessionIndexItem item(std::string id)
{
    return SessionIndexItem::make_new({ .session_id = std::move(id), .harness = Harness(), .cwd = "/p", .project_path = "/p",
        .prompt = "hello", .model = ModelId("m") });
}

using IndexTest = TempHome;

TEST_F(IndexTest, UnknownKeysAndEffortWordsSurviveARewrite)
{
    auto file = tolk() / "sessions" / "index.json";
    // The first item holds an effort word and two keys the store does not know, and no item has a
    // status or permission mode, so the read must fill those in.
    spit(file,
        R"([{"sessionId":"a1","harness":"codex","cwd":"/p","projectPath":"/p","title":"t","created":"c","modified":"m",)"
        R"("archived":false,"pinned":false,"effort":"max","effortAbove":"ludicrous","zeta":[1],"alpha":{"x":null}},)"
        R"({"sessionId":"b2","harness":"pi","cwd":"/p","projectPath":"/p","title":"t","created":"c","modified":"m",)"
        R"("archived":false,"pinned":false,"effort":"max","effortAbove":"ultra"},)"
        // pi's levels below low, kept under the word an older build knows.
        R"({"sessionId":"c3","harness":"pi","cwd":"/p","projectPath":"/p","title":"t","created":"c","modified":"m",)"
        R"("archived":false,"pinned":false,"effort":"low","effortAbove":"off"}])");
    auto items = *run(read_index());
    ASSERT_EQ(items.size(), 3u);
    // effortAbove wins over effort when its word is known: "low" with "off" reads as Off, and
    // "max" with "ultra" as Ultra.
    EXPECT_EQ(items[2].effort, Effort::Off);
    EXPECT_EQ(items[0].status, SessionStatus::Idle);
    EXPECT_EQ(items[0].permissionMode, ApprovalPolicy::Auto);
    EXPECT_EQ(items[1].effort, Effort::Ultra);
    // A known word is folded into effort and the extra field emptied; the encoder splits it into
    // the pair again, as the text checks below show.
    EXPECT_FALSE(items[1].effortAbove);
    // The edit names a1 alone but rewrites the whole file, so b2 and c3 pass through decoding and
    // encoding too.
    ASSERT_TRUE(run(set_session_title("a1", "new")).has_value());
    auto text = slurp(file);
    EXPECT_NE(text.find(R"("effort":"max","effortAbove":"ludicrous","permissionMode")"), std::string::npos) << text;
    // Unknown keys go after the known ones in name order: the file had zeta before alpha, the
    // rewrite has alpha first.
    EXPECT_NE(text.find(R"("hidden":false,"alpha":{"x":null},"zeta":[1]})"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("effort":"max","effortAbove":"ultra")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("effort":"low","effortAbove":"off")"), std::string::npos) << text;
    EXPECT_NE(text.back(), '\n');
}

// A damaged index is never written over: the read that meets it keeps it
// aside as it was, and answers from what still reads and the logs.
TEST_F(IndexTest, ADamagedIndexIsKeptAsideAndNeverOverwritten)
{
    auto file = tolk() / "sessions" / "index.json";
    // This is valid JSON, but the item has no archived field, and unlike a missing status that
    // keeps it from being read.
    std::string const text = R"([{"sessionId":"a","harness":"pi","cwd":"/","projectPath":"/","title":"t","created":"c","modified":"m","pinned":false}])";
    spit(file, text);
    auto r = run(get_session_index_item("a"));
    ASSERT_TRUE(r.has_value()) << r.error().chain();
    // The answer is a success holding nothing: the item could not be read, and the test made no
    // log to rebuild it from.
    EXPECT_FALSE(*r);
    std::vector<fs::path> aside;
    for (auto const& entry : fs::directory_iterator(tolk() / "sessions"))
        if (entry.path().filename().string().starts_with("index.json.damaged-"))
            aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(slurp(aside[0]), text);
    // A write after the damage goes to a new index and must leave the copy kept aside byte for
    // byte as it was.
    EXPECT_TRUE(run(append_session_index_item(item("b"))).has_value());
    EXPECT_EQ(slurp(aside[0]), text);
}

// 2026-12: one session whose linked issue had no url made every read of the
// index fail, so the window listed no session at all, new sessions could not
// be made and start-up maintenance did nothing.
TEST_F(IndexTest, ALinkedIssueThisBuildCannotReadSpoilsNeitherItsItemNorTheIndex)
{
    struct Case {
        char const* name;
        std::string issues; // the stored list, as a hand or another build wrote it
        // Part of the decoder's message, which must turn up in the reason kept with the item.
        std::string why;
    };
    Case const cases[] = {
        { "no url", R"([{"tracker":"linear","id":"i1","identifier":"ENG-1","title":"T"}])", "missing field `url`" },
        { "a null url", R"([{"tracker":"linear","id":"i1","identifier":"ENG-1","title":"T","url":null}])", "invalid type: null" },
        { "a tracker it does not know", R"([{"tracker":"jira","id":"i1","identifier":"ENG-1","title":"T","url":"u"}])",
            "unknown variant `jira`" },
    };
    auto file = tolk() / "sessions" / "index.json";
    // This neighbour has a link that reads well, to show that the damage stays inside the other
    // item. Both start in progress, which gives the reset something to change.
    std::string const good = R"({"sessionId":"a","harness":"pi","cwd":"/p","projectPath":"/p","title":"t","created":"c",)"
                             R"("modified":"m","archived":false,"pinned":false,"status":"in_progress",)"
                             R"("issues":[{"tracker":"github","id":"7","identifier":"acme/web#7","title":"","url":""}]})";
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const bad = R"({"sessionId":"b","harness":"pi","cwd":"/p","projectPath":"/p","title":"t","created":"c",)"
                                R"("modified":"m","archived":false,"pinned":false,"status":"in_progress","issues":)"
            + c.issues + "}";
        // Each case starts from a fresh file of two items, so the session appended further down
        // does not pile up from case to case.
        spit(file, "[" + good + "," + bad + "]");

        auto listed = run(list_session_index_items(false));
        ASSERT_TRUE(listed) << listed.error().chain();
        ASSERT_EQ(listed->size(), 2u);
        EXPECT_EQ((*listed)[0].issues.size(), 1u);
        auto found = run(get_session_index_item("b"));
        ASSERT_TRUE(found && *found) << (found ? "none" : found.error().chain());
        // Shown without links; the reason is kept for the refusals below.
        EXPECT_TRUE((*found)->issues.empty());
        EXPECT_NE((*found)->issues.why.find(c.why), std::string::npos) << (*found)->issues.why;
        // Encoded from memory the links are an empty list, while the file must go on holding the
        // text it had.
        EXPECT_NE(json::encode(**found).find(R"("issues":[],)"), std::string::npos);

        // Every rewrite puts the stored list back as it was.
        auto stored = R"("issues":)" + c.issues + R"(,"parentSessionId")";
        // The append leaves b alone, the rename changes b itself and the reset changes its status:
        // the stored list must come through all three. The text looked for runs up to the next
        // key, so a list with something added at its end would not match.
        ASSERT_TRUE(run(append_session_index_item(item("c"))));
        ASSERT_TRUE(run(set_session_title("b", "renamed")).has_value());
        ASSERT_TRUE(run(reset_in_progress_sessions()));
        auto text = slurp(file);
        EXPECT_NE(text.find(stored), std::string::npos) << text;
        EXPECT_NE(text.find(R"("title":"renamed")"), std::string::npos) << text;
        EXPECT_EQ(text.find("in_progress"), std::string::npos) << text;

        // Its links are not changed over what could not be read; the others are.
        auto unlinked = run(unlink_session_issue("b", "ENG-1"));
        ASSERT_FALSE(unlinked);
        // rfind from position 0 tests for a prefix; the decoder's reason follows the bracket and
        // differs by case.
        EXPECT_EQ(unlinked.error().text().rfind("the linked issues of session b cannot be read (", 0), 0u)
            << unlinked.error().text();
        // The new link is well formed, but adding it would mean writing a list over one that could
        // not be read, so it is refused too.
        EXPECT_FALSE(run(link_session_issue("b", IssueRef { .tracker = IssueTracker::Linear, .id = "x", .identifier = "ENG-2" })));
        EXPECT_TRUE(run(unlink_session_issue("a", "acme/web#7")));
        EXPECT_NE(slurp(file).find(stored), std::string::npos);
        // The three are a, b and the appended c; the refused edits cost no item.
        EXPECT_EQ(run(list_session_index_items(false))->size(), 3u);
    }
}

// Reads share one parse while the file stays as it is; whatever another
// program does to the file (a new file renamed over it, a rewrite in place
// of another length or time) is seen by the next read, listings included.
TEST_F(IndexTest, TheCacheServesUntilTheFileChangesUnderIt)
{
    auto file = tolk() / "sessions" / "index.json";
    auto titled = [](std::string id, std::string title) {
        auto i = item(std::move(id));
        i.title = std::move(title);
        return i;
    };
    ASSERT_TRUE(run(write_session_index({ titled("a", "one"), titled("b", "two") })).has_value());
    auto first = *run(cached_index());
    // Comparing pointers, not contents, proves that both reads were served from one parsed list.
    EXPECT_EQ(run(cached_index())->get(), first.get()) << "an unchanged file is not read again";
    EXPECT_EQ(run(list_session_index_items(false))->size(), 2u);

    auto titles = [] {
        std::vector<std::string> out;
        for (auto const& i : *run(list_session_index_items(false)))
            out.push_back(i.title);
        return out;
    };
    // Builds the file's text without the store's write functions, so that the cache is told
    // nothing and has to notice the change itself.
    auto text_of = [](std::vector<SessionIndexItem> items) {
        json::Writer w;
        w.begin_array();
        for (auto const& i : items)
            json::encode_to(w, i);
        w.end_array();
        return w.take();
    };
    struct Change {
        char const* what;
        std::function<void()> make;
        std::vector<std::string> titles;
    };
    // The changes run in this order on one file, each starting from what the one before it left.
    Change const changes[] = {
        { "a new file renamed over it",
            [&] {
                spit(file.string() + ".other", text_of({ titled("c", "three") }));
                fs::rename(file.string() + ".other", file);
            },
            { "three" } },
        { "rewritten in place, longer",
            [&] {
                std::ofstream(file, std::ios::binary | std::ios::trunc) << text_of({ titled("c", "three"), titled("d", "four") });
            },
            { "three", "four" } },
        { "rewritten in place, as long, later",
            [&] {
                // THREE and FOUR are as long as the words they replace, and writing in place keeps
                // the same file, so neither size nor identity gives the change away.
                std::ofstream(file, std::ios::binary | std::ios::trunc) << text_of({ titled("c", "THREE"), titled("d", "FOUR") });
                // The modification time is put five seconds ahead, since two quick writes could
                // otherwise share one on a coarse clock; UTIME_OMIT leaves the access time alone.
                struct timespec later[2] = { { 0, UTIME_OMIT }, { ::time(nullptr) + 5, 0 } };
                ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), later, 0), 0);
            },
            { "THREE", "FOUR" } },
    };
    for (auto const& c : changes) {
        SCOPED_TRACE(c.what);
        c.make();
        EXPECT_EQ(titles(), c.titles);
    }
    // An edit's own write refills the cache: the next read is served from it.
    ASSERT_TRUE(run(set_session_title("c", "edited")).has_value());
    auto after_edit = *run(cached_index());
    EXPECT_EQ(run(cached_index())->get(), after_edit.get());
    // FOUR came from the other program's write: the edit must build on the file as it was then,
    // not on an older cached list.
    EXPECT_EQ(titles(), (std::vector<std::string> { "edited", "FOUR" }));
}

// The live listing made at launch answers the first ask only while it is
// the index's listing: after an edit, another program's write or for the
// settled list the ask gets the list as it is then. An ask while it is
// made waits for it.
TEST_F(IndexTest, TheListingMadeAtLaunchIsTheListingOfTheIndexAsAsked)
{
    auto file = tolk() / "sessions" / "index.json";
    auto titled = [](std::string id, std::string title, bool archived = false) {
        auto i = item(std::move(id));
        i.title = std::move(title);
        i.archived = archived;
        return i;
    };
    // b is archived, so the live listing has one and three, and the settled listing has b alone.
    ASSERT_TRUE(run(write_session_index({ titled("a", "one"), titled("b", "settled", true), titled("c", "three") })).has_value());
    auto titles_in = [](std::string const& text) {
        std::vector<std::string> out;
        auto items = json::decode<std::vector<SessionIndexItem>>(text);
        // EXPECT is used because a failing ASSERT returns without a value, which a lambda
        // returning a list cannot do.
        EXPECT_TRUE(items.has_value()) << text;
        if (items)
            for (auto const& i : *items)
                out.push_back(i.title);
        return out;
    };
    // Encodes the list as it stands now, as the measure for the text handed out.
    auto encoded_now = [](bool archived) { return json::encode(*run(list_session_index(archived))); };
    struct Case {
        char const* what;
        std::function<void()> change;
        bool archived;
        std::vector<std::string> titles;
    };
    // The cases share one file in this order: the title edited in the second is still there in the
    // third, and the fourth replaces everything with d.
    Case const cases[] = {
        { "unchanged", [] {}, false, { "one", "three" } },
        { "an edit after it was made", [] { ASSERT_TRUE(run(set_session_title("a", "edited")).has_value()); }, false,
            { "edited", "three" } },
        { "the settled list asked", [] {}, true, { "settled" } },
        { "another program's write", [&] {
             spit(file.string() + ".other", "[" + json::encode(titled("d", "four")) + "]");
             fs::rename(file.string() + ".other", file);
         },
            false, { "four" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // The listing is made before the change in each case, so an answer that ignored the change
        // would show the old titles.
        run(read_index_ahead());
        c.change();
        auto text = run(listing_text(c.archived));
        ASSERT_TRUE(text.has_value()) << text.error().chain();
        EXPECT_EQ(titles_in(*text), c.titles);
        // The text must match byte for byte, so that a caller cannot tell a listing made ahead
        // from one encoded on the spot.
        EXPECT_EQ(*text, encoded_now(c.archived));
    }
    // asked while it is made
    auto ahead = rt::spawn_join(read_index_ahead());
    // This asks before the join, so the listing may be still in the making or just done; the
    // answer has to be the same in both cases.
    auto asked = run(listing_text(false));
    run(ahead.join());
    ASSERT_TRUE(asked.has_value());
    // d is what the last case above left in the file.
    EXPECT_EQ(titles_in(*asked), (std::vector<std::string> { "four" }));
    // handed out once: the next ask is encoded afresh, the same
    EXPECT_EQ(*run(listing_text(false)), *asked);
}

// The first screen made at launch answers the page's first ask only while
// the file is what it was made from: after an edit or another program's
// write the ask gets the list as it is then, and so does a second ask.
TEST_F(IndexTest, TheFirstScreenMadeAtLaunchIsTheIndexsAsAsked)
{
    auto file = tolk() / "sessions" / "index.json";
    auto titled = [](std::string id, std::string title, bool archived = false) {
        auto i = item(std::move(id));
        i.title = std::move(title);
        i.archived = archived;
        return i;
    };
    ASSERT_TRUE(run(write_session_index({ titled("a", "one"), titled("b", "settled", true), titled("c", "three") })).has_value());
    auto screen_of = [](Result<std::string> const& text) {
        EXPECT_TRUE(text.has_value());
        // A failed answer is decoded as an empty object, so that the test reports it and goes on
        // instead of reading a missing value.
        auto screen = json::decode<FirstScreen>(text ? *text : "{}");
        EXPECT_TRUE(screen.has_value()) << (text ? *text : "");
        std::vector<std::string> out;
        if (screen) {
            for (auto const& i : screen->items)
                out.push_back(i.title);
            // The total goes in as a last entry, so one comparison covers both rows and count:
            // with three items and b archived it is "of 2".
            out.push_back("of " + std::to_string(screen->total));
        }
        return out;
    };
    struct Case {
        char const* what;
        std::function<void()> change;
        std::vector<std::string> titles;
    };
    Case const cases[] = {
        { "unchanged", [] {}, { "one", "three", "of 2" } },
        { "an edit after it was made", [] { ASSERT_TRUE(run(set_session_title("a", "edited")).has_value()); }, { "edited", "three", "of 2" } },
        { "another program's write", [&] {
             spit(file.string() + ".other", "[" + json::encode(titled("d", "four")) + "]");
             fs::rename(file.string() + ".other", file);
         },
            { "four", "of 1" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        run(read_index_ahead());
        c.change();
        // This first ask may use the screen made ahead; after a change it must not, and the titles
        // would show it if it did.
        EXPECT_EQ(screen_of(run(first_screen_text(FIRST_SCREEN_ROWS))), c.titles);
        // handed out once: the next ask is made afresh, the same
        EXPECT_EQ(screen_of(run(first_screen_text(FIRST_SCREEN_ROWS))), c.titles);
    }
}

// Which items make the sidebar's first rows, for `rows` 1 (three roots of
// a project at least, as a project of three rows splits by state). The
// sidebar's own sections check every shape through the front end's table;
// these name the rules one by one.
TEST(FirstScreen, WholeTreesOfPinsStatesLoopsAndEachProjectsNewestRoots)
{
    // The minute is put into the time as text: "05" gives 10:05, and a higher minute is a newer
    // item.
    auto at = [](std::string id, std::string minute, std::string project = "/p") {
        auto i = item(std::move(id));
        i.modified = "2026-01-01T10:" + minute + ":00.000Z";
        i.projectPath = std::move(project);
        return i;
    };
    // Takes and returns the item by value, as the helper below does, so that calls can be nested
    // inside the tables.
    auto under = [](SessionIndexItem i, std::string parent) {
        i.parentSessionId = std::move(parent);
        return i;
    };
    auto with = [](SessionIndexItem i, auto set) {
        set(i);
        return i;
    };
    struct Case {
        char const* what;
        std::vector<SessionIndexItem> items;
        // The ids expected, in the order of the list and not by age.
        std::vector<std::string> taken;
    };
    // With one row asked, three roots of a project get in, so a fourth tells whether a rule holds.
    // In the old tree case a, b and c are the newest and d at 06 stays out, yet e at 00 enters by
    // its pin and brings its parent f. Under the hidden child, c at 09 gets in with d and e and
    // brings a and b, both at 00, while f at 06 stays out. Project /q keeps its one root whatever
    // its age. A repeated id takes the whole list, d included.
    Case const cases[] = {
        { "the three newest roots", { at("a", "01"), at("b", "05"), at("c", "04"), at("d", "03"), at("e", "02") }, { "b", "c", "d" } },
        { "a root with all its tree, an old one under a new child",
            { at("a", "06"), under(at("b", "09"), "a"), under(at("c", "00"), "b"), at("d", "05"), at("e", "04"), at("f", "03") },
            { "a", "b", "c", "d", "e" } },
        { "an old tree with a pin or a busy row", {
              at("a", "09"), at("b", "08"), at("c", "07"), at("d", "06"),
              under(with(at("e", "00"), [](auto& i) { i.pinned = true; }), "f"), at("f", "00"),
              with(at("g", "00"), [](auto& i) { i.status = SessionStatus::Completed; }),
              with(at("h", "00"), [](auto& i) { i.status = SessionStatus::InProgress; }) },
            { "a", "b", "c", "e", "f", "g", "h" } },
        { "parents in a loop", { at("a", "09"), at("b", "08"), at("c", "07"), at("d", "06"), under(at("e", "00"), "f"), under(at("f", "00"), "e") },
            { "a", "b", "c", "e", "f" } },
        { "below a hidden child, a root", {
              at("a", "00"), under(with(at("b", "00"), [](auto& i) { i.hidden = true; }), "a"), under(at("c", "09"), "b"),
              at("d", "08"), at("e", "07"), at("f", "06") },
            { "a", "b", "c", "d", "e" } },
        { "each project's own", { at("a", "09"), at("b", "08"), at("c", "07"), at("d", "06"), at("e", "00", "/q") }, { "a", "b", "c", "e" } },
        { "equal times in the list's order", { at("a", "01"), at("b", "01"), at("c", "01"), at("d", "01") }, { "a", "b", "c" } },
        { "a repeated id: all of them", { at("a", "09"), at("b", "08"), at("c", "07"), at("d", "06"), at("a", "00") }, { "a", "b", "c", "d", "a" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<SessionIndexItem const*> live;
        for (auto const& i : c.items)
            live.push_back(&i);
        std::vector<std::string> taken;
        // Positions count within live, which has one pointer for each item in the same order, so
        // they index c.items as well.
        for (std::size_t k : first_screen_positions(live, 1))
            taken.push_back(c.items[k].sessionId);
        EXPECT_EQ(taken, c.taken);
    }
}

// An edit may change the cached list itself: never one a reader still
// holds, and one that fails to write or writes nothing leaves reads as the
// file has them.
TEST_F(IndexTest, EditsChangeNoListAReaderHoldsAndFailedOnesNoneAtAll)
{
    auto file = tolk() / "sessions" / "index.json";
    std::vector<SessionIndexItem> items;
    // Forty titles of over 100 characters make more than 4000 bytes, well past the 1024 byte limit
    // set below.
    for (int i = 0; i < 40; ++i) {
        items.push_back(item("s" + std::to_string(i)));
        items.back().title = "title " + std::to_string(i) + std::string(100, '.');
    }
    ASSERT_TRUE(run(write_session_index(items)).has_value());
    auto title_of = [](std::vector<SessionIndexItem> const& all, std::string const& id) {
        for (auto const& i : all)
            if (i.sessionId == id)
                return i.title;
        return std::string("(none)");
    };
    auto listed = [&](std::string const& id) { return title_of(*run(list_session_index_items(false)), id); };
    // Reads the file itself, past the cache, to tell what was written from what is remembered.
    auto on_disk = [&](std::string const& id) {
        return title_of(*json::decode<std::vector<SessionIndexItem>>(slurp(file)), id);
    };

    // Holding this pointer stands for a reader in the middle of its work: the edit that follows
    // has to work on a copy.
    auto held = *run(cached_index());
    ASSERT_TRUE(run(set_session_title("s1", "edited while held")).has_value());
    EXPECT_EQ(title_of(*held, "s1"), items[1].title) << "a held list never changes";
    EXPECT_EQ(listed("s1"), "edited while held");
    // With the reader gone the next edit may change the cached list in place; the listing and the
    // file must both show it.
    held.reset();

    ASSERT_TRUE(run(set_session_title("s2", "edited")).has_value());
    EXPECT_EQ(listed("s2"), "edited");
    EXPECT_EQ(on_disk("s2"), "edited");

    // A write past the file size limit fails as one past a full disk does.
    auto const before = slurp(file);
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // By default SIGXFSZ ends the process. Once it is ignored, the write past the limit returns an
    // error that the store can report.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Only the soft limit is lowered, because a process without privileges could not raise the
    // hard one again.
    small.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto failed = run(set_session_title("s3", "never written"));
    // The old limit comes back before the outcome is checked: a failing ASSERT returns at once and
    // would leave later tests unable to write larger files.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(slurp(file), before);
    // If the edit had changed the cached list before its write failed, the new title would show
    // here although the file never got it.
    EXPECT_EQ(listed("s3"), items[3].title);
    EXPECT_EQ(listed("s2"), "edited");

    auto none = run(set_session_title("nobody", "x"));
    ASSERT_TRUE(none.has_value());
    // An unknown id is no error: the call succeeds, returns no item and leaves the file as it was.
    EXPECT_FALSE(none->has_value());
    EXPECT_EQ(slurp(file), before);
    EXPECT_EQ(listed("s2"), "edited");
    EXPECT_EQ(run(list_session_index_items(false))->size(), items.size());
}

TEST_F(IndexTest, ConcurrentEditsLoseNothing)
{
    constexpr int EDITS = 64;
    std::vector<rt::JoinHandle<Result<void>>> handles;
    // Every edit is started before any is joined, so they can overlap. Each adds to the list it
    // finds, and two starting from the same list would lose one item.
    for (int i = 0; i < EDITS; ++i)
        handles.push_back(rt::spawn_join(append_session_index_item(item("a" + std::to_string(i)))));
    for (auto& h : handles)
        ASSERT_TRUE(run(h.join()).has_value());
    auto items = *run(read_index());
    EXPECT_EQ(items.size(), std::size_t(EDITS));
    // The file is decoded directly as well, so that a full cache cannot hide an item missing on
    // disk.
    auto from_disk = json::decode<std::vector<SessionIndexItem>>(slurp(tolk() / "sessions" / "index.json"));
    ASSERT_TRUE(from_disk.has_value());
    EXPECT_EQ(from_disk->size(), std::size_t(EDITS));
}

// Reads that come while edits change the cached list wait for them and see
// a whole list: every item once, none lost.
TEST_F(IndexTest, ReadsDuringEditsSeeWholeLists)
{
    constexpr int EDITS = 48;
    std::vector<rt::JoinHandle<Result<void>>> edits;
    std::vector<rt::JoinHandle<Result<std::vector<SessionIndexItem>>>> reads;
    for (int i = 0; i < EDITS; ++i) {
        edits.push_back(rt::spawn_join(append_session_index_item(item("a" + std::to_string(i)))));
        // Each read is started right after an edit, so reads fall between and during the writes.
        reads.push_back(rt::spawn_join(list_session_index_items(false)));
    }
    for (auto& h : edits)
        ASSERT_TRUE(run(h.join()).has_value());
    for (auto& h : reads) {
        auto listed = run(h.join());
        ASSERT_TRUE(listed.has_value()) << listed.error().chain();
        std::set<std::string> ids;
        for (auto const& i : *listed)
            ids.insert(i.sessionId);
        // A set drops repeats, so equal sizes mean that no session came twice.
        EXPECT_EQ(ids.size(), listed->size());
        // A read may come before or after any of the edits, so its size is free up to 48; the
        // exact count is checked once all are done.
        EXPECT_LE(listed->size(), std::size_t(EDITS));
    }
    EXPECT_EQ(run(list_session_index_items(false))->size(), std::size_t(EDITS));
}

TEST_F(IndexTest, LinkAndUnlinkMatchIssuesByIdOrIdentifier)
{
    ASSERT_TRUE(run(append_session_index_item(item("a"))).has_value());
    auto issue = [](IssueTracker t, std::string id, std::string key) { return IssueRef { t, id, key, "title", "url" }; };
    ASSERT_TRUE(run(link_session_issue("a", issue(IssueTracker::Github, "1", "ABC-1"))).has_value());
    // The id differs and the key differs in case, yet this is the same issue: the new link
    // replaces the old one, leaving one entry with id 2.
    auto same_key = run(link_session_issue("a", issue(IssueTracker::Github, "2", "abc-1")));
    ASSERT_EQ(same_key->size(), 1u);
    EXPECT_EQ((*same_key)[0].id, "2");
    ASSERT_TRUE(run(link_session_issue("a", issue(IssueTracker::Linear, "9", "X-9"))).has_value());
    // Unlinking goes by identifier here, again in the other case, and returns the links that are
    // left.
    auto left = run(unlink_session_issue("a", "x-9"));
    ASSERT_EQ(left->size(), 1u);
    auto missing = run(link_session_issue("zz", issue(IssueTracker::Github, "1", "A")));
    EXPECT_EQ(missing.error().text(), "no such session: zz");
}

TEST_F(IndexTest, HiddenCycleEndsTheSettleWalk)
{
    auto a = item("a"), b = item("b"), c = item("c");
    // All three are hidden, so nothing but the check for sessions already reached can end the
    // walk.
    b.hidden = c.hidden = a.hidden = true;
    b.parentSessionId = "a";
    c.parentSessionId = "b";
    a.parentSessionId = "c"; // a hand-edited cycle
    for (auto const& i : { a, b, c })
        ASSERT_TRUE(run(append_session_index_item(i)).has_value());
    // From a the walk finds b, then c, then a again as the child of c. It must stop there, and the
    // start is not among the ids returned.
    auto reached = run(archive_hidden_descendants("a", true));
    ASSERT_TRUE(reached.has_value());
    EXPECT_EQ(*reached, (std::vector<std::string> { "b", "c" }));
}

TEST(SessionItem, TitlesAndWorktreePaths)
{
    struct Case {
        std::string prompt, title;
    };
    std::string sixty(60, 'x');
    // The limit is 60 characters before the ellipsis: 60 stay whole and 61 are cut. In the last
    // row the cut falls after 59 letters and a space, and the space is trimmed, leaving 59.
    std::vector<Case> cases = {
        { "  fix the\nbug  ", "fix the bug" },
        { sixty, sixty },
        { sixty + "y", sixty + "\u2026" },
        { std::string(59, 'x') + " y", std::string(59, 'x') + "\u2026" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(title_from_prompt(c.prompt), c.title) << c.prompt;
    EXPECT_EQ(fork_title("t (fork)"), "t (fork)");
    // Here the suffix counts towards the limit: 52 letters, the ellipsis and the seven characters
    // of " (fork)" make 60.
    EXPECT_EQ(fork_title(sixty), std::string(52, 'x') + "\u2026 (fork)");
    EXPECT_EQ(worktree_root_of("/r/.claude/worktrees/n/"), "/r");
    // Only the worktree folder itself gives a root: a trailing slash is accepted, but a path below
    // it or one with no name is not.
    EXPECT_EQ(worktree_root_of("/r/.claude/worktrees/n/x"), std::nullopt);
    EXPECT_EQ(worktree_root_of("/r/.claude/worktrees/"), std::nullopt);
}

TEST(SessionItem, MarkRelocatedRepointsVanishedWorktrees)
{
    auto a = item("a");
    a.projectPath = "/P";
    a.cwd = "/P/.claude/worktrees/x";
    a.worktreeName = "x";
    auto b = item("b");
    b.projectPath = "/P";
    b.cwd = "/P";
    b.branch = "worktree-y";
    std::vector<SessionIndexItem> entries { a, b };
    // The function passed in answers whether a folder exists, so no real folders are needed; here
    // just /P does.
    ASSERT_TRUE(mark_relocated(entries, [](fs::path const& p) { return p == "/P"; }));
    EXPECT_EQ(entries[0].cwd, "/P");
    EXPECT_FALSE(entries[0].worktreeName);
    EXPECT_TRUE(entries[0].worktreeRemoved);
    // b already stands in its project and stays there, but its branch worktree-y still marks it as
    // a session whose worktree is gone.
    EXPECT_TRUE(entries[1].worktreeRemoved);
    // A second pass over the same items finds nothing to change and says so.
    EXPECT_FALSE(mark_relocated(entries, [](fs::path const& p) { return p == "/P"; }));
}

// Another process starting a claude session holds its claim while the agent
// has yet to make its worktree: a start-up meanwhile leaves the item as it
// is. Once nobody runs it, a folder still missing sends it to its project.
TEST_F(IndexTest, AStartUpLeavesASessionRunningElsewhereWhereItIs)
{
    auto project = home / "p";
    fs::create_directories(project);
    auto made = item("0190a5b2-7c1e-7000-8000-0000000000d1");
    made.projectPath = project.string();
    made.worktreeName = "mint";
    // The item points at a worktree folder that is never made in this test, so the claim is all
    // that protects it.
    made.cwd = worktree_path(project.string(), "mint");
    ASSERT_TRUE(run(write_session_index({ made })).has_value());
    fs::create_directories(tolk() / "running");
    auto lock = tolk() / "running" / (made.sessionId + ".lock");
    // The pipe lets the parent wait until the child has tried for the lock; without it the
    // start-up could run before the claim is held.
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    pid_t holder = ::fork();
    if (holder == 0) {
        int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // The byte is 1 only if the file was opened and locked, so the parent can tell a held
        // claim from a failed try. The child then sleeps with the lock until it is killed.
        char byte = fd >= 0 && ::flock(fd, LOCK_EX) == 0;
        (void)!::write(ready[1], &byte, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    // The parent has closed its own write end, so a child that died early ends this read with 0
    // instead of leaving it waiting.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ASSERT_TRUE(byte);
    // Both results are taken while the claim is held and checked after the child is gone, so a
    // failing check leaves no process behind.
    auto backfilled = run(backfill_removed_worktrees());
    auto listed = run(read_index());
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    ASSERT_TRUE(backfilled.has_value());
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].cwd, made.cwd);
    EXPECT_EQ((*listed)[0].worktreeName, "mint");
    EXPECT_FALSE((*listed)[0].worktreeRemoved);

    // The child has been killed and waited for, and the kernel dropped its lock with it. The same
    // call now finds the session free and its folder missing.
    ASSERT_TRUE(run(backfill_removed_worktrees()).has_value());
    listed = run(read_index());
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ((*listed)[0].cwd, project.string());
    EXPECT_FALSE((*listed)[0].worktreeName);
    EXPECT_TRUE((*listed)[0].worktreeRemoved);
}

// A fork made "here" of a fork whose worktree is not made yet shares the
// folder to be made; one whose folder no listed fork will make has lost it.
TEST(SessionItem, MarkRelocatedKeepsAFolderAListedForkIsToMake)
{
    // This fork carries both a source and a worktree name, which makes it the one that will create
    // folder n.
    auto pending = item("f");
    pending.projectPath = "/P";
    pending.cwd = "/P/.claude/worktrees/n";
    pending.worktreeName = "n";
    pending.branch = "worktree-n";
    pending.forkFrom = "s";
    // This one has no worktree name of its own and merely points at the folder the first is to
    // make.
    auto here = item("h");
    here.projectPath = "/P";
    here.cwd = pending.cwd;
    here.branch = pending.branch;
    here.forkFrom = "f";
    // Differs from the one before in id and folder, and no item in the list is to make that
    // folder.
    auto stray = here;
    stray.sessionId = "g";
    stray.cwd = "/P/.claude/worktrees/gone";
    std::vector<SessionIndexItem> entries { pending, here, stray };
    // The true comes from the stray alone; the checks below show the other two kept their folder.
    ASSERT_TRUE(mark_relocated(entries, [](fs::path const& p) { return p == "/P"; }));
    EXPECT_EQ(entries[0].cwd, pending.cwd);
    EXPECT_EQ(entries[1].cwd, pending.cwd);
    EXPECT_FALSE(entries[1].worktreeRemoved);
    EXPECT_EQ(entries[2].cwd, "/P");
    EXPECT_TRUE(entries[2].worktreeRemoved);
    // Its source gone from the list, nothing makes the folder.
    std::vector<SessionIndexItem> alone { here };
    ASSERT_TRUE(mark_relocated(alone, [](fs::path const& p) { return p == "/P"; }));
    EXPECT_EQ(alone[0].cwd, "/P");
}

} // namespace
} // namespace tolk::store::test
