#include "session/operations.h"

#include "agents/binpath.h"
#include "session/harness_text.h"

#include <cstdio>

namespace tolk::session {

ProbeCache<std::vector<SlashCommand>> GROK_COMMANDS { ProbeCache<std::vector<SlashCommand>>::FOREVER };

namespace {

using Commands = std::vector<SlashCommand>;

// The composer waits no longer than this for a Claude Code probe, the
// program lookup included.
constexpr std::chrono::seconds CLAUDE_PROBE_LIMIT { 15 };

rt::Task<Result<Commands>> find_and_probe_claude(std::string cwd)
{
    auto program = co_await agents::binpath::claude();
    auto path = session::agent_path(program);
    co_return co_await harness::claude_code::commands::probe(program, std::move(cwd), std::move(path));
}

rt::Task<Result<Commands>> probe_claude_within_limit(std::string cwd)
{
    auto probed = co_await rt::timeout(CLAUDE_PROBE_LIMIT, find_and_probe_claude(std::move(cwd)));
    if (!probed)
        co_return Fail("timed out asking the CLI for its slash commands");
    co_return std::move(*probed);
}

struct ClaudeProbe {
    std::string cwd;
    rt::Task<Result<Commands>> operator()() const { return probe_claude_within_limit(cwd); }
};

} // namespace

rt::Task<Result<Commands>> list_slash_commands(std::string cwd, Harness harness)
{
    // An if chain: g++ 12 mishandles co_await inside switch cases.
    auto kind = harness.kind();
    if (kind == HarnessKind::ClaudeCode) {
        ClaudeProbe probe { cwd };
        co_return co_await harness::claude_code::commands::CACHE.get_or_probe(cwd, std::move(probe));
    }
    if (kind == HarnessKind::Codex) {
        // Skills come from `codex app-server`, whose client is not in this
        // build: the listing's own rule for a failed ask applies.
        std::fprintf(stderr, "[codex commands] the codex harness is not available in this build yet\n");
        co_return Commands {};
    }
    if (kind == HarnessKind::Pi) {
        std::fprintf(stderr, "[pi commands] the pi harness is not available in this build yet\n");
        co_return Commands {};
    }
    if (kind == HarnessKind::Grok) {
        if (auto listed = GROK_COMMANDS.peek(cwd))
            co_return std::move(*listed);
        co_return Fail("grok has not published its commands for this directory yet");
    }
    // fx's skill folders are read by its harness, not in this build; an
    // unrecognised harness has none.
    co_return Commands {};
}

} // namespace tolk::session
