/*
 * Checks the layer that starts git: how its output is trimmed and parsed, what a failure turns
 * into, and which environment, input and program file it gets. Text handling is tested on literal
 * strings, the rest by running git in a Repo or in a plain folder beside it. Two tests change
 * state of the whole process, descriptor 0 and the current directory, and put it back before they
 * end.
 */
#include "git/git.h"
#include "repo.h"

#include <fcntl.h>
#include <unistd.h>

using namespace tolk;
using namespace tolk::test;
namespace fs = std::filesystem;

TEST(GitRunner, TrimmedLinesAndCounts)
{
    struct Case { char const* name; std::string_view out; std::optional<std::string> line; std::optional<std::uint32_t> count; };
    // parse_count trims first, so "12\n" is 12, and it accepts one plus sign but not two.
    // 4294967295 is the largest std::uint32_t; one more gives nullopt and does not wrap to 0.
    // Anything left after the digits, such as a second line, also gives nullopt.
    Case const cases[] = {
        { "a single line feed", "\n", std::nullopt, std::nullopt },
        { "blanks around letters", "  abc \n", "abc", std::nullopt },
        { "two lines keep the inner break", "a\nb\n", "a\nb", std::nullopt },
        { "unicode spaces trimmed", "\u3000\u00a0x\u2029", "x", std::nullopt },
        { "digits and a line feed", "12\n", "12", 12 },
        { "one plus sign", "+7", "+7", 7 },
        { "two plus signs", "++7", "++7", std::nullopt },
        { "largest 32-bit value", "4294967295", "4294967295", 4294967295u },
        { "one above it", "4294967296", "4294967296", std::nullopt },
        { "minus sign", "-1", "-1", std::nullopt },
        { "two numbers", "1 2", "1 2", std::nullopt },
        { "two lines of numbers", "1\n2\n", "1\n2", std::nullopt },
        { "empty output", "", std::nullopt, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto line = git::trim(c.out);
        // trim returns an empty string for blank output, which the table writes as nullopt.
        EXPECT_EQ(line.empty() ? std::nullopt : std::optional<std::string>(line), c.line);
        EXPECT_EQ(git::parse_count(c.out), c.count);
    }
}

TEST(GitRunner, FailureTextIsTrimmedStderrOrTheFallback)
{
    auto fallback = [] { return std::string("git worktree failed"); };
    auto failed = [](std::string out, std::string err) {
        rt::proc::Output o;
        o.status.code = 1;
        o.out = std::move(out);
        o.err = std::move(err);
        return o;
    };
    // Standard output plays no part: stderr is blank once trimmed, so the fallback is used and
    // "ignored" is not.
    EXPECT_EQ(git::stderr_or(failed("ignored", " \n\t\n"), fallback), "git worktree failed");
    EXPECT_EQ(git::stderr_or(failed("", "fatal: one\nhint: two\n"), fallback), "fatal: one\nhint: two");
    EXPECT_EQ(git::stderr_or(failed("", "bad \xff byte"), fallback), "bad \uFFFD byte");
}

TEST(GitRunner, RealCommandsAndTheirFailures)
{
    Repo repo;
    // Beside the repository, not inside it: git searches the parent folders and would find the
    // repository from within.
    auto outside = repo.root() / "plain";
    fs::create_directories(outside);

    EXPECT_EQ(await(git::git_line(repo.dir(), { "rev-parse", "--abbrev-ref", "HEAD" })), "main");
    EXPECT_EQ(await(git::git(outside, { "rev-parse", "--git-dir" })), std::nullopt);
    EXPECT_EQ(await(git::git_count(repo.dir(), { "rev-list", "--count", "HEAD" })), 1u);

    auto failed = await(git::exec(outside, { "rev-parse", "--git-dir" }, {}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "fatal: not a git repository (or any of the parent directories): .git");

    // The working directory does not exist, so git does not get to run, and the text is the
    // system's error and not git's stderr.
    auto missing = await(git::run(repo.root() / "gone", { "status" }));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
}

TEST(GitRunner, EachWrapperSetsItsOwnEnvironment)
{
    Repo repo;
    // An alias starting with "!" is run as a shell command, so this prints the environment that
    // git itself was given.
    std::vector<std::string> show_env = { "-c", "alias.show-env=!env", "show-env" };
    auto query = await(git::git(repo.dir(), show_env));
    ASSERT_TRUE(query);
    // The line feed put in front lets the first line match as well, and the ones around the
    // pattern make it match a whole line, not the tail of a longer name.
    EXPECT_NE(("\n" + *query).find("\nGIT_OPTIONAL_LOCKS=0\n"), std::string::npos);

    auto indexed = await(git::git_with_index(repo.dir(), "/tmp/some-index", show_env));
    ASSERT_TRUE(indexed);
    EXPECT_NE(("\n" + *indexed).find("\nGIT_INDEX_FILE=/tmp/some-index\n"), std::string::npos);
    EXPECT_EQ(indexed->find("GIT_OPTIONAL_LOCKS"), std::string::npos);

    auto plain = await(git::exec(repo.dir(), show_env, {}));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->find("GIT_OPTIONAL_LOCKS"), std::string::npos);
}

// git must never read the application's own input (credentials prompts, an
// editor, --stdin commands would consume or hang on it).
TEST(GitRunner, StdinIsTheNullDevice)
{
    Repo repo;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The text fits in the pipe, and the write end is closed next, so a git that did read this
    // input would reach its end and give the hash of "hello\n" instead of waiting.
    ASSERT_EQ(::write(fds[1], "hello\n", 6), 6);
    ::close(fds[1]);
    int saved = ::dup(0);
    ::dup2(fds[0], 0);
    ::close(fds[0]);
    auto hash = await(git::git_line(repo.dir(), { "hash-object", "--stdin" }));
    ::dup2(saved, 0);
    ::close(saved);
    EXPECT_EQ(hash, "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391"); // the empty blob
}

TEST(GitRunner, IndexFailureWritesOneLine)
{
    Repo repo;
    auto outside = repo.root() / "plain";
    fs::create_directories(outside);
    testing::internal::CaptureStderr();
    auto out = await(git::git_with_index(outside, (repo.root() / "idx").string(), { "add", "-A" }));
    auto err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, std::nullopt);
    EXPECT_EQ(err, "[snapshot err] git add -A: fatal: not a git repository (or any of the parent directories): .git\n");
}

// A relative PATH entry is resolved against git's working directory, which
// is a repository: a "git" file committed there must never be the one run.
TEST(GitRunner, ProgramLookupSkipsRelativePathEntries)
{
    auto dir = make_temp_dir("tolk-git-path");
    auto fake = [&](fs::path const& at) {
        write_text(at / "git", "#!/bin/sh\nexit 0\n");
        fs::permissions(at / "git", fs::perms::owner_all);
    };
    fake(dir / "bin");
    fake(dir);
    fake(dir / "abs");
    auto cwd = fs::current_path();
    // From here the relative entries would find the fake files. "bin:.::" splits into "bin", "."
    // and an empty entry, which by convention means the current directory; all three are passed
    // over and the absolute folder after them is used.
    fs::current_path(dir);
    EXPECT_EQ(git::find_in_path("git", "bin:.::" + (dir / "abs").string()), (dir / "abs" / "git").string());
    EXPECT_EQ(git::find_in_path("git", "bin:.:"), std::nullopt);
    fs::current_path(cwd);
    EXPECT_EQ(git::find_in_path("git", (dir / "abs/").string()), (dir / "abs" / "git").string());

    auto program = git::git_program();
    ASSERT_TRUE(program);
    EXPECT_TRUE(fs::path(*program).is_absolute());
    fs::remove_all(dir);
}

TEST(GitRunner, ResolvedPaths)
{
    auto dir = make_temp_dir("tolk-git-resolve");
    fs::create_directories(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "link");
    EXPECT_EQ(git::resolved(dir / "link"), dir / "real");
    EXPECT_EQ(git::resolved(dir / "link" / ".." / "real"), dir / "real");
    // The path does not exist, so it comes back as it was given, with its ".." not folded away.
    EXPECT_EQ(git::resolved(dir / "nothing" / ".."), dir / "nothing" / "..");
    fs::remove_all(dir);
}
