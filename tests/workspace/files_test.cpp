#include "store/store_util.h"

#include "base/ids.h"
#include "rt/async.h"
#include "workspace/docs.h"
#include "workspace/files.h"
#include "workspace/fuzzy.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <csignal>
#include <cstring>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

namespace tolk::workspace::test {
namespace {

using namespace tolk::store::test;
using FilesTest = TempHome;

TEST_F(FilesTest, ListDirSortsAndMarksGitIgnoredEntries)
{
    auto repo = home / "repo";
    fs::create_directories(repo / "node_modules");
    fs::create_directories(repo / "C");
    for (auto name : { "b", "A", "a", ".env" })
        spit(repo / name, "");
    spit(repo / ".gitignore", "node_modules/\nb\n");
    ASSERT_EQ(std::system(("git init -q " + repo.string()).c_str()), 0);
    fs::create_symlink(repo / "C", repo / "link");
    fs::create_symlink(repo / "gone", repo / "broken");
    auto listed = run(files::list_dir(repo.string(), ""));
    ASSERT_TRUE(listed.has_value()) << listed.error().text();
    std::vector<std::string> names;
    for (auto const& e : *listed)
        names.push_back(e.name + (e.isDir ? "/" : "") + (e.ignored ? "!" : ""));
    EXPECT_EQ(names, (std::vector<std::string> { "C/", "link/", "node_modules/!", ".env", ".gitignore", "A", "a", "b!", "broken" }));
    fs::create_directories(repo / "src" / "lib");
    spit(repo / "src" / "lib" / "a.rs", "");
    auto nested = *run(files::list_dir(repo.string(), "src/lib"));
    ASSERT_EQ(nested.size(), 1u);
    EXPECT_EQ(nested[0].path, "src/lib/a.rs");
    EXPECT_FALSE(run(files::list_dir(repo.string(), "missing")).has_value());
}

// Names git reads as pathspec magic, or as options, are only names: each
// ignored one is marked, and a name the ignore rules leave alone is not.
TEST_F(FilesTest, ListDirMarksOddNamesAsGitIgnoresThem)
{
    auto repo = home / "odd";
    fs::create_directories(repo);
    ASSERT_EQ(std::system(("git init -q " + repo.string()).c_str()), 0);
    struct Case { char const* name; bool ignored; };
    Case const cases[] = {
        { ":x", true },
        { ":(glob)*", true },
        { ":(exclude)y", true },
        { "-x", true },
        { "line\nfeed", true },
        { "x", false },
        { "kept", false },
    };
    // Each ignored name escaped for the rules file: a leading "-" or ":"
    // needs none, a line feed cannot be written there, so a "?" stands in.
    spit(repo / ".gitignore", ":x\n:(glob)\\*\n:(exclude)y\n-x\nline?feed\n");
    for (auto const& c : cases)
        spit(repo / c.name, "");
    auto listed = run(files::list_dir(repo.string(), ""));
    ASSERT_TRUE(listed.has_value()) << listed.error().text();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = std::find_if(listed->begin(), listed->end(), [&](auto const& e) { return e.name == c.name; });
        ASSERT_NE(e, listed->end());
        EXPECT_EQ(e->ignored, c.ignored);
    }
}

TEST_F(FilesTest, ViewerCapsAndKinds)
{
    struct Case {
        char const* name;
        std::string content;
        std::string expect; // kind, or the failure text
    };
    std::string cap(files::TEXT_CAP, 'a');
    std::string binary = std::string(1, '\0') + std::string(files::TEXT_CAP, 'a');
    std::vector<Case> cases = {
        { "cap.txt", cap, "text" },
        { "over.txt", cap + "a", "File is too large to open here." },
        { "over.bin", binary, "Not text — nothing to show." },
        { "bad.txt", "\xff", "Not text — nothing to show." },
        { "nul.txt", std::string("a\0b", 3), "text" },
        { "photo.PNG", "png", "image" },
        { "drawing.svg", "<svg/>", "image" },
        { ".png", "x", "text" },
        { "clip.MOV", "", "video" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        spit(home / c.name, c.content);
        auto body = files::read_body((home / c.name).string());
        std::string got = !body ? body.error().text()
            : std::holds_alternative<files::TextBody>(*body)                ? "text"
            : std::holds_alternative<files::ImageBody>(*body)               ? "image"
                                                                              : "video";
        EXPECT_EQ(got, c.expect);
    }
    fs::create_directories(home / "a.mp4");
    EXPECT_EQ(files::read_body((home / "a.mp4").string()).error().text(), "Not a file — nothing to show here.");
    EXPECT_EQ(files::read_body((home / "none.mp4").string()).error().text(), "No file at this path.");
    EXPECT_EQ(std::get<files::ImageBody>(*files::read_body((home / "photo.PNG").string())).dataUrl, "data:image/png;base64,cG5n");
}

TEST(Fuzzy, RanksFileNamesAndContiguousMatchesFirst)
{
    fuzzy::PathTable table;
    for (auto p : { "src/components/main_menu.ts", "docs/maintenance/index.md", "src/main.cpp", "src/m/a/i/n.c", "main.cpp",
             "lib/domain.rs", "README.md" })
        table.add(p);
    auto ranked = [&](std::string_view q) {
        std::vector<std::string> out;
        for (auto h : fuzzy::search_table(table, fuzzy::parse_query(q), 4))
            out.emplace_back(table.path(h.path));
        return out;
    };
    auto hits = ranked("main");
    ASSERT_GE(hits.size(), 3u);
    EXPECT_EQ(hits[0], "main.cpp");
    EXPECT_EQ(hits[1], "src/main.cpp");
    EXPECT_EQ(ranked("mcpp")[0], "main.cpp");
    EXPECT_EQ(ranked("READ")[0], "README.md");
    EXPECT_TRUE(ranked("Read").empty()); // a capital makes the term case-sensitive
    EXPECT_EQ(ranked("src main").size(), 3u);
    EXPECT_EQ(ranked("main"), ranked("main")); // ties break by length, then bytes
}

// Paths and terms outside the common sizes take other roads through the
// matcher: bytes beyond ASCII, a term past 64 characters, a path past the
// scored length (matched, ranked after every scored one).
TEST(Fuzzy, MatchesLongTermsLongPathsAndBytesBeyondAscii)
{
    std::string name(70, 'x');
    for (std::size_t i = 0; i < name.size(); i += 7)
        name[i] = 'y';
    std::string long_path = std::string(1100, 'q') + "/" + name;
    fuzzy::PathTable table;
    for (auto const& p : { std::string("docs/naïve.md"), "deep/" + name, long_path, std::string("src/main.cpp") })
        table.add(p);
    auto ranked = [&](std::string_view q) {
        std::vector<std::string> out;
        for (auto h : fuzzy::search_table(table, fuzzy::parse_query(q), 4))
            out.emplace_back(table.path(h.path));
        return out;
    };
    EXPECT_EQ(ranked("naï"), std::vector<std::string> { "docs/naïve.md" });
    EXPECT_EQ(ranked(name), (std::vector<std::string> { "deep/" + name, long_path }));
    EXPECT_EQ(ranked("yxy"), (std::vector<std::string> { "deep/" + name, long_path }));
    EXPECT_EQ(ranked("qqq"), std::vector<std::string> { long_path });
}

// A search turns most paths away before scoring them (by their characters,
// their length, where their characters sit and which sit side by side) and
// splits the table over threads: its hits must be those of scoring every
// path and sorting. Paths of every length up to past the SIMD block sizes,
// the last one at the arena's end, boundaries of each kind, capitals and
// bytes beyond ASCII; enough of them for several threads.
TEST(Fuzzy, SearchGivesTheFullSortsRanking)
{
    std::mt19937 rng(49);
    char const* parts[] = { "main", "Main", "ma", "in", "m", "a", "i", "n", "domain", "remain", "src", "lib", "view", "View", "model",
        "naïve", "x", "ts", "util", "core", "MAIN", "mAiN", "zz" };
    char const seps[] = { '/', '-', '_', '.', ' ', 'q' };
    fuzzy::PathTable table;
    std::vector<std::string> paths;
    for (int i = 0; i < 9000; ++i) {
        std::string p;
        for (auto parts_left = 1 + rng() % 12; parts_left--;) {
            p += parts[rng() % std::size(parts)];
            if (parts_left)
                p += seps[rng() % std::size(seps)];
        }
        paths.push_back(p);
        table.add(p);
    }
    for (auto q : { "main", "mn", "Main", "ma in", "m/a", "a", "naï", "src main", "inin", "viewmodelts", "zzz", "m.i", "MAIN" })
        for (std::size_t limit : { 1, 7, 50 }) {
            auto query = fuzzy::parse_query(q);
            std::vector<std::pair<std::int32_t, std::string>> all;
            for (auto const& p : paths) {
                std::string lower = p;
                for (auto& c : lower)
                    c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
                auto slash = p.rfind('/');
                if (auto score = fuzzy::score_path(query, p, lower, slash == std::string::npos ? 0 : slash + 1))
                    all.emplace_back(*score, p);
            }
            std::sort(all.begin(), all.end(), [](auto const& a, auto const& b) {
                if (a.first != b.first)
                    return a.first > b.first;
                if (a.second.size() != b.second.size())
                    return a.second.size() < b.second.size();
                return a.second < b.second;
            });
            all.resize(std::min(all.size(), limit));
            std::vector<std::pair<std::int32_t, std::string>> got;
            for (auto h : fuzzy::search_table(table, query, limit))
                got.emplace_back(h.score, std::string(table.path(h.path)));
            EXPECT_EQ(got, all) << q << " limit " << limit;
        }
}

int highest_open_fd()
{
    int highest = 2;
    DIR* d = ::opendir("/proc/self/fd");
    while (dirent* e = d ? ::readdir(d) : nullptr)
        if (e->d_name[0] != '.')
            highest = std::max(highest, std::atoi(e->d_name));
    if (d)
        ::closedir(d);
    return highest;
}

// Lets the process open `spare` descriptors beyond those open now: a
// scan needing more loses folders to EMFILE.
class DescriptorLimit {
public:
    explicit DescriptorLimit(int spare)
    {
        ::getrlimit(RLIMIT_NOFILE, &saved);
        rlimit low = saved;
        low.rlim_cur = rlim_t(highest_open_fd() + 1 + spare);
        ::setrlimit(RLIMIT_NOFILE, &low);
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved); }

private:
    rlimit saved {};
};

TEST_F(FilesTest, ScanHoldsAFewDescriptorsWhateverTheTreeShape)
{
    // The root, and two while stepping down to a queued folder.
    constexpr int SCAN_DESCRIPTORS = 3;
    struct Case {
        char const* name;
        std::function<std::vector<std::string>(fs::path const&)> make; // the files it made, sorted
    };
    Case const cases[] = {
        { "2,000 sibling folders",
            [](fs::path const& root) {
                std::vector<std::string> made;
                for (int i = 0; i < 2000; ++i) {
                    auto rel = "d" + std::to_string(i) + "/leaf.txt";
                    spit(root / rel, "");
                    made.push_back(rel);
                }
                std::sort(made.begin(), made.end());
                return made;
            } },
        { "a chain deeper than PATH_MAX",
            [](fs::path const& root) {
                // Made by descriptor: the whole path is too long for mkdir.
                std::string const level(250, 'n');
                std::vector<std::string> made;
                std::string rel;
                fs::create_directories(root);
                int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                for (int depth = 0; depth < 20 && fd >= 0; ++depth) {
                    ::close(::openat(fd, "leaf.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
                    made.push_back(rel + "leaf.txt");
                    ::mkdirat(fd, level.c_str(), 0755);
                    int next = ::openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                    ::close(fd);
                    fd = next;
                    rel += level + "/";
                }
                ::close(fd);
                EXPECT_GT(made.back().size(), std::size_t(PATH_MAX));
                std::sort(made.begin(), made.end());
                return made;
            } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto root = home / "tree";
        auto made = c.make(root);
        std::vector<std::string> found;
        {
            DescriptorLimit limit(SCAN_DESCRIPTORS);
            std::atomic<bool> stop = false;
            fuzzy::scan_folder(root, stop, [&](fuzzy::PathTable&& batch) {
                for (std::size_t i = 0; i < batch.size(); ++i)
                    found.emplace_back(batch.path(i));
            });
        }
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found.size(), made.size());
        EXPECT_TRUE(found == made);
        // std::filesystem::remove_all goes by whole paths, too long here.
        ASSERT_EQ(std::system(("rm -rf " + root.string()).c_str()), 0);
    }
}

TEST_F(FilesTest, SearchKeepsFourIndexesAndSweepsIdleOnes)
{
    std::vector<std::string> projects;
    for (int i = 0; i < 5; ++i) {
        auto p = home / ("p" + std::to_string(i));
        spit(p / "src" / "lib" / "a.rs", "");
        spit(p / "README.md", "");
        projects.push_back(p.string());
        auto hits = files::search(p.string(), i == 0 ? "a.rs" : "readme", 10);
        ASSERT_TRUE(hits.has_value());
        ASSERT_FALSE(hits->empty());
        if (i == 0) {
            EXPECT_EQ((*hits)[0], (files::FileMatch { "src/lib/a.rs", "a.rs", "src/lib" }));
        }
    }
    auto cached = files::cached_projects();
    EXPECT_EQ(cached.size(), 4u);
    EXPECT_EQ(std::count(cached.begin(), cached.end(), projects[0]), 0);
    files::sweep_indexes(std::chrono::steady_clock::now() + std::chrono::seconds(599));
    EXPECT_EQ(files::cached_projects().size(), 4u);
    files::sweep_indexes(std::chrono::steady_clock::now() + std::chrono::seconds(601));
    EXPECT_TRUE(files::cached_projects().empty());
    EXPECT_EQ(files::index_for((home / "nope").string()).error().text(), "couldn't start indexing the project's files");
}

// An agent writes and deletes files while the project's index lives: the
// next searches see them, new folders included, without the index expiring.
TEST_F(FilesTest, SearchFollowsFilesMadeAndRemovedAfterTheScan)
{
    auto p = home / "followed";
    spit(p / "src" / "old_name.rs", "");
    spit(p / "README.md", "");
    auto names = [&](char const* query) {
        std::vector<std::string> out;
        auto hits = files::search(p.string(), query, 10);
        EXPECT_TRUE(hits.has_value());
        if (hits)
            for (auto const& h : *hits)
                out.push_back(h.path);
        return out;
    };
    EXPECT_EQ(names("name.rs"), std::vector<std::string> { "src/old_name.rs" });
    spit(p / "src" / "new_name.rs", "");
    spit(p / "src" / "deep" / "er" / "third_name.rs", "");
    fs::remove(p / "src" / "old_name.rs");
    fs::rename(p / "README.md", p / "src" / "deep" / "README.md");
    std::vector<std::string> want { "src/new_name.rs", "src/deep/er/third_name.rs" };
    std::vector<std::string> got;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
        got = names("name.rs");
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        if (got == want)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < until);
    EXPECT_EQ(got, want);
    EXPECT_EQ(names("readme"), std::vector<std::string> { "src/deep/README.md" });
    // A folder made after the scan is watched too.
    spit(p / "src" / "deep" / "er" / "fourth_name.rs", "");
    until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (names("fourth").empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(names("fourth"), std::vector<std::string> { "src/deep/er/fourth_name.rs" });
}

// The first search of a big folder answers from what the scan has read so
// far instead of waiting for the whole folder; once the scan is done the
// next search finds every file.
TEST_F(FilesTest, FirstSearchOfABigFolderAnswersFromThePartScanned)
{
    // 20,000 folders (the scan's cost is per folder), on tmpfs where there
    // is one: on a loaded disk making and removing them took 20 s.
    auto base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : home;
    std::string tmpl = (base / "tolk-big-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    fs::path p = tmpl;
    struct Remove {
        fs::path p;
        ~Remove() { fs::remove_all(p); }
    } remove { p };
    constexpr int FOLDERS = 20000;
    for (int d = 0; d < FOLDERS; ++d) {
        auto dir = p / ("d" + std::to_string(d / 100)) / ("e" + std::to_string(d));
        fs::create_directories(dir);
        ASSERT_TRUE(Fd(::open((dir / "leaf.txt").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644)));
    }
    std::size_t const all = FOLDERS;
    auto handle = files::index_for(p.string());
    ASSERT_TRUE(handle.has_value());
    auto first = files::search(p.string(), "leaf", all);
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(first->empty());
    EXPECT_LT(first->size(), all);
    {
        std::shared_lock read((*handle)->lock);
        ASSERT_TRUE((*handle)->index->wait_scanned(std::chrono::seconds(120)));
    }
    auto later = files::search(p.string(), "leaf", all);
    ASSERT_TRUE(later.has_value());
    EXPECT_EQ(later->size(), all);
}

// Agents' worktrees under .claude/worktrees are checkouts of the same
// project: indexed, every file would be offered once more per worktree.
TEST_F(FilesTest, ScanLeavesSessionWorktreesOut)
{
    auto p = home / "project";
    for (auto rel : { "src/a.rs", ".claude/settings.json", ".claude/worktrees/w1/src/a.rs", ".claude/worktrees/w2/src/a.rs",
             "sub/.claude/worktrees/w3/src/a.rs", "worktrees/keep.txt", ".claude/worktrees.txt", "src/.claude/x.md" })
        spit(p / rel, "");
    std::vector<std::string> found;
    std::atomic<bool> stop = false;
    fuzzy::scan_folder(p, stop, [&](fuzzy::PathTable&& batch) {
        for (std::size_t i = 0; i < batch.size(); ++i)
            found.emplace_back(batch.path(i));
    });
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string> { ".claude/settings.json", ".claude/worktrees.txt", "src/.claude/x.md",
                         "src/a.rs", "worktrees/keep.txt" }));
    auto hits = files::search(p.string(), "a.rs", 10);
    ASSERT_TRUE(hits.has_value());
    EXPECT_EQ(*hits, (std::vector<files::FileMatch> { { "src/a.rs", "a.rs", "src" } }));
}

TEST_F(FilesTest, SaveRefusesAChangedFileAndKeepsLinksAndMode)
{
    auto doc = home / "doc.md";
    spit(doc, "old");
    ::chmod(doc.c_str(), 0640);
    fs::create_symlink(doc, home / "link.md");
    auto link = (home / "link.md").string();
    EXPECT_EQ(*docs::save_doc_blocking(link, "new", std::string("older")), docs::SaveOutcome::Stale);
    EXPECT_EQ(slurp(doc), "old");
    EXPECT_EQ(*docs::save_doc_blocking(link, "new", std::string("old")), docs::SaveOutcome::Saved);
    EXPECT_EQ(slurp(doc), "new");
    EXPECT_TRUE(fs::is_symlink(home / "link.md"));
    EXPECT_EQ(fs::status(doc).permissions() & fs::perms::all, fs::perms(0640));
    EXPECT_EQ(docs::save_doc_blocking((home / "none").string(), "x", std::nullopt).error().text(), "No file at this path.");
    EXPECT_FALSE(fs::exists(home / "none"));
    EXPECT_EQ(docs::save_doc_blocking(home.string(), "x", std::nullopt).error().text(), "Not a file — nothing to save over.");
    EXPECT_EQ(docs::save_doc_blocking(doc.string(), std::string(docs::DOC_CAP + 1, 'x'), std::nullopt).error().text(),
        "File is too large to open here.");
    spit(doc, std::string(docs::DOC_CAP, 'x'));
    EXPECT_TRUE(docs::read_doc_blocking(doc.string()).has_value());
    spit(doc, std::string(docs::DOC_CAP + 1, 'x'));
    EXPECT_EQ(docs::read_doc_blocking(doc.string()).error().text(), "File is too large to open here.");
}

TEST_F(FilesTest, SaveReplacesALoneFileAndWritesAHardLinkedOneInPlace)
{
    struct Case {
        char const* name;
        bool hard_link;
        mode_t mode;
        bool same_inode; // written in place rather than replaced
    };
    constexpr Case CASES[] = {
        { "one link", false, 0640, false },
        { "one link, set-user-ID", false, 04750, false },
        { "two links", true, 0640, true },
    };
    // Root can hand the file to someone else, so the replace has an owner to copy.
    bool const root = ::geteuid() == 0;
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.name);
        auto folder = home / "docs";
        auto doc = folder / "doc.md";
        spit(doc, "old");
        if (c.hard_link)
            fs::create_hard_link(doc, folder / "other.md");
        if (root) {
            ASSERT_EQ(::chown(doc.c_str(), 65534, 65534), 0);
        }
        ASSERT_EQ(::chmod(doc.c_str(), c.mode), 0);
        struct stat before {};
        ::stat(doc.c_str(), &before);
        EXPECT_EQ(*docs::save_doc_blocking(doc.string(), "new", std::string("old")), docs::SaveOutcome::Saved);
        struct stat after {};
        ::stat(doc.c_str(), &after);
        EXPECT_EQ(slurp(doc), "new");
        if (c.hard_link) {
            EXPECT_EQ(slurp(folder / "other.md"), "new");
        }
        EXPECT_EQ(after.st_mode & 07777, c.mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_gid, before.st_gid);
        EXPECT_EQ(after.st_ino == before.st_ino, c.same_inode);
        auto left = std::distance(fs::directory_iterator(folder), fs::directory_iterator());
        EXPECT_EQ(left, c.hard_link ? 2 : 1); // no sibling left behind
        fs::remove_all(folder);
    }
}

// Saves that saw the same text race: one writes, the others find it stale,
// whether they name the document by a link or by itself; saves without
// `expect` never mix their texts. Each way of saving, many rounds.
TEST_F(FilesTest, ConcurrentSavesOfOneDocumentGoOneAtATime)
{
    constexpr int ROUNDS = 30;
    constexpr int SAVES = 4;
    for (bool in_place : { false, true }) {
        SCOPED_TRACE(in_place ? "in place" : "replaced");
        auto folder = home / "docs";
        auto doc = folder / "doc.md";
        spit(doc, "v");
        if (in_place)
            fs::create_hard_link(doc, folder / "other.md");
        fs::create_symlink(doc, folder / "link.md");
        auto given = [&](int i) { return (i % 2 ? folder / "link.md" : doc).string(); };
        auto text = [](int round, int i) { return std::string(std::size_t(1 + (i * 977) % 5000), char('a' + i)) + std::to_string(round); };
        for (int round = 0; round < ROUNDS; ++round) {
            spit(doc, "v");
            std::vector<rt::JoinHandle<Result<docs::SaveOutcome>>> saves;
            for (int i = 0; i < SAVES; ++i)
                saves.push_back(rt::spawn_join(docs::save_doc(given(i), text(round, i), std::string("v"))));
            int saved = 0;
            std::string winner;
            for (int i = 0; i < SAVES; ++i) {
                auto outcome = run(saves[std::size_t(i)].join());
                ASSERT_TRUE(outcome) << outcome.error().text();
                if (*outcome == docs::SaveOutcome::Saved) {
                    ++saved;
                    winner = text(round, i);
                }
            }
            ASSERT_EQ(saved, 1) << "round " << round;
            ASSERT_EQ(slurp(doc), winner) << "round " << round;

            saves.clear();
            for (int i = 0; i < SAVES; ++i)
                saves.push_back(rt::spawn_join(docs::save_doc(given(i), text(round, i), std::nullopt)));
            for (auto& s : saves)
                ASSERT_TRUE(run(s.join()));
            auto now = slurp(doc);
            bool whole = false;
            for (int i = 0; i < SAVES; ++i)
                whole = whole || now == text(round, i);
            ASSERT_TRUE(whole) << "round " << round << ": " << now.size() << " bytes";
        }
        fs::remove_all(folder);
    }
}

// Regression: read_doc freed its captured path twice (a g++ 12 coroutine
// fault). A path of up to 15 bytes aborted on the first call, one of about
// 1,100 bytes or more soon after, any other within a hundred calls.
TEST_F(FilesTest, ReadDocRepeatedOnShortOrdinaryAndLongPaths)
{
    fs::path long_dir = home;
    for (char c : { 'a', 'b', 'c', 'd', 'e' })
        long_dir /= std::string(240, c);
    struct Case {
        char const* name;
        std::string path;
        std::string expect; // the text, or the failure text
    };
    std::vector<Case> const cases = {
        { "15 bytes", "/tolk-no-doc.md", "No file at this path." },
        { "ordinary", (home / "doc.md").string(), "ordinary" },
        { "over 1,100 bytes", (long_dir / "doc.md").string(), "long" },
    };
    spit(cases[1].path, "ordinary");
    spit(cases[2].path, "long");
    constexpr int CALLS = 200;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < CALLS; ++i) {
            auto read = run(docs::read_doc(c.path));
            ASSERT_EQ(read ? *read : read.error().text(), c.expect) << "call " << i;
        }
    }
}

// The sorted names in `folder`.
std::vector<std::string> entries(fs::path const& folder)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Runs one save in a child process that the injected fault kills mid-write.
void save_killed_after(std::string const& doc, std::string const& text, std::size_t bytes)
{
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        docs::set_write_fault_for_tests(docs::WriteFault { .after_bytes = bytes, .then = docs::WriteFault::Then::Kill });
        [[maybe_unused]] auto saved = docs::save_doc_blocking(doc, text, std::nullopt);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the save was not cut short: " << status;
}

// A save that fails or is killed while it writes keeps the old text under
// every name of the document, and leaves no file of its own beside it.
// Regression: a hard-linked document was truncated first, and a write fault
// left both names empty or half written; a kill left the temporary sibling.
TEST_F(FilesTest, ASaveCutShortKeepsTheOldTextAndLeavesNothingBeside)
{
    struct Case {
        char const* name;
        bool hard_link;
        docs::WriteFault::Then then;
        std::string old_text;
        std::string new_text;
        std::size_t after_bytes;
    };
    std::string const shorter = "old";
    std::string const longer = "the old text, longer than the new one";
    Case const cases[] = {
        { "hard link, write fails", true, docs::WriteFault::Then::Fail, shorter, "a new text, longer than the old", 5 },
        { "hard link, write fails at once", true, docs::WriteFault::Then::Fail, longer, "new", 0 },
        { "hard link, killed mid-write, new longer", true, docs::WriteFault::Then::Kill, shorter, "a new text, longer", 7 },
        { "hard link, killed mid-write, new shorter", true, docs::WriteFault::Then::Kill, longer, "new text", 4 },
        { "hard link, killed before the first byte", true, docs::WriteFault::Then::Kill, longer, "new text", 0 },
        { "one link, write fails", false, docs::WriteFault::Then::Fail, shorter, "a new text, longer than the old", 5 },
        { "one link, killed mid-write", false, docs::WriteFault::Then::Kill, shorter, "a new text, longer", 7 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto folder = home / "docs";
        auto doc = folder / "doc.md";
        spit(doc, c.old_text);
        if (c.hard_link)
            fs::create_hard_link(doc, folder / "other.md");
        if (c.then == docs::WriteFault::Then::Fail) {
            docs::set_write_fault_for_tests(docs::WriteFault { .after_bytes = c.after_bytes, .then = c.then });
            auto saved = docs::save_doc_blocking(doc.string(), c.new_text, std::string(c.old_text));
            docs::set_write_fault_for_tests(std::nullopt);
            ASSERT_FALSE(saved.has_value());
            EXPECT_EQ(saved.error().text(), std::strerror(EIO));
        } else {
            save_killed_after(doc.string(), c.new_text, c.after_bytes);
            docs::recover_saves();
        }
        EXPECT_EQ(slurp(doc), c.old_text);
        if (c.hard_link) {
            EXPECT_EQ(slurp(folder / "other.md"), c.old_text);
        }
        auto const expected = c.hard_link ? std::vector<std::string> { "doc.md", "other.md" } : std::vector<std::string> { "doc.md" };
        EXPECT_EQ(entries(folder), expected);
        EXPECT_EQ(entries(tolk() / docs::SAVES_DIR), std::vector<std::string> {});
        // The next save goes through whole.
        EXPECT_EQ(*docs::save_doc_blocking(doc.string(), c.new_text, std::string(c.old_text)), docs::SaveOutcome::Saved);
        EXPECT_EQ(slurp(doc), c.new_text);
        if (c.hard_link) {
            EXPECT_EQ(slurp(folder / "other.md"), c.new_text);
        }
        fs::remove_all(folder);
    }
}

// A journal a kill left is settled by what the document holds now: the new
// text stays, an interrupted write gives way to the old text, and a text
// someone wrote since, or a file put in its place, is left alone.
TEST_F(FilesTest, RecoveryAfterAKilledSaveTouchesOnlyWhatTheSaveLeft)
{
    struct Case {
        char const* name;
        std::function<void(fs::path const&)> after_kill;
        std::string expect;
        std::size_t journals; // kept
    };
    std::string const old_text = "the old text of the document";
    std::string const new_text = "the new text";
    Case const cases[] = {
        { "interrupted", [](auto const&) {}, old_text, 0 },
        { "written since by someone", [](fs::path const& doc) { std::ofstream(doc, std::ios::trunc) << "theirs"; }, "theirs", 1 },
        { "replaced since", [](fs::path const& doc) {
              spit(doc.string() + ".new", "a new file");
              fs::rename(doc.string() + ".new", doc);
          }, "a new file", 0 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto folder = home / "docs";
        auto doc = folder / "doc.md";
        spit(doc, old_text);
        fs::create_hard_link(doc, folder / "other.md");
        save_killed_after(doc.string(), new_text, 5);
        EXPECT_EQ(entries(tolk() / docs::SAVES_DIR).size(), 1u);
        c.after_kill(doc);
        docs::recover_saves();
        EXPECT_EQ(slurp(doc), c.expect);
        EXPECT_EQ(entries(tolk() / docs::SAVES_DIR).size(), c.journals);
        fs::remove_all(folder);
        fs::remove_all(tolk() / docs::SAVES_DIR);
    }
}

// A temporary file a killed save left beside a document goes at the next
// save or watch of its folder; one a live save holds, and names that only
// look alike, stay.
TEST_F(FilesTest, AbandonedSaveTempsGoAtTheNextSaveOrWatch)
{
    for (auto how : { "save", "watch" }) {
        SCOPED_TRACE(how);
        auto folder = home / "docs";
        auto doc = folder / "doc.md";
        spit(doc, "old");
        auto abandoned = "doc.md.tolk-save-" + uuid_v7();
        auto held = "doc.md.tolk-save-" + uuid_v7();
        spit(folder / abandoned, "half");
        spit(folder / held, "half");
        spit(folder / "doc.md.tolk-save-notes", "mine");
        spit(folder / ("doc.md.tolk-" + uuid_v7()), "mine");
        fs::create_directories(folder / ("dir.tolk-save-" + uuid_v7()));
        int lock = ::open((folder / held).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(::flock(lock, LOCK_EX), 0);
        auto before = entries(folder);
        if (std::string(how) == "save")
            ASSERT_TRUE(docs::save_doc_blocking(doc.string(), "new", std::nullopt).has_value());
        else
            ASSERT_TRUE(docs::watch_docs([](auto const&) {}, "sweep", { doc.string() }).has_value());
        ::close(lock);
        before.erase(std::find(before.begin(), before.end(), abandoned));
        EXPECT_EQ(entries(folder), before);
        ASSERT_TRUE(docs::watch_docs([](auto const&) {}, "sweep", {}).has_value());
        fs::remove_all(folder);
    }
}

TEST_F(FilesTest, WatchedDocumentsEmitDocChangedByTheGivenPath)
{
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> seen;
    auto sink = [&](std::string const& p) {
        std::lock_guard lock(m);
        seen.push_back(p);
        cv.notify_all();
    };
    auto doc = home / "a.md";
    spit(doc, "1");
    fs::create_symlink(doc, home / "l.md");
    auto link = (home / "l.md").string();
    ASSERT_TRUE(docs::watch_docs(sink, "s", { link, (home / "later.md").string() }).has_value());
    std::ifstream(doc).get(); // reading emits nothing
    spit(doc, "2");
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !seen.empty(); }));
        for (auto const& s : seen)
            EXPECT_EQ(s, link);
    }
    ASSERT_TRUE(docs::watch_docs(sink, "s", {}).has_value());
    {
        std::lock_guard lock(m);
        seen.clear();
    }
    spit(doc, "3");
    spit(home / "later.md", "x");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::lock_guard lock(m);
    EXPECT_TRUE(seen.empty());
}

} // namespace
} // namespace tolk::workspace::test
