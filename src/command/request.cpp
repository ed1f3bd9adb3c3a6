/*
 * Parses one line of JSON into a call, a wait or an error text, and builds the line that answers a
 * call. The parsed document moves into the call, and the command's name stays a view into it.
 */
#include "command/request.h"

#include "json/codec.h"

namespace tolk::command {

bool is_blank_request(std::string_view line)
{
    return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

Request read_request(std::string line)
{
    auto parsed = json::parse_owned(std::move(line));
    if (!parsed)
        return BadRequest { "tolk-invoke: not a JSON object: " + parsed.error().text() };
    json::Document doc = std::move(parsed).value();
    json::Value const& root = doc.root();
    if (!root.is_object())
        return BadRequest { "tolk-invoke: not a JSON object: " };
    if (auto const* wait = root.find("wait")) {
        // Compared as a double: a cast of 1e300 to an integer is undefined.
        double ms = wait->is_number() ? wait->as_double() : -1;
        // Negated so that NaN is refused too, as is the -1 of a non-number. 60000 passes, 60001
        // does not, and 1.5 is cut to 1 below.
        if (!(ms >= 0 && ms <= double(MAX_WAIT.count())))
            return BadRequest { "tolk-invoke: \"wait\" takes 0 to " + std::to_string(MAX_WAIT.count()) + " milliseconds" };
        return WaitRequest { std::chrono::milliseconds(static_cast<std::int64_t>(ms)) };
    }
    json::Value const* cmd = root.find("cmd");
    if (!cmd || !cmd->is_string())
        return BadRequest { "tolk-invoke: a request needs \"cmd\"" };
    CallRequest call;
    call.name = cmd->as_string();
    if (auto const* id = root.find("id"))
        call.id_json = json::encode(json::Json::from_value(*id));
    json::Value const* args = root.find("args");
    // "cmd" and "id" must be read before this, as the document's root becomes the arguments.
    doc.descend(args ? *args : json::Value {});
    call.args.value = std::move(doc);
    return call;
}

std::string reply_line(std::string_view id_json, Reply const& reply)
{
    std::string out;
    // The fixed characters come to 14 at most, with both an id and "err", so 16 is enough.
    out.reserve(id_json.size() + reply.json.size() + 16);
    out += '{';
    if (!id_json.empty()) {
        out += "\"id\":";
        out += id_json;
        out += ',';
    }
    out += reply.ok ? "\"ok\":" : "\"err\":";
    out += reply.json;
    out += '}';
    return out;
}

} // namespace tolk::command
