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
#include <vector>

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

// The libraries an ELF object of this machine names as needed, in its
// order; none where the file is missing, cut short or no such object.
std::vector<std::string> needed_libraries(std::string const& path);

// Mesa's software GL driver links LLVM, which the page's process loads when
// WebKit opens its display. Loaded that late, each of its ~9,000 lookups of
// its own symbols walks every library of the process first: 10-20 ms of
// the page's start. The page's process extension loads it before, bound to
// its own libraries first. Only in software rendering, where that driver
// is the one loaded, and where the user preloads nothing: a library bound
// to itself first would bypass a preloaded allocator.
// The library to load so, from the driver's needs; empty for none.
std::string plan_self_bound(bool software, bool user_preload_set, std::vector<std::string> const& driver_needs);

// For the page's process: from the software driver found at build time;
// call after prepare_page_preload.
std::string page_self_bound_library(bool software);

} // namespace tolk::shell
