#pragma once
// The companion-CLI socket: `tolk` run by an agent (or at a shell) writes
// one request line to ~/.tolk/tolk.sock and reads one response line.
//
//   rt::spawn(orchestration::serve(), "orchestration err");   // runs for the whole run
//   auto response = co_await orchestration::dispatch(std::move(request));
#include "proto/proto.h"
#include "rt/async.h"
#include "rt/sync.h"
#include "store/session_item.h"

#include <asio/local/stream_protocol.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace tolk::orchestration {

// A line that reaches the limit before its line feed is refused.
using proto::MAX_REQUEST_BYTES;
constexpr std::size_t READ_CHUNK_BYTES = 8192;
// A connection has this long to deliver its line: idle clients would hold
// a descriptor each for ever (300 of them exhausted a 256-descriptor limit).
// The dispatch after it has no limit: a new session waits for its agent.
constexpr std::chrono::seconds REQUEST_WAIT { 5 };
// Connections still reading their line at once; the rest wait in the listen
// backlog, which costs the process no descriptor (the agents' pipes and logs
// need theirs). Requests being answered are not counted: 64 browser waits of
// up to 60 s each held every listing and message behind them.
constexpr std::size_t MAX_READING = 64;
// After the answer, what the client still sends is read away until it
// closes its side, or sends nothing for this long.
constexpr std::chrono::seconds DRAIN_WAIT { 5 };
constexpr std::size_t DRAIN_CHUNK_BYTES = 65536;
// How long accepting rests when the process is out of descriptors.
constexpr std::chrono::milliseconds ACCEPT_PAUSE { 100 };

// Binds the socket and accepts for the rest of the run; returns only when it
// cannot start.
rt::Task<Result<void>> serve();
// Answers one connection: one request line in, at most one response line out.
// `reading` is the connection's place under the reading cap, given back
// once the line is in.
rt::Task<Result<void>> handle(asio::local::stream_protocol::socket socket, rt::Semaphore::Permit reading);
// The answer for one request line, version probe and parse included.
rt::Task<proto::Response> answer_line(std::string line);

rt::Task<Result<proto::Response>> dispatch(proto::Request request);

rt::Task<Result<proto::Response>> create_session(proto::CreateSession request);
rt::Task<Result<proto::Response>> list_sessions(proto::ListSessions request);
rt::Task<Result<proto::Response>> send_message(proto::SendMessage request);
rt::Task<Result<proto::Response>> link_issues(proto::LinkIssues request);
rt::Task<proto::Response> browse(proto::BrowserRequest request);

// The request's project, else the caller's, canonical when it exists.
std::optional<std::string> project_from(std::optional<std::string> const& project_path,
    std::optional<store::SessionIndexItem> const& caller);
proto::SessionSummary summarize(store::SessionIndexItem item);
// A word the user gave, as messages show it: "a \"b\"".
std::string quote_word(std::string_view text);
// Empty or Unicode white space only.
bool is_blank(std::string_view text);

// The home directory the socket may be served from: owned by this account
// and open to nobody else. `mode` and `owner` as stat gives them.
Result<void> check_home(std::string const& home, unsigned mode, unsigned owner, unsigned self);

} // namespace tolk::orchestration
