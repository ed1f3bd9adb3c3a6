/*
 * Answers the web view's two schemes. An app address is cut to a key, looked up in the packed
 * asset table through a row of fallbacks, and returned with its type and, for pages, a content
 * security policy. An asset address goes through asset_request_path, whose decoded path is what
 * open_scoped_file expects; that resolves the path, checks it against the roots and the allowed
 * files, and returns an open descriptor. The set of allowed files is the one piece of changing
 * state here, and a mutex guards it.
 */
#include "shell/resources.h"
#include "analytics/analytics.h"

#include "base/ascii.h"
#include "base/fd.h"
#include "base/path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>

namespace tolk::shell {

namespace {

// Cuts at the first "?" or "#"; with neither, the whole view comes back. This runs before
// percent-decoding, so an escaped "%3F" stays part of a file's name. The result points into the
// caller's text.
std::string_view strip_query(std::string_view uri)
{
    return uri.substr(0, uri.find_first_of("?#"));
}

std::string lower(std::string_view text)
{
    std::string out(text);
    // tolower is undefined for negative values, which bytes above 0x7F would be where char is
    // signed.
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The magic bytes are expected at offset `at`. A magic containing a NUL needs its length given, or
// the view would end at that NUL.
struct Signature {
    std::size_t at;
    std::string_view magic;
    std::string_view mime;
};

// Checked in order; the RIFF pair needs its second part to tell WAV from WebP.
constexpr std::array<Signature, 17> SIGNATURES = { {
    { 0, "\x89PNG\r\n\x1a\n", "image/png" },
    { 0, "\xFF\xD8\xFF", "image/jpeg" },
    { 0, "GIF87a", "image/gif" },
    { 0, "GIF89a", "image/gif" },
    { 8, "WEBP", "image/webp" },
    { 8, "WAVE", "audio/wav" },
    { 0, "wOF2", "font/woff2" },
    { 0, "wOFF", "font/woff" },
    { 0, "%PDF-", "application/pdf" },
    { 0, std::string_view("\0asm", 4), "application/wasm" },
    { 0, std::string_view("\0\0\1\0", 4), "image/vnd.microsoft.icon" },
    { 4, "ftyp", "video/mp4" },
    { 0, "\x1A\x45\xDF\xA3", "video/webm" },
    { 0, "OggS", "audio/ogg" },
    { 0, "ID3", "audio/mpeg" },
    { 0, "fLaC", "audio/flac" },
    { 0, "PK\x03\x04", "application/zip" },
} };

std::optional<std::string_view> sniff(std::string_view bytes)
{
    for (auto const& s : SIGNATURES) {
        // The size test comes first, since substr throws when its start lies past the end. WEBP at
        // offset 8 needs at least 12 bytes.
        if (bytes.size() >= s.at + s.magic.size() && bytes.substr(s.at, s.magic.size()) == s.magic) {
            if ((s.magic == "WEBP" || s.magic == "WAVE") && bytes.substr(0, 4) != "RIFF")
                continue;
            return s.mime;
        }
    }
    return std::nullopt;
}

struct ExtensionType {
    std::string_view ext;
    std::string_view mime;
};

constexpr std::array<ExtensionType, 16> EXTENSION_TYPES = { {
    { "html", "text/html" }, { "js", "text/javascript" }, { "mjs", "text/javascript" }, { "css", "text/css" },
    { "less", "text/css" }, { "sass", "text/css" }, { "styl", "text/css" }, { "json", "application/json" },
    { "jsonld", "application/ld+json" }, { "csv", "text/csv" }, { "ico", "image/vnd.microsoft.icon" },
    { "mp4", "video/mp4" }, { "rtf", "application/rtf" }, { "txt", "text/plain" }, { "bin", "application/octet-stream" },
    { "svg", "image/svg+xml" },
} };

std::optional<std::string_view> by_extension(std::string_view path)
{
    std::string_view ext = path_extension(path);
    for (auto const& e : EXTENSION_TYPES) {
        if (e.ext == ext)
            return e.mime;
    }
    return std::nullopt;
}

// realpath resolves symlinks and ".." and needs the file to exist, so a missing path gives
// nullopt.
std::optional<std::string> real_path(std::string const& path)
{
    char buffer[PATH_MAX];
    if (!::realpath(path.c_str(), buffer))
        return std::nullopt;
    return std::string(buffer);
}

// Both paths must be canonical. The slash test keeps "/a/bc" out of root "/a/b", and the size test
// keeps out the root itself.
bool inside(std::string const& path, std::string const& root)
{
    return path.size() > root.size() + 1 && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

} // namespace

// Content wins over the name, except for SVG, which has no signature and goes by name first. PNG
// bytes requested as "x.js" are image/png. What nothing recognises is taken for a page, which
// suits addresses without an extension.
std::string app_mime_type(std::string_view request_path, std::string_view bytes)
{
    if (request_path.ends_with(".svg"))
        return "image/svg+xml";
    if (auto type = sniff(bytes))
        return std::string(*type);
    if (auto type = by_extension(request_path); type && *type != "image/svg+xml")
        return std::string(*type);
    return "text/html";
}

std::string file_mime_type(std::string_view path, std::string_view head)
{
    // Lowered so that "A.SVG" matches both the suffix test and the lower-case extension table.
    std::string lowered = lower(path);
    if (lowered.ends_with(".svg"))
        return "image/svg+xml";
    if (auto type = sniff(head))
        return std::string(*type);
    if (auto type = by_extension(lowered))
        return std::string(*type);
    return "application/octet-stream";
}

std::optional<AppAnswer> answer_app_request(AssetTable const& table, std::string_view uri)
{
    std::string_view text = strip_query(uri);
    std::string_view path;
    // Any other origin, or the bare one, leaves the path empty and so asks for index.html.
    if (text.starts_with(APP_ORIGIN) && text.size() > APP_ORIGIN.size())
        path = text.substr(APP_ORIGIN.size());
    if (path.starts_with('/'))
        path.remove_prefix(1);
    std::string key = path.empty() ? "/index.html" : "/" + std::string(path);

    // For "settings" the keys tried are "/settings", "/settings.html", "/settings/index.html" and
    // last "/index.html", so an unknown address still gets the start page.
    PackedFileRow const* row = find_asset(table, key);
    if (!row)
        row = find_asset(table, key + ".html");
    if (!row)
        row = find_asset(table, key + "/index.html");
    if (!row)
        row = find_asset(table, "/index.html");
    if (!row)
        return std::nullopt;
    auto bytes = asset_bytes(table, *row);
    if (!bytes)
        return std::nullopt;

    AppAnswer answer;
    answer.mime = app_mime_type(path.empty() ? "index.html" : path, *bytes);
    // Goes by the row found, not the path asked for, so a page reached through a fallback carries
    // its policy too.
    if (row->key.ends_with(".html"))
        answer.csp = content_security_policy(row->csp_hashes);
    // Moved only after app_mime_type has looked at the bytes.
    answer.bytes = std::move(*bytes);
    return answer;
}

std::string connect_origin(std::string_view address)
{
    // Only a plain origin goes into the policy: a value with a quote, a
    // space or a semicolon would add sources or directives of its own.
    std::string_view rest;
    if (address.starts_with("https://"))
        rest = address.substr(8);
    else if (address.starts_with("http://"))
        rest = address.substr(7);
    else
        return {};
    // Only "/" ends the authority: "h:80/v1" gives "h:80", while "h?x" keeps its "?" and is
    // refused below.
    std::string_view authority = rest.substr(0, rest.find('/'));
    if (authority.empty())
        return {};
    for (char c : authority)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != ':' && c != '[' && c != ']')
            return {};
    // The difference in sizes is the length of the scheme part, 8 for https and 7 for http.
    return std::string(address.substr(0, address.size() - rest.size())) + std::string(authority);
}

// The page's analytics client talks to the service the back end names;
// with analytics switched off, or no service, the page reaches nothing.
static std::string analytics_source()
{
    // Being set is enough, whatever the value.
    if (std::getenv("TOLK_NO_ANALYTICS"))
        return {};
    std::string origin = connect_origin(analytics::service_host());
    // The leading space separates it from the source before it in connect-src; an empty result
    // adds nothing.
    return origin.empty() ? origin : " " + origin;
}

std::string content_security_policy(std::string_view inline_hashes)
{
    // 'wasm-unsafe-eval' lets WebAssembly compile without allowing eval of script text. Inline
    // scripts run only when their hash is in inline_hashes.
    std::string scripts = "'self' 'wasm-unsafe-eval'";
    if (!inline_hashes.empty())
        scripts += " " + std::string(inline_hashes);
    std::string assets = std::string(ASSET_SCHEME) + ":";
    return "default-src 'self'; script-src " + scripts + "; worker-src 'self' blob:; style-src 'self' 'unsafe-inline'; img-src 'self' "
        + assets + " data: blob:; media-src 'self' " + assets + " blob: data:; font-src 'self' data:; connect-src 'self' " + assets
        + analytics_source() + "; frame-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'";
}

// The roots need not exist: open_scoped_file passes over one that does not resolve.
std::vector<fs::path> asset_scope_roots(fs::path const& home)
{
    return { home / ".tolk" / "attachments", home / ".tolk" / "browser" / "recordings",
        home / ".tolk" / "browser-dev" / "recordings" };
}

Result<std::string> asset_request_path(std::string_view uri)
{
    std::string_view text = strip_query(uri);
    if (!text.starts_with(ASSET_ORIGIN))
        return Fail("not an asset address: " + std::string(text));
    std::string_view raw = text.substr(ASSET_ORIGIN.size());
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%') {
            out += raw[i];
            continue;
        }
        // Both digits must lie inside the text, so an address ending in "%4" fails.
        int hi = i + 2 < raw.size() ? hex_digit(raw[i + 1]) : -1;
        int lo = i + 2 < raw.size() ? hex_digit(raw[i + 2]) : -1;
        if (hi < 0 || lo < 0)
            return Fail("bad escape in asset address: " + std::string(text));
        // "%41" gives 4 * 16 + 1 = 65, "A". Decoded output is not scanned again, so "%2541"
        // becomes "%41" and stays so.
        char c = static_cast<char>(hi * 16 + lo);
        // C file calls stop at a NUL, so "/a%00b" would name "/a" instead.
        if (c == '\0')
            return Fail("bad escape in asset address: " + std::string(text));
        out += c;
        i += 2;
    }
    // Also refuses a longer host name that merely begins with the asset origin, as no slash
    // follows the prefix there.
    if (!out.starts_with('/'))
        return Fail("not an absolute path: " + out);
    return out;
}

namespace {
std::mutex ALLOWED_MUTEX;
// Entries are compared as exact strings with real_path's result, so a path that is not canonical
// would never match. Nothing removes them while the process runs.
std::unordered_set<std::string> ALLOWED_FILES;

bool allowed_file(std::string const& canonical)
{
    std::lock_guard lock(ALLOWED_MUTEX);
    return ALLOWED_FILES.contains(canonical);
}
} // namespace

void allow_asset_file(std::string canonical_path)
{
    std::lock_guard lock(ALLOWED_MUTEX);
    ALLOWED_FILES.insert(std::move(canonical_path));
}

Result<int> open_scoped_file(std::string_view path, std::vector<fs::path> const& roots)
{
    std::string denied = "not allowed: " + std::string(path) + " is outside the asset scope";
    auto canonical = real_path(std::string(path));
    if (!canonical)
        return Fail("no such file: " + std::string(path));
    bool allowed = allowed_file(*canonical);
    for (auto const& root : roots) {
        // Roots are resolved too, so a home directory reached through a symlink still matches.
        // Once the file is allowed, no further root is resolved.
        auto real_root = allowed ? std::nullopt : real_path(root.string());
        if (real_root && inside(*canonical, *real_root))
            allowed = true;
    }
    if (!allowed)
        return Fail(denied);

    // O_NONBLOCK: a FIFO planted in the scope must not hang the web view.
    Fd fd(::open(canonical->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd)
        return Fail("cannot open " + *canonical + ": " + std::strerror(errno));
    // O_NOFOLLOW guards only the last part of the path; a directory above it could change between
    // realpath and open. The link in /proc names what was really opened, and it must equal the
    // path checked. Directories, FIFOs and devices fail the regular-file test.
    struct stat st {};
    char linked[PATH_MAX];
    std::string fd_link = "/proc/self/fd/" + std::to_string(fd.get());
    ssize_t n = ::readlink(fd_link.c_str(), linked, sizeof linked - 1);
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || n <= 0 || std::string(linked, n) != *canonical)
        return Fail(denied);
    // O_NONBLOCK was wanted only for the open, so the caller gets the descriptor without it.
    int flags = ::fcntl(fd.get(), F_GETFL);
    ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd.release();
}

} // namespace tolk::shell
