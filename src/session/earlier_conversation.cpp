#include "session/earlier_conversation.h"

#include "session/harness_text.h"
#include "store/session_log.h"

#include <deque>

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

// Blocking.
std::deque<Said> read_said(std::filesystem::path const& log)
{
    std::deque<Said> said;
    (void)store::for_each_log_event(log, [&](AgentEvent& event) -> Result<void> {
        if (event.subagent)
            return {};
        if (auto* m = std::get_if<UserMessage>(&event.payload); m && !trimmed(m->text).empty())
            said.push_back({ true, std::string(trimmed(m->text)) });
        else if (auto* a = std::get_if<AssistantText>(&event.payload); a && !trimmed(a->text).empty())
            said.push_back({ false, std::string(trimmed(a->text)) });
        return {};
    });
    return said;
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
    // The newest part, whole paragraphs, within the limit.
    std::deque<std::string> kept;
    std::size_t size = 0;
    bool cut = false;
    for (auto it = said.rbegin(); it != said.rend(); ++it) {
        std::string paragraph = (it->user ? "User: " : "Assistant: ") + it->text;
        if (size + paragraph.size() + 2 > EARLIER_CONVERSATION_LIMIT) {
            cut = true;
            break;
        }
        size += paragraph.size() + 2;
        kept.push_front(std::move(paragraph));
    }
    std::string text = cut && !kept.empty() ? "[older messages left out]\n\n" : "";
    for (auto const& paragraph : kept)
        text += paragraph + "\n\n";
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    co_return text;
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
