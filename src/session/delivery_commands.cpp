/*
 * Binds nothing: the registry passed in is left as it was.
 */
#include "app/registry.h"

namespace tolk::session {

void bind_delivery_commands(app::Registry&) {}

} // namespace tolk::session
