/*
 * Translates classified Codex notifications into the application's events, one map() call for
 * each. map() first finds out whether the notification belongs to a known sub-agent's thread, then
 * passes it to the handler for its kind; events are minted through event(), which stamps the next
 * sequence number and the current turn and sub-agent. The Mapper remembers what spans several
 * notifications, such as open blocks, text still streaming, spawned sub-agents and a compaction
 * told only once so far. Because of that state, notifications have to be mapped in the order they
 * arrive.
 */
#include "harness/codex/mapper.h"

#include "json/nlohmann.h"

#include <algorithm>
#include <cctype>

namespace tolk::harness::codex::mapper {

namespace {

namespace it = parser::item;

constexpr std::string_view FILE_SCHEME = "file://";
constexpr std::string_view SKILLS_MARKER = "/skills/";
// Codex tells a signed-out user to run one of these.
constexpr std::string_view AUTH_NEEDLES[] = { "codex login", "sign in again" };

// Joins several lambdas into one visitor. The visits below have no catch-all, so a new alternative
// in a variant does not compile until each of them decides what to do with it.
template<class... F>
struct overloaded : F... {
    using F::operator()...;
};
template<class... F>
overloaded(F...) -> overloaded<F...>;

// An item is shown as a single block, so its id with index 0 is enough for the start, the deltas,
// the stop and the final text to find each other.
BlockRef block_of(std::string const& id) { return BlockRef { .messageId = id, .index = 0 }; }

std::string ascii_lower(std::string text)
{
    // The cast matters: tolower is undefined for negative values, and bytes of non-ASCII text are
    // negative where char is signed.
    for (auto& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Only the text is lowered, so the needles themselves have to be written in lower case to match.
bool mentions_any(std::string const& text)
{
    auto lower = ascii_lower(text);
    return std::any_of(std::begin(AUTH_NEEDLES), std::end(AUTH_NEEDLES),
        [&](std::string_view needle) { return lower.find(needle) != std::string::npos; });
}

// Any status other than Completed turns the tool's result into an error.
bool succeeded(parser::ItemStatus status) { return status == parser::ItemStatus::Completed; }

std::string join(std::vector<std::string> const& parts, std::string_view glue)
{
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i)
            out += glue;
        out += parts[i];
    }
    return out;
}

std::string image_path(std::string path)
{
    if (path.starts_with(FILE_SCHEME))
        path.erase(0, FILE_SCHEME.size());
    return path;
}

// The last piece of a path cut at "/" and "\"; the whole path when it ends
// in a separator.
std::string last_piece(std::string const& path)
{
    auto cut = path.find_last_of("/\\");
    if (cut == std::string::npos)
        return path;
    auto piece = path.substr(cut + 1);
    return piece.empty() ? path : piece;
}

// Codex sends `PatchChangeKind` as a tagged object ({"type":"add"},
// {"type":"update","move_path":...}); its first key in byte order is a
// fallback for the older untagged form ({"delete":{}}).
std::optional<std::string> kind_word(std::optional<json::Json> const& kind)
{
    if (!kind)
        return std::nullopt;
    auto const& k = kind->get();
    if (k.is_string())
        return ascii_lower(k.get<std::string>());
    if (!k.is_object() || k.empty())
        return std::nullopt;
    if (auto tag = k.find("type"); tag != k.end() && tag->is_string())
        return ascii_lower(tag->get<std::string>());
    return ascii_lower(k.begin().key()); // nlohmann keeps keys in byte order
}

// Where an update renames its file to, when it does.
std::optional<std::string> move_of(std::optional<json::Json> const& kind)
{
    if (!kind || !kind->get().is_object())
        return std::nullopt;
    auto const& k = kind->get();
    auto move = k.find("move_path");
    if (move == k.end() || !move->is_string() || move->get<std::string>().empty())
        return std::nullopt;
    return move->get<std::string>();
}

// A Codex error's text with the details it carries beside its message.
std::string error_text(parser::TurnError const& error)
{
    if (!error.additionalDetails || error.additionalDetails->empty())
        return error.message;
    return error.message + "\n" + *error.additionalDetails;
}

// An empty optional equals neither word, so a missing or unknown kind counts as an update.
FileChange change_of(std::optional<std::string> const& word)
{
    if (word == "delete")
        return FileChange::Delete;
    if (word == "add")
        return FileChange::Add;
    return FileChange::Update;
}

// An error takes the place of any result; if it is not a string, its JSON is shown. From a result
// only the "text" strings in the content array are kept: a text part "a", an image without text
// and a text part "b" give "a" and "b" on two lines.
std::string text_of_mcp(it::McpToolCall const& call)
{
    if (call.error) {
        auto const& e = call.error->get();
        return e.is_string() ? e.get<std::string>() : e.dump();
    }
    if (!call.result || !call.result->get().is_object())
        return {};
    auto const& result = call.result->get();
    auto content = result.find("content");
    if (content == result.end() || !content->is_array())
        return {};
    std::vector<std::string> texts;
    for (auto const& part : *content) {
        if (!part.is_object())
            continue;
        auto text = part.find("text");
        if (text != part.end() && text->is_string())
            texts.push_back(text->get<std::string>());
    }
    return join(texts, "\n");
}

// "agent" unless the path has a piece; dashes and underscores become
// spaces and the first letter is raised.
std::string subagent_label(std::optional<std::string> const& path)
{
    std::string label = "agent";
    if (path) {
        std::string piece;
        std::size_t start = 0;
        // Each non-empty piece replaces the one before, so the last one wins even when the path
        // ends in a slash: "/root/code-review/" leaves "code-review", which becomes "Code review".
        // The loop ends because `start` moves past the size after the last piece.
        while (start <= path->size()) {
            auto end = path->find('/', start);
            if (end == std::string::npos)
                end = path->size();
            if (end > start)
                piece = path->substr(start, end - start);
            start = end + 1;
        }
        if (!piece.empty())
            label = piece;
    }
    std::replace(label.begin(), label.end(), '-', ' ');
    std::replace(label.begin(), label.end(), '_', ' ');
    // The label has a first letter here: it is either "agent" or a piece that was checked not to
    // be empty.
    label[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(label[0])));
    return label;
}

ToolCallStarted started(std::string id, std::string name, ToolType type, nlohmann::json input,
    std::optional<std::string> title)
{
    return ToolCallStarted { .callId = std::move(id), .name = std::move(name), .toolType = type,
        .input = json::Json(std::move(input)), .rawInput = std::nullopt, .title = std::move(title) };
}

ToolCallCompleted completed(std::string id, ToolResult result = {})
{
    return ToolCallCompleted { .callId = std::move(id), .result = std::move(result) };
}

// Tells map() whose thread an event belongs to. Kinds that carry no thread give none and are
// treated as the main conversation's.
std::optional<std::string> thread_of(parser::CodexEvent const& event)
{
    return std::visit(overloaded {
                          [](parser::event::TurnStarted const& e) -> std::optional<std::string> { return e.note.threadId; },
                          [](parser::event::TurnCompleted const& e) -> std::optional<std::string> { return e.note.threadId; },
                          [](parser::event::ItemStarted const& e) -> std::optional<std::string> { return e.note.threadId; },
                          [](parser::event::ItemCompleted const& e) -> std::optional<std::string> { return e.note.threadId; },
                          [](parser::event::Delta const& e) { return e.note.threadId; },
                          [](parser::event::TokenUsageUpdated const& e) { return e.note.threadId; },
                          [](parser::event::PlanUpdated const& e) { return e.note.threadId; },
                          [](parser::event::Error const&) -> std::optional<std::string> { return std::nullopt; },
                          [](parser::event::Ignored const&) -> std::optional<std::string> { return std::nullopt; },
                          [](parser::event::UnknownMethod const&) -> std::optional<std::string> { return std::nullopt; },
                          [](parser::event::Notice const& e) { return e.threadId; },
                          [](parser::event::RequestResolved const&) -> std::optional<std::string> { return std::nullopt; },
                          [](parser::event::Compacted const& e) { return e.threadId; },
                      },
        event);
}

} // namespace

// Codex gives the kind as a bare string or as an object whose key names it: "unauthorized" is
// returned as it is, {"x":{"status":500}} gives "x", and null or an empty object gives "unknown".
std::string error_kind(json::Json const& info)
{
    auto const& v = info.get();
    if (v.is_string())
        return v.get<std::string>();
    if (v.is_object() && !v.empty())
        return v.begin().key();
    return "unknown";
}

std::optional<std::string> skill_of(std::string_view command)
{
    // The last marker in the command counts, and folders that begin with a dot are passed over:
    // "cat ~/.codex/skills/.system/review/SKILL.md" leaves ".system/review/SKILL.md", skips
    // ".system" and gives "review". Quotes and spaces end a piece just as slashes do.
    auto at = command.rfind(SKILLS_MARKER);
    if (at == std::string_view::npos)
        return std::nullopt;
    auto rest = command.substr(at + SKILLS_MARKER.size());
    std::size_t start = 0;
    while (start <= rest.size()) {
        auto end = rest.find_first_of("/'\" ", start);
        if (end == std::string_view::npos)
            end = rest.size();
        auto piece = rest.substr(start, end - start);
        if (!piece.empty() && piece.front() != '.')
            return std::string(piece);
        start = end + 1;
    }
    return std::nullopt;
}

Mapper::Mapper(std::string session_id, SeqCounter seq) : session_id(std::move(session_id)), seq(std::move(seq)) {}

AgentEvent Mapper::event(AgentEventPayload payload)
{
    // The event takes whatever turn_id and subagent hold at this moment, so a handler has to set
    // them before it mints and may clear them only afterwards.
    auto number = seq->fetch_add(1);
    return AgentEvent::mint(session_id, HarnessKind::Codex, number, turn_id, subagent, std::move(payload));
}

Events Mapper::map(parser::CodexEvent classified)
{
    // Worked out anew for each notification, so a sub-agent's mark does not stick to the main
    // thread's next one. While no sub-agent is known, the lookup is skipped.
    subagent.reset();
    if (!subagents.empty())
        if (auto thread = thread_of(classified); thread)
            if (auto found = subagents.find(*thread); found != subagents.end())
                subagent = found->second;
    // A sub-agent's own turns and token counts give no events. If they ran through the handlers,
    // they would overwrite the turn id and the context window that belong to the main
    // conversation.
    bool in_subagent = subagent.has_value();

    return std::visit(overloaded {
                          [&](parser::event::TurnStarted& e) { return in_subagent ? Events {} : turn_started(e.note); },
                          [&](parser::event::TurnCompleted& e) { return in_subagent ? Events {} : turn_completed(e.note); },
                          [&](parser::event::TokenUsageUpdated& e) { return in_subagent ? Events {} : token_usage(e.note); },
                          [&](parser::event::ItemStarted& e) { return item_started(std::move(e.note)); },
                          [&](parser::event::ItemCompleted& e) { return item_completed(std::move(e.note)); },
                          [&](parser::event::Delta& e) { return delta(e.note); },
                          [&](parser::event::Error& e) { return error(e.note); },
                          [&](parser::event::PlanUpdated& e) { return plan(e.note); },
                          [&](parser::event::Ignored&) { return Events {}; },
                          [&](parser::event::UnknownMethod&) { return Events {}; },
                          [&](parser::event::Notice& e) {
                              // A notice is never fatal; one about settings is only lowered from
                              // an error to a notice in its level.
                              Events out;
                              out.push_back(event(Error { .source = ErrorSource::Harness, .message = std::move(e.text), .fatal = false,
                                  .level = e.about_settings ? ErrorLevel::Notice : ErrorLevel::Error }));
                              return out;
                          },
                          // The reader withdraws the waiting approval; nothing for the log.
                          [&](parser::event::RequestResolved&) { return Events {}; },
                          [&](parser::event::Compacted&) {
                              Events out;
                              if (!in_subagent && tells_compaction(Compaction::Notification))
                                  out.push_back(event(ContextCompacted {}));
                              return out;
                          },
                      },
        classified);
}

Events Mapper::turn_started(parser::TurnNotification const& note)
{
    // Set before the two events are minted, so both already carry the new turn's id.
    turn_id = note.turn.id;
    Events out;
    out.push_back(event(TurnStarted {}));
    out.push_back(event(ModelRequestStarted {}));
    return out;
}

Events Mapper::turn_completed(parser::TurnNotification const& note)
{
    TurnCompleted done;
    // Taken out rather than copied, so a turn without a usage report does not repeat the figures
    // of the turn before.
    if (auto window = std::exchange(last_context_window, std::nullopt))
        done.usage = Usage { .contextWindow = ContextWindow { .usedTokens = window->first, .maxTokens = window->second } };
    auto const& turn = note.turn;
    switch (turn.status) {
    case parser::TurnStatus::Failed:
        done.status = TurnStatus::Error;
        if (turn.error) {
            done.finalText = error_text(*turn.error);
            // A signed-out user is recognised by the kind "unauthorized" in any case, or by the
            // wording of the message, such as "run codex login". Without a kind only the wording
            // is left to go by. The additional details go into finalText but are not searched.
            if (turn.error->codexErrorInfo) {
                auto kind = error_kind(*turn.error->codexErrorInfo);
                done.authFailed = ascii_lower(kind) == "unauthorized" || mentions_any(turn.error->message);
                done.stopReason = std::move(kind);
            } else {
                done.authFailed = mentions_any(turn.error->message);
            }
        }
        break;
    case parser::TurnStatus::Interrupted:
        done.stopReason = "interrupted";
        break;
    // These leave the status at its default; only Failed sets it to an error.
    case parser::TurnStatus::Completed:
    case parser::TurnStatus::InProgress:
    case parser::TurnStatus::Unknown:
        break;
    }
    done.durationMs = turn.durationMs;
    Events out;
    // A message still in `streaming` never got its completed item, for example because the turn
    // was interrupted. Its block is closed and the text gathered from its deltas goes out as the
    // final text, so what the user already saw is kept.
    for (auto& message : std::exchange(streaming, {})) {
        // The message goes out under the sub-agent it began in. The mark has to be put back by
        // hand, since map() left it empty for the main thread's turn end.
        subagent = std::move(message.subagent);
        for (auto& e : close_block(message.id))
            out.push_back(std::move(e));
        if (!message.text.empty())
            out.push_back(event(AssistantText { .block = block_of(message.id), .text = std::move(message.text) }));
    }
    // Clears the mark of the last message, so the turn's end belongs to the main conversation.
    subagent.reset();
    out.push_back(event(std::move(done)));
    // Only after TurnCompleted is minted, which still has to carry the id.
    turn_id.reset();
    return out;
}

Events Mapper::token_usage(parser::TokenUsageNotification const& note)
{
    Usage usage;
    auto const& last = note.tokenUsage.last;
    auto window = note.tokenUsage.modelContextWindow;
    if (last) {
        usage.inputTokens = last->inputTokens;
        usage.outputTokens = last->outputTokens;
        usage.cachedInputTokens = last->cachedInputTokens;
        usage.reasoningTokens = last->reasoningOutputTokens;
        usage.totalTokens = last->totalTokens;
        // A window of zero counts as unknown. With 50000 tokens in a window of 200000, the update
        // carries 50000 of 200000, and the same pair is kept for the turn's end to repeat.
        if (window && *window != 0) {
            usage.contextWindow = ContextWindow { .usedTokens = last->totalTokens, .maxTokens = *window };
            last_context_window.emplace(last->totalTokens, *window);
        }
    }
    Events out;
    // Sent even when Codex gave no figures for the last request; the usage is then left at its
    // defaults.
    out.push_back(event(UsageUpdate { .usage = std::move(usage) }));
    return out;
}

Events Mapper::error(parser::ErrorNotification const& note)
{
    Events out;
    // An error that Codex will not retry is shown with its details but is not fatal: the turn's
    // own end comes separately, through turn_completed. One it will retry becomes an ApiRetry that
    // carries only the kind.
    if (!note.willRetry) {
        out.push_back(event(Error { .source = ErrorSource::Harness, .message = error_text(note.error), .fatal = false }));
        return out;
    }
    ApiRetry retry;
    if (note.error.codexErrorInfo)
        retry.reason = error_kind(*note.error.codexErrorInfo);
    out.push_back(event(std::move(retry)));
    return out;
}

Events Mapper::delta(parser::DeltaNotification const& note)
{
    Events out;
    // A delta for an item that was not started, or is already closed, is dropped, so text never
    // appears outside its BlockStart and BlockStop.
    if (!open_blocks.contains(note.itemId))
        return out;
    // Only agent messages are gathered here. A reasoning delta finds no entry and is passed on
    // without being kept.
    for (auto& message : streaming)
        if (message.id == note.itemId)
            message.text += note.delta;
    out.push_back(event(Delta { .delta = TextDelta { .block = block_of(note.itemId), .text = note.delta } }));
    return out;
}

Events Mapper::close_block(std::string const& id)
{
    Events out;
    // erase returns 0 for an id that is not open, so a block is stopped once even though both the
    // item's end and the turn's end come through here.
    if (open_blocks.erase(id))
        out.push_back(event(Delta { .delta = BlockStop { .block = block_of(id) } }));
    return out;
}

Events Mapper::search_started(std::string id, std::string query)
{
    std::optional<std::string> title;
    // An empty query leaves the title unset, while the input still carries the "query" key.
    if (!query.empty())
        title = query;
    Events out;
    out.push_back(event(started(std::move(id), "web_search", ToolType::Web, { { "query", query } }, std::move(title))));
    return out;
}

Events Mapper::search_completed(std::string id, std::string query, std::vector<parser::WebSearchResult> const& results)
{
    std::vector<std::string> lines;
    for (auto const& r : results) {
        // A result becomes its title with the address on the line below, or just the title when it
        // has none; a blank line separates the results.
        auto line = r.title.value_or("untitled");
        if (r.url)
            line += "\n" + *r.url;
        lines.push_back(std::move(line));
    }
    Events out;
    // Repeats the start under the same call id with the query from the completed item, which may
    // have been empty when the search began. The id is copied here, because the completion below
    // still needs it.
    if (!query.empty())
        out = search_started(id, query);
    out.push_back(event(completed(std::move(id), ToolResult { .text = join(lines, "\n\n") })));
    out.push_back(event(ModelRequestStarted {}));
    return out;
}

Events Mapper::subagent_activity(it::SubAgentActivity const& item)
{
    Events out;
    // Sub-agents are kept by their thread, so an activity that names none cannot be tied to
    // anything.
    if (!item.agentThreadId)
        return out;
    auto const& thread = *item.agentThreadId;
    if (item.kind == "started") {
        auto label = subagent_label(item.agentPath);
        // From here on map() finds this thread and marks its notifications with the spawn call's
        // id and label. The entry stays after the sub-agent ends, so late ones are still marked.
        subagents.insert_or_assign(thread, Subagent { .id = item.id, .label = label });
        out.push_back(event(started(item.id, "spawn_agent", ToolType::SubagentSpawn, { { "description", label } }, label)));
        return out;
    }
    // "interrupted" is Codex's word for a sub-agent stopped before its end
    // ("failed" is none of its words, kept for older builds): either way
    // its spawn call is over.
    bool ended_badly = item.kind == "failed" || item.kind == "interrupted";
    if (item.kind != "completed" && !ended_badly)
        return out;
    // An end without a recorded start is ignored: there is no spawn call to complete.
    auto found = subagents.find(thread);
    if (found == subagents.end())
        return out;
    // Marked by hand as the sub-agent's own event, whichever thread this activity was reported on.
    // The completion of the spawn call that follows keeps the mark of the reporting thread. The
    // kind is set here, since it equalled one of the three ending words.
    auto done = event(SubagentCompleted { .agentId = thread, .status = *item.kind });
    done.subagent = found->second;
    out.push_back(std::move(done));
    out.push_back(event(completed(found->second.id, ToolResult { .isError = ended_badly })));
    return out;
}

Events Mapper::item_started(parser::ItemNotification note)
{
    Events out;
    std::visit(overloaded {
                   [&](it::AgentMessage const& m) {
                       // open_blocks lets the deltas for this id through, and `streaming` gathers
                       // their text with the sub-agent of this moment, in case the item never
                       // completes.
                       open_blocks.insert(m.id);
                       streaming.push_back(Streaming { .id = m.id, .text = {}, .subagent = subagent });
                       out.push_back(event(Delta { .delta = BlockStart { .block = block_of(m.id), .blockType = block::Text {} } }));
                   },
                   [&](it::Reasoning const& r) {
                       // Reasoning is opened but not added to `streaming`, so a turn that ends in
                       // the middle of it has no text to bring out.
                       open_blocks.insert(r.id);
                       out.push_back(event(Delta { .delta = BlockStart { .block = block_of(r.id), .blockType = block::Thinking {} } }));
                   },
                   [&](it::CommandExecution const& c) {
                       // A command that touches a path under a skills folder is shown as that
                       // skill; its type stays Shell, and the command stays in the input.
                       if (auto skill = skill_of(c.command))
                           out.push_back(event(started(c.id, "Skill", ToolType::Shell,
                               { { "command", c.command }, { "skill", *skill } }, std::nullopt)));
                       else
                           out.push_back(event(started(c.id, "shell", ToolType::Shell, { { "command", c.command } }, c.command)));
                   },
                   [&](it::FileChange const& f) {
                       auto const& changes = parser::or_empty(f.changes);
                       std::string name = "apply_patch";
                       nlohmann::json input;
                       std::string title;
                       // One change names the tool after what happens to the file and titles it
                       // with the file's name: deleting "src/a.cpp" gives delete_file with the
                       // title "a.cpp". Three changes stay apply_patch, with their paths listed
                       // and the title "3 files"; an empty list is titled "apply_patch".
                       if (changes.size() == 1) {
                           auto word = kind_word(changes[0].kind);
                           if (word == "delete")
                               name = "delete_file";
                           else if (word == "add")
                               name = "create_file";
                           input = { { "file_path", changes[0].path } };
                           if (auto move = move_of(changes[0].kind))
                               input["move_path"] = *move;
                           title = last_piece(changes[0].path);
                       } else {
                           auto paths = nlohmann::json::array();
                           for (auto const& c : changes)
                               paths.push_back(c.path);
                           input = { { "paths", std::move(paths) } };
                           title = changes.empty() ? "apply_patch" : std::to_string(changes.size()) + " files";
                       }
                       out.push_back(event(started(f.id, name, ToolType::FileEdit, std::move(input), std::move(title))));
                       // Follows the start under the same call id and carries what the input
                       // leaves out: the diff of each file and, in a patch of several, its kind
                       // and rename.
                       FileEdits edits { .callId = f.id };
                       for (auto const& c : changes)
                           edits.edits.push_back(FileEdit { .path = c.path, .change = change_of(kind_word(c.kind)), .unifiedDiff = c.diff,
                               .movePath = move_of(c.kind) });
                       out.push_back(event(std::move(edits)));
                   },
                   [&](it::WebSearch const& s) { out = search_started(s.id, s.query.value_or("")); },
                   [&](it::ImageView const& v) {
                       auto path = image_path(v.path);
                       out.push_back(event(started(v.id, "view_image", ToolType::FileRead, { { "path", path } }, path)));
                   },
                   [&](it::McpToolCall const& m) {
                       // A call without arguments is shown with an empty object rather than null.
                       auto input = m.arguments ? m.arguments->get() : nlohmann::json::object();
                       out.push_back(event(started(m.id, m.tool, ToolType::Mcp, std::move(input), m.server + " \u00b7 " + m.tool)));
                   },
                   [&](it::SubAgentActivity const& a) { out = subagent_activity(a); },
                   [&](it::CollabAgentToolCall const& c) {
                       // Without a prompt or a receiver there is nothing to show as a spawn. The
                       // id is remembered, so the completed item does not report the end of a call
                       // that was never started.
                       if (!c.prompt && parser::or_empty(c.receiverThreadIds).empty()) {
                           quiet_calls.insert(c.id);
                           return;
                       }
                       nlohmann::json description = c.prompt ? nlohmann::json(*c.prompt) : nlohmann::json(nullptr);
                       out.push_back(event(started(c.id, c.tool, ToolType::SubagentSpawn, { { "description", description } }, c.tool)));
                   },
                   [&](it::Extension const& e) {
                       if (e.kind == "web.search")
                           out = search_started(e.id, e.query.value_or(""));
                   },
                   [&](it::ContextCompaction const&) {
                       // The notification may tell the end before the item starts: that
                       // compaction is over, and a start now would read as running.
                       if (unmatched_compaction != Compaction::Notification)
                           out.push_back(event(ContextCompactionStarted {}));
                   },
                   [&](it::Other const&) {},
               },
        note.item);
    return out;
}

Events Mapper::item_completed(parser::ItemNotification note)
{
    Events out;
    // Once a tool has finished, the turn goes back to the model, so this follows the tool's
    // result.
    auto then_model = [&] { out.push_back(event(ModelRequestStarted {})); };
    std::visit(overloaded {
                   [&](it::AgentMessage& m) {
                       // Removed because the full text has now come; left in place, the message
                       // would be sent a second time at the turn's end.
                       std::erase_if(streaming, [&](Streaming const& s) { return s.id == m.id; });
                       out = close_block(m.id);
                       out.push_back(event(AssistantText { .block = block_of(m.id), .text = std::move(m.text) }));
                   },
                   [&](it::Reasoning& r) {
                       out = close_block(r.id);
                       auto const& summary = parser::or_empty(r.summary);
                       // The summary is preferred and the raw content stands in when there is
                       // none. If both are empty, the block is still closed and its reasoning is
                       // marked as encrypted, since there is no text to show.
                       auto text = join(summary.empty() ? parser::or_empty(r.content) : summary, "\n\n");
                       bool encrypted = text.empty();
                       out.push_back(event(Reasoning { .block = block_of(r.id), .text = std::move(text), .encrypted = encrypted }));
                   },
                   [&](it::CommandExecution& c) {
                       ToolResult result { .text = c.aggregatedOutput.value_or(""), .isError = !succeeded(c.status) };
                       if (c.exitCode)
                           result.exitCode = static_cast<std::int32_t>(*c.exitCode);
                       result.durationMs = c.durationMs;
                       out.push_back(event(completed(c.id, std::move(result))));
                       then_model();
                   },
                   [&](it::FileChange& f) {
                       out.push_back(event(completed(f.id, ToolResult { .isError = !succeeded(f.status) })));
                       then_model();
                   },
                   [&](it::WebSearch& s) { out = search_completed(s.id, s.query.value_or(""), parser::or_empty(s.results)); },
                   [&](it::ImageView& v) {
                       ToolResult result;
                       result.images.push_back(ImageRef { .path = image_path(v.path) });
                       out.push_back(event(completed(v.id, std::move(result))));
                       then_model();
                   },
                   [&](it::McpToolCall& m) {
                       // Either sign is enough for an error: an error value, or a status other
                       // than Completed. The untouched result goes along in `structured`, as the
                       // text keeps only part of it.
                       ToolResult result { .text = text_of_mcp(m), .isError = m.error.has_value() || !succeeded(m.status) };
                       result.structured = m.result;
                       out.push_back(event(completed(m.id, std::move(result))));
                       then_model();
                   },
                   [&](it::CollabAgentToolCall& c) {
                       // The start was held back, so no completion is sent; erase also forgets the
                       // id. The turn still moves on to the model.
                       if (quiet_calls.erase(c.id)) {
                           then_model();
                           return;
                       }
                       out.push_back(event(completed(c.id, ToolResult { .isError = !succeeded(c.status) })));
                       then_model();
                   },
                   [&](it::Extension& e) {
                       if (e.kind == "web.search")
                           out = search_completed(e.id, e.query.value_or(""), parser::or_empty(e.results));
                   },
                   [&](it::ContextCompaction&) {
                       // Gives no event when the notification has already told of this compaction.
                       if (tells_compaction(Compaction::Item))
                           out.push_back(event(ContextCompacted {}));
                   },
                   [&](it::SubAgentActivity&) {},
                   [&](it::Other&) {},
               },
        note.item);
    return out;
}

// Codex reports one compaction twice, as an item and as a notification, in either order. The first
// is remembered and told; the other kind then clears the memory and is swallowed. Item gives true,
// Notification after it false, and the next Item true again. The same kind twice in a row counts
// as two compactions, and both are told.
bool Mapper::tells_compaction(Compaction from)
{
    if (unmatched_compaction != Compaction::None && unmatched_compaction != from) {
        unmatched_compaction = Compaction::None;
        return false;
    }
    unmatched_compaction = from;
    return true;
}

Events Mapper::plan(parser::PlanNotification const& note)
{
    // Each plan update is shown as a call of its own, started and completed at once. Updates
    // within a turn share its id, so the count keeps them apart: "plan:t1:1", then "plan:t1:2". It
    // is not reset between turns, so updates without a turn id differ as well.
    ++plan_count;
    auto call_id = "plan:" + note.turnId.value_or("turn") + ":" + std::to_string(plan_count);
    auto const& steps = parser::or_empty(note.plan);
    std::string title;
    auto blank = [](std::string const& s) { return s.find_first_not_of(" \t\n\r\f\v") == std::string::npos; };
    // An explanation made only of white space would leave an empty title, so the number of steps
    // is used instead: "1 step", "3 steps", or "0 steps" for an empty plan. The input keeps the
    // explanation as it came.
    if (note.explanation && !blank(*note.explanation))
        title = *note.explanation;
    else
        title = steps.size() == 1 ? "1 step" : std::to_string(steps.size()) + " steps";
    auto plan_json = nlohmann::json::array();
    for (auto const& s : steps)
        plan_json.push_back({ { "step", s.step }, { "status", s.status ? nlohmann::json(*s.status) : nlohmann::json(nullptr) } });
    nlohmann::json input = { { "explanation", note.explanation ? nlohmann::json(*note.explanation) : nlohmann::json(nullptr) },
        { "plan", std::move(plan_json) } };
    Events out;
    out.push_back(event(started(call_id, "update_plan", ToolType::Other, std::move(input), std::move(title))));
    out.push_back(event(completed(call_id)));
    return out;
}

} // namespace tolk::harness::codex::mapper
