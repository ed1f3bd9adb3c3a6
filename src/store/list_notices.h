#pragma once
// What the user is told, once, when the session list was made again: kept
// in ~/.tolk/sessions/rebuilt-notices.json until a window takes them (the
// process that rebuilt the list may have none), and announced with the
// event "session_list_rebuilt" to a window that is open. A notices file
// that does not read is set aside as a damaged index is; the newest 16 are
// kept.
#include "base/fail.h"
#include "store/index.h"

#include <asio/awaitable.hpp>
#include <string>
#include <vector>

namespace tolk::store {

// The notice's text, e.g. "The session list could not be read. It was made
// again: 3 sessions kept as they were, 1 listed again from its log. The
// damaged file is kept as /home/u/.tolk/sessions/index.json.damaged-…".
std::string rebuilt_notice_text(IndexRecovery const& recovery);
// Blocking: keeps the notice and announces it. A failure is said on stderr.
void tell_list_rebuilt(IndexRecovery const& recovery);
// The same for any notice about what a start-up did to the list.
void tell_list_notice(std::string const& text);
// The notices not yet shown, oldest first; taken, so shown once.
asio::awaitable<Result<std::vector<std::string>>> take_list_rebuilt();

} // namespace tolk::store
