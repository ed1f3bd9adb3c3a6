// The read side of pi's protocol kept whole: every kind of line the pinned
// pi declares (pi_kinds.mjs reads them from its TypeScript declarations
// with the compiler) is read by Tolk's pi reader or named on its ignore
// list with a reason, so a kind a new release adds fails here first.
#include "harness/pi/dialog.h"
#include "harness/pi/parser.h"
#include "real_support.h"
#include "rt/child.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

using namespace tolk;
using J = nlohmann::json;
namespace pp = tolk::harness::pi::parser;
namespace dialog = tolk::harness::pi::dialog;

namespace {

J declared_kinds()
{
    rt::proc::Options o;
    o.program = "node";
    o.args = { (test::real::real_dir() / "pi_kinds.mjs").string() };
    o.stdin_mode = rt::proc::Stdio::Null;
    auto out = rt::block_on(rt::proc::output(o));
    if (!out || !out->status.success())
        return J { { "failed", out ? out->err : out.error().chain() } };
    return J::parse(out->out);
}

template<class Range>
std::set<std::string> kinds_of(Range const& range)
{
    std::set<std::string> out;
    for (auto const& entry : range) {
        if constexpr (std::is_same_v<std::decay_t<decltype(entry)>, pp::Ignored>)
            out.emplace(entry.kind);
        else
            out.emplace(entry);
    }
    return out;
}

// Each of `declared` is read or ignored; each ignored one is declared and
// says why. The faults, one a line.
std::string faults(J const& declared, std::set<std::string> const& read, std::span<pp::Ignored const> ignored)
{
    std::string out;
    std::set<std::string> names;
    for (auto const& kind : declared)
        names.insert(kind.get<std::string>());
    for (auto const& kind : names)
        if (!read.contains(kind) && std::none_of(ignored.begin(), ignored.end(), [&](auto const& i) { return i.kind == kind; }))
            out += "neither read nor ignored: " + kind + "\n";
    for (auto const& i : ignored) {
        if (!names.contains(std::string(i.kind)))
            out += "ignored but no longer declared: " + std::string(i.kind) + "\n";
        if (i.why.empty())
            out += "ignored without a reason: " + std::string(i.kind) + "\n";
    }
    return out;
}

} // namespace

TEST(RealPiKinds, EveryDeclaredKindIsReadOrIgnoredWithAReason)
{
    if (!std::filesystem::exists(test::real::real_dir() / "node_modules" / ".bin" / "tsc"))
        GTEST_SKIP() << "tests/real/node_modules is not installed (scripts/setup installs it)";
    auto declared = declared_kinds();
    ASSERT_FALSE(declared.contains("failed")) << declared["failed"].get<std::string>();
    ASSERT_TRUE(declared.contains("Events") && declared.contains("Updates") && declared.contains("Methods")) << declared;
    // So that the list read is pi's, not an empty one.
    EXPECT_GE(declared["Events"].size(), 15u) << declared;

    // An event type the parser does not tell apart becomes a failure record,
    // so an ignored one must be told apart too; what is read is the rest.
    auto events = kinds_of(pp::EVENT_KINDS);
    events.erase("unknown");
    for (auto const& i : pp::IGNORED_EVENTS)
        EXPECT_TRUE(events.contains(std::string(i.kind))) << i.kind << " would be recorded as an unmodelled line";
    auto read_events = events;
    for (auto const& i : pp::IGNORED_EVENTS)
        read_events.erase(std::string(i.kind));
    EXPECT_EQ(faults(declared["Events"], read_events, pp::IGNORED_EVENTS), "");

    auto updates = kinds_of(pp::UPDATE_KINDS);
    updates.erase("unknown");
    EXPECT_EQ(faults(declared["Updates"], updates, pp::IGNORED_UPDATES), "");

    auto methods = kinds_of(dialog::ASKING);
    methods.insert(std::string(dialog::TOLD));
    EXPECT_EQ(faults(declared["Methods"], methods, dialog::NOTICES), "");
}

// The check itself: a kind pi might add, and a stale ignore entry, are caught.
TEST(RealPiKinds, TheCheckCatchesANewKindAndAStaleIgnoreEntry)
{
    pp::Ignored const ignored[] = { { "gone_kind", "once sent" } };
    EXPECT_EQ(faults(J { "a", "new_kind" }, { "a" }, ignored),
        "neither read nor ignored: new_kind\nignored but no longer declared: gone_kind\n");
}
