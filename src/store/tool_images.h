#pragma once
// Tool-result images archived into a session's attachments directory, and
// reading a file a tool result names as an image. The path comes from the
// agent, so it may name anything: a FIFO would block the copy forever, a
// device would stream without end, a huge file would be read whole.
#include "base/fail.h"
#include "events/payloads.h"
#include "rt/async.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolk::store::attachments {

// No agent's screenshot or image comes near this; beyond it the bytes would
// sit in memory and in every copy of the session.
constexpr std::size_t MAX_TOOL_IMAGE_BYTES = 32 * 1024 * 1024;

// The file's bytes when it is a regular file (symbolic links followed) of
// at most `max_bytes`; otherwise an error. Blocking: run on the blocking pool.
Result<std::string> read_tool_image(std::string const& path, std::size_t max_bytes = MAX_TOOL_IMAGE_BYTES);

// Copies tool-result images into the session's attachments directory and
// points them there: base64 data URLs are decoded, files named by path are
// copied when they are regular files under the size cap. An image that
// cannot be archived stays as it was.
rt::Task<std::vector<ImageRef>> archive_result_images(std::string session_id, std::vector<ImageRef> images);

// The standard base64 (RFC 4648, padded) payload of a data URL and its
// MIME type; none for any other URL or text that does not decode.
struct DataUrl {
    std::string mime;
    std::string bytes;
};
std::optional<DataUrl> decode_data_url(std::string_view url);

} // namespace tolk::store::attachments
