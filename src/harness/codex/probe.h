#pragma once
// One question to a fresh `codex app-server` child: handshake, the one
// request, then the child is killed, all within PROBE_LIMIT (the handshake
// within a bound of the caller's).
//
//   auto skills = co_await codex::probe::ask(program, path, "skills/list", json::Json::object(), cwd);
#include "base/fail.h"
#include "json/json.h"
#include "rt/async.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace tolk::harness::codex::probe {

// The composer and the model picker wait no longer than this for Codex;
// a healthy app-server answers in well under a second.
constexpr std::chrono::seconds PROBE_LIMIT { 15 };

// `path` is the PATH the child gets; no cwd: the application's own. Past
// either bound it fails with FailKind::Timeout.
rt::Task<Result<json::Json>> ask(std::filesystem::path program, std::string path, std::string method, json::Json params,
    std::optional<std::string> cwd, std::chrono::steady_clock::duration handshake_limit = PROBE_LIMIT);

} // namespace tolk::harness::codex::probe
