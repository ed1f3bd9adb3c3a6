// Where the folder dialog opens when the page names no folder.
#include "shell/dialog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;
using tolk::store::projects::Project;

// Runs a table of project lists through folder_dialog_start, over real folders in a temporary
// tree, and compares each answer with the folder wanted. That is the parent of the project with
// the latest stamp (code/alpha gives code), or the home passed in when the list is empty or that
// project's folder is gone.
TEST(FolderDialog, OpensBesideTheLastSelectedProjectElseInTheHomeFolder)
{
    // The process id keeps test processes running at the same time out of each other's tree.
    fs::path root = fs::temp_directory_path() / ("tolk-dialog-" + std::to_string(::getpid()));
    fs::create_directories(root / "home");
    fs::create_directories(root / "code" / "alpha");
    // Neither gone nor gone/gamma is created, so the last case wants home even though the older
    // alpha still exists.
    fs::create_directories(root / "work" / "beta");
    fs::path home = root / "home";
    auto project = [](fs::path const& path, char const* stamp) {
        return Project { .path = path.string(), .name = path.filename().string(), .space = std::nullopt, .lastSelected = stamp };
    };
    struct Case {
        char const* name;
        std::vector<Project> projects;
        fs::path want;
    };
    Case const cases[] = {
        { "no project", {}, home },
        { "one project", { project(root / "code" / "alpha", "2026-01-01T00:00:00.000Z") }, root / "code" },
        { "the later selected of two, listed second",
            { project(root / "code" / "alpha", "2026-01-01T00:00:00.000Z"), project(root / "work" / "beta", "2026-03-01T09:30:00.000Z") },
            root / "work" },
        { "the later selected of two, listed first",
            { project(root / "work" / "beta", "2026-03-01T09:30:00.000Z"), project(root / "code" / "alpha", "2026-01-01T00:00:00.000Z") },
            root / "work" },
        { "equal stamps: the first listed",
            { project(root / "code" / "alpha", "2026-01-01T00:00:00.000Z"), project(root / "work" / "beta", "2026-01-01T00:00:00.000Z") },
            root / "code" },
        { "the last project's folder is gone",
            { project(root / "code" / "alpha", "2026-01-01T00:00:00.000Z"), project(root / "gone" / "gamma", "2026-05-01T00:00:00.000Z") },
            home },
    };
    // EXPECT rather than ASSERT, so a mismatch neither skips the remaining cases nor the removal
    // of the tree.
    for (auto const& c : cases)
        EXPECT_EQ(tolk::shell::folder_dialog_start(c.projects, home), c.want) << c.name;
    fs::remove_all(root);
}
