#pragma once
// The slash commands a Claude Code installation offers in a directory: a
// short-lived `claude` is asked with one "initialize" control request, and
// the answer is cached for the rest of the run.
//
//   auto listed = co_await commands::probe(program, cwd, path_env);
//   if (listed) commands::CACHE.insert(cwd, *listed);
#include "base/fail.h"
#include "events/probe_cache.h"
#include "harness/claude_code/slash_command.h"
#include "json/codec.h"
#include "json/value.h"
#include "rt/async.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolk::harness::claude_code::commands {

// The part of the initialize answer the probe reads.
struct InitializeResponse {
    std::vector<SlashCommand> commands;
};

// Entries never expire: a directory is probed once per run.
extern ProbeCache<std::vector<SlashCommand>> CACHE;

// The text up to and including the first full stop followed by a space;
// the whole text when there is none.
std::string first_sentence(std::string_view text);

// The control response to `request_id` on `line`, none for every other
// line: its success payload (pointing into `doc`), or, with no payload, why
// it brings none (an error answer in claude's words, another subtype, a
// success without its "response"). claude runs on after such an answer: a
// request that waited for the payload would wait out its limit.
struct Answer {
    json::Document doc;
    json::Value const* payload = nullptr;
    std::string refused;
};
std::optional<Answer> response_to(std::string_view line, std::string_view request_id);

// Without the commands the application handles itself, those that act only
// in claude's terminal, and claude's own "__" names.
std::vector<SlashCommand> supported(std::vector<SlashCommand> commands);

// Starts `program` in `cwd` (PATH set to `path_env` when given), writes the
// initialize request and reads until its answer. No time limit of its own;
// abandoning the task kills the child.
rt::Task<Result<std::vector<SlashCommand>>> probe(std::filesystem::path program, std::string cwd,
    std::optional<std::string> path_env);

} // namespace tolk::harness::claude_code::commands

namespace tolk::json {

template<>
inline constexpr auto RECORD<harness::claude_code::commands::InitializeResponse> = record("InitializeResponse",
    defaulted("commands", &harness::claude_code::commands::InitializeResponse::commands));

} // namespace tolk::json
