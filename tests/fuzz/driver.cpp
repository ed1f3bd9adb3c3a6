// A fuzz target's main where libFuzzer is missing (a g++ build): random
// mutations of the seed corpus for a bounded time, no coverage feedback.
// Takes the libFuzzer flags the run script passes:
//
//   claude_reader_fuzz -max_total_time=60 -timeout=10 -dict=claude.dict -seed=1 \
//       -artifact_prefix=out/ corpus_dir...
//
// A crash, sanitizer report or hang writes the input to <prefix>crash-input.
#include <sanitizer/common_interface_defs.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

// Runs the target declared here on inputs built from a pool of seeds. main fills the pool from its
// path arguments, runs each seed once unchanged, then keeps copying a random pool entry into
// CURRENT, letting Mutator alter it and handing it to the target. About one altered input in eight
// goes back into the pool. The signal handlers and the sanitizer callback read CURRENT, so it must
// hold the input before the target is called and stay untouched until it returns.
extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size);

namespace {

// Inputs longer than this are cut back: whole stream lines are far shorter,
// and the target's cost grows with the length.
constexpr std::size_t MAX_LEN = 4096;
// Mutated inputs kept for further mutation, so changes stack up.
constexpr std::size_t POOL_LIMIT = 20000;

// The input under test, for the crash handlers (which may not allocate).
std::string CURRENT;
std::string ARTIFACT = "crash-input";
unsigned TIMEOUT_SECONDS = 10;
std::string NAME = "fuzz"; // the target's file name, for messages

// Uses write(2) because stdio may not be called from a signal handler. The `!` consumes the
// result, since g++ warns about an ignored write even under a void cast.
void note(char const* text, std::size_t size)
{
    (void)!::write(2, NAME.data(), NAME.size());
    (void)!::write(2, text, size);
}

// Runs inside signal handlers and the sanitizer's death callback, so it sticks to open, write and
// close on strings filled beforehand.
void save_current()
{
    int fd = ::open(ARTIFACT.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return;
    std::size_t done = 0;
    // write may take fewer bytes than asked, so the rest is offered again until all is out or a
    // call fails.
    while (done < CURRENT.size()) {
        auto n = ::write(fd, CURRENT.data() + done, CURRENT.size() - done);
        if (n <= 0)
            break;
        done += std::size_t(n);
    }
    ::close(fd);
    static char const saved[] = ": input saved to the artifact file\n";
    note(saved, sizeof saved - 1);
}

// Restores the default action before raising the signal again, so the process really dies and its
// exit status shows the failure. A timeout ends as SIGABRT, like a failed check in the target.
void on_signal(int sig)
{
    if (sig == SIGALRM) {
        static char const timeout[] = ": timeout: one input ran too long\n";
        note(timeout, sizeof timeout - 1);
    }
    save_current();
    ::signal(sig, SIG_DFL);
    ::raise(sig == SIGALRM ? SIGABRT : sig);
}

// Binary mode and raw buffer iterators keep every byte, line feeds and blanks included. A file
// that cannot be opened yields an empty string.
std::string read_file(std::filesystem::path const& p)
{
    std::ifstream in(p, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

// libFuzzer dictionary lines: `name="value"` or `"value"`, with \\, \" and \xNN.
std::vector<std::string> read_dict(std::filesystem::path const& p)
{
    std::vector<std::string> out;
    std::ifstream in(p);
    std::string line;
    while (std::getline(in, line)) {
        // The first and last quote bound the token, so escaped quotes inside it stay part of it. A
        // line with a single quote has close equal to open and is skipped.
        auto open = line.find('"');
        auto close = line.rfind('"');
        if (line.empty() || line[0] == '#' || open == std::string::npos || close <= open)
            continue;
        std::string token;
        for (std::size_t i = open + 1; i < close; ++i) {
            // A backslash right before the closing quote has nothing to escape and is kept as it
            // is.
            if (line[i] != '\\' || i + 1 >= close) {
                token += line[i];
            } else if (line[i + 1] == 'x' && i + 3 < close) {
                // For `"\x7b"` the backslash is at 1 and the closing quote at 5: substr(3, 2) is
                // `7b`, which gives `{`, and i moves to 4, the last digit.
                token += char(std::stoi(line.substr(i + 2, 2), nullptr, 16));
                i += 3;
            } else {
                token += line[++i];
            }
        }
        out.push_back(std::move(token));
    }
    return out;
}

// Holds references, so inputs main adds to the pool later are available for splicing. The pool
// must not be empty: two of the mutations index it without checking.
struct Mutator {
    std::mt19937_64 rng;
    std::vector<std::string> const& dict;
    std::vector<std::string> const& pool;

    // Uniform over 0 to n - 1. Zero is answered apart, because n - 1 would wrap round to the
    // largest size.
    std::size_t below(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); }

    // Applies one of nine equally likely edits. Those that need an existing byte leave an empty
    // input alone; insertions draw from size + 1 positions, so they can also append.
    void mutate(std::string& s)
    {
        static constexpr std::string_view SPECIAL = "{}[]\":,\\ \n\r\t0-1e.";
        switch (below(9)) {
        case 0:
            if (!s.empty())
                s[below(s.size())] ^= char(1u << below(8));
            break;
        case 1:
            if (!s.empty())
                s[below(s.size())] = SPECIAL[below(SPECIAL.size())];
            break;
        case 2:
            s.insert(below(s.size() + 1), 1, char(below(256)));
            break;
        case 3:
            if (!s.empty()) {
                auto at = below(s.size());
                // Removes 1 to 32 bytes and never runs past the end: with 10 bytes and at = 8, the
                // bound is 2, so one or two bytes go.
                s.erase(at, 1 + below(std::min<std::size_t>(s.size() - at, 32)));
            }
            break;
        case 4:
        // Two of the nine cases lead here, so dictionary tokens are inserted twice as often as any
        // other single edit happens.
        case 5:
            if (!dict.empty())
                s.insert(below(s.size() + 1), dict[below(dict.size())]);
            break;
        case 6: // a piece of another input
            if (auto const& other = pool[below(pool.size())]; !other.empty()) {
                auto from = below(other.size());
                s.insert(below(s.size() + 1), other.substr(from, 1 + below(other.size() - from)));
            }
            break;
        case 7: // a copy of a piece of this one
            if (!s.empty()) {
                auto from = below(s.size());
                auto piece = s.substr(from, 1 + below(std::min<std::size_t>(s.size() - from, 256)));
                s.insert(below(s.size() + 1), piece);
            }
            break;
        case 8: // another input's lines after this one's
            // The line feed keeps the two inputs apart for targets that split on it, so state left
            // by the first meets the lines of the second.
            s += '\n';
            s += pool[below(pool.size())];
            break;
        }
        if (s.size() > MAX_LEN)
            s.resize(MAX_LEN);
    }
};

} // namespace

int main(int argc, char** argv)
{
    long seconds = 60;
    NAME = std::filesystem::path(argv[0]).filename().string();
    std::uint64_t seed = std::random_device {}();
    std::vector<std::string> dict;
    std::vector<std::string> pool;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        auto value = [&](std::string_view flag) { return std::string(arg.substr(flag.size())); };
        if (arg.starts_with("-max_total_time=")) {
            seconds = std::stol(value("-max_total_time="));
        } else if (arg.starts_with("-timeout=")) {
            TIMEOUT_SECONDS = unsigned(std::stoul(value("-timeout=")));
        } else if (arg.starts_with("-seed=")) {
            seed = std::stoull(value("-seed="));
        } else if (arg.starts_with("-dict=")) {
            dict = read_dict(value("-dict="));
        } else if (arg.starts_with("-artifact_prefix=")) {
            // The prefix is joined as plain text, so a directory needs its trailing slash: `out/`
            // gives `out/crash-input`.
            ARTIFACT = value("-artifact_prefix=") + "crash-input";
        } else if (arg.starts_with("-")) {
            continue; // libFuzzer flags this driver has no use for
        } else if (std::filesystem::is_directory(arg)) {
            for (auto const& entry : std::filesystem::recursive_directory_iterator(arg))
                if (entry.is_regular_file())
                    pool.push_back(read_file(entry.path()));
        } else {
            pool.push_back(read_file(std::string(arg)));
        }
    }
    // One empty seed keeps pool[below(pool.size())] valid when no corpus was given; insertions can
    // grow it from there.
    if (pool.empty())
        pool.emplace_back();

    for (int sig : { SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGALRM })
        ::signal(sig, on_signal);
    // A sanitizer report can end the process without raising any of the signals above, so the
    // input is saved from this callback too.
    __sanitizer_set_death_callback(save_current);

    // Shows the seed in use, so one drawn from random_device can be passed back with -seed=.
    std::printf("%s (driver): %zu seeds, %zu dictionary tokens, seed %llu, %ld s\n", NAME.c_str(), pool.size(),
        dict.size(), static_cast<unsigned long long>(seed), seconds);
    // Seeds run whole, even beyond MAX_LEN, which only mutate applies. Each alarm call replaces
    // the one before, so the limit counts per input, not for the run.
    for (auto const& s : std::vector<std::string>(pool)) {
        CURRENT = s;
        ::alarm(TIMEOUT_SECONDS);
        LLVMFuzzerTestOneInput(reinterpret_cast<std::uint8_t const*>(CURRENT.data()), CURRENT.size());
    }

    Mutator m { std::mt19937_64(seed), dict, pool };
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::uint64_t runs = 0;
    while (std::chrono::steady_clock::now() < until) {
        // The clock is read once per 64 runs, so the loop can go past its end time by the rest of
        // a batch.
        for (int batch = 0; batch < 64; ++batch) {
            CURRENT = pool[m.below(pool.size())];
            for (std::size_t k = 1 + m.below(4); k > 0; --k)
                m.mutate(CURRENT);
            ::alarm(TIMEOUT_SECONDS);
            LLVMFuzzerTestOneInput(reinterpret_cast<std::uint8_t const*>(CURRENT.data()), CURRENT.size());
            ++runs;
            // Without coverage to judge by, chance decides what is kept. Once the pool is full a
            // random entry is overwritten, which may be an original seed.
            if (m.below(8) == 0) {
                if (pool.size() < POOL_LIMIT)
                    pool.push_back(CURRENT);
                else
                    pool[m.below(pool.size())] = CURRENT;
            }
        }
    }
    ::alarm(0);
    // Reached only when no input brought the process down, since a fault ends it inside the target
    // call.
    std::printf("%s (driver): %llu runs, no fault\n", NAME.c_str(), static_cast<unsigned long long>(runs));
    return 0;
}
