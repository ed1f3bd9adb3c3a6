// A crash cannot send anything: the process dies before a request would
// finish. The hook writes one small JSON record with async-signal-safe
// calls only, and the next start reports it.
#include "analytics/analytics.h"

#include "json/nlohmann.h"
#include "store/home.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/prctl.h>
#include <unistd.h>

namespace tolk::analytics {

namespace {

constexpr char const* FAILURE_FILE = "last-failure.json";
constexpr int FATAL_SIGNALS[] = { SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT };

// Filled before any handler can run; a handler reads them only.
char RECORD_PATH[4096] = {};
std::terminate_handler PREVIOUS_TERMINATE = nullptr;
struct sigaction PREVIOUS_ACTIONS[std::size(FATAL_SIGNALS)];
// std::terminate ends in abort(), whose SIGABRT must not overwrite the
// record the terminate handler wrote.
std::atomic<bool> WRITTEN { false };

struct Buffer {
    char text[512];
    std::size_t size = 0;
    void add(char c)
    {
        if (size < sizeof text)
            text[size++] = c;
    }
    void add(char const* s)
    {
        while (*s)
            add(*s++);
    }
    void add_json_string(char const* s)
    {
        add('"');
        for (; *s; ++s) {
            unsigned char c = static_cast<unsigned char>(*s);
            if (c == '"' || c == '\\') {
                add('\\');
                add(char(c));
            } else if (c < 0x20) {
                char const* hex = "0123456789abcdef";
                add("\\u00");
                add(hex[c >> 4]);
                add(hex[c & 15]);
            } else {
                add(char(c));
            }
        }
        add('"');
    }
};

void write_record(char const* location)
{
    if (RECORD_PATH[0] == 0 || WRITTEN.exchange(true))
        return;
    char thread[17] = {};
    prctl(PR_GET_NAME, thread, 0, 0, 0);
    Buffer b;
    b.add("{\"location\":");
    b.add_json_string(location);
    b.add(",\"thread\":");
    if (thread[0])
        b.add_json_string(thread);
    else
        b.add("null");
    b.add('}');
    int fd = ::open(RECORD_PATH, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    ssize_t ignored = ::write(fd, b.text, b.size);
    (void)ignored;
    ::close(fd);
}

char const* signal_name(int sig)
{
    switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    }
    return "signal";
}

void on_terminate()
{
    write_record("std::terminate");
    if (PREVIOUS_TERMINATE)
        PREVIOUS_TERMINATE();
    std::abort();
}

void on_signal(int sig, siginfo_t* info, void*)
{
    write_record(signal_name(sig));
    // The earlier disposition (the default, or a sanitizer's) takes over:
    // a fault comes again once this handler returns, as its instruction
    // runs again.
    for (std::size_t i = 0; i < std::size(FATAL_SIGNALS); ++i) {
        if (FATAL_SIGNALS[i] == sig)
            sigaction(sig, &PREVIOUS_ACTIONS[i], nullptr);
    }
    // A signal another process sent (kill, sigqueue, tgkill: si_code <= 0)
    // does not come again: returning would swallow it and run on.
    bool sent = info && info->si_code <= 0;
    if (sent || sig == SIGABRT || sig == SIGFPE)
        raise(sig);
}

} // namespace

void install_failure_hook()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    auto home = store::sync::get_home_app_dir();
    if (!home)
        return;
    std::string path = (*home / FAILURE_FILE).string();
    if (path.size() >= sizeof RECORD_PATH)
        return;
    std::memcpy(RECORD_PATH, path.c_str(), path.size() + 1);
    PREVIOUS_TERMINATE = std::set_terminate(on_terminate);
    for (std::size_t i = 0; i < std::size(FATAL_SIGNALS); ++i) {
        struct sigaction action {};
        action.sa_sigaction = on_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
        sigaction(FATAL_SIGNALS[i], &action, &PREVIOUS_ACTIONS[i]);
    }
}

void report_previous_failure()
{
    auto home = store::sync::get_home_app_dir();
    if (!home)
        return;
    auto path = *home / FAILURE_FILE;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return;
    std::stringstream text;
    text << in.rdbuf();
    in.close();
    // Removed first: a record that cannot be sent is not sent again.
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    auto record = json::Json::parse(text.str());
    if (record && record->is_object())
        error("panic", std::move(*record));
}

} // namespace tolk::analytics
