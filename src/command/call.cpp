#include "command/call.h"
#include "command/dispatch.h"

#include "base/utf8.h"

namespace tolk::command {

Reply reply_error_text(std::string const& message)
{
    return { false, json::encode(message) };
}

namespace {

// Arguments that are text for a person or an agent, where a NUL byte is
// content; every other argument names something (a path, an id, a name).
constexpr std::string_view FREE_TEXT_KEYS[] = { "prompt", "text", "expect", "title", "body", "answers", "query" };

bool any_nul(json::Value const& value)
{
    switch (value.type()) {
    case json::Type::String:
        return value.as_string().find('\0') != std::string_view::npos;
    case json::Type::Array:
        for (auto const& item : value.items())
            if (any_nul(item))
                return true;
        return false;
    case json::Type::Object:
        for (auto const& member : value.members())
            if (member.key.find('\0') != std::string_view::npos || any_nul(member.value))
                return true;
        return false;
    case json::Type::Null:
    case json::Type::Bool:
    case json::Type::Number:
        return false;
    }
    return false;
}

} // namespace

bool holds_refused_nul(std::string_view key, json::Value const& value)
{
    for (auto text_key : FREE_TEXT_KEYS)
        if (key == text_key)
            return false;
    return any_nul(value);
}

std::string not_found_text(std::string_view name)
{
    return "Command " + excerpt(name) + " not found";
}

} // namespace tolk::command
