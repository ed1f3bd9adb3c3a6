/*
 * Runs the headless driver as a child process on a scratch home and sorts what it prints into
 * replies and events. A test makes a TempHome, may put files in it, then passes its requests to
 * run_invoke, which blocks until the child ends or the timeout passes. The file helpers read and
 * write whole files, so tests can prepare state and inspect what the child left.
 */
#include "support/invoke.h"

#include "rt/child.h"
#include "support/paths.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tolk::test {

TempHome::TempHome()
{
    // mkdtemp writes the chosen name over the X's in place, so it needs a mutable string, which
    // afterwards holds the real path.
    std::string pattern = (std::filesystem::temp_directory_path() / "tolk-home-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempHome::~TempHome()
{
    // With an error code remove_all reports a failure instead of throwing, which in a destructor
    // would end the process.
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

void add_debian_login_files(std::filesystem::path const& home)
{
    for (char const* name : { ".profile", ".bashrc" })
        std::filesystem::copy_file(std::filesystem::path("/etc/skel") / name, home / name,
            std::filesystem::copy_options::overwrite_existing);
}

std::string invoke_path()
{
    return binary_dir() + "/src/app/tolk-invoke";
}

InvokeRun run_invoke(TempHome const& home, std::vector<std::string> const& requests, InvokeOptions const& options)
{
    rt::proc::Options o;
    o.program = options.program.empty() ? invoke_path() : options.program;
    o.args = options.flags;
    o.env_set = options.env;
    o.env_set.emplace_back("HOME", home.path().string());
    o.env_remove = options.env_remove;
    o.env_remove.push_back("TOLK_NO_ANALYTICS");
    // A caller that sets TOLK_NO_ANALYTICS itself wants it kept: this takes back the removal
    // pushed just above.
    for (auto const& [k, v] : options.env)
        if (k == "TOLK_NO_ANALYTICS")
            o.env_remove.pop_back();
    o.stdin_mode = rt::proc::Stdio::Pipe;
    std::string input;
    for (auto const& r : requests)
        input += r + "\n";
    auto result = rt::block_on(rt::proc::output_within(o, std::chrono::seconds(options.timeout_seconds), input));
    InvokeRun run;
    // When the child could not be run, err holds the error chain, exit_code stays -1 and no lines
    // are filled in.
    if (!result) {
        run.err = result.error().chain();
        return run;
    }
    run.err = result->err;
    run.timed_out = result->timed_out;
    run.exit_code = result->status.exit_code().value_or(-1);
    std::istringstream in(result->out);
    std::string line;
    while (std::getline(in, line)) {
        run.lines.push_back(line);
        // This tests the start of the line only, so any other output, even a stray print, counts
        // as a reply.
        if (line.rfind("{\"event\":", 0) == 0)
            run.events.push_back(line);
        else
            run.replies.push_back(line);
    }
    return run;
}

void write_file(std::filesystem::path const& path, std::string const& text)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string read_file(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> complete_lines(std::filesystem::path const& path)
{
    std::string text = read_file(path);
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Only text before a newline is taken: "a\nb" yields just "a", and an empty or unreadable file
    // yields nothing.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

} // namespace tolk::test
