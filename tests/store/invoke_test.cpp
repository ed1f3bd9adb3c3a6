// The store's commands through the headless driver on a scratch home, with
// the index, logs and repositories written by hand as the fixtures.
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

constexpr char const* SID = "0190a5b2-7c1e-7000-8000-00000000000a";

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

void sh(std::string const& command)
{
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// A log of 30 turns written by hand, with each turn's starting offset.
struct Log {
    std::string text;
    std::vector<std::uint64_t> turn_at { 0 }; // turn_at[t] for t in 1..30
    std::vector<std::string> texts;
    std::uint64_t seq = 0;

    void add(std::string const& payload, std::string const& subagent = "null")
    {
        text += R"({"id":"e)" + std::to_string(seq) + R"(","sessionId":")" + SID + R"(","harness":"claude_code","seq":)"
            + std::to_string(seq) + R"(,"ts":"2026-12-01T10:00:00.000Z","turnId":null,"subagent":)" + subagent
            + R"(,"payload":)" + payload + "}\n";
        texts.push_back(json::parse(payload)["text"].get<std::string>());
        ++seq;
    }
};

Log thirty_turns()
{
    Log log;
    log.add(R"({"type":"assistant_text","text":"pre"})");
    for (int t = 1; t <= 30; ++t) {
        auto n = std::to_string(t);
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
    EXPECT_EQ(latest["events"].size(), 16u);
    EXPECT_EQ(latest["olderBefore"], log.turn_at[23]);
    EXPECT_EQ(first[1]["events"], latest["events"]) << "a before past the end reads as the end";
    EXPECT_EQ(texts_of(first[2]["events"]), log.texts) << "without turns the whole log";
    EXPECT_TRUE(first[2]["olderBefore"].is_null());
    EXPECT_TRUE(first[3].is_null());

    // Each older page from the cursor the previous one gave.
    struct Want {
        std::string first, last;
        std::size_t events;
        std::optional<std::uint64_t> older;
    };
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
        all.insert(all.begin(), texts.begin(), texts.end());
        before = page[0]["olderBefore"];
    }
    EXPECT_TRUE(before.is_null());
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
    EXPECT_EQ(test::read_file(index), "[" + item(SID, cwd, true, extra) + "," + item(other, cwd) + "]");

    constexpr int EDITS = 64;
    std::string text = "[";
    std::vector<std::string> requests;
    for (int i = 0; i < EDITS; ++i) {
        char id[40];
        std::snprintf(id, sizeof id, "0190a5b2-7c1e-7000-8000-%012x", i);
        text += (i ? "," : "") + item(id, cwd, false, R"(,"n":)" + std::to_string(i));
        requests.push_back(request("set_session_flags", { { "sessionId", id }, { "pinned", true } }));
    }
    test::write_file(index, text + "]");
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

TEST(StoreInvoke, SessionIdsThatAreNotUuidTextNeverBecomePaths)
{
    test::TempHome home;
    auto cwd = home.path().string();
    // A hand-edited index naming a file outside the sessions folder.
    test::write_file(home.tolk() / "sessions" / "index.json", "[" + item("../x", cwd) + "]");
    Log log;
    log.add(R"({"type":"user_message","text":"outside"})");
    test::write_file(home.tolk() / "x.jsonl", log.text);
    auto run = test::run_invoke(home,
        { request("get_session_by_id", { { "sessionId", "../x" }, { "turns", 8 } }),
            request("get_session_page", { { "sessionId", "../x" }, { "before", 0 }, { "turns", 8 } }),
            request("delete_session", { { "sessionId", "../x" } }) });
    ASSERT_EQ(run.replies.size(), 3u) << run.err;
    EXPECT_EQ(run.replies[0], R"({"err":"not a valid session id: ../x"})");
    EXPECT_EQ(run.replies[1], R"({"err":"not a valid session id: ../x"})");
    EXPECT_EQ(test::read_file(home.tolk() / "x.jsonl"), log.text);
}

TEST(StoreInvoke, ProjectsAreAddedMovedGroupedIntoSpacesAndRemoved)
{
    test::TempHome home;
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
    EXPECT_EQ(list(4), (V { "c:-", "a:-", "b:-" }));
    EXPECT_EQ(list(5), (V { "c:-", "a:-", "b:-" })) << "a move past the start changes nothing";
    EXPECT_EQ(list(6), (V { "c:-", "a:Work", "b:-" })) << "space names are trimmed";
    EXPECT_EQ(list(9), (V { "c:Solo", "a:Home", "b:Home" }));
    EXPECT_EQ(list(10), (V { "c:-", "a:Home", "b:Home" }));
    EXPECT_EQ(list(11), (V { "c:-", "b:Home" }));
    EXPECT_EQ(list(12), list(11));
    EXPECT_EQ(ok(run.replies[11])[1]["path"], p("b"));
    EXPECT_EQ(json::parse(test::read_file(home.tolk() / "projects.json")), ok(run.replies[12]));
    EXPECT_EQ(run.replies[13].rfind(R"({"err":"no such directory: )" + p("missing"), 0), 0u) << run.replies[13];
}

TEST(StoreInvoke, ListDirMarksGitIgnoredEntriesInARealRepository)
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
    EXPECT_EQ(run.replies[0],
        R"({"ok":[{"name":"build","path":"build","isDir":true,"ignored":true},)"
        R"({"name":"src","path":"src","isDir":true,"ignored":false},)"
        R"({"name":".gitignore","path":".gitignore","isDir":false,"ignored":false},)"
        R"({"name":"debug.log","path":"debug.log","isDir":false,"ignored":true},)"
        R"({"name":"README.md","path":"README.md","isDir":false,"ignored":false}]})");
    EXPECT_EQ(run.replies[1],
        R"({"ok":[{"name":"gen.log","path":"src/gen.log","isDir":false,"ignored":true},)"
        R"({"name":"main.cpp","path":"src/main.cpp","isDir":false,"ignored":false}]})");
}

TEST(StoreInvoke, SearchFilesFindsFilesByFuzzyQuery)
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
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string> { "src/store/fuzzy.cpp", "tests/store/fuzzy_test.cpp" }));
    ASSERT_EQ(replies[1].size(), 1u);
    EXPECT_EQ(replies[1][0], (json { { "path", "src/store/fuzzy.cpp" }, { "name", "fuzzy.cpp" }, { "dir", "src/store" } }));
    EXPECT_EQ(replies[2], json::array());
}

TEST(StoreInvoke, SaveRefusesAFileChangedOnDiskAndWatchedChangesAreEmitted)
{
    test::TempHome home;
    auto doc = (home.path() / "notes.md").string();
    test::write_file(doc, "v1");
    auto read = oks(test::run_invoke(home, { request("read_doc", { { "path", doc } }) }));
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0], "v1");
    test::write_file(doc, "v2 from elsewhere");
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
    std::thread driver([&] {
        watched = test::run_invoke(home, { request("watch_docs", { { "scope", "s" }, { "paths", json::array({ doc }) } }) }, options);
        done = true;
    });
    for (int i = 0; !done; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        test::write_file(doc, "edit " + std::to_string(i));
        test::write_file(neighbour, "edit " + std::to_string(i));
    }
    driver.join();
    ASSERT_EQ(watched.replies, (std::vector<std::string> { R"({"ok":null})" })) << watched.err;
    ASSERT_FALSE(watched.events.empty());
    for (auto const& e : watched.events)
        EXPECT_EQ(e, R"({"event":"doc_changed","payload":)" + json(doc).dump() + "}");
}

TEST(StoreInvoke, FileScanOfAWideProjectLeavesDescriptorsForOtherCommands)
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
    low.rlim_cur = 64;
    ::setrlimit(RLIMIT_NOFILE, &low);
    auto run = test::run_invoke(home, requests);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    auto replies = oks(run);
    ASSERT_EQ(replies.size(), requests.size());
    for (int i = 1; i <= 20; ++i) {
        EXPECT_EQ(replies[std::size_t(2 * i - 1)], "saved");
        EXPECT_TRUE(replies[std::size_t(2 * i)].is_array());
    }
    EXPECT_EQ(replies.back().size(), 2000u);
    EXPECT_EQ(test::read_file(doc), "v20");
}

TEST(StoreInvoke, SavesAWritableDocumentInAFolderItMayNotWrite)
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
        ASSERT_EQ(::chown(home.path().c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chown(doc.c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    struct stat before {};
    ::stat(doc.c_str(), &before);
    auto requests = home.path() / "requests";
    auto replies = home.path() / "replies";
    test::write_file(requests, request("save_doc", { { "path", doc.string() }, { "text", "v2" }, { "expect", "v1" } }) + "\n");
    std::string as_nobody = root ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
    sh("cd / && env -u TOLK_NO_ANALYTICS HOME=" + home.path().string() + " " + as_nobody + test::invoke_path() + " < "
        + requests.string() + " > " + replies.string());
    EXPECT_EQ(test::read_file(replies), "{\"ok\":\"saved\"}\n");
    EXPECT_EQ(test::read_file(doc), "v2");
    struct stat after {};
    ::stat(doc.c_str(), &after);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    ::chmod(folder.c_str(), 0755);
}
