// The git commands as the dispatcher calls them, bound to a private registry.
#include "command/registry.h"
#include "git/commands.h"
#include "git/git.h"
#include "repo.h"

using namespace tolk;
using namespace tolk::test;

namespace {

// Runs one command to its end: finds the entry by name, parses the argument text and blocks on the
// task the entry starts, so a test reads a finished reply.
command::Reply call(std::string_view name, std::string const& args)
{
    // Bound once, on the first call, then shared by later calls and never deleted.
    static command::Registry* registry = [] {
        auto* r = new command::Registry;
        git::bind_commands(*r);
        return r;
    }();
    auto const* entry = registry->find(name);
    EXPECT_NE(entry, nullptr);
    command::CallArgs call;
    call.value = MUST(json::parse(args)); // the cases below are valid JSON
    return rt::block_on(entry->task(*entry->spec, std::move(call)));
}

std::string quoted(fs::path const& path)
{
    // The encoder adds the quotes and any escapes, so the path can be spliced into JSON text.
    return json::encode(path.string());
}

} // namespace

TEST(GitCommands, HeadTree)
{
    Repo repo;
    Repo fresh(false);
    auto plain = make_temp_dir("tolk-git-plain");
    struct Case { char const* name; fs::path cwd; std::string json; };
    Case const cases[] = {
        { "a repository with commits", repo.dir(), "\"" + repo.git({ "rev-parse", "HEAD^{tree}" }) + "\"" },
        { "no commits yet", fresh.dir(), "\"" + std::string(git::EMPTY_TREE) + "\"" },
        { "not a repository", plain, "null" },
        { "missing directory", plain / "gone", "null" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = call("head_tree", R"({"cwd":)" + quoted(c.cwd) + "}");
        // Having no tree is an answer, not a failure: the last two cases still reply ok, with
        // null.
        EXPECT_TRUE(reply.ok);
        EXPECT_EQ(reply.json, c.json);
    }
    fs::remove_all(plain);
}
