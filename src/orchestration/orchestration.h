#pragma once
// The companion-CLI socket: `tolk` run by an agent (or at a shell) writes
// one request line to ~/.tolk/tolk.sock and reads one response line.
//
//   rt::spawn(orchestration::serve(), "orchestration err");   // runs for the whole run
//   auto response = co_await orchestration::dispatch(std::move(request));
#include "proto/proto.h"
#include "rt/async.h"
#include "store/session_item.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace tolk::orchestration {

// A line that reaches the limit before its line feed is refused.
using proto::MAX_REQUEST_BYTES;
// A connection has this long to deliver its line: idle clients would hold
// a descriptor each for ever (300 of them exhausted a 256-descriptor limit).
// The dispatch after it has no limit: a new session waits for its agent.
constexpr std::chrono::seconds REQUEST_WAIT { 5 };
// Connections one process may hold open at once, answers being worked on
// not counted: one `tolk` holds one, and a client that opens many (idle,
// or leaking them) must not take the descriptors everyone else needs. The
// next is answered with an error at once.
constexpr std::size_t MAX_CONNECTIONS_PER_PEER = 16;
// After the answer, what the client still sends is read away until it
// closes its side, or sends nothing for this long; an answer the client
// takes nothing of for this long is given up, whatever the client sends
// meanwhile (a byte every 2 s kept a 64 MiB answer held for as long).
constexpr std::chrono::seconds DRAIN_WAIT { 5 };
// Answers waiting for their clients to take them, all connections
// together, each answer once however many clients it goes to, and those
// being built: 64 clients that read nothing held 5.2 GB. An answer that
// would go past this is refused in its place; a small one always goes out.
constexpr std::size_t MAX_HELD_ANSWER_BYTES = 256u << 20;
constexpr std::size_t ALWAYS_SENT_ANSWER_BYTES = 64u << 10;
// Listings built at once; the others wait their turn in arrival order (any
// other request is answered at once). 10,000 clients on a 64 MB index built
// them all at once, 2.2 GB, and the socket answered nobody for 20 s. A
// build holds only its line, and answers every client waiting with it.
constexpr std::size_t MAX_ANSWERS_BUILDING = 4;
// How long accepting rests when the process is out of descriptors.
constexpr std::chrono::milliseconds ACCEPT_PAUSE { 100 };
// The descriptor limit the server raises its soft limit to, when the hard
// one allows: every connection waiting on its line holds one. Not beyond:
// children inherit it, and some close every descriptor up to it at start.
constexpr unsigned long DESCRIPTORS_WANTED = 65536;

// Binds the socket and serves it from a thread of its own (one epoll loop:
// a connection costs the others nothing until its line is whole, and
// answers are worked on off the loop) for the rest of the run; fails only
// when it cannot start.
rt::Task<Result<void>> serve();
// The answer for one request line, version probe and parse included.
rt::Task<proto::Response> answer_line(std::string line);

rt::Task<Result<proto::Response>> dispatch(proto::Request request);

rt::Task<Result<proto::Response>> create_session(proto::CreateSession request);
rt::Task<Result<proto::Response>> list_sessions(proto::ListSessions request);
// The listing's answer line, written straight from the index as read
// (`room`: its size last time, to reserve). One line is shared by every
// listing of the same sessions from the same read of the index while any
// client still holds it: a storm of one listing builds and holds it once.
rt::Task<Result<std::shared_ptr<std::string const>>> listing_line(proto::ListSessions request, std::size_t room);
rt::Task<Result<proto::Response>> send_message(proto::SendMessage request);
rt::Task<Result<proto::Response>> link_issues(proto::LinkIssues request);
rt::Task<proto::Response> browse(proto::BrowserRequest request);

// The request's project, else the caller's, canonical when it exists.
std::optional<std::string> project_from(std::optional<std::string> const& project_path,
    std::optional<store::SessionIndexItem> const& caller);
proto::SessionSummary summarize(store::SessionIndexItem const& item);
// A word the user gave, as messages show it: "a \"b\"".
std::string quote_word(std::string_view text);
// Empty or Unicode white space only.
bool is_blank(std::string_view text);

// The home directory the socket may be served from: owned by this account
// and open to nobody else. `mode` and `owner` as stat gives them.
Result<void> check_home(std::string const& home, unsigned mode, unsigned owner, unsigned self);

} // namespace tolk::orchestration
