#pragma once
// `tolk update`: installs the companion program that ships beside the
// running application's executable over this one, so that afterwards
// `tolk --version` prints the application's version.
#include <string>

// The version this program reports: the build's, unless a test fixture
// builds an older one.
#ifndef TOLK_CLI_VERSION
#define TOLK_CLI_VERSION TOLK_VERSION
#endif

namespace tolk::cli {

// The application is the process serving `socket_path`. Prints what it did
// and returns 0, or prints what to do instead and returns 1.
int update_from_app(std::string const& socket_path);

} // namespace tolk::cli
