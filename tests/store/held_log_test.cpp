// Lines a log could not take are held; the quit prompt asks how many
// sessions hold some, and the exit's last try names those it could not save.
#include "store_util.h"

#include "store/held_log.h"
#include "store/session_log.h"

namespace tolk::store::test {
namespace {

AgentEvent reply(std::string const& sid, std::uint64_t seq, std::string text)
{
    AssistantText t;
    t.text = std::move(text);
    return AgentEvent::mint(sid, Harness(), seq, std::nullopt, std::nullopt, t);
}

using HeldLog = TempHome;

TEST_F(HeldLog, TheCountOfHoldingSessionsAndTheExitsLastTry)
{
    // A folder in a log's place refuses every append, as a full disk does.
    struct Case {
        char const* sid;
        bool room_at_exit;
    };
    Case const cases[] = { { "0190a5b2-7c1e-7000-8000-0000000e1d01", true },
        { "0190a5b2-7c1e-7000-8000-0000000e1d02", false } };
    auto base = sessions_holding_lines();
    for (auto const& c : cases) {
        fs::create_directories(tolk() / "sessions" / (std::string(c.sid) + ".jsonl"));
        auto first = run(append_in_order(c.sid, reply(c.sid, 1, "one"), OnFailure::Hold));
        EXPECT_EQ(first.state, LogState::Held);
        EXPECT_TRUE(first.began_holding);
        auto second = run(append_in_order(c.sid, reply(c.sid, 2, "two"), OnFailure::Hold));
        EXPECT_EQ(second.state, LogState::Held);
        EXPECT_FALSE(second.began_holding);
    }
    EXPECT_EQ(sessions_holding_lines(), base + 2);

    for (auto const& c : cases)
        if (c.room_at_exit)
            fs::remove(tolk() / "sessions" / (std::string(c.sid) + ".jsonl"));
    auto lost = run(write_all_held());
    EXPECT_EQ(lost, std::vector<std::string> { cases[1].sid });
    EXPECT_EQ(sessions_holding_lines(), base + 1);
    auto saved = run(list_session_events(cases[0].sid));
    ASSERT_TRUE(saved.has_value()) << saved.error().chain();
    ASSERT_EQ(saved->size(), 2u);
    EXPECT_EQ((*saved)[0].seq, 1u);
    EXPECT_EQ((*saved)[1].seq, 2u);
    run(drop_held(cases[1].sid));
}

} // namespace
} // namespace tolk::store::test
