/*
 * Runs blocking HTTP exchanges through a libcurl opened at run time, and reads URLs with the same
 * library. Both perform and parse_url must get true from curl_loaded before any curl call, because
 * the curl names here are null pointers until then. perform sets up one easy handle whose
 * callbacks share a Transfer on its stack. A callback can only tell curl to abort, so it leaves
 * the reason in a Transfer flag, and perform looks at those flags before it interprets curl's own
 * result code.
 */
#include "net/http.h"

#include <curl/curl.h>
#include <dlfcn.h>

namespace tolk::net {

namespace {

// libcurl is opened at the first request, not linked: with what it links it
// was some forty libraries loaded at every start, half a fresh tolk-invoke's
// start for a command that makes no request. Each name below is a pointer
// that hides curl's own declaration, so the calls read as curl's.
#define TOLK_CURL_FUNCTIONS(X) \
    X(curl_global_init) X(curl_easy_init) X(curl_easy_setopt) X(curl_easy_perform) X(curl_easy_getinfo) \
    X(curl_easy_cleanup) X(curl_easy_strerror) X(curl_slist_append) X(curl_slist_free_all) X(curl_url) \
    X(curl_url_set) X(curl_url_get) X(curl_url_cleanup) X(curl_free)
// decltype takes the signature from curl's header, so the pointer's type follows the declaration
// it hides.
#define TOLK_CURL_POINTER(name) decltype(&::name) name = nullptr;
TOLK_CURL_FUNCTIONS(TOLK_CURL_POINTER)

constexpr char const* LIBCURL = "libcurl.so.4";

// Whether libcurl is there, opened (and initialized) once.
bool curl_loaded()
{
    // The outcome is kept for the life of the process: after a failed load, later calls return
    // false without trying again.
    static bool const loaded = [] {
        // The handle is not closed after success, as the looked-up pointers stay valid only while
        // the library is loaded.
        void* library = ::dlopen(LIBCURL, RTLD_NOW | RTLD_LOCAL);
        if (!library)
            return false;
        bool all = true;
// The && stops at the first missing symbol and leaves the later pointers null, so one absent
// function makes the whole library count as unavailable.
#define TOLK_CURL_LOOKUP(name) all = all && (name = reinterpret_cast<decltype(name)>(::dlsym(library, #name)));
        TOLK_CURL_FUNCTIONS(TOLK_CURL_LOOKUP)
        // curl_global_init is not thread-safe; a function-local static's
        // initializer runs once.
        return all && curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    }();
    return loaded;
}

// State of one perform call, reached by the callbacks through their user pointer. The pointers are
// borrowed from perform's arguments and locals, which outlive the blocking transfer.
struct Transfer {
    CURL* curl;
    Request const* request;
    Sink const* sink;
    Response* response;
    // Body bytes accepted so far, kept at or below max_body by on_body.
    std::uint64_t received = 0;
    bool too_large = false;
    bool stopped = false;
    bool length_checked = false;
    // Set when an error page's body was cut on purpose; perform then returns the response although
    // curl reports a failed write.
    bool page_cut = false;
    // Tells on_progress that a body with a 2xx status is arriving, so error pages report no
    // progress.
    bool body_wanted = false;
};

// The status of the answer whose body is arriving: curl has read its head
// by then, and skips the bodies of the redirects it follows.
bool success_status(CURL* curl)
{
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return status >= 200 && status <= 299;
}

// Returns n to go on or 0 to abort, setting a flag before each abort. Error pages and wanted
// bodies take separate paths: the first are cut at the cap, the second refused.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& t = *static_cast<Transfer*>(user);
    std::size_t n = size * count;
    t.body_wanted = success_status(t.curl);
    if (!t.body_wanted) {
        // An error page is not what was asked for: the status is the answer.
        // A sink never sees it, and one past the cap is cut, not refused, so
        // that a large 404 still reads as a 404.
        if (t.sink) {
            t.page_cut = true;
            return 0;
        }
        // Cannot wrap, since received never passes max_body. With a cap of 100, 90 received and a
        // chunk of 25, room is 10: ten bytes are kept and the page is cut.
        std::uint64_t room = t.request->max_body - t.received;
        if (n > room) {
            t.response->body.append(data, room);
            t.received += room;
            t.page_cut = true;
            return 0;
        }
        t.response->body.append(data, n);
        t.received += n;
        return n;
    }
    // Checked once, at the first chunk, so that an oversized body is refused before it is
    // downloaded. The length is -1 when the server gave none, and the running total below is then
    // the only guard. That total is needed anyway, as decompressed data can exceed the announced
    // length.
    if (!t.length_checked) {
        t.length_checked = true;
        curl_off_t announced = -1;
        if (curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced > 0
            && static_cast<std::uint64_t>(announced) > t.request->max_body) {
            t.too_large = true;
            return 0;
        }
    }
    if (t.received + n > t.request->max_body) {
        t.too_large = true;
        return 0; // any short count aborts the transfer
    }
    t.received += n;
    // A sink without on_data still lets the body collect in the response.
    if (t.sink && t.sink->on_data) {
        if (!t.sink->on_data(std::string_view(data, n))) {
            t.stopped = true;
            return 0;
        }
    } else {
        t.response->body.append(data, n);
    }
    return n;
}

// Called for each header line; a blank one ends a head.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& t = *static_cast<Transfer*>(user);
    std::size_t n = size * count;
    std::string_view line(data, n);
    if (line == "\r\n" || line == "\n") {
        long status = 0;
        curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
        // Heads below 200 are interim answers, and a redirect about to be followed is not the
        // final one. A 304 is final even with redirects on. The sink and its on_head are known to
        // be set, because perform installs this callback only then.
        bool followed = status >= 300 && status <= 399 && t.request->max_redirects > 0 && status != 304;
        if (status >= 200 && !followed)
            t.sink->on_head();
    }
    return n;
}

int on_progress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t)
{
    auto& t = *static_cast<Transfer*>(user);
    if (t.sink && t.sink->on_progress && t.body_wanted && now > 0)
        t.sink->on_progress(static_cast<std::uint64_t>(now), total > 0 ? static_cast<std::uint64_t>(total) : 0);
    // Any nonzero return would make curl abort the transfer.
    return 0;
}

// Rounds up, so a short limit is not reported as 0 s: 1500 ms gives 2499 / 1000 = 2, while 10000
// ms stays 10.
long seconds_of(std::chrono::milliseconds ms)
{
    return static_cast<long>((ms.count() + 999) / 1000);
}

} // namespace

std::string host_of(std::string_view url)
{
    auto scheme = url.find("://");
    std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
    auto end = rest.find_first_of("/?#");
    rest = rest.substr(0, end);
    if (auto at = rest.rfind('@'); at != std::string_view::npos)
        rest = rest.substr(at + 1); // never repeat credentials in a message
    return std::string(rest);
}

std::optional<UrlParts> parse_url(std::string_view url)
{
    if (!curl_loaded())
        return std::nullopt;
    CURLU* handle = curl_url();
    if (!handle)
        return std::nullopt;
    std::optional<UrlParts> out;
    // curl needs a terminated string, which a string_view does not promise.
    std::string text(url);
    if (curl_url_set(handle, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        if (curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK
            && curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
            out = UrlParts { scheme, host };
            for (auto& c : out->host)
                if (c >= 'A' && c <= 'Z')
                    c = static_cast<char>(c - 'A' + 'a');
        }
        // Both strings were allocated by curl and must go back through curl_free; UrlParts already
        // holds its own copies. One that was not fetched is still null, which curl_free accepts.
        curl_free(scheme);
        curl_free(host);
    }
    curl_url_cleanup(handle);
    return out;
}

Result<Response> perform(Request const& request, Sink const* sink)
{
    std::string const host = host_of(request.url);
    if (!curl_loaded())
        return Fail("could not start a request to " + host + ": " + LIBCURL + " is not installed");
    CURL* curl = curl_easy_init();
    if (!curl)
        return Fail("could not start a request to " + host);

    Response response;
    Transfer transfer { curl, &request, sink, &response };
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_slist* headers = nullptr;
    // curl copies the text into the list, so the temporary string may go at once; the list itself
    // must last until the transfer is over.
    for (auto const& h : request.headers)
        headers = curl_slist_append(headers, (h.name + ": " + h.value).c_str());

    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    // Signals cannot interrupt a resolver running on a pool thread.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, request.protocols.c_str());
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, request.protocols.c_str());
    if (request.max_redirects > 0) {
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(curl, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
    }
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_limit.count()));
    if (request.total_limit.count() > 0)
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_limit.count()));
    // Fewer than one byte per second, sustained for stall_limit, ends the transfer as timed out.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_limit.count()));
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, ""); // whatever this curl decodes
    // This replaces only the method word, not curl's behaviour, so HEAD also needs NOBODY or curl
    // would wait for a body.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.method == "HEAD")
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
        // curl keeps this pointer without copying, so the request must stay unchanged during the
        // call. The explicit size lets a body contain zero bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    if (headers)
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    if (sink && sink->on_head) {
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    }
    // curl leaves the progress callback uncalled unless this is switched off.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);

    CURLcode rc = curl_easy_perform(curl);
    // Everything wanted from the handle is read before the cleanup, which frees the strings behind
    // type and effective.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    char* type = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type)
        response.content_type = type;
    char* effective = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
        response.url = effective;
    curl_off_t connected = 0;
    curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connected);
    curl_off_t elapsed = 0;
    curl_easy_getinfo(curl, CURLINFO_TOTAL_TIME_T, &elapsed);
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);

    // The order of these tests matters: an abort by on_body reaches here as a plain write error,
    // and only the flags tell a cut page, a cancel and an oversized body apart.
    if (rc == CURLE_OK || transfer.page_cut)
        return response;
    if (transfer.stopped)
        return Fail("request to " + host + " was cancelled", FailKind::Cancelled);
    if (transfer.too_large)
        return Fail("answer from " + host + " is over the " + std::to_string(request.max_body) + "-byte limit",
                    FailKind::TooLarge);
    if (rc == CURLE_OPERATION_TIMEDOUT) {
        // No connect time was recorded, so the connection was never made.
        if (connected == 0)
            return Fail("could not connect to " + host + " within " + std::to_string(seconds_of(request.connect_limit)) + " s",
                        FailKind::Timeout);
        // curl reports elapsed in microseconds, so the limit is converted to match: 2000 ms
        // becomes 2000000. A timeout short of the total limit is put down to the stall limit.
        auto total_us = std::chrono::duration_cast<std::chrono::microseconds>(request.total_limit).count();
        if (total_us > 0 && elapsed >= total_us)
            return Fail(host + " did not answer within " + std::to_string(seconds_of(request.total_limit)) + " s",
                        FailKind::Timeout);
        return Fail(host + " stalled: no data for " + std::to_string(request.stall_limit.count()) + " s",
                    FailKind::Timeout);
    }
    if (rc == CURLE_TOO_MANY_REDIRECTS)
        return Fail("request to " + host + " was redirected more than " + std::to_string(request.max_redirects)
                        + " times",
            FailKind::Redirect);
    // A final URL that differs from the requested one marks the refused scheme as a redirect's;
    // otherwise the general message below applies.
    if (rc == CURLE_UNSUPPORTED_PROTOCOL && !response.url.empty() && response.url != request.url)
        return Fail("request to " + host + " was redirected where it may not go", FailKind::Redirect);
    // The buffer holds curl's detailed message when it wrote one; the generic text for the code
    // stands in when it is empty.
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return Fail("could not reach " + host + ": " + why);
}

} // namespace tolk::net
