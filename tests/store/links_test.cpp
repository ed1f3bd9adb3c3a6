// Links planted under ~/.tolk never carry a write, a read, a copy or a
// removal outside it; whole-file writes leave no temporary behind, and say
// why they failed.
#include "store_util.h"

#include "store/index.h"
#include "store/projects.h"
#include "store/session_log.h"
#include "store/settings.h"

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <map>
#include <sys/file.h>
#include <sys/resource.h>

namespace tolk::store::test {
namespace {

// The two ids differ only in their last digit. They name logs, attachment folders and Pi session
// files alike, so one planted link can stand wherever the store looks for either session.
constexpr char const* SID = "0190a5b2-7c1e-7000-8000-00000000000a";
constexpr char const* FORK = "0190a5b2-7c1e-7000-8000-00000000000b";

// Every entry below `dir` with what it holds: a file's bytes, a link's
// target, "<dir>" for a folder.
std::map<std::string, std::string> tree(fs::path const& dir)
{
    std::map<std::string, std::string> out;
    // An error ends the walk instead of throwing, so a folder that does not exist gives an empty
    // map. By default the iterator does not descend into linked folders, so what lies behind a
    // link is not listed as part of the tree.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        auto rel = it->path().lexically_relative(dir).string();
        // Links are asked about first because is_directory() follows them: a link to a folder
        // would otherwise be recorded as "<dir>" and its target would go unseen.
        if (it->is_symlink())
            out[rel] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_directory())
            out[rel] = "<dir>";
        else
            out[rel] = slurp(it->path());
    }
    return out;
}

AgentEvent hello()
{
    AssistantText t;
    t.text = "hello";
    return AgentEvent::mint(SID, Harness(), 0, std::nullopt, std::nullopt, t);
}

SessionIndexItem item(std::string id)
{
    return SessionIndexItem::make_new({ .session_id = std::move(id), .harness = Harness(), .cwd = "/p", .project_path = "/p",
        .prompt = "hello", .model = ModelId("m") });
}

using LinksTest = TempHome;

// Each case starts from a rebuilt store and a rebuilt outside folder, plants one link, runs act
// and compares everything outside, bytes included, with what was there before. act also states
// whether the store must refuse or must succeed without following the link; check looks at what is
// left in the store.
TEST_F(LinksTest, PlantedLinksLeaveTheFolderOutsideUnchanged)
{
    struct Case {
        char const* name;
        std::string link;   // under ~/.tolk
        std::string target; // under <home>/outside
        std::function<void(fs::path const& tolk)> act;
        std::function<void(fs::path const& tolk)> check = [](fs::path const&) {};
    };
    auto attachments = [](fs::path const& t, char const* id) { return t / "attachments" / id; };
    Case const cases[] = {
        { "a link at the old fixed temporary of projects.json", "projects.json.tmp", "secret",
            [](fs::path const&) {
                // The write has to succeed and still leave the link's target alone. Opening
                // projects.json.tmp for writing would follow the link and replace "keep" in
                // secret, which the comparison of the trees would show.
                ASSERT_TRUE(run(projects::write_projects({ { .path = "/p", .name = "p", .space = {}, .lastSelected = "" } })));
            },
            [](fs::path const& t) { EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(t / "projects.json"))); } },
        { "a link at the old fixed temporary of settings.json", "settings.json.tmp", "secret",
            [](fs::path const& t) { ASSERT_TRUE(run(settings::write_to(t, AppSettings {}))); },
            [](fs::path const& t) { EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(t / "settings.json"))); } },
        { "a link at the old fixed temporary of the index", "sessions/index.json.tmp", "secret",
            [](fs::path const&) { ASSERT_TRUE(run(append_session_index_item(item(SID)))); },
            [](fs::path const& t) { EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(t / "sessions" / "index.json"))); } },
        { "a linked log is not appended to or read", std::string("sessions/") + SID + ".jsonl", "secret",
            [](fs::path const&) {
                // The append and the three readers must answer with an error, not with an empty
                // result as for a session that has no log yet.
                EXPECT_FALSE(run(append_session_event(SID, hello())));
                EXPECT_FALSE(run(list_session_events(SID)));
                EXPECT_FALSE(run(next_seq_by_session_id(SID)));
                EXPECT_FALSE(run(read_session_page(SID, std::nullopt, 1)));
            } },
        { "a linked index is not read", "sessions/index.json", "index.json",
            [](fs::path const&) { EXPECT_FALSE(run(read_index())); } },
        { "deleting a linked log removes the link alone", std::string("sessions/") + SID + ".jsonl", "secret",
            [](fs::path const&) { ASSERT_TRUE(run(delete_session(SID))); },
            [](fs::path const& t) { EXPECT_FALSE(fs::exists(fs::symlink_status(t / "sessions" / (std::string(SID) + ".jsonl")))); } },
        { "linked attachments of the source are not copied", std::string("attachments/") + SID, SID,
            [&](fs::path const& t) { EXPECT_FALSE(copy_dir(attachments(t, SID), attachments(t, FORK))); },
            [&](fs::path const& t) { EXPECT_FALSE(fs::exists(attachments(t, FORK) / "x.png")); } },
        { "a link inside the source's attachments is not copied", std::string("attachments/") + SID + "/y.png", "secret",
            [&](fs::path const& t) {
                // The source's folder is real here, since it was made to hold the planted link,
                // and gets one plain file beside that link. The copy succeeds and leaves out y.png
                // alone.
                spit(attachments(t, SID) / "x.png", "mine");
                ASSERT_TRUE(copy_dir(attachments(t, SID), attachments(t, FORK)));
            },
            [&](fs::path const& t) {
                EXPECT_EQ(slurp(attachments(t, FORK) / "x.png"), "mine");
                EXPECT_FALSE(fs::exists(fs::symlink_status(attachments(t, FORK) / "y.png")));
            } },
        { "linked attachments of the fork are not written into", std::string("attachments/") + FORK, SID,
            [&](fs::path const& t) {
                // The fork's folder leads to outside/<SID>, which has its own x.png holding
                // "theirs". A copy that went through the link would turn that into "mine".
                spit(attachments(t, SID) / "x.png", "mine");
                EXPECT_FALSE(copy_dir(attachments(t, SID), attachments(t, FORK)));
            } },
        { "a removal through a linked attachments folder removes nothing", "attachments", ".",
            [&](fs::path const& t) { EXPECT_FALSE(remove_inside(t, attachments(t, SID))); } },
        { "a linked folder at the end goes as a link", std::string("attachments/") + SID, SID,
            [&](fs::path const& t) { ASSERT_TRUE(remove_inside(t, attachments(t, SID))); },
            [&](fs::path const& t) { EXPECT_FALSE(fs::exists(fs::symlink_status(attachments(t, SID)))); } },
        { "a linked Pi session file is not copied", std::string("pi-sessions/") + SID + ".jsonl", "secret",
            [](fs::path const&) { EXPECT_FALSE(run(copy_pi_session_file(SID, FORK))); } },
        { "a linked Pi session file of the fork is not written", std::string("pi-sessions/") + FORK + ".jsonl", "secret",
            [](fs::path const& t) {
                // The source is a plain file with content, so what stands in the way of the copy
                // is the link at the fork's path.
                spit(t / "pi-sessions" / (std::string(SID) + ".jsonl"), "{}\n");
                EXPECT_FALSE(run(copy_pi_session_file(SID, FORK)));
            } },
    };
    auto outside = home / "outside";
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        forget_home_app_dir_for_tests();
        std::error_code ec;
        // remove_all() removes a link as a link, so one left by the case before is cleared without
        // reaching what it points to.
        fs::remove_all(tolk(), ec);
        fs::remove_all(outside, ec);
        spit(outside / "secret", "keep");
        // This index would read well as an empty list, so read_index() has to fail because of the
        // link and not because of the text.
        spit(outside / "index.json", "[]");
        spit(outside / SID / "x.png", "theirs");
        spit(outside / (std::string(SID) + ".jsonl"), "theirs\n");
        fs::create_directories(tolk() / "sessions");
        auto link = tolk() / c.link;
        fs::create_directories(link.parent_path());
        // The target "." resolves to the outside folder itself. With that link at attachments, the
        // path attachments/<SID> names the real folder outside/<SID>, and a removal that followed
        // it would delete x.png there.
        fs::create_symlink(fs::weakly_canonical(outside / c.target), link);
        auto before = tree(outside);
        c.act(tolk());
        EXPECT_EQ(tree(outside), before);
        c.check(tolk());
    }
}

TEST_F(LinksTest, AFailedWriteSaysWhyAndLeavesNoTemporary)
{
    // This variable does not hide the namespace of the same name: a name before :: is looked up
    // among namespaces and types only, so projects::Project below still works.
    auto projects = tolk() / "projects.json";
    spit(projects, "[]");
    // The list has to come out larger than the limit set below. Each record has a path of 20 bytes
    // and a name of 4, so these alone make 200 * 24 = 4800 bytes, above 4096.
    std::vector<projects::Project> many(200, projects::Project { .path = "/a/long/project/path", .name = "name", .space = {}, .lastSelected = "" });
    // A write past the file size limit fails as one past a full disk does.
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // By default SIGXFSZ ends the process. With the signal ignored, the write past the limit
    // returns EFBIG instead, and the store gets to handle it.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Only the soft limit goes down. The hard limit stays, so an ordinary user may raise the soft
    // one again afterwards.
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto written = run(projects::write_projects(many));
    // The limit and the handler go back before the result is looked at: a failed ASSERT leaves the
    // function at once, and the rest of the test process would keep a 4096 byte limit.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(written);
    auto const& text = written.error().text();
    // The message names the temporary, not projects.json. Its name begins with a dot and the
    // target's name, and it lies in the same folder; the part after that differs from write to
    // write, so just the start is compared.
    EXPECT_TRUE(text.starts_with("could not write " + (tolk() / ".projects.json.").string())) << text;
    EXPECT_NE(text.find(": File too large"), std::string::npos) << text;
    EXPECT_EQ(slurp(projects), "[]");
    // The whole tree is compared, so a temporary left under whatever name would fail the test.
    EXPECT_EQ(tree(tolk()), (std::map<std::string, std::string> { { "projects.json", "[]" } }));
}

// The sweep goes by the whole name, the kind of entry and the lock. The test puts entries that
// must go next to ones that miss by one of these, then compares all that is left.
TEST_F(LinksTest, StartUpSweepTakesOnlyStaleTemporariesOfTheStore)
{
    auto sessions = tolk() / "sessions";
    // The form of a temporary is a dot, the target's name, a UUID and ".tmp". The file notes.tmp
    // and the one with "not-a-uuid" below fail that form and must stay.
    std::string const stale = ".projects.json.0190a5b2-7c1e-7000-8000-0000000000c1.tmp";
    std::string const live = ".index.json.0190a5b2-7c1e-7000-8000-0000000000c2.tmp";
    spit(tolk() / stale, "");
    spit(tolk() / "settings.json.tmp", "{"); // the fixed name of earlier versions
    spit(sessions / "index.json.tmp", "");
    spit(sessions / live, "[");
    spit(tolk() / "notes.tmp", "mine");
    spit(tolk() / ".projects.json.not-a-uuid.tmp", "mine");
    spit(home / "outside", "keep");
    // The name fits the form exactly, but the entry is a link. It stays, and so does the file it
    // points to.
    fs::create_symlink(home / "outside", sessions / ".x.json.0190a5b2-7c1e-7000-8000-0000000000c3.tmp");
    // The git views' kept indexes: a write a kill cut short, a whole one.
    auto indexes = tolk() / GIT_INDEXES;
    std::string const kept = std::string(32, 'a') + "-" + std::string(32, 'b') + ".index";
    fs::create_directories(indexes);
    spit(indexes / ("." + kept + ".0190a5b2-7c1e-7000-8000-0000000000c4.tmp"), "DIRC");
    spit(indexes / kept, "DIRC");
    spit(indexes / "notes.txt", "mine");
    // A write of another process holds its temporary locked.
    int held = ::open((sessions / live).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // flock() belongs to the open file description, so the sweep's own open of this file conflicts
    // with the lock even though both are in one process. The descriptor has to stay open until the
    // sweep is over, as closing it lets the lock go.
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    sweep_home_temps();
    ::close(held);
    // Four entries are gone: the stale projects temporary, the two with fixed names, and the
    // cut-short git index. The locked one remains with its single byte.
    EXPECT_EQ(tree(tolk()),
        (std::map<std::string, std::string> {
            { "notes.tmp", "mine" },
            { ".projects.json.not-a-uuid.tmp", "mine" },
            { "sessions", "<dir>" },
            { "sessions/" + live, "[" },
            { "sessions/.x.json.0190a5b2-7c1e-7000-8000-0000000000c3.tmp", "-> " + (home / "outside").string() },
            { GIT_INDEXES, "<dir>" },
            { std::string(GIT_INDEXES) + "/" + kept, "DIRC" },
            { std::string(GIT_INDEXES) + "/notes.txt", "mine" },
        }));
    EXPECT_EQ(slurp(home / "outside"), "keep");
}

// A blank index, or one with a record that does not read, is damage: the
// read that meets it keeps the file aside as it was and goes on with what
// still reads (the logs give the rest).
TEST_F(LinksTest, ABlankIndexIsDamageAndABadRecordIsKeptAside)
{
    auto file = tolk() / "sessions" / "index.json";
    std::string const good = R"({"sessionId":"a","harness":"pi","cwd":"/","projectPath":"/","title":"t","created":"c","modified":"m","archived":false,"pinned":false})";
    // This record differs from the good one in lacking "archived", so a missing key is enough to
    // make a record unreadable.
    std::string const bad = R"({"sessionId":"b","harness":"pi","cwd":"/","projectPath":"/","title":"t","created":"c","modified":"m","pinned":false})";
    struct Case {
        std::string text;
        // How many records the list must still return. No logs lie in the folder, so the number
        // comes from the index alone.
        std::size_t kept;
    };
    Case const cases[] = {
        { "", 0 },
        { " \n\t\n", 0 },
        { "[" + good + "," + bad + "]", 1 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        fs::create_directories(tolk() / "sessions");
        // Files set aside by the case before are removed first, or the count of exactly one below
        // would be wrong from the second case on.
        for (auto const& entry : fs::directory_iterator(tolk() / "sessions"))
            if (entry.path().filename().string().starts_with("index.json.damaged-"))
                fs::remove(entry.path());
        spit(file, c.text);
        auto read = run(list_session_index_items(false));
        ASSERT_TRUE(read) << read.error().chain();
        EXPECT_EQ(read->size(), c.kept);
        std::size_t aside = 0;
        for (auto const& entry : fs::directory_iterator(tolk() / "sessions"))
            if (entry.path().filename().string().starts_with("index.json.damaged-")) {
                ++aside;
                // The file set aside holds the original bytes, the good record included, and not
                // just the part that did not read.
                EXPECT_EQ(slurp(entry.path()), c.text);
            }
        EXPECT_EQ(aside, 1u);
    }
}

} // namespace
} // namespace tolk::store::test
