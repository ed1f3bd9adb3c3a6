#pragma once
// The file browser and viewer, fuzzy file search and the documents.
namespace tolk::command {
class Registry;
}

namespace tolk::workspace {

void bind_commands(command::Registry& r);

} // namespace tolk::workspace
