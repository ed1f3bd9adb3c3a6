// tolk: the companion program. Run by an agent inside a Tolk session (or by
// the user at a shell), it sends one request line to the running
// application's socket and prints the answer.
//
//   tolk new [--project DIR] [--harness H] [--model M] [--effort E] [--from REF]
//            [--issue ID]... [--fast | --no-fast] [--hidden] [--json] PROMPT...
//   tolk ls [--all] [--project DIR] [--json]
//   tolk send SESSION_ID MESSAGE...
//   tolk issue link|unlink [--session ID] [--title T] [--url U] ISSUE...
//   tolk browser [--session ID] [--json] VERB [ARG...] [KEY=VALUE...]
//   tolk --version
//   tolk update   (installs the running application's own tolk over this one)
//
// The calling session comes from TOLK_SESSION_ID, the socket from
// TOLK_ENDPOINT (else ~/.tolk/tolk.sock). Errors go to standard error with
// exit status 1; usage errors exit 2. An answer that does not come within
// TOLK_TIMEOUT seconds (120 unless set) is given up on.
#include "base/safe_text.h"
#include "json/nlohmann.h"
#include "proto/proto.h"
#include "update.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

using nlohmann::json;
// The protocol this program speaks: the build's, unless a test fixture
// builds an older companion.
#ifdef TOLK_CLI_PROTOCOL
constexpr std::uint32_t SPOKEN_PROTOCOL = TOLK_CLI_PROTOCOL;
#else
constexpr std::uint32_t SPOKEN_PROTOCOL = tolk::proto::PROTOCOL_VERSION;
#endif

// An answer line, its line feed included, is read up to this limit. The
// verbs that read a page clip their text at 40,000 bytes and a screenshot
// answers with its file's path; only an eval's value and the data of `get`
// hold a page's whole text (an eval's twice: as output and as data), a few
// megabytes for the largest pages. A listing is a few hundred bytes a session.
constexpr std::size_t MAX_RESPONSE_BYTES = 64 << 20;
// A new session's answer waits for its agent to start and take the first
// prompt, a browser action for its page; an application that accepts and
// never answers must not hold an agent's shell for ever.
constexpr int DEFAULT_ANSWER_WAIT_SECONDS = 120;

constexpr char const* USAGE = R"(usage:
  tolk new [--project DIR] [--harness H] [--model M] [--effort E] [--from REF]
           [--issue ID]... [--fast | --no-fast] [--hidden] [--json] PROMPT...
  tolk ls [--all] [--project DIR] [--json]
  tolk send SESSION_ID MESSAGE...
  tolk issue link|unlink [--session ID] [--title T] [--url U] ISSUE...
  tolk browser [--session ID] [--json] VERB [ARG...] [KEY=VALUE | --KEY VALUE]...
  tolk --version
  tolk update

`tolk issue`: --title and --url apply to the last ISSUE named.

Browser options may stand before or after the verb. A verb's fields are its
words in order (the last takes the rest) or KEY=VALUE with one of its own
keys: `tolk browser fill input 1+1=2`, `tolk browser wait 100` (ms=100),
`tolk browser get attr href a`, `tolk browser screenshot --full`. Short
flags: `snapshot -i` (--interactive), `-c` (--compact), `screenshot -f`
(--full); a word that begins with "-" is a text only after "--".
)";

// Text the server sends (a title from a prompt or a log, a branch, a page's
// text) and the words it was given, printed as they came, could drive the
// terminal: an OSC retitles the window, CSI sequences erase the screen.
std::string printable(std::string_view text, tolk::Shown shown = tolk::Shown::OneLine)
{
    return tolk::safe_text(text, shown);
}

// --json output: exact JSON, with the characters a terminal would act on
// (DEL, C1, the bidi controls) written as escapes too; the JSON writer
// escapes only those below U+0020.
std::string json_line(json const& value)
{
    std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        auto c = tolk::utf8_char_at(text, at);
        auto chars = std::string_view(text).substr(at, c.size);
        at += c.size;
        if (tolk::unsafe_kind(c) == tolk::Unsafe::No) {
            out += chars;
            continue;
        }
        // Only inside strings: every byte outside them is ASCII and safe.
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\u%04x", unsigned(c.valid ? c.code : 0xFFFD));
        out += escape;
    }
    return out + "\n";
}

[[noreturn]] void usage(std::string const& problem)
{
    std::fprintf(stderr, "tolk: %s\n%s", printable(problem, tolk::Shown::Lines).c_str(), USAGE);
    std::exit(2);
}

[[noreturn]] void die(std::string const& message)
{
    std::fprintf(stderr, "tolk: %s\n", printable(message, tolk::Shown::Lines).c_str());
    std::exit(1);
}

std::optional<std::string> env(char const* name)
{
    char const* value = std::getenv(name);
    if (!value || !*value)
        return std::nullopt;
    return std::string(value);
}

std::string endpoint()
{
    if (auto set = env("TOLK_ENDPOINT"))
        return *set;
    auto path = tolk::proto::socket_path();
    if (!path)
        die("no home directory to find Tolk's socket in; set TOLK_ENDPOINT");
    return path->native();
}

[[noreturn]] void unexpected_answer()
{
    die("unexpected answer from Tolk");
}

// The answer's `key`, which must hold a value of `type`.
json const& member(json const& object, char const* key, json::value_t type)
{
    if (!object.is_object())
        unexpected_answer();
    auto found = object.find(key);
    if (found == object.end() || found->type() != type)
        unexpected_answer();
    return *found;
}

std::string text_member(json const& object, char const* key)
{
    return member(object, key, json::value_t::string).get<std::string>();
}

int answer_wait_seconds()
{
    auto set = env("TOLK_TIMEOUT");
    if (!set)
        return DEFAULT_ANSWER_WAIT_SECONDS;
    char* end = nullptr;
    long seconds = std::strtol(set->c_str(), &end, 10);
    if (*end != '\0' || seconds < 1 || seconds > 24 * 3600)
        die("TOLK_TIMEOUT must be a whole number of seconds from 1 to 86400, not " + *set);
    return int(seconds);
}

[[noreturn]] void no_answer(int seconds)
{
    die("Tolk did not answer within " + std::to_string(seconds)
        + " s; it may be stuck (TOLK_TIMEOUT sets the wait in seconds)");
}

bool write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        // MSG_NOSIGNAL: an application that closed early must not kill us.
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(std::size_t(n));
    }
    return true;
}

// One request line out, one response line back: an object whose "status"
// is `expected` (else the error's message is the program's failure).
json exchange(json request, char const* expected)
{
    request["v"] = SPOKEN_PROTOCOL;
    std::string line = request.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    // Refused here: the application reads no further than its limit, and the
    // cut request would fail to parse with a message about JSON.
    if (line.size() > tolk::proto::MAX_REQUEST_BYTES)
        die("the request is " + std::to_string(line.size()) + " bytes, over Tolk's 1 MiB line limit ("
            + std::to_string(tolk::proto::MAX_REQUEST_BYTES) + " bytes); shorten the message");
    int wait_seconds = answer_wait_seconds();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_seconds);
    std::string path = endpoint();
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        die("the socket path is too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        die(std::string("could not make a socket: ") + std::strerror(errno));
    // Bounds connect (a full backlog blocks it) and the send; poll bounds the read.
    timeval send_wait { .tv_sec = wait_seconds, .tv_usec = 0 };
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_wait, sizeof send_wait);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (errno == EAGAIN || errno == EINPROGRESS)
            no_answer(wait_seconds);
        // Only a missing socket or nobody listening means the app is not
        // running; a refusal (a sandbox, the socket's mode) says so itself.
        if (errno == ENOENT || errno == ECONNREFUSED)
            die("Tolk isn't running (nothing answers at " + path + ")");
        die("could not reach Tolk at " + path + ": " + std::strerror(errno));
    }
    if (!write_all(fd, line)) {
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            no_answer(wait_seconds);
        die(std::string("could not send the request: ") + std::strerror(errno));
    }
    ::shutdown(fd, SHUT_WR);
    std::string answer;
    char chunk[8192];
    // The answer is one line: what follows its line feed is never read.
    while (answer.empty() || answer.back() != '\n') {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready { .fd = fd, .events = POLLIN, .revents = 0 };
        int polled = left.count() > 0 ? ::poll(&ready, 1, int(left.count())) : 0;
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled == 0)
            no_answer(wait_seconds);
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            die(std::string("could not read the answer: ") + std::strerror(errno));
        if (n == 0)
            break;
        std::string_view got(chunk, std::size_t(n));
        if (auto newline = got.find('\n'); newline != std::string_view::npos)
            got = got.substr(0, newline + 1);
        if (answer.size() + got.size() > MAX_RESPONSE_BYTES)
            die("the answer is over tolk's 64 MiB limit (" + std::to_string(MAX_RESPONSE_BYTES) + " bytes)");
        answer.append(got);
    }
    ::close(fd);
    if (answer.empty())
        die("Tolk closed the connection without an answer");
    json response = json::parse(answer, nullptr, false);
    if (response.is_discarded() || !response.is_object())
        die("Tolk's answer is not a JSON object");
    std::string status = text_member(response, "status");
    if (status == "error")
        die(text_member(response, "message"));
    if (status != expected)
        unexpected_answer();
    return response;
}

struct Args {
    std::vector<std::string> words;
    std::size_t at = 0;

    bool done() const { return at >= words.size(); }
    std::string const& peek() const { return words[at]; }
    std::string next(char const* what)
    {
        if (done())
            usage(std::string("missing ") + what);
        return words[at++];
    }
};

std::string join(std::vector<std::string> const& words)
{
    std::string out;
    for (auto const& w : words) {
        if (!out.empty())
            out += ' ';
        out += w;
    }
    return out;
}

std::optional<std::string> session_id() { return env("TOLK_SESSION_ID"); }

// The application does not know the folder this program runs in: a
// relative project is made absolute here.
std::string absolute(std::string const& path)
{
    std::error_code ec;
    auto made = std::filesystem::absolute(path, ec);
    if (ec)
        die("cannot make " + path + " an absolute path: " + ec.message());
    return made.native();
}

// The repository the user's shell stands in: the nearest folder upwards
// that holds ".git" (a folder, or a worktree's file).
std::optional<std::string> enclosing_repo()
{
    std::error_code ec;
    auto dir = std::filesystem::current_path(ec);
    if (ec)
        return std::nullopt;
    for (;;) {
        if (std::filesystem::exists(dir / ".git", ec))
            return dir.native();
        if (!dir.has_parent_path() || dir.parent_path() == dir)
            return std::nullopt;
        dir = dir.parent_path();
    }
}

void print_sessions(json const& sessions)
{
    for (auto const& s : sessions) {
        std::string line = printable(text_member(s, "sessionId")) + "  " + printable(text_member(s, "status"));
        json const& branch = s.is_object() && s.contains("branch") ? s["branch"] : json();
        if (branch.is_string())
            line += "  [" + printable(branch.get<std::string>()) + "]";
        else if (!branch.is_null())
            unexpected_answer();
        line += "  " + printable(text_member(s, "title"));
        if (member(s, "hidden", json::value_t::boolean).get<bool>())
            line += "  (hidden)";
        std::printf("%s\n", line.c_str());
    }
}

int cmd_new(Args& a)
{
    json r = { { "cmd", "create_session" } };
    std::vector<std::string> prompt, issues;
    bool as_json = false;
    while (!a.done()) {
        std::string w = a.next("an argument");
        if (w == "--project")
            r["projectPath"] = absolute(a.next("the project after --project"));
        else if (w == "--harness")
            r["harness"] = a.next("the harness after --harness");
        else if (w == "--model")
            r["model"] = a.next("the model after --model");
        else if (w == "--effort")
            r["effort"] = a.next("the effort after --effort");
        else if (w == "--from")
            r["from"] = a.next("a session, branch or commit after --from");
        else if (w == "--issue")
            issues.push_back(a.next("an issue after --issue"));
        else if (w == "--fast")
            r["fast"] = true;
        else if (w == "--no-fast")
            r["fast"] = false;
        else if (w == "--hidden")
            r["hidden"] = true;
        else if (w == "--json")
            as_json = true;
        else if (w == "--")
            while (!a.done())
                prompt.push_back(a.next("the prompt"));
        else if (w.size() > 1 && w[0] == '-' && w[1] == '-')
            usage("unknown option " + w);
        else
            prompt.push_back(w);
    }
    if (prompt.empty())
        usage("new needs a prompt");
    r["prompt"] = join(prompt);
    if (!issues.empty())
        r["issues"] = issues;
    // Inside a session the caller's project is the default; at a shell, the
    // repository the shell stands in.
    if (auto caller = session_id())
        r["parentSessionId"] = *caller;
    else if (!r.contains("projectPath"))
        if (auto repo = enclosing_repo())
            r["projectPath"] = *repo;
    json answer = exchange(r, "created");
    std::string id = text_member(member(answer, "session", json::value_t::object), "sessionId");
    if (as_json) {
        std::printf("%s", json_line(answer).c_str());
        return 0;
    }
    std::printf("%s\n", printable(id).c_str());
    return 0;
}

int cmd_ls(Args& a)
{
    json r = { { "cmd", "list_sessions" } };
    bool as_json = false;
    while (!a.done()) {
        std::string w = a.next("an argument");
        if (w == "--all")
            r["all"] = true;
        else if (w == "--project")
            r["projectPath"] = absolute(a.next("the project after --project"));
        else if (w == "--json")
            as_json = true;
        else
            usage("unknown argument " + w);
    }
    if (auto caller = session_id())
        r["parentSessionId"] = *caller;
    json answer = exchange(r, "listed");
    json const& sessions = member(answer, "sessions", json::value_t::array);
    if (as_json)
        std::printf("%s", json_line(sessions).c_str());
    else
        print_sessions(sessions);
    return 0;
}

int cmd_send(Args& a)
{
    std::string to = a.next("the session to send to");
    std::vector<std::string> text;
    while (!a.done())
        text.push_back(a.next("the message"));
    if (text.empty())
        usage("send needs a message");
    json r = { { "cmd", "send_message" }, { "sessionId", to }, { "prompt", join(text) } };
    if (auto from = session_id())
        r["fromSessionId"] = *from;
    json answer = exchange(r, "sent");
    std::printf("%s\n", member(answer, "queued", json::value_t::boolean).get<bool>() ? "queued" : "sent");
    return 0;
}

int cmd_issue(Args& a)
{
    std::string how = a.next("link or unlink");
    if (how != "link" && how != "unlink")
        usage("issue takes link or unlink, not " + how);
    std::optional<std::string> session = session_id();
    std::optional<std::string> title, url;
    json issues = json::array();
    while (!a.done()) {
        std::string w = a.next("an argument");
        if (w == "--session")
            session = a.next("the session after --session");
        else if (w == "--title")
            title = a.next("the title after --title");
        else if (w == "--url")
            url = a.next("the address after --url");
        else
            issues.push_back({ { "identifier", w } });
    }
    if (!session)
        usage("issue needs a session: run it inside a Tolk session or pass --session");
    if (issues.empty())
        usage("issue " + how + " needs at least one issue, like TLK-53");
    if (title)
        issues.back()["title"] = *title;
    if (url)
        issues.back()["url"] = *url;
    json answer = exchange({ { "cmd", "link_issues" }, { "sessionId", *session }, { "issues", issues },
        { "unlink", how == "unlink" } }, "linked");
    for (auto const& issue : member(answer, "issues", json::value_t::array))
        std::printf("%s  %s\n", printable(text_member(issue, "identifier")).c_str(),
            printable(text_member(issue, "title")).c_str());
    return 0;
}

// A locator word: a JSON object as is, anything else a CSS selector or an
// "@e3" snapshot reference.
json locator(std::string const& word)
{
    if (!word.empty() && word[0] == '{') {
        json parsed = json::parse(word, nullptr, false);
        if (parsed.is_discarded())
            usage("the locator is not valid JSON: " + word);
        return parsed;
    }
    return { { "by", "target" }, { "target", word } };
}

// A verb's fields as the command line gives them. Positional words fill
// `positional` in order, the last one taking every word left; any field
// may also be given as KEY=VALUE or --KEY VALUE, flags as --KEY alone.
// Only these keys are fields: a word like "1+1=2" or "text=Pop" is a text.
// A Prose field (a text to type, a script) keeps every later word, "=" or not.
enum class Kind : std::uint8_t { Text, Prose, Number, Flag, Locator };
struct Field {
    std::string_view key;
    Kind kind = Kind::Text;
    char letter = 0; // a flag's short form, "-i" for "--interactive"
};
struct VerbShape {
    std::string_view verb;
    std::vector<Field> fields;
    std::vector<std::string_view> positional;
};
constexpr Field AT { "at", Kind::Locator };
std::vector<VerbShape> const SHAPES = {
    { "open", { { "url" } }, { "url" } },
    { "tab_new", { { "url" } }, { "url" } },
    { "tab_switch", { { "id", Kind::Number } }, { "id" } },
    { "tab_close", { { "id", Kind::Number } }, { "id" } },
    { "snapshot", { { "interactive", Kind::Flag, 'i' }, { "compact", Kind::Flag, 'c' }, { "selector" } }, { "selector" } },
    { "click", { AT }, { "at" } },
    { "dbl_click", { AT }, { "at" } },
    { "focus", { AT }, { "at" } },
    { "hover", { AT }, { "at" } },
    { "type", { AT, { "text", Kind::Prose } }, { "at", "text" } },
    { "fill", { AT, { "text", Kind::Prose } }, { "at", "text" } },
    { "press", { { "key" } }, { "key" } },
    { "check", { AT }, { "at" } },
    { "uncheck", { AT }, { "at" } },
    { "select", { AT, { "value" } }, { "at", "value" } },
    { "scroll", { { "direction" }, { "amount", Kind::Number } }, { "direction", "amount" } },
    { "scroll_into_view", { AT }, { "at" } },
    // "get attr NAME [AT]" takes the attribute's name second (below).
    { "get", { { "what" }, AT, { "name" } }, { "what", "at" } },
    { "is", { { "what" }, AT }, { "what", "at" } },
    // "wait 100" is ms=100, "wait #done" a selector (below).
    { "wait", { { "selector" }, { "ms", Kind::Number }, { "url" }, { "text" }, { "load" } }, { "selector" } },
    { "screenshot", { { "path" }, { "full", Kind::Flag, 'f' } }, { "path" } },
    { "eval", { { "js", Kind::Prose } }, { "js" } },
    { "set_viewport", { { "width", Kind::Number }, { "height", Kind::Number } }, { "width", "height" } },
    { "set_device", { { "name" } }, { "name" } },
    { "record_stop", { { "name" } }, { "name" } },
};

VerbShape const* shape_of(std::string_view verb)
{
    for (auto const& shape : SHAPES)
        if (shape.verb == verb)
            return &shape;
    return nullptr;
}

Field const* field_of(VerbShape const* shape, std::string_view key)
{
    if (shape)
        for (auto const& f : shape->fields)
            if (f.key == key)
                return &f;
    return nullptr;
}

Field const* flag_of(VerbShape const* shape, char letter)
{
    if (shape)
        for (auto const& f : shape->fields)
            if (f.letter == letter)
                return &f;
    return nullptr;
}

// "-i", "-ic": short flags. "-", "-5" and "-0.5" are words.
bool short_flags(std::string_view word)
{
    return word.size() > 1 && word[0] == '-' && word[1] != '-' && word[1] != '.'
        && !(word[1] >= '0' && word[1] <= '9');
}

json field_value(Field const& field, std::string const& text)
{
    switch (field.kind) {
    case Kind::Locator:
        return locator(text);
    case Kind::Number: {
        json parsed = json::parse(text, nullptr, false);
        // Left as text otherwise: the application names the wrong kind.
        return !parsed.is_discarded() && parsed.is_number() ? parsed : json(text);
    }
    case Kind::Flag:
        if (text == "true" || text == "false")
            return text == "true";
        usage(std::string(field.key) + " takes true or false, not " + text);
    case Kind::Text:
    case Kind::Prose:
        return text;
    }
    return text;
}

bool all_digits(std::string_view word)
{
    return !word.empty() && word.find_first_not_of("0123456789") == std::string_view::npos;
}

int cmd_browser(Args& a)
{
    auto session = session_id();
    bool as_json = false;
    std::optional<std::string> verb;
    // The verb's own words, options taken out; `literal` after "--".
    struct Word {
        std::string text;
        bool literal = false;
    };
    std::vector<Word> words;
    bool options = true;
    while (!a.done()) {
        std::string w = a.next("an argument");
        if (options && w == "--") {
            options = false;
        } else if (options && w == "--json") {
            as_json = true;
        } else if (options && w == "--session") {
            session = a.next("the session after --session");
        } else if (options && w.starts_with("--session=")) {
            session = w.substr(std::strlen("--session="));
        } else if (!verb) {
            if (w.starts_with("--") || short_flags(w))
                usage("unknown option " + w + " before the browser verb");
            verb = w;
            // The answers' hints spell some verbs as words ("record stop", "tab"):
            // both spellings work.
            if ((w == "record" || w == "tab") && !a.done()
                && (a.peek() == "start" || a.peek() == "stop" || a.peek() == "new" || a.peek() == "switch"
                    || a.peek() == "close"))
                *verb += "_" + a.next("a verb");
            else if (w == "tab")
                verb = "tabs";
        } else {
            // After the verb, an option that names one of its fields is that
            // field; "--" also ends the options in the verb's words.
            words.push_back({ w, !options });
        }
    }
    if (!verb)
        usage("missing a browser verb");
    VerbShape const* shape = shape_of(*verb);
    json action = { { "action", *verb } };
    auto set = [&](Field const& f, std::string const& text) {
        if (action.contains(f.key))
            usage(std::string(f.key) + " is given twice");
        action[std::string(f.key)] = field_value(f, text);
    };
    std::vector<std::string_view> slots = shape ? shape->positional : std::vector<std::string_view> {};
    std::size_t slot = 0;
    std::optional<std::string> rest; // the last slot's words, once it began
    auto positional = [&](std::string const& w) {
        if (rest) {
            *rest += " " + w;
            return;
        }
        if (slot == 0 && *verb == "get" && w == "attr")
            slots = { "what", "name", "at" };
        if (slot == 0 && *verb == "wait" && all_digits(w))
            slots = { "ms" };
        // A slot a key already filled is passed over.
        while (slot < slots.size() && action.contains(std::string(slots[slot])))
            ++slot;
        if (slot >= slots.size())
            usage("too many arguments for browser " + *verb + ": " + w);
        if (slot + 1 == slots.size())
            rest = w;
        else
            set(*field_of(shape, slots[slot++]), w);
    };
    for (std::size_t i = 0; i < words.size(); ++i) {
        std::string const& w = words[i].text;
        if (words[i].literal) {
            positional(w);
            continue;
        }
        if (w.starts_with("--") && w.size() > 2) {
            std::string key = w.substr(2), value;
            bool inline_value = false;
            if (auto eq = key.find('='); eq != std::string::npos) {
                value = key.substr(eq + 1);
                key = key.substr(0, eq);
                inline_value = true;
            }
            Field const* f = field_of(shape, key);
            if (!f)
                usage("browser " + *verb + " has no option --" + key);
            if (!inline_value && f->kind == Kind::Flag) {
                set(*f, "true");
                continue;
            }
            if (!inline_value) {
                if (i + 1 >= words.size())
                    usage("missing the value after --" + key);
                value = words[++i].text;
            }
            set(*f, value);
            continue;
        }
        // KEY=VALUE names a field, except after a prose text began: there
        // it is more of that text.
        bool in_prose = rest && field_of(shape, slots[slot])->kind == Kind::Prose;
        // Refused rather than taken as a word: "snapshot -i" once sent "-i"
        // as a selector, and the page answered that nothing matched.
        if (!in_prose && short_flags(w)) {
            for (char letter : std::string_view(w).substr(1)) {
                Field const* f = flag_of(shape, letter);
                if (!f)
                    usage("browser " + *verb + " has no option -" + std::string(1, letter));
                set(*f, "true");
            }
            continue;
        }
        if (auto eq = w.find('='); !in_prose && eq != std::string::npos && eq > 0)
            if (Field const* f = field_of(shape, std::string_view(w).substr(0, eq))) {
                set(*f, w.substr(eq + 1));
                continue;
            }
        positional(w);
    }
    if (rest)
        set(*field_of(shape, slots[slot]), *rest);
    if (!session)
        usage("browser needs a session: run it inside a Tolk session or pass --session");
    json answer = exchange({ { "cmd", "browser" }, { "sessionId", *session }, { "action", action } }, "browser");
    std::string output = text_member(answer, "output");
    if (!answer.contains("data"))
        unexpected_answer();
    if (as_json)
        std::printf("%s", json_line(answer["data"]).c_str());
    else
        std::printf("%s\n", printable(output, tolk::Shown::Lines).c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Writes to a closed socket must come back as errors.
    std::signal(SIGPIPE, SIG_IGN);
    Args a { std::vector<std::string>(argv + 1, argv + argc) };
    if (a.done())
        usage("no command");
    std::string command = a.next("a command");
    if (command == "--version" || command == "version") {
        std::printf("tolk %s\n", TOLK_CLI_VERSION);
        return 0;
    }
    if (command == "update") {
        if (!a.done())
            usage("update takes no arguments");
        return tolk::cli::update_from_app(endpoint());
    }
    // "tolk new --help" is a request for the usage, not an unknown option.
    bool help = command == "--help" || command == "help" || (!a.done() && (a.peek() == "--help" || a.peek() == "-h"));
    if (help) {
        std::printf("%s", USAGE);
        return 0;
    }
    // The answers are checked where they are read; this catches a shape
    // that slipped past, which would otherwise abort.
    try {
        if (command == "new")
            return cmd_new(a);
        if (command == "ls")
            return cmd_ls(a);
        if (command == "send")
            return cmd_send(a);
        if (command == "issue")
            return cmd_issue(a);
        if (command == "browser")
            return cmd_browser(a);
    } catch (json::exception const&) {
        unexpected_answer();
    }
    usage("unknown command " + command);
}
