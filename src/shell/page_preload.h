#pragma once
// WebKit's web and network processes link the flite voices as the window's
// process does; at load the largest voice binds some 31,000 of its own
// symbols, each looked up through every library ahead of it. The window's
// process names it first at link time (src/app/CMakeLists.txt); WebKit's
// own programs cannot be linked again, so they are started with the voice
// in LD_PRELOAD, which puts it at the head of their search as well: some
// 11-15 ms of processor time less at each of their starts.
#include <string>
#include <string_view>

namespace tolk::shell {

// The value LD_PRELOAD gets for the page's processes: the voice where it
// exists, nothing where the user preloads something already (theirs).
std::string plan_page_preload(std::string_view voice, bool voice_exists, bool user_preload_set);

// Sets it; call at the top of main, before any thread starts (it changes
// the environment). Later calls do nothing.
void prepare_page_preload();

// Takes it back; call once the page's processes have started, before
// anything else is spawned.
void restore_page_preload();

} // namespace tolk::shell
