// The transcription commands through the headless driver on a scratch home:
// the catalog, downloads from a loopback hub (progress, a flipped byte, a
// cancel), selecting and deleting models, and the dictation answers that
// need no microphone.
#include "json/nlohmann.h"
#include "rt/async.h"
#include "rt/child.h"
#include "rt/runtime.h"
#include "support/invoke.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <optional>

namespace rt = tolk::rt;
namespace test = tolk::test;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string sha256_hex(std::string const& bytes)
{
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_Digest(bytes.data(), bytes.size(), sum, &length, EVP_sha256(), nullptr);
    std::string out;
    char const* digits = "0123456789abcdef";
    for (unsigned i = 0; i < length; ++i) {
        out += digits[sum[i] >> 4];
        out += digits[sum[i] & 15];
    }
    return out;
}

std::string request(std::string const& cmd, json args = json::object())
{
    return json { { "cmd", cmd }, { "args", std::move(args) } }.dump();
}

std::vector<json> parsed(std::vector<std::string> const& lines)
{
    std::vector<json> out;
    for (auto const& l : lines)
        out.push_back(json::parse(l));
    return out;
}

class TranscriptionInvoke : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(home.path() / "served");
        body = std::string(9 << 20, '\0');
        for (std::size_t i = 0; i < body.size(); ++i)
            body[i] = char((i * 2654435761u) >> 11);
        std::string flipped = body;
        flipped[4242] ^= 0x10;
        serve("model.bin", body);
        serve("flipped.bin", flipped);
        serve("slow-model.bin", body);
        auto child = rt::proc::spawn({ .program = "python3",
            .args = { "-u", TOLK_SOURCE_DIR "/tests/fixtures/model_hub.py", (home.path() / "served").string() },
            .stdin_mode = rt::proc::Stdio::Null,
            .stdout_mode = rt::proc::Stdio::Pipe,
            .stderr_mode = rt::proc::Stdio::Inherit,
            .kill_on_drop = rt::proc::KillOnDrop::Yes });
        ASSERT_TRUE(child) << child.error().chain();
        server.emplace(std::move(*child));
        auto lines = rt::proc::LineReader(std::move(*server->take_stdout()), rt::proc::LineText::Lossy);
        auto first = rt::block_on(lines.next());
        ASSERT_TRUE(first && *first);
        auto entry = [&](char const* file) {
            return json { { "sizeBytes", body.size() }, { "sha256", sha256_hex(body) }, { "filename", file } };
        };
        json catalog = { { "hub", "http://127.0.0.1:" + (*first)->substr(5) },
            { "models",
                { { "canary-180m-flash", entry("model.bin") }, { "whisper-small", entry("flipped.bin") },
                    { "parakeet-unified-en-0.6b", entry("slow-model.bin") },
                    { "nemotron-3.5-asr-streaming-0.6b", entry("loop-model.bin") },
                    { "whisper-large-v3-turbo", entry("away-model.bin") } } } };
        hub_host = "127.0.0.1:" + (*first)->substr(5);
        test::write_file(home.path() / "catalog.json", catalog.dump());
        options.env = { { "TOLK_SPEECH_CATALOG", (home.path() / "catalog.json").string() },
            // No sound server: device lists are empty and nothing reaches a real one.
            { "PULSE_SERVER", "unix:" + (home.path() / "no-server").string() } };
    }

    void serve(std::string const& name, std::string const& bytes)
    {
        std::ofstream(home.path() / "served" / name, std::ios::binary) << bytes;
    }

    test::InvokeRun invoke(std::vector<std::string> const& requests, std::vector<std::string> flags = {})
    {
        auto o = options;
        o.flags = std::move(flags);
        auto run = test::run_invoke(home, requests, o);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        return run;
    }

    json status()
    {
        auto run = invoke({ request("transcription_status") });
        return json::parse(run.replies.at(0))["ok"];
    }

    fs::path models() const { return home.tolk() / "models"; }

    test::TempHome home;
    test::InvokeOptions options;
    std::string body;
    std::string hub_host;
    std::optional<rt::proc::Child> server;
};

} // namespace

TEST_F(TranscriptionInvoke, TheCatalogInItsOrderWithTheRecommendedModel)
{
    json s = status();
    std::vector<std::string> ids;
    for (auto const& m : s["models"])
        ids.push_back(m["id"]);
    EXPECT_EQ(ids, (std::vector<std::string> { "parakeet-unified-en-0.6b", "nemotron-3.5-asr-streaming-0.6b",
                       "canary-180m-flash", "whisper-small", "whisper-large-v3-turbo" }));
    EXPECT_EQ(s["recommended"], "canary-180m-flash");
    EXPECT_EQ(s["installed"], json::array());
    EXPECT_EQ(s["selectedModel"], nullptr);
    EXPECT_EQ(s["devices"], json::array());
    EXPECT_EQ(s["ready"], false);
    EXPECT_EQ(s["muteWhileRecording"], true);
    json const& entry = s["models"][3];
    EXPECT_EQ(entry["name"], "Whisper Small");
    EXPECT_EQ(entry["sizeBytes"], body.size()); // from the test's catalog file
    EXPECT_EQ(entry["speed"], 78);
    EXPECT_EQ(entry["repo"].get<std::string>().substr(entry["repo"].get<std::string>().find('/')), "/whisper-small-gguf");
}

TEST_F(TranscriptionInvoke, ADownloadReportsProgressInstallsAndSelects)
{
    auto run = invoke({ request("download_transcription_model", { { "modelId", "canary-180m-flash" } }) });
    ASSERT_EQ(run.replies.at(0), R"({"ok":null})");
    auto events = parsed(run.events);
    ASSERT_EQ(events.size(), 3u) << run.err;
    for (auto const& e : events)
        EXPECT_EQ(e["event"], "transcription_download_progress");
    // At the first chunk that reaches each 4 MiB step.
    EXPECT_GE(events[0]["payload"]["received"], 4u << 20);
    EXPECT_LT(events[0]["payload"]["received"], 8u << 20);
    EXPECT_GE(events[1]["payload"]["received"], 8u << 20);
    EXPECT_LT(events[1]["payload"]["received"], body.size());
    EXPECT_EQ(events[2]["payload"].dump(), json({ { "modelId", "canary-180m-flash" }, { "received", body.size() },
                                                   { "total", body.size() }, { "error", nullptr }, { "cancelled", false } })
                                               .dump());
    EXPECT_EQ(fs::file_size(models() / "canary-180m-flash.gguf"), body.size());
    EXPECT_FALSE(fs::exists(models() / "canary-180m-flash.part"));
    json s = status();
    EXPECT_EQ(s["installed"], json::array({ "canary-180m-flash" }));
    EXPECT_EQ(s["selectedModel"], "canary-180m-flash");
    EXPECT_EQ(s["ready"], true);

    // A flipped byte: no model, no part file, the selection stays.
    auto flipped = invoke({ request("download_transcription_model", { { "modelId", "whisper-small" } }) });
    EXPECT_EQ(flipped.replies.at(0), R"({"err":"the download does not match its published checksum"})");
    ASSERT_EQ(flipped.events.size(), 3u);
    EXPECT_EQ(json::parse(flipped.events.back())["payload"]["error"], "the download does not match its published checksum");
    EXPECT_EQ(json::parse(flipped.events.back())["payload"]["received"], 0);
    EXPECT_FALSE(fs::exists(models() / "whisper-small.gguf"));
    EXPECT_FALSE(fs::exists(models() / "whisper-small.part"));
    EXPECT_EQ(status()["selectedModel"], "canary-180m-flash");
}

TEST_F(TranscriptionInvoke, ARedirectRefusedOrInALoopIsNamed)
{
    // 2026-12: both read "could not reach the download server" alone.
    struct Case {
        char const* model;
        std::string error;
    };
    Case const cases[] = {
        { "nemotron-3.5-asr-streaming-0.6b",
            "could not reach the download server: request to " + hub_host + " was redirected more than 10 times" },
        { "whisper-large-v3-turbo",
            "could not reach the download server: request to " + hub_host + " was redirected where it may not go" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.model);
        auto run = invoke({ request("download_transcription_model", { { "modelId", c.model } }) });
        EXPECT_EQ(run.replies.at(0), json({ { "err", c.error } }).dump());
        ASSERT_EQ(run.events.size(), 1u);
        EXPECT_EQ(json::parse(run.events.back())["payload"]["error"], c.error);
    }
}

TEST_F(TranscriptionInvoke, ACancelMidWayStopsTheDownloadAndRemovesThePart)
{
    // A cancel with no download running is forgotten by the next download.
    auto run = invoke({ request("cancel_transcription_download", { { "modelId", "parakeet-unified-en-0.6b" } }),
                          request("download_transcription_model", { { "modelId", "parakeet-unified-en-0.6b" } }),
                          R"({"wait":1500})",
                          request("cancel_transcription_download", { { "modelId", "parakeet-unified-en-0.6b" } }) },
        { "--parallel" });
    ASSERT_EQ(run.replies.size(), 3u) << run.err;
    for (auto const& r : run.replies)
        EXPECT_EQ(r, R"({"ok":null})");
    auto events = parsed(run.events);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["payload"].dump(),
        json({ { "modelId", "parakeet-unified-en-0.6b" }, { "received", 0 }, { "total", body.size() }, { "error", nullptr },
                 { "cancelled", true } })
            .dump());
    EXPECT_FALSE(fs::exists(models() / "parakeet-unified-en-0.6b.part"));
    EXPECT_FALSE(fs::exists(models() / "parakeet-unified-en-0.6b.gguf"));
    EXPECT_EQ(status()["selectedModel"], nullptr);
}

TEST_F(TranscriptionInvoke, SelectAndDeleteUpdateTheStatus)
{
    fs::create_directories(models());
    std::ofstream(models() / "canary-180m-flash.gguf", std::ios::binary) << body;
    std::ofstream(models() / "parakeet-unified-en-0.6b.gguf", std::ios::binary) << body;
    std::ofstream(models() / "whisper-small.gguf", std::ios::binary) << body.substr(1); // one byte short
    std::ofstream(models() / "nemotron-3.5-asr-streaming-0.6b.part", std::ios::binary) << body;
    auto run = invoke({ request("select_transcription_model", { { "modelId", "Canary-180m-flash" } }),
        request("select_transcription_model", { { "modelId", "canary-180m-flash" } }),
        request("transcription_status"),
        request("delete_transcription_model", { { "modelId", "canary-180m-flash" } }),
        request("delete_transcription_model", { { "modelId", "canary-180m-flash" } }),
        request("transcription_status"),
        request("select_transcription_model", { { "modelId", "parakeet-unified-en-0.6b" } }),
        request("select_transcription_model", { { "modelId", nullptr } }),
        request("set_transcription_mute", { { "mute", false } }),
        request("select_transcription_device", { { "device", "No Such Microphone" } }),
        request("transcription_status") });
    ASSERT_EQ(run.replies.size(), 11u) << run.err;
    EXPECT_EQ(run.replies[0], R"({"err":"unknown model \"Canary-180m-flash\""})");
    json before = json::parse(run.replies[2])["ok"];
    // Only files of the entry's exact size count, listed in catalog order.
    EXPECT_EQ(before["installed"], json::array({ "parakeet-unified-en-0.6b", "canary-180m-flash" }));
    EXPECT_EQ(before["ready"], true);
    EXPECT_EQ(run.replies[3], R"({"ok":null})");
    EXPECT_EQ(run.replies[4], R"({"ok":null})"); // already gone: no error
    json after = json::parse(run.replies[5])["ok"];
    EXPECT_EQ(after["installed"], json::array({ "parakeet-unified-en-0.6b" }));
    EXPECT_EQ(after["selectedModel"], nullptr);
    EXPECT_EQ(after["ready"], false);
    json last = json::parse(run.replies[10])["ok"];
    EXPECT_EQ(last["selectedModel"], nullptr);
    EXPECT_EQ(last["muteWhileRecording"], false);
    EXPECT_EQ(last["selectedDevice"], "No Such Microphone");
    EXPECT_TRUE(fs::exists(models() / "nemotron-3.5-asr-streaming-0.6b.part"));
}

TEST_F(TranscriptionInvoke, DictationAnswersThatNeedNoMicrophone)
{
    fs::create_directories(home.tolk() / "recordings");
    test::write_file(home.path() / "elsewhere.wav", "RIFF");
    auto run = invoke({ request("stop_transcription"), request("transcription_level"), request("cancel_transcription"),
        request("start_transcription"), request("retry_transcription", { { "path", (home.path() / "elsewhere.wav").string() } }),
        request("retry_transcription", { { "path", (home.tolk() / "recordings" / "gone.wav").string() } }) });
    ASSERT_EQ(run.replies.size(), 6u) << run.err;
    EXPECT_EQ(run.replies[0], R"({"ok":{"kind":"empty"}})");
    EXPECT_EQ(run.replies[1], R"({"ok":0.0})");
    EXPECT_EQ(run.replies[2], R"({"ok":null})");
    EXPECT_EQ(run.replies[3], R"({"ok":{"kind":"needsModel"}})");
    EXPECT_EQ(run.replies[4], json({ { "err", (home.path() / "elsewhere.wav").string() + " is not a saved recording" } }).dump());
    EXPECT_EQ(run.replies[5],
        json({ { "err", (home.tolk() / "recordings" / "gone.wav").string() + " is not there any more" } }).dump());

    // With a model installed and no sound server, start fails with the capture message.
    fs::create_directories(models());
    std::ofstream(models() / "canary-180m-flash.gguf", std::ios::binary) << body;
    auto started = invoke({ request("select_transcription_model", { { "modelId", "canary-180m-flash" } }),
        request("start_transcription") });
    EXPECT_EQ(started.replies.at(1), R"({"err":"no microphone is available"})");
}

TEST_F(TranscriptionInvoke, StartUpPrunesRecordingsOlderThanAWeek)
{
    fs::path dir = home.tolk() / "recordings";
    fs::create_directories(dir);
    test::write_file(dir / "old.wav", "RIFF");
    test::write_file(dir / "recent.wav", "RIFF");
    auto now = fs::file_time_type::clock::now();
    fs::last_write_time(dir / "old.wav", now - std::chrono::hours(24 * 8));
    fs::last_write_time(dir / "recent.wav", now - std::chrono::hours(24 * 6));
    invoke({ request("transcription_level") });
    EXPECT_FALSE(fs::exists(dir / "old.wav"));
    EXPECT_TRUE(fs::exists(dir / "recent.wav"));
}
