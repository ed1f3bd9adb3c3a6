// The Grok launch: `grok agent --no-leader stdio`, its reader started
// before the handshake (it routes the answers), then the conversation
// opened, resumed or forked and the model, effort and mode applied.
#include "agents/binpath.h"
#include "base/user_home.h"
#include "harness/fx/mcp.h"
#include "command/emit.h"
#include "harness/grok/grok.h"
#include "harness/stderr_drain.h"
#include "json/nlohmann.h"
#include "base/ids.h"
#include "session/agent.h"
#include "session/agent_output.h"
#include "session/delivery.h"
#include "session/harness_text.h"
#include "session/launch.h"
#include "session/launch/acp.h"
#include "store/index.h"

#include <cstdio>

namespace tolk::session {

namespace grok = harness::grok;

// Starts a Grok child process and builds the Session through which the rest of the program drives
// it. The launch and the reader work on the same pending table, sequence counter, status and
// queue, so what one changes the other sees. While the child runs, its updates and requests reach
// GrokHooks through AcpReader's callbacks, which store titles, keep slash commands and raise
// questions. This cache is filled from those updates, one entry per working directory, and entries
// do not expire.
ProbeCache<std::vector<SlashCommand>> GROK_COMMANDS { ProbeCache<std::vector<SlashCommand>>::FOREVER };

namespace {

constexpr Harness GROK { HarnessKind::Grok };

// Copies the table into owned strings, because spawn_agent moves the entries out of the vector it
// is given. It appends them after TOLK_ENDPOINT, TOLK_SESSION_ID and PATH.
std::vector<std::pair<std::string, std::string>> grok_env()
{
    std::vector<std::pair<std::string, std::string>> env;
    for (auto const& [name, value] : grok::CHILD_ENV)
        env.emplace_back(name, value);
    return env;
}

// The reader starts with an empty transport::Grok, so a line read during the handshake finds no
// session and gets nullopt. A transport of another agent would make std::get throw.
std::optional<harness::acp::AgentUpdate> grok_prompt_answer(Transport const& transport, std::string_view line)
{
    auto const& session = std::get<transport::Grok>(transport).session;
    if (!session)
        return std::nullopt;
    return session->prompt_answer(line);
}

// Grok names its session on the wire: stored, then shown.
rt::Task<void> note_title(std::string session_id, std::string title)
{
    auto stored = co_await store::set_session_title(session_id, title);
    if (!stored) {
        std::fprintf(stderr, "[grok title err] %s\n", stored.error().chain().c_str());
        co_return;
    }
    // A false result is no error, but nothing is announced for it: the event goes out only when
    // the store answers true.
    if (!*stored)
        co_return;
    command::emit_json("session_title",
        nlohmann::json { { "sessionId", std::move(session_id) }, { "title", std::move(title) } }.dump());
}

// A command without an input, or whose input has no hint, gets an empty argumentHint, so both
// cases look the same to whoever reads the cache.
void remember_commands(std::string const& cwd, std::vector<harness::acp::AvailableCommand> const& announced)
{
    std::vector<SlashCommand> commands;
    for (auto const& c : announced)
        commands.push_back(SlashCommand { .name = c.name,
            .description = harness::claude_code::commands::first_sentence(c.description),
            .argumentHint = c.input && c.input->hint ? *c.input->hint : std::string() });
    // An empty announcement keeps what Grok said before.
    if (!commands.empty())
        GROK_COMMANDS.insert(cwd, std::move(commands));
}

// Holds its own copies of the ids and handles, because the reader's callbacks can run long after
// launch_grok has returned.
struct GrokHooks {
    std::string session_id;
    std::string cwd;
    SharedPending pending;
    SeqCounter seq;
    harness::rpc::RpcClient client;

    rt::Task<void> on_update(harness::acp::SessionUpdate const& update) const
    {
        if (auto const* info = std::get_if<harness::acp::update::SessionInfoUpdate>(&update)) {
            // A missing or empty title is ignored, so it cannot blank out one stored earlier.
            if (auto title = info->text_title(); title && !title->empty())
                co_await note_title(session_id, std::move(*title));
        } else if (auto const* listed = std::get_if<harness::acp::update::AvailableCommandsUpdate>(&update)) {
            if (auto commands = listed->commands())
                remember_commands(cwd, *commands);
        }
    }

    // Grok's questions for the user: a dialog answered with answer_questions.
    rt::Task<bool> on_request(harness::rpc::Request const& request, std::string const& line) const
    {
        // The result says whether the request was dealt with here. False leaves it to the caller,
        // while true also covers a question that could not be read.
        if (request.method != "session/request_input")
            co_return false;
        auto read = grok::read_question_request(request.params);
        if (!read) {
            // The unreadable line is recorded, and Grok still gets an empty answer: a JSON-RPC
            // request waits for its response.
            co_await record_failure(GROK, session_id, "parse", read.error().text(), line);
            (void)client.respond(request.id, grok::question_answer({}));
            co_return true;
        }
        auto request_id = uuid_v7();
        // Registered before the event is emitted, so an answer that comes back at once finds its
        // entry. The entry ties our own request_id to Grok's RPC id, which the reply has to carry.
        pending->insert(request_id, harness::PendingRequest {
            .tool_use_id = read->toolCallId,
            .tool_name = "AskUserQuestion",
            .input = json::Json(),
            .reply = harness::reply::Rpc { .id = request.id },
        });
        auto event = AgentEvent::mint(session_id, GROK, next_seq(seq), std::nullopt, std::nullopt,
            QuestionsAsked { .requestId = request_id, .toolUseId = read->toolCallId, .questions = std::move(read->questions) });
        command::emit("agent_event", event);
        co_return true;
    }
};

// Plain function, not the coroutine body: g++ 12 mishandles lambdas made inside coroutines.
std::shared_ptr<AcpReader> grok_reader(LiveSession live, SharedPending pending, harness::rpc::RpcClient client)
{
    // The hooks copy from live, pending and client first, since the AcpReader built next moves all
    // three away.
    auto hooks = std::make_shared<GrokHooks const>(GrokHooks { .session_id = live.session_id,
        .cwd = live.work_dir.string(), .pending = pending, .seq = live.seq, .client = client });
    return std::make_shared<AcpReader>(AcpReader {
        .live = std::move(live),
        .pending = std::move(pending),
        .client = std::move(client),
        .texts = harness::acp::GROK_TEXTS,
        .prompt_answer = grok_prompt_answer,
        .on_update = [hooks](harness::acp::SessionUpdate const& update) { return hooks->on_update(update); },
        .on_request = [hooks](harness::rpc::Request const& r, std::string const& line) { return hooks->on_request(r, line); },
        .stderr_tail = std::make_shared<harness::StderrTail>(),
    });
}

// Grok's own id of the conversation a session continues.
rt::Task<Result<std::string>> recorded_conversation(std::string const& session_id)
{
    // A failed lookup passes its own error on. No index item, no thread id and an empty thread id
    // all end in the same refusal.
    auto item = co_await store::get_session_index_item(session_id);
    if (!item)
        co_return std::move(item).error();
    if (!*item || !(*item)->threadId || (*item)->threadId->empty())
        co_return Fail("this session has no Grok conversation to resume");
    co_return *(*item)->threadId;
}

// The servers of ~/.fx/mcp.json, as fx sessions get them; none without a home.
rt::Task<grok::ServerList> mcp_servers()
{
    auto home = user_home_dir();
    if (!home)
        co_return grok::ServerList {};
    auto fx = co_await agents::binpath::fx();
    co_return co_await harness::fx::mcp::configured_servers(*home, fx.string(), agent_path(fx));
}

} // namespace

rt::Task<Result<Session>> launch_grok(LaunchRequest request)
{
    // A new session counts from 0; an existing one goes on from the number the store gives, so its
    // events continue the sequence.
    auto start = co_await first_seq(request.is_new_session, request.session_id);
    if (!start)
        co_return std::move(start).error();
    // The conversation to resume or fork is looked up before Grok starts.
    auto opening = grok::Opening::New;
    std::optional<std::string> source;
    // A fork is checked first and wins over is_new_session. Its source is the conversation of
    // fork_from, while everything else is kept under request.session_id.
    if (request.fork_from) {
        opening = grok::Opening::Fork;
        auto recorded = co_await recorded_conversation(*request.fork_from);
        if (recorded)
            source = std::move(*recorded);
        else
            co_return Fail("the session to fork has no Grok conversation");
    } else if (!request.is_new_session) {
        opening = grok::Opening::Resume;
        auto recorded = co_await recorded_conversation(request.session_id);
        if (!recorded)
            co_return std::move(recorded).error();
        source = std::move(*recorded);
    }
    auto program = co_await agents::binpath::grok();
    auto spawned = spawn_agent(program, grok::acp_args(), request, "grok", grok_env());
    if (!spawned)
        co_return std::move(spawned).error();

    harness::rpc::RpcClient client(std::move(spawned->in));
    auto pending = std::make_shared<harness::PendingTable>();
    auto seq = std::make_shared<std::atomic<std::uint64_t>>(*start);
    auto status = new_status();
    auto queue = new_queue();
    // The transport is empty because Grok has not named the conversation yet; reader->open
    // supplies the session once it has.
    auto reader = grok_reader(LiveSession { .harness = GROK, .session_id = request.session_id,
                                  .work_dir = request.work_dir, .status = status, .queue = queue, .seq = seq,
                                  .transport = transport::Grok {} },
        pending, client);
    if (auto started = co_await start_acp(*spawned, reader, request); !started)
        co_return std::move(started).error();
    auto servers = co_await mcp_servers();
    auto opened = co_await grok::open_session(client, request.work_dir, opening, std::move(source), std::move(servers));
    // New and Fork get their id from Grok, and it must be stored for a later resume or fork to
    // find it. Resume read its id from that same index. A failed write is turned into a failed
    // opening, so the branch below ends the child for both.
    if (opened && opening != grok::Opening::Resume) {
        auto recorded = co_await store::set_session_thread_id(request.session_id, opened->session_id);
        if (!recorded)
            opened = std::move(recorded).error();
    }
    if (!opened) {
        // spawn_agent sets KillOnDrop::No, so returning alone would leave the process running.
        co_await kill_and_reap(spawned->child);
        co_return std::move(opened).error();
    }
    // The handshake lists Grok's models: the picker needs no Grok of its own.
    if (auto listed = grok::models::from_state(opened->result); !listed.empty())
        grok::models::cache().insert("", std::move(listed));
    // The opening result is noted before the reader is given the session, so the reader does not
    // start using it half prepared.
    auto session = std::make_shared<grok::GrokSession>(client, opened->session_id);
    session->note_opening(opened->result);
    reader->open(transport::Grok { .session = session });

    // Without a requested model nothing is sent. A refused model ends the launch, unlike a refused
    // effort.
    if (request.model) {
        auto set = co_await grok::set_model(session, *request.model, request.fast);
        if (!set) {
            co_await kill_and_reap(spawned->child);
            co_return std::move(set).error();
        }
    }
    // A copy that is cleared when the effort is not applied, so the Session reports what took
    // effect. With an effort requested but no effort_config, for instance, Session.effort is
    // empty.
    auto effort = request.effort;
    // An agent that offers no effort option starts without one: only a
    // change the user asks for is told it cannot be applied.
    if (effort && !session->effort_config)
        effort.reset();
    if (effort) {
        auto set = co_await grok::set_effort(session, *effort, request.model);
        if (!set) {
            // A refused effort is the session's news, not a failed start.
            effort.reset();
            co_await report_session_error(reader->current(), set.error().chain());
        }
    }
    // A refusal is fatal: the Session below records the requested permission_mode, which would
    // otherwise not be the one Grok runs under.
    auto mode = co_await grok::set_mode(session, request.permission_mode);
    if (!mode) {
        co_await kill_and_reap(spawned->child);
        co_return std::move(mode).error();
    }

    // These are the same shared objects the reader holds; new ones would split the numbering and
    // the pending questions in two. The claim is not set here, as Session::init adds it after a
    // successful launch.
    co_return Session {
        .id = request.session_id,
        .child = std::move(spawned->child),
        .transport = transport::Grok { .session = session },
        .model = request.model ? request.model->id.text : std::string(),
        .seq = seq,
        .status = status,
        .pending = pending,
        .queue = queue,
        .harness = GROK,
        .fast = request.fast,
        .permission_mode = request.permission_mode,
        .effort = effort,
        .work_dir = request.work_dir,
    };
}

} // namespace tolk::session
