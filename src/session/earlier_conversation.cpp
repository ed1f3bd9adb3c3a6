#include "session/earlier_conversation.h"

#include "session/harness_text.h"
#include "store/session_log.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <utility>

namespace tolk::session {

namespace {

struct Said {
    bool user;
    std::string text;
};

std::string_view trimmed(std::string_view s)
{
    auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos)
        return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// The command's name, without its "/": empty when `prompt` is no command.
std::string_view command_name(std::string_view prompt)
{
    prompt = trimmed(prompt);
    if (prompt.size() < 2 || prompt[0] != '/')
        return {};
    auto end = prompt.find_first_of(" \t\r\n", 1);
    auto name = prompt.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
    bool word = std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == ':';
    });
    return word ? name : std::string_view {};
}

bool clears(std::string_view prompt) { return command_name(prompt) == "clear"; }

// Every line break a reader may take for one (CR LF, CR, NEL, U+2028,
// U+2029) as "\n", which the block then indents.
std::string one_line_end(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else if (text.substr(i, 2) == "\xC2\x85") {
            out += '\n';
            ++i;
        } else if (text.substr(i, 3) == "\xE2\x80\xA8" || text.substr(i, 3) == "\xE2\x80\xA9") {
            out += '\n';
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Blocking.
std::deque<Said> read_said(std::filesystem::path const& log)
{
    std::deque<Said> said;
    (void)store::for_each_log_event(log, [&](AgentEvent& event) -> Result<void> {
        if (event.subagent)
            return {};
        if (auto* m = std::get_if<UserMessage>(&event.payload); m && clears(m->text))
            said.clear(); // what the user cleared stays cleared
        else if (m && !trimmed(m->text).empty())
            said.push_back({ true, one_line_end(trimmed(m->text)) });
        else if (auto* a = std::get_if<AssistantText>(&event.payload); a && !trimmed(a->text).empty())
            said.push_back({ false, one_line_end(trimmed(a->text)) });
        return {};
    });
    return said;
}

// What one byte of a message costs in the block: escaped as XML text, and a
// line end followed by the indent of the next line.
constexpr std::string_view INDENT = "  ";
std::size_t cost(char c)
{
    switch (c) {
    case '&':
        return 5;
    case '<':
    case '>':
        return 4;
    case '\n':
        return 1 + INDENT.size();
    default:
        return 1;
    }
}

void append_escaped(std::string& out, std::string_view text)
{
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '\n':
            out += '\n';
            out += INDENT;
            break;
        default:
            out += c;
        }
    }
}

std::string_view speaker(Said const& s) { return s.user ? "User: " : "Assistant: "; }

std::string paragraph(Said const& s)
{
    std::string out(speaker(s));
    append_escaped(out, s.text);
    return out;
}

std::size_t paragraph_size(Said const& s)
{
    std::size_t size = speaker(s).size();
    for (char c : s.text)
        size += cost(c);
    return size;
}

constexpr std::string_view OLDER_LEFT_OUT = "[older messages left out]";
constexpr std::string_view START_LEFT_OUT = "[its start left out] ";
// A message cut to fit keeps at least this much, else it is left out whole:
// a few words of its end tell the agent nothing.
constexpr std::size_t SHORTEST_CUT = 200;

// The newest part of `s` whose paragraph takes at most `room`, starting on
// a whole character; none when less than SHORTEST_CUT would be left.
std::optional<std::string> newest_part(Said const& s, std::size_t room)
{
    std::size_t fixed = speaker(s).size() + START_LEFT_OUT.size();
    if (room < fixed + SHORTEST_CUT)
        return std::nullopt;
    room -= fixed;
    std::size_t start = s.text.size();
    for (std::size_t used = 0; start > 0 && used + cost(s.text[start - 1]) <= room; --start)
        used += cost(s.text[start - 1]);
    while (start < s.text.size() && (static_cast<unsigned char>(s.text[start]) & 0xC0) == 0x80)
        ++start;
    std::string out(speaker(s));
    out += START_LEFT_OUT;
    append_escaped(out, trimmed(std::string_view(s.text).substr(start)));
    return out;
}

} // namespace

rt::Task<std::string> earlier_conversation(std::string session_id, std::size_t skip_prompts)
{
    auto log = co_await store::get_session_path(session_id);
    if (!log)
        co_return std::string();
    auto path = *log;
    auto said = co_await rt::run_blocking([&] { return read_said(path); });
    for (; skip_prompts > 0 && !said.empty(); said.pop_back())
        if (said.back().user)
            --skip_prompts;
    // The newest part within the limit, whole paragraphs but for the one
    // where the limit falls; room is kept for the line saying older ones are out.
    std::deque<std::string> kept;
    std::size_t room = EARLIER_CONVERSATION_LIMIT - OLDER_LEFT_OUT.size() - 2;
    std::size_t taken = 0;
    for (auto it = said.rbegin(); it != said.rend(); ++it) {
        std::size_t gap = kept.empty() ? 0 : 2;
        if (std::size_t size = paragraph_size(*it); size + gap <= room) {
            room -= size + gap;
            kept.push_front(paragraph(*it));
            ++taken;
            continue;
        }
        if (room >= gap)
            if (auto part = newest_part(*it, room - gap)) {
                kept.push_front(std::move(*part));
                ++taken;
            }
        break;
    }
    std::string text = taken < said.size() && !kept.empty() ? std::string(OLDER_LEFT_OUT) + "\n\n" : "";
    for (auto const& p : kept)
        text += p + "\n\n";
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    co_return text;
}

bool is_slash_command(std::string_view prompt) { return !command_name(prompt).empty(); }

std::string hand_over(std::string& earlier, std::string_view prompt)
{
    if (is_slash_command(prompt)) {
        if (clears(prompt))
            earlier.clear();
        return std::string(prompt);
    }
    return with_earlier_conversation(std::exchange(earlier, {}), prompt);
}

std::string with_earlier_conversation(std::string_view earlier, std::string_view prompt)
{
    if (earlier.empty())
        return std::string(prompt);
    return "This conversation goes on from an earlier one that you no longer have a record of. Here it is as the "
           "user saw it, for context:\n\n<earlier-conversation>\n"
        + std::string(earlier) + "\n</earlier-conversation>\n\n" + std::string(prompt);
}

std::string lost_conversation_notice(Harness harness, bool handed)
{
    std::string why = harness.kind() == HarnessKind::ClaudeCode ? " (it removes old transcripts)"
        : harness.kind() == HarnessKind::Codex                  ? " (its rollout files are gone)"
                                                                : "";
    std::string text = label(harness) + " no longer has this session's earlier conversation" + why
        + ", so it goes on in a new one without that context.";
    if (handed)
        text += " Tolk handed it the earlier messages with the prompt.";
    return text;
}

} // namespace tolk::session
