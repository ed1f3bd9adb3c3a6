#pragma once
// Quitting asks the front end first: the first request emits
// "quit_requested" and waits for confirm_quit or dismiss_quit; a second
// request while one is pending quits at once.
namespace tolk::shell::quit {

// The menu item, Ctrl+Q and the window's close request.
void request();
void dismiss_quit();
bool pending();

} // namespace tolk::shell::quit
