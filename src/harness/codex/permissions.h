#pragma once
// The choices of a Codex approval request: labelled, ordered and each
// holding the exact decision that goes back when the user picks it.
//
//   auto choices = codex::permissions::build_options(request);
//   // answer: {"decision": choices[i].outcome}
#include "events/payloads.h"
#include "harness/codex/parser.h"
#include "json/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolk::harness::codex::permissions {

struct Choice {
    PermissionOption option; // id "codex-<n>"
    json::Json outcome;      // sent back as the decision, exactly as Codex offered it
};

enum class ApprovalMethod : std::uint8_t { CommandExecution, FileChange };

// What the two approval methods are shown as; none for any other method.
struct ApprovalKind {
    std::string_view tool_name;
    std::string_view label;
    ApprovalMethod method = ApprovalMethod::CommandExecution;
};
std::optional<ApprovalKind> approval_kind(std::string_view method);

// The decisions a request offers: its `availableDecisions`, or, when Codex
// sent none, the method's whole fixed set (file changes never carry the
// list; command approvals carry it only on some versions).
std::vector<json::Json> offered_decisions(parser::ApprovalRequest const& request, ApprovalMethod method);

// "Allow once" first, the always-rules next, the denials last; a "Deny"
// (decline) is added when Codex did not offer one, before "Stop the turn":
// Codex takes a decline for every approval, listed or not, and the turn
// goes on without the call.
std::vector<Choice> build_options(parser::ApprovalRequest const& request,
    ApprovalMethod method = ApprovalMethod::CommandExecution);

} // namespace tolk::harness::codex::permissions
