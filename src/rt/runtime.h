#pragma once
// The parts of the runtime a file can use without pulling in asio: process
// set-up and hops onto the main thread. The coroutine API is in rt/async.h.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace tolk::rt {

// Call first thing in every main. Ignores SIGPIPE process-wide: writing to
// an agent that already died must fail with EPIPE, not kill the app.
void init_process();

// Threads that run the I/O pool: the hardware threads, at least 2.
std::size_t io_thread_count();

// Whoever owns the main thread installs a poster that runs a function there
// (the GTK shell uses g_main_context_invoke; headless mains use MainQueue).
using MainPoster = std::function<void(std::function<void()>)>;
void set_main_poster(MainPoster poster);

// Runs `fn` on the main thread, later. Calls made before a poster is
// installed are kept and handed over, in order, when one is.
void post_main(std::function<void()> fn);

// A main loop for plain main threads: tests and the headless driver.
class MainQueue {
public:
    // Makes this queue the main poster; the thread that calls run() becomes the main thread.
    void install();
    void post(std::function<void()> fn);
    // Runs posted functions until stop(); functions posted before stop() still run.
    void run();
    void stop();

private:
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;
    bool stopping = false;
};

} // namespace tolk::rt
