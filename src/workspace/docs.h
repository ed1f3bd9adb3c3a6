#pragma once
// Documents the front end shows or edits in place: capped reads, saves that
// refuse a file changed on disk, and watched scopes that emit "doc_changed".
#include "base/fail.h"
#include "json/codec.h"

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolk::workspace::docs {

// Reading and saving alike: a document is held whole in the editor.
constexpr std::uint64_t DOC_CAP = 1'048'576;

inline constexpr std::string_view NO_FILE = "No file at this path.";
inline constexpr std::string_view NOT_A_FILE_SHOW = "Not a file — nothing to show here.";
inline constexpr std::string_view NOT_A_FILE_SAVE = "Not a file — nothing to save over.";
inline constexpr std::string_view TOO_LARGE = "File is too large to open here.";
inline constexpr std::string_view NOT_UTF8 = "Not UTF-8 text — nothing to show.";

enum class SaveOutcome { Saved, Stale };

// Failures carry the message for the front end as their text.
Result<std::uint64_t> file_len(std::string const& path);
Result<std::string> read_capped(std::string const& path, std::uint64_t cap);
Result<std::string> read_file_capped(std::string const& path, std::uint64_t cap);

// Blocking cores; the awaitable forms run them on the blocking pool. The
// awaitable save holds the document's lock around its core, so concurrent
// saves of one document are checked and written one at a time.
Result<std::string> read_doc_blocking(std::string const& path);
Result<SaveOutcome> save_doc_blocking(std::string const& path, std::string const& text, std::optional<std::string> const& expect);
asio::awaitable<Result<std::string>> read_doc(std::string path);
asio::awaitable<Result<SaveOutcome>> save_doc(std::string path, std::string text, std::optional<std::string> expect);

// Saves in place journal the old text here, under ~/.tolk.
inline constexpr std::string_view SAVES_DIR = "saves";

// Settles the journals of saves a kill interrupted: the document gets its
// old text back, unless it holds the new one or was changed since. Run at
// start, before any save.
void recover_saves();

// Removes the temporary files of saves in `folder` that no live save holds.
void sweep_save_temps(std::string const& folder);

// Tests: the next write of a document's text stops after `after_bytes`
// bytes, then fails with EIO or kills the process; later writes go whole.
struct WriteFault {
    enum class Then { Fail, Kill };
    std::size_t after_bytes = 0;
    Then then = Then::Fail;
};
void set_write_fault_for_tests(std::optional<WriteFault> fault);

// Where "doc_changed" goes: the shell's emit, or a test's sink.
using DocChanged = std::function<void(std::string const& doc_path)>;

// Replaces the scope's watched set; an empty list stops the scope.
Result<void> watch_docs(DocChanged emit, std::string const& scope, std::vector<std::string> const& paths);

} // namespace tolk::workspace::docs

template<>
inline constexpr auto tolk::json::ENUM<tolk::workspace::docs::SaveOutcome> = tolk::json::enumeration<tolk::workspace::docs::SaveOutcome>(
    "SaveOutcome", { { tolk::workspace::docs::SaveOutcome::Saved, "saved" }, { tolk::workspace::docs::SaveOutcome::Stale, "stale" } });
