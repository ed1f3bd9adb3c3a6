#pragma once
// Names inside slash-separated path text; the file system is not asked.
#include <string_view>

namespace tolk {

// The last component, trailing slashes aside: "a/b.txt" and "a/b.txt/" give
// "b.txt". Where no component names the path ("", "/", "." and "..", or a
// path ending in them) the whole path as given.
std::string_view path_base_name(std::string_view path);

// What follows the last dot of the last component, "" when there is none.
// A leading dot hides a file and starts no extension (".bashrc" has none,
// ".a.b" has "b"); "a.", "." and ".." have none; nor has "dir.d/file" or
// "dir.d/", whose last component is empty.
std::string_view path_extension(std::string_view path);

} // namespace tolk
