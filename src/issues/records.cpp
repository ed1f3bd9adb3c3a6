/*
 * Compares issue identifiers without regard to ASCII case, cuts an issue down to the reference
 * other code carries, and renders the reason a tracker gave no answer. That reason has a JSON form
 * for programs and a short text for logs; as_fail joins them, always sending the JSON and choosing
 * the message by kind.
 */
#include "issues/issues.h"

#include "base/quoted.h"

#include <cstdio>

namespace tolk::issues {

namespace {

char ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace

IssueRef Issue::to_ref() const
{
    return IssueRef { .tracker = tracker, .id = id, .identifier = identifier, .title = title, .url = url };
}

bool same_identifier(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i]))
            return false;
    return true;
}

std::string IssueUnavailable::json() const
{
    switch (kind) {
    case Kind::NotConnected:
        return R"({"kind":"not_connected"})";
    case Kind::Unauthorized:
        return R"({"kind":"unauthorized"})";
    case Kind::Offline:
        return R"({"kind":"offline","detail":)" + ::tolk::json::encode(detail) + "}";
    case Kind::Other:
        return R"({"kind":"other","detail":)" + ::tolk::json::encode(detail) + "}";
    }
    // Reached only when kind holds a value outside the four cases; the result is still well-formed
    // JSON.
    return R"({"kind":"other","detail":""})";
}

std::string IssueUnavailable::debug() const
{
    switch (kind) {
    case Kind::NotConnected:
        return "NotConnected";
    case Kind::Unauthorized:
        return "Unauthorized";
    case Kind::Offline:
        return "Offline(" + quoted_literal(detail) + ")";
    case Kind::Other:
        return "Other(" + quoted_literal(detail) + ")";
    }
    return "Other";
}

Fail IssueUnavailable::as_fail() const
{
    // The other two kinds put no detail in their JSON, so their message is the bare name, such as
    // "Unauthorized".
    bool has_detail = kind == Kind::Offline || kind == Kind::Other;
    return Fail::with_json(json(), has_detail ? detail : debug());
}

} // namespace tolk::issues
