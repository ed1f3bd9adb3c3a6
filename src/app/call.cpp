/*
 * Turns failure messages into JSON-string replies and words the one for an unknown command name.
 */
#include "app/call.h"
#include "app/dispatch.h"

#include "base/utf8.h"

namespace tolk::app {

Reply reply_error_text(std::string const& message)
{
    return { false, json::encode(message) };
}

std::string not_found_text(std::string_view name)
{
    return "Command " + excerpt(name) + " not found";
}

} // namespace tolk::app
