#pragma once
// Waiting permission requests and the answers Claude Code reads back. The
// waiting form is shared by every harness; the answer lines are Claude
// Code's (free-form objects, so their keys come out sorted).
//
//   auto [pending, options] = permissions::pending_request(request);
//   table->insert(request_id, std::move(pending));
//   ...
//   json::Json line = permissions::decision_response(request_id, pending, option);
#include "events/payloads.h"
#include "harness/claude_code/parser.h"
#include "harness/rpc/request_id.h"
#include "json/json.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tolk::harness {

using PermissionUpdate = harness::claude_code::parser::PermissionUpdate;

struct ResolvedOption {
    std::string id;
    std::string label;
    PermissionOptionKind kind = PermissionOptionKind::Once;
    PermissionBehavior behavior = PermissionBehavior::Allow;
    std::vector<PermissionUpdate> updates; // sent back with a Claude Code decision
    std::optional<json::Json> outcome;     // the JSON-RPC result; none for Claude Code
};

namespace reply {
struct Control {}; // Claude Code: the answer repeats the request id
// Claude Code's MCP elicitation: each question stands for one property of
// the server's form (or, without one, for the whole request).
struct Elicitation {
    struct Field {
        std::string question; // the answers' key
        std::string property; // empty: the request's one yes-or-no question
        std::string type;     // the schema's "type": "string", "number", "integer", "boolean", "array"
        std::vector<std::pair<std::string, std::string>> choices; // label, value
    };
    std::vector<Field> fields;
    bool url = false; // accepted without content
};
struct Rpc {
    rpc::RequestId id;
};
struct Dialog {
    std::string method;
};
} // namespace reply
using PendingReply = std::variant<reply::Control, reply::Rpc, reply::Dialog, reply::Elicitation>;

struct PendingRequest {
    std::string tool_use_id;
    std::string tool_name;
    json::Json input;
    std::map<std::string, ResolvedOption> options; // empty for questions
    PendingReply reply;
};

// Order kept, for the event; a repeated id is kept twice here.
std::vector<PermissionOption> permission_options(std::vector<ResolvedOption> const& options);
// Keyed by id; a repeated id replaces the earlier option.
std::map<std::string, ResolvedOption> option_map(std::vector<ResolvedOption> options);

// One session's waiting requests, keyed by the agent's request id. The
// lock is held for one lookup, insert or removal, never across a wait.
class PendingTable {
public:
    // Replaces a request already waiting under `request_id`.
    void insert(std::string request_id, PendingRequest request);
    // As insert, unless `refused` is set (tested under the table's lock, so
    // a request either is refused or is there for a later take_all).
    bool insert_unless(std::atomic<bool> const& refused, std::string request_id, PendingRequest request);
    // Empties the table, in id order.
    std::vector<std::pair<std::string, PendingRequest>> take_all();
    // Takes out, in id order, the requests `wanted` holds for; the rest wait on.
    std::vector<std::pair<std::string, PendingRequest>> take_if(std::function<bool(PendingRequest const&)> const& wanted);
    std::optional<PendingRequest> take(std::string_view request_id);
    // An answer: the request and its chosen option, looked up and taken out
    // under one hold, so a request the agent reissues under the same id
    // meanwhile never gets the earlier one's answer. A request without that
    // option stays waiting for a correct one.
    struct Answered {
        PendingRequest request;
        ResolvedOption option;
    };
    enum class Missing : std::uint8_t { Request, Option };
    std::variant<Answered, Missing> take_answered(std::string_view request_id, std::string_view option_id);
    std::size_t size() const;

private:
    mutable std::mutex mutex;
    std::map<std::string, PendingRequest, std::less<>> table;
};

} // namespace tolk::harness

namespace tolk::harness::claude_code::permissions {

using harness::PendingRequest;
using harness::ResolvedOption;

// The message every unanswerable control request is denied with.
inline constexpr std::string_view UNANSWERABLE = "This client cannot answer that request.";

struct Pending {
    PendingRequest request;
    std::vector<PermissionOption> options; // "once", the usable suggestions, "deny"
};

// "Allow once", one option per usable suggestion ("suggestion_<n>" by its
// place in the list as sent), "Deny". Never fails.
Pending pending_request(parser::PermissionRequest const& request);
// The waiting form of an AskUserQuestion request: no options.
PendingRequest pending_questions(parser::PermissionRequest const& request);

json::Json decision_response(std::string_view request_id, PendingRequest const& request, ResolvedOption const& option);
json::Json answer_response(std::string_view request_id, PendingRequest const& request,
    std::map<std::string, std::string> const& answers);
// The SDK's error answer, for a request this client does not answer.
json::Json error_response(std::string_view request_id, std::string_view message);

// An elicitation as the questions card shows it: one question per form
// property, in the server's order (the first led by the server's message),
// or one "Accept"/"Decline" question when there is no form.
struct Elicited {
    PendingRequest request;
    std::vector<Question> questions;
};
Elicited pending_elicitation(parser::ElicitationRequest const& request);
// The answers as an ElicitationResult: "decline" when none was given, else
// "accept" with each answered property in its schema type.
json::Json elicitation_response(std::string_view request_id, harness::reply::Elicitation const& form,
    std::map<std::string, std::string> const& answers);

} // namespace tolk::harness::claude_code::permissions
