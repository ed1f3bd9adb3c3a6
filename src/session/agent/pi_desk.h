#pragma once
// The registry through which answers, interrupts and the end of pi's output
// reach a pi session's open dialogs, one desk per live pi process. The
// dialogs themselves wait in the session's pending-request table.
//
//   auto token = pi_desk::open(session_id, client, pending, seq, stream);
//   if (auto desk = pi_desk::find(session_id)) co_return co_await desk->stop();
//   pi_desk::end(session_id, token); // by the reader, when pi's output ends
#include "harness/pi/dialog.h"
#include "harness/pi/mapper.h"
#include "session/session.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tolk::session::pi_desk {

// How long an interrupt waits for each of pi's answers.
constexpr std::chrono::seconds STOP_LIMIT { 30 };

// The session's mapper, shared by pi's output reader and a prompt steered
// into the running turn (which records what has streamed before it).
struct Stream {
    harness::pi::mapper::Mapper mapper;
    std::mutex mutex;
};

struct Desk {
    std::string session_id;
    std::shared_ptr<harness::pi::PiClient> client;
    SharedPending pending;
    SeqCounter seq;
    std::shared_ptr<Stream> stream;
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
    std::uint64_t token = 0;
    // The session and its pi, for a stop that pi does not heed.
    std::optional<LiveSession> live;
    rt::proc::ChildHandle agent;

    rt::Task<Result<void>> answer(std::string request_id, std::map<std::string, std::string> answers) const;
    // Cancels every open dialog ("Stopped") and refuses new ones until the
    // next prompt that does not steer.
    void cancel_cards() const;
    // cancel_cards, then "abort", then drops what pi still holds back.
    rt::Task<Result<void>> stop() const;
};

std::uint64_t open(std::string session_id, std::shared_ptr<harness::pi::PiClient> client, SharedPending pending,
    SeqCounter seq, std::shared_ptr<Stream> stream, LiveSession live, rt::proc::ChildHandle agent);
std::optional<Desk> find(std::string const& session_id);
// pi's output ended: its open dialogs end ("Ended"); a newer desk of the
// session (another token) is left alone.
void end(std::string const& session_id, std::uint64_t token);

// Opens the card of an asking dialog and shows its question; false when
// the session was interrupted (the caller then cancels it at pi).
bool register_dialog(harness::pi::PiClient const& client, SharedPending const& pending, harness::pi::dialog::Dialog dialog);

} // namespace tolk::session::pi_desk
