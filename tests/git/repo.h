/*
 * Gives the git tests a real repository to work on and the means to drive it. Repo makes a temp
 * folder and sets up the repository in it through run_git, and its later commands take the same
 * way, so exit codes and output are read in one place. await turns an asynchronous git call into a
 * plain value by blocking the test until the task is done.
 */
#pragma once
// Scratch git repositories for the git tests: real repositories in a temp
// folder, set up by running git directly (not through the code under test).
#include "base/fail.h"
#include "rt/async.h"
#include "rt/child.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

namespace tolk::test {

namespace fs = std::filesystem;

inline fs::path make_temp_dir(std::string const& stem)
{
    std::string pattern = (fs::temp_directory_path() / (stem + "-XXXXXX")).string();
    // mkdtemp replaces the XXXXXX in place, so it needs pattern's own writable buffer.
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    // Canonical, so paths compare equal to what git prints.
    return fs::canonical(pattern);
}

struct GitRun {
    int code = -1;
    std::string out;
    std::string err;
};

inline GitRun run_git(fs::path const& dir, std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {})
{
    rt::proc::Options options;
    options.program = "/usr/bin/git";
    options.args = std::move(args);
    options.env_set = std::move(env);
    options.cwd = dir.string();
    options.stdin_mode = rt::proc::Stdio::Null;
    auto out = rt::block_on(rt::proc::output(std::move(options)));
    if (!out)
        throw std::runtime_error(out.error().chain());
    // A git that ended without an exit code, for instance killed by a signal, becomes -1. A
    // failure to run it at all has thrown above.
    return { out->status.success() ? 0 : (out->status.exit_code() ? *out->status.exit_code() : -1), out->out, out->err };
}

inline void write_text(fs::path const& path, std::string const& text)
{
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the text is written out before
    // a following git command reads the file.
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_bytes(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A repository on branch "main" in its own temp folder, removed afterwards.
class Repo {
public:
    explicit Repo(bool with_commit = true) : m_root(make_temp_dir("tolk-git")), m_dir(m_root / "repo")
    {
        fs::create_directories(m_dir);
        git({ "init", "-q", "-b", "main" });
        // Set in the repository itself, so commits work without a user-wide identity and without
        // the signing key that a user-wide setting might ask for.
        git({ "config", "user.name", "Test" });
        git({ "config", "user.email", "test@example.com" });
        git({ "config", "commit.gpgsign", "false" });
        if (with_commit) {
            write("README", "hello\n");
            commit("first");
        }
    }
    ~Repo()
    {
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }
    Repo(Repo const&) = delete;
    Repo& operator=(Repo const&) = delete;

    fs::path const& dir() const { return m_dir; }
    // A sibling folder outside the repository.
    fs::path const& root() const { return m_root; }

    // Runs git in the repository and requires success; trimmed stdout.
    std::string git(std::vector<std::string> args, fs::path const& in = {}) const
    {
        auto r = run_git(in.empty() ? m_dir : in, args);
        if (r.code != 0) {
            std::string shown;
            for (auto const& a : args)
                shown += a + " ";
            // Records the failure without leaving the function; the caller still gets whatever git
            // printed.
            ADD_FAILURE() << "git " << shown << "failed: " << r.err;
        }
        auto s = r.out;
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
            s.pop_back();
        return s;
    }
    void write(std::string const& rel, std::string const& text) const { write_text(m_dir / rel, text); }
    std::string commit(std::string const& message, fs::path const& in = {}) const
    {
        git({ "add", "-A" }, in);
        // --allow-empty lets a test add a commit without changing a file first.
        git({ "commit", "-q", "--allow-empty", "-m", message }, in);
        return git({ "rev-parse", "HEAD" }, in);
    }

private:
    // Declared before m_dir, because members are initialized in this order and m_dir is built from
    // it.
    fs::path m_root;
    fs::path m_dir;
};

template<class T>
T await(rt::Task<T> task)
{
    return rt::block_on(std::move(task));
}

} // namespace tolk::test
