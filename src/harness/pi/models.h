#pragma once
// pi's model rows, thinking levels and commands as the application's own
// records. The probes that ask for them run in the session layer, which
// finds the program.
//
//   auto efforts = models::efforts_of(levels_answer);
//   if (auto m = models::row_to_model(row, std::move(efforts))) list.push_back(*m);
#include "base/fail.h"
#include "events/models.h"
#include "json/json.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolk::harness::pi::models {

// The row's provider and id, or "row has no id" / "row has no provider".
Result<std::pair<std::string, std::string>> row_key(json::Json const& row);
// The efforts of an answer's "levels", in pi's order; words naming no
// effort are dropped.
std::vector<Effort> efforts_of(json::Json const& data);
// The levels pi derives from a row of its own model list, as it does: none
// for a row whose "reasoning" is false; for a reasoning model off, minimal,
// low, medium and high, less those its "thinkingLevelMap" maps to null, and
// xhigh only when the map names it. Nothing (ask pi instead) for a row
// without a boolean "reasoning".
std::optional<std::vector<Effort>> row_efforts(json::Json const& row);
std::optional<Model> row_to_model(json::Json const& row, std::vector<Effort> efforts);
// Groups in the order their providers first appear.
std::vector<std::pair<std::string, std::vector<Model>>> by_provider(std::vector<Model> const& models);

struct PiCommand {
    std::string name;
    std::string description;
    std::string source; // "extension", "prompt", "skill"; empty when pi gave none
};
// A "get_commands" answer; any fault in it gives the empty list.
std::vector<PiCommand> read_commands(json::Json const& data);

} // namespace tolk::harness::pi::models
