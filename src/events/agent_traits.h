#pragma once
// What differs between the agents, one row each: names, install lines and
// the rules the session follows for each. Code that is truly one agent's
// (launch, reader, delivery, controls) lives with that agent; the rules
// here are read instead of asking which agent it is.
//
//   if (events::traits(session.harness).controls_while_busy) ...
#include "events/harness.h"

#include <array>
#include <cstdint>
#include <string_view>

namespace tolk::events {

// The controls a prompt carries.
struct Controls {
    bool model = false;
    bool effort = false;
    bool permission_mode = false;
    bool fast = false;
};

// What a prompt sent during a running turn does.
enum class BusyPrompt : std::uint8_t {
    Queue,            // waits for the turn end (or goes out at a tool boundary)
    Steer,            // joins the running turn
    QueueWithControls, // waits, and the controls it carries wait with it
};

// How waiting prompts go out.
enum class QueueFlush : std::uint8_t {
    // At a turn end or a tool boundary, one delivery each, on the reader.
    Batch,
    // The same on a task of its own: the agent answers turn requests
    // through the reader that ingests, so flushing there waits on itself.
    BatchBesideReader,
    // At a turn end only, all in one new turn, on a task of its own.
    OneTurn,
};

// How a fork continues the source's conversation.
enum class Fork : std::uint8_t {
    No,          // "<label> sessions cannot be forked yet"
    AtLaunch,    // the agent forks when launched with the source's id
    SessionFile, // the agent's session file is copied
};

// Fast mode of a prompt that asks for it.
enum class FastRule : std::uint8_t {
    Never,
    ModelSays,       // when the model supports it
    ModelSaysOrOn,   // when the model supports it; on without a model
};

struct AgentTraits {
    std::string_view wire_name;
    std::string_view label;     // what user-facing texts call it
    // A line that installs the agent from a package registry, or empty: a
    // script piped into a shell from an address nobody can check is
    // never offered, so without a registry package only `docs` is shown.
    std::string_view install;
    std::string_view docs;      // the vendor's getting-started page
    std::string_view login;     // the sign-in command shown to the user
    // False while the agent's client is not in this build: its prompts are
    // refused before anything is made.
    bool sessions = false;
    bool creates_worktree = false; // the agent makes the worktree it is launched for
    Controls restarts;             // changing one restarts an idle agent
    Controls live;                 // switched in the running agent
    bool controls_while_busy = false;
    BusyPrompt busy_prompt = BusyPrompt::Queue;
    QueueFlush flush = QueueFlush::Batch;
    Fork fork = Fork::No;
    FastRule fast = FastRule::Never;
};

// Index = HarnessKind; the last row is the unrecognised harness's, which
// this build can neither launch nor label beyond its wire name.
inline constexpr std::array<AgentTraits, 6> AGENT_TRAITS = { {
    {
        .wire_name = "claude_code",
        .label = "Claude Code",
        .install = "npm install -g @anthropic-ai/claude-code",
        .docs = "https://docs.anthropic.com/en/docs/claude-code/quickstart",
        .login = "claude auth login",
        .sessions = true,
        .creates_worktree = true,
        .restarts = { .effort = true },
        .live = { .model = true, .permission_mode = true, .fast = true },
        .controls_while_busy = true,
        .fork = Fork::AtLaunch,
        .fast = FastRule::ModelSays,
    },
    {
        .wire_name = "codex",
        .label = "Codex",
        .install = "npm install -g @openai/codex",
        .docs = "https://developers.openai.com/codex/cli",
        .login = "codex login",
        .sessions = true,
        .restarts = { .model = true, .effort = true, .permission_mode = true, .fast = true },
        .flush = QueueFlush::BatchBesideReader,
        .fast = FastRule::ModelSays,
    },
    {
        .wire_name = "pi",
        .label = "pi",
        .install = "npm install -g @mariozechner/pi-coding-agent",
        .docs = "https://pi.dev/docs/latest",
        .login = "pi",
        .sessions = true,
        .restarts = { .permission_mode = true },
        .live = { .model = true, .effort = true },
        .controls_while_busy = true,
        .busy_prompt = BusyPrompt::Steer,
        .fork = Fork::SessionFile,
    },
    {
        .wire_name = "fx",
        .label = "fx",
        .docs = "https://fx.dev/docs/getting-started",
        .login = "fx login",
        .sessions = true,
        .live = { .model = true, .effort = true, .permission_mode = true },
        .busy_prompt = BusyPrompt::QueueWithControls,
        .flush = QueueFlush::OneTurn,
        .fast = FastRule::ModelSaysOrOn,
    },
    {
        .wire_name = "grok",
        .label = "Grok Build",
        .docs = "https://docs.x.ai/docs/grok-build/quickstart",
        .login = "grok login",
        .sessions = true,
        .restarts = { .permission_mode = true },
        .live = { .model = true, .effort = true, .fast = true },
        .controls_while_busy = true,
        .busy_prompt = BusyPrompt::Steer,
        .fork = Fork::AtLaunch,
        .fast = FastRule::ModelSays,
    },
    {},
} };
static_assert(AGENT_TRAITS.size() == static_cast<std::size_t>(HarnessKind::Unrecognized) + 1);

// The agents this build knows, in the order every list of them follows.
inline constexpr auto KNOWN_AGENTS = [] {
    std::array<Harness, AGENT_TRAITS.size() - 1> known;
    for (std::size_t i = 0; i < known.size(); ++i)
        known[i] = Harness(static_cast<HarnessKind>(i));
    return known;
}();

constexpr AgentTraits const& traits(HarnessKind kind) { return AGENT_TRAITS[static_cast<std::size_t>(kind)]; }
constexpr AgentTraits const& traits(Harness const& harness) { return traits(harness.kind()); }

// The row's label; an unrecognised harness shows its wire name.
inline std::string_view label(Harness const& harness)
{
    return harness.recognized() ? traits(harness).label : harness.wire_name();
}

} // namespace tolk::events
