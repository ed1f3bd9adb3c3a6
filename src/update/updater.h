#pragma once
// Self-update: the release feed of a channel, the manifest, download with
// "update_status" events, signature check, the pending-update slot, and
// installing over the running executable with a restart.
#include "base/fail.h"
#include "json/codec.h"
#include "rt/async.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tolk::update {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The manifest is a few hundred bytes; anything much larger is not one.
inline constexpr std::uint64_t MANIFEST_MAX = 1ull << 20;
// The executable is tens of megabytes; the whole archive is held in memory.
inline constexpr std::uint64_t ARCHIVE_MAX = 512ull << 20;
// A static host answers at once; a connection that does not is dead.
inline constexpr std::chrono::milliseconds FEED_CONNECT_LIMIT = 10s;
// No bytes for this long and the download is given up.
inline constexpr std::chrono::seconds FEED_STALL_LIMIT = 30s;
// Unpacking a local archive of two programs.
inline constexpr std::chrono::seconds UNPACK_LIMIT = 60s;
// dpkg-query reading its database.
inline constexpr std::chrono::seconds DPKG_QUERY_LIMIT = 30s;
// The companion program the release archive carries beside the desktop one.
inline constexpr char const* COMPANION_NAME = "tolk";
// The page's process extension, under this path in the archive and beside
// the programs' folder in an install ("lib/tolk" next to "bin").
inline constexpr char const* PAGE_EXTENSION_MEMBER = "lib/tolk/tolk-page.so";

enum class UpdateChannel { Stable, Beta };

// Build settings (TOLK_UPDATE_HOST, TOLK_UPDATE_PUBKEY: the base64 text of
// a minisign public-key file); the environment variables of the same names
// replace them, so tests reach a loopback feed with a key of their own.
std::string feed_host();
std::string public_key_setting();
std::string feed_url(UpdateChannel channel);
// "linux-x86_64": the manifest's platform key of this build.
std::string_view platform_key();

struct Manifest {
    std::string version;
    std::optional<std::string> notes;
    std::string url;       // of the archive
    std::string signature; // base64 of the minisign signature file
};
// Reads the manifest; a missing entry for this platform is an error only
// when the version is newer than `running` (checked by the caller).
Result<Manifest> read_manifest(std::string_view text);
// Whether `offered` is newer than `running`.
Result<bool> is_newer(std::string_view offered, std::string_view running);

// The archive (a gzip-compressed tar holding the new executable under the
// running one's file name, the companion `tolk` and the page's extension
// when it ships them) unpacked beside `executable`, each file renamed over
// its old self.
rt::Task<Result<void>> install_archive(std::string archive, fs::path executable);

// The Debian package that installed `executable` ("tolk"), as dpkg-query
// tells (TOLK_DPKG_ADMINDIR gives it a database of a test's own); none for
// an install of the user's own or without dpkg. Such a program is updated
// with its package: files dpkg owns are never written here.
rt::Task<std::optional<std::string>> installing_package(fs::path executable);

// Where the page's extension lives for a program in `bin`: "../lib/tolk"
// when it holds one (the package, the build tree), else "lib/tolk" under
// `bin` (an unpacked archive: nothing is written outside its folder).
fs::path page_extension_dir(fs::path const& bin);

rt::Task<Result<void>> check_update(UpdateChannel channel);
rt::Task<Result<void>> install_update();

// The executable an update replaces: TOLK_UPDATE_EXECUTABLE when set (tests
// install into a copy), else this process's.
Result<fs::path> running_executable();

// Where install failures go: an analytics error of kind "update_install"
// with this stage. Unset, they are not reported.
void set_install_failure_reporter(std::function<void(std::string_view stage)> reporter);
// How an installed update ends this process: the application saves its
// window state and comes back through exit_or_relaunch. Unset (the headless
// driver), the restart happens at once.
void set_exit_requester(std::function<void()> requester);

// The application's exit: runs the installed executable in place of this
// process when an update asked for it, else ends with `status`.
[[noreturn]] void exit_or_relaunch(int status);

// Tests only: empties the pending-update slot.
void forget_pending_for_tests();

} // namespace tolk::update

namespace tolk::json {

template<>
inline constexpr auto ENUM<update::UpdateChannel> = enumeration<update::UpdateChannel>(
    "UpdateChannel", { { update::UpdateChannel::Stable, "stable" }, { update::UpdateChannel::Beta, "beta" } });

} // namespace tolk::json
