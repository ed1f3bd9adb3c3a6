/*
 * Fetches a pinned browser archive, verifies and unpacks it into a staging directory, then renames
 * it into place, while one shared status tells the front end how far it is. run() is the entry to
 * a download: it lets a single loop at a time call download(), waits longer after each failure and
 * leaves early when WAKE delivers. Each step goes through set(), which stores the status and emits
 * it. remove() refuses while RUNNING or LOADED is set, and afterwards puts back the status of the
 * system engine that start() stored.
 */
#include "browser/chromium.h"

#include "base/user_home.h"
#include "base/utf8.h"
#include "command/emit.h"
#include "net/download.h"
#include "net/status.h"
#include "rt/channel.h"
#include "rt/child.h"

#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <set>
#include <sys/stat.h>

namespace tolk::browser::chromium {

namespace fs = std::filesystem;

namespace {

std::mutex STATUS_MUTEX;
std::optional<ChromiumStatus> STATUS;
// remove() holds this through the whole deletion, so mark_loaded() cannot slip in between the
// check of LOADED and the removal of the files.
std::mutex LOADED_MUTEX;
bool LOADED = false;
std::atomic<bool> RUNNING = false;
// Holds at most one wake: a download asked for during an attempt ends the
// wait after it at once.
rt::Channel<bool> WAKE(1);

constexpr char const* TAR = "/usr/bin/tar";

constexpr std::string_view NO_HOST = "no archive host is set in this build";
constexpr std::string_view NO_FRAMEWORK = "the archive did not contain the framework";

// Failures that every later attempt of the run would meet again (the same
// build settings, the same verified bytes): waiting out the ladder for
// them re-downloads the whole archive and blocks the removal for minutes.
bool cannot_change(Fail const& failure)
{
    // Failures are matched by their text, so download() must build them from these same constants:
    // a reworded copy would go through all the waits.
    for (std::string_view text : { NO_HOST, net::CHECKSUM_MISMATCH, NO_FRAMEWORK })
        if (failure.text() == text)
            return true;
    return false;
}

std::string setting(char const* name, char const* built)
{
    // A variable that is set but empty still wins over the built value: an empty
    // TOLK_CHROMIUM_HOST makes download() end with NO_HOST.
    if (char const* v = std::getenv(name))
        return v;
    return built;
}

std::string percent_of(std::uint64_t received, std::uint64_t total)
{
    // An unknown total of 0 shows as 0 instead of dividing by zero. The division rounds down, so
    // 199 of 200 bytes is 99.
    return std::to_string(total == 0 ? 0 : received * 100 / total);
}

status::Ready ready_for(fs::path const& framework)
{
    // The engine field keeps its default, "Chromium"; engine_status() names the other one.
    return { .version = std::string(SHORT_VERSION), .sizeBytes = dir_size(framework) };
}

void remove_quietly(fs::path const& p)
{
    std::error_code ignored;
    fs::remove_all(p, ignored);
}

// The one seen set is shared by the whole recursion and already holds the root, which dir_size()
// puts in. It records directories only, so a file reached by two links is counted twice.
std::uint64_t size_below(fs::path const& dir, std::set<std::pair<dev_t, ino_t>>& seen)
{
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec)
        return 0;
    std::uint64_t total = 0;
    for (; it != end; it.increment(ec)) {
        if (ec)
            break;
        struct stat st {};
        // stat follows links, so a link counts with the size of its target, and a dangling one
        // fails here and is skipped.
        if (::stat(it->path().c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            // A link back up the tree would recurse forever.
            if (seen.insert({ st.st_dev, st.st_ino }).second)
                total += size_below(it->path(), seen);
        } else {
            total += std::uint64_t(st.st_size);
        }
    }
    return total;
}

// The build's Release folder, whose contents are the install. Built outside
// the coroutine: g++ 12 rejects string literals in a braced list there
// ("array used as initializer").
rt::proc::Options unpack(fs::path const& archive, fs::path const& into)
{
    // Must equal the archive's top folder, the archive name without its suffix. Stripping two
    // components drops it and Release, so top/Release/libcef.so lands as libcef.so directly in the
    // target directory.
    std::string top = "cef_binary_" + std::string(BUILD_NAME) + "_" + std::string(PLATFORM) + "_minimal";
    return { .program = TAR,
        .args = { "-xjf", archive.string(), "-C", into.string(), "--strip-components=2", top + "/Release" },
        .stdin_mode = rt::proc::Stdio::Null };
}

} // namespace

// One attempt, per step its own message.
rt::Task<Result<void>> download()
{
    Archive a = archive();
    fs::path dir = cef_dir();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        co_return Fail::os(ec.value()).context("could not create ~/.tolk/cef");
    set(status::Downloading { .received = 0, .total = a.size });
    if (a.host.empty())
        co_return Fail(std::string(NO_HOST));

    fs::path part = dir / (archive_name() + ".part");
    net::Download request {
        .url = archive_url(a.host),
        .destination = part,
        .size = a.size,
        .sha256 = a.sha256,
        .protocols = net::allowed_protocols(a.host),
        .progress = [](std::uint64_t received, std::uint64_t total) {
            set(status::Downloading { .received = received, .total = total });
        },
    };
    // The lambda borrows request, which stays alive in this coroutine's frame until the await
    // returns.
    auto got = co_await rt::run_blocking([&] { return net::download_verified(request); });
    if (!got) {
        std::error_code ignored;
        fs::remove(part, ignored);
        co_return std::move(got).error();
    }

    set(status::Extracting {});
    // Staging sits beside the version directory because a rename cannot cross file systems.
    fs::path staging = dir / (std::string(SHORT_VERSION) + ".part");
    // create_directory accepts a directory that already exists, so leftovers of an interrupted
    // attempt would mix with the new files.
    remove_quietly(staging);
    fs::create_directory(staging, ec);
    if (ec)
        co_return Fail::os(ec.value());
    auto tar = co_await rt::proc::output(unpack(part, staging));
    if (!tar) {
        auto const& messages = tar.error().messages();
        co_return Fail(messages.empty() ? std::string() : messages.front()).context("could not run tar");
    }
    {
        // The archive goes before tar's exit status is looked at, so a failed unpack leaves no
        // archive behind and the next attempt downloads it again.
        std::error_code ignored;
        fs::remove(part, ignored);
    }
    if (!tar->status.success())
        co_return Fail("could not unpack the archive: " + std::string(trim_white_space(lossy_utf8(tar->err))));
    // Checked before the old version directory is removed, so an archive without the library
    // leaves an existing install as it was.
    if (!fs::is_regular_file(staging / FRAMEWORK_FILE, ec))
        co_return Fail(std::string(NO_FRAMEWORK));
    // A rename cannot replace a directory that has files in it, so the old install has to go
    // first.
    remove_quietly(version_dir());
    fs::rename(staging, version_dir(), ec);
    if (ec)
        co_return Fail::os(ec.value()).context("could not move Chromium into place");
    // Only after the rename: sweep() deletes every name but the short version, so it would take
    // the staging directory too.
    sweep();
    auto installed = version_dir();
    set(co_await rt::run_blocking([installed = &installed] { return ready_for(*installed); }));
    co_return Ok();
}

namespace {

// A wait of the ladder, cut short by a stored or arriving wake.
rt::Task<void> wait_or_wake(std::chrono::seconds wait)
{
    co_await rt::race(rt::sleep(wait), WAKE.receive());
}

} // namespace

Archive archive()
{
    std::string size = setting("TOLK_CHROMIUM_SIZE", TOLK_CHROMIUM_SIZE_BUILD);
    // An empty size becomes 0, as does text that doesn't start with a number; parsing stops at the
    // first character that is no digit.
    return { .host = setting("TOLK_CHROMIUM_HOST", TOLK_CHROMIUM_HOST_BUILD),
        .sha256 = setting("TOLK_CHROMIUM_SHA256", TOLK_CHROMIUM_SHA256_BUILD),
        .size = size.empty() ? 0 : std::strtoull(size.c_str(), nullptr, 10) };
}

std::string archive_name()
{
    return "cef_binary_" + std::string(BUILD_NAME) + "_" + std::string(PLATFORM) + "_minimal.tar.bz2";
}

std::string archive_url(std::string_view host)
{
    // Turns 151.3.24+g2384915 into 151.3.24%2Bg2384915. The rest of the name is letters, digits,
    // dots, hyphens and underscores, which a URL takes unescaped.
    std::string escaped;
    for (char c : archive_name())
        escaped += c == '+' ? std::string("%2B") : std::string(1, c);
    return std::string(host) + "/" + escaped;
}

ChromiumStatus current()
{
    std::lock_guard lock(STATUS_MUTEX);
    return STATUS.value_or(status::Absent {});
}

void set(ChromiumStatus s)
{
    {
        // The lock ends with this block, before the event goes out, so whatever the event sets off
        // can call current() without waiting on this thread.
        std::lock_guard lock(STATUS_MUTEX);
        STATUS = s;
    }
    command::emit("chromium_status", s);
}

std::string not_ready_reason(ChromiumStatus const& s)
{
    // One overload per alternative of ChromiumStatus: a new alternative without its own fails to
    // compile.
    struct Reason {
        std::string operator()(status::Absent const&) const
        {
            return "Chromium isn't downloaded. Download it from Settings › Integrations.";
        }
        std::string operator()(status::Downloading const& d) const
        {
            return "Chromium is still downloading (" + percent_of(d.received, d.total) + "%)";
        }
        std::string operator()(status::Extracting const&) const { return "Chromium is still downloading (unpacking)"; }
        std::string operator()(status::Ready const&) const { return "Chromium could not start"; }
        std::string operator()(status::Failed const& f) const
        {
            return "Chromium could not be downloaded: " + f.message + ". Retry it from Settings.";
        }
    };
    return std::visit(Reason {}, s);
}

fs::path cef_dir()
{
    return user_home_dir().value_or(fs::path()) / ".tolk" / "cef";
}

fs::path version_dir()
{
    return cef_dir() / std::string(SHORT_VERSION);
}

std::optional<fs::path> installed_framework()
{
    std::error_code ec;
    if (fs::is_regular_file(version_dir() / FRAMEWORK_FILE, ec))
        return version_dir();
    return std::nullopt;
}

std::uint64_t dir_size(fs::path const& dir)
{
    std::set<std::pair<dev_t, ino_t>> seen;
    struct stat st {};
    // With the root recorded first, a link inside the tree that points back to it adds nothing.
    if (::stat(dir.c_str(), &st) == 0)
        seen.insert({ st.st_dev, st.st_ino });
    return size_below(dir, seen);
}

status::Ready engine_status()
{
    std::uint64_t total = 0;
    std::string paths = TOLK_WEBKIT_PATHS;
    // Splits at colons: "/a:/b" gives "/a" with at moving to 3, then "/b" with at moving to 6,
    // past the end. An empty list skips the loop and leaves the total at 0.
    for (std::size_t at = 0; at < paths.size();) {
        auto end = paths.find(':', at);
        if (end == std::string::npos)
            end = paths.size();
        fs::path p = paths.substr(at, end - at);
        at = end + 1;
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0)
            continue;
        total += S_ISDIR(st.st_mode) ? dir_size(p) : std::uint64_t(st.st_size);
    }
    return { .version = TOLK_WEBKIT_VERSION, .sizeBytes = total, .engine = "WebKitGTK" };
}

void start()
{
    // Stored, not announced: no page listens yet, and the front end asks
    // chromium_status when it loads.
    auto ready = engine_status();
    // Taken only after the sizes are read, so the disk walk doesn't hold up current().
    std::lock_guard lock(STATUS_MUTEX);
    STATUS = ready;
}

bool running()
{
    return RUNNING.load();
}

rt::Task<void> run()
{
    // The exchange sets the flag and tells its old value in one step, so of two simultaneous calls
    // just one goes on to the loop.
    if (RUNNING.exchange(true)) {
        WAKE.try_send(true);
        co_return;
    }
    for (std::size_t position = 0;; ++position) {
        auto attempt = co_await download();
        if (attempt)
            break;
        std::string chain = attempt.error().chain();
        std::cerr << "[chromium download err] " << chain << std::endl;
        set(status::Failed { .message = chain });
        // The position test also guards the index below: failures at positions 0 to 3 wait 10, 30,
        // 120 and 600 seconds, and the fifth, at position 4, ends the run with the Failed status
        // standing.
        if (position == std::size(RETRY_WAITS) || cannot_change(attempt.error()))
            break;
        co_await wait_or_wake(RETRY_WAITS[position]);
    }
    RUNNING = false;
}

void mark_loaded()
{
    std::lock_guard lock(LOADED_MUTEX);
    LOADED = true;
}

rt::Task<Result<void>> remove()
{
    if (RUNNING.load())
        co_return Fail("Chromium is still downloading");
    auto removed = co_await rt::run_blocking([]() -> Result<void> {
        std::lock_guard lock(LOADED_MUTEX);
        if (LOADED)
            return Fail("Chromium is in use. Quit and reopen Tolk, then remove it.");
        std::error_code ec;
        // remove_all takes a link itself away, not what it points to.
        fs::remove_all(version_dir(), ec);
        // Nothing to remove counts as success.
        if (ec && ec != std::errc::no_such_file_or_directory)
            return Fail::os(ec.value()).context("could not remove Chromium");
        return {};
    });
    if (!removed)
        co_return Fail(removed.error().chain());
    // Pages still render in WebKitGTK: the status says so rather than
    // "absent", which would turn the browser pane into a download prompt.
    set(co_await rt::run_blocking([] { return engine_status(); }));
    co_return Ok();
}

void sweep()
{
    std::error_code ec;
    fs::directory_iterator it(cef_dir(), ec), end;
    if (ec)
        return;
    // Names are collected first and deleted after the walk, since it is unspecified whether a
    // directory iterator notices entries removed under it.
    std::vector<fs::path> doomed;
    for (; it != end; it.increment(ec)) {
        if (ec)
            break;
        if (it->path().filename() != SHORT_VERSION)
            doomed.push_back(it->path());
    }
    // remove_all never follows a link: a link to elsewhere loses only itself.
    for (auto const& p : doomed)
        remove_quietly(p);
}

} // namespace tolk::browser::chromium
