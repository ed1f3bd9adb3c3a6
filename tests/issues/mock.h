/*
 * start() writes the script as JSON and an empty log into the given directory, spawns a Python
 * server on them and blocks until its first output line. That line has to read "port N", and base
 * is built from it, so endpoint() and host() have no use before start() has succeeded. requests()
 * reads the log afresh and parses one JSON value per line. The struct owns the child, so it must
 * outlive whatever talks to the server.
 */
#pragma once
// tests/fixtures/linear_mock.py on a random loopback port, with its log.
#include "json/nlohmann.h"
#include "rt/child.h"
#include "rt/runtime.h"
#include "support/invoke.h"
#include "support/paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolk::test {

struct LinearMock {
    std::optional<rt::proc::Child> server;
    std::filesystem::path log;
    std::string base; // http://ADDRESS:PORT

    // Fatal-asserting: call through ASSERT_NO_FATAL_FAILURE.
    void start(std::filesystem::path const& dir, std::string const& name, nlohmann::json const& script,
        std::string const& address = "127.0.0.1")
    {
        auto script_file = dir / (name + "-script.json");
        log = dir / (name + "-log.jsonl");
        write_file(script_file, script.dump());
        write_file(log, "");
        auto child = rt::proc::spawn({ .program = "python3",
            .args = { "-u", source_dir() + "/tests/fixtures/linear_mock.py", script_file.string(), log.string(),
                address },
            .stdin_mode = rt::proc::Stdio::Null,
            .stdout_mode = rt::proc::Stdio::Pipe,
            .stderr_mode = rt::proc::Stdio::Inherit,
            .kill_on_drop = rt::proc::KillOnDrop::Yes });
        ASSERT_TRUE(child) << child.error().chain();
        server.emplace(std::move(*child));
        // The reader takes over the child's stdout and ends with this function, so nothing the
        // server prints after its port line is read.
        auto lines = rt::proc::LineReader(std::move(*server->take_stdout()), rt::proc::LineText::Lossy);
        auto first = rt::block_on(lines.next());
        ASSERT_TRUE(first && *first);
        ASSERT_EQ((*first)->rfind("port ", 0), 0u);
        // Five characters, the length of "port ", are cut off: "port 4021" leaves "4021".
        base = "http://" + address + ":" + (*first)->substr(5);
    }

    std::string endpoint() const { return base + "/graphql"; }
    std::string host() const { return base.substr(7); }

    std::vector<nlohmann::json> requests() const
    {
        std::vector<nlohmann::json> out;
        for (auto const& line : complete_lines(log))
            out.push_back(nlohmann::json::parse(line));
        return out;
    }
};

} // namespace tolk::test
