#include "net/download.h"

#include "net/http.h"

#include <openssl/evp.h>

#include <array>
#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>

namespace tolk::net {

namespace {

// The writer's buffer: large writes, few system calls, little memory for a
// file of nearly a gigabyte.
constexpr std::size_t WRITE_BUFFER = 1 << 20;

struct Reason {
    long status;
    char const* phrase;
};
constexpr Reason PHRASES[] = {
    { 400, "Bad Request" }, { 401, "Unauthorized" }, { 403, "Forbidden" }, { 404, "Not Found" },
    { 408, "Request Timeout" }, { 410, "Gone" }, { 416, "Range Not Satisfiable" }, { 429, "Too Many Requests" },
    { 500, "Internal Server Error" }, { 502, "Bad Gateway" }, { 503, "Service Unavailable" },
    { 504, "Gateway Timeout" },
};

std::string hex(unsigned char const* bytes, unsigned length)
{
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        out += DIGITS[bytes[i] >> 4];
        out += DIGITS[bytes[i] & 15];
    }
    return out;
}

} // namespace

std::string status_line(long status)
{
    for (auto const& r : PHRASES)
        if (r.status == status)
            return std::to_string(status) + " " + r.phrase;
    return std::to_string(status);
}

Result<void> download_verified(Download const& download)
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1)
        return Fail("could not start the checksum");

    std::unique_ptr<FILE, decltype(&std::fclose)> file(nullptr, std::fclose);
    Fail write_failure;
    bool open_failed = false, write_failed = false, cancelled = false;
    std::uint64_t received = 0, last_reported = 0;

    Sink sink;
    sink.on_data = [&](std::string_view chunk) {
        if (download.cancelled && download.cancelled()) {
            cancelled = true;
            return false; // this chunk is neither hashed nor written
        }
        // Opened at the first byte of the body, so that an answer that never
        // sends one leaves no file behind.
        if (!file) {
            file.reset(std::fopen(download.destination.c_str(), "wb"));
            if (!file) {
                write_failure = Fail::os_errno();
                open_failed = true;
                return false;
            }
            std::setvbuf(file.get(), nullptr, _IOFBF, WRITE_BUFFER);
        }
        // Past the expected size nothing more is kept: the rest is only
        // counted, for the size the failure reports.
        auto kept = chunk.substr(0, received < download.size ? std::size_t(std::min<std::uint64_t>(chunk.size(), download.size - received)) : 0);
        EVP_DigestUpdate(digest.get(), kept.data(), kept.size());
        if (std::fwrite(kept.data(), 1, kept.size(), file.get()) != kept.size()) {
            write_failure = Fail::os_errno();
            write_failed = true;
            return false;
        }
        received += chunk.size();
        if (received - last_reported >= DOWNLOAD_PROGRESS_STEP) {
            last_reported = received;
            if (download.progress)
                download.progress(received, download.size);
        }
        return true;
    };

    bool head_seen = false;
    sink.on_head = [&] { head_seen = true; };

    Request request {
        .url = download.url,
        .protocols = download.protocols,
        .max_redirects = DOWNLOAD_MAX_REDIRECTS,
        // The sink keeps no more than the expected size; a longer body is
        // read to its end so that the failure names its length.
        .max_body = std::numeric_limits<std::uint64_t>::max(),
    };
    auto response = perform(request, &sink);
    if (cancelled)
        return Fail("download cancelled", FailKind::Cancelled);
    if (open_failed)
        return std::move(write_failure).context("could not open the download file");
    if (write_failed)
        return std::move(write_failure).context("could not write the download to disk");
    if (!response) {
        if (!head_seen)
            return std::move(response).error().context("could not reach the download server");
        return std::move(response).error().context("the download was interrupted");
    }
    // The sink never saw an error page's body: no file, no progress.
    if (response->status < 200 || response->status > 299)
        return Fail("download failed with status " + status_line(response->status));
    if (!file) {
        // An empty body: the file is created all the same.
        file.reset(std::fopen(download.destination.c_str(), "wb"));
        if (!file)
            return Fail::os_errno().context("could not open the download file");
    }
    if (std::fflush(file.get()) != 0)
        return Fail::os_errno().context("could not finish writing the download");
    if (received != download.size)
        return Fail("downloaded " + std::to_string(received) + " bytes where " + std::to_string(download.size)
                    + " were expected");
    std::array<unsigned char, EVP_MAX_MD_SIZE> sum {};
    unsigned length = 0;
    EVP_DigestFinal_ex(digest.get(), sum.data(), &length);
    if (hex(sum.data(), length) != download.sha256)
        return Fail(std::string(CHECKSUM_MISMATCH));
    if (std::fclose(file.release()) != 0)
        return Fail::os_errno().context("could not finish writing the download");
    return {};
}

} // namespace tolk::net
