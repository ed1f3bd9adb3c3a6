#pragma once
#include "browser/host.h"

#include <string>
#include <vector>

namespace tolk::command {
class Registry;
}

namespace tolk::browser {

// The front end's browser commands, answered by the installed host.
void bind_commands(command::Registry& r);

// The JSON of a session's tabs as the front end reads them.
std::string tabs_json(std::vector<TabInfo> const& tabs);

} // namespace tolk::browser
