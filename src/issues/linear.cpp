/*
 * Talks to Linear over its GraphQL endpoint and maps the answers into the tracker records shared
 * with GitHub. The read and update calls build variables, pass through query() to classify(), and
 * get back either the answer's data or the reason it failed; the mapping functions then turn that
 * data into issues, states, groups and comments. fetch_asset takes a separate path, because its
 * answer is a file and not GraphQL. No connection or key is kept between calls: the caller hands
 * in the key each time, and both server addresses are read from the environment when needed.
 */
#include "issues/linear.h"
#include "issues/members.h"

#include "base/base64.h"
#include "net/http.h"
#include "net/status.h"
#include "rt/async.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <locale.h>
#include <wctype.h>
#include <iostream>

namespace tolk::issues {

// Sorting has to come first, because std::unique drops only neighbouring duplicates: 7, 3, 7
// becomes 3, 7, 7 and then 3, 7.
std::vector<std::uint32_t> pr_numbers(std::vector<std::uint32_t> numbers)
{
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    return numbers;
}

// Strips the six ASCII white space characters from both ends and leaves inner ones alone. Text of
// nothing but white space gives an empty string, so callers can test for "nothing typed" with
// empty().
std::string trim(std::string_view text)
{
    constexpr std::string_view SPACE = " \t\n\r\f\v";
    auto start = text.find_first_not_of(SPACE);
    if (start == std::string_view::npos)
        return {};
    // A non-blank character exists at this point, so the search from the end cannot fail. For " ab
    // " start is 1 and end is 2, and the + 1 makes the length 2.
    auto end = text.find_last_not_of(SPACE);
    return std::string(text.substr(start, end - start + 1));
}

// Gives the code with its phrase, as in "404 Not Found", for error messages. A code outside the
// table comes out as the bare number, so 418 reads "418".
std::string status_text(long status)
{
    struct Phrase {
        long code;
        char const* text;
    };
    static constexpr Phrase PHRASES[] = {
        { 300, "Multiple Choices" }, { 301, "Moved Permanently" }, { 302, "Found" }, { 303, "See Other" },
        { 304, "Not Modified" }, { 307, "Temporary Redirect" }, { 308, "Permanent Redirect" },
        { 400, "Bad Request" }, { 401, "Unauthorized" }, { 402, "Payment Required" }, { 403, "Forbidden" },
        { 404, "Not Found" }, { 405, "Method Not Allowed" }, { 406, "Not Acceptable" }, { 408, "Request Timeout" },
        { 409, "Conflict" }, { 410, "Gone" }, { 413, "Payload Too Large" }, { 415, "Unsupported Media Type" },
        { 422, "Unprocessable Entity" }, { 429, "Too Many Requests" }, { 500, "Internal Server Error" },
        { 501, "Not Implemented" }, { 502, "Bad Gateway" }, { 503, "Service Unavailable" },
        { 504, "Gateway Timeout" },
    };
    std::string out = std::to_string(status);
    for (auto const& p : PHRASES)
        if (p.code == status)
            return out + " " + p.text;
    return out;
}

} // namespace tolk::issues

namespace tolk::issues::linear {

namespace {

using nlohmann::json;

constexpr std::string_view DEFAULT_ENDPOINT = "https://api.linear.app/graphql";
constexpr std::string_view DEFAULT_UPLOADS = "https://uploads.linear.app";
// The closing slash matters: pull_requests cuts this prefix off and expects the remainder to begin
// with the owner's name.
constexpr std::string_view GITHUB_PULL_PREFIX = "https://github.com/";
constexpr std::string_view OCTET_STREAM = "application/octet-stream";

// A variable that is set but empty counts as unset. The value is copied at once, since the pointer
// getenv returns can be invalidated by a later change of the environment.
std::string env_or(char const* name, std::string_view fallback)
{
    char const* value = std::getenv(name);
    return value && *value ? std::string(value) : std::string(fallback);
}

// Unwraps a GraphQL connection, {"labels":{"nodes":[...]}}, to its array. Null means the
// connection is missing or has another shape, which callers treat as an empty list. The result
// points into the given node, so that node must outlive it.
json const* nodes_of(json const& node, char const* key)
{
    auto const* outer = member(node, key);
    if (!outer)
        return nullptr;
    auto const* list = member(*outer, "nodes");
    return list && list->is_array() ? list : nullptr;
}

// None when the field is absent or null, as for an issue without an assignee. An empty avatar
// address is turned into no avatar, so the front end does not get a blank one.
std::optional<IssuePerson> person_of(json const& node, char const* key)
{
    auto const* m = member(node, key);
    if (!m || m->is_null())
        return std::nullopt;
    IssuePerson person { .name = text_of(*m, "name"), .avatar = std::nullopt };
    if (auto avatar = text_of(*m, "avatarUrl"); !avatar.empty())
        person.avatar = std::move(avatar);
    return person;
}

// Reads a whole string as an unsigned 32-bit number. One leading plus is accepted; signs after it,
// spaces, other characters and empty text give none.
std::optional<std::uint32_t> read_u32(std::string_view digits)
{
    if (!digits.empty() && digits.front() == '+')
        digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint32_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // Only overflow is left to catch here, as the digits were checked above: 4294967295 is read,
    // 4294967296 gives none.
    if (ec != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return n;
}

// Unicode lower case through the C library's tables of C.UTF-8, whatever
// the process locale is; ASCII alone when that locale is missing. Bytes
// that do not decode are kept.
std::string lower_utf8(std::string const& text)
{
    // Created once on first use and kept for the life of the process, as making a locale for each
    // name would be wasteful. Initialising a function's static is thread-safe in C++.
    static locale_t const UTF8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto b = static_cast<unsigned char>(text[i]);
        // The lead byte's top bits give the sequence length: 110 for two bytes, 1110 for three,
        // 11110 for four. A stray continuation byte gets 0, and like a sequence cut off by the end
        // of the text it is copied through one byte at a time.
        std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > text.size()) {
            out += text[i++];
            continue;
        }
        // Masks the length bits off the lead byte, then appends six bits from each following byte.
        // For C3 89 (É) the lead leaves 3, and 3 << 6 | 9 is U+00C9; its lower case U+00E9 is
        // written back as C3 A9.
        char32_t cp = len == 1 ? b : b & (0x7f >> len);
        for (std::size_t k = 1; k < len; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
        char32_t lower = cp;
        if (cp < 0x80)
            lower = (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
        else if (UTF8 != static_cast<locale_t>(0))
            lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), UTF8));
        // The output length follows from the lowered code point and not from len, since a letter
        // and its lower case may need different numbers of bytes. For the same reason the input
        // advances by len, whatever was written.
        if (lower < 0x80) {
            out += static_cast<char>(lower);
        } else if (lower < 0x800) {
            out += static_cast<char>(0xc0 | (lower >> 6));
            out += static_cast<char>(0x80 | (lower & 0x3f));
        } else if (lower < 0x10000) {
            out += static_cast<char>(0xe0 | (lower >> 12));
            out += static_cast<char>(0x80 | ((lower >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (lower & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | (lower >> 18));
            out += static_cast<char>(0x80 | ((lower >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((lower >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (lower & 0x3f));
        }
        i += len;
    }
    return out;
}

// Sorts an answer into data or failure, and the order of the tests decides what the user is told.
// No answer means offline; a refused key comes next; then an error message in the body, which says
// more than a bare status; the status itself is the last resort. An answer that carries errors is
// a failure even if it also holds data.
Outcome<json> classify(Result<net::Response> const& sent)
{
    if (!sent)
        return IssueUnavailable::offline(sent.error().text());
    // The strict reader: its depth limit holds for a hostile answer too.
    json parsed = nullptr;
    // A body that does not parse leaves null and is not a failure yet, so that a gateway's HTML
    // page can still be reported by its status, as in "Linear answered 502 Bad Gateway".
    if (auto read = ::tolk::json::Json::parse(sent->body))
        parsed = std::move(read->get());
    if (sent->status == 401 || sent->status == 403)
        return IssueUnavailable::unauthorized();
    if (auto message = first_error(parsed)) {
        std::string lower = *message;
        std::transform(lower.begin(), lower.end(), lower.begin(),
            [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // A rejected key can also be reported inside the GraphQL errors under another status. The
        // search runs on a lower-case copy, while the message passed on below keeps its original
        // letters.
        if (lower.find("authentication") != std::string::npos || lower.find("unauthorized") != std::string::npos)
            return IssueUnavailable::unauthorized();
        return IssueUnavailable::other(*message);
    }
    if (sent->status < 200 || sent->status > 299)
        return IssueUnavailable::other("Linear answered " + status_text(sent->status));
    if (auto const* data = member(parsed, "data"))
        return *data;
    // Success without "data" is handed on as a null value, so callers must cope with a result that
    // is not an object.
    return json(nullptr);
}

// Tells whether an id has the form of a UUID: 32 hex digits, or 36 characters with dashes at 8,
// 13, 18 and 23. Either may stand in braces or after "urn:uuid:", but not both. get_issue uses it
// to decide whether a lookup by id is worth a request.
bool is_uuid(std::string_view text)
{
    if (text.starts_with("urn:uuid:"))
        text.remove_prefix(9);
    else if (text.size() >= 2 && text.front() == '{' && text.back() == '}')
        text = text.substr(1, text.size() - 2);
    auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    if (text.size() == 32)
        return std::all_of(text.begin(), text.end(), hex);
    if (text.size() != 36)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !hex(text[i]))
            return false;
    }
    return true;
}

// Variables built outside the coroutines: g++ 12 rejects a braced list of
// string literals kept alive across a co_await.
json two(char const* a, json va, char const* b, json vb)
{
    json out = json::object();
    out[a] = std::move(va);
    out[b] = std::move(vb);
    return out;
}

json one(char const* a, json va)
{
    json out = json::object();
    out[a] = std::move(va);
    return out;
}

// A pasted key with a line break inside would end the header early and
// start another; such a key cannot be sent at all.
bool valid_header_value(std::string_view value)
{
    // Tab is let through, and so are bytes from 0x80 up; the other ASCII control characters and
    // DEL are refused.
    return std::none_of(value.begin(), value.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && u != '\t') || u == 0x7f;
    });
}

// The key's own fault, not the network's: no request is even tried.
constexpr std::string_view BAD_KEY
    = "That Linear API key is malformed: it holds a line break or another character a request header cannot carry.";

// The part shared by GraphQL calls and file downloads. The key is the whole Authorization value,
// with no scheme word before it. The protocols are worked out from request.url because url has
// been moved from by then.
net::Request linear_request(std::string url, std::string key)
{
    net::Request request;
    request.url = std::move(url);
    // https, or plain http to a loopback mock: the key never travels in clear.
    request.protocols = net::allowed_protocols(request.url);
    request.total_limit = EXCHANGE_LIMIT;
    request.headers.push_back({ "Authorization", std::move(key) });
    return request;
}

} // namespace

// Read from the environment at each call, so a changed variable applies from the next request on.
std::string endpoint()
{
    return env_or("TOLK_LINEAR_ENDPOINT", DEFAULT_ENDPOINT);
}

std::string upload_origin()
{
    return env_or("TOLK_LINEAR_UPLOADS", DEFAULT_UPLOADS);
}

// Selects what map_issue reads, so the two must change together. The inner limits show in the
// result: an issue's labels beyond ten and attachments beyond twenty are not fetched, and a pull
// request linked further down the list is missed.
std::string_view const ISSUES_QUERY = "\n"
                                      "query($filter:IssueFilter,$first:Int!){\n"
                                      " issues(filter:$filter,first:$first,orderBy:createdAt){nodes{\n"
                                      "  id identifier title url priority createdAt updatedAt\n"
                                      "  state{id name type color}\n"
                                      "  assignee{name avatarUrl}\n"
                                      "  creator{name avatarUrl}\n"
                                      "  labels(first:10){nodes{name color}}\n"
                                      "  attachments(first:20){nodes{url}}\n"
                                      "  team{key}\n"
                                      "  project{name}\n"
                                      " }}}\n";

// Each state's position is requested because map_states sorts by it. The team's key is needed as
// well as its id, since list_filters files the states under the key.
std::string_view const FILTERS_QUERY
    = "\n"
      "query{\n"
      " teams(first:100){nodes{id key name states(first:50){nodes{id name type color position}}}}\n"
      " projects(first:100){nodes{id name}}}\n";

std::string_view const UPDATE_MUTATION = "\n"
                                         "mutation($id:String!,$input:IssueUpdateInput!){\n"
                                         " issueUpdate(id:$id,input:$input){success}}\n";

std::string_view const ISSUE_QUERY = "\n"
                                     "query($id:String!){\n"
                                     " issue(id:$id){\n"
                                     "  id identifier title url priority createdAt updatedAt description\n"
                                     "  state{id name type color}\n"
                                     "  assignee{name avatarUrl}\n"
                                     "  creator{name avatarUrl}\n"
                                     "  labels(first:10){nodes{name color}}\n"
                                     "  attachments(first:20){nodes{url}}\n"
                                     "  team{key states(first:50){nodes{id name type color position}}}\n"
                                     "  project{name}\n"
                                     "  comments(first:50){nodes{body createdAt url user{name avatarUrl}}}\n"
                                     " }}\n";

// Must select the same issue fields as ISSUE_QUERY, because read_detail takes a node from either.
// $number is a Float, which matches the double split_identifier returns. This form answers with a
// list of at most one issue, where the lookup by id answers with the issue itself.
std::string_view const ISSUE_BY_NUMBER_QUERY
    = "\n"
      "query($key:String!,$number:Float!){\n"
      " issues(filter:{team:{key:{eq:$key}},number:{eq:$number}},first:1){nodes{\n"
      "  id identifier title url priority createdAt updatedAt description\n"
      "  state{id name type color}\n"
      "  assignee{name avatarUrl}\n"
      "  creator{name avatarUrl}\n"
      "  labels(first:10){nodes{name color}}\n"
      "  attachments(first:20){nodes{url}}\n"
      "  team{key states(first:50){nodes{id name type color position}}}\n"
      "  project{name}\n"
      "  comments(first:50){nodes{body createdAt url user{name avatarUrl}}}\n"
      " }}}\n";

std::string_view const VIEWER_QUERY = "\nquery{viewer{id name organization{name}}}\n";

// Sends one GraphQL request; the calls above the file download go through here. A key that cannot
// be put in a header is reported before anything is sent. text is only a view, so it must stay
// valid until the coroutine has run; the query constants do.
Task<Outcome<json>> query(std::string key, std::string_view text, json variables)
{
    if (!valid_header_value(key))
        co_return IssueUnavailable::other(std::string(BAD_KEY));
    net::Request request = linear_request(endpoint(), std::move(key));
    request.method = "POST";
    request.headers.push_back({ "Content-Type", "application/json" });
    // nlohmann's default object is a std::map: members come out in sorted
    // byte order, "query" before "variables".
    request.body = two("query", std::string(text), "variables", std::move(variables)).dump();
    // The blocking exchange is handed to run_blocking so the coroutine can wait for it. The lambda
    // refers to request, which lives in this coroutine's frame while it is suspended.
    auto sent = co_await rt::run_blocking([&request] { return net::perform(request); });
    co_return classify(sent);
}

// The message of the first entry in "errors"; later entries are ignored. An entry without a text
// message still counts as an error and gets a general sentence, so classify cannot take the answer
// for a success.
std::optional<std::string> first_error(json const& answer)
{
    auto const* errors = member(answer, "errors");
    if (!errors || !errors->is_array() || errors->empty())
        return std::nullopt;
    auto const* message = member(errors->front(), "message");
    if (message && message->is_string())
        return message->get<std::string>();
    return "Linear rejected the query";
}

// Turns the front end's query into Linear's IssueFilter. Members of the filter combine with "and",
// so each one set here narrows the list; a blank text or empty id adds nothing. Scope All sets no
// person at all.
json build_filter(IssueQuery const& q)
{
    json filter = json::object();
    json const me = { { "isMe", { { "eq", true } } } };
    switch (q.scope) {
    case IssueScope::Assigned:
        filter["assignee"] = me;
        break;
    case IssueScope::Created:
        filter["creator"] = me;
        break;
    case IssueScope::All:
        break;
    }
    std::string text = trim(q.text.value_or(""));
    if (!text.empty()) {
        json alternatives = json::array();
        alternatives.push_back({ { "title", { { "containsIgnoreCase", text } } } });
        alternatives.push_back({ { "description", { { "containsIgnoreCase", text } } } });
        // Text that reads as an identifier also finds that issue itself: "tlk-53" matches titles
        // or descriptions containing it, or number 53 in team TLK. Number and team share one
        // object so that both must hold.
        if (auto id = split_identifier(text))
            alternatives.push_back({ { "number", { { "eq", id->second } } }, { "team", { { "key", { { "eq", id->first } } } } } });
        filter["or"] = std::move(alternatives);
    }
    if (q.projectId && !q.projectId->empty())
        filter["project"] = { { "id", { { "eq", *q.projectId } } } };
    json const finished = json::array({ "completed", "canceled" });
    // The state type is filtered either way: settled lists only completed and canceled issues, and
    // otherwise exactly those two are left out.
    filter["state"] = { { "type", { { q.settled ? "in" : "nin", finished } } } };
    if (q.teamId && !q.teamId->empty())
        filter["team"] = { { "id", { { "eq", *q.teamId } } } };
    return filter;
}

// Only the fields being changed are put in, so the other one stays as it is in Linear. None when
// there is nothing to change. IssuePriority::None is a real change and is sent as 0, unlike an
// absent priority.
std::optional<json> update_input(std::optional<std::string> const& state_id, std::optional<IssuePriority> priority)
{
    if (!state_id && !priority)
        return std::nullopt;
    json input = json::object();
    if (priority)
        input["priority"] = priority_number(*priority);
    if (state_id)
        input["stateId"] = *state_id;
    return input;
}

// Splits "tlk-53" into "TLK" and 53. The text is cut at the first dash, the key must be ASCII
// letters and digits, and the remainder must be a 32-bit number, so "a-b-3" gives none because
// "b-3" is no number. A double holds each 32-bit value exactly.
std::optional<std::pair<std::string, double>> split_identifier(std::string_view raw)
{
    std::string text = trim(raw);
    auto dash = text.find('-');
    if (dash == std::string::npos || dash == 0)
        return std::nullopt;
    std::string key = text.substr(0, dash);
    if (!std::all_of(key.begin(), key.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80; }))
        return std::nullopt;
    auto number = read_u32(std::string_view(text).substr(dash + 1));
    if (!number)
        return std::nullopt;
    for (auto& c : key)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return std::pair { key, static_cast<double>(*number) };
}

// Linear's numbers differ from the enum's own indexes: Urgent has index 0 but is sent as 1, and 0
// means no priority. A plain cast would be wrong. priority_of is the way back.
int priority_number(IssuePriority priority)
{
    switch (priority) {
    case IssuePriority::Urgent:
        return 1;
    case IssuePriority::High:
        return 2;
    case IssuePriority::Medium:
        return 3;
    case IssuePriority::Low:
        return 4;
    case IssuePriority::None:
        return 0;
    }
    return 0;
}

IssuePriority priority_of(json const* value)
{
    if (!value || !value->is_number())
        return IssuePriority::None;
    // The number may arrive as a float, so the fraction is cut off before comparing: 2.0 and 2.7
    // both read as High. Values outside 1 to 4 become None.
    double n = std::trunc(value->get<double>());
    if (n == 1)
        return IssuePriority::Urgent;
    if (n == 2)
        return IssuePriority::High;
    if (n == 3)
        return IssuePriority::Medium;
    if (n == 4)
        return IssuePriority::Low;
    return IssuePriority::None;
}

// A missing state still yields a record, named "Unknown" with an empty id, so an issue without one
// stays in the list. A type not in the table keeps the kind Other.
IssueState map_state(json const* node)
{
    if (!node || node->is_null())
        return IssueState { .id = "", .name = "Unknown", .kind = IssueStateKind::Other, .color = "" };
    struct Kind {
        std::string_view name;
        IssueStateKind kind;
    };
    static constexpr Kind KINDS[] = {
        { "triage", IssueStateKind::Triage }, { "backlog", IssueStateKind::Backlog },
        { "unstarted", IssueStateKind::Unstarted }, { "started", IssueStateKind::Started },
        { "completed", IssueStateKind::Completed }, { "canceled", IssueStateKind::Canceled },
    };
    IssueState state { .id = text_of(*node, "id"), .name = text_of(*node, "name"), .kind = IssueStateKind::Other,
        .color = text_of(*node, "color") };
    auto const* type = member(*node, "type");
    if (type && type->is_string())
        for (auto const& k : KINDS)
            if (type->get<std::string>() == k.name)
                state.kind = k.kind;
    return state;
}

// Finds the pull requests among an issue's attachments by the shape of their address,
// owner/repo/pull/number after the prefix. Other attachments are skipped, and the numbers come
// back sorted without duplicates.
std::vector<std::uint32_t> pull_requests(json const& node)
{
    std::vector<std::uint32_t> numbers;
    auto const* list = nodes_of(node, "attachments");
    if (!list)
        return numbers;
    for (auto const& attachment : *list) {
        std::string url = text_of(attachment, "url");
        if (url.empty() || !url.starts_with(GITHUB_PULL_PREFIX))
            continue;
        std::vector<std::string_view> parts;
        std::string_view rest = std::string_view(url).substr(GITHUB_PULL_PREFIX.size());
        // Cuts the path at each slash; at the last piece find gives npos, and substr then takes
        // all that is left. "octo/web/pull/7/files" gives five parts, so pages below a pull
        // request count too.
        while (true) {
            auto slash = rest.find('/');
            parts.push_back(rest.substr(0, slash));
            if (slash == std::string_view::npos)
                break;
            rest.remove_prefix(slash + 1);
        }
        if (parts.size() < 4 || parts[0].empty() || parts[1].empty() || parts[2] != "pull")
            continue;
        // Drops a query or fragment from the number: "7#note" becomes "7". Without either,
        // find_first_of gives npos and the part is kept whole.
        auto number = parts[3].substr(0, parts[3].find_first_of("#?"));
        if (auto n = read_u32(number))
            numbers.push_back(*n);
    }
    return pr_numbers(std::move(numbers));
}

// None when the node has no identifier, as the application addresses an issue by it. A list then
// drops the node, while read_detail reports a failure.
std::optional<Issue> map_issue(json const& node)
{
    std::string identifier = text_of(node, "identifier");
    if (identifier.empty())
        return std::nullopt;
    Issue issue;
    issue.tracker = IssueTracker::Linear;
    issue.identifier = std::move(identifier);
    issue.id = text_of(node, "id");
    issue.title = text_of(node, "title");
    issue.url = text_of(node, "url");
    issue.state = map_state(member(node, "state"));
    issue.priority = priority_of(member(node, "priority"));
    issue.assignee = person_of(node, "assignee");
    issue.author = person_of(node, "creator");
    if (auto const* labels = nodes_of(node, "labels"))
        for (auto const& label : *labels)
            issue.labels.push_back({ text_of(label, "name"), text_of(label, "color") });
    if (auto const* team = member(node, "team"))
        issue.team = text_of(*team, "key");
    if (auto const* project = member(node, "project"))
        issue.project = text_of(*project, "name");
    issue.updatedAt = text_of(node, "updatedAt");
    issue.createdAt = text_of(node, "createdAt");
    issue.pullRequests = pull_requests(node);
    return issue;
}

// A team's states in display order: by kind first, using the enum's index, then by Linear's
// position within the kind. States without an id are left out, since an id is what an update has
// to send. A missing position counts as 0.
std::vector<IssueState> map_states(json const& team)
{
    struct Positioned {
        IssueState state;
        double position;
    };
    std::vector<Positioned> states;
    if (auto const* list = nodes_of(team, "states"))
        for (auto const& node : *list) {
            if (text_of(node, "id").empty())
                continue;
            auto const* position = member(node, "position");
            states.push_back({ map_state(&node), position && position->is_number() ? position->get<double>() : 0.0 });
        }
    // IEEE total order: flipping the magnitude bits of negative numbers
    // makes the signed integer order agree with it (-0 before +0, NaNs at the ends).
    auto total_key = [](double d) {
        std::int64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        // The arithmetic shift gives all ones for a negative number, and the unsigned shift by one
        // then clears the sign bit of that mask, so the xor flips everything but the sign. Thus -2
        // sorts before -1. A strict order even for NaN matters, because std::stable_sort requires
        // a consistent comparison.
        return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
    };
    auto total_less = [&](double a, double b) { return total_key(a) < total_key(b); };
    std::stable_sort(states.begin(), states.end(), [&](Positioned const& a, Positioned const& b) {
        if (a.state.kind != b.state.kind)
            return a.state.kind < b.state.kind;
        return total_less(a.position, b.position);
    });
    std::vector<IssueState> out;
    for (auto& s : states)
        out.push_back(std::move(s.state));
    return out;
}

// Reads teams or projects, drops those without an id and sorts them by name, ignoring letter case.
// Names equal in lower case keep the order Linear sent.
std::vector<IssueGroup> map_groups(json const& data, char const* name)
{
    std::vector<IssueGroup> groups;
    if (auto const* list = nodes_of(data, name))
        for (auto const& node : *list) {
            std::string id = text_of(node, "id");
            if (!id.empty())
                groups.push_back({ std::move(id), text_of(node, "name") });
        }
    std::vector<std::pair<std::string, IssueGroup>> keyed;
    for (auto& g : groups)
        keyed.emplace_back(lower_utf8(g.name), std::move(g));
    std::stable_sort(keyed.begin(), keyed.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
    std::vector<IssueGroup> out;
    for (auto& [_, g] : keyed)
        out.push_back(std::move(g));
    return out;
}

// Comments from oldest to newest. One without a user is kept under the author "Unknown". The times
// are compared as text, which is time order because Linear sends ISO 8601 timestamps in one form.
std::vector<IssueComment> map_comments(json const& node)
{
    std::vector<IssueComment> comments;
    if (auto const* list = nodes_of(node, "comments"))
        for (auto const& c : *list) {
            IssueComment comment;
            comment.author = person_of(c, "user").value_or(IssuePerson { .name = "Unknown", .avatar = std::nullopt });
            comment.body = text_of(c, "body");
            comment.createdAt = text_of(c, "createdAt");
            if (auto url = text_of(c, "url"); !url.empty())
                comment.url = std::move(url);
            comments.push_back(std::move(comment));
        }
    std::stable_sort(comments.begin(), comments.end(),
        [](IssueComment const& a, IssueComment const& b) { return a.createdAt < b.createdAt; });
    return comments;
}

// Builds the full record from one issue node, whichever query it came from; identifier serves only
// for the error message. A description of white space alone becomes none, and without a team the
// list of states stays empty.
Outcome<IssueDetail> read_detail(json const& node, std::string const& identifier)
{
    auto issue = map_issue(node);
    if (!issue)
        return IssueUnavailable::other("Could not read " + identifier);
    IssueDetail detail { .issue = std::move(*issue), .description = std::nullopt, .comments = {}, .states = {} };
    if (auto const* d = member(node, "description"); d && d->is_string())
        if (auto text = trim(d->get<std::string>()); !text.empty())
            detail.description = std::move(text);
    detail.comments = map_comments(node);
    if (auto const* team = member(node, "team"); team && !team->is_null())
        detail.states = map_states(*team);
    return detail;
}

// page is the number of issues requested, sent as "first". Nodes that map_issue cannot read are
// skipped, so fewer may come back.
Task<Outcome<std::vector<Issue>>> list_issues(std::string key, IssueQuery q, std::uint64_t page)
{
    auto data = co_await query(std::move(key), ISSUES_QUERY, two("filter", build_filter(q), "first", page));
    if (!data)
        co_return data.why;
    std::vector<Issue> issues;
    if (auto const* list = nodes_of(*data, "issues"))
        for (auto const& node : *list)
            if (auto issue = map_issue(node))
                issues.push_back(std::move(*issue));
    // Open issues are put by priority, urgent first and None last. The stable sort keeps Linear's
    // order by creation within a priority; settled issues keep that order throughout.
    if (!q.settled)
        std::stable_sort(issues.begin(), issues.end(),
            [](Issue const& a, Issue const& b) { return a.priority < b.priority; });
    co_return issues;
}

Task<Outcome<IssueFilters>> list_filters(std::string key)
{
    auto data = co_await query(std::move(key), FILTERS_QUERY, json::object());
    if (!data)
        co_return data.why;
    IssueFilters filters;
    filters.teams = map_groups(*data, "teams");
    filters.projects = map_groups(*data, "projects");
    // Keyed by the team's key, such as TLK, which is also what map_issue stores as an issue's
    // team, so an issue's states can be looked up directly. The groups above carry the id instead,
    // which build_filter needs.
    if (auto const* teams = nodes_of(*data, "teams"))
        for (auto const& team : *teams)
            if (auto team_key = text_of(team, "key"); !team_key.empty())
                filters.teamStates[team_key] = map_states(team);
    co_return filters;
}

// Tries the id first when it looks like a UUID, then falls back to team key and number.
Task<Outcome<IssueDetail>> get_issue(std::string key, std::string identifier, std::optional<std::string> id)
{
    if (id && is_uuid(*id)) {
        // The key is copied here, because the fallback below may still need it. A failed lookup is
        // only logged and an empty one passes silently; in both cases the identifier gets its
        // turn, and its result is what the caller sees.
        auto data = co_await query(key, ISSUE_QUERY, one("id", *id));
        if (!data) {
            std::cerr << "[issue " << identifier << "] by id: " << data.why.debug() << '\n';
        } else if (auto const* node = member(*data, "issue"); node && !node->is_null()) {
            co_return read_detail(*node, identifier);
        }
    }
    auto split = split_identifier(identifier);
    if (!split)
        co_return IssueUnavailable::other(identifier + " is not an issue identifier");
    auto data = co_await query(std::move(key), ISSUE_BY_NUMBER_QUERY, two("key", split->first, "number", split->second));
    if (!data)
        co_return data.why;
    auto const* list = nodes_of(*data, "issues");
    if (!list || list->empty())
        co_return IssueUnavailable::other("No issue " + identifier);
    co_return read_detail(list->front(), identifier);
}

// Confirms the change without returning the issue, so a caller that wants the new state has to
// fetch it again.
Task<Outcome<Done>> update_issue(std::string key, std::string id, std::optional<std::string> state_id,
    std::optional<IssuePriority> priority)
{
    auto input = update_input(state_id, priority);
    if (!input)
        co_return IssueUnavailable::other("Nothing to change");
    auto data = co_await query(std::move(key), UPDATE_MUTATION, two("id", std::move(id), "input", std::move(*input)));
    if (!data)
        co_return data.why;
    auto const pointer = json::json_pointer("/issueUpdate/success");
    // Linear can answer without errors and still not have made the change, so only an explicit
    // true counts. The object test comes first because classify may hand on null.
    if (!data->is_object() || !data->contains(pointer) || data->at(pointer) != json(true))
        co_return IssueUnavailable::other("Linear refused the change");
    co_return Done {};
}

// Compares scheme and host with those of the upload origin. An address that does not parse is no
// upload. fetch_asset asks this before it builds a request, because that request carries the key.
bool is_upload(std::string_view url)
{
    auto origin = net::parse_url(upload_origin());
    auto parts = net::parse_url(url);
    return origin && parts && parts->scheme == origin->scheme && parts->host == origin->host;
}

// Reduces a Content-Type header to its bare type for the data URL: "image/png; charset=binary"
// gives "image/png". An empty header, one with bytes outside printable ASCII and tab, or one with
// nothing before the semicolon counts as plain binary data.
std::string media_type(std::string_view header)
{
    bool visible = !header.empty() && std::all_of(header.begin(), header.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u == '\t' || (u >= 0x20 && u < 0x7f);
    });
    if (!visible)
        return std::string(OCTET_STREAM);
    std::string type = trim(header.substr(0, header.find(';')));
    return type.empty() ? std::string(OCTET_STREAM) : type;
}

// Downloads an uploaded file and returns it as a data URL. The statuses are tested here and not in
// classify, which would try to parse the file's bytes as JSON.
Task<Outcome<IssueAsset>> fetch_asset(std::string key, std::string url)
{
    if (!is_upload(url))
        co_return IssueUnavailable::other("that file is not hosted by Linear");
    if (!valid_header_value(key))
        co_return IssueUnavailable::other(std::string(BAD_KEY));
    net::Request request = linear_request(std::move(url), std::move(key));
    // The upload origin's rule, not the address's own.
    request.protocols = net::allowed_protocols(upload_origin());
    request.max_body = ASSET_CAP;
    auto sent = co_await rt::run_blocking([&request] { return net::perform(request); });
    if (!sent) {
        // Exceeding max_body also arrives as a failed exchange, so it is told apart here;
        // otherwise a large file would be reported as being offline.
        if (sent.error().kind() == FailKind::TooLarge)
            co_return IssueUnavailable::other("that file is too large");
        co_return IssueUnavailable::offline(sent.error().text());
    }
    if (sent->status == 401 || sent->status == 403)
        co_return IssueUnavailable::unauthorized();
    if (sent->status < 200 || sent->status > 299)
        co_return IssueUnavailable::other("Linear answered " + status_text(sent->status));
    std::string mime = media_type(sent->content_type);
    // bytes is the size of the file itself; the base64 text in dataUrl is about a third longer, as
    // three bytes become four characters.
    IssueAsset asset { .mime = mime, .dataUrl = "data:" + mime + ";base64," + base64_encode(sent->body),
        .bytes = sent->body.size() };
    co_return asset;
}

} // namespace tolk::issues::linear
