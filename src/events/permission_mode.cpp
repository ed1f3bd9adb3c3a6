/*
 * Turns the two mode enums into their wire words; the ApprovalPolicy overload supplies what its
 * JSON encoder writes.
 */
#include "events/permission_mode.h"

namespace tolk {

std::string_view wire_name(ApprovalPolicy p)
{
    switch (p) {
    case ApprovalPolicy::Plan: return "plan";
    case ApprovalPolicy::Manual: return "manual";
    case ApprovalPolicy::Auto: return "auto";
    case ApprovalPolicy::DontAsk: return "dontAsk";
    case ApprovalPolicy::BypassPermissions: return "bypassPermissions";
    }
    // Reached only by a value outside the enumerators, such as a cast integer.
    return "auto";
}

// The words repeat the ENUM<PermissionMode> table in the header: change a spelling in both.
std::string_view wire_name(PermissionMode m)
{
    switch (m) {
    case PermissionMode::Default: return "default";
    case PermissionMode::Plan: return "plan";
    case PermissionMode::Manual: return "manual";
    case PermissionMode::AcceptEdits: return "acceptEdits";
    case PermissionMode::Auto: return "auto";
    case PermissionMode::DontAsk: return "dontAsk";
    case PermissionMode::BypassPermissions: return "bypassPermissions";
    }
    return "default";
}

} // namespace tolk
