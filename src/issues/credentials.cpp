// ~/.tolk/credentials.json: tracker name -> key, owner-only. The key is
// never written to a log line.
#include "issues/issues.h"
#include "issues/linear.h"

#include "json/json.h"
#include "json/writer.h"
#include "rt/sync.h"
#include "store/home.h"

#include <iostream>
#include <system_error>

namespace tolk::issues {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view FILE_NAME = "credentials.json";
constexpr std::string_view LINEAR = "linear";
// Names tried for the moved-aside file before giving up.
constexpr int ASIDE_ATTEMPTS = 100;

// Serialises every read-modify-write of the file in the process, and the
// file lock beside it across processes; plain reads take neither (the file
// is only ever replaced by a rename).
rt::AsyncMutex CREDENTIALS_LOCK;

// A file that cannot be read or parsed goes to credentials.json.unreadable
// (or .unreadable-2, ...) instead of being overwritten: it may hold keys of
// other trackers the user still needs.
Result<void> move_aside(fs::path const& path)
{
    for (int n = 1; n <= ASIDE_ATTEMPTS; ++n) {
        fs::path aside = path;
        aside += n == 1 ? std::string(".unreadable") : ".unreadable-" + std::to_string(n);
        std::error_code ec;
        if (fs::symlink_status(aside, ec).type() != fs::file_type::not_found)
            continue;
        fs::rename(path, aside, ec);
        if (ec)
            return Fail(ec.message()).context("could not move the unreadable credentials file aside");
        std::cerr << "[credentials] moved the unreadable file aside to " << lossy_utf8(aside.native()) << '\n';
        return {};
    }
    return Fail("could not move the unreadable credentials file aside: every name is taken");
}

// The map, or the reason the file cannot be trusted.
Result<Credentials> read_at(fs::path const& path)
{
    return store::read_json_blocking<Credentials>(path);
}

// Under CREDENTIALS_LOCK: the current map, with a broken file moved aside.
Result<Credentials> read_for_rewrite(fs::path const& path)
{
    auto read = read_at(path);
    if (read)
        return read;
    std::cerr << "[credentials read err] " << read.error().chain() << '\n';
    TRY(move_aside(path));
    return Credentials {};
}

} // namespace

Task<Result<fs::path>> credentials_path()
{
    auto home = co_await store::get_home_app_dir();
    if (!home)
        co_return Fail("could not open the Tolk directory: " + home.error().text());
    co_return *home / FILE_NAME;
}

Task<Credentials> read_credentials()
{
    auto path = co_await credentials_path();
    if (!path)
        co_return Credentials {};
    auto read = read_at(*path);
    if (!read) {
        std::cerr << "[credentials read err] " << read.error().chain() << '\n';
        co_return Credentials {};
    }
    co_return std::move(*read);
}

Result<void> write_credentials_at(fs::path const& path, Credentials const& map)
{
    json::Writer w(json::Style::Pretty);
    json::write(w, map);
    auto text = w.take();
    auto written = store::write_private_atomic(path, text);
    if (!written)
        return Fail("could not write the credentials file: " + written.error().text());
    return {};
}

Task<Result<void>> write_credentials(Credentials map)
{
    auto path = co_await credentials_path();
    if (!path)
        co_return std::move(path).error();
    co_return write_credentials_at(*path, map);
}

Task<std::optional<std::string>> read_key()
{
    auto map = co_await read_credentials();
    auto it = map.find(std::string(LINEAR));
    if (it == map.end())
        co_return std::nullopt;
    auto key = trim(it->second);
    if (key.empty())
        co_return std::nullopt;
    co_return key;
}

Task<Result<std::optional<std::string>>> stored_key()
{
    auto path = co_await credentials_path();
    if (!path)
        co_return std::optional<std::string> {};
    auto map = read_at(*path);
    if (!map)
        co_return Fail("could not read the Linear key: " + map.error().chain());
    auto it = map->find(std::string(LINEAR));
    if (it == map->end() || trim(it->second).empty())
        co_return std::optional<std::string> {};
    co_return trim(it->second);
}

Task<Outcome<std::string>> linear_key()
{
    auto key = co_await read_key();
    if (!key)
        co_return IssueUnavailable::not_connected();
    co_return std::move(*key);
}

Task<Result<void>> write_key(std::string key)
{
    auto guard = co_await CREDENTIALS_LOCK.lock();
    auto path = co_await credentials_path();
    if (!path)
        co_return std::move(path).error();
    // Across processes too, from the read to the rename.
    auto held = co_await store::lock_beside(*path);
    if (!held)
        co_return std::move(held).error();
    auto map = read_for_rewrite(*path);
    if (!map)
        co_return std::move(map).error();
    (*map)[std::string(LINEAR)] = std::move(key);
    co_return write_credentials_at(*path, *map);
}

Task<Result<void>> delete_key()
{
    auto guard = co_await CREDENTIALS_LOCK.lock();
    auto path = co_await credentials_path();
    if (!path)
        co_return std::move(path).error();
    // Across processes too, from the read to the rename.
    auto held = co_await store::lock_beside(*path);
    if (!held)
        co_return std::move(held).error();
    // A file that cannot be read (a link, a folder, damaged text) may still
    // hold the key, a link's target surely does: it stays as it is, and
    // the answer says why the key is not removed.
    auto map = read_at(*path);
    if (!map)
        co_return Fail("could not disconnect Linear: " + map.error().chain());
    if (map->erase(std::string(LINEAR)) == 0)
        co_return Ok {};
    co_return write_credentials_at(*path, *map);
}

} // namespace tolk::issues
