#pragma once
// The one door every harness reader hands its events through: complete
// (turn-end snapshot, archived tool images), emit, track the status, log
// unless transient, and let the queue go out where the agent can take it.
//
//   IngestContext context { .harness = HarnessKind::ClaudeCode, .session_id = id, ... };
//   co_await session::ingest(std::move(event), context);
#include "session/session.h"

#include <filesystem>
#include <string>
#include <vector>

namespace tolk::session {

// Lent by the reader for the life of its agent process.
struct IngestContext {
    Harness harness;
    std::string session_id;
    std::filesystem::path work_dir; // the agent's directory; snapshot at turn end
    SharedStatus status;
    SharedQueue queue;
    SeqCounter seq;
    Transport transport;
};

// Never fails: every failure is printed on stderr and the event goes on.
// The caller awaits it before its next event, so `context` outlives it.
rt::Task<void> ingest(AgentEvent event, IngestContext const& context);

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

} // namespace tolk::session
