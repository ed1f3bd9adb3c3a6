#pragma once
// Where the checkout and the build tree lie, read at run time. A test object
// holds no path of its own, so another clone's build takes it from the
// compiler cache; only the one object behind these differs per clone.
#include <string>

namespace tolk::test {

std::string source_dir();   // the checkout
std::string binary_dir();   // the build tree
std::string fixtures_dir(); // the built fixtures: binary_dir()/tests/fixtures
std::string app_path();     // the desktop application; empty without the shell
std::string pack_path();    // tolk-pack; empty without the shell

} // namespace tolk::test
