#pragma once
// The browser engine's status for the front end, and the optional download
// of the pinned Chromium build into ~/.tolk/cef. Pages render in WebKitGTK,
// which is always installed, so the status is "ready" from start-up; the
// download, its checks, retries and removal stay for the pinned build.
#include "base/fail.h"
#include "json/codec.h"
#include "rt/async.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tolk::browser::chromium {

namespace status {
struct Absent { };
struct Downloading {
    std::uint64_t received = 0;
    std::uint64_t total = 0;
};
struct Extracting { };
struct Ready {
    std::string version;
    std::uint64_t sizeBytes = 0;
    // which engine renders the pages: "WebKitGTK" (the system's, always
    // there) or "Chromium" (the pinned build, once downloaded)
    std::string engine = "Chromium";
};
struct Failed {
    std::string message;
};
} // namespace status
using ChromiumStatus = std::variant<status::Absent, status::Downloading, status::Extracting, status::Ready, status::Failed>;

// The pinned build; its short version names the install directory.
inline constexpr std::string_view BUILD_NAME = "151.3.24+g2384915+chromium-151.0.7922.174";
inline constexpr std::string_view SHORT_VERSION = "151.3.24";
inline constexpr std::string_view PLATFORM = "linux64";
// Waits between failed attempts of one run; a run makes at most five.
inline constexpr std::chrono::seconds RETRY_WAITS[] = { std::chrono::seconds(10), std::chrono::seconds(30),
    std::chrono::seconds(120), std::chrono::seconds(600) };
// The library whose presence makes an install complete.
inline constexpr std::string_view FRAMEWORK_FILE = "libcef.so";

// Build settings (CMake cache variables; an environment variable of the
// same name replaces each, for tests): TOLK_CHROMIUM_HOST (scheme and host
// of the archive server, no path), TOLK_CHROMIUM_SHA256 (64 lower-case hex
// digits), TOLK_CHROMIUM_SIZE (bytes). Empty in a build that names none.
struct Archive {
    std::string host;
    std::string sha256;
    std::uint64_t size = 0;
};
Archive archive();
// "cef_binary_<build>_<platform>_minimal.tar.bz2"
std::string archive_name();
// host + "/" + the archive name with every "+" written "%2B".
std::string archive_url(std::string_view host);

// The stored status; Absent before the first set().
ChromiumStatus current();
// Stores the status, then emits "chromium_status" with it.
void set(ChromiumStatus status);
// The reason a browser cannot be made, by the status.
std::string not_ready_reason(ChromiumStatus const& status);

std::filesystem::path cef_dir();     // ~/.tolk/cef
std::filesystem::path version_dir(); // ~/.tolk/cef/<short version>
// The version directory when its library is a regular file (links followed).
std::optional<std::filesystem::path> installed_framework();
// Bytes of the files below `dir`. A directory reached again through a link
// (a cycle, or twice by two links) counts once; unreadable entries count 0.
std::uint64_t dir_size(std::filesystem::path const& dir);

// What the window's engine is: the WebKitGTK version and the bytes of its
// libraries and helper programs on disk (0 when none can be read).
status::Ready engine_status();

// Blocking (a few stat calls): stores the engine's status, without an event.
void start();
// One attempt: fetch, verify, unpack, move into place, sweep; "ready" after.
rt::Task<Result<void>> download();
// One download run: attempts with the waits between them; a second call
// while one runs only wakes it. A failure no later attempt could mend (no
// archive host, a checksum mismatch, an archive without the library) ends
// the run at once. Never fails.
rt::Task<void> run();
// Whether a run is going (waits included).
bool running();
// The engine that loads the downloaded build marks it loaded; from then on
// it cannot be removed in this process.
void mark_loaded();
// The front end's removal: refused while a run goes or the build is loaded.
rt::Task<Result<void>> remove();

// Deletes everything in ~/.tolk/cef but the version directory. A link is
// removed itself, never what it points to.
void sweep();

} // namespace tolk::browser::chromium

namespace tolk::json {

template<>
inline constexpr auto RECORD<browser::chromium::status::Absent> = record<browser::chromium::status::Absent>("Absent");
template<>
inline constexpr auto RECORD<browser::chromium::status::Downloading> = record("Downloading",
    required("received", &browser::chromium::status::Downloading::received), required("total", &browser::chromium::status::Downloading::total));
template<>
inline constexpr auto RECORD<browser::chromium::status::Extracting> = record<browser::chromium::status::Extracting>("Extracting");
template<>
inline constexpr auto RECORD<browser::chromium::status::Ready> = record("Ready",
    required("version", &browser::chromium::status::Ready::version), required("sizeBytes", &browser::chromium::status::Ready::sizeBytes),
    defaulted("engine", &browser::chromium::status::Ready::engine));
template<>
inline constexpr auto RECORD<browser::chromium::status::Failed> = record("Failed", required("message", &browser::chromium::status::Failed::message));
template<>
inline constexpr auto UNION<browser::chromium::ChromiumStatus> = internally_tagged<browser::chromium::ChromiumStatus>(
    "ChromiumStatus", "state", { "absent", "downloading", "extracting", "ready", "failed" });

} // namespace tolk::json
