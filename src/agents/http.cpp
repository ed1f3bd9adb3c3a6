/*
 * Fetches one URL through libcurl on the calling thread and returns status and body together, or
 * nothing when the transfer fails. Every call owns its handle and response, so concurrent calls
 * share just the one-time global set-up.
 */
#include "agents/http.h"

#include <curl/curl.h>
#include <mutex>

namespace tolk::agents::http {

// libcurl may call this several times per body, and takes a return value other than the bytes it
// handed over as a write error that aborts the transfer.
static std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user)
{
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

std::optional<Response> get_blocking(std::string const& url, std::chrono::milliseconds limit)
{
    // curl_global_init is not thread-safe; the first caller does it once.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    CURL* curl = curl_easy_init();
    if (!curl)
        return std::nullopt;
    Response response;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    // Signals cannot interrupt a resolver running on a pool thread.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
    CURLcode rc = curl_easy_perform(curl);
    // A 404 also arrives as CURLE_OK, since CURLOPT_FAILONERROR is not set; callers must check
    // status themselves.
    if (rc == CURLE_OK)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK)
        return std::nullopt;
    return response;
}

} // namespace tolk::agents::http
