// tolk-invoke: the back end and its command dispatcher without the window,
// for tests and scripts. Reads one JSON request per line on stdin,
//   {"cmd":"list_models","args":{...},"id":7}
// and prints, in the order they happen, one line per reply
//   {"id":7,"ok":VALUE} or {"id":7,"err":VALUE}   ("id" only when given)
// and one line per emitted event
//   {"event":NAME,"payload":VALUE}
// Options: --parallel (dispatch every line at once instead of waiting for
// each reply), --linger MS (after the last reply, keep printing events for
// MS milliseconds), --no-startup (skip the start-up maintenance; --startup after it runs it again),
// --list-commands (print the names of the commands served, in the table's
// order, as one JSON array, and exit), --socket (also serve the
// companion-CLI socket ~/.tolk/tolk.sock for as long as it runs), --cli-sync
// (run the companion-CLI sync at start-up and wait for it; a test's fake
// tolk on PATH). A line {"wait":MS} pauses reading for
// MS milliseconds (at most a minute). At the end of the input, or on
// SIGTERM, every live agent is stopped with what it started before the
// process ends. When the desktop application runs on the same home (it
// holds ~/.tolk/app.lock), a line on stderr says so; both keep every edit.
#include "base/memory.h"
#include "analytics/analytics.h"
#include "app/commands.h"
#include "app/startup.h"
#include "command/dispatch.h"
#include "command/emit.h"
#include "command/registry.h"
#include "command/request.h"
#include "rt/async.h"
#include "rt/runtime.h"
#include "store/home.h"
#include "transcription/audio.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace tolk;

namespace {

std::mutex OUT_LOCK;

void print_line(std::string const& line)
{
    std::lock_guard guard(OUT_LOCK);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The reply line written in its parts: a whole log's answer is not copied
// once more into a line.
void print_reply(std::string_view id_json, command::Reply const& reply)
{
    std::lock_guard guard(OUT_LOCK);
    std::fputc('{', stdout);
    if (!id_json.empty()) {
        std::fputs("\"id\":", stdout);
        std::fwrite(id_json.data(), 1, id_json.size(), stdout);
        std::fputc(',', stdout);
    }
    std::fputs(reply.ok ? "\"ok\":" : "\"err\":", stdout);
    std::fwrite(reply.json.data(), 1, reply.json.size(), stdout);
    std::fputs("}\n", stdout);
    std::fflush(stdout);
}

struct Pending {
    std::mutex lock;
    std::condition_variable changed;
    int outstanding = 0;

    void add()
    {
        std::lock_guard guard(lock);
        ++outstanding;
    }
    void done()
    {
        std::lock_guard guard(lock);
        --outstanding;
        changed.notify_all();
    }
    void wait_idle()
    {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return outstanding == 0; });
    }
};

// A command of the table that nothing binds is refused as "not available
// yet"; the front end's contract test compares its own lists with this one.
int print_served_commands()
{
    app::bind_all_commands();
    std::vector<std::string> names;
    for (auto const& spec : command::command_table()) {
        if (command::registry().find(spec.name))
            names.emplace_back(spec.name);
    }
    print_line(json::encode(names));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    analytics::install_failure_hook();
    rt::init_process();
    bool parallel = false, startup = true, list_commands = false, socket = false, cli_sync = false;
    long linger_ms = 0;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--parallel"))
            parallel = true;
        else if (!std::strcmp(argv[i], "--no-startup"))
            startup = false;
        else if (!std::strcmp(argv[i], "--startup"))
            startup = true;
        else if (!std::strcmp(argv[i], "--list-commands"))
            list_commands = true;
        else if (!std::strcmp(argv[i], "--socket"))
            socket = true;
        else if (!std::strcmp(argv[i], "--cli-sync"))
            cli_sync = true;
        else if (!std::strcmp(argv[i], "--linger") && i + 1 < argc)
            linger_ms = std::strtol(argv[++i], nullptr, 10);
        else {
            std::fprintf(stderr, "usage: tolk-invoke [--parallel] [--linger MS] [--no-startup] [--startup] [--list-commands] [--socket] [--cli-sync]\n");
            return 2;
        }
    }
    if (list_commands)
        return print_served_commands();

    // Nothing is refused: both keep every edit, each under the file's lock;
    // but a test or script should know its home is shared.
    if (auto home = store::sync::get_home_app_dir()) {
        auto lock = *home / store::APP_LOCK_NAME;
        if (auto pid = store::flock_holder(lock))
            std::fprintf(stderr, "[tolk-invoke] the desktop application (pid %d) holds %s: it uses this home too\n", int(*pid),
                lossy_utf8(lock.native()).c_str());
    }

    rt::MainQueue main_queue;
    main_queue.install();
    command::set_event_sink([](std::string_view name, std::string const& payload) {
        print_line("{\"event\":" + json::encode(std::string(name)) + ",\"payload\":" + payload + "}");
    });
    app::bind_all_commands();
    // SIGTERM, SIGINT and SIGHUP end the run as the end of the input does,
    // without waiting for the commands in flight.
    app::on_exit_signal([] {
        std::thread([] {
            app::stop_sessions_for_exit();
            transcription::audio::restore_other_audio();
            std::fflush(stdout);
            std::_Exit(0);
        }).detach();
    });

    std::thread reader([&] {
        if (startup) {
            // The app starts these detached; a test driver waits so that its
            // first command sees the maintained index.
            auto tasks = app::start_background_tasks(socket ? app::SocketServer::Serve : app::SocketServer::Off,
                cli_sync ? app::CliSync::Run : app::CliSync::Skip);
            rt::block_on(tasks.maintenance.join());
            if (tasks.cli_sync)
                rt::block_on(tasks.cli_sync->join());
        } else {
            if (socket)
                app::start_socket_server();
            if (cli_sync)
                rt::block_on(rt::spawn_join(app::sync_companion_cli()).join());
        }
        Pending pending;
        std::string line;
        while (std::getline(std::cin, line)) {
            if (command::is_blank_request(line))
                continue;
            // The line moves into the request and on into the command: no copies.
            command::Request request = command::read_request(std::move(line));
            if (auto const* bad = std::get_if<command::BadRequest>(&request)) {
                print_line(command::reply_line("", command::reply_error_text(bad->message)));
                continue;
            }
            if (auto const* wait = std::get_if<command::WaitRequest>(&request)) {
                std::this_thread::sleep_for(wait->duration);
                continue;
            }
            // post_main takes a copyable function; the call's document is move-only.
            auto call = std::make_shared<command::CallRequest>(std::get<command::CallRequest>(std::move(request)));
            pending.add();
            rt::post_main([&pending, call] {
                bool handled = command::dispatch(call->name, std::move(call->args), [&pending, id_json = call->id_json](command::Reply reply) {
                    print_reply(id_json, reply);
                    std::size_t bytes = reply.json.size();
                    reply.json = {};
                    base::release_after_transient(bytes);
                    pending.done();
                });
                if (!handled) {
                    print_line(command::reply_line(call->id_json, command::reply_error_text(command::not_found_text(call->name))));
                    pending.done();
                }
            });
            if (!parallel)
                pending.wait_idle();
        }
        pending.wait_idle();
        if (linger_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(linger_ms));
        // Reports still in flight would die with the process.
        analytics::wait_idle();
        // An agent left running would outlive the run with parent 1.
        app::stop_sessions_for_exit();
        main_queue.stop();
    });
    main_queue.run();
    reader.join();
    // A dictation still running must not leave the speakers muted.
    transcription::audio::restore_other_audio();
    // Tasks may still hold the pool; end without running destructors.
    std::fflush(stdout);
    std::_Exit(0);
}
