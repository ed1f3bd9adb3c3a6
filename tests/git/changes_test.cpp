// The working tree's change list and dirty count against what git itself
// answers for the same tree, on the cases whose output is hardest to read.
#include "git/git.h"
#include "repo.h"

#include <algorithm>
#include <functional>
#include <map>

using namespace tolk;
using namespace tolk::test;
namespace fs = std::filesystem;

namespace {

// Compares git::changes_since and git::work_status with the git command's own output on one
// repository that is changed step by step. gits_own stages the tree into a scratch index and
// parses two diffs into Rows; rows_of brings the tested result into the same shape, so a plain ==
// covers paths, statuses, counts and old names. gits_dirty supplies the reference for the dirty
// count. Git is asked for NUL-separated output, which nul_split cuts up, because the test's file
// names contain line feeds, tabs and quotes.
std::vector<std::string> nul_split(std::string const& text)
{
    std::vector<std::string> out;
    std::size_t at = 0;
    // A closing NUL starts no further piece: for `a`, NUL, `b`, NUL the loop takes `a` at 0 and
    // `b` at 2, then stops at 4, the size.
    while (at < text.size()) {
        auto nul = text.find('\0', at);
        if (nul == std::string::npos)
            nul = text.size();
        out.push_back(text.substr(at, nul - at));
        at = nul + 1;
    }
    return out;
}

// The field order matters, as rows_of fills a Row by position. A binary file keeps both counts at
// 0.
struct Row {
    std::optional<std::string> old_path;
    git::ChangeStatus status = git::ChangeStatus::Modified;
    std::uint32_t added = 0;
    std::uint32_t removed = 0;
    bool binary = false;
    bool operator==(Row const&) const = default;
};

using Rows = std::map<std::string, Row>;

// PrintToString escapes the names, so a path with a line feed still prints on one line.
std::ostream& operator<<(std::ostream& out, Rows const& rows)
{
    for (auto const& [path, row] : rows)
        out << "\n  " << testing::PrintToString(path) << " from " << testing::PrintToString(row.old_path) << " status "
            << int(row.status) << " +" << row.added << " -" << row.removed << (row.binary ? " binary" : "");
    return out;
}

// git's own answer for the working tree against `baseline`: everything
// staged into a fresh copy of the real index, then the statuses and the
// counts each from a diff of its own.
struct GitsOwn {
    std::string tree;
    Rows rows;
};

GitsOwn gits_own(Repo const& repo, std::string const& baseline)
{
    auto index = repo.root() / "reference-index";
    // copy_file refuses an existing target, so a leftover copy has to go first.
    fs::remove(index);
    fs::copy_file(repo.dir() / ".git" / "index", index);
    // With the real index's time: a copy stamped now makes an entry changed
    // in the same tick as the index was written look settled to git.
    fs::last_write_time(index, fs::last_write_time(repo.dir() / ".git" / "index"));
    // Points each git call below at the copy, so `add -A` leaves the repository's real index, and
    // what the steps staged there, alone.
    std::vector<std::pair<std::string, std::string>> env = { { "GIT_INDEX_FILE", index.string() } };
    EXPECT_EQ(run_git(repo.dir(), { "add", "-A" }, env).code, 0);
    GitsOwn own;
    own.tree = run_git(repo.dir(), { "write-tree" }, env).out;
    // Cuts the line feed after the tree id. Had write-tree printed nothing, find would give npos
    // and resize would throw.
    own.tree.resize(own.tree.find('\n'));
    auto names = nul_split(run_git(repo.dir(), { "diff", "--cached", "-M", "-z", "--name-status", baseline }, env).out);
    // Entries differ in length: a rename takes three pieces (`R097`, old path, new path), the
    // others two (`A`, path). Only the first letter counts, as a similarity score follows the R.
    for (std::size_t i = 0; i + 1 < names.size();) {
        auto status = names[i];
        Row row;
        std::string path;
        if (status[0] == 'R') {
            row.old_path = names[i + 1];
            path = names[i + 2];
            i += 3;
        } else {
            path = names[i + 1];
            i += 2;
        }
        row.status = status[0] == 'A' ? git::ChangeStatus::Added
            : status[0] == 'D'        ? git::ChangeStatus::Deleted
            : status[0] == 'R'        ? git::ChangeStatus::Renamed
                                      : git::ChangeStatus::Modified;
        own.rows[path] = row;
    }
    // Fills in the rows made above: both diffs use the same index, baseline and -M, so they name
    // the same paths.
    auto counts = nul_split(run_git(repo.dir(), { "diff", "--cached", "-M", "-z", "--numstat", baseline }, env).out);
    for (std::size_t i = 0; i < counts.size(); ++i) {
        auto const& record = counts[i];
        auto tab1 = record.find('\t');
        auto tab2 = record.find('\t', tab1 + 1);
        // Everything after the second tab is the path, so a tab inside a file name stays in it.
        std::string path = record.substr(tab2 + 1);
        // A rename leaves the path empty here and puts the old and new names in the next two
        // pieces. The row is keyed by the new one.
        if (path.empty()) {
            path = counts[i + 2];
            i += 2;
        }
        auto& row = own.rows[path];
        // Git prints dashes instead of line counts for binary files, which stoul could not read.
        row.binary = record.starts_with("-\t");
        if (!row.binary) {
            row.added = std::uint32_t(std::stoul(record.substr(0, tab1)));
            // For `12`, tab, `3`, tab, `f` the tabs are at 2 and 4, so this takes 4 - 2 - 1 = 1
            // character from 3, the `3`.
            row.removed = std::uint32_t(std::stoul(record.substr(tab1 + 1, tab2 - tab1 - 1)));
        }
    }
    fs::remove(index);
    return own;
}

// git's own count of what `git status` lists; the index left as it is, so
// the next list still starts from the last one's.
std::uint32_t gits_dirty(Repo const& repo)
{
    std::uint32_t n = 0;
    // This need not equal the number of rows: nothing is staged for it, so a file moved on disk
    // counts as one deletion and one untracked entry, and a wholly untracked directory is a single
    // entry.
    auto pieces = nul_split(run_git(repo.dir(), { "status", "--porcelain=v2", "-z" }, { { "GIT_OPTIONAL_LOCKS", "0" } }).out);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        ++n;
        // A rename's entry carries its old path as a piece of its own.
        if (pieces[i].starts_with("2 "))
            ++i;
    }
    return n;
}

Rows rows_of(git::ChangeSet const& set)
{
    Rows rows;
    for (auto const& file : set.files)
        rows[file.path] = { file.oldPath, file.status, file.added, file.removed, file.binary };
    return rows;
}

// Thirty lines keep an edited copy similar enough for -M after a line is added, and the word in
// each line keeps two such files from being paired with each other.
std::string paragraph(std::string const& word)
{
    std::string text;
    for (int i = 0; i < 30; ++i)
        text += word + " line " + std::to_string(i) + " long enough for git to match the file as a rename\n";
    return text;
}

} // namespace

TEST(GitChanges, TheWorkingTreesListAndDirtyCountAreGitsOwn)
{
    Repo repo;
    auto sub_origin = repo.root() / "sub-origin";
    fs::create_directories(sub_origin);
    run_git(sub_origin, { "init", "-q", "-b", "main" });
    write_text(sub_origin / "s.txt", "s\n");
    run_git(sub_origin, { "add", "-A" });
    run_git(sub_origin, { "-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "-m", "sub" });
    // Git refuses local paths as submodule sources by default, hence the protocol setting.
    auto added = run_git(repo.dir(), { "-c", "protocol.file.allow=always", "submodule", "add", "-q", sub_origin.string(), "sub" });
    ASSERT_EQ(added.code, 0) << added.err;
    repo.write("moved.txt", paragraph("moved"));
    repo.write("edited then moved.txt", paragraph("edited"));
    // The explicit length keeps the bytes after the first NUL, and the NULs make git treat the
    // file as binary.
    repo.write("image.bin", std::string("\x89PNG\0\0\x01\x02", 8));
    repo.write("gone.txt", "gone\n");
    repo.write("tool.sh", "echo\n");
    repo.write("keep.log", "tracked, then ignored\n");
    repo.write("dir/deep.txt", "deep\n");
    repo.commit("base");
    auto baseline = repo.git({ "rev-parse", "HEAD^{tree}" });
    // Written after the base commit, so keep.log stays tracked although it now matches, and
    // .gitignore itself shows up as added.
    repo.write(".gitignore", "*.log\nignored/\n");

    auto sub = repo.dir() / "sub";
    struct Step {
        char const* what;
        std::function<void()> change;
    };
    // The steps share one tree and build on each other, so their order is fixed: the second
    // renames a file that the first put in place. The baseline stays the base commit's tree
    // throughout.
    Step const steps[] = {
        { "renames, a binary, a submodule moved, names with spaces and line feeds", [&] {
             fs::rename(repo.dir() / "moved.txt", repo.dir() / "dir/moved here.txt");
             fs::rename(repo.dir() / "edited then moved.txt", repo.dir() / "line\nfeed.txt");
             write_text(repo.dir() / "line\nfeed.txt", paragraph("edited") + "one more\n");
             repo.write("image.bin", std::string("\x89PNG\0\0\x03\x04", 8));
             fs::remove(repo.dir() / "gone.txt");
             // A change of mode alone: the file must be listed with no lines added or removed.
             fs::permissions(repo.dir() / "tool.sh", fs::perms::owner_exec, fs::perm_options::add);
             repo.write("keep.log", "changed while ignored\n");
             repo.write("ignored/out.o", "not listed\n");
             repo.write("new dir/tab\there \"quoted\" \xC3\xBC.txt", "new\n");
             // This name looks like an option and the next like pathspec magic, so both go wrong
             // if a path reaches git unguarded.
             repo.write("-starts-with-dash", "x\n");
             repo.write(":(glob)*", "magic\n");
             fs::create_symlink("dir/deep.txt", repo.dir() / "link");
             write_text(sub / "s.txt", "s\nmore\n");
             // The commit moves the submodule's HEAD, which the outer repository sees as one line
             // removed and one added.
             run_git(sub, { "-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "-am", "moved on" });
         } },
        { "more of the same, and a submodule with edits of its own", [&] {
             // Measured from the baseline this is still a single rename, from moved.txt to the
             // newest name.
             fs::rename(repo.dir() / "dir/moved here.txt", repo.dir() / "moved\nagain.txt");
             repo.write("image.bin", std::string("\x89PNG\0\0\x05", 7));
             repo.write("dir/deep.txt", "deep\nand \r\n");
             // Left uncommitted, so the commit id that `add -A` records for the submodule, and
             // with it the row, stays the same.
             write_text(sub / "s.txt", "dirty in the submodule\n");
             repo.write("also new\n.txt", "n\n");
         } },
        { "the user stages some of it", [&] { repo.git({ "add", "image.bin", "also new\n.txt" }); } },
        { "nothing", [] {} },
    };
    for (auto const& step : steps) {
        step.change();
        // Twice: the second starts from the first's index.
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(std::string(step.what) + ", round " + std::to_string(round));
            auto set = await(git::changes_since(repo.dir(), baseline, std::nullopt));
            ASSERT_TRUE(set) << set.error().text();
            auto own = gits_own(repo, baseline);
            // Equal tree ids mean that both sides saw the same content, modes and names, whatever
            // the diffs say.
            EXPECT_EQ(set->head, own.tree);
            EXPECT_EQ(rows_of(*set), own.rows);
            if (&step == &steps[0]) {
                // The reference itself sees the hard cases.
                EXPECT_EQ(own.rows["line\nfeed.txt"].old_path, "edited then moved.txt");
                EXPECT_EQ(own.rows["dir/moved here.txt"].status, git::ChangeStatus::Renamed);
                EXPECT_TRUE(own.rows["image.bin"].binary);
                EXPECT_EQ(own.rows["sub"].added, 1u);
                // count rather than [], which would insert a row and upset the size checked next.
                EXPECT_EQ(own.rows.count("ignored/out.o"), 0u);
                // Two renames, image.bin, tool.sh, keep.log, gone.txt, sub, .gitignore, the link
                // and three new files with odd names make 12.
                EXPECT_EQ(own.rows.size(), 12u) << own.rows;
            }
            std::uint32_t plus = 0, minus = 0;
            for (auto const& [path, row] : own.rows) {
                plus += row.added;
                minus += row.removed;
            }
            EXPECT_EQ(set->added, plus);
            EXPECT_EQ(set->removed, minus);
            // Runs after changes_since in each round, so the dirty count is also checked against
            // whatever index state that call left.
            EXPECT_EQ(await(git::work_status(repo.dir())).dirty, gits_dirty(repo));
        }
    }
}
