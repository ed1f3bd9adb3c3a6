// The Claude Code reader tasks wired to a session: a fake claude that dies
// mid-turn must not leave the session running forever or lose its queue.
#include "session/delivery_support.h"
#include "session/manager.h"
#include "support/paths.h"

#include <fcntl.h>
#include <fstream>
#include <thread>
#include <unistd.h>

using namespace tolk;
using namespace tolk::test;

namespace {

struct Launched {
    session::SlotRef slot;
    session::Session* session = nullptr;
};

// This process's stderr into a file while it lives.
class StderrToFile {
public:
    explicit StderrToFile(fs::path file) : m_file(std::move(file))
    {
        std::fflush(stderr);
        m_saved = ::dup(2);
        int fd = ::open(m_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrToFile()
    {
        std::fflush(stderr);
        ::dup2(m_saved, 2);
        ::close(m_saved);
    }
    std::string text() const
    {
        std::ifstream in(m_file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool wait_for(std::string const& part) const
    {
        for (int i = 0; i < 3000; ++i) {
            if (text().find(part) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    fs::path m_file;
    int m_saved = -1;
};

} // namespace

struct Readers : DeliveryFixture {
    // Starts the fake with the readers wired as the launch wires them; the
    // session goes into its slot unless `in_slot` is false (taken on purpose).
    Launched launch(std::string const& id, bool in_slot, std::string const& fixture = "claude-exits-mid-turn")
    {
        rt::proc::Options options { .program = "/bin/sh",
            .args = { source_dir() + "/tests/fixtures/agents/" + fixture } };
        options.stdin_mode = rt::proc::Stdio::Pipe;
        options.stdout_mode = rt::proc::Stdio::Pipe;
        options.stderr_mode = rt::proc::Stdio::Pipe;
        options.kill_on_drop = rt::proc::KillOnDrop::Yes;
        auto child = rt::proc::spawn(options);
        EXPECT_TRUE(child);
        auto input = std::make_shared<session::ClaudeStdin>();
        input->pipe = child->take_stdin();
        session::Session s {
            .id = id,
            .child = std::move(*child),
            .transport = session::transport::ClaudeCode { .input = input },
            .seq = std::make_shared<std::atomic<std::uint64_t>>(0),
            .status = std::make_shared<session::Locked<session::StatusTracker>>(),
            .pending = std::make_shared<harness::PendingTable>(),
            .queue = std::make_shared<session::Locked<std::vector<session::QueuedMessage>>>(),
            .harness = HarnessKind::ClaudeCode,
        };
        session::spawn_claude_readers({
            .session_id = id,
            .work_dir = home,
            .stdout_pipe = std::move(*s.child.take_stdout()),
            .stderr_pipe = std::move(*s.child.take_stderr()),
            .seq = s.seq,
            .status = s.status,
            .pending = s.pending,
            .input = input,
            .queue = s.queue,
        });
        Launched out { .slot = run(session::manager().slot(id)) };
        if (in_slot) {
            out.slot->session.emplace(std::move(s));
            out.session = &*out.slot->session;
        } else {
            parked.emplace_back(std::move(s));
            out.session = &parked.back();
        }
        return out;
    }

    std::vector<session::Session> parked;

    void wait_for_log(std::string const& id, std::size_t lines)
    {
        for (int i = 0; i < 500 && log_of(id).size() < lines; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    void TearDown() override
    {
        parked.clear();
        DeliveryFixture::TearDown();
    }
};

TEST_F(Readers, AnAgentThatExitsMidTurnEndsTheTurnAndStrandsTheQueue)
{
    auto id = uuid_v7();
    add_index_item(id);
    auto launched = launch(id, true);
    auto& s = *launched.session;
    // The reader empties the slot, so keep the shared state.
    auto status = s.status;
    auto queue = s.queue;
    run(s.queue_msg("later", {}, {}, std::nullopt));

    {
        // Held as the prompt paths hold it: otherwise a reader settling the
        // exit can run before the submit marks the session busy, which then
        // leaves a dead agent's session in progress.
        auto held = run(launched.slot->mutex.lock());
        ASSERT_TRUE(run(s.submit_prompt(std::nullopt, std::nullopt, "go", {}, {})));
    }
    wait_for_log(id, 6);
    // The slot is free again once the reader has settled the session.
    { auto settled = run(launched.slot->mutex.lock()); }

    auto log = log_of(id);
    // What streamed before the exit is kept (deltas are never logged).
    ASSERT_EQ(log_types(id),
        (std::vector<std::string> { "user_message", "turn_started", "assistant_text", "error", "user_message", "error" }));
    EXPECT_EQ(log[2]["payload"]["text"], "Hal");
    EXPECT_EQ(log[3]["payload"]["message"],
        "the agent exited before the turn ended — send a message to start it again");
    EXPECT_EQ(log[4]["payload"]["text"], "later");
    EXPECT_EQ(log[4]["payload"]["queued"], true);
    EXPECT_EQ(log[5]["payload"]["message"],
        "This message could not be sent: the agent exited before this queued message was sent — send it again to "
        "retry");
    EXPECT_FALSE(status->value.busy);
    EXPECT_EQ(status->value.status, session::SessionStatus::Completed);
    EXPECT_TRUE(queue->value.empty());
    EXPECT_EQ((*run(store::get_session_index_item(id)))->status, session::SessionStatus::Completed);
    // The dead agent is out of its slot, so the next prompt starts it again.
    EXPECT_FALSE(launched.slot->session.has_value());
}

// 2026-12: claude refused "--worktree" outside a git repository and said so
// only on stderr; the user read "the agent exited" and no reason.
TEST_F(Readers, AnAgentThatDiesAtOnceHasItsLastStderrLinesQuotedRedacted)
{
    auto id = uuid_v7();
    add_index_item(id);
    // This process is the back end: what the drain relays lands on its stderr.
    StderrToFile relayed(home / "relayed-stderr.txt");
    auto launched = launch(id, true, "claude-dies-with-stderr");
    {
        auto held = run(launched.slot->mutex.lock());
        ASSERT_TRUE(run(launched.session->submit_prompt(std::nullopt, std::nullopt, "go", {}, {})));
    }
    wait_for_log(id, 2);
    { auto settled = run(launched.slot->mutex.lock()); }
    ASSERT_TRUE(relayed.wait_for("not a git repository")) << relayed.text();
    // 2026-12: these reached the back end's stderr as the agent printed them.
    for (char const* secret : { "sk-ant-api03", "eyJhbGci", "ghp_", "github_pat_11", "sk-proj", "s3cr3t", "hunter2",
             "0123456789abcdef0123" })
        EXPECT_EQ(relayed.text().find(secret), std::string::npos) << secret << " in:\n" << relayed.text();
    for (char const* line : {
             "[claude_code stderr] gh: using [redacted] and [redacted]\n",
             "[claude_code stderr] config: {\"apiKey\": \"[redacted]\", \"secret\": \"[redacted]\"}\n",
             "[claude_code stderr] noise line 3\n",
             "[claude_code stderr] using ANTHROPIC_API_KEY=[redacted]\n",
             "[claude_code stderr] request failed: Authorization: Bearer [redacted]\n",
             "[claude_code stderr] retry with token=[redacted] \"password\": \"[redacted]\"\n",
         })
        EXPECT_NE(relayed.text().find(line), std::string::npos) << line << " not in:\n" << relayed.text();

    ASSERT_EQ(log_types(id), (std::vector<std::string> { "user_message", "error" }));
    EXPECT_EQ(log_of(id)[1]["payload"]["message"],
        "the agent exited before the turn ended — send a message to start it again\n"
        "Its last words on stderr:\n"
        "noise line 7\n"
        "noise line 8\n"
        "using ANTHROPIC_API_KEY=[redacted]\n"
        "request failed: Authorization: Bearer [redacted]\n"
        "retry with token=[redacted] \"password\": \"[redacted]\"\n"
        "Error: Can only use --worktree in a git repository, but /tmp/plain is not a git repository.");
}

// 2026-12: a private key, a URL's password and a web token reached the
// session's error, and so its log, as the agent printed them.
TEST_F(Readers, TheShapesOfKeysAToolPrintsAreHiddenInTheRelayAndTheError)
{
    auto id = uuid_v7();
    add_index_item(id);
    StderrToFile relayed(home / "relayed-stderr.txt");
    auto launched = launch(id, true, "claude-dies-with-a-key");
    {
        auto held = run(launched.slot->mutex.lock());
        ASSERT_TRUE(run(launched.session->submit_prompt(std::nullopt, std::nullopt, "go", {}, {})));
    }
    wait_for_log(id, 2);
    { auto settled = run(launched.slot->mutex.lock()); }
    ASSERT_TRUE(relayed.wait_for(" expired")) << relayed.text();
    for (char const* secret : { "AKIAIOSFODNN7", "xoxb-1234", "Pa55w0rd", "b3BlbnNzaC1", "QyNTUxOQ", "eyJhbGci" })
        EXPECT_EQ(relayed.text().find(secret), std::string::npos) << secret << " in:\n" << relayed.text();
    EXPECT_NE(relayed.text().find("[claude_code stderr] -----BEGIN OPENSSH PRIVATE KEY-----\n"
                                  "[claude_code stderr] [redacted]\n[claude_code stderr] [redacted]\n"
                                  "[claude_code stderr] -----END OPENSSH PRIVATE KEY-----\n"),
        std::string::npos)
        << relayed.text();

    ASSERT_EQ(log_types(id), (std::vector<std::string> { "user_message", "error" }));
    EXPECT_EQ(log_of(id)[1]["payload"]["message"],
        "the agent exited before the turn ended — send a message to start it again\n"
        "Its last words on stderr:\n"
        "fetching https://deploy:[redacted]@git.example.com/team/repo.git\n"
        "-----BEGIN OPENSSH PRIVATE KEY-----\n"
        "[redacted]\n"
        "[redacted]\n"
        "-----END OPENSSH PRIVATE KEY-----\n"
        "session [redacted] expired");
}

TEST_F(Readers, AnAgentStoppedOnPurposeGetsNoExitReport)
{
    auto id = uuid_v7();
    auto launched = launch(id, false);
    auto& s = *launched.session;
    run(s.queue_msg("later", {}, {}, std::nullopt));

    ASSERT_TRUE(run(s.submit_prompt(std::nullopt, std::nullopt, "go", {}, {})));
    wait_for_log(id, 2);
    for (int i = 0; i < 50 && s.child.try_wait().value_or(std::nullopt) == std::nullopt; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    EXPECT_EQ(log_types(id), (std::vector<std::string> { "user_message", "turn_started" }));
    EXPECT_EQ(s.queue->value.size(), 1u) << "the taker owns what is left";
}
