#pragma once
// The choices of a Codex approval request: labelled, ordered and each
// holding the exact decision that goes back when the user picks it.
//
//   auto choices = codex::permissions::build_options(request);
//   // answer: {"decision": choices[i].outcome}
#include "events/payloads.h"
#include "harness/codex/parser.h"
#include "json/json.h"

#include <string>
#include <string_view>
#include <vector>

namespace tolk::harness::codex::permissions {

struct Choice {
    PermissionOption option; // id "codex-<n>"
    json::Json outcome;      // sent back as the decision, exactly as Codex offered it
};

// "Allow once" first, the always-rules next, the denials last; a "Deny"
// is added when Codex offered no denial.
std::vector<Choice> build_options(parser::ApprovalRequest const& request);

// What the two approval methods are shown as; none for any other method.
struct ApprovalKind {
    std::string_view tool_name;
    std::string_view label;
};
std::optional<ApprovalKind> approval_kind(std::string_view method);

} // namespace tolk::harness::codex::permissions
