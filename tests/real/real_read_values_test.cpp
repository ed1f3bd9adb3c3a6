// The values each pinned program's own description allows are read: for
// every kind of line, every field the description lets be null sent as
// null and every field it lets be left out left out, through Tolk's own
// reader for that agent (values.mjs makes the lines and asks the schema or
// the compiler which changes are allowed). Listing kinds alone once let a
// gateway's null cache count drop Claude Code's whole assistant line.
#include "harness/acp/mapper.h"
#include "harness/acp/updates.h"
#include "harness/claude_code/claude_code.h"
#include "harness/claude_code/mapper.h"
#include "harness/claude_code/parser.h"
#include "harness/codex/mapper.h"
#include "harness/codex/parser.h"
#include "harness/codex/permissions.h"
#include "harness/pi/mapper.h"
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

// One case for a reader. `kind` groups the cases in the reports, `change` names what was altered
// in the line, and unshown_faults picks out those whose change is "as made".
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
    // With no input attached, the script cannot sit waiting on the terminal or pipe the tests were
    // started from.
    o.stdin_mode = rt::proc::Stdio::Null;
    auto out = rt::block_on(rt::proc::output(o));
    // ADD_FAILURE rather than ASSERT, since ASSERT returns without a value and this function must
    // return one. The test fails and the caller goes on with an empty list.
    if (!out) {
        ADD_FAILURE() << out.error().chain();
        return {};
    }
    // A bad exit status fails the test but does not stop it: the lines printed before the exit are
    // still parsed and returned.
    EXPECT_TRUE(out->status.success()) << out->err;
    std::vector<Made> lines;
    std::istringstream text(out->out);
    // One JSON object a line. parse throws on anything else, so a stray message on the script's
    // standard output ends the test with an exception.
    for (std::string line; std::getline(text, line);) {
        auto m = J::parse(line);
        // A missing `kind` or `change` reads as null here, and turning null into a string throws,
        // so a malformed case cannot slip through as an empty name.
        lines.push_back({ m["kind"], m["change"], m["line"] });
    }
    return lines;
}

// Each line through `read`, which answers its fault (empty: read). The
// faults, one a line, each (kind, change, fault) once with the first line
// that showed it.
std::string faults(std::vector<Made> const& lines, std::function<std::string(Made const&)> const& read)
{
    // Keyed by the fault's whole text, so try_emplace keeps the first line that showed it, and the
    // report comes out sorted, whatever order the lines came in.
    std::map<std::string, std::string> found;
    std::map<std::string, int> kinds;
    for (auto const& m : lines) {
        auto fault = read(m);
        ++kinds[m.kind];
        if (!fault.empty())
            found.try_emplace(m.kind + ", " + m.change + ": " + fault, m.line.dump().substr(0, 400));
    }
    // Printed on a passing run too, so that the log shows how much was covered: an empty result
    // alone would look the same for ten lines as for thousands.
    std::cout << lines.size() << " lines of " << kinds.size() << " kinds\n";
    std::string out;
    for (auto const& [fault, line] : found)
        out += fault + "\n    " + line + "\n";
    // Empty when every line was read, which is what the tests compare with. Otherwise gtest prints
    // the whole list in one failure.
    return out;
}

// The lines are made with nlohmann's type, while the readers that take a parsed value want Tolk's
// own wrapper.
json::Json value(J const& j) { return json::Json(j); }

} // namespace

// The schema comes from the installed codex program itself, written into a scratch home.
// values.mjs makes lines from it, and each line goes to the reader its method calls for: approvals
// to read_approval, the rest to parse_notification unless the method is refused.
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
    // Both variables point into the scratch home, so the program neither reads nor changes the
    // settings of the user running the tests.
    o.env_set = { { "HOME", home.path().string() }, { "CODEX_HOME", (home.path() / ".codex").string() } };
    auto ran = rt::block_on(rt::proc::output(o));
    // `ran` holds either a finished run or the error that kept it from starting, so the message
    // takes stderr from the one and the error chain from the other.
    ASSERT_TRUE(ran && ran->status.success()) << (ran ? ran->err : ran.error().chain());

    namespace parser = harness::codex::parser;
    auto lines = made({ "codex", dir.string() });
    // A floor against passing on nothing: with no lines, faults() would return the empty string
    // the test expects.
    ASSERT_GT(lines.size(), 1000u);
    EXPECT_EQ(faults(lines,
                  [](Made const& m) -> std::string {
                      std::string method = m.line["method"];
                      auto params = value(m.line["params"]);
                      // Approval requests have a reader of their own, so they are sorted out
                      // before the method reaches parse_notification.
                      if (harness::codex::permissions::approval_kind(method)) {
                          auto read = parser::read_approval(params);
                          return read ? "" : read.error().chain();
                      }
                      for (auto const& refused : parser::refused_requests())
                          if (refused.method == method)
                              return ""; // refused unread
                      std::vector<std::string> oddities;
                      // The oddities are collected and not looked at: here a line is at fault only
                      // when reading it fails or its method is unknown.
                      auto read = json::leniently(oddities, parser::parse_notification, method, params);
                      if (!read)
                          return read.error().chain();
                      // An unrecognised method is a successful read holding UnknownMethod, so
                      // checking for an error alone would let it through.
                      if (std::holds_alternative<parser::event::UnknownMethod>(*read))
                          return "an unknown method";
                      return "";
                  }),
        "");
}

// The same check over the schema in the ACP package. Permission requests and session updates have
// separate readers, and the kind decides which one a line gets.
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
                      // This must come before the test for a slash below, since this kind holds
                      // one too and would then pass without being read.
                      if (m.kind == "session/request_permission") {
                          auto read = acp::read_permission_request(value(m.line));
                          return read ? "" : read.error().chain();
                      }
                      if (m.kind.find('/') != std::string::npos || m.kind.find(' ') != std::string::npos)
                          return ""; // refused unread, or read whatever it holds
                      auto read = acp::read_update(value(m.line));
                      if (!read)
                          return read.error().chain();
                      // Unknown is a fault only for a kind that reads_update claims. For other
                      // kinds it is an accepted answer.
                      if (acp::reads_update(m.kind) && std::holds_alternative<acp::update::Unknown>(read->update))
                          return "read as an unknown kind";
                      return "";
                  }),
        "");
}

TEST(ReadValues, ClaudeCodeLinesReadWithEveryAllowedNullAndAbsence)
{
    // The .bin folder can be there without this package, so both are checked before values.mjs is
    // asked for its lines.
    if (!real::installed() || !fs::exists(real_dir() / "node_modules/@anthropic-ai/claude-agent-sdk"))
        GTEST_SKIP() << "tests/real/node_modules is not installed (scripts/setup installs it)";
    namespace cp = harness::claude_code::parser;
    namespace cc = harness::claude_code;
    // No path is passed, unlike for Codex and ACP: here the script gets only the agent's name.
    auto lines = made({ "claude" });
    ASSERT_GT(lines.size(), 100u);
    EXPECT_EQ(faults(lines,
                  [](Made const& m) -> std::string {
                      // The parser takes a line of text, so the value is written out again and
                      // goes through the JSON parsing as well as the reading of fields.
                      auto read = cp::parse_line(m.line.dump());
                      if (!read)
                          return read.error().messages().front();
                      // Asked before `read` is moved into the mapper below. A subtype nobody knows
                      // still parses, so it needs a check of its own.
                      if (cc::line_action(*read) == cc::LineAction::MapUnknownSubtype)
                          return "read as an unknown subtype";
                      // A new mapper for each line, so that nothing kept from an earlier line can
                      // hide or cause a fault in this one.
                      cc::mapper::Mapper mapper(std::make_shared<std::atomic<std::uint64_t>>(0), std::make_shared<harness::PendingTable>());
                      // A stream's frames come after its message's start.
                      if (m.kind == "stream_event")
                          (void)mapper.map(*cp::parse_line(R"({"type":"stream_event","session_id":"s","event":{"type":"message_start","message":{"id":"msg_1"}}})"));
                      auto mapped = mapper.map(std::move(*read));
                      return mapped ? "" : "the mapper: " + mapped.error().text();
                  }),
        "");
}

// Pi's lines are only parsed here, not mapped. A line fails when parse_line gives an error or
// falls back to the Unknown event.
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

namespace {

// Of the kinds `read`, each whose lines as made show nothing (`shows` says
// whether a line becomes an event) is listed in `unshown` with why, and
// each listed one shows nothing: the faults, one a line.
template<class Table>
std::string unshown_faults(std::vector<Made> const& lines, std::function<bool(std::string const&)> const& read,
    std::function<bool(Made const&)> const& shows, Table const& unshown)
{
    // One entry for each kind that is read, true once one of its lines shows something. A kind
    // whose lines give false and then true ends as true, and later lines are not mapped. A kind
    // with only false stays in the map, to be checked against the list.
    std::map<std::string, bool> shown;
    for (auto const& m : lines)
        if (m.change == "as made" && read(m.kind))
            shown[m.kind] = shown[m.kind] || shows(m);
    auto listed = [&](std::string const& kind) {
        return std::any_of(std::begin(unshown), std::end(unshown), [&](auto const& u) { return u.kind == kind; });
    };
    std::string out;
    // Checked both ways: a silent kind must be listed, and a listed kind must be silent, so the
    // list cannot lag behind a mapper that learns to show one.
    for (auto const& [kind, is_shown] : shown) {
        if (!is_shown && !listed(kind))
            out += "read, shows nothing, and is not listed as such: " + kind + "\n";
        if (is_shown && listed(kind))
            out += "listed as showing nothing, but shows: " + kind + "\n";
    }
    // An entry whose kind is no longer read, or was never made, is reported too, so a renamed kind
    // does not leave its old name in the table.
    for (auto const& u : unshown) {
        if (!shown.contains(std::string(u.kind)))
            out += "listed as showing nothing, but not a kind read: " + std::string(u.kind) + "\n";
        if (u.why.empty())
            out += "listed without a reason: " + std::string(u.kind) + "\n";
    }
    return out;
}

// The common shape unshown_faults reads, for tables that name their fields otherwise. It holds
// views and no copies, so the table's text must outlive it.
struct Listed {
    std::string_view kind;
    std::string_view why;
};

std::vector<Listed> listed(std::span<harness::acp::IgnoredKind const> table)
{
    std::vector<Listed> out;
    for (auto const& entry : table)
        out.push_back({ entry.name, entry.reason });
    return out;
}

std::vector<Listed> listed(std::span<harness::codex::parser::IgnoredMethod const> table)
{
    std::vector<Listed> out;
    for (auto const& entry : table)
        out.push_back({ entry.method, entry.reason });
    return out;
}

} // namespace

// A kind read is shown, or listed with why it shows nothing: a mapper that
// drops a kind it reads is as silent as a reader that never reads it.
TEST(ReadValues, EveryKindReadIsShownOrListedWithWhyNot)
{
    if (!real::installed())
        GTEST_SKIP() << "tests/real/node_modules is not installed (scripts/setup installs it)";
    namespace cp = harness::claude_code::parser;
    namespace cc = harness::claude_code;
    namespace acp = harness::acp;
    {
        SCOPED_TRACE("Claude Code");
        auto lines = made({ "claude" });
        // Every kind counts as read here, so each one made must either show something or stand in
        // READ_UNSHOWN.
        EXPECT_EQ(unshown_faults(
                      lines, [](std::string const&) { return true; },
                      [](Made const& m) {
                          // A line that cannot be read counts as showing nothing, so it surfaces
                          // as an unlisted kind instead of being passed over.
                          auto read = cp::parse_line(m.line.dump());
                          if (!read)
                              return false;
                          cc::mapper::Mapper mapper(std::make_shared<std::atomic<std::uint64_t>>(0), std::make_shared<harness::PendingTable>());
                          if (m.kind == "stream_event")
                              (void)mapper.map(*cp::parse_line(R"({"type":"stream_event","session_id":"s","event":{"type":"message_start","message":{"id":"msg_1"}}})"));
                          auto mapped = mapper.map(std::move(*read));
                          // Two layers: the mapping must succeed, and it must also hold an event.
                          // A success without a value is a line dropped in silence.
                          return mapped && mapped->has_value();
                      },
                      cp::READ_UNSHOWN),
            "");
    }
    {
        SCOPED_TRACE("Codex");
        namespace parser = harness::codex::parser;
        // Generated afresh, since a ScratchHome deletes its folder when it goes out of scope. This
        // one must live until made() has read the schema.
        real::ScratchHome home;
        auto dir = home.path() / "schema";
        rt::proc::Options o;
        o.program = (real_dir() / "node_modules/.bin/codex").string();
        o.args = { "app-server", "generate-json-schema", "--out", dir.string() };
        o.stdin_mode = rt::proc::Stdio::Null;
        o.env_set = { { "HOME", home.path().string() }, { "CODEX_HOME", (home.path() / ".codex").string() } };
        auto ran = rt::block_on(rt::proc::output(o));
        // A failure here returns from the whole test, so the pi and ACP blocks below do not run
        // either.
        ASSERT_TRUE(ran && ran->status.success()) << (ran ? ran->err : ran.error().chain());
        auto lines = made({ "codex", dir.string() });
        EXPECT_EQ(unshown_faults(
                      lines, [](std::string const& kind) { return parser::reads_notification(kind); },
                      [](Made const& m) {
                          auto read = parser::parse_notification(m.line["method"].get<std::string>(), value(m.line["params"]));
                          if (!read)
                              return false;
                          harness::codex::mapper::Mapper mapper("s1", std::make_shared<std::atomic<std::uint64_t>>(0));
                          // A delta comes after its item's start.
                          if (m.kind.starts_with("item/") && m.kind.ends_with("elta")) {
                              // The ending "elta" matches both "delta" and "Delta". Kinds under
                              // item/reasoning need a reasoning item, and the others get an
                              // agentMessage.
                              auto type = m.kind.starts_with("item/reasoning") ? "reasoning" : "agentMessage";
                              // The start carries the delta's own itemId, so that the mapper can
                              // match the two. A line without one gives an empty id.
                              J start = { { "threadId", "x" }, { "item", { { "type", type }, { "id", m.line["params"].value("itemId", "") } } } };
                              (void)mapper.map(*parser::parse_notification("item/started", value(start)));
                          }
                          return !mapper.map(std::move(*read)).empty();
                      },
                      listed(parser::read_unshown())),
            "");
    }
    {
        SCOPED_TRACE("pi");
        namespace pp = harness::pi::parser;
        auto lines = made({ "pi" });
        EXPECT_EQ(unshown_faults(
                      lines,
                      [](std::string const& kind) {
                          // A kind in both tables counts as ignored: only event kinds that are
                          // known and not ignored have to be shown or listed.
                          auto ignored = std::any_of(std::begin(pp::IGNORED_EVENTS), std::end(pp::IGNORED_EVENTS), [&](auto const& i) { return i.kind == kind; });
                          return !ignored && std::find(std::begin(pp::EVENT_KINDS), std::end(pp::EVENT_KINDS), kind) != std::end(pp::EVENT_KINDS);
                      },
                      [](Made const& m) {
                          auto read = pp::parse_line(m.line.dump());
                          if (!read)
                              return false;
                          auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
                          harness::pi::mapper::Mapper mapper("s1", counter, std::make_shared<std::atomic<std::uint64_t>>(0));
                          // A message's updates and end come after its start.
                          if (m.kind == "message_update" || m.kind == "message_end") {
                              // The start repeats the line's own message, so the update or end
                              // that follows belongs to the message the mapper has just seen
                              // begin.
                              J start = { { "type", "message_start" }, { "message", m.line["message"] } };
                              (void)mapper.map(*pp::parse_line(start.dump()));
                          }
                          return !mapper.map(std::move(*read)).empty();
                      },
                      pp::READ_UNSHOWN),
            "");
    }
    {
        SCOPED_TRACE("ACP");
        auto lines = made({ "acp", real::acp_schema().string() });
        EXPECT_EQ(unshown_faults(
                      lines, [](std::string const& kind) { return acp::reads_update(kind); },
                      [](Made const& m) {
                          auto read = acp::read_update(value(m.line));
                          if (!read)
                              return false;
                          acp::Mapper mapper { acp::EventContext { .session_id = "s1", .harness = HarnessKind::Fx,
                                                   .counter = std::make_shared<std::atomic<std::uint64_t>>(0) },
                              acp::FX_TEXTS };
                          auto events = mapper.map(acp::AgentUpdate { std::move(read->update) });
                          // The mapper may hold an update back and return nothing at once. Without
                          // the flush such a kind would be taken for one that shows nothing.
                          auto held = mapper.flush();
                          return !events.empty() || !held.empty();
                      },
                      listed(acp::read_unshown_updates())),
            "");
    }
}
