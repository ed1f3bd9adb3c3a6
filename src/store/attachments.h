#pragma once
// Prompt attachments: file descriptions for the front end, pasted pictures,
// and the images copied into a session's attachments directory.
#include "base/fail.h"
#include "events/harness.h"
#include "json/codec.h"

#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolk::store::attachments {

// The largest image that travels inline as base64 (a third larger again):
// to the page as an attachment's preview or the viewer's picture, and to
// the agent as an image. A larger one is attached by path, and the viewer
// says it is too large.
constexpr std::uint64_t IMAGE_LIMIT = 5'242'880;
// Pasted pictures stay readable this long after the paste.
constexpr std::int64_t PASTE_KEEP_SECONDS = 604'800;

struct Attachment {
    std::string path;
    std::string name;
    std::optional<std::string> mimeType;
    std::uint64_t size = 0;
    bool isImage = false;
    std::optional<std::string> preview;
};

struct PreparedImage {
    std::string path;
    std::string mime;
    std::string data;
};

struct Prepared {
    std::string text;
    std::vector<PreparedImage> images;
    // Paths that could not be read, each with why: the prompt goes without
    // them, and the user must be told.
    std::vector<std::string> left_out = {};
};

// What the clipboard held: file paths, PNG bytes, or nothing usable.
struct PngBytes {
    std::string bytes;
};
using Pasted = std::variant<std::monostate, std::vector<std::string>, PngBytes>;

// The clipboard reader the shell installs; it is called on the blocking pool
// (the GTK reader hops to the main thread itself). Unset: nothing pasted.
using ClipboardReader = std::function<Pasted()>;
void set_clipboard_reader(ClipboardReader reader);

std::optional<std::string_view> image_mime(std::string_view path);

asio::awaitable<Result<std::filesystem::path>> attachments_dir(std::string session_id);
asio::awaitable<Result<std::filesystem::path>> attachments_path(std::string session_id);

Result<Attachment> describe(std::string const& path);
asio::awaitable<Result<Prepared>> prepare(Harness harness, std::string session_id, std::string text, std::vector<std::string> paths);

// The file paths of a text/uri-list (file: URIs only, percent-decoded).
std::vector<std::string> paths_from_uri_list(std::string_view uri_list);
// Writes <temp>/tolk-paste-<uid>/<uuid>/Pasted image.png after pruning
// folders older than a week. `root` overrides the paste root (tests).
Result<std::string> write_pasted_image(std::string_view png, std::optional<std::filesystem::path> root = std::nullopt);

asio::awaitable<Result<std::vector<Attachment>>> read_attachments(std::vector<std::string> paths);
asio::awaitable<Result<std::vector<std::string>>> paste_attachments();

} // namespace tolk::store::attachments

namespace tolk::json {

template<>
inline constexpr auto RECORD<store::attachments::Attachment> = record("Attachment",
    required("path", &store::attachments::Attachment::path),
    required("name", &store::attachments::Attachment::name),
    optional("mimeType", &store::attachments::Attachment::mimeType),
    required("size", &store::attachments::Attachment::size),
    required("isImage", &store::attachments::Attachment::isImage),
    optional("preview", &store::attachments::Attachment::preview));

} // namespace tolk::json
