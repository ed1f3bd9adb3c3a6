/*
 * Declares how pi's JSON shapes map onto the parser's structs, and reads lines through those
 * tables. A variant's alternative is chosen by a tag, "role" for messages and "type" for blocks,
 * updates and events, with the last alternative catching tags not listed. The tables build from
 * the inside out: blocks into messages, messages and updates into event records, and those into
 * PiEvent, which parse_line decodes in one go. parse_response uses the ResponseLine table alone.
 * describe_line goes round the tables and looks at the raw JSON.
 */
#include "harness/pi/parser.h"

#include "json/codec.h"
#include "json/nlohmann.h"

namespace tolk::json {

namespace pp = harness::pi::parser;
namespace pb = pp::block;
namespace pm = pp::message;
namespace pu = pp::update;
namespace pe = pp::event;

// ---- messages

template<>
inline constexpr auto RECORD<pb::Text> = record("Text", defaulted("text", &pb::Text::text));
template<>
inline constexpr auto RECORD<pb::Thinking> = record("Thinking", defaulted("thinking", &pb::Thinking::thinking));
// A record without fields has no member pointer to deduce its type from, so the type is named
// outright.
template<>
inline constexpr auto RECORD<pb::ToolCall> = record<pb::ToolCall>("ToolCall");
template<>
inline constexpr auto RECORD<pb::Unknown> = record<pb::Unknown>("Unknown");
// The tags stand in the order of the variant's alternatives, and the two must change together:
// swapping "text" and "thinking" here would read each block as the other.
template<>
inline constexpr auto UNION<pp::ContentBlock> = internally_tagged<pp::ContentBlock>("ContentBlock", "type",
    { "text", "thinking", "toolCall", "unknown" }, CatchAll::Last);

template<>
inline constexpr auto RECORD<pp::Usage> = record("Usage",
    defaulted("input", &pp::Usage::input),
    defaulted("output", &pp::Usage::output),
    defaulted("cacheRead", &pp::Usage::cacheRead),
    defaulted("cacheWrite", &pp::Usage::cacheWrite),
    defaulted("reasoning", &pp::Usage::reasoning),
    defaulted("totalTokens", &pp::Usage::totalTokens));

template<>
inline constexpr auto RECORD<pm::User> = record("User", defaulted("content", &pm::User::content));
template<>
inline constexpr auto RECORD<pm::Assistant> = record("Assistant",
    defaulted("content", &pm::Assistant::content),
    optional("stopReason", &pm::Assistant::stopReason),
    optional("errorMessage", &pm::Assistant::errorMessage),
    optional("usage", &pm::Assistant::usage));
// Recognized by its role so that it is not taken for Unknown, but nothing of it is kept; the
// result itself is read from ToolExecutionEnd.
template<>
inline constexpr auto RECORD<pm::ToolResult> = record<pm::ToolResult>("ToolResult");
template<>
inline constexpr auto RECORD<pm::Unknown> = record<pm::Unknown>("Unknown");
template<>
inline constexpr auto UNION<pp::PiMessage> = internally_tagged<pp::PiMessage>("PiMessage", "role",
    { "user", "assistant", "toolResult", "unknown" }, CatchAll::Last);

template<>
inline constexpr auto RECORD<pp::CompactionResult> = record("CompactionResult",
    optional("tokensBefore", &pp::CompactionResult::tokensBefore),
    optional("estimatedTokensAfter", &pp::CompactionResult::estimatedTokensAfter));

// ---- assistant updates

template<>
inline constexpr auto RECORD<pu::TextStart> = record("TextStart", required("contentIndex", &pu::TextStart::contentIndex));
// Both fields are required: a piece without its index has no block to go to, since Mapper keys
// streamed blocks and held calls by position.
template<>
inline constexpr auto RECORD<pu::TextDelta> = record("TextDelta",
    required("contentIndex", &pu::TextDelta::contentIndex), required("delta", &pu::TextDelta::delta));
template<>
inline constexpr auto RECORD<pu::TextEnd> = record("TextEnd", required("contentIndex", &pu::TextEnd::contentIndex));
template<>
inline constexpr auto RECORD<pu::ThinkingStart> = record("ThinkingStart",
    required("contentIndex", &pu::ThinkingStart::contentIndex));
template<>
inline constexpr auto RECORD<pu::ThinkingDelta> = record("ThinkingDelta",
    required("contentIndex", &pu::ThinkingDelta::contentIndex), required("delta", &pu::ThinkingDelta::delta));
template<>
inline constexpr auto RECORD<pu::ThinkingEnd> = record("ThinkingEnd",
    required("contentIndex", &pu::ThinkingEnd::contentIndex));
// Only the index is required. A start that lacks the call's id must still decode, because Mapper
// holds such a call and its pieces until the id is known.
template<>
inline constexpr auto RECORD<pu::ToolcallStart> = record("ToolcallStart",
    required("contentIndex", &pu::ToolcallStart::contentIndex),
    optional("id", &pu::ToolcallStart::id),
    optional("toolName", &pu::ToolcallStart::toolName),
    defaulted("partial", &pu::ToolcallStart::partial));
template<>
inline constexpr auto RECORD<pu::ToolcallDelta> = record("ToolcallDelta",
    required("contentIndex", &pu::ToolcallDelta::contentIndex), required("delta", &pu::ToolcallDelta::delta));
template<>
inline constexpr auto RECORD<pu::ToolcallEnd> = record("ToolcallEnd",
    required("contentIndex", &pu::ToolcallEnd::contentIndex), defaulted("toolCall", &pu::ToolcallEnd::toolCall));
template<>
inline constexpr auto RECORD<pu::Unknown> = record<pu::Unknown>("Unknown");
// An unlisted update becomes update::Unknown inside an ordinary MessageUpdate, so a new kind of
// update does not fail the whole line.
template<>
inline constexpr auto UNION<pp::AssistantEvent>
    = internally_tagged<pp::AssistantEvent>("AssistantEvent", "type", pp::UPDATE_KINDS, CatchAll::Last);

// ---- event lines

template<>
inline constexpr auto RECORD<pp::ResponseLine> = record("ResponseLine",
    optional("id", &pp::ResponseLine::id),
    required("command", &pp::ResponseLine::command),
    required("success", &pp::ResponseLine::success),
    defaulted("data", &pp::ResponseLine::data),
    optional("error", &pp::ResponseLine::error));

// For events where the tag alone matters: the struct has no members, so nothing else on the line
// is kept. An event that gains a member has to leave this list and get a table of its own, as the
// macro declares no fields.
#define PI_EMPTY(T) \
    template<>      \
    inline constexpr auto RECORD<pe::T> = record<pe::T>(#T);
PI_EMPTY(AgentStart)
PI_EMPTY(AgentEnd)
PI_EMPTY(AgentSettled)
PI_EMPTY(TurnStart)
PI_EMPTY(TurnEnd)
PI_EMPTY(ToolExecutionUpdate)
PI_EMPTY(ModelChanged)
PI_EMPTY(CompactionStart)
PI_EMPTY(AutoRetryEnd)
PI_EMPTY(EntryAppended)
PI_EMPTY(SessionInfoChanged)
PI_EMPTY(BashExecutionUpdate)
PI_EMPTY(UserBash)
PI_EMPTY(SummarizationRetryScheduled)
PI_EMPTY(SummarizationRetryAttemptStart)
PI_EMPTY(SummarizationRetryFinished)
PI_EMPTY(Unknown)
#undef PI_EMPTY

template<>
inline constexpr auto RECORD<pe::ThinkingLevelChanged> = record("ThinkingLevelChanged",
    optional("level", &pe::ThinkingLevelChanged::level));
template<>
inline constexpr auto RECORD<pe::MessageStart> = record("MessageStart", required("message", &pe::MessageStart::message));
template<>
inline constexpr auto RECORD<pe::MessageEnd> = record("MessageEnd", required("message", &pe::MessageEnd::message));
template<>
inline constexpr auto RECORD<pe::MessageUpdate> = record("MessageUpdate",
    required("assistantMessageEvent", &pe::MessageUpdate::assistantMessageEvent));
template<>
inline constexpr auto RECORD<pe::ToolExecutionStart> = record("ToolExecutionStart",
    required("toolCallId", &pe::ToolExecutionStart::toolCallId),
    required("toolName", &pe::ToolExecutionStart::toolName),
    defaulted("args", &pe::ToolExecutionStart::args));
// The end carries no tool name here, so toolCallId is the one link back to its ToolExecutionStart
// and is required. Without "isError" the member keeps its default, false.
template<>
inline constexpr auto RECORD<pe::ToolExecutionEnd> = record("ToolExecutionEnd",
    required("toolCallId", &pe::ToolExecutionEnd::toolCallId),
    defaulted("result", &pe::ToolExecutionEnd::result),
    defaulted("isError", &pe::ToolExecutionEnd::isError));
template<>
inline constexpr auto RECORD<pe::ExtensionUiRequest> = record("ExtensionUiRequest",
    required("id", &pe::ExtensionUiRequest::id),
    required("method", &pe::ExtensionUiRequest::method),
    optional("title", &pe::ExtensionUiRequest::title),
    optional("message", &pe::ExtensionUiRequest::message),
    optional("options", &pe::ExtensionUiRequest::options),
    defaulted("notifyType", &pe::ExtensionUiRequest::notifyType));
// Both queues stay raw JSON, so an element that is not a string does not fail the line; whoever
// reads them has to check each element.
template<>
inline constexpr auto RECORD<pe::QueueUpdate> = record("QueueUpdate",
    defaulted("steering", &pe::QueueUpdate::steering),
    defaulted("followUp", &pe::QueueUpdate::followUp));
// The result is optional, and so are both token counts within it, so a reader must test at each
// level before using a number.
template<>
inline constexpr auto RECORD<pe::CompactionEnd> = record("CompactionEnd",
    optional("reason", &pe::CompactionEnd::reason),
    optional("result", &pe::CompactionEnd::result),
    defaulted("aborted", &pe::CompactionEnd::aborted));
template<>
inline constexpr auto RECORD<pe::AutoRetryStart> = record("AutoRetryStart",
    optional("attempt", &pe::AutoRetryStart::attempt),
    optional("maxAttempts", &pe::AutoRetryStart::maxAttempts),
    optional("errorMessage", &pe::AutoRetryStart::errorMessage));
// Path and error text may each be missing, which extension_error_text has to allow for; "event" is
// taken in any JSON shape.
template<>
inline constexpr auto RECORD<pe::ExtensionError> = record("ExtensionError",
    optional("extensionPath", &pe::ExtensionError::extensionPath),
    optional("error", &pe::ExtensionError::error),
    defaulted("event", &pe::ExtensionError::event));

// Comes after the records of its alternatives, which it relies on. A new event needs a struct, a
// place in the PiEvent variant, its tag at the same place in EVENT_KINDS, and a record above;
// "unknown" must stay last for CatchAll::Last.
template<>
inline constexpr auto UNION<pp::PiEvent> = internally_tagged<pp::PiEvent>("PiEvent", "type", pp::EVENT_KINDS, CatchAll::Last);

} // namespace tolk::json

namespace tolk::harness::pi::parser {

// A well-formed line of an unlisted type is no failure: it comes back as event::Unknown, which
// holds nothing, so the caller needs the original text to describe it.
Result<PiEvent> parse_line(std::string_view text) { return json::decode<PiEvent>(text); }

// The ResponseLine table has no "type" field, so this does not check that the line is a response;
// the caller has to know that.
Result<ResponseLine> parse_response(std::string_view text) { return json::decode<ResponseLine>(text); }

std::string describe_line(std::string_view text)
{
    constexpr std::string_view NOT_AN_OBJECT = "unmodelled line, and not an object";
    auto parsed = json::Json::parse(text);
    if (!parsed || !parsed->get().is_object())
        return std::string(NOT_AN_OBJECT);
    auto const& object = parsed->get();
    auto type = object.find("type");
    auto id = object.find("id");
    // Absent and null count alike. Any other non-string, such as "type": 7, gets the NOT_AN_OBJECT
    // text as well, which keeps get<std::string>() below from throwing.
    bool type_ok = type == object.end() || type->is_null() || type->is_string();
    bool id_ok = id == object.end() || id->is_null() || id->is_string();
    if (!type_ok || !id_ok)
        return std::string(NOT_AN_OBJECT);
    std::string name = (type == object.end() || type->is_null()) ? "no type field" : type->get<std::string>();
    // An id is taken as the sign of a request that may be waiting for an answer.
    // {"type":"ask","id":"7"} is reported as a request `ask`, {"type":"ask"} as a type `ask`, and
    // {} as a type `no type field`.
    if (id != object.end() && !id->is_null())
        return "unmodelled request `" + name + "` \u2014 the turn may be blocked behind it";
    return "unmodelled type `" + name + "`";
}

} // namespace tolk::harness::pi::parser
