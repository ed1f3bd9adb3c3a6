#pragma once
// Who is signed in to each agent, how to sign in and out, and API keys.
// Every agent program run here is an argv array with a time limit; a key is
// handed on (Codex's stdin, pi's owner-only credential file) and nowhere else.
#include "events/agent_traits.h"
#include "events/harness.h"
#include "json/codec.h"

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolk::agents {

// "Claude Code", "Codex", "pi", "fx", "Grok Build"; an unrecognised harness's wire name.
std::string harness_label(Harness const& harness);
// The registry install line; empty when there is none (fx, Grok, an
// unrecognised harness): only the docs page is offered then.
std::string install_command(Harness const& harness);
// The agent's getting-started page; empty for an unrecognised harness.
std::string docs_url(Harness const& harness);

// Why an agent cannot start a session: its launcher cannot run (the
// interpreter it needs is missing), or it is not installed, with how to
// install it. send_msg, agent_availability and agent_accounts give this one
// cause; `installable` is false for the first.
struct CannotStart {
    std::string cause;
    bool installable = true;
};
asio::awaitable<std::optional<CannotStart>> cannot_start(Harness harness);

// How long an agent's program may take to give its first answer: a status
// run, the Accounts row, a session's first line or handshake. Whole seconds
// from TOLK_ANSWER_LIMIT_SECONDS for tests that cannot wait the full bound.
std::chrono::seconds answer_limit();
// What every view says of an agent that did not answer within that bound:
// "<label> took too long to answer".
std::string unanswered(Harness const& harness);

// Every harness the agent views answer for, in their order.
inline constexpr auto const& AGENT_HARNESSES = events::KNOWN_AGENTS;

} // namespace tolk::agents

namespace tolk::agents::accounts {

namespace fs = std::filesystem;

// A status or sign-out program that does not answer in this time is killed
// (answer_limit() reads it).
constexpr std::chrono::seconds RUN_LIMIT { 10 };
// Provider ids are 1 to this many bytes of [a-z0-9_-], not beginning with "-".
constexpr std::size_t MAX_PROVIDER_BYTES = 64;

enum class AccountState { LoggedIn, LoggedOut, Unknown };

struct Account {
    std::optional<std::string> provider;
    std::string label;
    AccountState state = AccountState::Unknown;
    std::optional<std::string> detail;
    std::optional<std::string> authType;
    bool canSignOut = false;
    bool canChangeMethod = false;
    bool operator==(Account const&) const = default;
};

struct ProviderChoice {
    std::string id;
    std::string label;
    bool operator==(ProviderChoice const&) const = default;
};

struct AgentAccounts {
    Harness harness;
    std::string label;
    bool installed = false;
    std::vector<Account> accounts;
    std::vector<ProviderChoice> providers;
    bool providerFreeform = false;
    std::optional<std::string> loginHint;
    std::optional<std::string> error;
};

struct AuthOption {
    std::string id;
    std::string label;
    bool needsKey = false;
    std::optional<std::string> command;
    std::optional<std::string> hint;
    bool operator==(AuthOption const&) const = default;
};

struct AgentAvailability {
    Harness harness;
    bool available = false;
    std::string label;
    std::string reason;
    std::optional<std::string> installCommand;
    std::optional<std::string> docsUrl;
    std::string loginCommand;
    std::optional<std::string> loginHint;
};

struct PiProvider {
    std::string_view id;
    std::string_view label;
    bool oauth;
    bool api_key;
};
extern PiProvider const PI_PROVIDERS[39];

struct FxProvider {
    std::string_view id;
    std::string_view key; // the name fx reports a connected provider under
    std::string_view label;
};
extern FxProvider const FX_PROVIDERS[3];

// The agents' replies.
struct ClaudeStatus {
    bool loggedIn = false;
    std::optional<std::string> email;
    std::optional<std::string> orgName;
    std::optional<std::string> authMethod;
    std::optional<std::string> subscriptionType;
};
struct PiCheck {
    std::string status;
    std::optional<std::string> reason;
    std::optional<std::string> authType;
};
struct FxStatus {
    std::optional<std::string> auth;
    std::vector<std::string> connected_providers;
};
struct GrokCredential {
    std::optional<std::string> email;
    std::optional<std::string> first_name;
    std::optional<std::string> auth_mode;
};

// One finished run of an agent program, outputs trimmed.
struct Said {
    std::string stdout_text;
    std::string stderr_text;
    bool ok = false;
};

// ---- pure helpers ----
std::vector<ProviderChoice> providers_of(Harness const& harness);
std::optional<std::string> login_hint_of(Harness const& harness);
std::vector<AuthOption> auth_options(Harness const& harness, std::optional<std::string> const& provider);
AccountState codex_state(bool ran, std::string_view text);
bool names(std::optional<std::string> const& haystack, std::string_view needle);
std::string humanize(std::string_view text);
std::string pi_label(std::string_view id);
bool is_provider_name(std::string_view id);
std::optional<std::string> or_refused(Said const& said, std::string_view fallback);

Account claude_account(ClaudeStatus const& status);
Account codex_account(Said const& said, std::optional<std::string> auth_mode);
std::vector<Account> fx_accounts(FxStatus const& status);
Account grok_account(std::optional<GrokCredential> const& credential, bool xai_key_set);

// ---- files ----
std::optional<std::string> codex_auth_mode();
Result<std::map<std::string, json::Json>> pi_auth_strict();
std::vector<std::string> pi_store_providers();
// What is wrong with pi's credential file, naming it; none when it reads
// (or is missing or empty).
std::optional<std::string> pi_auth_damage();
Result<void> pi_write_key(std::string const& provider, std::string const& key);
Result<void> pi_forget_provider(std::string const& provider);

// ---- running agents ----
asio::awaitable<Result<Said>> run(Harness harness, std::vector<std::string> args, std::string cwd);
asio::awaitable<Result<std::vector<Account>>> probe(Harness harness, std::string cwd);
// Whether the agent's program answers at all (its `--version`) within the
// bound: "<label> took too long to answer" when it does not; any end of the
// run, an error too, is an answer.
asio::awaitable<Result<void>> answers(Harness harness);
// One provider's row; `hung` is set when pi's check went unanswered.
asio::awaitable<Account> pi_provider(std::string provider, std::string cwd, std::shared_ptr<std::atomic<bool>> hung);
// The environment variables pi reads `provider`'s key from; empty when none.
std::vector<std::string_view> pi_env_keys(std::string_view provider);
asio::awaitable<AgentAccounts> one(Harness harness, std::string cwd);
// Every agent's record in the fixed order, or only `only`'s: the settings
// page asks for each on its own so that one slow agent holds back no other.
asio::awaitable<std::vector<AgentAccounts>> agent_accounts(std::string cwd, std::optional<Harness> only = std::nullopt);
asio::awaitable<std::vector<AgentAvailability>> agent_availability();

// What the terminal was started with: the program's path and its arguments.
asio::awaitable<Result<std::string>> run_agent_login(Harness harness, std::optional<std::string> provider, std::string auth,
    std::string cwd);
asio::awaitable<Result<void>> sign_out_agent(Harness harness, std::optional<std::string> provider);
asio::awaitable<Result<void>> add_agent_account(Harness harness, std::optional<std::string> provider,
    std::string auth, std::optional<std::string> key);
asio::awaitable<Result<void>> codex_set_key(std::string key);

// The Pi harness's model list and its cache, installed when that harness
// lands. The list answers the provider ids of pi's models in order of first
// appearance; until installed it fails and the probe asks only the providers
// of pi's credential file.
struct PiModels {
    std::function<asio::awaitable<Result<std::vector<std::string>>>()> providers;
    std::function<void()> forget;
};
void set_pi_models(PiModels models);

} // namespace tolk::agents::accounts

namespace tolk::json {
template<>
inline constexpr auto ENUM<agents::accounts::AccountState> = enumeration<agents::accounts::AccountState>("AccountState",
    { { agents::accounts::AccountState::LoggedIn, "logged_in" }, { agents::accounts::AccountState::LoggedOut, "logged_out" },
        { agents::accounts::AccountState::Unknown, "unknown" } });
template<>
inline constexpr auto RECORD<agents::accounts::Account> = record("Account", optional("provider", &agents::accounts::Account::provider),
    required("label", &agents::accounts::Account::label), required("state", &agents::accounts::Account::state),
    optional("detail", &agents::accounts::Account::detail), optional("authType", &agents::accounts::Account::authType),
    required("canSignOut", &agents::accounts::Account::canSignOut),
    required("canChangeMethod", &agents::accounts::Account::canChangeMethod));
template<>
inline constexpr auto RECORD<agents::accounts::ProviderChoice> = record("ProviderChoice",
    required("id", &agents::accounts::ProviderChoice::id), required("label", &agents::accounts::ProviderChoice::label));
template<>
inline constexpr auto RECORD<agents::accounts::AgentAccounts> = record("AgentAccounts",
    required("harness", &agents::accounts::AgentAccounts::harness), required("label", &agents::accounts::AgentAccounts::label),
    required("installed", &agents::accounts::AgentAccounts::installed),
    required("accounts", &agents::accounts::AgentAccounts::accounts),
    required("providers", &agents::accounts::AgentAccounts::providers),
    required("providerFreeform", &agents::accounts::AgentAccounts::providerFreeform),
    optional("loginHint", &agents::accounts::AgentAccounts::loginHint), optional("error", &agents::accounts::AgentAccounts::error));
template<>
inline constexpr auto RECORD<agents::accounts::AuthOption> = record("AuthOption", required("id", &agents::accounts::AuthOption::id),
    required("label", &agents::accounts::AuthOption::label), required("needsKey", &agents::accounts::AuthOption::needsKey),
    optional("command", &agents::accounts::AuthOption::command), optional("hint", &agents::accounts::AuthOption::hint));
template<>
inline constexpr auto RECORD<agents::accounts::AgentAvailability> = record("AgentAvailability",
    required("harness", &agents::accounts::AgentAvailability::harness),
    required("available", &agents::accounts::AgentAvailability::available),
    required("label", &agents::accounts::AgentAvailability::label), required("reason", &agents::accounts::AgentAvailability::reason),
    optional("installCommand", &agents::accounts::AgentAvailability::installCommand),
    optional("docsUrl", &agents::accounts::AgentAvailability::docsUrl),
    required("loginCommand", &agents::accounts::AgentAvailability::loginCommand),
    optional("loginHint", &agents::accounts::AgentAvailability::loginHint));
template<>
inline constexpr auto RECORD<agents::accounts::ClaudeStatus> = record("ClaudeStatus",
    defaulted("loggedIn", &agents::accounts::ClaudeStatus::loggedIn), optional("email", &agents::accounts::ClaudeStatus::email),
    optional("orgName", &agents::accounts::ClaudeStatus::orgName),
    optional("authMethod", &agents::accounts::ClaudeStatus::authMethod),
    optional("subscriptionType", &agents::accounts::ClaudeStatus::subscriptionType));
template<>
inline constexpr auto RECORD<agents::accounts::PiCheck> = record("PiCheck", required("status", &agents::accounts::PiCheck::status),
    optional("reason", &agents::accounts::PiCheck::reason), optional("authType", &agents::accounts::PiCheck::authType));
template<>
inline constexpr auto RECORD<agents::accounts::FxStatus> = record("FxStatus", optional("auth", &agents::accounts::FxStatus::auth),
    defaulted("connected_providers", &agents::accounts::FxStatus::connected_providers));
template<>
inline constexpr auto RECORD<agents::accounts::GrokCredential> = record("GrokCredential",
    optional("email", &agents::accounts::GrokCredential::email),
    optional("first_name", &agents::accounts::GrokCredential::first_name),
    optional("auth_mode", &agents::accounts::GrokCredential::auth_mode));
} // namespace tolk::json
