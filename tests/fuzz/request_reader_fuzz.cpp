// Arbitrary bytes as tolk-invoke's request lines: each line goes through the
// driver's reader (envelope, wait, id) and, for a call, what the dispatcher
// does with it: the table lookup, then the arguments read as the real
// command's parameter types by a harmless handler that answers them back.
// Every answer must be a JSON line, and an error must not grow with the
// input (names and values are quoted back shortened).
//
// The real registry runs task commands as asio coroutines, which clang 14
// cannot build against libstdc++ 12; the handlers here read the arguments
// with the same reader and answer at once.
#include "command/call.h"
#include "command/table.h"
#include "command/dispatch.h"
#include "command/request.h"
#include "base/utf8.h"
#include "events/harness.h"
#include "events/models.h"
#include "events/permission_mode.h"
#include "json/value.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

using namespace tolk;
using command::CallArgs;
using command::CommandSpec;
using command::Reply;

namespace {

// The longest error answer any input may get. A message quotes at most one
// text of the input, shortened to ECHO_LIMIT_BYTES, and a quoted byte grows
// at most sevenfold (0x7f quoted as \u{7f}, its backslash escaped again in
// the JSON answer); the rest is the names of a command, a key and the
// values expected. Inputs are longer than this, so an unbounded echo shows.
constexpr std::size_t MAX_ERROR_REPLY_BYTES = 7 * ECHO_LIMIT_BYTES + 512;

[[noreturn]] void fault(char const* what, std::string_view detail)
{
    std::fprintf(stderr, "request_reader_fuzz: %s: %.*s\n", what, int(std::min<std::size_t>(detail.size(), 2000)),
        detail.data());
    std::abort();
}

template<class T>
struct IsOptional : std::false_type { };
template<class T>
struct IsOptional<std::optional<T>> : std::true_type { };

// Reads the call's arguments as `A...` and answers them as a JSON array.
template<class... A>
Reply answer_args(CommandSpec const& spec, CallArgs const& call)
{
    std::string error;
    auto args = command::detail::read_args<std::tuple<A...>>(spec, call, error);
    if (!args)
        return command::reply_error_text(error);
    std::string out = "[";
    std::apply([&](auto const&... a) { ((out += json::encode(a), out += ','), ...); }, *args);
    if (out.size() > 1)
        out.pop_back();
    out += ']';
    return { true, std::move(out) };
}

// The table's keys must match the handler, as Registry::bind checks.
template<class... A>
bool matches_table(CommandSpec const& spec)
{
    bool const optional[] = { IsOptional<A>::value..., false };
    if (spec.keys.size() != sizeof...(A))
        return false;
    for (std::size_t i = 0; i < spec.keys.size(); ++i)
        if ((!spec.keys[i].empty() && spec.keys[i].back() == '?') != optional[i])
            return false;
    return true;
}

struct Handler {
    std::string_view name;
    Reply (*answer)(CommandSpec const&, CallArgs const&);
    bool (*matches)(CommandSpec const&);
};

template<class... A>
constexpr Handler handler(std::string_view name)
{
    return { name, &answer_args<A...>, &matches_table<A...> };
}

using Str = std::string;
template<class T>
using Opt = std::optional<T>;

// The real commands' parameter types: every kind the table's commands read.
Handler const HANDLERS[] = {
    handler<Str, Str, std::vector<Str>, Harness, Str, Opt<Effort>, ApprovalPolicy, bool, Str, Opt<Str>, bool, Opt<Str>,
        bool>("send_msg"),
    handler<Opt<Harness>>("list_models"),
    handler<>("refresh_models"),
    handler<Str, Str, std::map<Str, Str>>("answer_questions"),
    handler<Str, std::uint64_t, std::uint32_t>("get_session_page"),
    handler<Str, Opt<std::uint32_t>>("get_session_by_id"),
    handler<Str, Opt<bool>, Opt<bool>, Opt<bool>>("set_session_flags"),
    handler<bool>("list_session_index_items"),
    handler<Str, std::int64_t>("move_project"),
    handler<Str, std::vector<Str>>("watch_docs"),
    handler<Str, Str, Opt<Str>>("save_doc"),
    handler<std::uint64_t>("browser_shutter_ready"),
};

Handler const* find_handler(std::string_view name)
{
    for (auto const& h : HANDLERS)
        if (h.name == name)
            return &h;
    return nullptr;
}

void check_handlers()
{
    for (auto const& h : HANDLERS) {
        CommandSpec const* spec = command::find_command(h.name);
        if (!spec || !h.matches(*spec))
            fault("a handler differs from the command table", h.name);
    }
}

// What dispatch answers for the name, with the handlers above as registry.
Reply answer(command::CallRequest const& call)
{
    CommandSpec const* spec = command::find_command(call.name);
    if (!spec)
        return command::reply_error_text(command::not_found_text(call.name));
    Handler const* h = find_handler(call.name);
    if (!h)
        return command::reply_error_text(std::string(spec->name) + " is not available yet");
    return h->answer(*spec, call.args);
}

void check_line(std::string const& line)
{
    auto parsed = json::parse(line);
    if (!parsed || !parsed->root().is_object())
        fault("an answer is no JSON object", line);
}

void one_line(std::string line)
{
    command::Request request = command::read_request(std::move(line));
    if (auto const* call = std::get_if<command::CallRequest>(&request)) {
        if (!call->id_json.empty() && !json::parse(call->id_json))
            fault("an id does not read back", call->id_json);
        Reply reply = answer(*call);
        if (!reply.ok && reply.json.size() > MAX_ERROR_REPLY_BYTES)
            fault("an error grows with the input", reply.json);
        check_line(command::reply_line(call->id_json, reply));
    } else if (auto const* wait = std::get_if<command::WaitRequest>(&request)) {
        if (wait->duration.count() < 0 || wait->duration > command::MAX_WAIT)
            fault("a wait out of bounds", std::to_string(wait->duration.count()));
    } else {
        auto const& bad = std::get<command::BadRequest>(request);
        if (bad.message.size() > MAX_ERROR_REPLY_BYTES)
            fault("a refusal grows with the input", bad.message);
        check_line(command::reply_line("", command::reply_error_text(bad.message)));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static bool const CHECKED = (check_handlers(), true);
    (void)CHECKED;

    // Lines as tolk-invoke reads them: split at line feeds only.
    std::string_view text(reinterpret_cast<char const*>(data), size);
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (!command::is_blank_request(line))
            one_line(std::string(line));
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return 0;
}
