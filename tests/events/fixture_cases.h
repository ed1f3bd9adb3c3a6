/*
 * Turns a line-based text file into a list of cases for the event tests, and trims positions from
 * error messages so that they can be compared. A name line opens a case, and the lines after it
 * fill in the last case of the list, so a name has to come first.
 */
#pragma once
// Reads the hand-written case files under fixtures/: "# name", "< input",
// then "> written back", "!= exact error", "!~ error fragment" or "!!".
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

struct FixtureCase {
    std::string name;
    std::string input;
    // Same is what a case keeps when it has no outcome line: the output must equal the input.
    enum class Expect { Same, Output, Exact, Fragment, AnyError } expect = Expect::Same;
    std::string expected; // output or error text
};

inline std::vector<FixtureCase> read_fixture_cases(std::string const& path)
{
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot open " + path);
    std::vector<FixtureCase> cases;
    std::string line;
    // Without a blank line the whole file counts as header and the result is empty.
    bool header = true; // comment lines before the first blank line
    while (std::getline(in, line)) {
        if (line.empty()) {
            header = false;
            continue;
        }
        if (header)
            continue;
        // Drops a two-character marker, so "< {}" gives "{}". The "!= " and "!~ " markers are
        // three long and cut the line themselves.
        auto rest = line.size() > 2 ? line.substr(2) : std::string();
        if (line.starts_with("# ")) {
            cases.push_back({ .name = rest });
        } else if (cases.empty()) {
            throw std::runtime_error("case line before a name in " + path + ": " + line);
        } else if (line.starts_with("< ")) {
            cases.back().input = rest;
        } else if (line.starts_with("> ")) {
            cases.back().expect = FixtureCase::Expect::Output;
            cases.back().expected = rest;
        } else if (line.starts_with("!= ")) {
            cases.back().expect = FixtureCase::Expect::Exact;
            cases.back().expected = line.substr(3);
        } else if (line.starts_with("!~ ")) {
            cases.back().expect = FixtureCase::Expect::Fragment;
            cases.back().expected = line.substr(3);
        } else if (line == "!!") {
            cases.back().expect = FixtureCase::Expect::AnyError;
        } else {
            // An unknown marker stops the read, so a mistyped outcome cannot leave its case at
            // Same unnoticed.
            throw std::runtime_error("unreadable fixture line in " + path + ": " + line);
        }
    }
    return cases;
}

// The message without its " at line L column C" suffix.
inline std::string without_position(std::string const& message)
{
    auto at = message.rfind(" at line ");
    return at == std::string::npos ? message : message.substr(0, at);
}
