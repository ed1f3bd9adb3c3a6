// Dictation end to end under a private PulseAudio daemon: a null sink as the
// speakers, a pipe source as the microphone fed with espeak-ng speech, and a
// fake engine behind the engine seam.
#include "json/nlohmann.h"
#include "rt/async.h"
#include "rt/child.h"
#include "rt/runtime.h"
#include "store/home.h"
#include "transcription/audio.h"
#include "transcription/dictation.h"
#include "support/invoke.h"
#include "transcription/recordings.h"
#include "support/paths.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

using namespace tolk;
using namespace tolk::transcription;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace test = tolk::test;

namespace {

// "fail" makes every run fail; anything else is the transcript.
std::string FAKE_TEXT = "hello from the fake engine";

class FakeSession final : public SpeechSession {
public:
    Result<std::string> run(std::vector<float> const& samples) override
    {
        if (FAKE_TEXT == "fail")
            return Fail("the fake engine refused");
        return "  " + FAKE_TEXT + "\n";
    }
};

Result<std::unique_ptr<SpeechSession>> fake_load(std::filesystem::path const&)
{
    return std::unique_ptr<SpeechSession>(std::make_unique<FakeSession>());
}

std::string sh(std::string const& command)
{
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p))
            out += buf;
        pclose(p);
    }
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// A daemon of its own for each case, in a scratch folder.
class Dictation : public ::testing::Test {
protected:
    void SetUp() override
    {
        rt::init_process();
        char tmpl[] = "/tmp/tolk-dictation-XXXXXX";
        dir = mkdtemp(tmpl);
        fs::create_directories(dir / "home");
        fs::create_directories(dir / "pulse");
        std::ofstream(dir / "default.pa")
            << "load-module module-native-protocol-unix socket=" << (dir / "pulse" / "native").string() << " auth-anonymous=1\n"
            << "load-module module-null-sink sink_name=speakers\n"
            << "load-module module-pipe-source source_name=mic file=" << (dir / "mic.fifo").string()
            << " format=s16le rate=22050 channels=1 source_properties=device.description=Fixture-Microphone\n"
            << "set-default-sink speakers\nset-default-source mic\n";
        auto daemon = rt::proc::spawn({ .program = "/usr/bin/env",
            .args = { "HOME=" + (dir / "pulse").string(), "XDG_RUNTIME_DIR=" + (dir / "pulse").string(),
                "PULSE_RUNTIME_PATH=" + (dir / "pulse").string(), "pulseaudio", "-n", "-F", (dir / "default.pa").string(),
                "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes", "--use-pid-file=no" },
            .stdin_mode = rt::proc::Stdio::Null,
            .stdout_mode = rt::proc::Stdio::Null,
            .stderr_mode = rt::proc::Stdio::Null,
            .kill_on_drop = rt::proc::KillOnDrop::Yes });
        if (!daemon)
            GTEST_SKIP() << "pulseaudio cannot start here: " << daemon.error().chain();
        pulse.emplace(std::move(*daemon));
        server = "unix:" + (dir / "pulse" / "native").string();
        setenv("PULSE_SERVER", server.c_str(), 1);
        for (int i = 0; i < 100 && pactl("info").find("Default Source: mic") == std::string::npos; ++i)
            std::this_thread::sleep_for(100ms);
        if (pactl("info").find("Default Source: mic") == std::string::npos)
            GTEST_SKIP() << "pulseaudio did not come up with the fixture's devices";

        // The home and the catalog: a small file counts as whisper-small.
        setenv("HOME", (dir / "home").string().c_str(), 1);
        store::forget_home_app_dir_for_tests(); // each case has a HOME of its own
        fs::create_directories(dir / "home" / ".tolk" / "models");
        std::ofstream(dir / "home" / ".tolk" / "models" / "whisper-small.gguf") << "model";
        std::ofstream(dir / "catalog.json") << R"({"models":{"whisper-small":{"sizeBytes":5}}})";
        setenv("TOLK_SPEECH_CATALOG", (dir / "catalog.json").string().c_str(), 1);
        std::ofstream(dir / "home" / ".tolk" / "settings.json") << R"({"transcription":{"model":"whisper-small"}})";
        FAKE_TEXT = "hello from the fake engine";
    }

    void TearDown() override
    {
        pulse.reset();
        fs::remove_all(dir);
    }

    // Starts recording; a refusal (no model, no microphone) fails the case
    // instead of leaving it to write to a microphone nobody reads.
    void start(TranscriptionState& s)
    {
        auto started = rt::block_on(start_transcription(s));
        ASSERT_TRUE(started) << started.error().chain();
        ASSERT_FALSE(*started) << "start refused: " << json::encode(**started);
    }

    std::string pactl(std::string const& args) { return sh("PULSE_SERVER=" + server + " pactl " + args + " 2>&1"); }
    std::string sink_mute() { return pactl("get-sink-mute speakers"); }

    // espeak-ng's WAV (22050 Hz mono) into the microphone; the header reads
    // as a few samples of noise.
    void speak(std::string const& words)
    {
        sh("espeak-ng -w " + (dir / "speech.wav").string() + " '" + words + "'");
        sh("cat " + (dir / "speech.wav").string() + " > " + (dir / "mic.fifo").string());
    }

    // Polls the meter as the front end does, until it moves.
    float level_while_speaking(TranscriptionState& s)
    {
        float peak = 0;
        for (int i = 0; i < 100 && peak == 0; ++i) {
            peak = float(rt::block_on(transcription_level(s)));
            std::this_thread::sleep_for(50ms);
        }
        return peak;
    }

    std::vector<fs::path> saved() const
    {
        std::vector<fs::path> out;
        fs::path r = dir / "home" / ".tolk" / "recordings";
        if (fs::exists(r))
            for (auto const& e : fs::directory_iterator(r))
                out.push_back(e.path());
        return out;
    }

    fs::path dir;
    std::string server;
    std::optional<rt::proc::Child> pulse;
};

} // namespace

TEST_F(Dictation, SpeechIsMeteredTranscribedAndTheSoundComesBack)
{
    TranscriptionState s(&fake_load);
    ASSERT_NO_FATAL_FAILURE(start(s));
    EXPECT_EQ(sink_mute(), "Mute: yes");
    speak("hello world, this is a dictation test");
    EXPECT_GT(level_while_speaking(s), 0.0f);
    std::this_thread::sleep_for(500ms);
    auto stopped = rt::block_on(stop_transcription(s));
    ASSERT_TRUE(stopped) << stopped.error().chain();
    EXPECT_EQ(json::encode(*stopped), R"({"kind":"text","value":"hello from the fake engine"})");
    EXPECT_EQ(sink_mute(), "Mute: no");
    EXPECT_TRUE(saved().empty()); // deleted once transcribed
}

TEST_F(Dictation, AFailedTranscriptionKeepsItsRecordingForARetry)
{
    TranscriptionState s(&fake_load);
    FAKE_TEXT = "fail";
    ASSERT_NO_FATAL_FAILURE(start(s));
    speak("please keep this recording");
    EXPECT_GT(level_while_speaking(s), 0.0f);
    std::this_thread::sleep_for(500ms);
    auto stopped = rt::block_on(stop_transcription(s));
    ASSERT_TRUE(stopped) << stopped.error().chain();
    auto const* failed = std::get_if<FailedOutcome>(&*stopped);
    ASSERT_TRUE(failed) << json::encode(*stopped);
    EXPECT_EQ(failed->message, "transcription failed: the fake engine refused");
    ASSERT_TRUE(failed->audioPath);
    ASSERT_EQ(saved().size(), 1u);
    EXPECT_EQ(saved()[0].string(), *failed->audioPath);
    // The saved audio is 16 kHz speech: more than the quarter second that reaches the engine.
    auto samples = rt::block_on(recordings::read(*failed->audioPath));
    ASSERT_TRUE(samples);
    EXPECT_GT(samples->size(), MIN_TRANSCRIBED_SAMPLES);

    FAKE_TEXT = "kept and retried";
    auto retried = rt::block_on(retry_transcription(s, *failed->audioPath));
    ASSERT_TRUE(retried) << retried.error().chain();
    EXPECT_EQ(json::encode(*retried), R"({"kind":"text","value":"kept and retried"})");
    EXPECT_TRUE(saved().empty());
}

TEST_F(Dictation, CancelRestoresTheMuteTheUserHadAndSavesNothing)
{
    TranscriptionState s(&fake_load);
    // Silence only: no audio, nothing saved, the sound comes back.
    ASSERT_NO_FATAL_FAILURE(start(s));
    std::this_thread::sleep_for(300ms);
    auto silent = rt::block_on(stop_transcription(s));
    ASSERT_TRUE(silent);
    EXPECT_EQ(json::encode(*silent), R"({"kind":"noAudio"})");
    EXPECT_EQ(sink_mute(), "Mute: no");
    EXPECT_TRUE(saved().empty());

    struct Case {
        char const* name;
        char const* before;
        char const* after;
    };
    Case const cases[] = { { "unmuted", "0", "Mute: no" }, { "muted by the user", "1", "Mute: yes" } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        pactl(std::string("set-sink-mute speakers ") + c.before);
        ASSERT_NO_FATAL_FAILURE(start(s));
        ASSERT_NO_FATAL_FAILURE(start(s)); // a second start keeps the first prior state
        EXPECT_EQ(sink_mute(), "Mute: yes");
        speak("never mind");
        rt::block_on(cancel_transcription(s));
        EXPECT_EQ(sink_mute(), c.after);
        EXPECT_TRUE(saved().empty());
    }
}

// A run killed while dictating leaves the output muted; its note lets the
// next start put it back.
TEST_F(Dictation, AMuteAKilledRunLeftIsUndoneAtTheNextStart)
{
    fs::path note = dir / "home" / ".tolk" / audio::MUTE_NOTE;
    pactl("set-sink-mute speakers 0");
    test::TempHome unused;
    test::InvokeOptions options;
    options.flags = { "--parallel" };
    options.env = { { "HOME", (dir / "home").string() }, { "PULSE_SERVER", server },
        { "TOLK_SPEECH_CATALOG", (dir / "catalog.json").string() } };
    // Killed once the output is muted, while it still records.
    std::atomic<bool> killed = false;
    std::thread killer([&] {
        for (int i = 0; i < 400 && !killed; ++i) {
            std::this_thread::sleep_for(50ms);
            if (sink_mute() != "Mute: yes")
                continue;
            for (auto const& e : fs::directory_iterator("/proc")) {
                std::ifstream stat(e.path() / "stat");
                std::string pid, comm, state;
                pid_t parent = 0;
                if (stat >> pid >> comm >> state >> parent && parent == ::getpid() && comm == "(tolk-invoke)")
                    killed = ::kill(std::stoi(pid), SIGKILL) == 0;
            }
        }
    });
    auto crashed = test::run_invoke(unused, { R"({"cmd":"start_transcription","args":{},"id":1})", R"({"wait":20000})" }, options);
    killer.join();
    ASSERT_TRUE(killed) << crashed.err;
    EXPECT_EQ(sink_mute(), "Mute: yes");
    EXPECT_EQ(test::read_file(note), R"({"sink":"speakers","muted":false})");

    auto next = test::run_invoke(unused, {}, options);
    EXPECT_EQ(next.exit_code, 0) << next.err;
    EXPECT_EQ(sink_mute(), "Mute: no");
    EXPECT_FALSE(fs::exists(note));
}

TEST_F(Dictation, TheFixtureMicrophoneIsListedAsTheDefault)
{
    auto devices = audio::list_input_devices();
    ASSERT_TRUE(devices) << devices.error().chain();
    ASSERT_EQ(devices->size(), 1u); // the speakers' monitor is no microphone
    EXPECT_EQ((*devices)[0].name, "Fixture-Microphone");
    EXPECT_TRUE((*devices)[0].isDefault);
}

// The same road through the headless driver with the real engine over a
// generated model of random weights: any transcript is right, a failure or
// a missing level is not.
TEST_F(Dictation, TheHeadlessDriverTranscribesWithAGeneratedModel)
{
    fs::path model = dir / "home" / ".tolk" / "models" / "whisper-small.gguf";
    ASSERT_EQ(std::system(("python3 " + tolk::test::source_dir() + "/tests/fixtures/tiny_whisper_model.py " + model.string()).c_str()), 0);
    std::ofstream(dir / "catalog.json") << R"({"models":{"whisper-small":{"sizeBytes":)" << fs::file_size(model) << "}}}";
    test::TempHome unused;
    test::InvokeOptions options;
    options.flags = { "--parallel" };
    options.env = { { "HOME", (dir / "home").string() }, { "PULSE_SERVER", server },
        { "TOLK_SPEECH_CATALOG", (dir / "catalog.json").string() } };
    std::string muted_while_recording;
    // The mute comes right after the capture started: speech before it is lost.
    std::thread speaker([&] {
        for (int i = 0; i < 200 && muted_while_recording != "Mute: yes"; ++i) {
            std::this_thread::sleep_for(50ms);
            muted_while_recording = sink_mute();
        }
        speak("hello from the headless driver");
    });
    auto run = test::run_invoke(unused,
        { R"({"cmd":"start_transcription","args":{},"id":1})", R"({"wait":12000})",
            R"({"cmd":"transcription_level","args":{},"id":2})", R"({"wait":500})",
            R"({"cmd":"stop_transcription","args":{},"id":3})" },
        options);
    speaker.join();
    ASSERT_EQ(run.replies.size(), 3u) << run.err;
    EXPECT_EQ(run.replies[0], R"({"id":1,"ok":null})");
    auto level = nlohmann::json::parse(run.replies[1]);
    EXPECT_GT(level["ok"].get<double>(), 0.0) << run.replies[1];
    auto outcome = nlohmann::json::parse(run.replies[2])["ok"];
    EXPECT_TRUE(outcome["kind"] == "text" || outcome["kind"] == "empty") << run.replies[2] << run.err;
    EXPECT_EQ(muted_while_recording, "Mute: yes");
    EXPECT_EQ(sink_mute(), "Mute: no");
    EXPECT_TRUE(saved().empty()); // a transcription that succeeded deletes its recording
}
