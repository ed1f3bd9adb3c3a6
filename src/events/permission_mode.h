#pragma once
// Permission modes. ApprovalPolicy is what the user chooses for a session;
// PermissionMode is what an agent reports. Separate types on purpose: nothing
// converts one into the other.
#include "json/codec.h"

#include <cstdint>
#include <string_view>

namespace tolk {

// "acceptEdits" is read as Auto and never written.
enum class ApprovalPolicy : std::uint8_t { Plan, Manual, Auto, DontAsk, BypassPermissions };

enum class PermissionMode : std::uint8_t { Default, Plan, Manual, AcceptEdits, Auto, DontAsk, BypassPermissions };

std::string_view wire_name(ApprovalPolicy p);
std::string_view wire_name(PermissionMode m);

namespace detail {
// The words ApprovalPolicy reads, in the order its error message lists them.
enum class ApprovalWord : std::uint8_t { Plan, Manual, AcceptEdits, Auto, DontAsk, BypassPermissions };
}

} // namespace tolk

namespace tolk::json {

template<>
inline constexpr auto ENUM<::tolk::detail::ApprovalWord> = enumeration<::tolk::detail::ApprovalWord>("ApprovalPolicy", {
    { ::tolk::detail::ApprovalWord::Plan, "plan" },
    { ::tolk::detail::ApprovalWord::Manual, "manual" },
    { ::tolk::detail::ApprovalWord::AcceptEdits, "acceptEdits" },
    { ::tolk::detail::ApprovalWord::Auto, "auto" },
    { ::tolk::detail::ApprovalWord::DontAsk, "dontAsk" },
    { ::tolk::detail::ApprovalWord::BypassPermissions, "bypassPermissions" },
});

template<>
struct Codec<ApprovalPolicy> {
    static bool decode(Value const& v, ApprovalPolicy& out, Decoder& d)
    {
        ::tolk::detail::ApprovalWord word {};
        if (!read(v, word, d))
            return false;
        switch (word) {
        case ::tolk::detail::ApprovalWord::Plan: out = ApprovalPolicy::Plan; break;
        case ::tolk::detail::ApprovalWord::Manual: out = ApprovalPolicy::Manual; break;
        case ::tolk::detail::ApprovalWord::AcceptEdits:
        case ::tolk::detail::ApprovalWord::Auto: out = ApprovalPolicy::Auto; break;
        case ::tolk::detail::ApprovalWord::DontAsk: out = ApprovalPolicy::DontAsk; break;
        case ::tolk::detail::ApprovalWord::BypassPermissions: out = ApprovalPolicy::BypassPermissions; break;
        }
        return true;
    }
    static void encode(Writer& w, ApprovalPolicy p) { w.string(wire_name(p)); }
};

template<>
inline constexpr auto ENUM<PermissionMode> = enumeration<PermissionMode>("PermissionMode", {
    { PermissionMode::Default, "default" },
    { PermissionMode::Plan, "plan" },
    { PermissionMode::Manual, "manual" },
    { PermissionMode::AcceptEdits, "acceptEdits" },
    { PermissionMode::Auto, "auto" },
    { PermissionMode::DontAsk, "dontAsk" },
    { PermissionMode::BypassPermissions, "bypassPermissions" },
});

} // namespace tolk::json
