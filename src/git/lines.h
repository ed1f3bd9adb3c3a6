#pragma once
// Reading git's line output (internal to tolk_git).
#include <string>
#include <utility>
#include <string_view>
#include <vector>

namespace tolk::git {

// Lines split at LF, a CR before the LF dropped; a last line without LF
// counts, the empty rest after a final LF does not.
template<class F>
void for_each_line(std::string_view text, F&& fn)
{
    while (!text.empty()) {
        auto lf = text.find('\n');
        auto line = text.substr(0, lf);
        if (lf != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        fn(line);
        if (lf == std::string_view::npos)
            break;
        text.remove_prefix(lf + 1);
    }
}

// An argument list built outside the coroutine: g++ 12 rejects a braced
// list of string literals kept alive across a co_await ("array used as
// initializer").
template<class... A>
std::vector<std::string> argv(A&&... parts)
{
    std::vector<std::string> out;
    out.reserve(sizeof...(parts));
    (out.emplace_back(std::forward<A>(parts)), ...);
    return out;
}

// The non-empty fields between runs of white space.
std::vector<std::string_view> split_fields(std::string_view line);

} // namespace tolk::git
