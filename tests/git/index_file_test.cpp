// The gitlinks read from an index file itself, against git's own listing of
// the same index, for each form an index takes.
#include "git/index_key.h"
#include "repo.h"

#include <functional>
#include <string>

using namespace tolk;
using namespace tolk::test;
namespace fs = std::filesystem;

namespace {

// The gitlink paths of `ls-files --stage -z`, a conflicted one once.
std::vector<std::string> gits_gitlinks(Repo const& repo)
{
    // With -z each entry ends in a NUL and its path comes unquoted, so newlines and non-ASCII
    // bytes compare as they are.
    auto listed = run_git(repo.dir(), { "ls-files", "--stage", "-z" }).out;
    std::vector<std::string> out;
    std::string_view text = listed;
    while (!text.empty()) {
        auto nul = text.find('\0');
        auto entry = text.substr(0, nul);
        text.remove_prefix(nul == std::string_view::npos ? text.size() : nul + 1);
        auto tab = entry.find('\t');
        // An entry reads "mode id stage", a tab, then the path; 160000 is the gitlink mode. The
        // stages of a conflicted path are listed one after another, so comparing with the last
        // path kept is enough to drop repeats.
        if (entry.starts_with("160000 ") && tab != std::string_view::npos
            && (out.empty() || out.back() != entry.substr(tab + 1)))
            out.emplace_back(entry.substr(tab + 1));
    }
    return out;
}

std::string head_id(Repo const& repo)
{
    return repo.git({ "rev-parse", "HEAD" });
}

// Entries made without files: a gitlink and a file by id.
void add_gitlink(Repo const& repo, std::string const& path)
{
    // The repository's own head commit serves as the gitlink's id, so a commit must exist before
    // this is called.
    repo.git({ "update-index", "--add", "--cacheinfo", "160000," + head_id(repo) + "," + path });
}

void add_file_entry(Repo const& repo, std::string const& path)
{
    auto blob = repo.git({ "rev-parse", "HEAD:README" });
    repo.git({ "update-index", "--add", "--cacheinfo", "100644," + blob + "," + path });
}

std::size_t object_id_size(Repo const& repo)
{
    // The size in raw bytes, as the index stores ids, not in hex digits.
    return repo.git({ "rev-parse", "--show-object-format" }) == "sha256" ? 32 : 20;
}

} // namespace

TEST(GitIndexFile, GitlinksReadFromTheIndexAreGitsOwnListing)
{
    struct Case {
        char const* name;
        char const* object_format;
        std::function<void(Repo&)> make;
    };
    std::string deep;
    for (int i = 0; i < 70; ++i)
        deep += "a-folder-name-of-some-length-" + std::to_string(i) + "/";
    Case const cases[] = {
        { "version 2, gitlinks among files", "sha1", [](Repo& repo) {
             add_file_entry(repo, "a.txt");
             add_gitlink(repo, "b");
             add_file_entry(repo, "b.txt");
             add_gitlink(repo, "dir/sub one");
             // A two-byte UTF-8 letter and a newline: git would quote this path in a listing
             // without -z.
             add_gitlink(repo, "z\xC3\xA9\nline");
         } },
        { "version 3: an intent-to-add file and a skip-worktree gitlink", "sha1", [](Repo& repo) {
             add_gitlink(repo, "lib/sub");
             repo.write("later.txt", "x\n");
             // Intent-to-add and skip-worktree are kept in extended flags, which an index has only
             // from version 3 on.
             repo.git({ "add", "-N", "later.txt" });
             repo.git({ "update-index", "--skip-worktree", "lib/sub" });
             // An ordinary gitlink sorted after the extended entries, found only if their extra
             // flag bytes were stepped over correctly.
             add_gitlink(repo, "m");
             // The version is a big-endian 32-bit number after the four-byte signature, so byte 7
             // is its lowest byte.
             EXPECT_EQ(read_bytes(repo.dir() / ".git" / "index")[7], 3);
         } },
        { "version 4: names built on the last one's", "sha1", [](Repo& repo) {
             for (auto const* path : { "d/e/f1", "d/e/f2", "d/e/g/link", "d/e/g/links", "d/x", "e" })
                 std::string(path).ends_with("link") || std::string(path).ends_with("links") ? add_gitlink(repo, path) : add_file_entry(repo, path);
             // Sorts between "link" and "links". At version 4 a name is a count of bytes to drop
             // from the previous name plus a new ending: "linked" drops 0 and adds "ed", then
             // "links" drops 2 and adds "s".
             add_gitlink(repo, "d/e/g/linked");
             repo.git({ "update-index", "--index-version", "4" });
         } },
        { "a name longer than the length field holds", "sha1", [&](Repo& repo) {
             add_gitlink(repo, deep + "sub");
             add_file_entry(repo, deep + "sub.txt");
             add_gitlink(repo, deep + "tail");
         } },
        { "the same at version 4", "sha1", [&](Repo& repo) {
             add_gitlink(repo, deep + "sub");
             add_file_entry(repo, deep + "sub.txt");
             // Here "sub.txt" follows "sub" under the same folders, so it is stored as 0 bytes
             // dropped and ".txt" added.
             repo.git({ "update-index", "--index-version", "4" });
         } },
        { "a conflicted gitlink, listed once", "sha1", [](Repo& repo) {
             // Three sides that each give "c" another commit: three stages.
             std::vector<std::string> trees;
             // Each round's empty commit moves HEAD, so "c" gets a new id and each written tree
             // differs from the last.
             for (int side = 0; side < 3; ++side) {
                 repo.git({ "-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "--allow-empty", "-m",
                     "side " + std::to_string(side) });
                 add_gitlink(repo, "c");
                 trees.push_back(repo.git({ "write-tree" }));
             }
             repo.git({ "read-tree", trees[1] });
             // A three-way merge with trees[0] as the base: both other sides changed "c"
             // differently, so all three stages stay. The index must already match trees[1], hence
             // the read before; -i leaves the working files out of it.
             repo.git({ "read-tree", "-i", "-m", trees[0], trees[1], trees[2] });
             // Makes sure the conflict really arose; without it the case would pass while testing
             // nothing new.
             EXPECT_NE(repo.git({ "ls-files", "--unmerged" }), "");
             add_gitlink(repo, "d");
         } },
        { "a SHA-256 repository", "sha256", [](Repo& repo) {
             add_file_entry(repo, "a.txt");
             add_gitlink(repo, "sub");
             repo.git({ "update-index", "--index-version", "4" });
             // Added after the switch to version 4, so this entry too is written in that form,
             // with a 32-byte id.
             add_gitlink(repo, "sub2");
         } },
        { "optional extensions: a cache tree, an end-of-index entry", "sha1", [](Repo& repo) {
             add_gitlink(repo, "sub");
             // Writing the tree also leaves a cache tree in the index, after the entries.
             repo.git({ "write-tree" });
             repo.git({ "-c", "index.threads=2", "-c", "index.recordEndOfIndexEntries=true", "-c",
                 "index.recordOffsetTable=true", "update-index", "--force-write-index" });
         } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Repo repo(false);
        if (std::string_view(c.object_format) != "sha1") {
            // The object format is fixed when a repository is created, so the SHA-1 one is removed
            // and made anew.
            fs::remove_all(repo.dir() / ".git");
            repo.git({ "init", "-q", "-b", "main", "--object-format=" + std::string(c.object_format) });
        }
        repo.write("README", "hello\n");
        repo.git({ "add", "README" });
        // Must come before make: the helpers take their ids from HEAD and HEAD:README.
        repo.git({ "-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "-m", "first" });
        c.make(repo);
        auto read = git::gitlinks_of_index(read_bytes(repo.dir() / ".git" / "index"), object_id_size(repo));
        ASSERT_TRUE(read);
        auto expected = gits_gitlinks(repo);
        // Two empty lists would agree as well, so each case has to yield at least one gitlink.
        EXPECT_FALSE(expected.empty());
        EXPECT_EQ(*read, expected);
    }
}

// What this reader cannot see whole, git is asked for.
TEST(GitIndexFile, AnIndexWithEntriesElsewhereOrDamagedIsLeftToGit)
{
    struct Case {
        char const* name;
        std::function<std::string(Repo&)> make; // the index's bytes
    };
    Case const cases[] = {
        { "a split index", [](Repo& repo) {
             add_gitlink(repo, "sub");
             // From here the existing entries live in a shared index file and .git/index holds
             // only what changed since, so "sub2" alone would be a partial list.
             repo.git({ "update-index", "--split-index" });
             add_gitlink(repo, "sub2");
             return read_bytes(repo.dir() / ".git" / "index");
         } },
        { "a sparse index", [](Repo& repo) {
             add_file_entry(repo, "in/a.txt");
             add_file_entry(repo, "out/b.txt");
             add_gitlink(repo, "out/sub");
             repo.git({ "-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "-m", "dirs" });
             // A sparse index may hold one entry for a whole folder in place of its contents, so a
             // reader of the file alone cannot count on seeing each gitlink.
             repo.git({ "sparse-checkout", "set", "--cone", "--sparse-index", "in" });
             return read_bytes(repo.dir() / ".git" / "index");
         } },
        { "an index cut short", [](Repo& repo) {
             add_gitlink(repo, "sub");
             auto bytes = read_bytes(repo.dir() / ".git" / "index");
             // The last 20 bytes are the SHA-1 checksum, so cutting 40 also takes 20 bytes of the
             // content before it.
             return bytes.substr(0, bytes.size() - 40);
         } },
        { "an unknown version", [](Repo& repo) {
             add_gitlink(repo, "sub");
             auto bytes = read_bytes(repo.dir() / ".git" / "index");
             // The lowest byte of the version number; the cases above cover versions 2 to 4.
             bytes[7] = 5;
             return bytes;
         } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Repo repo;
        auto bytes = c.make(repo);
        // The reader must give no result at all, not the gitlinks it managed to read; 20 is the id
        // size of these SHA-1 repositories.
        EXPECT_FALSE(git::gitlinks_of_index(bytes, 20));
    }
}
