#pragma once
// The companion CLI's browser verbs, carried out on a session's tabs through
// the host's DevTools message road and page scripts.
//
//   auto answer = co_await automation::handle(session_id, std::move(action));
//   // ok: {"clicked @e3", {"ok":true}}; refused: "nothing matches @e3"
#include "base/fail.h"
#include "json/json.h"
#include "proto/proto.h"
#include "rt/async.h"

#include <cstdint>
#include <string>

namespace tolk::browser::automation {

struct Answer {
    std::string output;
    json::Json data;
};

// One verb on the session's browser. Refusals are plain texts (Fail::text).
rt::Task<Result<Answer>> perform(std::string session_id, proto::BrowserAction action);

// The verbs a hidden tab view must render for: input lands only on a view
// that draws.
bool wants_reveal(proto::BrowserAction const& action);
// What the socket's dispatcher runs: for those verbs, the reveal of the
// active tab and a moment for it to draw, then perform.
rt::Task<Result<Answer>> handle(std::string session_id, proto::BrowserAction action);

// Front-end commands: the visible part of the active tab as a JPEG data
// URL, and the front end's acknowledgement of a shutter.
rt::Task<Result<std::string>> browser_snapshot(std::string session_id);
Result<void> browser_shutter_ready(std::uint64_t shot);

// The session's browser is closing: its recording, if one runs, ends
// without a movie (the front end is told) and its writer is discarded.
void drop_recording(std::string const& session_id);

// Removes ~/.tolk/browser/recordings/<id> with its movies; an id of other
// characters than hex digits and "-" is ignored, and so is every failure.
void delete_recordings(std::string const& session_id);

} // namespace tolk::browser::automation
