#pragma once
// Reading the trackers' answers (internal to tolk_issues): gh's and Linear's
// JSON are a stranger's, so a member that is missing or of another type
// reads as none rather than throwing.
#include "json/nlohmann.h"

#include <string>

namespace tolk::issues {

inline nlohmann::json const* member(nlohmann::json const& node, char const* key)
{
    if (!node.is_object())
        return nullptr;
    auto it = node.find(key);
    return it == node.end() ? nullptr : &*it;
}

// The member's text; empty when it is missing or not a string.
inline std::string text_of(nlohmann::json const& node, char const* key)
{
    auto const* m = member(node, key);
    return m && m->is_string() ? m->get<std::string>() : std::string();
}

} // namespace tolk::issues
