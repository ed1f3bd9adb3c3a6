// The transcription commands through the headless driver on a scratch home:
// the catalog, downloads from a loopback hub (progress, a flipped byte, a
// cancel), selecting and deleting models, and the dictation answers that
// need no microphone.
#include "json/nlohmann.h"
#include "rt/async.h"
#include "rt/child.h"
#include "rt/runtime.h"
#include "support/invoke.h"
#include "support/loopback.h"
#include "support/paths.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

namespace rt = tolk::rt;
namespace test = tolk::test;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Hashes bytes in a single call and spells the digest as lowercase hex, high nibble first, so a
// byte of 0xa3 becomes "a3". EVP_Digest sets length to 32 for SHA-256, which gives 64 characters.
// entry() puts the result in the catalog, where the downloader compares it with what it received.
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

// Builds one request line for the driver. args defaults to an empty object and not to null, so a
// command without arguments still carries "args":{}. The library sorts object keys, which is also
// why dumped replies can be compared as plain strings elsewhere in these tests.
std::string request(std::string const& cmd, json args = json::object())
{
    return json { { "cmd", cmd }, { "args", std::move(args) } }.dump();
}

// Turns event lines into JSON values, keeping their order. A line that is not valid JSON throws,
// which gtest reports as a failure of the running test.
std::vector<json> parsed(std::vector<std::string> const& lines)
{
    std::vector<json> out;
    for (auto const& l : lines)
        out.push_back(json::parse(l));
    return out;
}

// Gives each test its own scratch home, a running hub and a catalog that points at it. SetUp runs
// in a fixed order: the files are written, the hub is started, its port is read, and only then can
// the catalog be written, because it holds the hub's address.
class TranscriptionInvoke : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(home.path() / "served");
        // 9 MiB is 9437184 bytes: large enough to pass the 4 MiB and 8 MiB progress steps but not
        // a third one at 12 MiB. The event counts in the download test depend on this size.
        body = std::string(9 << 20, '\0');
        // Each byte is bits 11 to 18 of the index times an odd constant, so the content is the
        // same in every run and repeats only after 524288 bytes.
        for (std::size_t i = 0; i < body.size(); ++i)
            body[i] = char((i * 2654435761u) >> 11);
        std::string flipped = body;
        // One bit changes and the length stays the same, so a size check passes and only the
        // checksum can tell this file from model.bin.
        flipped[4242] ^= 0x10;
        serve("model.bin", body);
        serve("flipped.bin", flipped);
        // The same bytes as model.bin, so it matches the same size and digest. The cancel test
        // downloads it and needs it to be still arriving after 1500 ms.
        serve("slow-model.bin", body);
        // The -u switch makes Python write its output unbuffered. Without it the line with the
        // port could stay in Python's buffer while SetUp waits for it on the pipe.
        auto child = rt::proc::spawn({ .program = "python3",
            .args = { "-u", tolk::test::source_dir() + "/tests/fixtures/model_hub.py", (home.path() / "served").string() },
            .stdin_mode = rt::proc::Stdio::Null,
            .stdout_mode = rt::proc::Stdio::Pipe,
            .stderr_mode = rt::proc::Stdio::Inherit,
            .kill_on_drop = rt::proc::KillOnDrop::Yes });
        ASSERT_TRUE(child) << child.error().chain();
        // The child moves into a member because it is to be killed when dropped: as a local it
        // would end with SetUp, before the test body makes its first request.
        server.emplace(std::move(*child));
        auto lines = rt::proc::LineReader(std::move(*server->take_stdout()), rt::proc::LineText::Lossy);
        // Blocks until the hub has printed its first line, so no test can ask for a file before
        // the port is known.
        auto first = rt::block_on(lines.next());
        // Fails on a read error and also when the output ends without a line. A fatal failure in
        // SetUp makes gtest skip the test body, so no test runs without a hub.
        ASSERT_TRUE(first && *first);
        // The first line is a prefix of five characters followed by the port. Cutting the prefix
        // leaves the port to be joined to the loopback address.
        hub_host = "127.0.0.1:" + (*first)->substr(5);
        // Pinned entries for all five; the engine runs only the Whisper and
        // Parakeet ones, so canary and nemotron stay refused however pinned.
        write_catalog({ { "canary-180m-flash", "model.bin" }, { "nemotron-3.5-asr-streaming-0.6b", "model.bin" },
            { "whisper-small", "model.bin" }, { "whisper-large-v3-turbo", "flipped.bin" },
            { "parakeet-unified-en-0.6b", "slow-model.bin" } });
        // The catalog variable has to stay first: the test of the built-in catalog removes it by
        // erasing the first element.
        options.env = { { "TOLK_SPEECH_CATALOG", (home.path() / "catalog.json").string() },
            // No sound server: device lists are empty and nothing reaches a real one.
            { "PULSE_SERVER", "unix:" + (home.path() / "no-server").string() } };
    }

    // Describes a served file by the size and digest of the bytes passed in. The hub is not asked,
    // so passing other bytes than the file holds produces an entry whose download must fail its
    // check.
    json entry(std::string const& file, std::string const& bytes) const
    {
        return json { { "sizeBytes", bytes.size() }, { "sha256", sha256_hex(bytes) }, { "filename", file },
            { "revision", std::string(40, 'a') } };
    }

    // Replaces the whole catalog file, so a test can call it again to pin a different set, and
    // models left out are no longer pinned. It needs hub_host, which SetUp fills in first.
    void write_catalog(std::vector<std::pair<std::string, std::string>> const& files)
    {
        json models = json::object();
        // Each entry gets the size and digest of body, whatever file it names. That is right for
        // model.bin and slow-model.bin, and it is what makes flipped.bin fail. Generated models
        // have other bytes, so their tests write the catalog themselves.
        for (auto const& [id, file] : files)
            models[id] = entry(file, body);
        test::write_file(home.path() / "catalog.json", json { { "hub", "http://" + hub_host }, { "models", models } }.dump());
    }

    void serve(std::string const& name, std::string const& bytes)
    {
        // The stream is a temporary, so the file is flushed and closed when this statement ends,
        // before anything can request it.
        std::ofstream(home.path() / "served" / name, std::ios::binary) << bytes;
    }

    // Runs the requests in one driver run with the fixture's options. The flags go into a copy, so
    // they do not carry over to the next call. The exit code check is not fatal, because gtest's
    // fatal assertions need a function that returns void; the caller still gets the replies to
    // inspect.
    test::InvokeRun invoke(std::vector<std::string> const& requests, std::vector<std::string> flags = {})
    {
        auto o = options;
        o.flags = std::move(flags);
        auto run = test::run_invoke(home, requests, o);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        return run;
    }

    // Asks in a driver run of its own, so what it shows after an earlier invoke() has survived the
    // end of that run. An error reply has no "ok" member, and the result is then null.
    json status()
    {
        auto run = invoke({ request("transcription_status") });
        return json::parse(run.replies.at(0))["ok"];
    }

    fs::path models() const { return home.tolk() / "models"; }

    // A saved dictation as the app writes one: 16 kHz mono 16-bit.
    fs::path spoken_recording(std::string const& words)
    {
        fs::path recordings = home.tolk() / "recordings";
        fs::create_directories(recordings);
        fs::path spoken = recordings / "spoken.wav";
        EXPECT_EQ(std::system(("espeak-ng -w " + (home.path() / "speech.wav").string() + " '" + words + "'").c_str()), 0);
        EXPECT_EQ(std::system(("ffmpeg -loglevel error -y -i " + (home.path() / "speech.wav").string()
                                  + " -ar 16000 -ac 1 -c:a pcm_s16le -map_metadata -1 -fflags +bitexact " + spoken.string())
                                  .c_str()),
            0);
        return spoken;
    }

    // A generated model of random weights in the served folder: its bytes.
    std::string make_model(char const* script, std::string const& name, char const* flags = "")
    {
        fs::path made = home.path() / "served" / name;
        std::string make = "python3 " + tolk::test::source_dir() + "/tests/fixtures/" + script + " '" + made.string() + "' " + flags;
        EXPECT_EQ(std::system(make.c_str()), 0) << make;
        return test::read_file(made);
    }

    test::TempHome home;
    test::InvokeOptions options;
    std::string body;
    std::string hub_host;
    // Declared last and so destroyed first: the hub is killed before the home that holds its
    // served folder is destroyed.
    std::optional<rt::proc::Child> server;
};

} // namespace

TEST_F(TranscriptionInvoke, TheCatalogInItsOrderWithTheRecommendedModel)
{
    json s = status();
    std::vector<std::string> ids;
    for (auto const& m : s["models"])
        ids.push_back(m["id"]);
    // This order comes from the application and not from the test's catalog file: there the models
    // are keys of a JSON object, which the library sorts, so canary-180m-flash would come first.
    EXPECT_EQ(ids, (std::vector<std::string> { "parakeet-unified-en-0.6b", "nemotron-3.5-asr-streaming-0.6b",
                       "canary-180m-flash", "whisper-small", "whisper-large-v3-turbo" }));
    // The catalog's pick has no loader here: the first model this build
    // downloads and runs takes its place.
    EXPECT_EQ(s["recommended"], "parakeet-unified-en-0.6b");
    EXPECT_EQ(s["installed"], json::array());
    EXPECT_EQ(s["selectedModel"], nullptr);
    EXPECT_EQ(s["devices"], json::array());
    EXPECT_EQ(s["ready"], false);
    EXPECT_EQ(s["muteWhileRecording"], true);
    // Index 3 is whisper-small in the order checked above. The name hides the fixture's entry()
    // for the rest of this test.
    json const& entry = s["models"][3];
    EXPECT_EQ(entry["name"], "Whisper Small");
    EXPECT_EQ(entry["sizeBytes"], body.size()); // from the test's catalog file
    EXPECT_EQ(entry["speed"], 78);
    // Compares from the slash onwards, so the owner in front of it is left open. A repo without a
    // slash would make substr throw and fail the test.
    EXPECT_EQ(entry["repo"].get<std::string>().substr(entry["repo"].get<std::string>().find('/')), "/whisper-small-gguf");
    EXPECT_EQ(entry["unavailable"], nullptr);
    json const not_supported = { { "kind", "notSupported" },
        { "reason", "the speech engine of this build runs only Whisper and Parakeet models" } };
    // Both are pinned to model.bin with its correct size and digest, so the reason given has to be
    // the engine and not a missing checksum.
    EXPECT_EQ(s["models"][1]["unavailable"], not_supported);
    EXPECT_EQ(s["models"][2]["unavailable"], not_supported);
}

TEST_F(TranscriptionInvoke, WithoutASoundServerTheStatusSaysWhyNoMicrophoneIsListed)
{
    json s = status();
    EXPECT_EQ(s["devices"], json::array());
    // Stops here if the error is not a string, since the conversion in the next check would throw.
    // The text after the colon is the system's own cause and is not compared.
    ASSERT_TRUE(s["devicesError"].is_string()) << s.dump();
    EXPECT_NE(s["devicesError"].get<std::string>().find("could not reach the sound server: "), std::string::npos) << s["devicesError"];
}

TEST_F(TranscriptionInvoke, TheBuiltInCatalogOffersNoDownloadItCannotComplete)
{
    // No test catalog: every revision and digest is a placeholder.
    auto o = options;
    // Removes the catalog variable, which SetUp put first, from the copy only. The second element,
    // which keeps the run away from a real sound server, stays.
    o.env.erase(o.env.begin());
    auto run = test::run_invoke(home,
        { request("transcription_status"),
            request("download_transcription_model", { { "modelId", "parakeet-unified-en-0.6b" } }),
            request("download_transcription_model", { { "modelId", "canary-180m-flash" } }),
            request("select_transcription_model", { { "modelId", "canary-180m-flash" } }),
            request("select_transcription_model", { { "modelId", "whisper-small" } }) },
        o);
    ASSERT_EQ(run.replies.size(), 5u) << run.err;
    json s = json::parse(run.replies[0])["ok"];
    std::string const not_downloadable
        = "no published file of this model is pinned to a checksum yet, so a download could not be verified";
    std::string const not_supported = "the speech engine of this build runs only Whisper and Parakeet models";
    struct Case {
        char const* id;
        char const* kind;
        std::string reason;
    };
    // With the built-in catalog no model can be downloaded, yet the two that the engine cannot run
    // report notSupported. That reason therefore wins over notDownloadable when both apply.
    Case const cases[] = {
        { "parakeet-unified-en-0.6b", "notDownloadable", not_downloadable },
        { "nemotron-3.5-asr-streaming-0.6b", "notSupported", not_supported },
        { "canary-180m-flash", "notSupported", not_supported },
        { "whisper-small", "notDownloadable", not_downloadable },
        { "whisper-large-v3-turbo", "notDownloadable", not_downloadable },
    };
    ASSERT_EQ(s["models"].size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(cases[i].id);
        EXPECT_EQ(s["models"][i]["id"], cases[i].id); // the catalog's order and ids
        // Compares the whole object, so an additional member would fail the test as well as a
        // wrong reason.
        EXPECT_EQ(s["models"][i]["unavailable"], json({ { "kind", cases[i].kind }, { "reason", cases[i].reason } }));
    }
    // Nothing can be installed, so none takes the catalog's pick's place.
    EXPECT_EQ(s["recommended"], "canary-180m-flash");
    EXPECT_EQ(run.replies[1], json({ { "err", "Not downloadable in this build: " + not_downloadable } }).dump());
    EXPECT_EQ(run.replies[2], json({ { "err", "Not supported by this build: " + not_supported } }).dump());
    EXPECT_EQ(run.replies[3], json({ { "err", "Not supported by this build: " + not_supported } }).dump());
    EXPECT_EQ(run.replies[4], R"({"ok":null})"); // may have been put in place by hand
    // gtest evaluates the streamed message only when the check fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(run.events.empty()) << run.events.front(); // no download started
    EXPECT_FALSE(fs::exists(models() / "parakeet-unified-en-0.6b.part"));
}

TEST_F(TranscriptionInvoke, ADownloadReportsProgressInstallsAndSelects)
{
    auto run = invoke({ request("download_transcription_model", { { "modelId", "whisper-small" } }) });
    ASSERT_EQ(run.replies.at(0), R"({"ok":null})");
    auto events = parsed(run.events);
    // Two progress events, at the 4 MiB and the 8 MiB step, and one closing event. The 9 MiB body
    // ends before a step at 12 MiB.
    ASSERT_EQ(events.size(), 3u) << run.err;
    for (auto const& e : events)
        EXPECT_EQ(e["event"], "transcription_download_progress");
    // At the first chunk that reaches each 4 MiB step.
    EXPECT_GE(events[0]["payload"]["received"], 4u << 20);
    EXPECT_LT(events[0]["payload"]["received"], 8u << 20);
    EXPECT_GE(events[1]["payload"]["received"], 8u << 20);
    EXPECT_LT(events[1]["payload"]["received"], body.size());
    // The closing event carries the full size, no error and no cancel. Comparing the dumped text
    // checks every member at once and works because both sides have sorted keys.
    EXPECT_EQ(events[2]["payload"].dump(), json({ { "modelId", "whisper-small" }, { "received", body.size() },
                                                   { "total", body.size() }, { "error", nullptr }, { "cancelled", false } })
                                               .dump());
    EXPECT_EQ(fs::file_size(models() / "whisper-small.gguf"), body.size());
    EXPECT_FALSE(fs::exists(models() / "whisper-small.part"));
    // A second run sees the model as installed and selected although no select command was sent:
    // the download made the selection, and it was saved.
    json s = status();
    EXPECT_EQ(s["installed"], json::array({ "whisper-small" }));
    EXPECT_EQ(s["selectedModel"], "whisper-small");
    EXPECT_EQ(s["ready"], true);

    // A flipped byte: no model, no part file, the selection stays.
    auto flipped = invoke({ request("download_transcription_model", { { "modelId", "whisper-large-v3-turbo" } }) });
    EXPECT_EQ(flipped.replies.at(0), R"({"err":"the download does not match its published checksum"})");
    // Also three events, because the file has its full length: the mismatch is found only after
    // both progress steps have passed. The last event then reports the error with received back at
    // 0.
    ASSERT_EQ(flipped.events.size(), 3u);
    EXPECT_EQ(json::parse(flipped.events.back())["payload"]["error"], "the download does not match its published checksum");
    EXPECT_EQ(json::parse(flipped.events.back())["payload"]["received"], 0);
    EXPECT_FALSE(fs::exists(models() / "whisper-large-v3-turbo.gguf"));
    EXPECT_FALSE(fs::exists(models() / "whisper-large-v3-turbo.part"));
    EXPECT_EQ(status()["selectedModel"], "whisper-small");
}

TEST_F(TranscriptionInvoke, ARedirectRefusedOrInALoopIsNamed)
{
    // 2026-12: both read "could not reach the download server" alone.
    struct Case {
        char const* model;
        char const* file;
        std::string error;
    };
    // Built inside the test because the messages contain hub_host, which is known only after
    // SetUp. serve() writes neither of these files, so the redirects have to come from the hub
    // itself.
    Case const cases[] = {
        { "parakeet-unified-en-0.6b", "loop-model.bin",
            "could not reach the download server: request to " + hub_host + " was redirected more than 10 times" },
        { "parakeet-unified-en-0.6b", "away-model.bin",
            "could not reach the download server: request to " + hub_host + " was redirected where it may not go" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.file);
        // Pins only this model, and by a fixed id. A case for another model would need its own id
        // here too, or its download would be refused before any request is made.
        write_catalog({ { "parakeet-unified-en-0.6b", c.file } });
        auto run = invoke({ request("download_transcription_model", { { "modelId", c.model } }) });
        EXPECT_EQ(run.replies.at(0), json({ { "err", c.error } }).dump());
        // The one event is the failure. No model bytes arrived, so there is no progress to report
        // before it.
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
    // Four lines go in and three replies come back: the wait has none. A cancelled download
    // answers ok with null like the others, so the order of the replies does not matter to the
    // loop below.
    ASSERT_EQ(run.replies.size(), 3u) << run.err;
    for (auto const& r : run.replies)
        EXPECT_EQ(r, R"({"ok":null})");
    auto events = parsed(run.events);
    // How many progress events come before the cancel depends on timing, so only the last event is
    // compared. This check keeps back() from being called on an empty list.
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
    // The files are put in place by hand and hold no real model. That is enough here, because a
    // model counts as installed by its file's name and size, and nothing in this test loads one.
    std::ofstream(models() / "whisper-large-v3-turbo.gguf", std::ios::binary) << body;
    std::ofstream(models() / "parakeet-unified-en-0.6b.gguf", std::ios::binary) << body;
    std::ofstream(models() / "whisper-small.gguf", std::ios::binary) << body.substr(1); // one byte short
    // A part file of the full size. It must not be listed as installed, and the last check of the
    // test requires that it is still there after all commands.
    std::ofstream(models() / "nemotron-3.5-asr-streaming-0.6b.part", std::ios::binary) << body;
    // All requests share one run and are answered in order, so the replies are picked by index: 2,
    // 5 and 10 are the three status answers. Adding a request means renumbering the checks below.
    auto run = invoke({ request("select_transcription_model", { { "modelId", "Whisper-large-v3-turbo" } }),
        request("select_transcription_model", { { "modelId", "whisper-large-v3-turbo" } }),
        request("transcription_status"),
        request("delete_transcription_model", { { "modelId", "whisper-large-v3-turbo" } }),
        request("delete_transcription_model", { { "modelId", "whisper-large-v3-turbo" } }),
        request("transcription_status"),
        request("select_transcription_model", { { "modelId", "parakeet-unified-en-0.6b" } }),
        request("select_transcription_model", { { "modelId", nullptr } }),
        request("set_transcription_mute", { { "mute", false } }),
        request("select_transcription_device", { { "device", "No Such Microphone" } }),
        request("transcription_status") });
    ASSERT_EQ(run.replies.size(), 11u) << run.err;
    // Model ids are compared with case: the capital W alone makes this one unknown.
    EXPECT_EQ(run.replies[0], R"({"err":"unknown model \"Whisper-large-v3-turbo\""})");
    json before = json::parse(run.replies[2])["ok"];
    // Only files of the entry's exact size count, listed in catalog order.
    EXPECT_EQ(before["installed"], json::array({ "parakeet-unified-en-0.6b", "whisper-large-v3-turbo" }));
    EXPECT_EQ(before["ready"], true);
    EXPECT_EQ(run.replies[3], R"({"ok":null})");
    EXPECT_EQ(run.replies[4], R"({"ok":null})"); // already gone: no error
    json after = json::parse(run.replies[5])["ok"];
    EXPECT_EQ(after["installed"], json::array({ "parakeet-unified-en-0.6b" }));
    // Deleting the selected model clears the selection. The Parakeet model is still installed, but
    // it is not chosen in its place, so ready is false.
    EXPECT_EQ(after["selectedModel"], nullptr);
    EXPECT_EQ(after["ready"], false);
    json last = json::parse(run.replies[10])["ok"];
    // The model was selected and then cleared by passing null, which leaves its file alone.
    EXPECT_EQ(last["selectedModel"], nullptr);
    EXPECT_EQ(last["muteWhileRecording"], false);
    // A device name is stored as given, even though no device of that name is present.
    EXPECT_EQ(last["selectedDevice"], "No Such Microphone");
    EXPECT_TRUE(fs::exists(models() / "nemotron-3.5-asr-streaming-0.6b.part"));
}

TEST_F(TranscriptionInvoke, DictationAnswersThatNeedNoMicrophone)
{
    fs::create_directories(home.tolk() / "recordings");
    // This file exists but lies outside the recordings folder, so its refusal below can only be
    // about the place. The last retry is the reverse: the right folder, but no file.
    test::write_file(home.path() / "elsewhere.wav", "RIFF");
    auto run = invoke({ request("stop_transcription"), request("transcription_level"), request("cancel_transcription"),
        request("start_transcription"), request("retry_transcription", { { "path", (home.path() / "elsewhere.wav").string() } }),
        request("retry_transcription", { { "path", (home.tolk() / "recordings" / "gone.wav").string() } }) });
    ASSERT_EQ(run.replies.size(), 6u) << run.err;
    EXPECT_EQ(run.replies[0], R"({"ok":{"kind":"empty"}})");
    EXPECT_EQ(run.replies[1], R"({"ok":0.0})");
    EXPECT_EQ(run.replies[2], R"({"ok":null})");
    // The missing model is reported first. There is no sound server either, but start does not get
    // that far until a model is selected.
    EXPECT_EQ(run.replies[3], R"({"ok":{"kind":"needsModel"}})");
    EXPECT_EQ(run.replies[4], json({ { "err", (home.path() / "elsewhere.wav").string() + " is not a saved recording" } }).dump());
    EXPECT_EQ(run.replies[5],
        json({ { "err", (home.tolk() / "recordings" / "gone.wav").string() + " is not there any more" } }).dump());

    // With a model installed and no sound server, start says so, with the cause.
    fs::create_directories(models());
    // The content is not a model, only a file of the right size. The expected error still names
    // the sound server, so start meets that problem before any complaint about the model.
    std::ofstream(models() / "whisper-large-v3-turbo.gguf", std::ios::binary) << body;
    auto started = invoke({ request("select_transcription_model", { { "modelId", "whisper-large-v3-turbo" } }),
        request("start_transcription") });
    EXPECT_TRUE(started.replies.at(1).starts_with(R"({"err":"could not reach the sound server: )")) << started.replies.at(1);
}

TEST_F(TranscriptionInvoke, StartUpPrunesRecordingsOlderThanAWeek)
{
    fs::path dir = home.tolk() / "recordings";
    fs::create_directories(dir);
    test::write_file(dir / "old.wav", "RIFF");
    test::write_file(dir / "recent.wav", "RIFF");
    auto now = fs::file_time_type::clock::now();
    // The age is judged by the modification time, which has to be set after writing, since writing
    // renews it. Eight and six days are 192 and 144 hours, one day on either side of the 168 hours
    // of a week.
    fs::last_write_time(dir / "old.wav", now - std::chrono::hours(24 * 8));
    fs::last_write_time(dir / "recent.wav", now - std::chrono::hours(24 * 6));
    // Any command would do here: the pruning comes with the start of the run and not with this
    // request.
    invoke({ request("transcription_level") });
    EXPECT_FALSE(fs::exists(dir / "old.wav"));
    EXPECT_TRUE(fs::exists(dir / "recent.wav"));
}

// The whole road with the real engine: a model generated as GGUF, the
// catalog's format (whisper layout, random weights), served by the loopback
// hub as whisper-small, is downloaded, selected by that download and
// transcribes a spoken recording; the dictation is reported to the
// analytics service.
TEST_F(TranscriptionInvoke, AGeneratedWhisperModelIsDownloadedSelectedAndTranscribesSpeech)
{
    std::string model = make_model("tiny_whisper_model.py", "tiny-whisper.gguf", "--gguf");
    // Written directly because write_catalog() would pin the size and digest of body. It replaces
    // the catalog from SetUp, so whisper-small is the only pinned model.
    test::write_file(home.path() / "catalog.json",
        json { { "hub", "http://" + hub_host }, { "models", { { "whisper-small", entry("tiny-whisper.gguf", model) } } } }.dump());
    fs::path spoken = spoken_recording("hello from the model hub");

    test::LoopbackFeed feed;
    ASSERT_TRUE(feed.running());
    // The analytics settings are added to a copy, and the run goes through run_invoke(), because
    // invoke() would use the fixture's options without them.
    auto o = options;
    o.env.push_back({ "TOLK_ANALYTICS_HOST", feed.base() });
    o.env.push_back({ "TOLK_ANALYTICS_KEY", "phc_TestKey0123456789abcdefghijklmnopqrstuvwxyzAB" });
    auto run = test::run_invoke(home,
        { request("download_transcription_model", { { "modelId", "whisper-small" } }), request("transcription_status"),
            request("retry_transcription", { { "path", spoken.string() } }) },
        o);
    ASSERT_EQ(run.replies.size(), 3u) << run.err;
    EXPECT_EQ(run.replies[0], R"({"ok":null})") << run.err;
    json s = json::parse(run.replies[1])["ok"];
    EXPECT_EQ(s["installed"], json::array({ "whisper-small" }));
    EXPECT_EQ(s["selectedModel"], "whisper-small");
    EXPECT_EQ(s["ready"], true);
    json outcome = json::parse(run.replies[2]);
    // Checked first because an error reply has no "ok" member, and the message then shows the
    // reply itself.
    ASSERT_TRUE(outcome.contains("ok")) << run.replies[2];
    // Random weights write nonsense, but always some: the seeded model
    // decodes its few printable tokens.
    EXPECT_EQ(outcome["ok"]["kind"], "text") << run.replies[2] << run.err;
    EXPECT_FALSE(outcome["ok"]["value"].get<std::string>().empty());
    EXPECT_FALSE(fs::exists(spoken)); // transcribed: the recording is gone

    std::vector<json> dictations;
    // Each recorded post is a JSON line whose "body" is a string that holds JSON in turn, hence
    // the two parses. Other events may be posted in the same run, so only the dictation ones are
    // kept. The inner body hides the fixture's.
    for (auto const& line : feed.posts()) {
        json body = json::parse(json::parse(line)["body"].get<std::string>());
        if (body["event"] == "feature_used" && body["properties"]["feature"] == "dictation")
            dictations.push_back(body["properties"]);
    }
    ASSERT_EQ(dictations.size(), 1u);
    EXPECT_EQ(dictations[0]["model"], "whisper-small");
}

// 2026-12: a model whose heads do not divide its state aborted the whole
// application on the first dictation, and on every later one (the model
// stays selected). Each attempt now answers why, and the recording is kept
// for a retry with another model.
TEST_F(TranscriptionInvoke, AModelOutOfRangeAnswersAnErrorOnEveryAttempt)
{
    // The model has a state of 8, and 3 heads leave a remainder of 2. The catalog pins this file's
    // own size and digest, so the download succeeds and the problem shows only when the model is
    // loaded.
    std::string model = make_model("tiny_whisper_model.py", "odd-heads.gguf", "--gguf --set n_audio_head=3");
    test::write_file(home.path() / "catalog.json",
        json { { "hub", "http://" + hub_host }, { "models", { { "whisper-small", entry("odd-heads.gguf", model) } } } }.dump());
    fs::path spoken = spoken_recording("hello");
    // The same request is sent twice in one run. The second answer shows that the first failure
    // left both the application and the recording in place.
    auto retry = request("retry_transcription", { { "path", spoken.string() } });
    auto run = invoke({ request("download_transcription_model", { { "modelId", "whisper-small" } }), retry, retry,
        request("transcription_status") });
    ASSERT_EQ(run.replies.size(), 4u) << run.err;
    EXPECT_EQ(run.replies[0], R"({"ok":null})") << run.err;
    // Replies 1 and 2 are the two attempts. Both must give the same cause with its numbers.
    for (int i : { 1, 2 }) {
        json outcome = json::parse(run.replies[i]);
        auto said = outcome.dump();
        EXPECT_NE(said.find("could not load the transcription model"), std::string::npos) << said;
        EXPECT_NE(said.find("its n_audio_head (3) does not divide its n_audio_state (8)"), std::string::npos) << said;
    }
    EXPECT_EQ(json::parse(run.replies[3])["ok"]["selectedModel"], "whisper-small");
    EXPECT_TRUE(fs::exists(spoken));
}

// `recommended` names a model this build can install: the catalog's pick
// when it can, else the first in the catalog's order that it can download
// and run.
TEST_F(TranscriptionInvoke, TheRecommendedModelIsTheFirstThisBuildCanInstall)
{
    struct Case {
        std::vector<std::pair<std::string, std::string>> pinned;
        char const* recommended;
    };
    // In the first case canary-180m-flash is pinned but cannot run, and whisper-small would come
    // earlier but is not pinned, so whisper-large-v3-turbo is named. In the second, whisper-small
    // wins although it is written last, since the catalog's order decides. In the third nothing
    // can run, and the catalog's own pick stands.
    Case const cases[] = {
        { { { "canary-180m-flash", "model.bin" }, { "whisper-large-v3-turbo", "model.bin" } }, "whisper-large-v3-turbo" },
        { { { "whisper-large-v3-turbo", "model.bin" }, { "whisper-small", "model.bin" } }, "whisper-small" },
        { { { "nemotron-3.5-asr-streaming-0.6b", "model.bin" }, { "canary-180m-flash", "model.bin" } }, "canary-180m-flash" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.recommended);
        write_catalog(c.pinned);
        EXPECT_EQ(status()["recommended"], c.recommended);
    }
}

// The recommended model, served as the catalog serves it (a GGUF file), is
// downloaded and transcribes: the first model this build runs is a
// Parakeet one.
TEST_F(TranscriptionInvoke, TheRecommendedModelDownloadsAndTranscribesSpeech)
{
    std::string parakeet = make_model("tiny_parakeet_model.py", "tiny-parakeet.gguf");
    std::string whisper = make_model("tiny_whisper_model.py", "tiny-whisper.gguf", "--gguf");
    // All five models are pinned, so the choice rests on the catalog's order and on what the
    // engine runs. The entries for nemotron and canary name the Parakeet file only to be complete;
    // this test downloads neither.
    json models = json::object();
    for (char const* id : { "parakeet-unified-en-0.6b", "nemotron-3.5-asr-streaming-0.6b", "canary-180m-flash" })
        models[id] = entry("tiny-parakeet.gguf", parakeet);
    for (char const* id : { "whisper-small", "whisper-large-v3-turbo" })
        models[id] = entry("tiny-whisper.gguf", whisper);
    test::write_file(home.path() / "catalog.json", json { { "hub", "http://" + hub_host }, { "models", models } }.dump());
    json s = status();
    // The id is taken from the status answer and used for the download, so the test follows the
    // path of a user who accepts the recommendation.
    std::string recommended = s["recommended"];
    EXPECT_EQ(recommended, "parakeet-unified-en-0.6b");
    for (auto const& m : s["models"])
        if (m["id"] == recommended) {
            EXPECT_EQ(m["unavailable"], nullptr) << m;
        }
    fs::path spoken = spoken_recording("hello from the recommended model");
    // The three requests depend on each other in this order: the download also selects the model,
    // and the retry transcribes with the selected one.
    auto run = invoke({ request("download_transcription_model", { { "modelId", recommended } }), request("transcription_status"),
        request("retry_transcription", { { "path", spoken.string() } }) });
    ASSERT_EQ(run.replies.size(), 3u) << run.err;
    EXPECT_EQ(run.replies[0], R"({"ok":null})") << run.err;
    json after = json::parse(run.replies[1])["ok"];
    EXPECT_EQ(after["installed"], json::array({ recommended }));
    EXPECT_EQ(after["selectedModel"], recommended);
    json outcome = json::parse(run.replies[2]);
    ASSERT_TRUE(outcome.contains("ok")) << run.replies[2] << run.err;
    EXPECT_EQ(outcome["ok"]["kind"], "text") << run.replies[2] << run.err;
    // A recording is removed once it has been transcribed; after a failed attempt, as in the test
    // with the odd heads, it stays.
    EXPECT_FALSE(fs::exists(spoken));
}
