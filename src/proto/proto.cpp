/*
 * Translates the line-based JSON protocol of requests and responses to and from C++ types, and
 * locates the socket for it. The constexpr tables bind each struct's members to wire keys and each
 * variant's alternatives to tag words; json::decode, json::encode and json::write work from them.
 * A request line goes through read_request, or through probe_version when just its version number
 * is wanted. Replies leave through encode_line, or through ListedLine, which builds a session list
 * piece by piece. Some functions repeat keys or rely on positions from the tables, so the two have
 * to change together.
 */
#include "proto/proto.h"

#include "base/memory.h"
#include "base/user_home.h"
#include "json/value.h"

namespace tolk::json {

using namespace tolk::proto;

// ---- locators

template<> inline constexpr auto RECORD<locator::Target> = record("Target", required("target", &locator::Target::target));
// locator_text writes these same keys by hand, here and for the other locator records. A key
// renamed or added in a table must be changed there too.
template<> inline constexpr auto RECORD<locator::Role> = record("Role", required("role", &locator::Role::role),
    optional_omitted("name", &locator::Role::name), defaulted("exact", &locator::Role::exact));
template<> inline constexpr auto RECORD<locator::Text> = record("Text", required("text", &locator::Text::text),
    defaulted("exact", &locator::Text::exact));
template<> inline constexpr auto RECORD<locator::Label> = record("Label", required("label", &locator::Label::label),
    defaulted("exact", &locator::Label::exact));
template<> inline constexpr auto RECORD<locator::Placeholder> = record("Placeholder",
    required("placeholder", &locator::Placeholder::placeholder), defaulted("exact", &locator::Placeholder::exact));
template<> inline constexpr auto RECORD<locator::Alt> = record("Alt", required("alt", &locator::Alt::alt),
    defaulted("exact", &locator::Alt::exact));
template<> inline constexpr auto RECORD<locator::Title> = record("Title", required("title", &locator::Title::title),
    defaulted("exact", &locator::Title::exact));
// The key is "id", while the tag that selects this record is "test_id"; the two words are easily
// confused.
template<> inline constexpr auto RECORD<locator::TestId> = record("TestId", required("id", &locator::TestId::id));
template<> inline constexpr auto RECORD<locator::Nth> = record("Nth", required("selector", &locator::Nth::selector),
    required("index", &locator::Nth::index));
// The tags are matched to the variant's alternatives by position: locator_text picks
// wire[at.index()]. The ninth alternative is therefore written as "nth". Inserting a tag or an
// alternative in the middle of one list and not the other would shift the names of all that
// follow.
template<> inline constexpr auto UNION<Locator> = internally_tagged<Locator>("Locator", "by",
    { "target", "role", "text", "label", "placeholder", "alt", "title", "test_id", "nth" });

// A record without fields has no member pointer from which its type could be deduced, so the type
// is spelled out as a template argument. The same goes for the other empty records below.
template<> inline constexpr auto RECORD<get::Text> = record<get::Text>("Text");
template<> inline constexpr auto RECORD<get::Html> = record<get::Html>("Html");
template<> inline constexpr auto RECORD<get::Value> = record<get::Value>("Value");
template<> inline constexpr auto RECORD<get::Attr> = record("Attr", required("name", &get::Attr::name));
template<> inline constexpr auto RECORD<get::Title> = record<get::Title>("Title");
template<> inline constexpr auto RECORD<get::Url> = record<get::Url>("Url");
template<> inline constexpr auto RECORD<get::Count> = record<get::Count>("Count");
template<> inline constexpr auto RECORD<get::Box> = record<get::Box>("Box");
// The tag key is "what" and not "action", because this union is flattened into action::Get: both
// tags end up in one object, as in {"action":"get","what":"url"}. Equal keys would collide, and so
// would a query field named like a field of action::Get.
template<> inline constexpr auto UNION<proto::Get> = internally_tagged<proto::Get>("Get", "what",
    { "text", "html", "value", "attr", "title", "url", "count", "box" });

// Each value is paired with its word here, so unlike the unions this table does not depend on
// declaration order.
template<> inline constexpr auto ENUM<proto::Is> = enumeration<proto::Is>("Is",
    { { proto::Is::Visible, "visible" }, { proto::Is::Enabled, "enabled" }, { proto::Is::Checked, "checked" } });

// ---- browser actions

template<> inline constexpr auto RECORD<action::Open> = record("Open", required("url", &action::Open::url));
template<> inline constexpr auto RECORD<action::Back> = record<action::Back>("Back");
template<> inline constexpr auto RECORD<action::Forward> = record<action::Forward>("Forward");
template<> inline constexpr auto RECORD<action::Reload> = record<action::Reload>("Reload");
template<> inline constexpr auto RECORD<action::Close> = record<action::Close>("Close");
template<> inline constexpr auto RECORD<action::Tabs> = record<action::Tabs>("Tabs");
template<> inline constexpr auto RECORD<action::TabNew> = record("TabNew", optional_omitted("url", &action::TabNew::url));
template<> inline constexpr auto RECORD<action::TabSwitch> = record("TabSwitch", required("id", &action::TabSwitch::id));
// The id may be left out when closing a tab but is required when switching to one.
template<> inline constexpr auto RECORD<action::TabClose> = record("TabClose", optional_omitted("id", &action::TabClose::id));
template<> inline constexpr auto RECORD<action::Snapshot> = record("Snapshot",
    defaulted("interactive", &action::Snapshot::interactive), defaulted("compact", &action::Snapshot::compact),
    optional_omitted("selector", &action::Snapshot::selector));
template<> inline constexpr auto RECORD<action::Click> = record("Click", required("at", &action::Click::at));
template<> inline constexpr auto RECORD<action::DblClick> = record("DblClick", required("at", &action::DblClick::at));
template<> inline constexpr auto RECORD<action::Focus> = record("Focus", required("at", &action::Focus::at));
template<> inline constexpr auto RECORD<action::Hover> = record("Hover", required("at", &action::Hover::at));
// Type and Fill carry the same keys, as do Check and Uncheck, so the "action" tag alone tells them
// apart.
template<> inline constexpr auto RECORD<action::Type> = record("Type", required("at", &action::Type::at),
    required("text", &action::Type::text));
template<> inline constexpr auto RECORD<action::Fill> = record("Fill", required("at", &action::Fill::at),
    required("text", &action::Fill::text));
template<> inline constexpr auto RECORD<action::Press> = record("Press", required("key", &action::Press::key));
template<> inline constexpr auto RECORD<action::Check> = record("Check", required("at", &action::Check::at));
template<> inline constexpr auto RECORD<action::Uncheck> = record("Uncheck", required("at", &action::Uncheck::at));
template<> inline constexpr auto RECORD<action::Select> = record("Select", required("at", &action::Select::at),
    required("value", &action::Select::value));
template<> inline constexpr auto RECORD<action::Scroll> = record("Scroll",
    required("direction", &action::Scroll::direction), required("amount", &action::Scroll::amount));
template<> inline constexpr auto RECORD<action::ScrollIntoView> = record("ScrollIntoView",
    required("at", &action::ScrollIntoView::at));
// Read only as the "get" alternative, and a flattened record has no array
// form: the one message with this name, "… expected struct variant
// BrowserAction::Get", names the variant.
template<> inline constexpr auto RECORD<action::Get> = record("variant BrowserAction::Get",
    optional_omitted("at", &action::Get::at), flatten(&action::Get::query));
// Here "what" is an ordinary field of the record, while for get it is the tag of a nested union.
// The element is required, whereas get accepts a message without "at".
template<> inline constexpr auto RECORD<action::Is> = record("Is", required("what", &action::Is::what),
    required("at", &action::Is::at));
// Every field is optional, so the table accepts a wait that names none of them, or several at
// once. Choosing between them is left to the code that carries out the action.
template<> inline constexpr auto RECORD<action::Wait> = record("Wait",
    optional_omitted("selector", &action::Wait::selector), optional_omitted("ms", &action::Wait::ms),
    optional_omitted("url", &action::Wait::url), optional_omitted("text", &action::Wait::text),
    optional_omitted("load", &action::Wait::load));
template<> inline constexpr auto RECORD<action::Screenshot> = record("Screenshot",
    optional_omitted("path", &action::Screenshot::path), defaulted("full", &action::Screenshot::full));
template<> inline constexpr auto RECORD<action::Eval> = record("Eval", required("js", &action::Eval::js));
template<> inline constexpr auto RECORD<action::Console> = record<action::Console>("Console");
template<> inline constexpr auto RECORD<action::Errors> = record<action::Errors>("Errors");
template<> inline constexpr auto RECORD<action::SetViewport> = record("SetViewport",
    required("width", &action::SetViewport::width), required("height", &action::SetViewport::height));
template<> inline constexpr auto RECORD<action::SetDevice> = record("SetDevice", required("name", &action::SetDevice::name));
template<> inline constexpr auto RECORD<action::RecordStart> = record<action::RecordStart>("RecordStart");
template<> inline constexpr auto RECORD<action::RecordStop> = record("RecordStop",
    optional_omitted("name", &action::RecordStop::name));
// The order must match the variant's alternatives. verb_of uses the same index into VERBS, so a
// new action needs its entry at the same position in three places: the variant, this list and
// VERBS. With index 10, for example, the tag is "click".
template<> inline constexpr auto UNION<BrowserAction> = internally_tagged<BrowserAction>("BrowserAction", "action",
    { "open", "back", "forward", "reload", "close", "tabs", "tab_new", "tab_switch", "tab_close", "snapshot", "click",
        "dbl_click", "focus", "hover", "type", "fill", "press", "check", "uncheck", "select", "scroll",
        "scroll_into_view", "get", "is", "wait", "screenshot", "eval", "console", "errors", "set_viewport",
        "set_device", "record_start", "record_stop" });

// ---- requests

template<> inline constexpr auto RECORD<CreateSession> = record("CreateSession",
    required("prompt", &CreateSession::prompt), optional("projectPath", &CreateSession::projectPath),
    optional("model", &CreateSession::model), optional("effort", &CreateSession::effort),
    optional("harness", &CreateSession::harness), optional("parentSessionId", &CreateSession::parentSessionId),
    optional("from", &CreateSession::from), defaulted("issues", &CreateSession::issues),
    optional("fast", &CreateSession::fast), defaulted("hidden", &CreateSession::hidden));
// No field is required, so a message with nothing but its tag is a complete list request.
template<> inline constexpr auto RECORD<ListSessions> = record("ListSessions", defaulted("all", &ListSessions::all),
    optional("projectPath", &ListSessions::projectPath), optional("parentSessionId", &ListSessions::parentSessionId));
template<> inline constexpr auto RECORD<SendMessage> = record("SendMessage",
    required("sessionId", &SendMessage::sessionId), required("prompt", &SendMessage::prompt),
    optional("fromSessionId", &SendMessage::fromSessionId));
// A request may name an issue by its identifier alone; the IssueLink sent back has to carry title
// and url as well.
template<> inline constexpr auto RECORD<IssueInput> = record("IssueInput",
    required("identifier", &IssueInput::identifier), optional("title", &IssueInput::title),
    optional("url", &IssueInput::url));
template<> inline constexpr auto RECORD<LinkIssues> = record("LinkIssues", required("sessionId", &LinkIssues::sessionId),
    required("issues", &LinkIssues::issues), defaulted("unlink", &LinkIssues::unlink));
template<> inline constexpr auto RECORD<BrowserRequest> = record("BrowserRequest",
    required("sessionId", &BrowserRequest::sessionId), required("action", &BrowserRequest::action));
// The tag key is "cmd". The action inside a browser request has its own tag, "action", in an
// object of its own under that key.
template<> inline constexpr auto UNION<Request> = internally_tagged<Request>("Request", "cmd",
    { "create_session", "list_sessions", "send_message", "link_issues", "browser" });
// Flattening places the version beside the command's own fields, with no nested object, as in
// {"v":1,"cmd":"list_sessions"}. No command may therefore have a field named "v" or "cmd".
template<> inline constexpr auto RECORD<Envelope> = record("Envelope", required("v", &Envelope::v),
    flatten(&Envelope::request));
// Reads the same "v" key as Envelope but asks for no command. The key has to stay the same in both
// records, or probe_version would look for something that requests do not carry.
template<> inline constexpr auto RECORD<Version> = record("Version", required("v", &Version::v));

// ---- responses

template<> inline constexpr auto RECORD<SessionSummary> = record("SessionSummary",
    required("sessionId", &SessionSummary::sessionId), required("title", &SessionSummary::title),
    required("cwd", &SessionSummary::cwd), required("projectPath", &SessionSummary::projectPath),
    optional("branch", &SessionSummary::branch), optional("worktreeName", &SessionSummary::worktreeName),
    required("status", &SessionSummary::status), required("modified", &SessionSummary::modified),
    optional("parentSessionId", &SessionSummary::parentSessionId), required("hidden", &SessionSummary::hidden));
template<> inline constexpr auto RECORD<IssueLink> = record("IssueLink", required("identifier", &IssueLink::identifier),
    required("title", &IssueLink::title), required("url", &IssueLink::url));
// The key is "base_ref", in another style than the camel-case keys around it. The strings are the
// wire contract and the member names are not: renaming a member is free, while changing a string
// breaks the other side.
template<> inline constexpr auto RECORD<Created> = record("Created", required("session", &Created::session),
    optional("base_ref", &Created::base_ref));
// ListedLine writes this shape by hand. Another field added here would appear in a Listed passed
// to encode_line but not in the lines ListedLine builds.
template<> inline constexpr auto RECORD<Listed> = record("Listed", required("sessions", &Listed::sessions));
template<> inline constexpr auto RECORD<Linked> = record("Linked", required("issues", &Linked::issues));
template<> inline constexpr auto RECORD<Sent> = record("Sent", required("queued", &Sent::queued));
template<> inline constexpr auto RECORD<proto::Browser> = record("Browser", required("output", &proto::Browser::output),
    required("data", &proto::Browser::data));
template<> inline constexpr auto RECORD<proto::Error> = record("Error", required("message", &proto::Error::message));
// The tag key "status" also occurs in SessionSummary. They do not clash, since summaries sit one
// level deeper, under "session" or "sessions".
template<> inline constexpr auto UNION<Response> = internally_tagged<Response>("Response", "status",
    { "created", "listed", "linked", "sent", "browser", "error" });

} // namespace tolk::json

namespace tolk::proto {

namespace {

// Merges several lambdas into one callable for std::visit. The using line brings their call
// operators into one overload set; without it the call would be ambiguous between the bases.
template<class... F>
struct overloaded : F... {
    using F::operator()...;
};
// Lets the lambda types, which cannot be written out, be deduced from the initializers.
template<class... F>
overloaded(F...) -> overloaded<F...>;

// Writes the flag when it is false too, so the six locator kinds that have it produce it every
// time.
void write_exact(json::Writer& w, bool exact)
{
    w.key("exact");
    w.boolean(exact);
}

} // namespace

// Gives a locator one fixed text form: the tag first, then the fields in a set order, with absent
// values spelled out. A role locator for "button" with no name and exact unset becomes
// {"by":"role","role":"button","name":null,"exact":false}. There is no catch-all lambda, so a new
// alternative without its own case fails to compile instead of being written incompletely.
std::string locator_text(Locator const& at)
{
    json::Writer w;
    w.begin_object();
    w.key("by");
    // Taken from the union's table, so the tag written here is the same one the table uses for
    // this alternative.
    w.string(json::UNION<Locator>.wire[at.index()]);
    std::visit(overloaded {
        [&](locator::Target const& l) { w.key("target"); w.string(l.target); },
        [&](locator::Role const& l) {
            w.key("role");
            w.string(l.role);
            w.key("name");
            // A missing name is written as null and not dropped, so the key is present for every
            // role locator.
            if (l.name)
                w.string(*l.name);
            else
                w.null();
            write_exact(w, l.exact);
        },
        [&](locator::Text const& l) { w.key("text"); w.string(l.text); write_exact(w, l.exact); },
        [&](locator::Label const& l) { w.key("label"); w.string(l.label); write_exact(w, l.exact); },
        [&](locator::Placeholder const& l) { w.key("placeholder"); w.string(l.placeholder); write_exact(w, l.exact); },
        [&](locator::Alt const& l) { w.key("alt"); w.string(l.alt); write_exact(w, l.exact); },
        [&](locator::Title const& l) { w.key("title"); w.string(l.title); write_exact(w, l.exact); },
        [&](locator::TestId const& l) { w.key("id"); w.string(l.id); },
        [&](locator::Nth const& l) {
            w.key("selector");
            w.string(l.selector);
            w.key("index");
            w.number(l.index);
        },
    }, at);
    w.end_object();
    return w.take();
}

// Relies on VERBS listing the verbs in the order of the variant's alternatives; there is no lookup
// by name.
std::string_view verb_of(BrowserAction const& action) { return VERBS[action.index()]; }

// Decodes the line once and, in the one case of trailing text, decodes the object a second time by
// itself. If the object is sound, the complaint about trailing text stands; if it has a fault of
// its own, that fault is reported instead.
Result<Envelope> read_request(std::string_view line)
{
    auto read = json::decode<Envelope>(line);
    // The record's own faults come before trailing text: a line is examined
    // for what follows the object only once the object read completely. A
    // request line has no raw line feed before its end, so the column is the
    // offset of the first trailing byte.
    constexpr std::string_view TRAILING = "trailing characters at line 1 column ";
    // With position 0, rfind tests for a prefix and does not search further. A successful read and
    // every other error leave here unchanged. The test depends on the exact wording of the
    // decoder's message, so a change of that wording must be repeated in TRAILING.
    if (read || read.error().text().rfind(TRAILING, 0) != 0)
        return read;
    auto column = std::stoul(read.error().text().substr(TRAILING.size()));
    // Column 0 would make the subtraction below wrap around, and a column past the end points at
    // no byte of this line. In both cases the first error is kept.
    if (column == 0 || column > line.size())
        return read;
    // Columns count from 1: with a 20-byte object followed by x the column is 21, and the first 20
    // bytes are decoded again.
    auto object = json::decode<Envelope>(line.substr(0, column - 1));
    // A successful second decode is not returned, since that would accept a line with trailing
    // text. It merely confirms that the first error is the right one to report.
    return object ? std::move(read) : std::move(object);
}

// Malformed JSON and a missing or unusable version both give an empty result; the reason is
// dropped, so a caller that wants to report it has to use read_request.
std::optional<std::uint32_t> probe_version(std::string_view line)
{
    auto version = json::decode<Version>(line);
    if (!version)
        return std::nullopt;
    return version->v;
}

// The line feed ends the message.
std::string encode_line(Response const& response)
{
    std::string line = json::encode(response);
    line += '\n';
    return line;
}

// Builds by hand the line encode_line would give for a Listed response, without first collecting
// the summaries in a vector. Construct it, call add once per session, then finish once. The room
// is the expected length in bytes, and zero skips the reservation; a wrong estimate costs speed,
// not correctness.
ListedLine::ListedLine(std::size_t room)
{
    if (room) {
        // The line feed too: appended to a full buffer it would copy the whole line.
        m_w.reserve(room + 1);
        // This must follow the reserve, because the advice applies to the buffer at this address.
        // The capacity is passed, as the text itself is still empty.
        base::prefer_huge_pages(m_w.text().data(), m_w.text().capacity());
    }
    // The object and the array opened here stay open until finish closes them, so the text is not
    // valid JSON in between.
    m_w.begin_object();
    m_w.key("status");
    m_w.string("listed");
    m_w.key("sessions");
    m_w.begin_array();
}

// Uses the SessionSummary record, so an entry looks the same here as inside a Created reply. If
// add is not called at all, the line holds an empty "sessions" array.
void ListedLine::add(SessionSummary const& session) { json::write(m_w, session); }

// Callable on an rvalue only, as in std::move(line).finish(), which marks the object as used up:
// take hands out the writer's text, and nothing may be added afterwards.
std::string ListedLine::finish() &&
{
    m_w.end_array();
    m_w.end_object();
    std::string line = m_w.take();
    // Fits into the extra byte the constructor reserved, provided the room given was large enough.
    line += '\n';
    return line;
}

// Builds the path without touching the file system, so neither the folder nor the socket need
// exist. The development variant has its own file name, which lets both variants run side by side
// for one user. The result is empty when no home folder is known.
std::optional<std::filesystem::path> socket_path(Variant variant)
{
    auto home = user_home_dir();
    if (!home)
        return std::nullopt;
    return *home / ".tolk" / (variant == Variant::Development ? "tolk-dev.sock" : "tolk.sock");
}

} // namespace tolk::proto
