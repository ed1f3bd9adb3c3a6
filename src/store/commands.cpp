// The store's front-end commands: thin bindings over the store functions.
#include "store/commands.h"

#include "command/registry.h"
#include "json/encoded.h"
#include "store/attachments.h"
#include "store/first_screen.h"
#include "store/list_notices.h"
#include "store/projects.h"
#include "store/session_list.h"

namespace tolk::store {

namespace {

asio::awaitable<Result<json::Encoded>> list_session_index_items_command(bool archived)
{
    auto text = co_await listing_text(archived);
    if (!text)
        co_return std::move(text).error();
    co_return json::Encoded { std::move(*text) };
}

// first_screen_text ends in json::encode, so its text is already JSON; the json::Encoded wrapper
// marks it as such, where a bare std::string would read as a plain value.
asio::awaitable<Result<json::Encoded>> first_session_index_items_command(std::uint32_t rows)
{
    // Only a count equal to FIRST_SCREEN_ROWS (150) can be given the answer made at launch. An ask
    // for 100 is worked out from the index, and still uses up the launch answer if one is waiting.
    auto text = co_await first_screen_text(rows);
    if (!text)
        co_return std::move(text).error();
    co_return json::Encoded { std::move(*text) };
}

// Parameters are taken by value here and in the commands below: the coroutine frame owns them
// until the awaited store call is done, where a reference could outlive the caller's string.
asio::awaitable<Result<std::optional<SessionIndexItem>>> session_index_item_command(std::string session_id)
{
    // Passed through as it came, so an error stays distinct from a successful answer that holds no
    // item.
    co_return co_await get_session_index_item(session_id);
}

asio::awaitable<Result<std::optional<json::Encoded>>> get_session_by_id_command(std::string session_id, std::optional<std::uint32_t> turns)
{
    // Named, not returned straight from the co_await: g++ 12 destroyed that
    // temporary without having built it here.
    auto snapshot = co_await get_session_by_id(session_id, turns);
    co_return snapshot;
}

asio::awaitable<Result<SessionPage>> get_session_page_command(std::string session_id, std::uint64_t before, std::uint32_t turns)
{
    co_return co_await get_session_page(session_id, before, turns);
}

asio::awaitable<Result<std::optional<SessionIndexItem>>> detach_session_command(std::string session_id)
{
    co_return co_await detach_session(session_id);
}

// Adding, removing, moving and the two space edits below share this command's result type, a
// vector of projects; set_last_selected_project_command answers only with success or failure.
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
// The delta is signed and goes on as it came, so a negative or large value is for move_project to
// interpret.
asio::awaitable<Result<std::vector<projects::Project>>> move_project_command(std::string path, std::int64_t delta)
{
    co_return co_await projects::move_project(path, delta);
}
// No space and an empty string are different values here, and both reach set_project_space
// unchanged.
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

asio::awaitable<Result<std::vector<std::string>>> paste_attachments_command()
{
    co_return co_await attachments::paste_attachments();
}
asio::awaitable<Result<std::vector<attachments::Attachment>>> read_attachments_command(std::vector<std::string> paths)
{
    co_return co_await attachments::read_attachments(paths);
}

asio::awaitable<Result<std::vector<std::string>>> take_list_rebuilt_command()
{
    co_return co_await take_list_rebuilt();
}

} // namespace

// The command functions have internal linkage, so a new one can be reached from other files only
// once it is bound here. Each function is a template argument, which gives the registry its
// parameter and result types at compile time.
void bind_commands(command::Registry& r)
{
    // The string is the name callers use, kept apart from the function's own: renaming a function
    // leaves callers working, changing the string does not. The two differ only by the _command
    // suffix.
    r.task<&list_session_index_items_command>("list_session_index_items");
    r.task<&first_session_index_items_command>("first_session_index_items");
    r.task<&session_index_item_command>("session_index_item");
    r.task<&get_session_by_id_command>("get_session_by_id");
    r.task<&get_session_page_command>("get_session_page");
    r.task<&detach_session_command>("detach_session");
    r.task<&list_projects_command>("list_projects");
    r.task<&add_project_command>("add_project");
    r.task<&remove_project_command>("remove_project");
    r.task<&move_project_command>("move_project");
    r.task<&set_project_space_command>("set_project_space");
    r.task<&retag_space_command>("retag_space");
    r.task<&set_last_selected_project_command>("set_last_selected_project");
    r.task<&paste_attachments_command>("paste_attachments");
    r.task<&read_attachments_command>("read_attachments");
    r.task<&take_list_rebuilt_command>("take_list_rebuilt");
}

} // namespace tolk::store
