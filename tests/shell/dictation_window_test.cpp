// The real application under Xvfb with a speech model whose hyper-parameters
// are out of range selected, and a microphone of a private sound server.
// 2026-12: the engine's asserts aborted the whole application at the first
// dictation, and at every later one, since the model stays selected. Each
// dictation now ends saying what is wrong with the model; the window lives.
// gtest before Xlib: Xlib defines None and Bool as macros.
#include <gtest/gtest.h>

#include "support/invoke.h"
#include "support/paths.h"
#include "support/window_x.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace tolk;
using namespace tolk::test;
namespace fs = std::filesystem;

namespace {

// A child of the test's own, stopped with it.
struct Started {
    pid_t pid = -1;
    explicit Started(std::vector<std::string> argv)
    {
        pid = ::fork();
        if (pid == 0) {
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            std::vector<char*> words;
            for (auto& w : argv)
                words.push_back(w.data());
            words.push_back(nullptr);
            ::execvp(words[0], words.data());
            ::_exit(127);
        }
    }
    ~Started()
    {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

} // namespace

TEST(DictationWindow, AModelOutOfRangeEndsEachDictationSayingWhyAndTheWindowLives)
{
    test::TempHome home;
    test::add_project(home, "repo");
    fs::path dir = home.path() / "fixture";
    fs::create_directories(dir / "pulse");
    fs::create_directories(dir / "served");

    // A private sound server whose default source reads a FIFO fed with speech.
    fs::path fifo = dir / "mic.fifo";
    std::ofstream(dir / "default.pa") << "load-module module-native-protocol-unix socket=" << (dir / "pulse" / "native").string()
                                      << " auth-anonymous=1\nload-module module-null-sink sink_name=speakers\n"
                                      << "load-module module-pipe-source source_name=mic file=" << fifo.string()
                                      << " format=s16le rate=16000 channels=1\nset-default-sink speakers\nset-default-source mic\n";
    std::string const pulse_dir = (dir / "pulse").string();
    Started pulse({ "env", "HOME=" + pulse_dir, "XDG_RUNTIME_DIR=" + pulse_dir, "PULSE_RUNTIME_PATH=" + pulse_dir, "pulseaudio", "-n",
        "-F", (dir / "default.pa").string(), "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes", "--use-pid-file=no" });
    std::string const server = "unix:" + pulse_dir + "/native";
    bool up = test::wait_until([&] {
        return test::run_text("PULSE_SERVER=" + server + " pactl info 2>/dev/null").find("Default Source: mic") != std::string::npos;
    }, std::chrono::seconds(10));
    if (!up)
        GTEST_SKIP() << "pulseaudio did not come up with the fixture's devices";
    test::sh("espeak-ng -w '" + (dir / "s.wav").string() + "' 'hello there, this is dictation' && ffmpeg -loglevel error -y -i '"
        + (dir / "s.wav").string() + "' -ar 16000 -ac 1 -f s16le '" + (dir / "s.raw").string() + "'");
    std::string const speech = test::read_file(dir / "s.raw");
    std::atomic<bool> feeding { true };
    // Ends with the test, whichever way it ends.
    struct Joined {
        std::atomic<bool>& feeding;
        std::thread thread;
        ~Joined()
        {
            feeding = false;
            thread.join();
        }
    } feeder { feeding, std::thread([&] {
        // Not blocking: a source the server suspended reads nothing, and the
        // test must still end.
        int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
        for (std::size_t at = 0; fd >= 0 && feeding;) {
            ssize_t n = ::write(fd, speech.data() + at, speech.size() - at);
            if (n > 0)
                at = (at + std::size_t(n)) % speech.size();
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (fd >= 0)
            ::close(fd);
    }) };

    // The model, installed and selected as the Settings' download does.
    test::sh("python3 '" + test::source_dir() + "/tests/fixtures/tiny_whisper_model.py' '" + (dir / "served" / "bad.bin").string()
        + "' --set n_audio_layer=1073741824");
    std::string const model = test::read_file(dir / "served" / "bad.bin");
    // The loopback hub prints "port N" first.
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t hub_pid = ::fork();
    if (hub_pid == 0) {
        ::dup2(out[1], 1);
        std::string script = test::source_dir() + "/tests/fixtures/model_hub.py";
        std::string served = (dir / "served").string();
        execlp("python3", "python3", "-u", script.c_str(), served.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ::close(out[1]);
    char first[32] = {};
    FILE* printed = ::fdopen(out[0], "r");
    ASSERT_NE(std::fgets(first, sizeof first, printed), nullptr);
    std::fclose(printed);
    std::string const hub = "http://127.0.0.1:" + std::string(first + 5, std::strcspn(first + 5, "\n")) + "/";
    std::string const sha = test::run_text("sha256sum '" + (dir / "served" / "bad.bin").string() + "' | cut -c1-64");
    test::write_file(dir / "catalog.json",
        "{\"hub\":\"" + hub.substr(0, hub.size() - 1) + "\",\"models\":{\"whisper-small\":{\"sizeBytes\":" + std::to_string(model.size())
            + ",\"sha256\":\"" + sha.substr(0, 64) + "\",\"filename\":\"bad.bin\",\"revision\":\"" + std::string(40, 'a') + "\"}}}");
    test::InvokeOptions o;
    o.env = { { "TOLK_SPEECH_CATALOG", (dir / "catalog.json").string() }, { "PULSE_SERVER", server } };
    auto installed = test::run_invoke(home, { R"({"cmd":"download_transcription_model","args":{"modelId":"whisper-small"}})" }, o);
    ::kill(hub_pid, SIGTERM);
    ::waitpid(hub_pid, nullptr, 0);
    ASSERT_EQ(installed.replies.size(), 1u) << installed.err;
    ASSERT_EQ(installed.replies[0], R"({"ok":null})") << installed.err;

    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr) << "needs a display (run under xvfb-run)";
    pid_t child = test::start_app(home.path(), { .records = home.path() / "records", .env = o.env });
    test::Reap reap { child };
    Window window = wait_for_window(display, "Tolk", child);
    ASSERT_NE(window, 0u) << "no window titled Tolk";
    std::string shot = test::shot_file("dictation-window");
    test::ScreenText screen = read_screen_until(shot, shows("worktree"));
    auto [field_x, field_y] = test::new_task_field(screen);
    ASSERT_NE(field_y, 0) << "no composer; OCR read:\n" << screen.text;
    click(display, field_x, field_y);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int dictation = 1; dictation <= 2; ++dictation) {
        SCOPED_TRACE(dictation);
        test::chord(display, { XK_Control_L }, XK_d); // start
        std::this_thread::sleep_for(std::chrono::seconds(2));
        test::chord(display, { XK_Control_L }, XK_d); // stop: transcribe
        // A failed transcription keeps its recording: one more per dictation.
        auto kept = [&] {
            std::error_code ec;
            int n = 0;
            for (auto it = fs::directory_iterator(home.tolk() / "recordings", ec); !ec && it != fs::directory_iterator(); ++it)
                n += it->path().extension() == ".wav";
            return n;
        };
        EXPECT_TRUE(test::wait_until([&] { return kept() == dictation || !alive(child); }, std::chrono::seconds(60)))
            << kept() << " recordings kept";
        ASSERT_TRUE(alive(child)) << "the application ended";
        auto said = read_screen_until(shot, shows("out of range"), std::chrono::seconds(60));
        EXPECT_NE(said.text.find("transcription failed"), std::string::npos) << "OCR read:\n" << said.text;
        EXPECT_NE(said.text.find("n_audio_layer (1073741824) is out of range"), std::string::npos) << "OCR read:\n" << said.text;
    }
    XCloseDisplay(display);
}
