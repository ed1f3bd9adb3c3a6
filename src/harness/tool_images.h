#pragma once
// Reading a file a tool result names as an image. The path comes from the
// agent, so it may name anything: a FIFO would block the copy forever, a
// device would stream without end, a huge file would be read whole.
#include "base/fail.h"

#include <cstddef>
#include <string>

namespace tolk::harness {

// No agent's screenshot or image comes near this; beyond it the bytes would
// sit in memory and in every copy of the session.
constexpr std::size_t MAX_TOOL_IMAGE_BYTES = 32 * 1024 * 1024;

// The file's bytes when it is a regular file (symbolic links followed) of
// at most `max_bytes`; otherwise an error. Blocking: run on the blocking pool.
Result<std::string> read_tool_image(std::string const& path, std::size_t max_bytes = MAX_TOOL_IMAGE_BYTES);

} // namespace tolk::harness
