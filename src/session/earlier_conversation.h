#pragma once
// An agent that lost its own record of a session's conversation (Claude
// Code sweeps transcripts after a month, Codex's rollouts can go) starts a
// new one; the session's log still holds the old one, which goes to the
// agent as context with the first prompt of the new one.
#include "events/harness.h"
#include "rt/async.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace tolk::session {

// Of the log's conversation, this many characters at most, the newest.
constexpr std::size_t EARLIER_CONVERSATION_LIMIT = 40000;

// The prompts and top-level answers the log holds since its last /clear,
// as "User:" and "Assistant:" paragraphs, leaving out its last
// `skip_prompts` prompts (the ones the new conversation is to answer);
// empty when there are none. Whatever a message holds stays its own: its
// text is escaped as XML text and its lines after the first are indented,
// so none closes the block or reads as another speaker's line. A message
// longer than the limit keeps its newest part, marked as cut.
rt::Task<std::string> earlier_conversation(std::string session_id, std::size_t skip_prompts);

// The text handed to the agent: the earlier conversation before the prompt.
std::string with_earlier_conversation(std::string_view earlier, std::string_view prompt);

// True when `prompt` is a slash command ("/rename x"), which the agent runs
// itself only when it comes as typed; "/etc/hosts is empty" is none.
bool is_slash_command(std::string_view prompt);

// The prompt as it goes to the agent while `earlier` waits to be handed:
// a slash command as typed (a /clear also drops what waits, as the user
// cleared it), any other prompt with the earlier conversation, which is
// then handed and emptied.
std::string hand_over(std::string& earlier, std::string_view prompt);

// The notice the user gets: the agent lost its earlier context.
std::string lost_conversation_notice(Harness harness, bool handed);

} // namespace tolk::session
