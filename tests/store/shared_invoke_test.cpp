// Two drivers on one home, a desktop application beside them, and odd
// files in the store's places, each through the headless driver.
#include "json/nlohmann.h"
#include "support/invoke.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace test = tolk::test;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr char const* SHARED_SID = "0190a5b2-7c1e-7000-8000-00000000000a";

std::string session_id(int n)
{
    char text[40];
    std::snprintf(text, sizeof text, "0190a5b2-7c1e-7000-8000-%012d", n);
    return text;
}

json index_item(std::string const& id, std::string const& cwd)
{
    return json::parse(R"({"sessionId":")" + id + R"(","harness":"claude_code","cwd":")" + cwd + R"(","projectPath":")" + cwd
        + R"(","branch":null,"worktreeName":null,"worktreeRemoved":false,"title":"t","model":"","effort":null,)"
          R"("permissionMode":"auto","fast":false,"status":"idle","forkFrom":null,"threadId":null,"issues":[],)"
          R"("parentSessionId":null,"created":"2026-12-01T10:00:00.000Z","modified":"2026-12-01T10:00:00.000Z",)"
          R"("archived":false,"pinned":false,"hidden":false})");
}

std::string numbered_request(int id, std::string const& cmd, json args)
{
    return json { { "id", id }, { "cmd", cmd }, { "args", std::move(args) } }.dump();
}

// The reply to request `id`, parsed; null when there is none.
json reply_to(test::InvokeRun const& run, int id)
{
    for (auto const& line : run.replies) {
        auto j = json::parse(line);
        if (j.value("id", -1) == id)
            return j;
    }
    return nullptr;
}

// What the driver of one side edits: a flag on each of its sessions, a
// project of its own after every second one, and a setting of its own
// after every tenth, flipped each time.
struct Side {
    std::string flag;
    int first = 0;
    std::string projects;
    std::string setting_cmd;
    std::string setting_arg;
    bool last_setting = false;
    std::vector<std::string> requests;
    std::vector<std::pair<int, std::string>> asked; // request id, session id or project path
};

} // namespace

// Each edit of either driver reads the file afresh under the lock beside
// it, so none is built on a list the other has replaced since.
TEST(SharedHome, TwoDriversOnOneHomeKeepEveryAcknowledgedEdit)
{
    constexpr int SESSIONS_EACH = 100;
    test::TempHome home;
    auto cwd = home.path().string();
    json index = json::array();
    for (int n = 0; n < 2 * SESSIONS_EACH; ++n)
        index.push_back(index_item(session_id(n), cwd));
    test::write_file(home.tolk() / "sessions" / "index.json", index.dump());
    test::write_file(home.tolk() / "settings.json", R"({"analyticsEnabled":false,"transcription":{"muteWhileRecording":true}})");
    Side sides[2] = { { .flag = "pinned", .first = 0, .projects = "pa", .setting_cmd = "set_transcription_mute", .setting_arg = "mute" },
        { .flag = "archived", .first = SESSIONS_EACH, .projects = "pb", .setting_cmd = "set_analytics_enabled", .setting_arg = "enabled" } };
    for (auto& side : sides) {
        for (int n = 0; n < SESSIONS_EACH; ++n) {
            int id = int(side.requests.size());
            auto sid = session_id(side.first + n);
            side.requests.push_back(numbered_request(id, "set_session_flags", { { "sessionId", sid }, { side.flag, true } }));
            side.asked.emplace_back(id, sid);
            if (n % 2 == 0) {
                auto dir = fs::canonical(home.path()) / (side.projects + std::to_string(n));
                fs::create_directories(dir);
                side.requests.push_back(numbered_request(++id, "add_project", { { "path", dir.string() } }));
                side.asked.emplace_back(id, dir.string());
            }
            if (n % 10 == 0) {
                // Ends away from the seeded value: mute false, analytics true.
                side.last_setting = (n / 10) % 2 == (side.setting_arg == "mute" ? 0 : 1);
                side.requests.push_back(numbered_request(++id, side.setting_cmd, { { side.setting_arg, side.last_setting } }));
                side.asked.emplace_back(id, "setting");
            }
        }
    }
    test::InvokeRun runs[2];
    std::thread first([&] { runs[0] = test::run_invoke(home, sides[0].requests); });
    runs[1] = test::run_invoke(home, sides[1].requests);
    first.join();

    auto final_index = json::parse(test::read_file(home.tolk() / "sessions" / "index.json"));
    auto final_projects = json::parse(test::read_file(home.tolk() / "projects.json"));
    auto final_settings = json::parse(test::read_file(home.tolk() / "settings.json"));
    auto setting_of = [&](std::string const& arg) {
        return arg == "mute" ? final_settings["transcription"]["muteWhileRecording"].get<bool>()
                             : final_settings["analyticsEnabled"].get<bool>();
    };
    auto flag_of = [&](std::string const& sid, std::string const& flag) {
        for (auto const& i : final_index)
            if (i["sessionId"] == sid)
                return i[flag].get<bool>();
        return false;
    };
    auto listed = [&](std::string const& path) {
        for (auto const& p : final_projects)
            if (p["path"] == path)
                return true;
        return false;
    };
    int acknowledged = 0, kept = 0;
    for (int s = 0; s < 2; ++s) {
        ASSERT_EQ(runs[s].exit_code, 0) << runs[s].err;
        for (auto const& [id, what] : sides[s].asked) {
            auto reply = reply_to(runs[s], id);
            // The mute switch answers null; the others what they changed.
            bool answered = reply.is_object() && reply.contains("ok") && (what == "setting" || !reply["ok"].is_null());
            ASSERT_TRUE(answered) << id << " " << reply;
            ++acknowledged;
            // A side's setting edits are kept when the file holds the last one.
            bool there = what.starts_with("0190a5b2") ? flag_of(what, sides[s].flag)
                : what == "setting"                   ? setting_of(sides[s].setting_arg) == sides[s].last_setting
                                                      : listed(what);
            kept += there;
            EXPECT_TRUE(there) << "lost: request " << id << " of side " << s << " (" << what << ")";
        }
    }
    EXPECT_EQ(acknowledged, 320);
    EXPECT_EQ(kept, acknowledged);
    EXPECT_EQ(final_index.size(), std::size_t(2 * SESSIONS_EACH));
}

// 2026-12: while another process held index.json.lock, a driver starting
// on the home answered nothing, and said nothing on stderr. Reads do not
// wait on the edit lock; an edit that waits says who holds it, and gives
// up with the reason after its bound.
TEST(SharedHome, ReadsAnswerWhileAnotherProcessHoldsTheIndexLock)
{
    test::TempHome home;
    auto cwd = fs::canonical(home.path()).string();
    fs::create_directories(home.tolk() / "sessions");
    test::write_file(home.tolk() / "sessions" / "index.json", json::array({ index_item(SHARED_SID, cwd) }).dump());
    int lock = ::open((home.tolk() / "sessions" / "index.json.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    auto run = test::run_invoke(home,
        {
            numbered_request(1, "list_session_index_items", { { "archived", false } }),
            numbered_request(2, "get_session_by_id", { { "sessionId", SHARED_SID } }),
            numbered_request(3, "list_dir", { { "cwd", cwd }, { "dir", "" } }),
            numbered_request(4, "get_settings", json::object()),
            numbered_request(5, "list_projects", json::object()),
            numbered_request(6, "set_session_flags", { { "sessionId", SHARED_SID }, { "pinned", true } }),
        },
        { .timeout_seconds = 50 });
    ::close(lock);
    ASSERT_FALSE(run.timed_out) << run.err;
    for (int id = 1; id <= 5; ++id)
        EXPECT_TRUE(reply_to(run, id).contains("ok")) << id << ": " << reply_to(run, id) << "\n" << run.err;
    EXPECT_EQ(reply_to(run, 1)["ok"].size(), 1u);
    auto edit = reply_to(run, 6);
    ASSERT_TRUE(edit.contains("err")) << edit;
    auto pid = "pid " + std::to_string(::getpid());
    EXPECT_NE(edit["err"].dump().find("has held it for more than"), std::string::npos) << edit;
    EXPECT_NE(edit["err"].dump().find(pid), std::string::npos) << edit;
    EXPECT_NE(run.err.find("waiting for the lock"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(pid), std::string::npos) << run.err;
    // Nothing was written past the lock.
    auto stored = json::parse(test::read_file(home.tolk() / "sessions" / "index.json"));
    EXPECT_EQ(stored[0]["pinned"], false);
}

TEST(SharedHome, TheDriverSaysWhenTheDesktopApplicationHoldsTheHome)
{
    test::TempHome home;
    fs::create_directories(home.tolk());
    ::chmod(home.tolk().c_str(), 0700);
    test::InvokeOptions options;
    options.flags = { "--no-startup" };
    auto lock = home.tolk() / "app.lock";
    std::string const said = "[tolk-invoke] the desktop application (pid " + std::to_string(::getpid()) + ") holds "
        + lock.string() + ": it uses this home too";

    auto alone = test::run_invoke(home, {}, options);
    EXPECT_EQ(alone.err.find("[tolk-invoke] the desktop application"), std::string::npos) << alone.err;

    // The application's lock, as the window holds it.
    int held = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    auto beside = test::run_invoke(home, { numbered_request(1, "list_projects", json::object()) }, options);
    ::close(held);
    EXPECT_NE(beside.err.find(said), std::string::npos) << beside.err;
    EXPECT_EQ(reply_to(beside, 1)["ok"], json::array());
}

namespace {

enum class Odd { Fifo, Folder, Socket, Link };

char const* name_of(Odd odd)
{
    switch (odd) {
    case Odd::Fifo:
        return "a FIFO";
    case Odd::Folder:
        return "a folder";
    case Odd::Socket:
        return "a socket";
    case Odd::Link:
        return "a link";
    }
    return "?";
}

// `odd` at `path`; a link points at `good`, a regular file that would read well.
void plant(Odd odd, fs::path const& path, fs::path const& good)
{
    fs::create_directories(path.parent_path());
    switch (odd) {
    case Odd::Fifo:
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        return;
    case Odd::Folder:
        fs::create_directories(path);
        return;
    case Odd::Socket: {
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        ASSERT_LT(path.string().size(), sizeof address.sun_path);
        std::strcpy(address.sun_path, path.c_str());
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
        return;
    }
    case Odd::Link:
        fs::create_symlink(good, path);
        return;
    }
}

} // namespace

// Each slot answers at once, start-up maintenance included, and says what
// is in its place; before, a FIFO held every request that read it for good.
TEST(OddStoreFiles, EachSlotAnswersAtOnceAndSaysWhatIsThere)
{
    struct Slot {
        char const* name;
        fs::path relative;
        std::string good; // what a regular file there would hold
        std::vector<std::string> requests;
        std::string stderr_line; // a line that names the file, "" for none
        std::vector<int> refused; // ids answered with the refusal; the others with ok
    };
    std::string log_line = R"({"id":"e0","sessionId":")" + std::string(SHARED_SID)
        + R"(","harness":"claude_code","seq":0,"ts":"2026-12-01T10:00:00.000Z","turnId":null,"subagent":null,)"
          R"("payload":{"type":"user_message","text":"hi"}})"
          "\n";
    Slot const slots[] = {
        { "index.json", "sessions/index.json", "[]",
            { numbered_request(1, "list_session_index_items", { { "archived", false } }), numbered_request(2, "session_index_item", { { "sessionId", SHARED_SID } }) },
            "[status reset err] could not open ", { 1, 2 } },
        { "projects.json", "projects.json", "[]",
            { numbered_request(1, "list_projects", json::object()), numbered_request(2, "remove_project", { { "path", "/x" } }) }, "", { 1, 2 } },
        { "settings.json", "settings.json", "{}",
            { numbered_request(1, "get_settings", json::object()), numbered_request(2, "set_analytics_enabled", { { "enabled", false } }) },
            "[settings read err] could not open ", { 2 } },
        { "a session log", std::string("sessions/") + SHARED_SID + ".jsonl", log_line,
            { numbered_request(1, "get_session_by_id", { { "sessionId", SHARED_SID }, { "turns", 5 } }),
                numbered_request(2, "get_session_page", { { "sessionId", SHARED_SID }, { "before", 100000 }, { "turns", 5 } }) },
            "", { 1, 2 } },
    };
    test::InvokeOptions options;
    options.flags = { "--parallel" };
    // A hang shows as a timed-out run; an answer takes a fraction of this.
    options.timeout_seconds = 20;
    for (auto const& slot : slots) {
        for (Odd odd : { Odd::Fifo, Odd::Folder, Odd::Socket, Odd::Link }) {
            SCOPED_TRACE(std::string(slot.name) + " as " + name_of(odd));
            test::TempHome home;
            auto cwd = home.path().string();
            if (slot.relative != "sessions/index.json")
                test::write_file(home.tolk() / "sessions" / "index.json", "[" + index_item(SHARED_SID, cwd).dump() + "]");
            auto path = home.tolk() / slot.relative;
            auto good = home.path() / "good";
            test::write_file(good, slot.good);
            plant(odd, path, good);
            auto said = path.string()
                + (odd == Odd::Link ? " is a link, and links are not followed" : " is not a regular file");

            auto run = test::run_invoke(home, slot.requests, options);
            ASSERT_FALSE(run.timed_out) << run.err;
            EXPECT_EQ(run.exit_code, 0) << run.err;
            for (int id = 1; id <= int(slot.requests.size()); ++id) {
                SCOPED_TRACE(id);
                auto reply = reply_to(run, id);
                bool refused = std::find(slot.refused.begin(), slot.refused.end(), id) != slot.refused.end();
                if (!refused) {
                    EXPECT_TRUE(reply.contains("ok")) << reply;
                    continue;
                }
                ASSERT_TRUE(reply.contains("err")) << reply;
                auto text = reply["err"].is_string() ? reply["err"].get<std::string>() : reply["err"].dump();
                EXPECT_NE(text.find(said), std::string::npos) << text;
            }
            if (!slot.stderr_line.empty()) {
                EXPECT_NE(run.err.find(slot.stderr_line + path.string() + ": " + said), std::string::npos) << run.err;
            }
            // Nothing was written through or over it.
            EXPECT_EQ(test::read_file(good), slot.good);
            EXPECT_EQ(fs::symlink_status(path).type(),
                odd == Odd::Fifo         ? fs::file_type::fifo
                    : odd == Odd::Folder ? fs::file_type::directory
                    : odd == Odd::Socket ? fs::file_type::socket
                                         : fs::file_type::symlink);
        }
    }
}
