// Codex's steps. Its app-server client is not in this build: a Codex
// session is refused at launch, after what Codex could never do.
#include "session/agent.h"

#include "agents/binpath.h"
#include "store/home.h"

#include <cstdio>

namespace tolk::session {

namespace {

rt::Task<Result<Session>> launch(LaunchRequest request)
{
    if (request.worktree)
        co_return Fail("Codex cannot create a worktree \u2014 it has to be made first");
    if (request.fork_from)
        co_return Fail("Codex sessions cannot be forked yet");
    if (!request.model)
        co_return Fail("a Codex session needs a model");
    co_return sessions_not_in_this_build(request.harness);
}

rt::Task<Result<void>> decide(Session& session, std::string const&, harness::PendingRequest const& request,
    harness::ResolvedOption const& option)
{
    if (!std::holds_alternative<harness::reply::Rpc>(request.reply))
        co_return Fail(std::string(NOT_WIRED));
    if (!option.outcome)
        co_return Fail("this option carries no decision to send");
    co_return not_in_this_build(session.harness, "answers");
}

rt::Task<Result<std::vector<SlashCommand>>> slash_commands(std::string)
{
    // Skills come from `codex app-server`, whose client is not in this
    // build: the listing's own rule for a failed ask applies.
    std::fprintf(stderr, "[codex commands] the codex harness is not available in this build yet\n");
    co_return std::vector<SlashCommand> {};
}

rt::Task<Result<title::TitleCommand>> title_command(std::string prompt, std::filesystem::path)
{
    title::TitleCommand command;
    command.program = co_await agents::binpath::codex();
    command.args = { "exec", "--model", "gpt-5.6-luna", "-c", "model_reasoning_effort=low", "-c",
        "project_doc_max_bytes=0", "--ignore-user-config", "--ignore-rules", "--ephemeral", "--skip-git-repo-check",
        "-s", "read-only", "--color", "never", prompt };
    auto scratch = co_await store::app_subdir("title-scratch");
    if (!scratch)
        co_return std::move(scratch).error();
    command.cwd = *scratch;
    co_return command;
}

} // namespace

AgentOps const transport::Codex::OPS {
    .launch = launch,
    .decide = decide,
    .slash_commands = slash_commands,
    .title_command = title_command,
};

} // namespace tolk::session
