#pragma once
// The end of a waiting request that can no longer be answered: the agent
// withdrew it, or the agent is gone. Shown, never logged.
#include "events/payloads.h"

#include <string>
#include <utility>

namespace tolk {

inline PermissionDecided withdrawn_request(std::string request_id, std::string tool_use_id)
{
    return PermissionDecided { .requestId = std::move(request_id), .toolUseId = std::move(tool_use_id),
        .behavior = PermissionBehavior::Deny, .label = "Withdrawn", .automatic = true };
}

} // namespace tolk
