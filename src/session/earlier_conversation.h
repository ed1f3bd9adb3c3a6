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

// The prompts and top-level answers the log holds, as "User:" and
// "Assistant:" paragraphs, leaving out its last `skip_prompts` prompts
// (the ones the new conversation is to answer); empty when there are none.
rt::Task<std::string> earlier_conversation(std::string session_id, std::size_t skip_prompts);

// The text handed to the agent: the earlier conversation before the prompt.
std::string with_earlier_conversation(std::string_view earlier, std::string_view prompt);

// The notice the user gets: the agent lost its earlier context.
std::string lost_conversation_notice(Harness harness, bool handed);

} // namespace tolk::session
