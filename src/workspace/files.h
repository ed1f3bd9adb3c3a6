#pragma once
// The project file browser and viewer, and fuzzy file search over a cache
// of per-project indexes.
#include "base/fail.h"
#include "json/codec.h"

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolk::workspace::fuzzy {
struct Slot;
}

namespace tolk::workspace::files {

// The viewer holds a text whole in the page; past this it says the file is
// too large. Images are capped by store::attachments::IMAGE_LIMIT.
constexpr std::uint64_t TEXT_CAP = 4'194'304;
// How much of an over-long file is looked at to call it binary.
constexpr std::size_t BINARY_SNIFF = 8000;

inline constexpr std::string_view NOT_TEXT = "Not text — nothing to show.";

struct DirEntry {
    std::string name;
    std::string path;
    bool isDir = false;
    bool ignored = false;
    bool operator==(DirEntry const&) const = default;
};

struct TextBody {
    std::string text;
};
struct ImageBody {
    std::string dataUrl;
};
struct VideoBody {
    std::string path;
};
using FileBody = std::variant<TextBody, ImageBody, VideoBody>;

asio::awaitable<Result<std::vector<DirEntry>>> list_dir(std::string cwd, std::string dir);
void sort_entries(std::vector<DirEntry>& entries);
asio::awaitable<void> mark_ignored(std::string cwd, std::vector<DirEntry>& entries);

Result<FileBody> read_body(std::string const& path);
// The shell's permission for its local-file protocol; tests and headless
// runs leave it unset, which allows.
using AllowLocalFile = std::function<Result<void>(std::string const& canonical_path)>;
void set_allow_local_file(AllowLocalFile allow);
asio::awaitable<Result<FileBody>> read_file(std::string path);

bool looks_binary(std::string const& path);
std::optional<std::string> viewable_image(std::string_view path);
bool is_video(std::string_view path);

struct FileMatch {
    std::string path;
    std::string name;
    std::string dir;
    bool operator==(FileMatch const&) const = default;
};

constexpr std::size_t INDEX_CACHE_SIZE = 4;
constexpr std::chrono::seconds SWEEP_INTERVAL { 60 };
constexpr std::chrono::seconds IDLE_LIMIT { 600 };
constexpr std::chrono::milliseconds SCAN_WAIT { 1500 };
// A fresh index of a big folder answers from what its scan has read by
// then, rather than keep the first search waiting for the whole folder;
// later searches see more. (A small folder's scan publishes its paths only
// at its end, so a search of one waits for all of it, up to SCAN_WAIT.)
// Short: a search asked right after the warm-up should cost no more than
// one run of a command-line fuzzy finder over the folder.
constexpr std::chrono::milliseconds FIRST_ANSWER_WAIT { 10 };

using IndexHandle = std::shared_ptr<fuzzy::Slot>;

// Blocking: run on the blocking pool.
Result<IndexHandle> index_for(std::string const& project);
Result<std::vector<FileMatch>> search(std::string const& project, std::string const& query, std::size_t limit);
// One sweep as the reaper thread makes it; `now` for tests.
void sweep_indexes(std::chrono::steady_clock::time_point now);
// Project paths in the cache, for tests.
std::vector<std::string> cached_projects();

} // namespace tolk::workspace::files

namespace tolk::json {

template<>
inline constexpr auto RECORD<workspace::files::DirEntry> = record("DirEntry",
    required("name", &workspace::files::DirEntry::name),
    required("path", &workspace::files::DirEntry::path),
    required("isDir", &workspace::files::DirEntry::isDir),
    required("ignored", &workspace::files::DirEntry::ignored));

template<>
inline constexpr auto RECORD<workspace::files::TextBody> = record("TextBody", required("text", &workspace::files::TextBody::text));
template<>
inline constexpr auto RECORD<workspace::files::ImageBody> = record("ImageBody", required("dataUrl", &workspace::files::ImageBody::dataUrl));
template<>
inline constexpr auto RECORD<workspace::files::VideoBody> = record("VideoBody", required("path", &workspace::files::VideoBody::path));
template<>
inline constexpr auto UNION<workspace::files::FileBody> = internally_tagged<workspace::files::FileBody>(
    "FileBody", "kind", { "text", "image", "video" });

template<>
inline constexpr auto RECORD<workspace::files::FileMatch> = record("FileMatch",
    required("path", &workspace::files::FileMatch::path),
    required("name", &workspace::files::FileMatch::name),
    required("dir", &workspace::files::FileMatch::dir));

} // namespace tolk::json
