/*
 * Turns a Codex approval request into the options a user can pick, each tied to the decision value
 * that goes back. approval_kind maps the request's method to its display names and an enum.
 * build_options then takes the raw values from offered_decisions, has classify give each a label,
 * kind and behavior, and sorts them by rank. A value classify does not recognise is left out. No
 * state is kept between calls, and the result always holds a decline.
 */
#include "harness/codex/permissions.h"

#include "base/utf8.h"
#include "json/nlohmann.h"

#include <algorithm>

namespace tolk::harness::codex::permissions {

namespace {

// A command label longer than this is cut to one less and ends in "…".
constexpr std::size_t SHORT_COMMAND_CHARS = 40;

// Makes a one-line label: the first line only, trimmed, then cut by characters and not bytes. A
// 41-character text keeps 39 and gains the ellipsis; one of exactly 40 stays whole.
std::string shortened(std::string text)
{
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
        // The 40th character starts at this byte, so cutting here never splits a UTF-8 sequence.
        // It is recorded even for a text of exactly 40; the test after the loop decides whether it
        // is used.
        if (chars == SHORT_COMMAND_CHARS - 1)
            cut = i;
        ++chars;
    }
    if (chars > SHORT_COMMAND_CHARS)
        text = text.substr(0, cut) + "\u2026";
    return text;
}

std::string short_command(std::optional<std::string> const& command) { return shortened(command.value_or("this command")); }

// The words of the rule Codex stores for "always": the amendment's prefix
// ("touch made-by-tool.txt"), not the shell wrapper the command runs in.
std::optional<std::string> amendment_words(nlohmann::json const& amendment)
{
    if (!amendment.is_object())
        return std::nullopt;
    auto words = amendment.find("execpolicy_amendment");
    if (words == amendment.end() || !words->is_array() || words->empty())
        return std::nullopt;
    std::string joined;
    for (auto const& word : *words) {
        // One word that is not a string rejects the whole prefix: a label made of the remaining
        // words would describe a different rule.
        if (!word.is_string())
            return std::nullopt;
        if (!joined.empty())
            joined += ' ';
        joined += word.get<std::string>();
    }
    return joined;
}

// Sort key for build_options. Kinds of equal rank keep the order they were offered in, as the sort
// is stable.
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

// Gives a decision its label and meaning, or none for an unknown form. Plain decisions are
// strings; those that carry a rule are objects whose first key names the decision and whose value
// holds the amendment.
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
        // Same kind as "decline", so both rank last; build_options tells them apart by the raw
        // outcome.
        if (word == "cancel")
            return Offer { "Stop the turn", B::Deny, K::Deny };
        return std::nullopt;
    }
    if (!decision.is_object() || decision.empty())
        return std::nullopt;
    auto const& first = decision.begin().key(); // nlohmann keeps keys in byte order
    if (first == "acceptWithExecpolicyAmendment") {
        if (auto words = amendment_words(decision.begin().value()))
            return Offer { "Always allow commands starting with " + shortened(*words), B::Allow, K::AlwaysRule };
        // Still offered when the prefix cannot be read: the label falls back to the command, and
        // the outcome stays as it was offered.
        return Offer { "Always allow " + short_command(command), B::Allow, K::AlwaysRule };
    }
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

std::vector<json::Json> offered_decisions(parser::ApprovalRequest const& request, ApprovalMethod method)
{
    // An empty list still counts as a list: the fixed set is not used, and build_options ends up
    // with a single Deny.
    if (request.availableDecisions)
        return *request.availableDecisions;
    std::vector<json::Json> fixed;
    auto add = [&](nlohmann::json value) { fixed.emplace_back(std::move(value)); };
    add("accept");
    add("acceptForSession");
    if (method == ApprovalMethod::CommandExecution) {
        if (auto const& words = request.proposedExecpolicyAmendment) {
            // Wrapped in the shape classify reads. A proposal that is not a non-empty array of
            // strings adds nothing.
            nlohmann::json amendment = { { "execpolicy_amendment", words->get() } };
            if (amendment_words(amendment))
                add({ { "acceptWithExecpolicyAmendment", std::move(amendment) } });
        }
        if (auto const& proposed = request.proposedNetworkPolicyAmendments; proposed && proposed->get().is_array())
            for (auto const& a : proposed->get())
                // A proposed "deny" rule is no way to allow the call.
                if (a.is_object() && a.value("action", nlohmann::json()) == "allow")
                    add({ { "applyNetworkPolicyAmendment", { { "network_policy_amendment", a } } } });
    }
    add("decline");
    add("cancel");
    return fixed;
}

std::vector<Choice> build_options(parser::ApprovalRequest const& request, ApprovalMethod method)
{
    std::vector<Choice> choices;
    for (auto const& decision : offered_decisions(request, method)) {
        auto offer = classify(decision.get(), request.command);
        if (!offer)
            continue;
        // Numbered before the sort, counting only recognised decisions, so ids are unique but need
        // not follow the display order: accept, decline, acceptForSession get codex-0, codex-1,
        // codex-2 and are shown as 0, 2, 1.
        auto id = "codex-" + std::to_string(choices.size());
        choices.push_back(Choice {
            .option = { .id = std::move(id), .label = std::move(offer->label), .kind = offer->kind, .behavior = offer->behavior },
            .outcome = decision,
        });
    }
    std::stable_sort(choices.begin(), choices.end(),
        [](Choice const& a, Choice const& b) { return rank(a.option.kind) < rank(b.option.kind); });
    auto is = [](Choice const& c, std::string_view word) { return c.outcome.get().is_string() && c.outcome.get() == word; };
    bool declines = std::any_of(choices.begin(), choices.end(), [&](Choice const& c) { return is(c, "decline"); });
    if (!declines) {
        // With no cancel on offer this is end() and the Deny is appended; either way it lands
        // among the denials, which the sort has put last. Its id takes the next free number: after
        // codex-0 to codex-2 it is codex-3.
        auto cancel = std::find_if(choices.begin(), choices.end(), [&](Choice const& c) { return is(c, "cancel"); });
        choices.insert(cancel, Choice {
            .option = { .id = "codex-" + std::to_string(choices.size()), .label = "Deny", .kind = PermissionOptionKind::Deny,
                .behavior = PermissionBehavior::Deny },
            .outcome = json::Json(nlohmann::json("decline")),
        });
    }
    return choices;
}

std::optional<ApprovalKind> approval_kind(std::string_view method)
{
    if (method == "item/commandExecution/requestApproval")
        return ApprovalKind { "shell", "Shell", ApprovalMethod::CommandExecution };
    if (method == "item/fileChange/requestApproval")
        return ApprovalKind { "apply_patch", "Edit", ApprovalMethod::FileChange };
    return std::nullopt;
}

} // namespace tolk::harness::codex::permissions
