// The options of a Codex approval: ids by the order Codex offered them,
// sorted by kind, a "Deny" added when none denies.
#include "harness/codex/permissions.h"
#include "json/nlohmann.h"

#include <gtest/gtest.h>

using namespace tolk;
using namespace tolk::harness::codex;
using J = nlohmann::json;

namespace {

// "id label behaviour" per option.
std::vector<std::string> options(J decisions, std::optional<std::string> command = std::nullopt)
{
    parser::ApprovalRequest request { .itemId = "i", .command = std::move(command) };
    std::vector<json::Json> list;
    for (auto& d : decisions)
        list.emplace_back(d);
    request.availableDecisions = std::move(list);
    std::vector<std::string> out;
    for (auto const& c : permissions::build_options(request))
        out.push_back(c.option.id + " " + c.option.label + (c.option.behavior == PermissionBehavior::Deny ? " deny" : " allow"));
    return out;
}

using S = std::vector<std::string>;

} // namespace

TEST(CodexApprovalOptions, OrderIdsAndTheAddedDeny)
{
    struct Case {
        char const* name;
        J decisions;
        S expected;
    };
    Case const cases[] = {
        { "nothing offered", J::array(), { "codex-0 Deny deny" } },
        { "accept only", { "accept" }, { "codex-0 Allow once allow", "codex-1 Deny deny" } },
        { "sorted by kind", { "decline", "accept", "acceptForSession" },
            { "codex-1 Allow once allow", "codex-2 Allow for this session allow", "codex-0 Deny deny" } },
        { "cancel denies", { "accept", "cancel" }, { "codex-0 Allow once allow", "codex-1 Stop the turn deny" } },
        { "unknown takes no number", { "accept", "Accept", 3, nullptr, J::object(), "decline" },
            { "codex-0 Allow once allow", "codex-1 Deny deny" } },
        { "network host", { { { "applyNetworkPolicyAmendment", { { "network_policy_amendment", { { "host", "example.org" } } } } } } },
            { "codex-0 Always allow example.org allow", "codex-1 Deny deny" } },
        { "network without host", { { { "applyNetworkPolicyAmendment", { { "network_policy_amendment", { { "port", 1 } } } } } } },
            { "codex-0 Deny deny" } },
        { "numeric host", { { { "applyNetworkPolicyAmendment", { { "network_policy_amendment", { { "host", 1 } } } } } } },
            { "codex-0 Deny deny" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(options(c.decisions), c.expected);
    }
}

TEST(CodexApprovalOptions, AmendmentLabelsAndOutcomes)
{
    J amendment = { { "acceptWithExecpolicyAmendment", { { "execpolicy_amendment", { "npm", "test" } }, { "extra", true } } } };
    struct Case {
        char const* name;
        std::optional<std::string> command;
        std::string label;
    };
    std::string forty(40, 'x');
    std::string accents;
    for (int i = 0; i < 40; ++i)
        accents += "\u00e9";
    Case const cases[] = {
        { "first line only", "  npm test \r\nsecond line", "Always allow npm test" },
        { "no command", std::nullopt, "Always allow this command" },
        { "forty stays", forty, "Always allow " + forty },
        { "forty-one is cut", forty + "y", "Always allow " + std::string(39, 'x') + "\u2026" },
        { "counted in characters", accents, "Always allow " + accents },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        parser::ApprovalRequest request { .itemId = "i", .command = c.command, .availableDecisions = std::vector<json::Json> { json::Json(amendment) } };
        auto built = permissions::build_options(request);
        ASSERT_EQ(built.size(), 2u);
        EXPECT_EQ(built[0].option.label, c.label);
        EXPECT_EQ(built[0].option.kind, PermissionOptionKind::AlwaysRule);
        EXPECT_EQ(built[0].outcome.get(), amendment);
        EXPECT_EQ(built[1].outcome.get(), J("decline"));
    }
}
