#include "app/registry.h"

namespace tolk::session {

void install_hooks() {}

} // namespace tolk::session
