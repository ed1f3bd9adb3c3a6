#pragma once
// A file fetched with its size and SHA-256 checked on the fly, for payloads
// published with a digest (speech models, the browser framework). Blocking:
// run it on rt::run_blocking's pool.
//
//   auto got = net::download_verified({ .url = url, .destination = part, .size = entry.sizeBytes,
//                                       .sha256 = entry.sha256, .progress = report, .cancelled = asked });
//   if (!got && got.error().kind() == FailKind::Cancelled) ...
#include "base/fail.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace tolk::net {

// A progress call each time this much more has arrived; none at the start
// or the end (the caller announces the end itself).
inline constexpr std::uint64_t DOWNLOAD_PROGRESS_STEP = 4ull << 20;
// Hosts that publish large files hand them out through a redirect to a
// content store; more in a row than this is a loop.
inline constexpr int DOWNLOAD_MAX_REDIRECTS = 10;

// Another attempt at the same address meets the same published bytes.
inline constexpr std::string_view CHECKSUM_MISMATCH = "the download does not match its published checksum";

struct Download {
    std::string url;
    std::filesystem::path destination; // created, or truncated
    std::uint64_t size = 0;            // exact size of the file
    std::string sha256;                // 64 lower-case hex digits, compared exactly
    // "https", or "http,https" for a loopback server in tests; a redirect
    // never leaves these schemes.
    std::string protocols = "https";
    std::function<void(std::uint64_t received, std::uint64_t total)> progress;
    std::function<bool()> cancelled; // polled before each chunk is written
};

// Nothing on success: the destination then holds exactly the expected
// bytes. A cancel fails with kind Cancelled ("download cancelled"). The
// destination is left as it is on every failure: moving it into place or
// removing it is the caller's business.
Result<void> download_verified(Download const& download);

// "404 Not Found"; the bare number for a code without a standard phrase here.
std::string status_line(long status);

} // namespace tolk::net
