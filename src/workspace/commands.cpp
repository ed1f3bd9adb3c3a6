// The workspace's front-end commands: thin bindings over the file and
// document functions.
#include "workspace/commands.h"

#include "command/emit.h"
#include "command/registry.h"
#include "rt/async.h"
#include "workspace/docs.h"
#include "workspace/files.h"

namespace tolk::workspace {

namespace {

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

} // namespace

void bind_commands(command::Registry& r)
{
    r.task<&read_file_command>("read_file");
    r.task<&list_dir_command>("list_dir");
    r.task<&search_files_command>("search_files");
    r.task<&warm_file_index_command>("warm_file_index");
    r.task<&watch_docs_command>("watch_docs");
    r.task<&save_doc_command>("save_doc");
    r.task<&read_doc_command>("read_doc");
}

} // namespace tolk::workspace
