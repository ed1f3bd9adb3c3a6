#pragma once
// The companion-CLI protocol, version 6: the request records the application
// reads from `tolk`, the responses it writes back, and where the socket
// lives. Shared by the socket server and the `tolk` program.
//
//   auto request = proto::read_request(line);   // "missing field `cmd` at line 1 column 7"
//   std::string out = proto::encode_line(proto::Response { proto::Sent { .queued = false } });
//                                               // {"status":"sent","queued":false}\n
#include "base/fail.h"
#include "json/codec.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolk::proto {

constexpr std::uint32_t PROTOCOL_VERSION = 6;
// A request line, its line feed included, is read up to this limit; the
// program refuses longer ones before sending. Requests are a prompt and a
// few names.
constexpr std::size_t MAX_REQUEST_BYTES = 1 << 20;

// ---------------------------------------------------------------- locators

namespace locator {
struct Target { std::string target; };
struct Role { std::string role; std::optional<std::string> name; bool exact = false; };
struct Text { std::string text; bool exact = false; };
struct Label { std::string label; bool exact = false; };
struct Placeholder { std::string placeholder; bool exact = false; };
struct Alt { std::string alt; bool exact = false; };
struct Title { std::string title; bool exact = false; };
struct TestId { std::string id; };
struct Nth { std::string selector; std::int64_t index = 0; };
}
using Locator = std::variant<locator::Target, locator::Role, locator::Text, locator::Label, locator::Placeholder,
    locator::Alt, locator::Title, locator::TestId, locator::Nth>;

// The compact text the page scripts resolve: every field written, in order.
std::string locator_text(Locator const& at);

namespace get {
struct Text { };
struct Html { };
struct Value { };
struct Attr { std::string name; };
struct Title { };
struct Url { };
struct Count { };
struct Box { };
}
using Get = std::variant<get::Text, get::Html, get::Value, get::Attr, get::Title, get::Url, get::Count, get::Box>;

enum class Is : std::uint8_t { Visible, Enabled, Checked };

// ---------------------------------------------------------------- browser actions

namespace action {
struct Open { std::string url; };
struct Back { };
struct Forward { };
struct Reload { };
struct Close { };
struct Tabs { };
struct TabNew { std::optional<std::string> url; };
struct TabSwitch { std::int32_t id = 0; };
struct TabClose { std::optional<std::int32_t> id; };
struct Snapshot { bool interactive = false; bool compact = false; std::optional<std::string> selector; };
struct Click { Locator at; };
struct DblClick { Locator at; };
struct Focus { Locator at; };
struct Hover { Locator at; };
struct Type { Locator at; std::string text; };
struct Fill { Locator at; std::string text; };
struct Press { std::string key; };
struct Check { Locator at; };
struct Uncheck { Locator at; };
struct Select { Locator at; std::string value; };
struct Scroll { std::string direction; double amount = 0; };
struct ScrollIntoView { Locator at; };
struct Get { std::optional<Locator> at; proto::Get query; };
struct Is { proto::Is what = proto::Is::Visible; Locator at; };
struct Wait {
    std::optional<std::string> selector;
    std::optional<std::uint64_t> ms;
    std::optional<std::string> url;
    std::optional<std::string> text;
    std::optional<std::string> load;
};
struct Screenshot { std::optional<std::string> path; bool full = false; };
struct Eval { std::string js; };
struct Console { };
struct Errors { };
struct SetViewport { std::uint32_t width = 0; std::uint32_t height = 0; };
struct SetDevice { std::string name; };
struct RecordStart { };
struct RecordStop { std::optional<std::string> name; };
}

// Index = the verb's position, which a numeric tag selects: never reorder.
using BrowserAction = std::variant<action::Open, action::Back, action::Forward, action::Reload, action::Close,
    action::Tabs, action::TabNew, action::TabSwitch, action::TabClose, action::Snapshot, action::Click,
    action::DblClick, action::Focus, action::Hover, action::Type, action::Fill, action::Press, action::Check,
    action::Uncheck, action::Select, action::Scroll, action::ScrollIntoView, action::Get, action::Is, action::Wait,
    action::Screenshot, action::Eval, action::Console, action::Errors, action::SetViewport, action::SetDevice,
    action::RecordStart, action::RecordStop>;

constexpr std::string_view VERBS[] = { "open", "back", "forward", "reload", "close", "tabs", "tab_new",
    "tab_switch", "tab_close", "snapshot", "click", "dbl_click", "focus", "hover", "type", "fill", "press", "check",
    "uncheck", "select", "scroll", "scroll_into_view", "get", "is", "wait", "screenshot", "eval", "console",
    "errors", "set_viewport", "set_device", "record_start", "record_stop" };
static_assert(std::size(VERBS) == std::variant_size_v<BrowserAction>);

std::string_view verb_of(BrowserAction const& action);

// ---------------------------------------------------------------- requests

struct CreateSession {
    std::string prompt;
    std::optional<std::string> projectPath;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    std::optional<std::string> harness;
    std::optional<std::string> parentSessionId;
    std::optional<std::string> from;
    std::vector<std::string> issues;
    std::optional<bool> fast;
    bool hidden = false;
};

struct ListSessions {
    bool all = false;
    std::optional<std::string> projectPath;
    std::optional<std::string> parentSessionId;
};

struct SendMessage {
    std::string sessionId;
    std::string prompt;
    std::optional<std::string> fromSessionId;
};

struct IssueInput {
    std::string identifier;
    std::optional<std::string> title;
    std::optional<std::string> url;
};

struct LinkIssues {
    std::string sessionId;
    std::vector<IssueInput> issues;
    bool unlink = false;
};

struct BrowserRequest {
    std::string sessionId;
    BrowserAction action;
};

using Request = std::variant<CreateSession, ListSessions, SendMessage, LinkIssues, BrowserRequest>;

struct Envelope {
    std::uint32_t v = 0;
    Request request;
};

// The version probe, read before anything else of a line.
struct Version {
    std::uint32_t v = 0;
};

// One request line (its newline may still be on it); refusals end
// " at line L column C".
Result<Envelope> read_request(std::string_view line);
// The client's version, when the line holds one where the probe looks.
std::optional<std::uint32_t> probe_version(std::string_view line);

// ---------------------------------------------------------------- responses

struct SessionSummary {
    std::string sessionId;
    std::string title;
    std::string cwd;
    std::string projectPath;
    std::optional<std::string> branch;
    std::optional<std::string> worktreeName;
    std::string status;
    std::string modified;
    std::optional<std::string> parentSessionId;
    bool hidden = false;
};

struct IssueLink {
    std::string identifier;
    std::string title;
    std::string url;
};

struct Created {
    SessionSummary session;
    std::optional<std::string> base_ref;
};
struct Listed { std::vector<SessionSummary> sessions; };
struct Linked { std::vector<IssueLink> issues; };
struct Sent { bool queued = false; };
struct Browser {
    std::string output;
    json::Json data;
};
struct Error { std::string message; };

using Response = std::variant<Created, Listed, Linked, Sent, Browser, Error>;

// The compact JSON of the response and one newline: the only raw line feed.
std::string encode_line(Response const& response);

// The line of a "listed" answer written one session at a time, byte for
// byte what encode_line gives for the whole Listed: a listing of a large
// index never holds its summaries, only its text.
class ListedLine {
public:
    // `room`: the line's size when known from before, reserved at once.
    explicit ListedLine(std::size_t room = 0);
    void add(SessionSummary const& session);
    std::string finish() &&;

private:
    json::Writer m_w;
};

// ~/.tolk/tolk.sock ("tolk-dev.sock" for the development variant); none
// without a home directory. Creates and checks nothing.
enum class Variant : std::uint8_t { Release, Development };
std::optional<std::filesystem::path> socket_path(Variant variant = Variant::Release);

} // namespace tolk::proto
