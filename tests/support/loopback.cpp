/*
 * Starts a Python HTTP server on a scratch folder and learns its port from the first line it
 * prints. The constructor reports no error: a test checks running() before it uses base().
 */
#include "support/loopback.h"

#include "rt/async.h"
#include "support/invoke.h"
#include "support/paths.h"

#include <cstdlib>

namespace tolk::test {

LoopbackFeed::LoopbackFeed()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "tolk-feed-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        return;
    m_dir = pattern;
    auto child = rt::proc::spawn({ .program = "python3",
        .args = { "-u", source_dir() + "/tests/fixtures/loopback_feed.py", m_dir.string() },
        .stdin_mode = rt::proc::Stdio::Null,
        .stdout_mode = rt::proc::Stdio::Pipe,
        .stderr_mode = rt::proc::Stdio::Inherit,
        .kill_on_drop = rt::proc::KillOnDrop::Yes });
    if (!child)
        return;
    auto lines = rt::proc::LineReader(std::move(*child->take_stdout()), rt::proc::LineText::Lossy);
    auto first = rt::block_on(lines.next());
    // The line reads like "port 8123", and dropping its first five characters leaves the number.
    if (!first || !*first || (*first)->rfind("port ", 0) != 0)
        return;
    m_base = "http://127.0.0.1:" + (*first)->substr(5);
    // The server is stored last, so each early return above leaves running() false.
    m_server.emplace(std::move(*child));
}

LoopbackFeed::~LoopbackFeed()
{
    // The child goes first, so it no longer serves or records in the folder when that is removed.
    m_server.reset();
    std::error_code ec;
    if (!m_dir.empty())
        std::filesystem::remove_all(m_dir, ec);
}

std::vector<std::string> LoopbackFeed::posts() const { return complete_lines(m_dir / "posts.jsonl"); }

} // namespace tolk::test
