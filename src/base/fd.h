#pragma once
// Whole writes to a file descriptor.
#include "base/fail.h"

#include <string_view>

namespace tolk {

// Retries short writes and EINTR. An OS error becomes `os_fail(errno)`; a
// write that takes nothing fails with "failed to write whole buffer".
Result<void> write_all(int fd, std::string_view bytes, Fail (*os_fail)(int) = &Fail::os);

} // namespace tolk
