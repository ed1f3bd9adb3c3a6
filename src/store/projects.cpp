/*
 * Edits the project list by running a small change on a freshly read copy. The public coroutines
 * hand a lambda to change_list, which takes the locks, reads the file, applies the lambda and
 * writes the list back only when it returns true; the caller gets the list as it then stands.
 * retag and move_by hold edits that need only a vector, with no disk access. list_projects and
 * write_projects take no lock themselves, so a read followed by a write belongs inside
 * change_list.
 */
#include "store/projects.h"

#include "base/ids.h"
#include "base/path.h"
#include "base/utf8.h"
#include "rt/sync.h"
#include "store/home.h"

#include <algorithm>

namespace tolk::store::projects {

namespace fs = std::filesystem;

namespace {

rt::AsyncMutex PROJECTS_LOCK;


template<class F>
asio::awaitable<Result<std::vector<Project>>> change_list(F change)
{
    // The lambdas passed here capture by reference only, which keeps them trivially copyable. What
    // they refer to lives in the calling coroutine's frame, suspended until this one is done.
    rt::detail::require_trivially_copyable_callable<F>();
    auto guard = co_await PROJECTS_LOCK.lock();
    auto path = co_await projects_path();
    if (!path)
        co_return std::move(path).error();
    // Across processes too, from the read to the rename.
    auto held = co_await lock_beside(*path);
    if (!held)
        co_return std::move(held).error();
    auto list = co_await list_projects();
    if (!list)
        co_return list;
    // False means there is nothing to save: the file is not rewritten and the list goes back as
    // read. When a write fails the caller gets the error, not the edited list.
    if (change(*list)) {
        auto written = co_await write_projects(*list);
        if (!written)
            co_return std::move(written).error();
    }
    co_return list;
}

} // namespace

asio::awaitable<Result<fs::path>> projects_path()
{
    auto home = co_await get_home_app_dir();
    if (!home)
        co_return home;
    co_return *home / "projects.json";
}

asio::awaitable<Result<std::vector<Project>>> list_projects()
{
    auto path = co_await projects_path();
    if (!path)
        co_return std::move(path).error();
    co_return co_await read_json<std::vector<Project>>(*path);
}

asio::awaitable<Result<void>> write_projects(std::vector<Project> const& list)
{
    auto path = co_await projects_path();
    if (!path)
        co_return std::move(path).error();
    co_return co_await write_atomic(*path, json::encode(list));
}

std::optional<std::string> normalize_space(std::optional<std::string> const& space)
{
    if (!space)
        return std::nullopt;
    auto t = trim_white_space(*space);
    if (t.empty())
        return std::nullopt;
    return std::string(t);
}

// `from` must equal the stored tag exactly, while `to` is trimmed first: from "work" to " Home "
// stores "Home", and a blank or absent `to` clears the tag.
bool retag(std::vector<Project>& list, std::string const& from, std::optional<std::string> const& to)
{
    auto target = normalize_space(to);
    bool any = false;
    for (auto& p : list)
        if (p.space && *p.space == from) {
            p.space = target;
            any = true;
        }
    return any;
}

bool move_by(std::vector<Project>& list, std::string const& path, std::int64_t delta)
{
    auto it = std::find_if(list.begin(), list.end(), [&](Project const& p) { return p.path == path; });
    if (it == list.end() || delta == 0)
        return false;
    auto index = std::int64_t(it - list.begin());
    auto target = index + delta;
    if (target < 0 || target >= std::int64_t(list.size()))
        return false;
    // The entry is taken out before it is put back, so `target` is its final index: A moved by 2
    // in [A, B, C] leaves [B, C], then goes in at 2 for [B, C, A].
    auto entry = std::move(*it);
    list.erase(it);
    list.insert(list.begin() + target, std::move(entry));
    return true;
}

asio::awaitable<Result<std::vector<Project>>> add_project(std::string path)
{
    std::error_code ec;
    // Resolves links and relative parts, and fails for a path that does not exist, so two
    // spellings of one directory meet in one entry.
    auto canonical = fs::canonical(path, ec);
    if (ec)
        co_return Fail::os(ec.value()).context("no such directory: " + path);
    auto text = lossy_utf8(canonical.native());
    co_return co_await change_list([&](std::vector<Project>& list) {
        auto now = now_rfc3339();
        // A project already listed keeps its place, name and space; only its time is renewed.
        for (auto& p : list)
            if (p.path == text) {
                p.lastSelected = now;
                return true;
            }
        list.push_back({ .path = text, .name = std::string(path_base_name(text)), .space = std::nullopt, .lastSelected = now });
        return true;
    });
}

asio::awaitable<Result<std::vector<Project>>> remove_project(std::string path)
{
    // Compares the text as stored, without asking the disk, so an entry whose directory is gone
    // can still be removed.
    co_return co_await change_list([&](std::vector<Project>& list) {
        std::erase_if(list, [&](Project const& p) { return p.path == path; });
        return true;
    });
}

asio::awaitable<Result<std::vector<Project>>> move_project(std::string path, std::int64_t delta)
{
    co_return co_await change_list([&](std::vector<Project>& list) { return move_by(list, path, delta); });
}

asio::awaitable<Result<std::vector<Project>>> set_project_space(std::string path, std::optional<std::string> space)
{
    co_return co_await change_list([&](std::vector<Project>& list) {
        for (auto& p : list)
            if (p.path == path) {
                p.space = normalize_space(space);
                return true;
            }
        return false;
    });
}

asio::awaitable<Result<std::vector<Project>>> retag_space(std::string from, std::optional<std::string> to)
{
    co_return co_await change_list([&](std::vector<Project>& list) { return retag(list, from, to); });
}

// A path not in the list is no error: nothing is written and the result is Ok.
asio::awaitable<Result<void>> set_last_selected_project(std::string path)
{
    auto r = co_await change_list([&](std::vector<Project>& list) {
        for (auto& p : list)
            if (p.path == path) {
                p.lastSelected = now_rfc3339();
                return true;
            }
        return false;
    });
    if (!r)
        co_return std::move(r).error();
    co_return Ok();
}

} // namespace tolk::store::projects
