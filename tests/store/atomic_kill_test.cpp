// Killing a writer at any moment leaves the old file or a new one whole,
// never a torn one: many kills at different delays after start.
#include "rt/child.h"
#include "store/home.h"
#include "support/invoke.h"
#include "support/paths.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>

using namespace tolk;

namespace {

// Whole when the number and the padding length agree.
bool is_whole_version(std::string const& text)
{
    if (text.rfind("{\"n\":", 0) != 0 || text.size() < 2 || text.substr(text.size() - 2) != "\"}")
        return false;
    auto comma = text.find(',');
    unsigned long n = std::stoul(text.substr(5, comma - 5));
    std::size_t pad = text.size() - (comma + 8) - 2;
    return pad == 1000 + (n * 7919) % 60000;
}

} // namespace

TEST(AtomicWrite, SigkillNeverLeavesATornFile)
{
    test::TempHome dir;
    auto target = dir.path() / "index.json";
    int kills = 0, checked = 0;
    for (int round = 0; round < 4; ++round) {
        for (int delay_us : { 0, 50, 200, 1000, 3000, 10000, 30000 }) {
            rt::proc::Options o;
            o.program = tolk::test::fixtures_dir() + "/atomic_writer";
            o.args = { target.string() };
            o.stdout_mode = rt::proc::Stdio::Pipe;
            auto child = rt::proc::spawn(o);
            ASSERT_TRUE(child) << child.error().chain();
            // Kill mid-stream: count the delay from the first finished write.
            rt::proc::LineReader lines(*child->take_stdout());
            auto ready = rt::block_on(lines.next());
            ASSERT_TRUE(ready && *ready && **ready == "ready");
            std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
            ASSERT_TRUE(child->kill());
            auto status = rt::block_on(child->wait());
            ASSERT_TRUE(status);
            EXPECT_EQ(status->text(), "signal: 9");
            ++kills;
            auto text = test::read_file(target);
            ++checked;
            ASSERT_TRUE(is_whole_version(text)) << "after a kill at " << delay_us << " us: " << text.size() << " bytes";
        }
    }
    EXPECT_EQ(kills, 28);
    EXPECT_EQ(checked, 28);
}

// Another process's start-up sweep beside a write: the sweep may find the
// temporary between its creation and its lock, and must never take it.
TEST(AtomicWrite, ASweepBesideAWriteNeverTakesItsTemporary)
{
    test::TempHome dir;
    auto target = dir.path() / "index.json";
    std::atomic<bool> done = false;
    std::thread sweeper([&] {
        while (!done)
            store::sweep_atomic_temps(dir.path());
    });
    int failed = 0;
    std::string last_error;
    for (int i = 0; i < 1500; ++i) {
        auto written = store::sync::write_atomic(target, "{\"n\":" + std::to_string(i) + "}");
        if (!written) {
            ++failed;
            last_error = written.error().chain();
        }
    }
    done = true;
    sweeper.join();
    EXPECT_EQ(failed, 0) << last_error;
    EXPECT_EQ(test::read_file(target), "{\"n\":1499}");
}
