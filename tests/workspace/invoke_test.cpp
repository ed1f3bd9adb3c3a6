// The workspace's commands through the headless driver on a scratch home,
// with the files and repositories written by hand as the fixtures.
#include "json/nlohmann.h"
#include "support/invoke.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace test = tolk::test;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string request(std::string const& cmd, json args)
{
    // In nlohmann's brace syntax a list of pairs that each start with a string becomes an object,
    // so callers can pass args such as { { "cwd", x }, { "dir", "" } } and get {"cwd":x,"dir":""}.
    return json { { "cmd", cmd }, { "args", std::move(args) } }.dump();
}

// The "ok" value of a reply; a failed reply fails the test with its text.
json ok(std::string const& reply)
{
    // Text that is not JSON makes parse throw, which gtest reports as a failure of the running
    // test.
    auto j = json::parse(reply);
    if (!j.contains("ok")) {
        ADD_FAILURE() << reply;
        // The null lets the caller go on after the recorded failure. It is also what a good reply
        // of {"ok":null} gives, so only the failure tells the two apart.
        return nullptr;
    }
    return j["ok"];
}

// Keeps one value per reply in reply order, so result i belongs to reply i. EXPECT is needed
// because ASSERT cannot return from a function with a result; callers check the size before they
// index.
std::vector<json> oks(test::InvokeRun const& run)
{
    EXPECT_EQ(run.exit_code, 0) << run.err;
    std::vector<json> out;
    for (auto const& r : run.replies)
        out.push_back(ok(r));
    return out;
}

void sh(std::string const& command)
{
    // ASSERT leaves only this helper, so the calling test still runs on after a failed command.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

} // namespace

TEST(WorkspaceInvoke, ListDirMarksGitIgnoredEntriesInARealRepository)
{
    test::TempHome home;
    auto repo = home.path() / "repo";
    sh("git init -q " + repo.string());
    test::write_file(repo / ".gitignore", "build/\n*.log\n");
    test::write_file(repo / "build" / "out.o", "o");
    test::write_file(repo / "src" / "main.cpp", "int main() {}\n");
    test::write_file(repo / "src" / "gen.log", "log");
    test::write_file(repo / "debug.log", "log");
    test::write_file(repo / "README.md", "# r\n");
    auto run = test::run_invoke(home,
        { request("list_dir", { { "cwd", repo.string() }, { "dir", "" } }),
            request("list_dir", { { "cwd", repo.string() }, { "dir", "src" } }) });
    ASSERT_EQ(run.replies.size(), 2u) << run.err;
    // The raw text is compared, so key order and entry order count too: folders come first, then
    // files without regard to case, as debug.log stands before README.md. The .git folder made by
    // git init is not listed.
    EXPECT_EQ(run.replies[0],
        R"({"ok":[{"name":"build","path":"build","isDir":true,"ignored":true},)"
        R"({"name":"src","path":"src","isDir":true,"ignored":false},)"
        R"({"name":".gitignore","path":".gitignore","isDir":false,"ignored":false},)"
        R"({"name":"debug.log","path":"debug.log","isDir":false,"ignored":true},)"
        R"({"name":"README.md","path":"README.md","isDir":false,"ignored":false}]})");
    // Paths are relative to cwd, not to dir, and *.log from the top .gitignore reaches into src.
    EXPECT_EQ(run.replies[1],
        R"({"ok":[{"name":"gen.log","path":"src/gen.log","isDir":false,"ignored":true},)"
        R"({"name":"main.cpp","path":"src/main.cpp","isDir":false,"ignored":false}]})");
}

TEST(WorkspaceInvoke, SearchFilesFindsFilesByFuzzyQuery)
{
    test::TempHome home;
    auto root = home.path() / "proj";
    for (auto rel : { "src/store/fuzzy.cpp", "src/store/files.cpp", "docs/fuzzy-notes.md", "tests/store/fuzzy_test.cpp",
             "README.md" })
        test::write_file(root / rel, "x");
    auto run = test::run_invoke(home,
        { request("search_files", { { "cwd", root.string() }, { "query", "fuzcpp" }, { "limit", 10 } }),
            request("search_files", { { "cwd", root.string() }, { "query", "fuzcpp" }, { "limit", 1 } }),
            request("search_files", { { "cwd", root.string() }, { "query", "qqq" }, { "limit", 10 } }) });
    auto replies = oks(run);
    ASSERT_EQ(replies.size(), 3u);
    std::vector<std::string> paths;
    for (auto const& m : replies[0])
        paths.push_back(m["path"].get<std::string>());
    // Sorting leaves rank out of this check; the request with limit 1 below pins which match comes
    // first.
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string> { "src/store/fuzzy.cpp", "tests/store/fuzzy_test.cpp" }));
    ASSERT_EQ(replies[1].size(), 1u);
    EXPECT_EQ(replies[1][0], (json { { "path", "src/store/fuzzy.cpp" }, { "name", "fuzzy.cpp" }, { "dir", "src/store" } }));
    EXPECT_EQ(replies[2], json::array());
}

TEST(WorkspaceInvoke, SaveRefusesAFileChangedOnDiskAndWatchedChangesAreEmitted)
{
    test::TempHome home;
    auto doc = (home.path() / "notes.md").string();
    test::write_file(doc, "v1");
    auto read = oks(test::run_invoke(home, { request("read_doc", { { "path", doc } }) }));
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0], "v1");
    test::write_file(doc, "v2 from elsewhere");
    // "expect" carries the text the caller believes is on disk. A mismatch is an ok reply of
    // "stale", not an error, and the file must stay as it was.
    auto saves = oks(test::run_invoke(home,
        { request("save_doc", { { "path", doc }, { "text", "mine" }, { "expect", "v1" } }) }));
    ASSERT_EQ(saves.size(), 1u);
    EXPECT_EQ(saves[0], "stale");
    EXPECT_EQ(test::read_file(doc), "v2 from elsewhere");
    saves = oks(test::run_invoke(home,
        { request("save_doc", { { "path", doc }, { "text", "mine" }, { "expect", "v2 from elsewhere" } }) }));
    EXPECT_EQ(saves[0], "saved");
    EXPECT_EQ(test::read_file(doc), "mine");

    // The driver lingers after watching; the test keeps changing the watched
    // file and a neighbour until it ends.
    auto neighbour = home.path() / "other.md";
    test::InvokeOptions options;
    options.flags = { "--linger", "2500" };
    test::InvokeRun watched;
    std::atomic<bool> done = false;
    // run_invoke returns only when the driver has ended, so it gets its own thread. The main
    // thread reads watched only after join.
    std::thread driver([&] {
        watched = test::run_invoke(home, { request("watch_docs", { { "scope", "s" }, { "paths", json::array({ doc }) } }) }, options);
        done = true;
    });
    // When the watch takes hold is unknown, so one early write could be missed; writing again
    // every 100 ms gives it many chances during the linger.
    for (int i = 0; !done; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        test::write_file(doc, "edit " + std::to_string(i));
        test::write_file(neighbour, "edit " + std::to_string(i));
    }
    driver.join();
    ASSERT_EQ(watched.replies, (std::vector<std::string> { R"({"ok":null})" })) << watched.err;
    ASSERT_FALSE(watched.events.empty());
    // The number of events is left open, but each must name doc; one for other.md, which changes
    // in the same folder, would fail here.
    for (auto const& e : watched.events)
        EXPECT_EQ(e, R"({"event":"doc_changed","payload":)" + json(doc).dump() + "}");
}

// A save in place that a kill cut short left its journal: the next start
// puts the old text back under both names of the document before anything
// reads it, and the journal goes.
TEST(WorkspaceInvoke, StartUpGivesACutShortSaveItsOldTextBack)
{
    test::TempHome home;
    auto doc = home.path() / "docs" / "doc.md";
    std::string const old_text = "the old text of it";
    std::string const new_text = "NEW words";
    // Four new bytes over the old text give "NEW old text of it", a write in place that stopped
    // partway.
    test::write_file(doc, new_text.substr(0, 4) + old_text.substr(4));
    fs::create_hard_link(doc, home.path() / "docs" / "other.md");
    struct stat st {};
    // The journal names the file by device and inode, so they are read from the document already
    // in place.
    ASSERT_EQ(::stat(doc.c_str(), &st), 0);
    auto path = fs::canonical(doc).string();
    auto saves = home.path() / ".tolk" / "saves";
    fs::create_directories(saves);
    // The second line holds device, inode and the byte lengths of path, old text and new text, the
    // last two being 18 and 9 here. The three strings follow with nothing between them, so the
    // lengths alone mark where each ends.
    test::write_file(saves / "01a27f60-d378-739e-828e-6722cd83905f.save",
        "tolk-save 1\n" + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " + std::to_string(path.size()) + " "
            + std::to_string(old_text.size()) + " " + std::to_string(new_text.size()) + "\n" + path + old_text + new_text);
    // Reads through the name the journal does not hold; it shows the old text only if the shared
    // inode was rewritten rather than one name replaced.
    auto read = oks(test::run_invoke(home, { request("read_doc", { { "path", (home.path() / "docs" / "other.md").string() } }) }));
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0], old_text);
    EXPECT_EQ(test::read_file(doc), old_text);
    EXPECT_TRUE(fs::is_empty(saves));
}

TEST(WorkspaceInvoke, FileScanOfAWideProjectLeavesDescriptorsForOtherCommands)
{
    test::TempHome home;
    auto root = home.path() / "wide";
    for (int i = 0; i < 2000; ++i)
        test::write_file(root / ("d" + std::to_string(i)) / "leaf.txt", "");
    auto doc = (home.path() / "notes.md").string();
    test::write_file(doc, "v0");
    std::vector<std::string> requests { request("warm_file_index", { { "cwd", root.string() } }) };
    for (int i = 1; i <= 20; ++i) {
        requests.push_back(request("save_doc", { { "path", doc }, { "text", "v" + std::to_string(i) } }));
        requests.push_back(request("list_dir", { { "cwd", home.path().string() }, { "dir", "" } }));
    }
    requests.push_back(request("search_files", { { "cwd", root.string() }, { "query", "leaf" }, { "limit", 5000 } }));
    // The driver inherits the limit: a scan holding a descriptor per queued
    // folder ran out at 64, skipped folders and starved the saves.
    rlimit saved {};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit low = saved;
    // Only the soft limit drops; the hard one stays, so the old value can be set again without
    // privilege. The limit also binds this test process, hence the reset right after the run and
    // before any ASSERT can return.
    low.rlim_cur = 64;
    ::setrlimit(RLIMIT_NOFILE, &low);
    auto run = test::run_invoke(home, requests);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    auto replies = oks(run);
    ASSERT_EQ(replies.size(), requests.size());
    for (int i = 1; i <= 20; ++i) {
        // Reply 0 belongs to warm_file_index, so round i has its save at 2i-1 and its listing at
        // 2i: round 20 uses 39 and 40, and the search is last at 41.
        EXPECT_EQ(replies[std::size_t(2 * i - 1)], "saved");
        EXPECT_TRUE(replies[std::size_t(2 * i)].is_array());
    }
    // The limit of 5000 is above the 2000 files, so a lower count means the scan skipped folders.
    EXPECT_EQ(replies.back().size(), 2000u);
    EXPECT_EQ(test::read_file(doc), "v20");
}

TEST(WorkspaceInvoke, SavesAWritableDocumentInAFolderItMayNotWrite)
{
    // Root may write any folder, so as root the driver runs as nobody.
    bool const root = ::geteuid() == 0;
    if (root && std::system("command -v setpriv >/dev/null") != 0)
        GTEST_SKIP() << "needs setpriv to run the driver unprivileged";
    test::TempHome home;
    auto folder = home.path() / "locked";
    auto doc = folder / "doc.md";
    test::write_file(doc, "v1");
    ASSERT_EQ(::chmod(doc.c_str(), 0640), 0);
    if (root) {
        // The home goes to the driver's user so that it can create its own files there, while the
        // locked folder keeps its owner.
        ASSERT_EQ(::chown(home.path().c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chown(doc.c_str(), 65534, 65534), 0);
    }
    // Without write permission on the folder no file can be created or renamed in it, though
    // doc.md itself stays writable. This has to follow the write that creates doc.md.
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    struct stat before {};
    ::stat(doc.c_str(), &before);
    auto requests = home.path() / "requests";
    auto replies = home.path() / "replies";
    test::write_file(requests, request("save_doc", { { "path", doc.string() }, { "text", "v2" }, { "expect", "v1" } }) + "\n");
    std::string as_nobody = root ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
    // The shell opens both redirected files before setpriv changes the user, so they need no
    // access for nobody. The cd / avoids a working directory that user may not enter.
    sh("cd / && env -u TOLK_NO_ANALYTICS HOME=" + home.path().string() + " " + as_nobody + test::invoke_path() + " < "
        + requests.string() + " > " + replies.string());
    EXPECT_EQ(test::read_file(replies), "{\"ok\":\"saved\"}\n");
    EXPECT_EQ(test::read_file(doc), "v2");
    struct stat after {};
    ::stat(doc.c_str(), &after);
    // The same inode shows the text was written in place, not swapped in by a rename. EXPECT lets
    // the test reach the last chmod, without which an ordinary user could not delete doc.md.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    ::chmod(folder.c_str(), 0755);
}
