// The session operations' commands as the dispatcher calls them, bound to a
// private registry.
#include "command/registry.h"
#include "git/git.h"
#include "git/repo.h"
#include "session/commands.h"
#include "store/home.h"
#include "store/index.h"

#include <cstdlib>

using namespace tolk;
using namespace tolk::test;

namespace {

// Looks a command up by name, parses its arguments and runs its task to the end on the calling
// thread, so a case gets a finished reply and needs no event loop of its own.
command::Reply call(std::string_view name, std::string const& args)
{
    // Built on the first call and shared by the later ones; it is not freed, so it outlives
    // whatever still points into it at exit.
    static command::Registry* registry = [] {
        auto* r = new command::Registry;
        session::bind_operation_commands(*r);
        return r;
    }();
    auto const* entry = registry->find(name);
    EXPECT_NE(entry, nullptr);
    command::CallArgs call;
    call.value = MUST(json::parse(args)); // the cases below are valid JSON
    return rt::block_on(entry->task(*entry->spec, std::move(call)));
}

} // namespace

TEST(OperationCommands, WorktreeDispositionOfASession)
{
    Repo repo;
    auto home = make_temp_dir("tolk-git-home");
    ::setenv("HOME", home.c_str(), 1);
    // Comes after HOME is set, so the store works out its folder from the scratch home and not
    // from one it resolved earlier in this process.
    store::forget_home_app_dir_for_tests();
    ASSERT_TRUE(await(git::create_worktree(repo.dir(), "busy", "main")));
    // Not added to git: this one untracked file is the changedFiles of 1 expected for session
    // 0001.
    write_text(repo.dir() / ".claude/worktrees/busy/new.txt", "n\n");

    auto add = [&](std::string id, std::optional<std::string> worktree) {
        store::SessionIndexItem::NewArgs args;
        args.session_id = id;
        args.cwd = repo.dir().string();
        args.project_path = repo.dir().string();
        args.worktree_name = worktree;
        args.prompt = "hi";
        ASSERT_TRUE(await(store::append_session_index_item(store::SessionIndexItem::make_new(std::move(args)))));
    };
    add("0001", "busy");
    add("0002", std::nullopt);
    // No worktree of this name was created, so the item names a folder that is not there.
    add("0003", "vanished");

    // One answer for three cases: no worktree, a worktree that is gone and an unknown id all
    // succeed with zeros and are not errors.
    std::string const none = R"({"exists":false,"changedFiles":0,"unpushedCommits":0,"lockedBy":null})";
    struct Case { char const* name; char const* id; std::string json; };
    Case const cases[] = {
        { "a worktree with one new file", "0001", R"({"exists":true,"changedFiles":1,"unpushedCommits":0,"lockedBy":null})" },
        { "a session without a worktree", "0002", none },
        { "a worktree that is gone", "0003", none },
        { "no such session", "0009", none },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The arguments are joined as plain text, which works because the ids are digits and need
        // no escaping.
        auto reply = call("worktree_disposition", std::string(R"({"sessionId":")") + c.id + "\"}");
        EXPECT_TRUE(reply.ok) << reply.json;
        EXPECT_EQ(reply.json, c.json);
    }

    // A damaged index is mended at the read that meets it: kept aside, the
    // list made again from the logs (none here).
    write_text(home / ".tolk/sessions/index.json", "{not json");
    // Session 0001 had a worktree a moment ago. With no log to rebuild its item from, it is now an
    // unknown session, so the answer turns into the zeros of the last case above.
    auto damaged = call("worktree_disposition", R"({"sessionId":"0001"})");
    EXPECT_TRUE(damaged.ok) << damaged.json;
    EXPECT_EQ(damaged.json, none);
    bool kept = false;
    for (auto const& entry : fs::directory_iterator(home / ".tolk/sessions"))
        kept = kept || entry.path().filename().string().starts_with("index.json.damaged-");
    EXPECT_TRUE(kept);
    fs::remove_all(home);
}
