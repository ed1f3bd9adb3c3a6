/*
 * Finds names by slicing the caller's text, so the views returned live only as long as that text.
 */
#include "base/path.h"

namespace tolk {

std::string_view path_base_name(std::string_view path)
{
    auto trimmed = path;
    // Stopping at one character keeps "/" itself, whose last component is then empty, so the path
    // comes back whole.
    while (trimmed.size() > 1 && trimmed.ends_with('/'))
        trimmed.remove_suffix(1);
    auto slash = trimmed.rfind('/');
    auto last = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
    if (last.empty() || last == "." || last == "..")
        return path;
    return last;
}

std::string_view path_extension(std::string_view path)
{
    auto slash = path.rfind('/');
    auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return {};
    return name.substr(dot + 1);
}

} // namespace tolk
