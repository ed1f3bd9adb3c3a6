#pragma once
// tolk-invoke's input: one JSON request per line,
//   {"cmd":"list_models","args":{...},"id":7}   or   {"wait":MS}
// The line is read once: its parsed document keeps the text and becomes the
// call's arguments as it is, so a 100 MB line costs about 100 MB, not a copy
// at every step on its way to the command.
#include "command/call.h"

#include <chrono>
#include <string>
#include <string_view>
#include <variant>

namespace tolk::command {

// {"wait":MS} pauses the reading; a test driver needs far less, and a
// mistyped 1e18 would otherwise pause it for ever.
constexpr std::chrono::milliseconds MAX_WAIT { 60'000 };

struct CallRequest {
    std::string_view name; // in the arguments' document
    std::string id_json;   // the id's JSON text, empty without one
    CallArgs args;         // the "args" value (null when absent)
};

struct WaitRequest {
    std::chrono::milliseconds duration;
};

// Answered as {"err":message}.
struct BadRequest {
    std::string message;
};

using Request = std::variant<CallRequest, WaitRequest, BadRequest>;

// Lines of only spaces, tabs and carriage returns are skipped.
bool is_blank_request(std::string_view line);
Request read_request(std::string line);

// {"id":ID,"ok":VALUE} or {"id":ID,"err":VALUE}, without "id" when `id_json` is empty.
std::string reply_line(std::string_view id_json, Reply const& reply);

} // namespace tolk::command
