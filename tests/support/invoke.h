#pragma once
// Runs the headless driver on a scratch home, for back-end acceptance tests.
//
//   TempHome home;
//   auto out = run_invoke(home, { R"({"cmd":"list_models","args":{}})" });
//   EXPECT_EQ(out.replies[0], R"({"ok":[...]})");
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace tolk::test {

// A fresh directory used as HOME, removed afterwards.
class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(TempHome const&) = delete;
    TempHome& operator=(TempHome const&) = delete;

    std::filesystem::path const& path() const { return m_path; }
    std::filesystem::path tolk() const { return m_path / ".tolk"; }

private:
    std::filesystem::path m_path;
};

// Gives `home` the login files a new Debian account gets (/etc/skel's
// .profile and .bashrc): a login shell there puts ~/.local/bin on PATH
// when that folder exists.
void add_debian_login_files(std::filesystem::path const& home);

struct InvokeOptions {
    std::string program;                                     // empty: invoke_path()
    std::vector<std::string> flags;                          // e.g. "--parallel"
    std::vector<std::pair<std::string, std::string>> env;    // set in the child
    std::vector<std::string> env_remove;
    int timeout_seconds = 60;
};

struct InvokeRun {
    std::vector<std::string> lines;   // every stdout line, in order
    std::vector<std::string> replies; // lines that are replies ({"ok":..} / {"err":..}, with or without id)
    std::vector<std::string> events;  // lines that are events
    std::string err;                  // stderr
    int exit_code = -1;
    bool timed_out = false;
};

std::string invoke_path();
InvokeRun run_invoke(TempHome const& home, std::vector<std::string> const& requests, InvokeOptions const& options = {});

void write_file(std::filesystem::path const& path, std::string const& text);
std::string read_file(std::filesystem::path const& path);
// The finished lines of a file another process may still be appending to
// (a fake's records): a last line without its newline is not yet whole.
std::vector<std::string> complete_lines(std::filesystem::path const& path);

} // namespace tolk::test
