/*
 * Describes one project entry, its JSON form and the operations on the list. normalize_space,
 * retag and move_by work on values in memory, the latter two returning whether an entry was
 * matched or moved. The coroutines that change entries save the result and, except for
 * set_last_selected_project, return the whole list.
 */
#pragma once
// The project list ~/.tolk/projects.json, in the user's order; every change
// is a read-modify-write of the whole file under the process's lock and the
// file lock beside it (another process on the same home waits).
#include "base/fail.h"
#include "json/codec.h"

#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolk::store::projects {

// `path` is the key the edits look an entry up by; the order of entries is their place in the
// vector, not a field.
struct Project {
    std::string path;
    std::string name;
    std::optional<std::string> space;
    std::string lastSelected;
    bool operator==(Project const&) const = default;
};

asio::awaitable<Result<std::filesystem::path>> projects_path();
asio::awaitable<Result<std::vector<Project>>> list_projects();
// The list is taken by reference, so it must outlive the awaited call.
asio::awaitable<Result<void>> write_projects(std::vector<Project> const& list);

std::optional<std::string> normalize_space(std::optional<std::string> const& space);
bool retag(std::vector<Project>& list, std::string const& from, std::optional<std::string> const& to);
bool move_by(std::vector<Project>& list, std::string const& path, std::int64_t delta);

asio::awaitable<Result<std::vector<Project>>> add_project(std::string path);
asio::awaitable<Result<std::vector<Project>>> remove_project(std::string path);
asio::awaitable<Result<std::vector<Project>>> move_project(std::string path, std::int64_t delta);
asio::awaitable<Result<std::vector<Project>>> set_project_space(std::string path, std::optional<std::string> space);
asio::awaitable<Result<std::vector<Project>>> retag_space(std::string from, std::optional<std::string> to);
asio::awaitable<Result<void>> set_last_selected_project(std::string path);

} // namespace tolk::store::projects

// The quoted keys are the file's format: a member can be renamed freely, a key cannot without
// losing touch with stored lists. The specialization must be seen before code that encodes or
// decodes a Project.
template<>
inline constexpr auto tolk::json::RECORD<tolk::store::projects::Project> = tolk::json::record("Project",
    tolk::json::required("path", &tolk::store::projects::Project::path),
    tolk::json::required("name", &tolk::store::projects::Project::name),
    tolk::json::optional("space", &tolk::store::projects::Project::space),
    tolk::json::required("lastSelected", &tolk::store::projects::Project::lastSelected));
