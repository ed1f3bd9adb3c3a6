/*
 * Finds a newer build in the update feed, downloads and verifies it, and later puts it in place of
 * the running program. check_update goes from manifest to archive and parks the result in PENDING
 * only after verify accepts it; install_update takes it from there and does not verify again, so
 * PENDING must not be filled any other way. install_archive unpacks beside the executable and
 * renames the files into place. The path to start next waits in RELAUNCH until exit_or_relaunch
 * execs it or, when none is set, just exits.
 */
#include "update/updater.h"

#include "base/base64.h"
#include "command/emit.h"
#include "json/nlohmann.h"
#include "net/http.h"
#include "net/status.h"
#include "rt/child.h"
#include "update/minisign.h"
#include "update/version.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace tolk::update {

namespace {

char const* env(char const* name) { return std::getenv(name); }

struct Pending {
    std::string version;
    std::optional<std::string> notes;
    std::string archive;
};

// Held only to swap or copy: never across a transfer or an installation.
std::mutex PENDING_LOCK;
// The last archive that passed verify, whole and in memory; a later successful check replaces it.
std::optional<Pending> PENDING;

// Set once at start-up, before any command runs.
std::function<void(std::string_view)> INSTALL_FAILURE_REPORTER;
// When set, install_update calls this instead of ending the process itself; whoever is asked must
// still end in exit_or_relaunch for the new version to start.
std::function<void()> EXIT_REQUESTER;

// Set by install_update, read by exit_or_relaunch.
std::mutex RELAUNCH_LOCK;
// Empty until an installation has succeeded, which makes exit_or_relaunch a plain exit.
std::optional<fs::path> RELAUNCH;

std::string user_agent() { return "Tolk/" TOLK_VERSION; }

// A missing percent is sent as null: check_update does so once before the transfer, when no size
// is known.
void emit_downloading(std::string const& version, std::optional<int> percent)
{
    command::emit_json("update_status",
        R"({"state":"downloading","version":)" + json::encode(version)
            + R"(,"percent":)" + (percent ? std::to_string(*percent) : "null") + "}");
}

void emit_ready(std::string const& version, std::optional<std::string> const& notes)
{
    command::emit_json("update_status",
        R"({"state":"ready","version":)" + json::encode(version)
            + R"(,"notes":)" + (notes ? json::encode(*notes) : "null") + "}");
}

// Every failure of install_update passes through here, so the reporter hears the stage ("install"
// or "relaunch") and the caller gets the same stage and message as JSON, with the plain message as
// text.
Fail install_error(std::string_view stage, std::string const& message)
{
    if (INSTALL_FAILURE_REPORTER)
        INSTALL_FAILURE_REPORTER(stage);
    // Written by hand: the record reads "stage" first, and free-form
    // objects sort their keys.
    std::string text = R"({"stage":)" + json::encode(std::string(stage)) + R"(,"message":)" + json::encode(message) + "}";
    return Fail::with_json(std::move(text), message);
}

std::string trimmed(std::string text)
{
    auto space = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; };
    while (!text.empty() && space(text.back()))
        text.pop_back();
    std::size_t start = 0;
    while (start < text.size() && space(text[start]))
        ++start;
    return text.substr(start);
}

// The setting is the whole key file in base64, and the key line inside is base64 again: one layer
// comes off here, the other in parse_public_key.
Result<PublicKey> configured_key()
{
    std::string setting = public_key_setting();
    if (setting.empty())
        return Fail("this build has no update key");
    auto file = base64_decode(setting);
    if (!file)
        return Fail("the update key is not base64 text");
    return parse_public_key(*file);
}

Result<std::string> fetch_manifest(std::string const& url)
{
    net::Request request {
        .url = url,
        .headers = { { "Accept", "application/json" }, { "User-Agent", user_agent() } },
        .protocols = net::allowed_protocols(url),
        .connect_limit = FEED_CONNECT_LIMIT,
        .stall_limit = FEED_STALL_LIMIT,
        .max_body = MANIFEST_MAX,
    };
    net::Request const* r = &request;
    auto response = net::perform(*r);
    if (!response)
        return Fail("could not fetch the update feed: " + response.error().text(), response.error().kind());
    // perform succeeds for any answer it received, so an error page has to be turned away by
    // status before its body is taken for a manifest.
    if (response->status < 200 || response->status > 299)
        return Fail("the update feed answered " + net::status_text(response->status));
    return std::move(response->body);
}

struct Download {
    // Borrowed from check_update's manifest, which must outlive the transfer.
    std::string const* version;
    std::string url;
    std::string archive;
    // The percentage last sent; it keeps many small chunks from each raising an event.
    std::optional<int> last_percent;
};

// Chunks are appended as they arrive and the status is looked at only afterwards, so d.archive may
// hold part of a transfer or an error page: use it only when this returns success.
Result<void> download(Download& d)
{
    net::Request request {
        .url = d.url,
        .headers = { { "Accept", "application/octet-stream" }, { "User-Agent", user_agent() } },
        .protocols = net::allowed_protocols(d.url),
        .connect_limit = FEED_CONNECT_LIMIT,
        .stall_limit = FEED_STALL_LIMIT,
        .max_body = ARCHIVE_MAX,
    };
    net::Sink sink {
        .on_data = [&d](std::string_view chunk) {
            d.archive.append(chunk);
            return true;
        },
        .on_progress = [&d](std::uint64_t received, std::uint64_t total) {
            // A total of 0 means the size is not known; it would also divide by zero below.
            if (total == 0)
                return;
            // Rounds down: 999 of 1000 bytes gives 99, and 100 appears only once everything has
            // arrived. The first branch also caps a count that runs past the announced total.
            int percent = received >= total ? 100 : int(received * 100 / total);
            if (d.last_percent == percent)
                return;
            d.last_percent = percent;
            emit_downloading(*d.version, percent);
        },
    };
    auto response = net::perform(request, &sink);
    if (!response)
        return Fail("could not download the update: " + response.error().text(), response.error().kind());
    if (response->status < 200 || response->status > 299)
        return Fail("Download request failed with status: " + net::status_text(response->status));
    return {};
}

} // namespace

std::string feed_host()
{
    // A variable that is set but empty still wins over the built-in host, and check_update then
    // answers that there is no feed.
    if (char const* host = env("TOLK_UPDATE_HOST"))
        return host;
    return TOLK_UPDATE_HOST_BUILD;
}

std::string public_key_setting()
{
    if (char const* key = env("TOLK_UPDATE_PUBKEY"))
        return key;
    return TOLK_UPDATE_PUBKEY_BUILD;
}

std::string feed_url(UpdateChannel channel)
{
    return feed_host() + (channel == UpdateChannel::Beta ? "/tolk/beta.json" : "/tolk/stable.json");
}

// Chosen when compiled, and used as the key under "platforms" in the manifest, so the feed must
// spell it exactly the same way.
std::string_view platform_key()
{
#if defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#else
    return "linux-unknown";
#endif
}

// Only the version is required. Notes, url and signature of the wrong type or absent are left at
// their defaults, and check_update complains about a missing url or signature only when the
// version is newer.
Result<Manifest> read_manifest(std::string_view text)
{
    auto parsed = json::Json::parse(text);
    if (!parsed)
        return Fail("the update feed's manifest is unreadable: " + parsed.error().text());
    nlohmann::json const& m = parsed->get();
    Manifest manifest;
    // Each contains comes before its lookup because m is const: nlohmann's const operator[] must
    // not be given a key that is absent.
    if (!m.is_object() || !m.contains("version") || !m["version"].is_string())
        return Fail("the update feed's manifest names no version");
    manifest.version = m["version"].get<std::string>();
    if (m.contains("notes") && m["notes"].is_string())
        manifest.notes = m["notes"].get<std::string>();
    std::string key(platform_key());
    if (m.contains("platforms") && m["platforms"].is_object() && m["platforms"].contains(key)) {
        auto const& entry = m["platforms"][key];
        if (entry.is_object() && entry.contains("url") && entry["url"].is_string())
            manifest.url = entry["url"].get<std::string>();
        if (entry.is_object() && entry.contains("signature") && entry["signature"].is_string())
            manifest.signature = entry["signature"].get<std::string>();
    }
    return manifest;
}

Result<bool> is_newer(std::string_view offered, std::string_view running)
{
    auto a = parse_version(offered);
    if (!a)
        return Fail("the update feed offers an unreadable version `" + std::string(offered) + "`");
    auto b = parse_version(running);
    if (!b)
        return std::move(b).error().context("this build's version is unreadable");
    // Strictly greater: the same version or an older one in the feed is not offered, so the feed
    // cannot move a build backwards.
    return compare(*a, *b) > 0;
}

namespace {

Fail packaged(std::string const& package)
{
    return Fail("this Tolk was installed by the Debian package " + package
        + ": it is updated with a newer package, not from here");
}

} // namespace

// Asks dpkg which package owns the executable. A name means the files belong to the package
// manager, and both check_update and install_update then refuse; none lets them go on, which is
// also the answer when the query fails or times out.
rt::Task<std::optional<std::string>> installing_package(fs::path executable)
{
    std::error_code ec;
    // Links are resolved first, since dpkg looks the path up by name and would not know a link
    // made by hand. If that fails the path is asked for as given.
    auto real = fs::weakly_canonical(executable, ec);
    rt::proc::Options options;
    options.program = "dpkg-query";
    if (char const* admin = env("TOLK_DPKG_ADMINDIR"); admin && *admin)
        options.args.push_back(std::string("--admindir=") + admin);
    // "--" keeps a path that starts with a dash from being read as an option.
    options.args.insert(options.args.end(), { "--search", "--", ec ? executable.string() : real.string() });
    options.stdin_mode = rt::proc::Stdio::Null;
    auto ran = co_await rt::proc::output_within(std::move(options), DPKG_QUERY_LIMIT);
    // No dpkg, or no package holds it.
    if (!ran || ran->timed_out || !ran->status.success())
        co_return std::nullopt;
    // "tolk: /usr/bin/tolk-desktop", or "tolk:amd64: …"; a diversion's
    // line names no package of its own.
    std::string_view rest = ran->out;
    while (!rest.empty()) {
        auto line = rest.substr(0, rest.find('\n'));
        // The extra 1 skips the newline; min covers a last line that has none.
        rest.remove_prefix(std::min(rest.size(), line.size() + 1));
        if (line.starts_with("diversion "))
            continue;
        // Cuts at the first of colon, comma or space: "tolk:amd64: /usr/bin/tolk" gives "tolk",
        // and for a file shared as "a, b: /path" the first owner is named.
        auto end = line.find_first_of(":, ");
        if (end != std::string_view::npos && end > 0)
            co_return std::string(line.substr(0, end));
    }
    co_return std::nullopt;
}

// For a bin of /opt/x/bin the choice is /opt/x/lib/tolk when the extension is already there,
// otherwise /opt/x/bin/lib/tolk. The second is also the answer when neither exists, so
// install_archive may have to create it.
fs::path page_extension_dir(fs::path const& bin)
{
    auto installed = bin.parent_path() / "lib" / "tolk";
    auto unpacked = bin / "lib" / "tolk";
    std::error_code ec;
    return fs::is_regular_file(installed / "tolk-page.so", ec) ? installed : unpacked;
}

// Success without a "ready" event means there is nothing newer. The cheap refusals (no feed, a
// packaged program, an unusable key) come before any transfer, so a build that could not verify an
// update never downloads one.
rt::Task<Result<void>> check_update(UpdateChannel channel)
{
    if (feed_host().empty())
        co_return Fail("this build has no update feed");
    if (auto executable = running_executable()) {
        // Tagged, so the page says how this Tolk is updated instead of
        // showing a failed check.
        if (auto package = co_await installing_package(*executable)) {
            auto why = packaged(*package);
            co_return Fail::with_json(R"({"package":)" + json::encode(*package) + R"(,"message":)" + json::encode(why.text()) + "}", why.text());
        }
    }
    auto key = configured_key();
    if (!key)
        co_return std::move(key).error();
    std::string url = feed_url(channel);
    // The blocking job gets a pointer to a local of this coroutine; it stays valid because the
    // co_await holds the frame until the job is done. The download below relies on the same.
    std::string const* u = &url;
    auto text = co_await rt::run_blocking([u] { return fetch_manifest(*u); });
    if (!text)
        co_return std::move(text).error();
    auto manifest = read_manifest(*text);
    if (!manifest)
        co_return std::move(manifest).error();
    auto newer = is_newer(manifest->version, TOLK_VERSION);
    if (!newer)
        co_return std::move(newer).error();
    if (!*newer)
        co_return Result<void> {};
    if (manifest->url.empty() || manifest->signature.empty())
        co_return Fail("the update feed has no " + std::string(platform_key()) + " build of " + manifest->version);

    emit_downloading(manifest->version, std::nullopt);
    Download d { .version = &manifest->version, .url = manifest->url, .archive = {}, .last_percent = {} };
    Download* dp = &d;
    auto fetched = co_await rt::run_blocking([dp] { return download(*dp); });
    if (!fetched)
        co_return std::move(fetched).error();
    // The manifest carries the whole signature file in base64; verify needs its text, line breaks
    // included.
    auto signature = base64_decode(manifest->signature);
    if (!signature)
        co_return Fail("the update's signature is not base64 text");
    // Must precede the move into PENDING, both because installation trusts what lies there and
    // because d.archive is empty after the move. The trusted comment returned is not used.
    auto verified = verify(d.archive, *signature, *key);
    if (!verified)
        co_return std::move(verified).error();

    {
        // The inner block lets go of the lock before emit_ready, so a front end that answers the
        // event with install_update at once finds both the archive and a free lock.
        std::lock_guard guard(PENDING_LOCK);
        PENDING = Pending { .version = manifest->version, .notes = manifest->notes, .archive = std::move(d.archive) };
    }
    emit_ready(manifest->version, manifest->notes);
    co_return Result<void> {};
}

// TOLK_UPDATE_EXECUTABLE, when set, names the file to replace and relaunch in place of this
// process's own.
Result<fs::path> running_executable()
{
    if (char const* target = env("TOLK_UPDATE_EXECUTABLE"))
        return fs::path(target);
    std::error_code ec;
    auto path = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return Fail("could not resolve this binary: " + ec.message());
    return path;
}

namespace {

// Runs tar over the archive with `args` after "-xzf -" or "-tzf -".
rt::Task<Result<std::string>> run_tar(std::string archive, std::vector<std::string> args)
{
    // Built outside the co_await: g++ 12 rejects a braced Options there.
    rt::proc::Options options;
    options.program = "tar";
    options.args = std::move(args);
    options.stdin_mode = rt::proc::Stdio::Pipe;
    // The archive goes in through tar's standard input, so it is never written to disk as a file;
    // the limit bounds a tar that hangs.
    auto ran = co_await rt::proc::output_within(std::move(options), UNPACK_LIMIT, std::move(archive));
    if (!ran)
        co_return Fail("cannot unpack the update: " + ran.error().chain());
    if (ran->timed_out || !ran->status.success()) {
        // tar's own words when it printed some, otherwise its exit status.
        std::string why = trimmed(ran->err);
        co_return Fail("cannot unpack the update: " + (why.empty() ? "tar " + ran->status.text() : why));
    }
    co_return std::move(ran->out);
}

} // namespace

// Replaces the executable, and with it the companion and page extension when the archive has them.
// All that can be checked is checked in a staging folder first, so a bad archive leaves the
// installed files untouched. It takes the archive as given: verifying it is the caller's task.
rt::Task<Result<void>> install_archive(std::string archive, fs::path executable)
{
    struct stat old {};
    if (::stat(executable.c_str(), &old) != 0)
        co_return Fail("cannot read " + executable.string() + ": " + std::strerror(errno));
    // The archive carries the desktop program and may carry the companion
    // `tolk` beside it; both are replaced, or the companion stays a version
    // behind (its own `tolk update` copies from beside the application).
    // The page's extension too: an older one beside a newer program would
    // be loaded into its page.
    std::string name = executable.filename().string();
    // The executable's own name goes first and must stay first: the renames run backwards through
    // this order. The archive has to hold the program under the name it is installed as.
    std::vector<std::string> members { name };
    bool page_extension = false;
    // When the companion itself is the one being replaced, nothing else is taken, and the listing
    // pass is not needed.
    if (name != COMPANION_NAME) {
        std::vector<std::string> list_args { "-tzf", "-" }; // not braced inside the co_await: g++ 12 rejects it
        auto listing = co_await run_tar(archive, std::move(list_args));
        if (!listing)
            co_return std::move(listing).error();
        std::string_view rest = *listing;
        while (!rest.empty()) {
            auto line = rest.substr(0, rest.find('\n'));
            rest.remove_prefix(std::min(rest.size(), line.size() + 1));
            // tar selects members by the name as stored, so the listed spelling, with or without
            // "./", is kept for the extraction.
            if (line == COMPANION_NAME || line == std::string("./") + COMPANION_NAME)
                members.push_back(std::string(line));
            if (line == PAGE_EXTENSION_MEMBER || line == std::string("./") + PAGE_EXTENSION_MEMBER) {
                members.push_back(std::string(line));
                page_extension = true;
            }
        }
    }
    // Unpacked beside the executable, so each rename stays on one file
    // system and is atomic: a crash leaves each program old or new.
    std::string pattern = (executable.parent_path() / ".tolk-update-XXXXXX").string();
    // mkdtemp writes the real name over the X's in pattern, which is why staging is made from it
    // only afterwards.
    if (!::mkdtemp(pattern.data()))
        co_return Fail("cannot unpack the update beside " + executable.string() + ": " + std::strerror(errno));
    fs::path staging = pattern;
    auto cleanup = [&staging] {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
    };
    std::vector<std::string> args { "-xzf", "-", "-C", staging.string(), "--" };
    args.insert(args.end(), members.begin(), members.end());
    // The second and last use of the archive, so it is moved; the listing above had to work on a
    // copy.
    auto unpacked = co_await run_tar(std::move(archive), std::move(args));
    if (!unpacked) {
        cleanup();
        co_return std::move(unpacked).error();
    }
    struct Program {
        fs::path fresh, target;
    };
    std::vector<Program> programs;
    auto page_dir = page_extension_dir(executable.parent_path());
    for (auto const& member : members) {
        // filename drops "./" and any folder, so the target name is the bare one while fresh keeps
        // the member's path within staging.
        auto file = fs::path(member).filename();
        bool page = page_extension && file == fs::path(PAGE_EXTENSION_MEMBER).filename();
        programs.push_back({ staging / member, (page ? page_dir : executable.parent_path()) / file });
    }
    if (page_extension) {
        std::error_code ec;
        fs::create_directories(page_dir, ec);
        if (ec) {
            cleanup();
            co_return Fail("cannot make " + page_dir.string() + ": " + ec.message());
        }
    }
    for (auto const& p : programs) {
        struct stat unpacked_stat {};
        // lstat does not follow links, so a symbolic link or folder stored under an expected name
        // is refused along with a missing file. The loop finishes for every member before the
        // first rename.
        if (::lstat(p.fresh.c_str(), &unpacked_stat) != 0 || !S_ISREG(unpacked_stat.st_mode)) {
            cleanup();
            co_return Fail("the update archive holds no file " + p.fresh.filename().string());
        }
        // A companion already there keeps its own mode.
        mode_t mode = old.st_mode;
        // A file that is not there yet takes the executable's mode, and the executable keeps its
        // own from the stat at the start.
        struct stat present {};
        if (p.target != executable && ::stat(p.target.c_str(), &present) == 0)
            mode = present.st_mode;
        ::chmod(p.fresh.c_str(), mode & 07777);
    }
    // The desktop program last: it is the one relaunched.
    for (auto it = programs.rbegin(); it != programs.rend(); ++it) {
        if (::rename(it->fresh.c_str(), it->target.c_str()) != 0) {
            // Saved first because cleanup removes files and may change errno.
            int err = errno;
            cleanup();
            co_return Fail("cannot replace " + it->target.string() + ": " + std::strerror(err));
        }
    }
    cleanup();
    co_return Result<void> {};
}

rt::Task<Result<void>> install_update()
{
    std::optional<Pending> copy;
    {
        std::lock_guard guard(PENDING_LOCK);
        // A copy, not a move: after a failed installation the archive is still there for another
        // attempt without a new download.
        copy = PENDING;
    }
    // Asked once, before the files change: after the rename Linux shows /proc/self/exe with "
    // (deleted)" added, so this path serves for the relaunch too.
    auto executable = running_executable();
    if (!executable)
        co_return install_error("install", executable.error().text());
    // Asked again here because installation is a command of its own and the package may have
    // arrived since the check.
    if (auto package = co_await installing_package(*executable))
        co_return install_error("install", packaged(*package).text());
    if (!copy)
        co_return install_error("install", "no update has been downloaded");
    auto installed = co_await install_archive(std::move(copy->archive), *executable);
    if (!installed)
        co_return install_error("install", installed.error().text());
    // Tested while the front end can still be told; a failing exec in exit_or_relaunch only leaves
    // a line on stderr.
    if (::access(executable->c_str(), X_OK) != 0)
        co_return install_error("relaunch", "could not launch " + executable->string() + ": " + std::strerror(errno));
    {
        std::lock_guard guard(RELAUNCH_LOCK);
        // Has to be set before the exit is asked for, or the process would end without starting
        // the new version.
        RELAUNCH = *executable;
    }
    // With no requester, exit_or_relaunch ends the process and does not return, so the success
    // below is only answered when a requester is set.
    if (EXIT_REQUESTER)
        EXIT_REQUESTER();
    else
        exit_or_relaunch(0);
    co_return Result<void> {};
}

void set_install_failure_reporter(std::function<void(std::string_view stage)> reporter)
{
    INSTALL_FAILURE_REPORTER = std::move(reporter);
}

void set_exit_requester(std::function<void()> requester) { EXIT_REQUESTER = std::move(requester); }

// Does not return. With a target the process becomes the new program and status matters only if
// exec fails; without one it exits with status.
void exit_or_relaunch(int status)
{
    std::optional<fs::path> target;
    {
        std::lock_guard guard(RELAUNCH_LOCK);
        target = RELAUNCH;
    }
    // Neither exec nor _Exit flushes stdio, so buffered output would be lost without these two.
    std::fflush(stdout);
    std::fflush(stderr);
    if (target) {
        // exec keeps the process id and drops every other thread; the
        // single-instance lock's descriptors close on exec, so the new
        // version takes the home over.
        std::string path = target->string();
        // Only the program name is passed: the new version starts without the arguments this one
        // was given, but inherits its environment.
        char* argv[] = { path.data(), nullptr };
        ::execv(path.c_str(), argv);
        std::fprintf(stderr, "[relaunch err] could not launch %s: %s\n", path.c_str(), std::strerror(errno));
    }
    // _Exit skips static destructors and atexit handlers, which could otherwise run while other
    // threads still use what they tear down.
    std::_Exit(status);
}

void forget_pending_for_tests()
{
    std::lock_guard guard(PENDING_LOCK);
    PENDING.reset();
}

} // namespace tolk::update
