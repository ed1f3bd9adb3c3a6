// The values each pinned program's own description allows are read: for
// every kind of line, every field the description lets be null sent as
// null and every field it lets be left out left out, through Tolk's own
// reader for that agent (values.mjs makes the lines and asks the schema or
// the compiler which changes are allowed). Listing kinds alone once let a
// gateway's null cache count drop Claude Code's whole assistant line.
#include "harness/acp/updates.h"
#include "harness/claude_code/claude_code.h"
#include "harness/claude_code/mapper.h"
#include "harness/claude_code/parser.h"
#include "harness/codex/parser.h"
#include "harness/codex/permissions.h"
#include "harness/pi/parser.h"
#include "json/nlohmann.h"
#include "json/value.h"
#include "real_support.h"
#include "rt/child.h"
#include "rt/runtime.h"

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <map>
#include <sstream>

using namespace tolk;
using namespace tolk::test;
using J = nlohmann::json;
using real::real_dir;
namespace fs = std::filesystem;

namespace {

struct Made {
    std::string kind;
    std::string change;
    J line;
};

// The lines values.mjs prints for `args`.
std::vector<Made> made(std::vector<std::string> args)
{
    rt::proc::Options o;
    o.program = "node";
    o.args = { (real_dir() / "values.mjs").string() };
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.stdin_mode = rt::proc::Stdio::Null;
    auto out = rt::block_on(rt::proc::output(o));
    if (!out) {
        ADD_FAILURE() << out.error().chain();
        return {};
    }
    EXPECT_TRUE(out->status.success()) << out->err;
    std::vector<Made> lines;
    std::istringstream text(out->out);
    for (std::string line; std::getline(text, line);) {
        auto m = J::parse(line);
        lines.push_back({ m["kind"], m["change"], m["line"] });
    }
    return lines;
}

// Each line through `read`, which answers its fault (empty: read). The
// faults, one a line, each (kind, change, fault) once with the first line
// that showed it.
std::string faults(std::vector<Made> const& lines, std::function<std::string(Made const&)> const& read)
{
    std::map<std::string, std::string> found;
    std::map<std::string, int> kinds;
    for (auto const& m : lines) {
        auto fault = read(m);
        ++kinds[m.kind];
        if (!fault.empty())
            found.try_emplace(m.kind + ", " + m.change + ": " + fault, m.line.dump().substr(0, 400));
    }
    std::cout << lines.size() << " lines of " << kinds.size() << " kinds\n";
    std::string out;
    for (auto const& [fault, line] : found)
        out += fault + "\n    " + line + "\n";
    return out;
}

json::Json value(J const& j) { return json::Json(j); }

} // namespace

TEST(ReadValues, CodexNotificationsAndRequestsReadWithEveryAllowedNullAndAbsence)
{
    auto codex = real_dir() / "node_modules/.bin/codex";
    if (!real::installed())
        GTEST_SKIP() << "tests/real/node_modules is not installed (scripts/setup installs it)";
    rt::init_process();
    real::ScratchHome home;
    auto dir = home.path() / "schema";
    rt::proc::Options o;
    o.program = codex.string();
    o.args = { "app-server", "generate-json-schema", "--out", dir.string() };
    o.stdin_mode = rt::proc::Stdio::Null;
    o.env_set = { { "HOME", home.path().string() }, { "CODEX_HOME", (home.path() / ".codex").string() } };
    auto ran = rt::block_on(rt::proc::output(o));
    ASSERT_TRUE(ran && ran->status.success()) << (ran ? ran->err : ran.error().chain());

    namespace parser = harness::codex::parser;
    auto lines = made({ "codex", dir.string() });
    ASSERT_GT(lines.size(), 1000u);
    EXPECT_EQ(faults(lines,
                  [](Made const& m) -> std::string {
                      std::string method = m.line["method"];
                      auto params = value(m.line["params"]);
                      if (harness::codex::permissions::approval_kind(method)) {
                          auto read = parser::read_approval(params);
                          return read ? "" : read.error().chain();
                      }
                      for (auto const& refused : parser::refused_requests())
                          if (refused.method == method)
                              return ""; // refused unread
                      std::vector<std::string> oddities;
                      auto read = json::leniently(oddities, parser::parse_notification, method, params);
                      if (!read)
                          return read.error().chain();
                      if (std::holds_alternative<parser::event::UnknownMethod>(*read))
                          return "an unknown method";
                      return "";
                  }),
        "");
}

TEST(ReadValues, AcpUpdatesAndPermissionRequestsReadWithEveryAllowedNullAndAbsence)
{
    if (!real::installed())
        GTEST_SKIP() << "tests/real/node_modules is not installed (scripts/setup installs it)";
    ASSERT_TRUE(fs::exists(real::acp_schema())) << real::acp_schema() << " is missing: the pinned package moved its schema";
    namespace acp = harness::acp;
    auto lines = made({ "acp", real::acp_schema().string() });
    ASSERT_GT(lines.size(), 500u);
    EXPECT_EQ(faults(lines,
                  [](Made const& m) -> std::string {
                      if (m.kind == "session/request_permission") {
                          auto read = acp::read_permission_request(value(m.line));
                          return read ? "" : read.error().chain();
                      }
                      if (m.kind.find('/') != std::string::npos || m.kind.find(' ') != std::string::npos)
                          return ""; // refused unread, or read whatever it holds
                      auto read = acp::read_update(value(m.line));
                      if (!read)
                          return read.error().chain();
                      if (acp::reads_update(m.kind) && std::holds_alternative<acp::update::Unknown>(read->update))
                          return "read as an unknown kind";
                      return "";
                  }),
        "");
}

TEST(ReadValues, ClaudeCodeLinesReadWithEveryAllowedNullAndAbsence)
{
    if (!real::installed() || !fs::exists(real_dir() / "node_modules/@anthropic-ai/claude-agent-sdk"))
        GTEST_SKIP() << "tests/real/node_modules is not installed (scripts/setup installs it)";
    namespace cp = harness::claude_code::parser;
    namespace cc = harness::claude_code;
    auto lines = made({ "claude" });
    ASSERT_GT(lines.size(), 100u);
    EXPECT_EQ(faults(lines,
                  [](Made const& m) -> std::string {
                      auto read = cp::parse_line(m.line.dump());
                      if (!read)
                          return read.error().messages().front();
                      if (cc::line_action(*read) == cc::LineAction::MapUnknownSubtype)
                          return "read as an unknown subtype";
                      cc::mapper::Mapper mapper(std::make_shared<std::atomic<std::uint64_t>>(0), std::make_shared<harness::PendingTable>());
                      // A stream's frames come after its message's start.
                      if (m.kind == "stream_event")
                          (void)mapper.map(*cp::parse_line(R"({"type":"stream_event","session_id":"s","event":{"type":"message_start","message":{"id":"msg_1"}}})"));
                      auto mapped = mapper.map(std::move(*read));
                      return mapped ? "" : "the mapper: " + mapped.error().text();
                  }),
        "");
}

TEST(ReadValues, PiLinesReadWithEveryAllowedNullAndAbsence)
{
    if (!real::installed() || !fs::exists(real_dir() / "node_modules/@mariozechner/pi-coding-agent"))
        GTEST_SKIP() << "tests/real/node_modules is not installed (scripts/setup installs it)";
    namespace pp = harness::pi::parser;
    auto lines = made({ "pi" });
    ASSERT_GT(lines.size(), 100u);
    EXPECT_EQ(faults(lines,
                  [](Made const& m) -> std::string {
                      std::vector<std::string> oddities;
                      auto read = json::leniently(oddities, pp::parse_line, m.line.dump());
                      if (!read)
                          return read.error().messages().front();
                      if (std::holds_alternative<pp::event::Unknown>(*read))
                          return "read as an unknown kind";
                      return "";
                  }),
        "");
}
