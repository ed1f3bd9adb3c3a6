// The engine's load, replace, unload and run rules over a fake session, and
// the real engine's refusal of files it cannot load.
#include "rt/async.h"
#include "rt/runtime.h"
#include "transcription/engine.h"
#include "support/paths.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace tolk;
using namespace tolk::transcription;
using namespace std::chrono_literals;

namespace {

// Two groups of tests share this code. The EngineTest cases drive an Engine whose loader is
// fake_load: it turns a path's file name into the transcript, counts itself in LOADS and sleeps
// for LOAD_DELAY_MS, so a case can hold a load open while it acts on the engine. These globals
// outlive a case, so SetUp resets them. The RealEngine cases have Python scripts write small
// models into a scratch folder, damage them or change a parameter, and compare the error chain or
// the text that engine::load and run give back.
std::atomic<int> LOADS { 0 };
std::atomic<int> LOAD_DELAY_MS { 0 };

// Ignores the samples and answers the text it was built with, so a transcript tells which load
// made the session that ran.
class FakeSession final : public SpeechSession {
public:
    explicit FakeSession(std::string text) : text(std::move(text)) {}
    Result<std::string> run(std::vector<float> const&) override { return text; }
    std::string text;
};

// The file's content is the transcript; "fail" fails the load.
Result<std::unique_ptr<SpeechSession>> fake_load(std::filesystem::path const& path)
{
    // Counted before the delay and before the failure, so a load still under way or one that fails
    // is in the count too.
    ++LOADS;
    std::this_thread::sleep_for(std::chrono::milliseconds(LOAD_DELAY_MS.load()));
    // The context becomes the outer message: the chain reads "could not load the transcription
    // model: bad file".
    if (path.filename() == "fail")
        return Fail("bad file").context("could not load the transcription model");
    // The upcast is spelled out so that Result is built from exactly the pointer type it holds.
    return std::unique_ptr<SpeechSession>(std::make_unique<FakeSession>(path.filename().string()));
}

// Blocks the calling thread until the task ends, which lets a plain test body use the engine's
// coroutines inside EXPECT and ASSERT.
template<class T>
T run(rt::Task<T> task)
{
    return rt::block_on(std::move(task));
}

// Both loads are spawned before either is awaited, so that they overlap. Awaiting the first before
// spawning the second would only show that a loaded model is not loaded again. The engine is taken
// by value, yet the caller's own copy transcribes with the model afterwards: copies share one
// state.
rt::Task<std::pair<Result<void>, Result<void>>> two_loads(Engine e)
{
    auto a = rt::spawn_join(e.ensure_loaded("m", "  hello  ", e.generation()));
    auto b = rt::spawn_join(e.ensure_loaded("m", "  hello  ", e.generation()));
    auto ra = co_await a.join();
    auto rb = co_await b.join();
    co_return std::pair { std::move(ra), std::move(rb) };
}

// Needs a LOAD_DELAY_MS well above the 50 ms slept here, or the load is over before the unload
// comes. The load dropped this way still reports success; only loaded_model shows that nothing was
// kept. The check is an EXPECT because ASSERT contains a plain return, which a coroutine may not
// have.
rt::Task<std::optional<std::string>> unload_during_load(Engine e)
{
    auto load = rt::spawn_join(e.ensure_loaded("m", "x", e.generation()));
    co_await rt::sleep(50ms);
    co_await e.unload();
    auto done = co_await load.join();
    EXPECT_TRUE(done);
    co_return co_await e.loaded_model();
}

} // namespace

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        rt::init_process();
        LOADS = 0;
        LOAD_DELAY_MS = 0;
    }
};

TEST_F(EngineTest, ConcurrentLoadsOfOneModelLoadItOnce)
{
    // An idle time of an hour keeps the idle unload out of this case.
    Engine e = Engine::with_idle(1h, &fake_load);
    // Holds the first load open long enough for the second request to arrive while it runs.
    LOAD_DELAY_MS = 100;
    auto [a, b] = run(two_loads(e));
    EXPECT_TRUE(a);
    EXPECT_TRUE(b);
    EXPECT_EQ(LOADS.load(), 1);
    // Runs are trimmed: the fake answers its file name.
    EXPECT_EQ(*run(e.transcribe("m", {})), "hello");
}

TEST_F(EngineTest, UnloadDuringALoadDropsItsResult)
{
    Engine e = Engine::with_idle(1h, &fake_load);
    // The unload comes about 50 ms in, so some 250 ms of the load are still to go.
    LOAD_DELAY_MS = 300;
    EXPECT_EQ(run(unload_during_load(e)), std::nullopt);
    // With nothing loaded, transcribe does not load "m" by itself: it fails, as it would had the
    // model gone in the middle of a run.
    auto changed = run(e.transcribe("m", {}));
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().text(), "the transcription model changed while transcribing");
}

TEST_F(EngineTest, AnotherModelReplacesAndAFailedLoadKeepsTheOld)
{
    Engine e = Engine::with_idle(1h, &fake_load);
    ASSERT_TRUE(run(e.ensure_loaded("a", "first", e.generation())));
    // The file name is the transcript, so this one is white space and trims to nothing. An empty
    // text is a success, not an error.
    ASSERT_TRUE(run(e.ensure_loaded("b", " \t\n ", e.generation())));
    EXPECT_EQ(run(e.loaded_model()), "b");
    EXPECT_EQ(*run(e.transcribe("b", {})), ""); // white space only
    auto failed = run(e.ensure_loaded("c", "fail", e.generation()));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().chain(), "could not load the transcription model: bad file");
    EXPECT_EQ(run(e.loaded_model()), "b");
    // A load asked for under an older generation is not wanted any more.
    auto old = e.generation();
    // The generation has to be read before this unload, which makes it stale. The load below then
    // answers success but leaves no model loaded.
    run(e.unload());
    ASSERT_TRUE(run(e.ensure_loaded("a", "first", old)));
    EXPECT_EQ(run(e.loaded_model()), std::nullopt);
}

TEST_F(EngineTest, TheModelIsUnloadedIdleAfterTheLastTouch)
{
    // Margins of a second either side: the machine may be loaded.
    Engine e = Engine::with_idle(3s, &fake_load);
    // On a clock started here, the touches fall at 0 s and 2 s and the check at 4 s. The first
    // deadline (3 s) has passed by then and the second (5 s) has not, so "m" is still loaded only
    // if the second touch moved the deadline.
    ASSERT_TRUE(run(e.ensure_loaded("m", "x", e.generation())));
    e.touch();
    std::this_thread::sleep_for(2s);
    e.touch(); // restarts the countdown
    std::this_thread::sleep_for(2s); // past the first touch's deadline
    EXPECT_EQ(run(e.loaded_model()), "m");
    // Up to 100 looks 50 ms apart, about 5 s, for a deadline roughly 1 s away. Asking for the
    // loaded model must not count as a touch, or this loop would keep the model alive itself.
    for (int i = 0; i < 100 && run(e.loaded_model()); ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(run(e.loaded_model()), std::nullopt);
}

namespace {

// mkdtemp writes the final name over the X's, so the template is a writable array and not a
// literal. The caller removes the folder.
std::filesystem::path temp_dir()
{
    char tmpl[] = "/tmp/tolk-engine-XXXXXX";
    return mkdtemp(tmpl);
}

// The output path is quoted because the cases build file names from their own names, which hold
// spaces; a name must not hold a single quote. A failed ASSERT here marks the test as failed but
// returns only from this helper, not from its caller.
void make_model(char const* script, std::filesystem::path const& out, char const* flags = "")
{
    std::string make = "python3 " + tolk::test::source_dir() + "/tests/fixtures/" + script + " '" + out.string() + "' " + flags;
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
}

std::string slurp(std::filesystem::path const& file)
{
    std::ifstream in(file, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), {} };
}

// The same number of bytes in place of `from`'s first occurrence.
void patch(std::filesystem::path const& file, std::string const& from, std::string const& to)
{
    std::string bytes = slurp(file);
    auto at = bytes.find(from);
    // A pattern that is not there fails the test, so a case cannot go on with an undamaged file.
    ASSERT_NE(at, std::string::npos) << from;
    // GGUF stores string lengths and tensor offsets, so a replacement of another size would shift
    // what follows and break the file in a different way from the one under test.
    ASSERT_EQ(from.size(), to.size());
    bytes.replace(at, from.size(), to);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

} // namespace

TEST(RealEngine, FilesItCannotLoadFailWithTheLoadMessage)
{
    std::filesystem::path dir = temp_dir();
    std::ofstream(dir / "garbage.gguf") << "this is not a model";
    struct Case {
        std::filesystem::path file;
        char const* cause; // the engine's first line
        bool then_generic; // followed by its last, "failed to load model"
    };
    Case const cases[] = {
        { dir / "missing.gguf", "failed to open", false },
        { dir / "garbage.gguf", "invalid model data (bad magic)", true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.file.string());
        auto loaded = engine::load(c.file);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().text(), "could not load the transcription model");
        // The general message and at least one cause under it.
        EXPECT_GE(loaded.error().messages().size(), 2u);
        auto chain = loaded.error().chain();
        EXPECT_NE(chain.find(c.cause), std::string::npos) << chain;
        // False only leaves the generic line unchecked; it does not demand that the line be
        // absent.
        if (c.then_generic) {
            EXPECT_NE(chain.find("failed to load model"), std::string::npos) << chain;
        }
    }
    std::filesystem::remove_all(dir);
}

// Each damage to a generated GGUF is named: by ggml's reader, by the
// layer that hands the file to the engine, or by the engine's own loader.
TEST(RealEngine, ADamagedGgufModelSaysWhatIsWrong)
{
    std::filesystem::path dir = temp_dir();
    std::filesystem::path good = dir / "good.gguf";
    std::filesystem::path parakeet = dir / "parakeet.gguf";
    make_model("tiny_whisper_model.py", good, "--gguf");
    make_model("tiny_parakeet_model.py", parakeet);
    // The size of the whole file, from which the cut case works out its message. If it were 10000,
    // the last tensor would end at 9968 and the cut file at 9900, 68 bytes too early.
    auto size = std::filesystem::file_size(good);
    struct Case {
        char const* name;
        std::function<void(std::filesystem::path const&)> damage;
        // Joined to the path with nothing between, so each text brings its own colon or space.
        std::string said; // after "could not load the transcription model: <file>"
    };
    // Strings with zero bytes are built with an explicit length, since a plain literal would end
    // at its first zero. For the head count that is 20 characters of key, 4 bytes after it and 1
    // byte of value, 25 in all; only the value byte changes, from 2 to 0.
    Case const cases[] = {
        { "header only", [](auto const& f) { std::ofstream(f, std::ios::binary | std::ios::trunc) << std::string("GGUF\x03\0\0\0", 8) << std::string(64, '\0'); },
            ": the GGUF model names no general.architecture" },
        { "cut in its keys", [](auto const& f) { std::filesystem::resize_file(f, 100); },
            " is not a GGUF file ggml can read: " },
        { "cut in its tensors", [&](auto const& f) { std::filesystem::resize_file(f, size - 100); },
            ": the GGUF model is cut short: its tensor decoder.blocks.0.cross_attn.out.weight ends at byte "
                + std::to_string(size - 32) + " of a file of " + std::to_string(size - 100) },
        { "another family", [](auto const& f) { patch(f, "whisper", "whispex"); },
            ": a GGUF model of architecture \"whispex\", and this engine runs only whisper and parakeet models" },
        { "a key missing", [](auto const& f) { patch(f, "whisper.n_mels", "whisper.n_melz"); },
            ": the GGUF model has no whisper.n_mels" },
        { "its filters missing", [](auto const& f) { patch(f, "mel_filters", "mel_filterz"); },
            ": the GGUF model has no tensor mel_filters" },
        { "a tensor the engine does not know", [](auto const& f) { patch(f, "decoder.ln.bias", "decoder.ln.biaz"); },
            ": whisper_model_load: unknown tensor 'decoder.ln.biaz' in model file, then whisper_init_with_params_no_state: failed to load model" },
        { "parakeet without its durations", [&](auto const& f) {
             // The loop has already put a copy of the whisper model here, and copy_file reports an
             // error on an existing target unless told to overwrite it.
             std::filesystem::copy_file(parakeet, f, std::filesystem::copy_options::overwrite_existing);
             patch(f, "parakeet.tdt_durations", "parakeet.tdt_duratiomz");
         },
            ": the GGUF model has no parakeet.tdt_durations" },
        // ggml's reader aborts on a raw read of a string array.
        { "parakeet with durations in words", [&](auto const& f) { make_model("tiny_parakeet_model.py", f, "--durations-as-text"); },
            ": its parakeet.tdt_durations is not an array of integers" },
        { "a head count of zero", [](auto const& f) { patch(f, std::string("whisper.n_audio_head\x04\0\0\0\x02", 25), std::string("whisper.n_audio_head\x04\0\0\0\0", 25)); },
            ": its whisper.n_audio_head (0) is out of range" },
        { "parakeet without its window", [&](auto const& f) {
             std::filesystem::copy_file(parakeet, f, std::filesystem::copy_options::overwrite_existing);
             // Only the tail of the tensor's name is matched; the error gives the name in full.
             patch(f, "featurizer.window", "featurizer.windoz");
         },
            ": the GGUF model has no tensor preprocessor.featurizer.window" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::path file = dir / (std::string(c.name) + ".gguf");
        std::filesystem::copy_file(good, file, std::filesystem::copy_options::overwrite_existing);
        c.damage(file);
        auto loaded = engine::load(file);
        ASSERT_FALSE(loaded);
        std::string chain = loaded.error().chain();
        std::string top = "could not load the transcription model: " + file.string();
        // Compares just the start of the chain, so whatever the reader adds after the expected
        // words is left open.
        EXPECT_EQ(chain.substr(0, top.size() + c.said.size()), top + c.said) << chain;
    }
    std::filesystem::remove_all(dir);
}

// Random weights: any text is right, a failure is not; the same weights say
// the same in either format.
TEST(RealEngine, GeneratedModelsLoadAndTranscribe)
{
    std::filesystem::path dir = temp_dir();
    struct Case {
        char const* script;
        char const* file;
        char const* flags;
    };
    // The order matters: entries 0 and 1 come from one script, as do 2 and 3, and the comparisons
    // after the loop go by these positions.
    Case const cases[] = {
        { "tiny_whisper_model.py", "whisper.bin", "" },
        { "tiny_whisper_model.py", "whisper.gguf", "--gguf" },
        { "tiny_parakeet_model.py", "parakeet.gguf", "" },
        { "tiny_parakeet_model.py", "parakeet.bin", "--ggml" },
    };
    // One second at 16 kHz of a 300 Hz tone.
    std::vector<float> tone(16000);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.3f * float(std::sin(2 * M_PI * 300 * double(i) / 16000));
    std::vector<std::string> texts;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.file);
        make_model(c.script, dir / c.file, c.flags);
        auto loaded = engine::load(dir / c.file);
        // Fatal, like the check of the run below, so the comparisons after the loop find all four
        // texts.
        ASSERT_TRUE(loaded) << loaded.error().chain();
        auto text = (*loaded)->run(tone);
        ASSERT_TRUE(text) << text.error().chain();
        texts.push_back(*text);
    }
    EXPECT_EQ(texts[1], texts[0]);
    EXPECT_EQ(texts[3], texts[2]);
    std::filesystem::remove_all(dir);
}

namespace {

// engine::load, then a run over a short tone, in a child process: a model
// that aborts the engine ends only the child. Answers the error chain, or
// "ran" for a model that loaded and ran, or how the child died.
std::string load_in_child(std::filesystem::path const& file)
{
    int out[2];
    if (::pipe(out) != 0)
        return "no pipe";
    pid_t pid = ::fork();
    // The child leaves through _exit, so it neither runs the exit handlers nor flushes the stdio
    // buffers it inherited from the test process.
    if (pid == 0) {
        ::close(out[0]);
        auto loaded = engine::load(file);
        // Stands only if both the load and the run succeed. An error from the run gets the prefix
        // "run: ", so it cannot pass for a refusal at load.
        std::string said = "ran";
        if (!loaded)
            said = loaded.error().chain();
        else if (auto text = (*loaded)->run(std::vector<float>(16000, 0.1f)); !text)
            said = "run: " + text.error().chain();
        (void)!::write(out[1], said.data(), said.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string said;
    char chunk[4096];
    // Reads until end of file, which comes once the parent's writing end is closed, as just above,
    // and the child's goes with its exit. Reading before waitpid matters too: a child blocked on a
    // full pipe would never exit.
    for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;)
        said.append(chunk, std::size_t(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // An abort inside the engine shows up here, as "killed by signal 6" on Linux, and the caller's
    // check of the message's start then fails.
    if (WIFSIGNALED(status))
        return "killed by signal " + std::to_string(WTERMSIG(status));
    return said;
}

} // namespace

// 2026-12: a model file's hyper-parameters went to the engine unchecked, and
// its asserts aborted the whole application on the first click on the
// microphone (and on every later one, the model staying selected). Each is
// refused with what is wrong, in both families and both forms.
TEST(RealEngine, HyperParametersOutOfRangeAreRefusedBeforeTheEngine)
{
    std::filesystem::path dir = temp_dir();
    struct Case {
        char const* name;
        char const* script;
        std::string flags;
        std::string said; // after "could not load the transcription model: <file>: "
    };
    // The cases keep pointers into these two strings, so they must outlive the table.
    std::string const W = "tiny_whisper_model.py", P = "tiny_parakeet_model.py";
    // The head counts 3 and 5 lie within 1 to 8, so they pass the range check and only the
    // division refuses them: 8 leaves 2 over 3 and 3 over 5, and 16 leaves 1 over 3. The last case
    // expects a differently worded message, with the key's full name and no range.
    std::vector<Case> const cases = {
        { "whisper layers 2^30", W.c_str(), "--set n_audio_layer=1073741824", "its n_audio_layer (1073741824) is out of range (1 to 64)" },
        { "whisper gguf layers 2^30", W.c_str(), "--gguf --set n_text_layer=1073741824", "its n_text_layer (1073741824) is out of range (1 to 64)" },
        { "whisper mel bins 2^31-1", W.c_str(), "--set n_mels=2147483647", "its n_mels (2147483647) is out of range (1 to 256)" },
        { "whisper gguf mel bins 2^31-1", W.c_str(), "--gguf --set n_mels=2147483647", "its n_mels (2147483647) is out of range (1 to 256)" },
        { "whisper heads that do not divide the state", W.c_str(), "--set n_audio_head=3", "its n_audio_head (3) does not divide its n_audio_state (8)" },
        { "whisper gguf heads that do not divide the state", W.c_str(), "--gguf --set n_text_head=5", "its n_text_head (5) does not divide its n_text_state (8)" },
        { "whisper context 2^30", W.c_str(), "--set n_text_ctx=1073741824", "its n_text_ctx (1073741824) is out of range (1 to 448)" },
        { "whisper gguf context 2^30", W.c_str(), "--gguf --set n_audio_ctx=1073741824", "its n_audio_ctx (1073741824) is out of range (1 to 1500)" },
        { "whisper head count 0", W.c_str(), "--set n_audio_head=0", "its n_audio_head (0) is out of range (1 to 8)" },
        { "whisper vocabulary of another size", W.c_str(), "--set n_vocab=60000", "its n_vocab (60000) is out of range (51864 to 51866)" },
        { "whisper file type unknown", W.c_str(), "--set ftype=5", "its ftype (5) names no type the engine loads" },
        { "parakeet ggml heads that do not divide the state", P.c_str(), "--ggml --set n_audio_head=3", "its n_audio_head (3) does not divide its n_audio_state (16)" },
        { "parakeet ggml head count 0", P.c_str(), "--ggml --set n_audio_head=0", "its n_audio_head (0) is out of range (1 to 8)" },
        { "parakeet ggml layers 2^30", P.c_str(), "--ggml --set n_audio_layer=1073741824", "its n_audio_layer (1073741824) is out of range (1 to 24)" },
        { "parakeet ggml mel bins 2^31-1", P.c_str(), "--ggml --set n_mels=2147483647", "its n_mels (2147483647) is out of range (1 to 128)" },
        { "parakeet ggml context 2^30", P.c_str(), "--ggml --set n_audio_ctx=1073741824", "its n_audio_ctx (1073741824) is out of range (1 to 5000)" },
        { "parakeet gguf layers 2^30", P.c_str(), "--set n_audio_layer=1073741824", "its n_audio_layer (1073741824) is out of range (1 to 24)" },
        { "parakeet gguf mel bins 2^31-1", P.c_str(), "--set n_mels=2147483647", "its n_mels (2147483647) is out of range (1 to 128)" },
        { "parakeet gguf heads that do not divide the state", P.c_str(), "--set n_audio_head=3", "its n_audio_head (3) does not divide its n_audio_state (16)" },
        { "parakeet gguf context 2^30", P.c_str(), "--set n_audio_ctx=1073741824", "its n_audio_ctx (1073741824) is out of range (1 to 5000)" },
        { "parakeet gguf head count 0", P.c_str(), "--set n_audio_head=0", "its parakeet.n_audio_head (0) is out of range" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Both forms get the same extension, so the name says nothing about which one the file
        // holds.
        std::filesystem::path file = dir / (std::string(c.name) + ".model");
        make_model(c.script, file, c.flags.c_str());
        std::string said = load_in_child(file);
        std::string top = "could not load the transcription model: " + file.string() + ": ";
        // This start shows that the load itself refused the file: a killed child, "ran" and "run:
        // " all begin differently.
        EXPECT_TRUE(said.starts_with(top)) << said;
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
    }
    std::filesystem::remove_all(dir);
}
