// The pi launch: pi in RPC mode on the session's own session file, then one
// get_state round trip before the session counts as started.
#include "agents/accounts.h"
#include "agents/binpath.h"
#include "command/emit.h"
#include "harness/pi/client.h"
#include "harness/pi/mapper.h"
#include "harness/stderr_drain.h"
#include "harness/rpc/unreadable.h"
#include "session/agent_output.h"
#include "session/agent/pi_desk.h"
#include "session/delivery.h"
#include "session/ingest.h"
#include "session/manager.h"
#include "session/launch.h"
#include "store/index.h"
#include "store/session_log.h"
#include "base/utf8.h"
#include "json/nlohmann.h"
#include "json/value.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace tolk::session {

namespace {

constexpr std::chrono::milliseconds EXIT_SETTLE { 500 };

constexpr Harness PI { HarnessKind::Pi };
// The trace echo of TOLK_PI_TRACE shows this much of each line.
constexpr std::size_t TRACE_CHARS = 400;
constexpr std::string_view STOPPED_MID_TURN = "pi stopped before the turn finished";

// A contextWindow that is a non-negative integer; anything else is ignored.
std::optional<std::uint64_t> context_window_of(json::Json const& state);

struct PiReader {
    std::string session_id;
    std::shared_ptr<harness::pi::PiClient> client;
    SharedPending pending;
    std::shared_ptr<pi_desk::Stream> stream;
    std::uint64_t token = 0;
    LiveSession live;
};

rt::Task<void> reread_context_window(std::shared_ptr<harness::pi::PiClient> client)
{
    auto state = co_await client->request("get_state", std::nullopt);
    if (!state) {
        std::fprintf(stderr, "[pi] could not re-read the context window: %s\n", state.error().chain(": ").c_str());
        co_return;
    }
    if (auto window = context_window_of(*state))
        client->context_window->store(*window);
}

rt::Task<void> abort_late(std::shared_ptr<harness::pi::PiClient> client)
{
    auto aborted = co_await client->request_within("abort", std::nullopt, pi_desk::STOP_LIMIT);
    if (!aborted)
        std::fprintf(stderr, "[pi] could not stop the turn that started after an interrupt: %s\n",
            aborted.error().chain(": ").c_str());
}

// pi's own level (the one set, clamped to the model, or its reset after a
// model change) becomes the session's.
rt::Task<void> read_back_effort(std::string session_id, std::shared_ptr<harness::pi::PiClient> client, Effort effort)
{
    auto slot = co_await manager().existing(session_id);
    if (!slot)
        co_return;
    auto guard = co_await (*slot)->mutex.lock();
    auto& held = (*slot)->session;
    if (!held)
        co_return;
    auto const* pi = std::get_if<transport::Pi>(&held->transport);
    if (!pi || pi->client != client || held->effort == effort)
        co_return;
    held->effort = effort;
    auto touched = co_await store::touch_session_index_item(held->id, held->model, held->effort,
        held->permission_mode, held->fast);
    if (!touched)
        std::fprintf(stderr, "[pi] could not record the thinking level: %s\n", touched.error().chain(": ").c_str());
}

rt::Task<void> record(std::string session_id, std::string stage, std::string detail, std::string raw)
{
    co_await record_failure(PI, std::move(session_id), std::move(stage), std::move(detail), std::move(raw));
}

void trace(std::string const& session_id, std::string const& line)
{
    if (!std::getenv("TOLK_PI_TRACE"))
        return;
    std::fprintf(stderr, "[pi %s <<] %s\n", session_id.c_str(), std::string(utf8_char_prefix(line, TRACE_CHARS)).c_str());
}

// An extension's request: a question for the user, a notice dropped, or
// anything else recorded and cancelled at once.
rt::Task<void> open_dialog(PiReader const& reader, harness::pi::parser::event::ExtensionUiRequest request,
    std::string raw)
{
    namespace dialog = harness::pi::dialog;
    auto asked = dialog::for_request(request);
    if (!asked) {
        if (request.method == dialog::TOLD) {
            // An extension's word to the user, an extension command's whole
            // answer among them: shown and kept.
            if (!request.message || request.message->empty())
                co_return;
            // Drawn as an error only when the extension says it is one.
            auto const& type = request.notifyType.get();
            bool fault = type.is_string() && (type == "error" || type == "warning");
            auto told = AgentEvent::mint(reader.session_id, PI, next_seq(reader.live.seq), std::nullopt, std::nullopt,
                Error { .source = ErrorSource::Harness, .message = *request.message, .fatal = false,
                    .level = fault ? ErrorLevel::Error : ErrorLevel::Notice });
            co_await ingest(std::move(told), reader.live);
            co_return;
        }
        if (dialog::is_notice(request.method))
            co_return;
        co_await record(reader.session_id, "unsupported_request", request.title.value_or(request.method), std::move(raw));
        (void)reader.client->send(dialog::cancel(request.id));
        co_return;
    }
    auto id = asked->id;
    auto question = asked->question;
    if (!pi_desk::register_dialog(*reader.client, reader.pending, std::move(*asked))) {
        (void)reader.client->send(dialog::cancel(id));
        co_return;
    }
    auto event = AgentEvent::mint(reader.session_id, PI, next_seq(reader.live.seq), std::nullopt, std::nullopt,
        QuestionsAsked { .requestId = id, .toolUseId = id, .questions = { std::move(question) } });
    command::emit("agent_event", event);
}

harness::rpc::RecordFailure recorder(std::string const& session_id)
{
    return [session_id](std::string stage, std::string detail, std::string raw) {
        return record(session_id, std::move(stage), std::move(detail), std::move(raw));
    };
}

rt::Task<void> route_line(PiReader const& reader, harness::rpc::UnreadableRun& unreadable,
    harness::rpc::RecordFailure const& recorded, std::string line)
{
    namespace parser = harness::pi::parser;
    using Accepted = harness::pi::PiClient::Accepted;
    // An if chain, not a switch: g++ 12 mishandles co_await inside one.
    // An agent's line with a repeated key or an out-of-range number is read
    // as far as it can be; the oddity is recorded, the text kept.
    std::vector<std::string> oddities;
    auto accepted = json::leniently(oddities, [&reader](std::string const& text) { return reader.client->accept(text); }, line);
    for (auto const& oddity : oddities)
        co_await record(reader.session_id, "oddity", oddity, line);
    if (accepted == Accepted::NotJson) {
        co_await unreadable.add(recorded, "parse", "not JSON", std::move(line));
        co_return;
    }
    co_await unreadable.end(recorded);
    if (accepted == Accepted::Received)
        co_return;
    if (accepted == Accepted::NotReceived) {
        co_await record(reader.session_id, "stray_response", "no caller waiting", std::move(line));
        co_return;
    }
    std::vector<std::string> more;
    auto event = json::leniently(more, parser::parse_line, line);
    for (auto& oddity : more)
        if (std::find(oddities.begin(), oddities.end(), oddity) == oddities.end())
            co_await record(reader.session_id, "oddity", std::move(oddity), line);
    if (!event) {
        co_await record(reader.session_id, "parse", event.error().text(), std::move(line));
        co_return;
    }
    if (std::holds_alternative<parser::event::Unknown>(*event)) {
        co_await record(reader.session_id, "unknown_line", parser::describe_line(line), std::move(line));
        co_return;
    }
    if (auto* request = std::get_if<parser::event::ExtensionUiRequest>(&*event)) {
        co_await open_dialog(reader, std::move(*request), std::move(line));
        co_return;
    }
    // An extension command that threw: no run comes, and its words are the
    // error its turn ends with, not a notice beside a success.
    if (auto const* failed = std::get_if<parser::event::ExtensionError>(&*event); failed && failed->event.get() == "command") {
        std::lock_guard lock(reader.client->command_failure->mutex);
        reader.client->command_failure->text = harness::pi::mapper::extension_error_text(*failed);
        co_return;
    }
    if (auto* queue = std::get_if<parser::event::QueueUpdate>(&*event)) {
        std::vector<std::string> texts;
        for (auto const* list : { &queue->steering.get(), &queue->followUp.get() })
            if (list->is_array())
                for (auto const& text : *list)
                    if (text.is_string())
                        texts.push_back(text.get<std::string>());
        reader.client->set_held(std::move(texts));
    }
    if (std::holds_alternative<parser::event::AgentStart>(*event)) {
        reader.client->turn_started->store(true);
        if (reader.client->abort_on_start->exchange(false))
            rt::spawn(abort_late(reader.client), "pi late abort");
    }
    if (auto const* level = std::get_if<parser::event::ThinkingLevelChanged>(&*event)) {
        // The slot is locked while a control waits for pi's answer, which
        // this reader must read first: record it on a task of its own.
        if (auto effort = level->level ? effort::from_arg(*level->level) : std::nullopt)
            rt::spawn(read_back_effort(reader.session_id, reader.client, *effort), "pi thinking level");
    }
    if (std::holds_alternative<parser::event::ModelChanged>(*event)) {
        reader.client->context_window->store(0);
        rt::spawn(reread_context_window(reader.client), "pi context window");
    }
    // A user message Tolk did not send (an extension's sendUserMessage):
    // the log holds it, or it would hold an answer without its question.
    if (auto const* end = std::get_if<parser::event::MessageEnd>(&*event)) {
        if (auto const* user = std::get_if<parser::message::User>(&end->message)) {
            auto text = harness::pi::mapper::user_text(user->content);
            if (!text.empty() && !reader.client->takes_echo(text)) {
                auto said = AgentEvent::mint(reader.session_id, PI, next_seq(reader.live.seq), std::nullopt, std::nullopt,
                    UserMessage { .text = std::move(text) });
                co_await ingest(std::move(said), reader.live);
            }
        }
    }
    std::vector<AgentEvent> mapped;
    {
        std::lock_guard lock(reader.stream->mutex);
        mapped = reader.stream->mapper.map(std::move(*event));
    }
    for (auto& one : mapped)
        co_await ingest(std::move(one), reader.live);
}

rt::Task<void> end_prompt_without_run(LiveSession live, std::optional<std::string> failure)
{
    TurnCompleted end { .status = failure ? TurnStatus::Error : TurnStatus::Success };
    end.finalText = std::move(failure);
    auto event = AgentEvent::mint(live.session_id, PI, next_seq(live.seq), std::nullopt, std::nullopt, std::move(end));
    co_await ingest(std::move(event), live);
}

// The client holds this: it names the client only weakly.
std::function<void()> ender_of(std::weak_ptr<harness::pi::PiClient> client, LiveSession live)
{
    return [client = std::move(client), live = std::move(live)] {
        auto held = client.lock();
        if (!held)
            return;
        std::optional<std::string> failure;
        {
            std::lock_guard lock(held->command_failure->mutex);
            failure = std::exchange(held->command_failure->text, std::nullopt);
        }
        auto now = live;
        now.transport = transport::Pi { .client = std::move(held) };
        // Not awaited: the prompt's delivery holds the session's slot, and
        // the turn's end lets queued prompts go out.
        rt::spawn(end_prompt_without_run(std::move(now), std::move(failure)), "pi prompt without a run");
    };
}

// pi's output ended in the middle of a turn: what it streamed is kept and
// the turn ends with an error, shown and logged, so a restart tells the same.
rt::Task<void> end_open_turn(PiReader const& reader)
{
    auto const& status = reader.live.status;
    bool busy = false;
    std::vector<StreamedBlock> streamed;
    {
        auto looking = co_await status->mutex.lock();
        busy = status->value.busy && !status->value.retired;
        if (busy)
            streamed = std::exchange(status->value.streamed, {});
    }
    if (!busy)
        co_return;
    co_await keep_streamed(reader.live, std::move(streamed));
    auto event = AgentEvent::mint(reader.session_id, PI, next_seq(reader.live.seq), std::nullopt, std::nullopt,
        TurnCompleted { .status = TurnStatus::Error, .finalText = std::string(STOPPED_MID_TURN) });
    std::optional<SessionStatus> changed;
    {
        auto tracking = co_await status->mutex.lock();
        changed = status->value.on_event(event);
    }
    co_await keep_and_show(reader.session_id, PI, reader.live.seq, std::move(event), "[pi turn end log err] ");
    // The index hears of it too, or it keeps the session in progress.
    if (changed)
        co_await publish_status(reader.session_id, *changed);
}

// Left in its slot, a pi that has gone would fail every later prompt; an
// empty slot makes the next prompt start a new one.
rt::Task<void> settle_exited_pi(std::string session_id, SharedStatus status)
{
    auto slot = co_await manager().existing(session_id);
    if (!slot)
        co_return;
    auto guard = co_await (*slot)->mutex.lock();
    if (!(*slot)->session || (*slot)->session->status != status)
        co_return;
    co_await retire_agent((*slot)->session);
}

rt::Task<void> read_pi_stdout(rt::proc::PipeReader out, PiReader reader)
{
    rt::proc::LineReader lines(std::move(out), rt::proc::LineText::Lossy);
    harness::rpc::UnreadableRun unreadable;
    auto const recorded = recorder(reader.session_id);
    bool read_failed = false;
    for (;;) {
        auto line = co_await lines.next();
        if (!line) {
            std::fprintf(stderr, "Failed to read pi stdout: %s\n", line.error().chain().c_str());
            read_failed = true;
            break;
        }
        if (!*line)
            break;
        std::string text = std::move(**line);
        if (text.find_first_not_of(" \t\r\n") == std::string::npos)
            continue;
        trace(reader.session_id, text);
        co_await route_line(reader, unreadable, recorded, std::move(text));
    }
    co_await unreadable.end(recorded);
    reader.client->output_ended();
    if (!read_failed)
        co_await end_open_turn(reader);
    pi_desk::end(reader.session_id, reader.token);
    if (!read_failed)
        co_await settle_exited_pi(reader.session_id, reader.live.status);
}

rt::Task<void> drain_pi_stderr(rt::proc::PipeReader err)
{
    auto drained = co_await harness::read_stderr(HarnessKind::Pi, std::move(err));
    if (!drained)
        std::cerr << "Failed to read pi stderr: " << drained.error().chain() << '\n';
}

std::optional<std::uint64_t> context_window_of(json::Json const& state)
{
    auto const& s = state.get();
    if (!s.is_object() || !s.contains("model") || !s["model"].is_object())
        return std::nullopt;
    auto const& model = s["model"];
    auto it = model.find("contextWindow");
    // Written with a point or an exponent reads as a float: not taken either.
    if (it == model.end() || !it->is_number_integer() || (!it->is_number_unsigned() && it->get<std::int64_t>() < 0))
        return std::nullopt;
    return it->get<std::uint64_t>();
}

} // namespace

std::vector<std::string> pi_args(LaunchRequest const& request, std::string const& session_file)
{
    std::vector<std::string> args { "--mode", "rpc", "--session", session_file };
    if (request.model) {
        args.insert(args.end(), { "--provider", request.model->provider, "--model", request.model->arg });
    }
    if (request.effort) {
        args.push_back("--thinking");
        args.emplace_back(effort::name(*request.effort));
    }
    if (request.permission_mode == ApprovalPolicy::Plan) {
        std::string tools;
        for (auto const& tool : harness::pi::tools_for(request.permission_mode))
            tools += (tools.empty() ? "" : ",") + tool;
        args.insert(args.end(), { "--tools", tools });
    }
    args.push_back("--append-system-prompt");
    args.emplace_back(PI_SYSTEM_PROMPT);
    return args;
}

rt::Task<Result<Session>> launch_pi(LaunchRequest request)
{
    auto file = co_await store::pi_session_file(request.session_id);
    if (!file)
        co_return std::move(file).error();
    auto args = pi_args(request, lossy_utf8(file->native()));
    auto program = co_await agents::binpath::pi();
    auto spawned = spawn_agent(program, std::move(args), request, "pi");
    if (!spawned)
        co_return std::move(spawned).error();

    auto client = std::make_shared<harness::pi::PiClient>(std::move(spawned->in));
    auto start = co_await first_seq(request.is_new_session, request.session_id);
    if (!start) {
        client->close();
        co_await kill_and_reap(spawned->child);
        co_return std::move(start).error();
    }
    auto seq = std::make_shared<std::atomic<std::uint64_t>>(*start);
    auto status = new_status();
    auto queue = new_queue();
    auto pending = std::make_shared<harness::PendingTable>();

    auto stream = std::make_shared<pi_desk::Stream>(
        harness::pi::mapper::Mapper(request.session_id, seq, client->context_window));
    auto live = LiveSession { .harness = PI, .session_id = request.session_id, .work_dir = request.work_dir,
        .status = status, .queue = queue, .seq = seq, .transport = transport::Pi { .client = client } };
    auto token = pi_desk::open(request.session_id, client, pending, seq, stream, live, spawned->child.handle());
    client->started_nothing = ender_of(client, LiveSession { .harness = PI, .session_id = request.session_id,
        .work_dir = request.work_dir, .status = status, .queue = queue, .seq = seq, .transport = transport::Pi {} });
    PiReader reader {
        .session_id = request.session_id,
        .client = client,
        .pending = pending,
        .stream = stream,
        .token = token,
        .live = std::move(live),
    };
    // The reader runs before the handshake: it is what hands get_state's
    // answer to the client.
    rt::spawn(read_pi_stdout(std::move(spawned->out), std::move(reader)), "pi stdout");
    rt::spawn(drain_pi_stderr(std::move(spawned->err)), "pi stderr");

    // Its first answer comes within what the send left of the bound Accounts
    // gives it (answer_left), or it is said never to answer, in Accounts'
    // words, with all it started gone.
    auto state = co_await client->request_within("get_state", std::nullopt, answer_left(request));
    if (!state && state.error().kind() == FailKind::Timeout) {
        client->close();
        co_await kill_and_reap(spawned->child);
        co_return Fail(agents::unanswered(PI));
    }
    if (!state) {
        auto exited = spawned->child.try_wait();
        // pi's output closes a moment before its exit is visible; a pi that
        // went away (not one that timed out) gets that moment.
        if (exited && !*exited && state.error().kind() != FailKind::Timeout) {
            auto status = co_await rt::timeout(EXIT_SETTLE, spawned->child.wait());
            if (status && *status)
                exited = std::optional<rt::proc::ExitStatus>(**status);
        }
        co_await harness::pi::shutdown(client, spawned->child);
        if (exited && *exited)
            co_return std::move(state).error().context("pi exited during the handshake (" + (*exited)->text() + ")");
        co_return std::move(state).error().context("pi did not answer the handshake");
    }
    if (auto window = context_window_of(*state))
        client->context_window->store(*window);

    co_return Session {
        .id = request.session_id,
        .child = std::move(spawned->child),
        .transport = transport::Pi { .client = client },
        .model = request.model ? request.model->id.text : std::string(),
        .seq = seq,
        .status = status,
        .pending = pending,
        .queue = queue,
        .harness = HarnessKind::Pi,
        .fast = false,
        .permission_mode = request.permission_mode,
        .effort = request.effort,
        .work_dir = request.work_dir,
    };
}

} // namespace tolk::session
