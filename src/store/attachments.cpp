/*
 * Turns file paths and clipboard contents into prompt attachments. describe classifies a path and
 * builds its preview; read_attachments runs it over a list for display, and prepare runs it again
 * when a prompt is sent, copying small images into the session's directory and turning other files
 * into mentions in the text. Pasted PNG bytes are first saved under a per-user temporary folder,
 * so from then on they are handled by path like other files. File reads and writes in the
 * coroutines go through rt::run_blocking. The installed clipboard reader is the one piece of
 * shared state and has its own mutex.
 */
#include "store/attachments.h"

#include "base/ascii.h"
#include "base/base64.h"
#include "base/fd.h"
#include "base/ids.h"
#include "base/path.h"
#include "base/utf8.h"
#include "rt/async.h"
#include "store/home.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace tolk::store::attachments {

namespace fs = std::filesystem;

namespace {

// Guards CLIPBOARD. It is held just long enough to replace or copy the function, not while the
// reader runs.
std::mutex CLIPBOARD_MUTEX;
ClipboardReader CLIPBOARD;

// A path that passed as an image may be swapped before it is opened: the
// descriptor itself must be a regular file (O_NONBLOCK, or a FIFO waits for
// a writer for good), and no more than the limit is ever read from it.
Result<std::string> read_image(std::string const& path)
{
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd)
        return Fail::os_errno();
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return Fail::os_errno();
    if (!S_ISREG(st.st_mode))
        return Fail::os(EINVAL);
    // An empty optional means the file exceeds IMAGE_LIMIT, which can happen even after describe's
    // size check if the file grew in between.
    auto bytes = TRY(read_at_most(fd.get(), IMAGE_LIMIT));
    if (!bytes)
        return Fail::os(EFBIG);
    return std::move(*bytes);
}

// Creates or overwrites path. With O_NOFOLLOW the open fails if the last component is a symlink,
// so the write can't be redirected through one. The result of close is returned because some
// filesystems report a failed write only there.
Result<void> write_file(fs::path const& path, std::string_view bytes)
{
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd)
        return Fail::os_errno();
    TRY(write_all(fd.get(), bytes));
    return fd.close();
}

// The paste root must be ours alone: a folder another user created first in
// the shared temporary directory could hand them our pictures.
Result<fs::path> private_paste_root()
{
    // The uid in the name gives each user a separate root. An existing folder (EEXIST) is accepted
    // here and then has to pass the checks below.
    auto root = fs::temp_directory_path() / ("tolk-paste-" + std::to_string(::getuid()));
    if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST)
        return Fail::os_errno();
    struct stat st {};
    // lstat rather than stat: a symlink planted under this name must show up as a link and fail
    // the S_ISDIR test, not be judged by its target.
    if (::lstat(root.c_str(), &st) != 0)
        return Fail::os_errno();
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return Fail::os(EPERM);
    // Comes after the owner check, so it changes only a folder we own. For example, mode 0755 &
    // 077 leaves 055, so the folder is tightened to 0700.
    if ((st.st_mode & 077) != 0 && ::chmod(root.c_str(), 0700) != 0)
        return Fail::os_errno();
    return root;
}

} // namespace

void set_clipboard_reader(ClipboardReader reader)
{
    std::lock_guard lock(CLIPBOARD_MUTEX);
    CLIPBOARD = std::move(reader);
}

// Judges by the extension alone, ignoring ASCII case; the content is not looked at. Extensions
// outside this list give nullopt, and describe then treats the file as a non-image.
std::optional<std::string_view> image_mime(std::string_view path)
{
    auto e = ascii_lower(path_extension(path));
    if (e == "png")
        return "image/png";
    if (e == "jpg" || e == "jpeg")
        return "image/jpeg";
    if (e == "gif")
        return "image/gif";
    if (e == "webp")
        return "image/webp";
    return std::nullopt;
}

// Builds the path without creating it. The id becomes a path component, so it is checked before it
// is joined.
asio::awaitable<Result<fs::path>> attachments_path(std::string session_id)
{
    if (auto ok = check_session_id(session_id); !ok)
        co_return std::move(ok).error();
    auto home = co_await get_home_app_dir();
    if (!home)
        co_return std::move(home).error();
    co_return *home / "attachments" / session_id;
}

asio::awaitable<Result<fs::path>> attachments_dir(std::string session_id)
{
    auto dir = co_await attachments_path(session_id);
    if (!dir)
        co_return dir;
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec)
        co_return Fail::os(ec.value());
    co_return dir;
}

// Fails for a path that can't be stat'ed, for a directory, and for an image that can't be read. An
// image over IMAGE_LIMIT still succeeds: it keeps its mimeType but has isImage false and no
// preview, so prepare mentions it by path.
Result<Attachment> describe(std::string const& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return Fail::os_errno().context("could not stat path");
    if (S_ISDIR(st.st_mode))
        return Fail(path + " is a directory");
    Attachment a;
    a.path = path;
    a.name = lossy_utf8(path_base_name(path));
    a.size = std::uint64_t(st.st_size);
    if (auto mime = image_mime(path))
        a.mimeType = std::string(*mime);
    // Only a regular file is read: a FIFO named like an image never answers,
    // and a device (a link to /dev/zero) has no end.
    a.isImage = a.mimeType && S_ISREG(st.st_mode) && a.size <= IMAGE_LIMIT;
    if (a.isImage) {
        auto bytes = read_image(path);
        if (!bytes)
            return std::move(bytes).error().context("could not read image");
        a.preview = "data:" + *a.mimeType + ";base64," + base64_encode(*bytes);
    }
    return a;
}

// Returns the text to send, the inline images and the paths left out. A path that describe rejects
// goes to left_out and the loop continues, but a failure after that point, in reading, creating
// the directory or writing the copy, fails the whole call.
asio::awaitable<Result<Prepared>> prepare(Harness harness, std::string session_id, std::string text, std::vector<std::string> paths)
{
    if (paths.empty())
        co_return Prepared { std::move(text), {} };
    bool claude = harness.kind() == HarnessKind::ClaudeCode;
    std::vector<std::string> mentions;
    std::vector<PreparedImage> images;
    std::vector<std::string> left_out;
    for (auto const& path : paths) {
        // The lambdas capture locals by reference; that holds because the coroutine stays
        // suspended, with its frame alive, until the job is done.
        auto described = co_await rt::run_blocking([&] { return describe(path); });
        if (!described) {
            left_out.push_back(path + " (" + described.error().chain() + ")");
            continue;
        }
        if (!described->isImage) {
            mentions.push_back((claude ? "@" : "Attached file: ") + path);
            continue;
        }
        auto bytes = co_await rt::run_blocking([&] { return read_image(path); });
        if (!bytes)
            co_return std::move(bytes).error().context("could not read image");
        auto dir = co_await attachments_dir(session_id);
        if (!dir)
            co_return std::move(dir).error();
        // A fresh id keeps two attachments with the same file name from overwriting each other;
        // the extension is kept, in lower case.
        auto copy = *dir / (uuid_v7() + "." + ascii_lower(path_extension(path)));
        auto written = co_await rt::run_blocking([&] { return write_file(copy, *bytes); });
        if (!written)
            co_return std::move(written).error();
        images.push_back({ lossy_utf8(copy.native()), *described->mimeType, base64_encode(*bytes) });
    }
    if (mentions.empty())
        co_return Prepared { std::move(text), std::move(images), std::move(left_out) };
    std::string joined;
    for (std::size_t i = 0; i < mentions.size(); ++i) {
        if (i)
            joined += claude ? " " : "\n";
        joined += mentions[i];
    }
    // Text of nothing but whitespace is replaced by the mentions instead of preceding them. With
    // text "look" and files /a and /b, Claude Code gets "look", a newline, then "@/a @/b"; other
    // harnesses get "Attached file: /a" and "Attached file: /b" on lines of their own.
    bool blank = text.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
    co_return Prepared { blank ? joined : text + "\n" + joined, std::move(images), std::move(left_out) };
}

std::vector<std::string> paths_from_uri_list(std::string_view list)
{
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < list.size()) {
        auto j = list.find('\n', i);
        if (j == std::string_view::npos)
            j = list.size();
        auto line = list.substr(i, j - i);
        // Advanced before the checks, so each continue below moves on to the next line. After a
        // last line without a newline this passes list.size() and ends the loop.
        i = j + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty() || line.front() == '#' || !line.starts_with("file://"))
            continue;
        auto rest = line.substr(7);
        auto slash = rest.find('/');
        if (slash == std::string_view::npos)
            continue;
        auto host = rest.substr(0, slash);
        if (!host.empty() && host != "localhost")
            continue;
        std::string path;
        bool ok = true;
        for (std::size_t k = slash; k < rest.size(); ++k) {
            if (rest[k] == '%') {
                // Both digits must lie inside the line, so a trailing "%4" counts as malformed and
                // drops the whole entry. A valid "%20" gives 2 * 16 + 0 = 32, a space.
                int hi = k + 2 < rest.size() ? hex_digit(rest[k + 1]) : -1;
                int lo = k + 2 < rest.size() ? hex_digit(rest[k + 2]) : -1;
                if (hi < 0 || lo < 0) {
                    ok = false;
                    break;
                }
                path.push_back(char(hi * 16 + lo));
                k += 2;
            } else {
                path.push_back(rest[k]);
            }
        }
        // Validity is checked on the finished path, since one character may span several escapes,
        // as in %C3%A9.
        if (ok && is_valid_utf8(path))
            out.push_back(std::move(path));
    }
    return out;
}

Result<std::string> write_pasted_image(std::string_view png, std::optional<fs::path> root_override)
{
    fs::path root;
    if (root_override) {
        root = *root_override;
    } else {
        auto r = private_paste_root();
        if (!r)
            return std::move(r).error().context("could not create paste directory");
        root = *r;
    }
    std::error_code ec;
    auto now = fs::file_time_type::clock::now();
    // Pruning is best effort. If root can't be listed, for instance because an override doesn't
    // exist yet, the loop is skipped and create_directories below makes it. tec and rec are
    // separate from ec, which is the loop condition, so one stubborn entry doesn't stop the rest.
    for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code tec;
        auto when = it->last_write_time(tec);
        if (tec)
            continue;
        auto age = std::chrono::duration_cast<std::chrono::seconds>(now - when).count();
        // Strictly greater: an entry aged exactly 604800 seconds stays, and one second more
        // removes it.
        if (age > PASTE_KEEP_SECONDS) {
            std::error_code rec;
            fs::remove_all(it->path(), rec);
        }
    }
    // A folder per paste lets each picture have the same readable file name without clashing.
    auto dir = root / uuid_v4();
    fs::create_directories(dir, ec);
    if (ec)
        return Fail::os(ec.value()).context("could not create paste directory");
    auto file = dir / "Pasted image.png";
    if (auto w = write_file(file, png); !w)
        return std::move(w).error().context("could not write pasted image");
    return lossy_utf8(file.native());
}

// Handles the whole list in one blocking job. Paths that fail are logged and dropped, so the
// result may be shorter than the input, though in the same order.
asio::awaitable<Result<std::vector<Attachment>>> read_attachments(std::vector<std::string> paths)
{
    co_return co_await rt::run_blocking([&] {
        std::vector<Attachment> out;
        for (auto const& p : paths) {
            auto a = describe(p);
            if (!a) {
                std::fprintf(stderr, "attachment skipped: %s: %s\n", p.c_str(), a.error().text().c_str());
                continue;
            }
            out.push_back(std::move(*a));
        }
        return Result<std::vector<Attachment>>(std::move(out));
    });
}

// Each co_return gives a list, not an error: a missing reader, a reader that throws, an unusable
// clipboard and a failed save all come back as an empty one.
asio::awaitable<Result<std::vector<std::string>>> paste_attachments()
{
    ClipboardReader reader;
    {
        std::lock_guard lock(CLIPBOARD_MUTEX);
        // Copied so that the reader runs without the lock; it may take long, and the coroutine
        // suspends while it does.
        reader = CLIPBOARD;
    }
    if (!reader)
        co_return std::vector<std::string>();
    Pasted pasted;
    try {
        pasted = co_await rt::run_blocking([&] { return reader(); });
    } catch (...) {
        co_return std::vector<std::string>();
    }
    if (auto* paths = std::get_if<std::vector<std::string>>(&pasted))
        co_return std::move(*paths);
    if (auto* png = std::get_if<PngBytes>(&pasted)) {
        auto saved = co_await rt::run_blocking([&] { return write_pasted_image(png->bytes); });
        if (!saved) {
            std::fprintf(stderr, "pasted image not saved: %s\n", saved.error().chain().c_str());
            co_return std::vector<std::string>();
        }
        co_return std::vector<std::string> { *saved };
    }
    co_return std::vector<std::string>();
}

} // namespace tolk::store::attachments
