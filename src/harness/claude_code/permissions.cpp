/*
 * Turns permission prompts, questions and MCP elicitations from Claude Code into requests that
 * wait for the user, then builds the control_response line for the user's answer. The pending_*
 * functions split one incoming request into a waiting half, meant for PendingTable, and a half to
 * display. Once the user answers, the waiting half goes to the matching *_response function, which
 * needs the input, tool id or form fields stored in it. PendingTable guards its map with one mutex
 * and hands requests out by removing them, so a single answer can claim each one. The response
 * builders touch no shared state.
 */
#include "harness/claude_code/permissions.h"

#include "json/nlohmann.h"

#include <algorithm>
#include <exception>

namespace tolk::harness {

// Copies just the four fields the user interface needs; the updates and outcome stay behind in the
// waiting request.
std::vector<PermissionOption> permission_options(std::vector<ResolvedOption> const& options)
{
    std::vector<PermissionOption> out;
    out.reserve(options.size());
    for (auto const& o : options)
        out.push_back({ .id = o.id, .label = o.label, .kind = o.kind, .behavior = o.behavior });
    return out;
}

// Takes the list by value so its options can be moved into the map. Callers that also need the
// display order must build that list first, because the map sorts by id.
std::map<std::string, ResolvedOption> option_map(std::vector<ResolvedOption> options)
{
    std::map<std::string, ResolvedOption> out;
    for (auto& o : options) {
        // The key is copied out first because moving the option also moves its id; the stored
        // option keeps its own id as well.
        std::string id = o.id;
        out.insert_or_assign(std::move(id), std::move(o));
    }
    return out;
}

void PendingTable::insert(std::string request_id, PendingRequest request)
{
    std::lock_guard lock(mutex);
    table.insert_or_assign(std::move(request_id), std::move(request));
}

// Whoever shuts the table must set `refused` before calling take_all. Then an insert that got the
// lock first is swept up by take_all, and one that gets it afterwards sees the flag and returns
// false. Testing the flag before locking would let a request slip in after the sweep and wait
// forever.
bool PendingTable::insert_unless(std::atomic<bool> const& refused, std::string request_id, PendingRequest request)
{
    std::lock_guard lock(mutex);
    if (refused.load())
        return false;
    table.insert_or_assign(std::move(request_id), std::move(request));
    return true;
}

std::vector<std::pair<std::string, PendingRequest>> PendingTable::take_all()
{
    std::vector<std::pair<std::string, PendingRequest>> out;
    std::lock_guard lock(mutex);
    // Map keys are const, so each id is copied while the request itself is moved; the clear below
    // then drops the emptied entries.
    for (auto& [id, request] : table)
        out.emplace_back(id, std::move(request));
    table.clear();
    return out;
}

// `wanted` runs with the table's mutex held, so it must not call back into this table: std::mutex
// is not recursive.
std::vector<std::pair<std::string, PendingRequest>> PendingTable::take_if(
    std::function<bool(PendingRequest const&)> const& wanted)
{
    std::vector<std::pair<std::string, PendingRequest>> out;
    std::lock_guard lock(mutex);
    for (auto it = table.begin(); it != table.end();) {
        if (!wanted(it->second)) {
            ++it;
            continue;
        }
        out.emplace_back(it->first, std::move(it->second));
        // erase returns the next valid iterator; advancing the erased one would be undefined
        // behaviour.
        it = table.erase(it);
    }
    return out;
}

std::optional<PendingRequest> PendingTable::take(std::string_view request_id)
{
    std::lock_guard lock(mutex);
    // The table's std::less<> comparator allows lookup by string_view without building a
    // std::string.
    auto it = table.find(request_id);
    if (it == table.end())
        return std::nullopt;
    PendingRequest out = std::move(it->second);
    table.erase(it);
    return out;
}

std::variant<PendingTable::Answered, PendingTable::Missing> PendingTable::take_answered(std::string_view request_id,
    std::string_view option_id)
{
    // Both lookups and the removal share this lock. An unknown request and an unknown option are
    // reported apart, and neither changes the table.
    std::lock_guard lock(mutex);
    auto it = table.find(request_id);
    if (it == table.end())
        return Missing::Request;
    auto const& options = it->second.options;
    // This inner map has the default comparator, so unlike the table it needs a real std::string
    // as its key.
    auto chosen = options.find(std::string(option_id));
    if (chosen == options.end())
        return Missing::Option;
    // Copied rather than moved, so the request handed back still has its complete options map. It
    // must happen before the next line moves the request that owns `chosen`.
    ResolvedOption option = chosen->second;
    Answered out { .request = std::move(it->second), .option = std::move(option) };
    table.erase(it);
    return out;
}

std::size_t PendingTable::size() const
{
    // Reading the size needs the lock too, which is why the mutex is mutable. The count may be out
    // of date as soon as this returns.
    std::lock_guard lock(mutex);
    return table.size();
}

} // namespace tolk::harness

namespace tolk::harness::claude_code::permissions {

namespace {

std::string mode_label(std::string const& mode)
{
    if (mode == "plan")
        return "Switch to plan mode";
    if (mode == "dontAsk")
        return "Don't ask again this session";
    if (mode == "acceptEdits")
        return "Accept all edits this session";
    if (mode == "bypassPermissions")
        return "Stop asking this session";
    // An unlisted mode still gets a usable button: "default" becomes "Switch to default mode".
    return "Switch to " + mode + " mode";
}

// The option a suggestion gives, or none for the kinds that give none.
std::optional<ResolvedOption> suggestion_option(parser::PermissionUpdate const& update, std::size_t n, bool suppress_rules)
{
    ResolvedOption o;
    // `n` is the position in the list as sent, so skipped suggestions leave gaps: if suggestion 0
    // has no rules and suggestion 1 sets a mode, the only id offered is "suggestion_1".
    o.id = "suggestion_" + std::to_string(n);
    // The whole update is kept and sent back if chosen, even though the label below may mention
    // only its first rule or directory.
    o.updates = { update };
    if (auto const* add = std::get_if<parser::update::AddRules>(&update)) {
        // `suppress_rules` hides rule suggestions only; mode and directory suggestions are still
        // offered.
        if (suppress_rules || add->rules.empty())
            return std::nullopt;
        auto const& first = add->rules.front();
        // A rule without content covers the whole tool, so for Bash the label reads "Always allow
        // all Bash calls".
        std::string rule = first.ruleContent ? *first.ruleContent : "all " + first.toolName + " calls";
        bool allow = add->behavior == "allow";
        o.label = (allow ? "Always allow " : "Always deny ") + rule;
        o.kind = PermissionOptionKind::AlwaysRule;
        o.behavior = allow ? PermissionBehavior::Allow : PermissionBehavior::Deny;
        return o;
    }
    if (auto const* mode = std::get_if<parser::update::SetMode>(&update)) {
        // `behavior` is left at its default, Allow, here and for directories: picking either one
        // also approves the waiting call.
        o.label = mode_label(mode->mode);
        o.kind = PermissionOptionKind::SwitchMode;
        return o;
    }
    if (auto const* dirs = std::get_if<parser::update::AddDirectories>(&update)) {
        if (dirs->directories.empty())
            return std::nullopt;
        o.label = "Always allow in " + dirs->directories.front();
        o.kind = PermissionOptionKind::AlwaysDirectory;
        return o;
    }
    return std::nullopt;
}

// Leaves `updates` empty, so decision_response sends no updatedPermissions for "once" and "deny".
ResolvedOption plain_option(std::string id, std::string label, PermissionOptionKind kind, PermissionBehavior behavior)
{
    ResolvedOption o;
    o.id = std::move(id);
    o.label = std::move(label);
    o.kind = kind;
    o.behavior = behavior;
    return o;
}

// The "success" subtype means the request was answered, not that it was allowed; a denial travels
// in `inner` under the same subtype.
json::Json frame(std::string_view request_id, nlohmann::json inner)
{
    // nlohmann turns a braced list into an object when every element is a pair starting with a
    // string, so the pair shape of these entries matters.
    return json::Json(nlohmann::json {
        { "type", "control_response" },
        { "response", { { "subtype", "success" }, { "request_id", std::string(request_id) }, { "response", std::move(inner) } } },
    });
}

} // namespace

Pending pending_request(parser::PermissionRequest const& request)
{
    std::vector<ResolvedOption> options;
    options.push_back(plain_option("once", "Allow once", PermissionOptionKind::Once, PermissionBehavior::Allow));
    for (std::size_t n = 0; n < request.permission_suggestions.size(); ++n) {
        if (auto o = suggestion_option(request.permission_suggestions[n], n, request.suppress_always_allow_rule))
            options.push_back(std::move(*o));
    }
    options.push_back(plain_option("deny", "Deny", PermissionOptionKind::Deny, PermissionBehavior::Deny));
    // Must run before option_map consumes `options`. The list keeps "once", suggestions, "deny"
    // for display, whereas the map would order them "deny", "once", "suggestion_0".
    auto listed = harness::permission_options(options);
    PendingRequest pending = pending_questions(request);
    pending.options = harness::option_map(std::move(options));
    return Pending { .request = std::move(pending), .options = std::move(listed) };
}

// Also supplies the base of pending_request, which fills in `options` afterwards. The input is
// stored because both kinds of allowing answer send it back.
PendingRequest pending_questions(parser::PermissionRequest const& request)
{
    return PendingRequest { .tool_use_id = request.tool_use_id, .tool_name = request.tool_name,
        .input = request.input, .options = {}, .reply = harness::reply::Control {} };
}

json::Json decision_response(std::string_view request_id, PendingRequest const& request, ResolvedOption const& option)
{
    nlohmann::json inner = nlohmann::json::object();
    if (option.behavior == PermissionBehavior::Deny) {
        inner["behavior"] = "deny";
        inner["message"] = "The user denied permission to use " + request.tool_name + ".";
    } else {
        inner["behavior"] = "allow";
        // The input goes back unchanged, since approving a call does not edit it.
        inner["updatedInput"] = request.input.get();
    }
    inner["toolUseID"] = request.tool_use_id;
    // Applies to both behaviours, so an "Always deny" choice refuses this call and also sends its
    // rule back. The key is left out entirely when there is nothing to update.
    if (!option.updates.empty()) {
        nlohmann::json updates = nlohmann::json::array();
        for (auto const& u : option.updates)
            updates.push_back(parser::update_json(u).get());
        inner["updatedPermissions"] = std::move(updates);
    }
    return frame(request_id, std::move(inner));
}

json::Json answer_response(std::string_view request_id, PendingRequest const& request,
    std::map<std::string, std::string> const& answers)
{
    nlohmann::json input = request.input.get();
    // The answers are added to the original input under "answers", replacing any value already
    // there. An input that is not an object is returned as it came, without them.
    if (input.is_object()) {
        nlohmann::json given = nlohmann::json::object();
        for (auto const& [k, v] : answers)
            given[k] = v;
        input["answers"] = std::move(given);
    }
    return frame(request_id, { { "behavior", "allow" }, { "toolUseID", request.tool_use_id }, { "updatedInput", std::move(input) } });
}

// Uses the "error" subtype with a plain message, unlike a user's denial, which decision_response
// sends as a successful answer with behavior "deny".
json::Json error_response(std::string_view request_id, std::string_view message)
{
    // A permission-shaped deny here once told an MCP server that the user
    // had dismissed a question nobody was shown.
    return json::Json(nlohmann::json {
        { "type", "control_response" },
        { "response", { { "subtype", "error" }, { "request_id", std::string(request_id) }, { "error", std::string(message) } } },
    });
}

namespace {

constexpr std::string_view ACCEPT = "Accept";
constexpr std::string_view DECLINE = "Decline";
constexpr std::string_view YES = "Yes";
constexpr std::string_view NO = "No";

// A missing key and a value that is not a string both give an empty string, so callers need only
// one check.
std::string text_of(nlohmann::json const& object, char const* key)
{
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The labels and values a property offers: "enum" (with "enumNames"), or
// "oneOf"/"anyOf" of {"const", "title"}.
std::vector<std::pair<std::string, std::string>> choices_of(nlohmann::json const& schema)
{
    std::vector<std::pair<std::string, std::string>> out;
    if (!schema.is_object())
        return out;
    // "enum" takes precedence over "oneOf" and "anyOf", even when its list is empty.
    if (auto values = schema.find("enum"); values != schema.end() && values->is_array()) {
        auto names = schema.find("enumNames");
        for (std::size_t i = 0; i < values->size(); ++i) {
            auto const& v = (*values)[i];
            // Strings are taken as they are, because dump() would add quotes; other values become
            // their JSON text, so 3 becomes "3".
            std::string value = v.is_string() ? v.get<std::string>() : v.dump();
            std::string label = value;
            // Names are matched by position. A short "enumNames" list or a name that is not a
            // string leaves the value as its own label.
            if (names != schema.end() && names->is_array() && i < names->size() && (*names)[i].is_string())
                label = (*names)[i].get<std::string>();
            out.emplace_back(std::move(label), std::move(value));
        }
        return out;
    }
    for (char const* key : { "oneOf", "anyOf" }) {
        auto list = schema.find(key);
        if (list == schema.end() || !list->is_array())
            continue;
        for (auto const& option : *list) {
            if (!option.is_object() || !option.contains("const"))
                continue;
            auto const& v = option["const"];
            std::string value = v.is_string() ? v.get<std::string>() : v.dump();
            std::string title = text_of(option, "title");
            out.emplace_back(title.empty() ? value : title, value);
        }
        // The first of the two keys that holds an array decides the result; the other is not
        // merged in.
        return out;
    }
    return out;
}

// The properties in the server's order, then any it did not list.
std::vector<std::string> property_names(nlohmann::json const& properties, std::vector<std::string> const& order)
{
    std::vector<std::string> out;
    // Names the form does not define and repeats are dropped. With order b, b, x and properties a,
    // b, c, the result is b, a, c.
    for (auto const& name : order)
        if (properties.contains(name) && std::find(out.begin(), out.end(), name) == out.end())
            out.push_back(name);
    for (auto const& [name, _] : properties.items())
        if (std::find(out.begin(), out.end(), name) == out.end())
            out.push_back(name);
    return out;
}

std::optional<nlohmann::json> number_of(std::string const& text, bool integer)
{
    try {
        std::size_t used = 0;
        if (integer) {
            long long v = std::stoll(text, &used);
            // stoll and stod stop at the first character they cannot use, so a full match is
            // required: "12abc" uses 2 of 6 characters and is rejected, as is "3.5" when an
            // integer is wanted. Text with no number or one out of range throws, which also ends
            // in nullopt.
            if (used == text.size())
                return nlohmann::json(v);
        } else {
            double v = std::stod(text, &used);
            if (used == text.size())
                return nlohmann::json(v);
        }
    } catch (std::exception const&) {
    }
    return std::nullopt;
}

// Translates a displayed label back to its schema value. Text matching no choice passes through
// unchanged, which is how free-text answers get by.
std::string value_of(harness::reply::Elicitation::Field const& field, std::string const& label)
{
    for (auto const& [l, v] : field.choices)
        if (l == label)
            return v;
    return label;
}

} // namespace

Elicited pending_elicitation(parser::ElicitationRequest const& request)
{
    harness::reply::Elicitation form;
    std::vector<Question> questions;
    // A link sent alongside a schema is still treated as a form unless the mode is explicitly
    // "url".
    form.url = request.mode == "url" || (request.url && !request.requested_schema);
    nlohmann::json const* properties = nullptr;
    // `properties` stays null for a link, a missing schema or one with no properties, and the
    // Accept/Decline branch then handles the request.
    if (!form.url && request.requested_schema) {
        auto const& schema = request.requested_schema->get();
        if (schema.is_object())
            if (auto it = schema.find("properties"); it != schema.end() && it->is_object() && !it->empty())
                properties = &*it;
    }
    std::string lead = request.message;
    if (properties) {
        for (auto const& name : property_names(*properties, request.property_order)) {
            // property_names returns only names present in the object, which this const operator[]
            // requires: it must not be used with a missing key.
            auto const& p = (*properties)[name];
            std::string title = p.is_object() ? text_of(p, "title") : std::string();
            std::string description = p.is_object() ? text_of(p, "description") : std::string();
            std::string text = title.empty() ? name : title;
            if (!description.empty())
                text += ": " + description;
            if (questions.empty() && !lead.empty())
                text = lead + "\n\n" + text;
            // The answers are keyed by the question's text.
            for (auto const& q : questions)
                if (q.question == text)
                    text += " (" + name + ")";
            // The field and the question below must carry exactly the same text, since
            // elicitation_response finds the answer by it. For example, if a second property
            // "last" repeats the title "Name" with no description, its text becomes "Name (last)".
            harness::reply::Elicitation::Field field { .question = text, .property = name,
                .type = p.is_object() ? text_of(p, "type") : std::string(), .choices = {} };
            Question q { .question = text, .header = title.empty() ? std::optional<std::string>() : title,
                .multiSelect = false, .options = {}, .freeText = true };
            auto const* items = p.is_object() && p.contains("items") ? &p["items"] : nullptr;
            if (field.type == "boolean") {
                // The values are kept as text here and become JSON booleans in
                // elicitation_response.
                field.choices = { { std::string(YES), "true" }, { std::string(NO), "false" } };
            } else if (field.type == "array" && items) {
                // For an array the choices describe its elements, so they are read from "items"
                // and several may be picked.
                field.choices = choices_of(*items);
                q.multiSelect = true;
            } else {
                field.choices = choices_of(p);
            }
            // A property with no listed choices keeps freeText on, so the user types the value.
            if (!field.choices.empty()) {
                for (auto const& [label, value] : field.choices)
                    q.options.push_back({ .label = label, .description = std::nullopt, .preview = std::nullopt });
                q.freeText = false;
            }
            form.fields.push_back(std::move(field));
            questions.push_back(std::move(q));
        }
    } else {
        std::string text = lead;
        if (form.url && request.url)
            text += (text.empty() ? "" : "\n\n") + *request.url;
        // The empty property name marks this as the whole-request question; elicitation_response
        // tests for it.
        form.fields.push_back({ .question = text, .property = {}, .type = {}, .choices = {} });
        questions.push_back({ .question = text, .header = std::nullopt, .multiSelect = false,
            .options = { { .label = std::string(ACCEPT), .description = std::nullopt, .preview = std::nullopt },
                { .label = std::string(DECLINE), .description = std::nullopt, .preview = std::nullopt } },
            .freeText = false });
    }
    PendingRequest pending { .tool_use_id = request.elicitation_id.value_or(""),
        .tool_name = "mcp__" + request.mcp_server_name, .input = request.requested_schema.value_or(json::Json()),
        .options = {}, .reply = std::move(form) };
    return Elicited { .request = std::move(pending), .questions = std::move(questions) };
}

json::Json elicitation_response(std::string_view request_id, harness::reply::Elicitation const& form,
    std::map<std::string, std::string> const& answers)
{
    // An empty answer counts as no answer, the same as a missing one.
    auto answered = [&](std::string const& question) -> std::optional<std::string> {
        auto it = answers.find(question);
        if (it == answers.end() || it->second.empty())
            return std::nullopt;
        return it->second;
    };
    // Declining is the starting point; only an explicit "Accept" or at least one answered property
    // changes it.
    nlohmann::json result = { { "action", "decline" } };
    bool yes_or_no = form.fields.size() == 1 && form.fields.front().property.empty();
    if (yes_or_no) {
        if (answered(form.fields.front().question) == ACCEPT) {
            result["action"] = "accept";
            // An accepted link carries no content, while an accepted request without form fields
            // sends an empty object.
            if (!form.url)
                result["content"] = nlohmann::json::object();
        }
        return frame(request_id, std::move(result));
    }
    nlohmann::json content = nlohmann::json::object();
    // Unanswered properties are left out rather than sent as null, so the server can tell they
    // were not filled in.
    for (auto const& field : form.fields) {
        auto given = answered(field.question);
        if (!given)
            continue;
        if (field.type == "array") {
            nlohmann::json list = nlohmann::json::array();
            // The card joins several choices with ", ".
            std::string_view rest = *given;
            while (!rest.empty()) {
                auto at = rest.find(", ");
                // Each piece is mapped on its own. "Red, Green" splits at index 3 into "Red" and
                // then "Green"; on the last piece `at` is npos, so substr takes all that remains
                // and the loop ends.
                list.push_back(value_of(field, std::string(rest.substr(0, at))));
                rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + 2);
            }
            content[field.property] = std::move(list);
        } else if (field.type == "boolean") {
            auto value = value_of(field, *given);
            // "Yes" maps to "true" and then to JSON true. Text that is neither value is sent as a
            // string instead of being forced to false.
            content[field.property] = value == "true" ? nlohmann::json(true)
                : value == "false"                    ? nlohmann::json(false)
                                                      : nlohmann::json(value);
        } else if (field.type == "number" || field.type == "integer") {
            // The label is mapped to its value before parsing, so a choice titled "Three" with
            // value "3" gives the number 3. If parsing fails, the user's text is sent as a string.
            auto number = number_of(value_of(field, *given), field.type == "integer");
            content[field.property] = number ? *number : nlohmann::json(*given);
        } else {
            content[field.property] = value_of(field, *given);
        }
    }
    // Nothing was answered if `content` is empty, so the decline set at the start stands.
    if (!content.empty())
        result = { { "action", "accept" }, { "content", std::move(content) } };
    return frame(request_id, std::move(result));
}

} // namespace tolk::harness::claude_code::permissions
