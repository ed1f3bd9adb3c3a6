#pragma once
// Classified Codex notifications into common events, one Mapper per live
// session, owned by its reader. Pure apart from minting: the only shared
// part is the session's event counter.
//
//   Mapper mapper(session_id, seq);
//   for (auto& event : mapper.map(std::move(classified))) co_await ingest(event);
#include "events/event.h"
#include "harness/codex/parser.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tolk::harness::codex::mapper {

using SeqCounter = std::shared_ptr<std::atomic<std::uint64_t>>;
using Events = std::vector<AgentEvent>;

class Mapper {
public:
    Mapper(std::string session_id, SeqCounter seq);

    Events map(parser::CodexEvent event);
    // Minted with the session, turn and subagent context held now.
    AgentEvent event(AgentEventPayload payload);

    Events item_started(parser::ItemNotification note);
    Events search_started(std::string id, std::string query);
    Events search_completed(std::string id, std::string query, std::vector<parser::WebSearchResult> const& results);
    Events close_block(std::string const& id);

    std::optional<std::string> const& turn() const { return turn_id; }
    std::optional<Subagent> const& current_subagent() const { return subagent; }

private:
    Events turn_started(parser::TurnNotification const& note);
    Events turn_completed(parser::TurnNotification const& note);
    Events token_usage(parser::TokenUsageNotification const& note);
    Events error(parser::ErrorNotification const& note);
    Events delta(parser::DeltaNotification const& note);
    Events item_completed(parser::ItemNotification note);
    Events plan(parser::PlanNotification const& note);
    Events subagent_activity(parser::item::SubAgentActivity const& item);

    std::optional<std::pair<std::uint64_t, std::uint64_t>> last_context_window;
    std::string session_id;
    std::optional<std::string> turn_id;
    std::optional<Subagent> subagent;
    SeqCounter seq;
    std::set<std::string> open_blocks;
    // Agent messages still streaming, in the order they began: an
    // interrupted turn ends without their "item/completed", and what the
    // user watched stream in would go with it.
    struct Streaming {
        std::string id;
        std::string text;
        std::optional<Subagent> subagent;
    };
    std::vector<Streaming> streaming;
    std::map<std::string, Subagent> subagents; // by the Codex thread they run on
    std::set<std::string> quiet_calls;
    std::uint64_t plan_count = 0;
    // Codex may tell one compaction twice, as a contextCompaction item and
    // as the deprecated "thread/compacted", in either order: the first of a
    // pair is shown, the other dropped.
    enum class Compaction : std::uint8_t { None, Item, Notification };
    Compaction unmatched_compaction = Compaction::None;
    bool tells_compaction(Compaction from);
};

// A Codex error's kind word: a string itself, an object's first key in
// byte order, "unknown" for anything else.
std::string error_kind(json::Json const& info);

// The skill a command runs, from the piece after its last "/skills/".
std::optional<std::string> skill_of(std::string_view command);

} // namespace tolk::harness::codex::mapper
