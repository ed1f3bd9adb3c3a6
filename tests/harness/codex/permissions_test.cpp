// The options of a Codex approval: ids by the order Codex offered them,
// sorted by kind, a "Deny" added when Codex listed no decline, the fixed set
// of the method when it listed nothing.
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
    // Goes through `build_options` with the list of decisions always set, even when it is empty.
    // Left unset it would mean that Codex sent no list, which brings in the method's fixed set
    // instead.
    parser::ApprovalRequest request { .itemId = "i", .command = std::move(command) };
    std::vector<json::Json> list;
    for (auto& d : decisions)
        list.emplace_back(d);
    request.availableDecisions = std::move(list);
    std::vector<std::string> out;
    // No method is passed here; the tests of the fixed sets below name theirs.
    for (auto const& c : permissions::build_options(request))
        out.push_back(c.option.id + " " + c.option.label + (c.option.behavior == PermissionBehavior::Deny ? " deny" : " allow"));
    return out;
}

using S = std::vector<std::string>;

} // namespace

// An id is the number a decision got in Codex's order, given before the options are sorted, so the
// ids on screen need not rise. A user's answer therefore has to be matched by id and not by
// position.
TEST(CodexApprovalOptions, OrderIdsAndTheAddedDeny)
{
    struct Case {
        char const* name;
        J decisions;
        S expected;
    };
    // In "sorted by kind" decline, accept and acceptForSession get 0, 1 and 2, and sorting then
    // shows them as 1, 2, 0. An added Deny takes the next free number but is sorted like a listed
    // one: after accept (0) and cancel (1) it is codex-2 and still stands before "Stop the turn".
    // Entries that cannot be read use up no number, so the "decline" after four of them is
    // codex-1. A network rule without a host string counts as such an entry.
    Case const cases[] = {
        { "nothing offered", J::array(), { "codex-0 Deny deny" } },
        { "accept only", { "accept" }, { "codex-0 Allow once allow", "codex-1 Deny deny" } },
        { "sorted by kind", { "decline", "accept", "acceptForSession" },
            { "codex-1 Allow once allow", "codex-2 Allow for this session allow", "codex-0 Deny deny" } },
        // Codex 0.177.3 lists "cancel" and no "decline" for a command, yet
        // takes a decline: the user can refuse the call without stopping the turn.
        { "deny beside stop", { "accept", "cancel" },
            { "codex-0 Allow once allow", "codex-2 Deny deny", "codex-1 Stop the turn deny" } },
        { "listed decline is not doubled", { "cancel", "decline" }, { "codex-0 Stop the turn deny", "codex-1 Deny deny" } },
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

TEST(CodexApprovalOptions, AnAmendmentIsLabelledWithTheWordsCodexStores)
{
    struct Case {
        char const* name;
        J words;
        std::string label;
    };
    std::string long_word(50, 'a');
    // A prefix may have 40 characters. The word of 50 is cut to its first 39 plus the ellipsis,
    // which makes 40 again; the fixed words before it are not counted.
    Case const cases[] = {
        { "the prefix, not the wrapper", { "touch", "made-by-tool.txt" }, "Always allow commands starting with touch made-by-tool.txt" },
        { "a long prefix is cut", { long_word }, "Always allow commands starting with " + std::string(39, 'a') + "\u2026" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        J amendment = { { "acceptWithExecpolicyAmendment", { { "execpolicy_amendment", c.words } } } };
        // The command carries the shell wrapper and the amendment does not. The label has to name
        // the amendment's words, as those are what the rule will cover.
        parser::ApprovalRequest request { .itemId = "i", .command = "/bin/bash -lc 'touch made-by-tool.txt'",
            .availableDecisions = std::vector<json::Json> { json::Json(amendment) } };
        auto built = permissions::build_options(request);
        // The amendment and the added Deny. This is an ASSERT because the lines below index into
        // the list.
        ASSERT_EQ(built.size(), 2u);
        EXPECT_EQ(built[0].option.label, c.label);
        // The outcome must equal the decision as Codex listed it, whatever the label shortened.
        EXPECT_EQ(built[0].outcome.get(), amendment);
    }
}

// Without words of its own the amendment is labelled with the command.
TEST(CodexApprovalOptions, AmendmentLabelsAndOutcomes)
{
    // The empty word list forces the label to come from the command, and `extra` shows that
    // members the label does not use are still part of the outcome.
    J amendment = { { "acceptWithExecpolicyAmendment", { { "execpolicy_amendment", J::array() }, { "extra", true } } } };
    struct Case {
        char const* name;
        std::optional<std::string> command;
        std::string label;
    };
    std::string forty(40, 'x');
    // Each of these 40 letters takes two bytes in UTF-8, so a limit counted in bytes would see 80
    // and cut a label that fits.
    std::string accents;
    for (int i = 0; i < 40; ++i)
        accents += "\u00e9";
    // Only the first line counts, with the blanks and the carriage return around it removed: "
    // npm test \r" becomes "npm test". Exactly 40 characters stay whole, and 41 become 39 and the
    // ellipsis.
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
        // The Deny that was added by hand must carry an outcome too, the plain word "decline".
        EXPECT_EQ(built[1].outcome.get(), J("decline"));
    }
}

// File changes never carry `availableDecisions` (Codex 0.177.3, stable and
// experimental schema); command approvals may lack it too. The method's
// fixed set is offered, so an edit can be allowed at all.
TEST(CodexApprovalOptions, WithoutAListTheMethodsFixedSetIsOffered)
{
    // Adds the outcome as JSON to each line, so a label paired with the wrong answer shows up as a
    // difference.
    auto labels = [](parser::ApprovalRequest const& request, permissions::ApprovalMethod method) {
        std::vector<std::string> out;
        for (auto const& c : permissions::build_options(request, method))
            out.push_back(c.option.id + " " + c.option.label + " " + c.outcome.get().dump());
        return out;
    };
    // With `availableDecisions` unset and no proposals, a file change gets the four plain
    // decisions.
    parser::ApprovalRequest edit { .itemId = "i" };
    EXPECT_EQ(labels(edit, permissions::ApprovalMethod::FileChange),
        S({ "codex-0 Allow once \"accept\"", "codex-1 Allow for this session \"acceptForSession\"", "codex-2 Deny \"decline\"",
            "codex-3 Stop the turn \"cancel\"" }));

    parser::ApprovalRequest command { .itemId = "i", .command = "/bin/bash -lc 'touch a'" };
    // Without a list the proposals become rules of their own, each wrapped in the decision object
    // that Codex expects back. They stand between the session option and Deny, and the ids are
    // numbered through, from 0 to 5. Of the two network proposals only the one with the action
    // "allow" becomes an option; the "deny" one must not appear as something to allow.
    command.proposedExecpolicyAmendment = json::Json(J { "touch", "a" });
    command.proposedNetworkPolicyAmendments = json::Json(J { { { "host", "example.org" }, { "action", "allow" } },
        { { "host", "evil.example" }, { "action", "deny" } } });
    EXPECT_EQ(labels(command, permissions::ApprovalMethod::CommandExecution),
        S({ "codex-0 Allow once \"accept\"", "codex-1 Allow for this session \"acceptForSession\"",
            R"(codex-2 Always allow commands starting with touch a {"acceptWithExecpolicyAmendment":{"execpolicy_amendment":["touch","a"]}})",
            R"(codex-3 Always allow example.org {"applyNetworkPolicyAmendment":{"network_policy_amendment":{"action":"allow","host":"example.org"}}})",
            "codex-4 Deny \"decline\"", "codex-5 Stop the turn \"cancel\"" }));

    // A proposal of another shape offers no rule and still reads.
    command.proposedExecpolicyAmendment = json::Json(J("touch a"));
    // Both proposals now have the wrong shape, which leaves the four plain options.
    command.proposedNetworkPolicyAmendments = json::Json(J(7));
    EXPECT_EQ(labels(command, permissions::ApprovalMethod::CommandExecution).size(), 4u);
    // The reader accepts proposals of any shape, unlike `availableDecisions`, where an object
    // fails the request. An odd proposal costs the user a rule and not the whole approval.
    auto read = parser::read_approval(json::Json(J { { "itemId", "i" }, { "proposedExecpolicyAmendment", 7 },
        { "proposedNetworkPolicyAmendments", "x" } }));
    EXPECT_TRUE(read) << read.error().chain();

    // A list Codex sent, even an empty one, is what it offers.
    parser::ApprovalRequest empty { .itemId = "i", .availableDecisions = std::vector<json::Json> {} };
    EXPECT_EQ(labels(empty, permissions::ApprovalMethod::FileChange), S({ "codex-0 Deny \"decline\"" }));
}
