#pragma once

namespace tolk::app {

// Binds every subsystem's commands but the shell's (the headless driver
// shares this and must not link GTK); call once at start-up, before
// dispatching.
void bind_all_commands();

} // namespace tolk::app
