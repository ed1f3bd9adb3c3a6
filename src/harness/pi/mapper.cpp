/*
 * Translates pi's parsed events into numbered agent events for one session. Streaming updates
 * become block deltas, the finished message yields the full texts, and the end of the run yields
 * the turn's completion with the outcome and usage kept from the last messages. The state between
 * calls is the current message id, the text streamed per block, tool calls still lacking an id,
 * and flags for compaction and for how pi signals the end. Events must therefore be passed in the
 * order pi wrote them, and cut must be called between them when a steering prompt splits a
 * message.
 */
#include "harness/pi/mapper.h"

#include "base/ids.h"
#include "json/nlohmann.h"

#include <algorithm>
#include <cctype>

namespace tolk::harness::pi::mapper {

namespace {

namespace pe = parser::event;
namespace pu = parser::update;

// Inherits the call operators of several lambdas, so std::visit picks the handler by the
// alternative's type.
template<class... F>
struct overloaded : F... {
    using F::operator()...;
};
template<class... F>
overloaded(F...) -> overloaded<F...>;

// Searched for in lowercased text, so it must itself be all lowercase.
constexpr std::string_view AUTH_FAILURE = "oauth refresh failed";
constexpr std::string_view NO_EXTENSION_TEXT = "the extension failed";

std::string lower(std::string text)
{
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which
    // bytes beyond ASCII can be in a plain char.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// An empty string counts as blank too, since all_of holds for an empty range.
bool blank(std::string const& text)
{
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
}

::tolk::Usage common_usage(parser::Usage const& u)
{
    return ::tolk::Usage {
        .inputTokens = u.input,
        .outputTokens = u.output,
        .cachedInputTokens = u.cacheRead,
        .cacheWriteTokens = u.cacheWrite,
        .reasoningTokens = u.reasoning,
        .totalTokens = u.totalTokens,
    };
}

// An empty string is treated like a missing one, so an id of "" counts as no id yet.
std::optional<std::string> string_member(nlohmann::json const& object, char const* key)
{
    if (!object.is_object())
        return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string() || it->get_ref<std::string const&>().empty())
        return std::nullopt;
    return it->get<std::string>();
}

// The tool call block at `index` of a partial message pi sent along.
nlohmann::json const* partial_block(json::Json const& partial, std::uint32_t index)
{
    auto const& p = partial.get();
    if (!p.is_object() || !p.contains("content") || !p["content"].is_array() || index >= p["content"].size())
        return nullptr;
    // Points into the partial message, so it is valid only as long as that message is alive and
    // unchanged.
    return &p["content"][index];
}

} // namespace

std::string user_text(json::Json const& content)
{
    auto const& c = content.get();
    if (c.is_string())
        return c.get<std::string>();
    std::string text;
    for (auto const& part : flatten_content(content)) {
        // The newline depends on text gathered so far, so leading empty parts leave no blank line:
        // "" and "a" give "a", where result_text would give a newline and then "a".
        if (!text.empty())
            text += "\n";
        text += part;
    }
    return text;
}

std::string extension_error_text(parser::event::ExtensionError const& error)
{
    std::string text = error.error ? *error.error : std::string(NO_EXTENSION_TEXT);
    if (error.extensionPath)
        text = *error.extensionPath + ": " + text;
    return text;
}

// Parts without a string "text", such as images, are skipped, and content that is not an array
// gives an empty list.
std::vector<std::string> flatten_content(json::Json const& content)
{
    std::vector<std::string> out;
    auto const& array = content.get();
    if (!array.is_array())
        return out;
    for (auto const& element : array)
        if (element.is_object() && element.contains("text") && element["text"].is_string())
            out.push_back(element["text"].get<std::string>());
    return out;
}

// Names are matched exactly and with case, so "Bash" falls through to Other just as an extension's
// own tool does.
ToolType tool_type(std::string_view name)
{
    struct Row {
        std::string_view name;
        ToolType type;
    };
    constexpr Row ROWS[] = {
        { "bash", ToolType::Shell }, { "shell", ToolType::Shell }, { "powershell", ToolType::Shell },
        { "read", ToolType::FileRead }, { "cat", ToolType::FileRead }, { "edit", ToolType::FileEdit },
        { "write", ToolType::FileEdit }, { "apply_patch", ToolType::FileEdit }, { "glob", ToolType::Search },
        { "grep", ToolType::Search }, { "find", ToolType::Search }, { "ls", ToolType::Search },
        { "web_fetch", ToolType::Web }, { "web_search", ToolType::Web },
    };
    for (auto const& row : ROWS)
        if (row.name == name)
            return row.type;
    return ToolType::Other;
}

// A content array wins even when it holds no text, and then the result is empty. Otherwise a plain
// string is used as it is, and another shape is given as its JSON text so that nothing is lost.
std::string result_text(json::Json const& result)
{
    auto const& r = result.get();
    if (r.is_object() && r.contains("content") && r["content"].is_array()) {
        std::string text;
        bool first = true;
        for (auto const& piece : flatten_content(json::Json(r["content"]))) {
            if (!first)
                text += '\n';
            text += piece;
            first = false;
        }
        return text;
    }
    if (r.is_string())
        return r.get<std::string>();
    return result.dump();
}

Mapper::Mapper(std::string session_id, SeqCounter counter, WindowCell context_window)
    : session_id(std::move(session_id))
    , counter(std::move(counter))
    , context_window(std::move(context_window))
{
}

AgentEvent Mapper::mint(AgentEventPayload payload)
{
    // Takes the next sequence number at the moment of the call, so events have to be minted in the
    // order in which they are returned.
    return AgentEvent::mint(session_id, Harness(HarnessKind::Pi), counter->fetch_add(1), std::nullopt, std::nullopt,
        std::move(payload));
}

std::vector<AgentEvent> Mapper::end_turn()
{
    // Outcome and usage are moved out, so a second end without a new message in between cannot
    // report them again.
    auto taken_outcome = std::exchange(outcome, std::nullopt);
    auto taken_usage = std::exchange(usage, std::nullopt);
    // Only the stop reason "error" fails the turn. Another reason is passed on with a success
    // status, and a turn with no assistant message succeeds without a reason.
    bool failed = taken_outcome && taken_outcome->stop_reason == "error";
    TurnCompleted done;
    done.status = failed ? TurnStatus::Error : TurnStatus::Success;
    if (taken_outcome)
        done.stopReason = taken_outcome->stop_reason;
    if (failed)
        done.finalText = taken_outcome->error_message;
    // Checked only on a failed turn that has a message; the text is lowercased first, so pi's
    // capitals do not matter.
    done.authFailed = failed && taken_outcome->error_message
        && lower(*taken_outcome->error_message).find(AUTH_FAILURE) != std::string::npos;
    if (taken_usage) {
        auto window = context_window->load();
        auto total = taken_usage->totalTokens.value_or(0);
        // After a compaction the last usage still describes the longer context, so no fill level
        // is given until a newer message brings fresh counts. A failed turn, a total of 0 and an
        // unknown window of 0 are left out as well. With a total of 50000 and a window of 200000,
        // both numbers are reported as they are.
        if (!compacted && !failed && total > 0 && window > 0)
            taken_usage->contextWindow = ContextWindow { .usedTokens = total, .maxTokens = window };
        done.usage = std::move(taken_usage);
    }
    std::vector<AgentEvent> out;
    out.push_back(mint(std::move(done)));
    return out;
}

std::vector<AgentEvent> Mapper::map_update(parser::AssistantEvent update)
{
    std::vector<AgentEvent> out;
    // Blocks are addressed by message id and index, so updates that arrive before an assistant
    // message has started have nothing to attach to and are dropped.
    if (!message_id)
        return out;
    auto ref = [&](std::uint32_t index) { return BlockRef { .messageId = *message_id, .index = index }; };
    auto delta = [&](DeltaEvent d) { out.push_back(mint(Delta { .delta = std::move(d) })); };
    // Opens a tool call block and then replays the argument pieces that were held back, so a late
    // start reads like an ordinary stream.
    auto start_call = [&](std::uint32_t index, std::string id, std::string name, std::vector<std::string> pieces) {
        delta(BlockStart { .block = ref(index), .blockType = block::ToolUse { .id = std::move(id), .name = std::move(name) } });
        for (auto& piece : pieces)
            delta(InputDelta { .block = ref(index), .partialJson = std::move(piece) });
    };
    std::visit(overloaded {
                   [&](pu::TextStart const& u) {
                       // Replaces the whole entry, so text left at this index by an earlier block
                       // is not carried over.
                       streamed[u.contentIndex] = Streamed { .thinking = false, .open = true };
                       delta(BlockStart { .block = ref(u.contentIndex), .blockType = block::Text {} });
                   },
                   [&](pu::ThinkingStart const& u) {
                       streamed[u.contentIndex] = Streamed { .thinking = true, .open = true };
                       delta(BlockStart { .block = ref(u.contentIndex), .blockType = block::Thinking {} });
                   },
                   [&](pu::ToolcallStart& u) {
                       auto const* partial = partial_block(u.partial, u.contentIndex);
                       // The update's own id comes first, then the one in the partial message's
                       // block at the same index.
                       auto id = u.id ? u.id : partial ? string_member(*partial, "id") : std::nullopt;
                       auto name = u.toolName ? u.toolName : partial ? string_member(*partial, "name") : std::nullopt;
                       if (!id) {
                           // A block cannot be opened without its call id. The name is kept and
                           // later pieces are gathered here until toolcall end supplies the id.
                           held_calls[u.contentIndex] = HeldCall { .name = std::move(name) };
                           return;
                       }
                       start_call(u.contentIndex, std::move(*id), name.value_or(""), {});
                   },
                   [&](pu::TextDelta& u) {
                       // Kept besides being sent on, because cut has to record the words streamed
                       // so far. The entry is created here if no start was seen.
                       streamed[u.contentIndex].text += u.delta;
                       delta(TextDelta { .block = ref(u.contentIndex), .text = std::move(u.delta) });
                   },
                   [&](pu::ThinkingDelta& u) {
                       auto& block = streamed[u.contentIndex];
                       // Set again in case no start came: a newly created entry would otherwise be
                       // recorded by cut as assistant text.
                       block.thinking = true;
                       block.text += u.delta;
                       delta(TextDelta { .block = ref(u.contentIndex), .text = std::move(u.delta) });
                   },
                   [&](pu::ToolcallDelta& u) {
                       if (auto held = held_calls.find(u.contentIndex); held != held_calls.end()) {
                           // Sending the piece now would refer to a block that was never started.
                           held->second.pieces.push_back(std::move(u.delta));
                           return;
                       }
                       delta(InputDelta { .block = ref(u.contentIndex), .partialJson = std::move(u.delta) });
                   },
                   [&](pu::TextEnd const& u) {
                       // A closed block must not be started again by cut under the new message id.
                       streamed[u.contentIndex].open = false;
                       delta(BlockStop { .block = ref(u.contentIndex) });
                   },
                   [&](pu::ThinkingEnd const& u) {
                       streamed[u.contentIndex].open = false;
                       delta(BlockStop { .block = ref(u.contentIndex) });
                   },
                   [&](pu::ToolcallEnd const& u) {
                       // A held call is sent in one go. With no id at the start, pieces "{" and
                       // "}", and an id in the finished call, this gives a block start, two input
                       // deltas and the stop below.
                       if (auto held = held_calls.find(u.contentIndex); held != held_calls.end()) {
                           auto id = string_member(u.toolCall.get(), "id");
                           auto name = held->second.name ? held->second.name : string_member(u.toolCall.get(), "name");
                           // Taken out before the erase, which destroys the entry the iterator
                           // refers to.
                           auto pieces = std::move(held->second.pieces);
                           held_calls.erase(held);
                           // Never named: the call still shows through its tool execution lines.
                           if (!id)
                               return;
                           start_call(u.contentIndex, std::move(*id), name.value_or(""), std::move(pieces));
                       }
                       delta(BlockStop { .block = ref(u.contentIndex) });
                   },
                   [&](pu::Unknown const&) {},
               },
        update);
    return out;
}

std::vector<AgentEvent> Mapper::map_message_end(parser::PiMessage const& message)
{
    std::vector<AgentEvent> out;
    auto const* assistant = std::get_if<parser::message::Assistant>(&message);
    if (!assistant)
        return out;
    // Overwritten by each assistant message, so the last one before the end decides the turn's
    // status.
    outcome = Outcome { .stop_reason = assistant->stopReason, .error_message = assistant->errorMessage };
    if (assistant->usage) {
        // These counts were taken after any earlier compaction, so they describe the current
        // context again.
        compacted = false;
        usage = common_usage(*assistant->usage);
    }
    // Emptied once the message is complete, so a cut that comes afterwards does not record its
    // text a second time.
    auto cut = std::exchange(streamed, {});
    // What a steer recorded already is left out; a text that no longer
    // begins with it is given whole.
    auto rest = [&](std::uint32_t index, std::string const& text) -> std::optional<std::string> {
        auto it = cut.find(index);
        // Without a cut nothing was recorded, and the finished text is given in full.
        if (it == cut.end() || it->second.recorded == 0)
            return text;
        // If the block streamed "Hello world" and a cut recorded 6 characters, the prefix is
        // "Hello " and only "world" is returned.
        auto const& before = it->second.text.substr(0, it->second.recorded);
        if (!text.starts_with(before))
            return text;
        // The cut already recorded everything, so no event is made rather than an empty one.
        if (text.size() == before.size())
            return std::nullopt;
        return text.substr(before.size());
    };
    std::uint32_t index = 0;
    for (auto const& block : assistant->content) {
        std::optional<BlockRef> ref;
        // Without a message start there is no id, yet the text is still recorded, only without a
        // block reference.
        if (message_id)
            ref = BlockRef { .messageId = *message_id, .index = index };
        std::visit(overloaded {
                       [&](parser::block::Text const& b) {
                           if (auto text = rest(index, b.text))
                               out.push_back(mint(AssistantText { .block = ref, .text = std::move(*text) }));
                       },
                       [&](parser::block::Thinking const& b) {
                           if (auto text = rest(index, b.thinking))
                               out.push_back(mint(Reasoning { .block = ref, .text = std::move(*text), .encrypted = false }));
                       },
                       [&](parser::block::ToolCall const&) {},
                       [&](parser::block::Unknown const&) {},
                   },
            block);
        // Advances for tool calls and unknown blocks too, because the streamed entries are keyed
        // by position in the whole content.
        ++index;
    }
    return out;
}

// Records what the running message has streamed so far, so that a steering prompt can be placed
// after it, and moves the rest of the message to a new id. map_message_end later leaves out the
// part recorded here.
std::vector<AgentEvent> Mapper::cut()
{
    std::vector<AgentEvent> out;
    if (!message_id)
        return out;
    for (auto& [index, block] : streamed) {
        if (block.text.size() == block.recorded)
            continue;
        BlockRef ref { .messageId = *message_id, .index = index };
        // Only the part since the previous cut: with 11 characters streamed and 6 recorded, the
        // last 5 are given.
        auto text = block.text.substr(block.recorded);
        // Advanced to the full length, so neither a second cut nor the message's end repeats this
        // text.
        block.recorded = block.text.size();
        if (block.thinking)
            out.push_back(mint(Reasoning { .block = ref, .text = std::move(text), .encrypted = false }));
        else
            out.push_back(mint(AssistantText { .block = ref, .text = std::move(text) }));
    }
    // With nothing new recorded the message keeps its id, and its open blocks continue
    // undisturbed.
    if (out.empty())
        return out;
    // The recorded text ends the page's preview of its block; what follows
    // is a block of its own, drawn under the steered prompt.
    message_id = uuid_v7();
    // Blocks still streaming are started again under the new id at their old index, since their
    // next deltas will carry that id. The gathered text stays, because the message's end compares
    // against it.
    for (auto const& [index, block] : streamed) {
        if (!block.open)
            continue;
        BlockRef ref { .messageId = *message_id, .index = index };
        BlockType type = block.thinking ? BlockType { block::Thinking {} } : BlockType { block::Text {} };
        out.push_back(mint(Delta { .delta = BlockStart { .block = ref, .blockType = std::move(type) } }));
    }
    return out;
}

// Takes the event by value so that handlers can move strings and JSON out of it. Kinds without a
// handler of their own reach the generic one at the end and give no events.
std::vector<AgentEvent> Mapper::map(parser::PiEvent event)
{
    std::vector<AgentEvent> none;
    return std::visit(overloaded {
                          [&](pe::AgentStart const&) {
                              // Leftovers of a run that never reached its end must not colour this
                              // one. The compaction flag is kept, as it concerns the context and
                              // not the run.
                              outcome.reset();
                              usage.reset();
                              held_calls.clear();
                              ended_at_end = false;
                              std::vector<AgentEvent> out;
                              out.push_back(mint(TurnStarted {}));
                              return out;
                          },
                          [&](pe::AgentEnd const&) {
                              // Until a settled event has been seen, the agent's end closes the
                              // turn, since a settled event may never come. Once one has been
                              // seen, the end is silent and the settled event closes the turn
                              // instead.
                              if (settles)
                                  return none;
                              ended_at_end = true;
                              return end_turn();
                          },
                          [&](pe::AgentSettled const&) {
                              settles = true;
                              // In the first run both events arrive: the end has already completed
                              // the turn, so this one only notes that pi settles. In the next run
                              // the end gives nothing and the completion is made here, so each run
                              // completes once.
                              if (std::exchange(ended_at_end, false))
                                  return none;
                              return end_turn();
                          },
                          [&](pe::MessageStart const& e) {
                              // User and tool result messages also start and end; only an
                              // assistant's may renew the id and clear the streamed state.
                              if (std::holds_alternative<parser::message::Assistant>(e.message)) {
                                  message_id = uuid_v7();
                                  held_calls.clear();
                                  streamed.clear();
                              }
                              return none;
                          },
                          [&](pe::MessageUpdate& e) { return map_update(std::move(e.assistantMessageEvent)); },
                          [&](pe::MessageEnd const& e) { return map_message_end(e.message); },
                          [&](pe::ToolExecutionStart& e) {
                              std::vector<AgentEvent> out;
                              // Worked out before the name is moved into the event below.
                              auto type = tool_type(e.toolName);
                              // Arguments that are not an object are replaced by an empty one, so
                              // the input is an object in every case.
                              json::Json input = e.args.get().is_object() ? std::move(e.args) : json::Json::object();
                              out.push_back(mint(ToolCallStarted { .callId = std::move(e.toolCallId),
                                  .name = std::move(e.toolName), .toolType = type, .input = std::move(input) }));
                              return out;
                          },
                          [&](pe::ToolExecutionEnd& e) {
                              std::vector<AgentEvent> out;
                              // The text is read before the result is moved into the structured
                              // field.
                              ToolResult result { .text = result_text(e.result), .isError = e.isError };
                              if (!e.result.get().is_null())
                                  result.structured = std::move(e.result);
                              out.push_back(mint(ToolCallCompleted { .callId = std::move(e.toolCallId), .result = std::move(result) }));
                              return out;
                          },
                          [&](pe::CompactionStart const&) {
                              std::vector<AgentEvent> out;
                              out.push_back(mint(ContextCompactionStarted {}));
                              return out;
                          },
                          [&](pe::CompactionEnd const& e) {
                              ContextCompacted done { .trigger = e.reason };
                              // Only a compaction that gave a result and was not aborted makes the
                              // last usage outdated. A failed one still gets its completion event,
                              // so the one that announced its start is not left open, but without
                              // token counts.
                              compacted = e.result && !e.aborted;
                              if (compacted) {
                                  done.preTokens = e.result->tokensBefore;
                                  done.postTokens = e.result->estimatedTokensAfter;
                              }
                              std::vector<AgentEvent> out;
                              out.push_back(mint(std::move(done)));
                              return out;
                          },
                          [&](pe::AutoRetryStart const& e) {
                              // Counts that pi leaves out are shown as attempt 1 of 1.
                              ApiRetry retry { .attempt = e.attempt.value_or(1), .maxRetries = e.maxAttempts.value_or(1) };
                              if (e.errorMessage && !blank(*e.errorMessage))
                                  retry.reason = e.errorMessage;
                              std::vector<AgentEvent> out;
                              out.push_back(mint(std::move(retry)));
                              return out;
                          },
                          [&](pe::ExtensionError const& e) {
                              std::vector<AgentEvent> out;
                              // Reported as not fatal, and the outcome is left alone, so the
                              // turn's status still comes from its messages.
                              out.push_back(mint(Error { .source = ErrorSource::Harness, .message = extension_error_text(e), .fatal = false }));
                              return out;
                          },
                          [&](auto const&) { return none; },
                      },
        event);
}

} // namespace tolk::harness::pi::mapper
