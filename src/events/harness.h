#pragma once
// The kind of agent a session runs. Written as its wire name; any other name
// reads as an unrecognised harness that keeps the name and writes it back
// unchanged, so logs made by a newer build survive a round trip.
#include <cstdint>
#include <string_view>

namespace tolk {

enum class HarnessKind : std::uint8_t { ClaudeCode, Codex, Pi, Fx, Grok, Unrecognized };

class Harness {
public:
    constexpr Harness(HarnessKind kind = HarnessKind::ClaudeCode) : m_kind(kind) {}

    // Exact comparison with the five wire names; other text is interned.
    static Harness from_wire_name(std::string_view name);
    std::string_view wire_name() const;

    constexpr HarnessKind kind() const { return m_kind; }
    constexpr bool recognized() const { return m_kind != HarnessKind::Unrecognized; }

    friend bool operator==(Harness const& a, Harness const& b)
    {
        return a.m_kind == b.m_kind && (a.m_kind != HarnessKind::Unrecognized || a.m_name == b.m_name);
    }

private:
    HarnessKind m_kind;
    std::string_view m_name; // unrecognised only: interned, lives for the process
};

namespace harness {
// The one stored copy of `name` (UNKNOWN_NAMES, behind a lock).
std::string_view intern(std::string_view name);
}

} // namespace tolk
