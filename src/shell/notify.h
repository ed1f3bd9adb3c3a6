#pragma once
#include "base/fail.h"

#include <asio/awaitable.hpp>
#include <string>
#include <string_view>

namespace tolk::shell {

// The freedesktop sound name for a notice of this kind; empty: none asked for.
std::string notification_sound(std::string_view kind);
// Blocking (one D-Bus call); the click is handled later on the main loop.
void post_notification(std::string session_id, std::string kind, std::string title, std::string body);
asio::awaitable<Result<void>> notify_session_command(std::string sessionId, std::string kind, std::string title, std::string body);

} // namespace tolk::shell
