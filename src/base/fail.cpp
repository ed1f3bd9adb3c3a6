/*
 * Builds failures as a list of messages that grows outwards from the cause, and reads them back
 * from the other end for display. It also ends the process when a call that must succeed did not.
 */
#include "base/fail.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tolk {

Fail::Fail(std::string message, FailKind kind)
    : m_kind(kind)
{
    m_messages.push_back(std::move(message));
}

Fail Fail::os(int err)
{
    // strerror wording, as the operating system states it.
    char buffer[256];
    // The text is read through the returned pointer, since the GNU strerror_r may return a fixed
    // string and leave the buffer untouched.
    char const* text = strerror_r(err, buffer, sizeof buffer);
    Fail fail(std::string(text) + " (os error " + std::to_string(err) + ")",
        err == ENOENT ? FailKind::NotFound : FailKind::General);
    fail.m_os_error = err;
    return fail;
}

Fail Fail::with_json(std::string json_value, std::string message)
{
    Fail fail(std::move(message));
    fail.m_json_value = std::move(json_value);
    return fail;
}

Fail Fail::context(std::string outer) const&
{
    // The copy leaves the caller's failure as it was and keeps its kind, errno and JSON value.
    Fail copy = *this;
    return std::move(copy).context(std::move(outer));
}

Fail Fail::context(std::string outer) &&
{
    m_messages.push_back(std::move(outer));
    return std::move(*this);
}

std::string const& Fail::text() const
{
    // Static, so the reference returned for a Fail without messages stays valid.
    static std::string const empty;
    return m_messages.empty() ? empty : m_messages.back();
}

std::string Fail::chain(std::string_view sep) const
{
    std::string out;
    for (auto it = m_messages.rbegin(); it != m_messages.rend(); ++it) {
        if (!out.empty())
            out += sep;
        out += *it;
    }
    return out;
}

void must_failed(char const* file, int line, Fail const& fail)
{
    std::fprintf(stderr, "%s:%d: MUST failed: %s\n", file, line, fail.chain().c_str());
    std::abort();
}

} // namespace tolk
