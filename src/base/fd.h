#pragma once
// Whole reads and writes.
#include "base/fail.h"

#include <optional>
#include <string>
#include <string_view>

namespace tolk {

// Retries short writes and EINTR. An OS error becomes `os_fail(errno)`; a
// write that takes nothing fails with "failed to write whole buffer".
Result<void> write_all(int fd, std::string_view bytes, Fail (*os_fail)(int) = &Fail::os);

// The whole file; none when it does not exist. Retries EINTR.
Result<std::optional<std::string>> read_whole_file(std::string const& path);

} // namespace tolk
