#pragma once
// How the two schemes of the web view answer, without the web view: the app
// scheme serves the packed front end, the asset scheme local files inside
// the allowed scope. Kept free of GTK so it can be tested directly.
#include "shell/assets.h"
#include "base/fail.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolk::shell {

namespace fs = std::filesystem;

// Fixed forever: local storage is keyed by the page's origin.
inline constexpr std::string_view APP_SCHEME = "tolk";
inline constexpr std::string_view APP_ORIGIN = "tolk://app";
inline constexpr std::string_view ASSET_SCHEME = "tolk-asset";
inline constexpr std::string_view ASSET_ORIGIN = "tolk-asset://localhost";

struct AppAnswer {
    std::string bytes;
    std::string mime;
    std::string csp; // pages only
};

// None when neither the path, its fallbacks nor index.html exist.
std::optional<AppAnswer> answer_app_request(AssetTable const& table, std::string_view uri);

// The type by the request path's name and the file's first bytes.
std::string app_mime_type(std::string_view request_path, std::string_view bytes);
// Local files: first bytes, then extension, else application/octet-stream.
std::string file_mime_type(std::string_view path, std::string_view head);

// The page renders agent output and can call every command: only its own
// scripts run (inline ones by hash), and it loads nothing from the network.
std::string content_security_policy(std::string_view inline_hashes);
// "scheme://host[:port]" of an http(s) address, or empty for anything else.
std::string connect_origin(std::string_view address);

// $HOME/.tolk/attachments, $HOME/.tolk/browser/recordings, $HOME/.tolk/browser-dev/recordings.
std::vector<fs::path> asset_scope_roots(fs::path const& home);

// "/home/u/.tolk/attachments/a.png" from "tolk-asset://localhost/home/u/.tolk/attachments/a.png":
// the path after the host, percent-decoded once. Fails on bad escapes and NUL.
Result<std::string> asset_request_path(std::string_view uri);

// Files outside the roots the page may load for the rest of this run,
// each by its canonical path: a project's video the viewer opened.
void allow_asset_file(std::string canonical_path);

// Opens the file a request names when its canonical path (symlinks and ".."
// resolved) lies inside one of the roots or was allowed by
// allow_asset_file; the check is made on the opened
// descriptor, so swapping a link after it cannot widen the scope. The caller
// owns the returned descriptor.
Result<int> open_scoped_file(std::string_view path, std::vector<fs::path> const& roots);

} // namespace tolk::shell
