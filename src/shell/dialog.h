#pragma once
// Where the folder dialog opens when the page names no folder.
#include "store/projects.h"

#include <filesystem>
#include <vector>

namespace tolk::shell {

// The folder holding the most recently selected project (the first of equals
// in the list's order), when that folder exists; else `home`. A new project
// usually sits beside the last one.
std::filesystem::path folder_dialog_start(std::vector<store::projects::Project> const& projects, std::filesystem::path const& home);

} // namespace tolk::shell
