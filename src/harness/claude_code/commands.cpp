#include "harness/claude_code/commands.h"

#include "base/redact.h"
#include "harness/claude_code/control.h"
#include "rt/child.h"

#include <array>

namespace tolk::harness::claude_code::commands {

ProbeCache<std::vector<SlashCommand>> CACHE { ProbeCache<std::vector<SlashCommand>>::FOREVER };

namespace {

// The application offers these itself (fast mode, a new conversation, the
// model picker, titles); the agent's own versions would fight with them.
constexpr std::array<std::string_view, 4> HANDLED_HERE = { "fast", "clear", "model", "rename" };
// These act only in claude's own terminal: sent from here they print its
// usage, change nothing, or write heap snapshots into the home folder
// ("agents" only answers that its wizard has been removed).
constexpr std::array<std::string_view, 6> TERMINAL_ONLY = { "heapdump", "color", "config", "doctor", "focus", "agents" };
// Names claude keeps for itself ("__remote-workflow" runs only in a remote session).
constexpr std::string_view INTERNAL_PREFIX = "__";

json::Value const* string_member(json::Value const& object, std::string_view key)
{
    auto const* v = object.find(key);
    return v && v->is_string() ? v : nullptr;
}

} // namespace

std::string first_sentence(std::string_view text)
{
    auto at = text.find(". ");
    if (at == std::string_view::npos)
        return std::string(text);
    return std::string(text.substr(0, at + 1));
}

std::optional<Answer> response_to(std::string_view line, std::string_view request_id)
{
    auto doc = json::parse(line);
    if (!doc)
        return std::nullopt;
    auto const& root = doc->root();
    if (!root.is_object())
        return std::nullopt;
    auto const* type = string_member(root, "type");
    auto const* response = root.find("response");
    if (!type || type->as_string() != "control_response" || !response || !response->is_object())
        return std::nullopt;
    auto const* id = string_member(*response, "request_id");
    if (!id || id->as_string() != request_id)
        return std::nullopt;
    auto const* subtype = string_member(*response, "subtype");
    if (subtype && subtype->as_string() == "success") {
        // The payload lives in the document's arena, which moves with it.
        if (auto const* payload = response->find("response"))
            return Answer { .doc = std::move(*doc), .payload = payload };
        return Answer { .refused = "it answered without the reply's body" };
    }
    auto const* error = string_member(*response, "error");
    if (error && !error->as_string().empty())
        return Answer { .refused = redact_secrets(error->as_string()) };
    return Answer { .refused = "it answered with an error and no words of why" };
}

std::vector<SlashCommand> supported(std::vector<SlashCommand> commands)
{
    std::erase_if(commands, [](SlashCommand const& c) {
        if (c.name.starts_with(INTERNAL_PREFIX))
            return true;
        for (auto name : HANDLED_HERE)
            if (c.name == name)
                return true;
        for (auto name : TERMINAL_ONLY)
            if (c.name == name)
                return true;
        return false;
    });
    return commands;
}

rt::Task<Result<std::vector<SlashCommand>>> probe(std::filesystem::path program, std::string cwd,
    std::optional<std::string> path_env)
{
    rt::proc::Options options;
    options.program = program.string();
    options.args = { "-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose" };
    options.cwd = cwd;
    if (path_env)
        options.env_set.emplace_back("PATH", *path_env);
    options.stdin_mode = rt::proc::Stdio::Pipe;
    options.stdout_mode = rt::proc::Stdio::Pipe;
    options.stderr_mode = rt::proc::Stdio::Null;
    // Whatever ends the probe (answer, failure, the caller's time limit)
    // drops the child, which kills it.
    options.kill_on_drop = rt::proc::KillOnDrop::Yes;
    // ... and with it whatever it started in its group.
    options.group = rt::proc::ProcessGroup::Own;
    auto child = rt::proc::spawn(options);
    if (!child)
        co_return std::move(child).error().context("couldn't start claude to list its commands");
    auto input = child->take_stdin();
    if (!input)
        co_return Fail("failed to take stdin");
    auto output = child->take_stdout();
    if (!output)
        co_return Fail("failed to take stdout");

    auto request = control::ControlLine::make(control::Initialize {});
    auto written = co_await input->write_all(request.text() + "\n");
    if (!written)
        co_return std::move(written).error();

    // stdin stays open until the answer: claude in -p mode ends at EOF.
    // Lossy: a line that is not UTF-8 before the answer once failed the probe.
    rt::proc::LineReader lines(std::move(*output), rt::proc::LineText::Lossy);
    for (;;) {
        auto line = co_await lines.next();
        if (!line)
            co_return std::move(line).error();
        if (!*line)
            co_return Fail("the CLI closed without answering the initialize request");
        auto answer = response_to(**line, request.request_id);
        if (!answer)
            continue;
        if (!answer->payload)
            co_return Fail(std::move(answer->refused)).context("the CLI refused the initialize request");
        if (!answer->payload->is_object())
            co_return Fail("invalid type: " + json::describe(*answer->payload) + ", expected struct InitializeResponse")
                .context("the CLI's initialize reply had an unfamiliar shape");
        auto read = json::decode_value<InitializeResponse>(*answer->payload);
        if (!read)
            co_return std::move(read).error().context("the CLI's initialize reply had an unfamiliar shape");
        co_return supported(std::move(read->commands));
    }
}

} // namespace tolk::harness::claude_code::commands
