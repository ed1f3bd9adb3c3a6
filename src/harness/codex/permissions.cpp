#include "harness/codex/permissions.h"

#include "base/utf8.h"
#include "json/nlohmann.h"

#include <algorithm>

namespace tolk::harness::codex::permissions {

namespace {

// A command label longer than this is cut to one less and ends in "…".
constexpr std::size_t SHORT_COMMAND_CHARS = 40;

std::string short_command(std::optional<std::string> const& command)
{
    std::string text = command.value_or("this command");
    if (auto nl = text.find('\n'); nl != std::string::npos) {
        text.resize(nl);
        if (!text.empty() && text.back() == '\r')
            text.pop_back();
    }
    text = std::string(trim_white_space(text));
    // Counted in characters: a UTF-8 continuation byte starts none.
    std::size_t chars = 0;
    std::size_t cut = text.size();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
            continue;
        if (chars == SHORT_COMMAND_CHARS - 1)
            cut = i;
        ++chars;
    }
    if (chars > SHORT_COMMAND_CHARS)
        text = text.substr(0, cut) + "\u2026";
    return text;
}

int rank(PermissionOptionKind kind)
{
    switch (kind) {
    case PermissionOptionKind::Once:
        return 0;
    case PermissionOptionKind::AlwaysRule:
    case PermissionOptionKind::AlwaysDirectory:
    case PermissionOptionKind::SwitchMode:
        return 1;
    case PermissionOptionKind::Deny:
        return 2;
    }
    return 2;
}

struct Offer {
    std::string label;
    PermissionBehavior behavior;
    PermissionOptionKind kind;
};

std::optional<Offer> classify(nlohmann::json const& decision, std::optional<std::string> const& command)
{
    using K = PermissionOptionKind;
    using B = PermissionBehavior;
    if (decision.is_string()) {
        auto word = decision.get<std::string>();
        if (word == "accept")
            return Offer { "Allow once", B::Allow, K::Once };
        if (word == "acceptForSession")
            return Offer { "Allow for this session", B::Allow, K::AlwaysRule };
        if (word == "decline")
            return Offer { "Deny", B::Deny, K::Deny };
        if (word == "cancel")
            return Offer { "Stop the turn", B::Deny, K::Deny };
        return std::nullopt;
    }
    if (!decision.is_object() || decision.empty())
        return std::nullopt;
    auto const& first = decision.begin().key(); // nlohmann keeps keys in byte order
    if (first == "acceptWithExecpolicyAmendment")
        return Offer { "Always allow " + short_command(command), B::Allow, K::AlwaysRule };
    if (first == "applyNetworkPolicyAmendment") {
        auto const& outer = decision.begin().value();
        if (!outer.is_object())
            return std::nullopt;
        auto inner = outer.find("network_policy_amendment");
        if (inner == outer.end() || !inner->is_object())
            return std::nullopt;
        auto host = inner->find("host");
        if (host == inner->end() || !host->is_string())
            return std::nullopt;
        return Offer { "Always allow " + host->get<std::string>(), B::Allow, K::AlwaysRule };
    }
    return std::nullopt;
}

} // namespace

std::vector<Choice> build_options(parser::ApprovalRequest const& request)
{
    std::vector<Choice> choices;
    for (auto const& decision : parser::or_empty(request.availableDecisions)) {
        auto offer = classify(decision.get(), request.command);
        if (!offer)
            continue;
        auto id = "codex-" + std::to_string(choices.size());
        choices.push_back(Choice {
            .option = { .id = std::move(id), .label = std::move(offer->label), .kind = offer->kind, .behavior = offer->behavior },
            .outcome = decision,
        });
    }
    std::stable_sort(choices.begin(), choices.end(),
        [](Choice const& a, Choice const& b) { return rank(a.option.kind) < rank(b.option.kind); });
    bool denies = std::any_of(choices.begin(), choices.end(),
        [](Choice const& c) { return c.option.behavior == PermissionBehavior::Deny; });
    if (!denies)
        choices.push_back(Choice {
            .option = { .id = "codex-" + std::to_string(choices.size()), .label = "Deny", .kind = PermissionOptionKind::Deny,
                .behavior = PermissionBehavior::Deny },
            .outcome = json::Json(nlohmann::json("decline")),
        });
    return choices;
}

std::optional<ApprovalKind> approval_kind(std::string_view method)
{
    if (method == "item/commandExecution/requestApproval")
        return ApprovalKind { "shell", "Shell" };
    if (method == "item/fileChange/requestApproval")
        return ApprovalKind { "apply_patch", "Edit" };
    return std::nullopt;
}

} // namespace tolk::harness::codex::permissions
