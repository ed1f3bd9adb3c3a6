#include "harness/claude_code/permissions.h"

#include "json/nlohmann.h"

namespace tolk::harness {

std::vector<PermissionOption> permission_options(std::vector<ResolvedOption> const& options)
{
    std::vector<PermissionOption> out;
    out.reserve(options.size());
    for (auto const& o : options)
        out.push_back({ .id = o.id, .label = o.label, .kind = o.kind, .behavior = o.behavior });
    return out;
}

std::map<std::string, ResolvedOption> option_map(std::vector<ResolvedOption> options)
{
    std::map<std::string, ResolvedOption> out;
    for (auto& o : options) {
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
    for (auto& [id, request] : table)
        out.emplace_back(id, std::move(request));
    table.clear();
    return out;
}

std::optional<PendingRequest> PendingTable::take(std::string_view request_id)
{
    std::lock_guard lock(mutex);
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
    std::lock_guard lock(mutex);
    auto it = table.find(request_id);
    if (it == table.end())
        return Missing::Request;
    auto const& options = it->second.options;
    auto chosen = options.find(std::string(option_id));
    if (chosen == options.end())
        return Missing::Option;
    ResolvedOption option = chosen->second;
    Answered out { .request = std::move(it->second), .option = std::move(option) };
    table.erase(it);
    return out;
}

std::size_t PendingTable::size() const
{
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
    return "Switch to " + mode + " mode";
}

// The option a suggestion gives, or none for the kinds that give none.
std::optional<ResolvedOption> suggestion_option(parser::PermissionUpdate const& update, std::size_t n, bool suppress_rules)
{
    ResolvedOption o;
    o.id = "suggestion_" + std::to_string(n);
    o.updates = { update };
    if (auto const* add = std::get_if<parser::update::AddRules>(&update)) {
        if (suppress_rules || add->rules.empty())
            return std::nullopt;
        auto const& first = add->rules.front();
        std::string rule = first.ruleContent ? *first.ruleContent : "all " + first.toolName + " calls";
        bool allow = add->behavior == "allow";
        o.label = (allow ? "Always allow " : "Always deny ") + rule;
        o.kind = PermissionOptionKind::AlwaysRule;
        o.behavior = allow ? PermissionBehavior::Allow : PermissionBehavior::Deny;
        return o;
    }
    if (auto const* mode = std::get_if<parser::update::SetMode>(&update)) {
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

ResolvedOption plain_option(std::string id, std::string label, PermissionOptionKind kind, PermissionBehavior behavior)
{
    ResolvedOption o;
    o.id = std::move(id);
    o.label = std::move(label);
    o.kind = kind;
    o.behavior = behavior;
    return o;
}

json::Json frame(std::string_view request_id, nlohmann::json inner)
{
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
    auto listed = harness::permission_options(options);
    PendingRequest pending = pending_questions(request);
    pending.options = harness::option_map(std::move(options));
    return Pending { .request = std::move(pending), .options = std::move(listed) };
}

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
        inner["updatedInput"] = request.input.get();
    }
    inner["toolUseID"] = request.tool_use_id;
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
    if (input.is_object()) {
        nlohmann::json given = nlohmann::json::object();
        for (auto const& [k, v] : answers)
            given[k] = v;
        input["answers"] = std::move(given);
    }
    return frame(request_id, { { "behavior", "allow" }, { "toolUseID", request.tool_use_id }, { "updatedInput", std::move(input) } });
}

json::Json auto_deny_response(std::string_view request_id, std::string_view message)
{
    return frame(request_id, { { "behavior", "deny" }, { "message", std::string(message) } });
}

} // namespace tolk::harness::claude_code::permissions
