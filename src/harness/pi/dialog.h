#pragma once
// pi's extension dialogs as questions, and the lines that answer them.
//
//   if (auto dialog = dialog::for_request(request)) show(dialog->question);
//   client.send(dialog::response(dialog->method, dialog->id, answers));
#include "events/payloads.h"
#include "harness/pi/parser.h"
#include "json/json.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tolk::harness::pi::dialog {

// The asking methods, shown as questions.
inline constexpr std::string_view ASKING[] = { "select", "confirm", "input", "editor" };
// An extension's message for the user (its command's output, a warning, an
// error): shown as a notice.
inline constexpr std::string_view TOLD = "notify";
// Notices that need no answer: dropped without a record.
inline constexpr parser::Ignored NOTICES[] = {
    { "setStatus", "a status line for pi's own screen" },
    { "setWidget", "lines of a widget on pi's own screen" },
    { "setTitle", "pi's terminal title: Tolk titles its sessions itself" },
    { "set_editor_text", "text for pi's own input box, which Tolk does not show" },
};

struct Dialog {
    std::string id;
    std::string method;
    Question question;
};

// The asking methods ("select", "confirm", "input", "editor"); none otherwise.
std::optional<Dialog> for_request(parser::event::ExtensionUiRequest const& request);
// Notices that need no answer: dropped without a record.
bool is_notice(std::string_view method);

json::Json cancel(std::string_view id);
// Empty answers cancel; "confirm" is confirmed exactly by "Yes"; the rest
// send the answer text as "value".
json::Json response(std::string_view method, std::string_view id, std::map<std::string, std::string> const& answers);

} // namespace tolk::harness::pi::dialog
