#pragma once
// Session operations beside the prompt road: titles, forks, deletion,
// worktree removal, slash-command listing.
#include "events/harness.h"

#include <filesystem>
#include <string>

namespace tolk::session::title {

// Copies its inputs and starts the title task detached; returns at once,
// cannot fail. `dir` is the session's project directory.
void spawn_title_generation(std::string session_id, Harness harness, std::string prompt, std::filesystem::path dir);

} // namespace tolk::session::title
