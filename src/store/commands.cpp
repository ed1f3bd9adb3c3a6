// The store's front-end commands: thin bindings over the store functions.
#include "store/commands.h"

#include "command/emit.h"
#include "command/registry.h"
#include "store/attachments.h"
#include "workspace/docs.h"
#include "workspace/files.h"
#include "store/projects.h"
#include "store/session_list.h"

#include <cstdio>

namespace tolk::store {

namespace {

asio::awaitable<Result<std::vector<SessionIndexItem>>> list_session_index_items_command(bool archived)
{
    co_return co_await list_session_index_items(archived);
}

asio::awaitable<Result<std::optional<SessionIndexItem>>> session_index_item_command(std::string session_id)
{
    co_return co_await get_session_index_item(session_id);
}

asio::awaitable<Result<std::optional<SessionSnapshot>>> get_session_by_id_command(std::string session_id, std::optional<std::uint32_t> turns)
{
    co_return co_await get_session_by_id(session_id, turns);
}

asio::awaitable<Result<SessionPage>> get_session_page_command(std::string session_id, std::uint64_t before, std::uint32_t turns)
{
    co_return co_await get_session_page(session_id, before, turns);
}

asio::awaitable<Result<std::optional<SessionIndexItem>>> detach_session_command(std::string session_id)
{
    co_return co_await detach_session(session_id);
}

asio::awaitable<Result<std::optional<SessionIndexItem>>> set_session_flags_command(std::string session_id,
    std::optional<bool> archived, std::optional<bool> pinned, std::optional<bool> hidden)
{
    auto changed = co_await set_session_flags(session_id, archived, pinned, hidden);
    if (!changed)
        co_return std::move(changed).error();
    if (!*changed)
        co_return std::optional<SessionIndexItem>();
    auto hooks = session_hooks();
    if (hooks.feature_used)
        for (auto const& f : (*changed)->features)
            hooks.feature_used(f);
    std::vector<std::string> stop { session_id };
    if (archived) {
        auto reached = co_await archive_hidden_descendants(session_id, *archived);
        if (!reached)
            co_return std::move(reached).error();
        stop.insert(stop.end(), reached->begin(), reached->end());
        if (*archived && hooks.settle) {
            for (auto const& id : stop) {
                auto settled = co_await hooks.settle(id);
                if (!settled)
                    std::fprintf(stderr, "could not stop settled session %s: %s\n", id.c_str(), settled.error().text().c_str());
            }
        }
    }
    co_return std::optional<SessionIndexItem>(std::move((*changed)->item));
}

asio::awaitable<Result<bool>> delete_session_command(std::string session_id)
{
    // The session manager's delete (live process, worktree, attachments)
    // ends with the store's; until it is installed only the store's runs.
    auto hooks = session_hooks();
    if (hooks.delete_session)
        co_return co_await hooks.delete_session(session_id);
    co_return co_await delete_session(session_id);
}

asio::awaitable<Result<std::vector<projects::Project>>> list_projects_command()
{
    co_return co_await projects::list_projects();
}
asio::awaitable<Result<std::vector<projects::Project>>> add_project_command(std::string path)
{
    co_return co_await projects::add_project(path);
}
asio::awaitable<Result<std::vector<projects::Project>>> remove_project_command(std::string path)
{
    co_return co_await projects::remove_project(path);
}
asio::awaitable<Result<std::vector<projects::Project>>> move_project_command(std::string path, std::int64_t delta)
{
    co_return co_await projects::move_project(path, delta);
}
asio::awaitable<Result<std::vector<projects::Project>>> set_project_space_command(std::string path, std::optional<std::string> space)
{
    co_return co_await projects::set_project_space(path, space);
}
asio::awaitable<Result<std::vector<projects::Project>>> retag_space_command(std::string from, std::optional<std::string> to)
{
    co_return co_await projects::retag_space(from, to);
}
asio::awaitable<Result<void>> set_last_selected_project_command(std::string path)
{
    co_return co_await projects::set_last_selected_project(path);
}

asio::awaitable<Result<files::FileBody>> read_file_command(std::string path)
{
    co_return co_await files::read_file(path);
}
asio::awaitable<Result<std::vector<files::DirEntry>>> list_dir_command(std::string cwd, std::string dir)
{
    co_return co_await files::list_dir(cwd, dir);
}
asio::awaitable<Result<std::vector<files::FileMatch>>> search_files_command(std::string cwd, std::string query, std::uint64_t limit)
{
    co_return co_await rt::run_blocking([&] { return files::search(cwd, query, std::size_t(limit)); });
}
asio::awaitable<Result<void>> warm_file_index_command(std::string cwd)
{
    auto handle = co_await rt::run_blocking([&] { return files::index_for(cwd); });
    if (!handle)
        co_return std::move(handle).error();
    co_return Ok();
}

asio::awaitable<Result<void>> watch_docs_command(std::string scope, std::vector<std::string> paths)
{
    co_return co_await rt::run_blocking([&] {
        return docs::watch_docs([](std::string const& doc) { command::emit("doc_changed", doc); }, scope, paths);
    });
}
asio::awaitable<Result<docs::SaveOutcome>> save_doc_command(std::string path, std::string text, std::optional<std::string> expect)
{
    co_return co_await docs::save_doc(std::move(path), std::move(text), std::move(expect));
}
asio::awaitable<Result<std::string>> read_doc_command(std::string path)
{
    co_return co_await docs::read_doc(path);
}

asio::awaitable<Result<std::vector<std::string>>> paste_attachments_command()
{
    co_return co_await attachments::paste_attachments();
}
asio::awaitable<Result<std::vector<attachments::Attachment>>> read_attachments_command(std::vector<std::string> paths)
{
    co_return co_await attachments::read_attachments(paths);
}

} // namespace

void bind_commands(command::Registry& r)
{
    r.task<&list_session_index_items_command>("list_session_index_items");
    r.task<&session_index_item_command>("session_index_item");
    r.task<&get_session_by_id_command>("get_session_by_id");
    r.task<&get_session_page_command>("get_session_page");
    r.task<&detach_session_command>("detach_session");
    r.task<&set_session_flags_command>("set_session_flags");
    r.task<&delete_session_command>("delete_session");
    r.task<&list_projects_command>("list_projects");
    r.task<&add_project_command>("add_project");
    r.task<&remove_project_command>("remove_project");
    r.task<&move_project_command>("move_project");
    r.task<&set_project_space_command>("set_project_space");
    r.task<&retag_space_command>("retag_space");
    r.task<&set_last_selected_project_command>("set_last_selected_project");
    r.task<&read_file_command>("read_file");
    r.task<&list_dir_command>("list_dir");
    r.task<&search_files_command>("search_files");
    r.task<&warm_file_index_command>("warm_file_index");
    r.task<&watch_docs_command>("watch_docs");
    r.task<&save_doc_command>("save_doc");
    r.task<&read_doc_command>("read_doc");
    r.task<&paste_attachments_command>("paste_attachments");
    r.task<&read_attachments_command>("read_attachments");
}

} // namespace tolk::store
