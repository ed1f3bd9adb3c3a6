// Every kind of line the pinned Agent SDK declares Claude Code writes (its
// SDKMessage union and the transport's StdoutMessage, worked out by the
// TypeScript compiler in kinds_ts.mjs) is one the reader reads or one it
// names as ignored, with why. A kind a version bump adds fails here, not
// as a failure record for every user.
#include "harness/claude_code/parser.h"
#include "real_support.h"
#include "rt/child.h"
#include "rt/runtime.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <iostream>
#include <set>
#include <sstream>

using namespace tolk;
namespace cp = tolk::harness::claude_code::parser;
using tolk::test::real::real_dir;
namespace fs = std::filesystem;

namespace {

std::string run_node(char const* script)
{
    rt::proc::Options o;
    o.program = "node";
    o.args = { (real_dir() / script).string() };
    o.stdin_mode = rt::proc::Stdio::Null;
    auto out = rt::block_on(rt::proc::output(o));
    if (!out) {
        ADD_FAILURE() << out.error().chain();
        return {};
    }
    EXPECT_TRUE(out->status.success()) << out->err;
    return out->out;
}

std::vector<std::string> sdk_kinds()
{
    rt::proc::Options o;
    o.program = "node";
    o.args = { (real_dir() / "kinds_ts.mjs").string() };
    o.stdin_mode = rt::proc::Stdio::Null;
    auto out = rt::block_on(rt::proc::output(o));
    if (!out) {
        ADD_FAILURE() << out.error().chain();
        return {};
    }
    EXPECT_TRUE(out->status.success()) << out->err;
    std::vector<std::string> kinds;
    std::istringstream lines(out->out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty())
            kinds.push_back(line);
    return kinds;
}

bool holds(auto const& list, std::string_view name)
{
    return std::find(std::begin(list), std::end(list), name) != std::end(list);
}

// Read: a line type the envelope knows, a system subtype with its own
// record, a result subtype the success or the error record reads.
bool read_here(std::string_view kind)
{
    auto slash = kind.find('/');
    if (slash == std::string_view::npos)
        return holds(cp::LINE_TYPES, kind);
    auto type = kind.substr(0, slash);
    auto subtype = kind.substr(slash + 1);
    if (!holds(cp::LINE_TYPES, type))
        return false;
    if (type == "system")
        return subtype != "unrecognized" && holds(cp::SYSTEM_SUBTYPES, subtype);
    if (type == "result")
        return subtype == "success" || holds(cp::ERROR_RESULT_SUBTYPES, subtype);
    return false;
}

} // namespace

TEST(ClaudeReadKinds, EverySdkKindIsReadOrIgnoredWithAReason)
{
    if (!fs::exists(real_dir() / "node_modules/.bin/tsc") || !fs::exists(real_dir() / "node_modules/@anthropic-ai/claude-agent-sdk"))
        GTEST_SKIP() << "tests/real/node_modules is not installed (scripts/setup installs it)";
    auto kinds = sdk_kinds();
    // The listing itself works: the kinds every version has are in it.
    for (auto const* surely : { "assistant", "user", "system/init", "result/success", "stream_event", "control_request" })
        EXPECT_TRUE(holds(kinds, surely)) << surely;
    std::set<std::string_view> ignored;
    for (auto const& entry : cp::IGNORED_KINDS) {
        EXPECT_FALSE(entry.why.empty()) << entry.kind;
        EXPECT_FALSE(read_here(entry.kind)) << entry.kind << " is read: it has no place on the ignore list";
        EXPECT_TRUE(holds(kinds, entry.kind)) << entry.kind << " is no longer a kind the SDK defines";
        ignored.insert(entry.kind);
    }
    std::vector<std::string> neither;
    for (auto const& kind : kinds)
        if (!read_here(kind) && !ignored.contains(kind))
            neither.push_back(kind);
    EXPECT_EQ(neither, std::vector<std::string> {}) << "kinds the SDK defines that the reader neither reads nor ignores";
    std::cout << kinds.size() << " kinds, " << ignored.size() << " ignored\n";
}

// The kinds inside the lines (a control request's subtype, a content
// block's, a stream frame's and a delta's type): each read into a record of
// its own or listed with why. A new one otherwise read as unrecognized and
// showed nothing, or was answered as unsupported, unseen.
TEST(ClaudeReadKinds, EveryKindInsideTheLinesIsReadOrIgnoredWithAReason)
{
    if (!fs::exists(real_dir() / "node_modules/.bin/tsc") || !fs::exists(real_dir() / "node_modules/@anthropic-ai/claude-agent-sdk"))
        GTEST_SKIP() << "tests/real/node_modules is not installed (scripts/setup installs it)";
    auto parts = nlohmann::json::parse(run_node("claude_parts.mjs"), nullptr, false);
    ASSERT_TRUE(parts.is_object()) << "claude_parts.mjs printed no listing";
    struct Union {
        char const* listed;
        char const* name;
        std::span<std::string_view const> read; // the catch-all last
    };
    Union const unions[] = {
        { "ControlRequests", "control_request", cp::CONTROL_REQUEST_SUBTYPES },
        { "AssistantBlocks", "content_block", cp::CONTENT_BLOCK_TYPES },
        { "UserBlocks", "user_block", cp::USER_BLOCK_TYPES },
        { "Frames", "frame", cp::FRAME_TYPES },
        { "Deltas", "delta", cp::DELTA_TYPES },
    };
    std::set<std::string> declared;
    std::string faults;
    for (auto const& u : unions) {
        ASSERT_TRUE(parts.contains(u.listed)) << u.listed;
        auto read = u.read.first(u.read.size() - 1);
        for (auto const& kind : parts[u.listed]) {
            auto part = std::string(u.name) + "/" + kind.get<std::string>();
            declared.insert(part);
            bool is_read = holds(read, kind.get<std::string>());
            bool ignored = std::any_of(std::begin(cp::IGNORED_PARTS), std::end(cp::IGNORED_PARTS), [&](auto const& i) { return i.kind == part; });
            if (is_read == ignored)
                faults += (is_read ? "read and ignored: " : "neither read nor ignored: ") + part + "\n";
        }
    }
    for (auto const& i : cp::IGNORED_PARTS) {
        if (!declared.contains(std::string(i.kind)))
            faults += "ignored but no longer declared: " + std::string(i.kind) + "\n";
        if (i.why.empty())
            faults += "ignored without a reason: " + std::string(i.kind) + "\n";
    }
    EXPECT_EQ(faults, "");
}
