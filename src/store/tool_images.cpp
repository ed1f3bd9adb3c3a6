/*
 * Moves the images of a tool result into files under the session's attachments directory, one
 * image after another. Each image takes one of two routes: a url is decoded in memory and written
 * out, while a path is read through the checked reader and copied. Both end in a create-only write
 * under a fresh UUID name, run on the blocking pool. The ImageRef is changed only after that write
 * succeeds, so every failure leaves it as it came in.
 */
#include "store/tool_images.h"

#include "base/base64.h"
#include "base/fd.h"
#include "base/ids.h"
#include "base/path.h"
#include "base/utf8.h"
#include "store/attachments.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolk::store::attachments {

namespace fs = std::filesystem;

namespace {

std::string_view extension_for_mime(std::string_view mime)
{
    if (mime == "image/jpeg")
        return "jpg";
    if (mime == "image/gif")
        return "gif";
    if (mime == "image/webp")
        return "webp";
    // Also the answer for an empty or unknown type. The match is exact, so "image/jpeg;x=1" gets
    // png too.
    return "png";
}

// A new file only: O_EXCL, so an archived name can never overwrite another.
Result<void> write_new_file(fs::path const& path, std::string_view bytes)
{
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd)
        return Fail::os_errno().context("cannot create " + path.string());
    TRY(write_all(fd.get(), bytes).context("cannot write " + path.string()));
    // Closed explicitly because some filesystems report a failed write only at close.
    return fd.close().context("cannot write " + path.string());
}

// Compares whole components, not characters: "/a/bc" is not inside "/a/b", though the text is a
// prefix. The directory itself counts as inside.
bool lies_inside(fs::path const& path, fs::path const& dir)
{
    // Resolves ".." in the text alone, so "/a/b/../x" is compared as "/a/x"; the disk is not
    // consulted and symbolic links are not followed.
    auto p = path.lexically_normal();
    auto d = dir.lexically_normal();
    auto pi = p.begin();
    for (auto di = d.begin(); di != d.end(); ++di, ++pi) {
        if (di->empty() && std::next(di) == d.end())
            break; // a trailing separator
        if (pi == p.end() || *pi != *di)
            return false;
    }
    return true;
}

// A copy of an image file the agent named, when it is a regular file under
// the cap: a FIFO, a device or a huge file is refused, never read.
Result<std::string> copy_tool_image(std::string const& source, fs::path const& target)
{
    auto bytes = TRY(read_tool_image(source));
    TRY(write_new_file(target, bytes));
    return lossy_utf8(target.native());
}

rt::Task<void> archive_one(std::string session_id, ImageRef& image)
{
    if (image.url) {
        auto data = decode_data_url(*image.url);
        // A url that is not a base64 data URL stays as it is, and a path set beside it is not
        // looked at.
        if (!data)
            co_return;
        auto dir = co_await attachments_dir(session_id);
        if (!dir) {
            std::fprintf(stderr, "tool image not archived: %s\n", dir.error().chain().c_str());
            co_return;
        }
        auto target = *dir / (uuid_v7() + "." + std::string(extension_for_mime(data->mime)));
        // The lambda borrows locals of this coroutine; its frame keeps them alive while it is
        // suspended here.
        auto written = co_await rt::run_blocking([&] { return write_new_file(target, data->bytes); });
        if (!written) {
            std::fprintf(stderr, "tool image not archived: %s\n", written.error().chain().c_str());
            co_return;
        }
        image.path = lossy_utf8(target.native());
        image.url.reset();
        co_return;
    }
    if (!image.path)
        co_return;
    auto dir = co_await attachments_dir(session_id);
    if (!dir)
        co_return;
    fs::path source(*image.path);
    // Already archived: copying again would only make a duplicate under a new name.
    if (lies_inside(source, *dir))
        co_return;
    std::string extension = "png";
    auto ext = path_extension(source.native());
    if (!ext.empty() && is_valid_utf8(ext))
        extension = ext;
    auto target = *dir / (uuid_v7() + "." + extension);
    std::string source_text = *image.path;
    auto copied = co_await rt::run_blocking([&] { return copy_tool_image(source_text, target); });
    if (!copied) {
        std::fprintf(stderr, "tool image not archived: %s\n", copied.error().chain().c_str());
        co_return;
    }
    image.path = std::move(*copied);
}

} // namespace

Result<std::string> read_tool_image(std::string const& path, std::size_t max_bytes)
{
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return Fail::os_errno().context("cannot open " + path);
    Fd owned(fd);
    // Checked on the open descriptor, so a swap of the path after the check cannot slip a FIFO in.
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return Fail::os_errno().context("cannot inspect " + path);
    if (!S_ISREG(st.st_mode))
        return Fail(path + " is not a regular file");
    // A file of exactly max_bytes passes; one byte more is refused before any buffer is allocated.
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
        return Fail(path + " is larger than " + std::to_string(max_bytes) + " bytes");
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    // The file may grow after fstat: never read past the cap.
    while (got < bytes.size()) {
        ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0) {
            // A signal interrupted the read before it gave any bytes, so the same range is asked
            // for again.
            if (errno == EINTR)
                continue;
            return Fail::os_errno().context("cannot read " + path);
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    // Drops the unread tail when the file shrank after its size was taken.
    bytes.resize(got);
    return bytes;
}


std::optional<DataUrl> decode_data_url(std::string_view url)
{
    constexpr std::string_view SCHEME = "data:";
    constexpr std::string_view MARK = ";base64";
    if (!url.starts_with(SCHEME))
        return std::nullopt;
    url.remove_prefix(SCHEME.size());
    auto comma = url.find(',');
    if (comma == std::string_view::npos)
        return std::nullopt;
    auto head = url.substr(0, comma);
    if (!head.ends_with(MARK))
        return std::nullopt;
    auto bytes = base64_decode(url.substr(comma + 1));
    if (!bytes)
        return std::nullopt;
    // For "data:image/png;base64,AAAA" the head is "image/png;base64", 16 characters; less the 7
    // of the mark, "image/png" is left. The type may be empty.
    return DataUrl { .mime = std::string(head.substr(0, head.size() - MARK.size())), .bytes = std::move(*bytes) };
}

rt::Task<std::vector<ImageRef>> archive_result_images(std::string session_id, std::vector<ImageRef> images)
{
    // archive_one holds a reference into this vector across its suspensions, so the vector must
    // not be resized meanwhile. Order and count are kept.
    for (auto& image : images)
        co_await archive_one(session_id, image);
    co_return images;
}

} // namespace tolk::store::attachments
