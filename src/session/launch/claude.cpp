// The Claude Code launch: claude in print mode with stream-JSON in and out.
// No handshake; the first prompt is written by delivery.
#include "agents/accounts.h"
#include "agents/binpath.h"
#include "base/ids.h"
#include "base/utf8.h"
#include "harness/claude_code/control.h"
#include "session/delivery.h"
#include "session/launch.h"
#include "session/manager.h"
#include "store/index.h"

namespace tolk::session {

std::vector<std::string> claude_args(LaunchRequest const& request, std::optional<ClaudeConversation> const& conversation)
{
    std::vector<std::string> args { "-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
        "--include-partial-messages", "--model", request.model ? request.model->arg : std::string() };
    if (request.effort) {
        args.push_back("--effort");
        args.emplace_back(effort::name(*request.effort));
    }
    args.push_back("--permission-mode");
    args.emplace_back(wire_name(request.permission_mode));
    if (request.fast) {
        args.push_back("--settings");
        args.push_back(harness::claude_code::control::FlagSettings { .fastMode = true }.as_arg());
    }
    args.push_back("--append-system-prompt");
    args.emplace_back(CLAUDE_SYSTEM_PROMPT);
    args.insert(args.end(), { "--permission-prompt-tool", "stdio", "--allowedTools", "Bash(tolk:*)" });
    // Our session id is claude's conversation id too: created under it,
    // reopened by it, or the fork's copy of the source conversation; after
    // a /clear claude goes on under the conversation it named, which is
    // resumed instead, and one it has not made yet (a /clear with no turn
    // since, a swept transcript) is started under its id: resuming it
    // would bring back the cleared one, or fail.
    bool fresh = conversation && conversation->fresh;
    if (request.fork_from && !fresh) {
        args.insert(args.end(), { "--resume", conversation ? conversation->id : *request.fork_from, "--fork-session",
                                    "--session-id", request.session_id });
    } else if (request.fork_from || request.is_new_session) {
        // A fork of a conversation with no transcript yet starts its own.
        args.insert(args.end(), { "--session-id", request.session_id });
    } else if (fresh) {
        args.insert(args.end(), { "--session-id", conversation->id });
    } else {
        args.insert(args.end(), { "--resume", conversation ? conversation->id : request.session_id });
    }
    if (request.worktree)
        args.insert(args.end(), { "-w", *request.worktree });
    return args;
}

rt::Task<Result<std::optional<ClaudeConversation>>> followed_conversation(std::string const& session_id)
{
    auto item = co_await store::get_session_index_item(session_id);
    if (!item)
        co_return std::move(item).error();
    if (!*item || !(*item)->threadId || (*item)->threadId->empty())
        co_return std::optional<ClaudeConversation> {};
    co_return ClaudeConversation { .id = *(*item)->threadId, .fresh = (*item)->threadFresh };
}

namespace {

// claude prints its first line at once, its prompt or not; one that has
// printed nothing within the bound never answers: its turn ends so, in the
// words Accounts uses, and it goes with all it started.
rt::Task<void> watch_first_line(std::string session_id, std::shared_ptr<ClaudeStdin> input, SharedStatus status)
{
    co_await rt::sleep(agents::answer_limit());
    bool silent = false;
    {
        std::lock_guard guard(input->turn_lock);
        silent = input->start == ClaudeStdin::Start::Waiting;
    }
    if (!silent)
        co_return;
    auto slot = co_await manager().existing(session_id);
    if (!slot)
        co_return;
    auto guard = co_await (*slot)->mutex.lock();
    auto& held = (*slot)->session;
    if (!held || held->status != status)
        co_return;
    co_await cut_turn(held->live(), agents::unanswered(HarnessKind::ClaudeCode), false);
    Session gone = std::move(*held);
    held.reset();
    (void)co_await Session::kill_tree(std::move(gone));
}

} // namespace

rt::Task<Result<Session>> launch_claude(LaunchRequest request)
{
    std::optional<ClaudeConversation> conversation;
    if (request.fork_from || !request.is_new_session) {
        // A fork's own item names what its source followed when it was made;
        // forks made before it did are looked up in the source.
        auto followed = co_await followed_conversation(request.session_id);
        if (followed && !*followed && request.fork_from)
            followed = co_await followed_conversation(*request.fork_from);
        if (!followed)
            co_return std::move(followed).error();
        conversation = std::move(*followed);
    }
    // claude's ids are UUIDs; any other word after --resume or
    // --session-id, an option too, would be read as claude's own.
    if (conversation && !is_uuid_text(conversation->id))
        co_return Fail("this session's Claude Code conversation id is not valid: " + excerpt(lossy_utf8(conversation->id)));
    if (request.fork_from && !is_uuid_text(*request.fork_from))
        co_return Fail("the forked session's id is not valid: " + excerpt(lossy_utf8(*request.fork_from)));
    auto args = claude_args(request, conversation);
    auto program = co_await agents::binpath::claude();
    auto spawned = spawn_agent(program, std::move(args), request, "claude");
    if (!spawned)
        co_return std::move(spawned).error();

    auto input = std::make_shared<ClaudeStdin>();
    input->pipe.emplace(std::move(spawned->in));
    input->agent = spawned->child.handle();
    auto slot = co_await manager().slot(request.session_id);
    input->stalls = slot->stalls;
    auto status = new_status();
    auto pending = std::make_shared<harness::PendingTable>();
    auto start = co_await first_seq(request.is_new_session, request.session_id);
    if (!start) {
        co_await kill_and_reap(spawned->child);
        co_return std::move(start).error();
    }
    auto seq = std::make_shared<std::atomic<std::uint64_t>>(*start);
    auto queue = new_queue();

    spawn_claude_readers(ClaudeReaders {
        .session_id = request.session_id,
        .work_dir = request.work_dir,
        .stdout_pipe = std::move(spawned->out),
        .stderr_pipe = std::move(spawned->err),
        .seq = seq,
        .status = status,
        .pending = pending,
        .input = input,
        .queue = queue,
        .launch = std::make_shared<LaunchRequest const>(request),
        .unmade_conversation = conversation && conversation->fresh && !request.fork_from
            ? std::optional<std::string>(conversation->id)
            : std::nullopt,
    });
    rt::spawn(watch_first_line(request.session_id, input, status), "claude first line");

    co_return Session {
        .id = request.session_id,
        .child = std::move(spawned->child),
        .transport = transport::ClaudeCode { .input = input },
        .model = request.model->id.text,
        .seq = seq,
        .status = status,
        .pending = pending,
        .queue = queue,
        .harness = HarnessKind::ClaudeCode,
        .fast = request.fast,
        .permission_mode = request.permission_mode,
        .effort = request.effort,
        .work_dir = request.work_dir,
    };
}

} // namespace tolk::session
