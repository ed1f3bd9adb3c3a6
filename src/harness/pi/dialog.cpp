/*
 * Turns an extension's request for input into one question, and the user's answers back into the
 * response line pi expects. for_request picks the wording and the choices from the method and its
 * optional fields; response and cancel build on the same base line, which carries the request's id
 * so that pi can match it. The method has to be kept alongside the id, because it decides the
 * shape of the answer.
 */
#include "harness/pi/dialog.h"

#include "json/nlohmann.h"

#include <array>

namespace tolk::harness::pi::dialog {

namespace {


// A string is shown without quotes; another JSON value is shown as its JSON text, so the number 3
// becomes "3".
std::string option_label(json::Json const& element)
{
    if (element.get().is_string())
        return element.get().get<std::string>();
    return element.dump();
}

json::Json line(std::string_view id)
{
    nlohmann::json out = nlohmann::json::object();
    out["id"] = std::string(id);
    out["type"] = "extension_ui_response";
    return json::Json(std::move(out));
}

} // namespace

bool is_notice(std::string_view method)
{
    for (auto const& notice : NOTICES)
        if (notice.kind == method)
            return true;
    return false;
}

std::optional<Dialog> for_request(parser::event::ExtensionUiRequest const& request)
{
    bool asking = false;
    for (auto method : ASKING)
        asking = asking || method == request.method;
    if (!asking)
        return std::nullopt;
    Question question;
    if (request.title && request.message)
        question.question = *request.title + "\n\n" + *request.message;
    else if (request.title || request.message)
        question.question = request.title ? *request.title : *request.message;
    else
        question.question = "The extension is asking for a " + request.method;
    if (request.method == "select" && request.options) {
        for (auto const& element : *request.options)
            question.options.push_back(QuestionOption { .label = option_label(element) });
    } else if (request.method == "confirm") {
        // response compares the answer with "Yes", so this label and that comparison must change
        // together.
        question.options = { QuestionOption { .label = "Yes" }, QuestionOption { .label = "No" } };
    }
    // Input and editor end up here without choices, and so does a select whose options are missing
    // or empty; the user then types the answer.
    question.freeText = question.options.empty();
    return Dialog { .id = request.id, .method = request.method, .question = std::move(question) };
}

json::Json cancel(std::string_view id)
{
    auto out = line(id);
    out.get()["cancelled"] = true;
    return out;
}

json::Json response(std::string_view method, std::string_view id, std::map<std::string, std::string> const& answers)
{
    if (answers.empty())
        return cancel(id);
    // A dialog holds a single question, so one answer is expected; with several, the one whose key
    // sorts first is used.
    auto const& answer = answers.begin()->second;
    auto out = line(id);
    if (method == "confirm")
        out.get()["confirmed"] = answer == "Yes";
    else
        out.get()["value"] = answer;
    return out;
}

} // namespace tolk::harness::pi::dialog
