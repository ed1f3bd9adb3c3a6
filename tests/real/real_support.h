#pragma once
// What the real-agent tests share: the loopback model server, a home in the
// build tree, and a count of the agent processes a home's agents left.
#include "../session/live_invoke.h"

#include "support/paths.h"
#include "support/proc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace tolk::test::real {

namespace fs = std::filesystem;

inline fs::path real_dir() { return fs::path(source_dir()) / "tests/real"; }
// The installed programs; a test that needs them skips without them.
inline bool installed() { return fs::exists(real_dir() / "node_modules/.bin"); }
// The ACP schema of the protocol version Tolk speaks, in the pinned package.
// Where it moves at a bump the tests that read it fail: no skip.
inline fs::path acp_schema() { return real_dir() / "node_modules/@agentclientprotocol/sdk/schema/v1/schema.json"; }

inline std::string slurp(fs::path const& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A loopback model server (`script`, one of tests/real's servers: it writes
// its port to a file and logs every request), stopped with the test.
class ModelServer {
public:
    ModelServer(char const* script, fs::path const& dir)
    {
        auto port_file = dir / "port";
        pid = fork();
        if (pid == 0) {
            execlp("python3", "python3", (real_dir() / script).c_str(), port_file.c_str(),
                (dir / "requests.jsonl").c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        auto until = std::chrono::steady_clock::now() + EVENT_WAIT;
        while (!fs::exists(port_file) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        port = slurp(port_file);
    }
    ~ModelServer()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    pid_t pid = -1;
    std::string port;
};

// A home under the build tree: Codex makes no sandbox helper links under
// the system temporary directory, and none of the agents' state belongs there.
class ScratchHome {
public:
    ScratchHome()
    {
        auto base = fs::path(binary_dir()) / "tests/real/homes";
        fs::create_directories(base);
        // A build tree under the system temporary directory (a checkout in
        // /tmp) gets one of its own beside the homes, so that no home is
        // under it for Codex (the agents inherit TMPDIR).
        std::error_code ec;
        auto tmp = fs::canonical(fs::temp_directory_path(ec), ec);
        auto rel = fs::canonical(base).lexically_relative(tmp);
        if (!tmp.empty() && !rel.empty() && *rel.begin() != "..") {
            auto own = fs::canonical(base).parent_path() / "tmp";
            fs::create_directories(own);
            ::setenv("TMPDIR", own.c_str(), 1);
        }
        std::string pattern = (base / "home-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~ScratchHome()
    {
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    fs::path const& path() const { return m_path; }
    fs::path tolk() const { return m_path / ".tolk"; }

private:
    fs::path m_path;
};

// The driver as the desktop application runs: it serves the companion
// socket and, before it reads a request, runs the start-up sync that puts
// `tolk` where the agents' login shells look (~/.local/bin).
inline std::vector<std::string> const COMPANION_FLAGS = { "--socket", "--cli-sync" };

// Whether a `tolk ls --json` output lists the session `sid`.
inline bool lists_session(std::string const& output, std::string const& sid)
{
    return output.find("\"sessionId\":\"" + sid + "\"") != std::string::npos;
}

// Whether one of the tool calls' results so far lists the session `sid`.
inline bool a_tool_listed(Live& live, std::string const& sid)
{
    for (auto const& done : live.all("tool_call_completed"))
        if (lists_session(done["result"].value("text", ""), sid))
            return true;
    return false;
}

// Answers the first permission request with `option` when one comes before
// the turn ends (a command an agent cannot tell is harmless is asked
// about); whether one came. Waits at most `limit`.
inline bool allow_if_asked(Live& live, std::string const& sid, std::string const& option, std::chrono::seconds limit)
{
    auto until = std::chrono::steady_clock::now() + limit;
    while (live.all("permission_requested").empty() && live.all("turn_completed").empty()
        && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto asked = live.all("permission_requested");
    if (asked.empty())
        return false;
    live.send("respond_permission", { { "sessionId", sid }, { "requestId", asked[0]["requestId"] }, { "optionId", option } });
    return true;
}

struct Agents {
    int running = 0;  // agent processes of this home
    int orphaned = 0; // of them, those whose starter is gone
};

// The n-th field after a /proc/PID/stat line's command name: 0 the state,
// 1 the parent.
inline std::string stat_field(std::string const& stat, int n)
{
    auto rest = stat.substr(std::min(stat.size(), stat.rfind(')') + 2));
    std::istringstream words(rest);
    std::string word;
    for (int i = 0; i <= n && words >> word; ++i) { }
    return word;
}

// The live processes (not zombies) named `comm` whose environment holds
// `env_entry` ("NAME=value"); orphaned are those whose parent is 1 or is
// named none of `starters`.
inline Agents agents_of(std::string const& comm, std::string const& env_entry,
    std::initializer_list<char const*> starters)
{
    Agents found;
    DIR* dir = opendir("/proc");
    while (auto* entry = dir ? readdir(dir) : nullptr) {
        std::string pid = entry->d_name;
        if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0])))
            continue;
        auto stat = read_proc("/proc/" + pid + "/stat");
        if (read_proc("/proc/" + pid + "/comm") != comm + "\n" || stat.empty() || stat_field(stat, 0) == "Z")
            continue;
        auto env = environ_of("/proc/" + pid);
        if (std::find(env.begin(), env.end(), env_entry) == env.end())
            continue;
        ++found.running;
        auto parent = stat_field(stat, 1);
        auto starter = read_proc("/proc/" + parent + "/comm");
        bool known = false;
        for (auto const* name : starters)
            known = known || starter == std::string(name) + "\n";
        if (parent == "1" || !known)
            ++found.orphaned;
    }
    if (dir)
        closedir(dir);
    return found;
}


// ---- a list rebuilt from the logs an agent's session wrote

// The ways a session's index item is lost while its log stays, each undone
// at the next start by a rebuild from the log.
struct IndexLoss {
    char const* name;
    std::function<void(fs::path const& index, std::string const& sid)> apply;
};

inline std::vector<IndexLoss> index_losses()
{
    return {
        { "the index cut to 0 bytes", [](fs::path const& index, std::string const&) { std::ofstream(index, std::ios::trunc); } },
        { "an older copy restored", [](fs::path const& index, std::string const&) { std::ofstream(index, std::ios::trunc) << "[]"; } },
        { "its item removed by hand",
            [](fs::path const& index, std::string const& sid) {
                auto items = nlohmann::json::parse(slurp(index));
                nlohmann::json kept = nlohmann::json::array();
                for (auto& item : items)
                    if (item["sessionId"] != sid)
                        kept.push_back(item);
                std::ofstream(index, std::ios::trunc) << kept.dump();
            } },
    };
}

// The item of `sid` in a listing's answer ({"ok":[items]}); null when not listed.
inline nlohmann::json listed_item(nlohmann::json const& listed, std::string const& sid)
{
    for (auto const& item : listed["ok"])
        if (item["sessionId"] == sid)
            return item;
    return nullptr;
}

// The item of `sid` in the index file as it stands.
inline nlohmann::json stored_item(fs::path const& index, std::string const& sid)
{
    for (auto& item : nlohmann::json::parse(slurp(index)))
        if (item["sessionId"] == sid)
            return item;
    return nullptr;
}

// Everything the user set or the agent gave that a rebuilt item must hold
// as the lost one did (its status and times of use aside).
inline void expect_rebuilt_as(nlohmann::json const& rebuilt, nlohmann::json const& lost)
{
    ASSERT_TRUE(rebuilt.is_object()) << "not listed again";
    for (auto key : { "harness", "cwd", "projectPath", "branch", "worktreeName", "worktreeRemoved", "title", "model",
             "effort", "permissionMode", "fast", "threadId", "forkFrom", "parentSessionId", "created", "archived",
             "pinned", "hidden" })
        EXPECT_EQ(rebuilt[key], lost[key]) << key;
}

// Where the reply to request `id` stands among the driver's output lines
// (it must have come).
inline std::size_t reply_position(Live& live, int id)
{
    auto lines = live.lines();
    std::string prefix = "{\"id\":" + std::to_string(id) + ",";
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].rfind(prefix, 0) == 0)
            return i;
    return lines.size();
}

} // namespace tolk::test::real
