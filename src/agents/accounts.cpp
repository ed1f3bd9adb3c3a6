// Agent accounts: the tables, the probes, sign-in, sign-out and keys.
#include "agents/accounts.h"
#include "agents/apps.h"
#include "agents/binpath.h"
#include "base/env.h"
#include "base/fd.h"
#include "base/redact.h"
#include "base/user_home.h"
#include "base/utf8.h"
#include "events/agent_traits.h"
#include "json/nlohmann.h"
#include "rt/child.h"
#include "store/home.h"

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <sys/stat.h>

namespace tolk::agents {

std::string harness_label(Harness const& harness) { return std::string(events::label(harness)); }

} // namespace tolk::agents

namespace tolk::agents::accounts {

// The two flags are what the code reads as `oauth` and `api_key`. Rows with neither, such as
// amazon-bedrock, are left out of the choices but still give a label to a provider found
// elsewhere. The extent is fixed: with fewer than 39 rows the tail would be filled with empty
// ones, so change it together with the rows.
PiProvider const PI_PROVIDERS[39] = {
    { "amazon-bedrock", "Amazon Bedrock", false, false },
    { "ant-ling", "Ant Ling", false, true },
    { "anthropic", "Anthropic", true, true },
    { "azure-openai-responses", "Azure OpenAI", false, true },
    { "baseten", "Baseten", false, true },
    { "cerebras", "Cerebras", false, true },
    { "cloudflare-ai-gateway", "Cloudflare AI Gateway", false, false },
    { "cloudflare-workers-ai", "Cloudflare Workers AI", false, false },
    { "deepseek", "DeepSeek", false, true },
    { "fireworks", "Fireworks", false, true },
    { "github-copilot", "GitHub Copilot", true, true },
    { "google", "Google", false, true },
    { "google-vertex", "Google Vertex AI", false, false },
    { "groq", "Groq", false, true },
    { "huggingface", "Hugging Face", false, true },
    { "kimi-coding", "Kimi For Coding", true, true },
    { "minimax", "MiniMax", false, true },
    { "minimax-cn", "MiniMax CN", false, true },
    { "mistral", "Mistral", false, true },
    { "moonshotai", "Moonshot AI", false, true },
    { "moonshotai-cn", "Moonshot AI CN", false, true },
    { "nvidia", "NVIDIA", false, true },
    { "openai", "OpenAI", false, true },
    { "openai-codex", "OpenAI Codex", true, false },
    { "opencode", "OpenCode Zen", false, true },
    { "opencode-go", "OpenCode Go", false, true },
    { "openrouter", "OpenRouter", true, true },
    { "qwen-token-plan", "Qwen Token Plan", false, true },
    { "qwen-token-plan-cn", "Qwen Token Plan CN", false, true },
    { "qwen-token-plan-individual", "Qwen Token Plan Individual", false, true },
    { "together", "Together", false, true },
    { "vercel-ai-gateway", "Vercel AI Gateway", false, true },
    { "xai", "xAI", true, true },
    { "xiaomi", "Xiaomi", false, true },
    { "xiaomi-token-plan-ams", "Xiaomi Token Plan AMS", false, true },
    { "xiaomi-token-plan-cn", "Xiaomi Token Plan CN", false, true },
    { "xiaomi-token-plan-sgp", "Xiaomi Token Plan SGP", false, true },
    { "zai", "Z.AI", false, true },
    { "zai-coding-cn", "Z.AI Coding CN", false, true },
};

// `id` is the name used in fx's login and logout commands, `key` the one looked for in its status
// answer. They differ for Vercel: "vercel" on the command line, "vercel-ai-gateway" in the status.
FxProvider const FX_PROVIDERS[3] = {
    { "vercel", "vercel-ai-gateway", "Vercel AI Gateway" },
    { "codex", "codex", "Codex" },
    { "grok", "grok", "Grok" },
};

// What Claude Code's `auth status --json` reports as `authMethod` for a
// sign-in through a Claude subscription.
constexpr std::string_view CLAUDE_SUBSCRIPTION_METHOD = "claude.ai";
// A pi that lists no models or checks no provider in time.
constexpr std::string_view PI_HUNG = "pi took too long to answer";

namespace {

// Points into the static table, so the result stays valid for the whole run; null means a provider
// the table does not list.
PiProvider const* pi_row(std::string_view id)
{
    for (auto const& row : PI_PROVIDERS)
        if (row.id == id)
            return &row;
    return nullptr;
}

// The blanks are spelled out, so the result does not depend on the locale.
std::string trim(std::string_view s)
{
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return std::string(s);
}

// Absent parts are skipped without leaving a separator: "pro", none and "team" give "pro · team".
// With nothing to join the result is none rather than an empty string.
std::optional<std::string> joined_detail(std::initializer_list<std::optional<std::string> const*> parts)
{
    std::string out;
    for (auto const* p : parts) {
        if (!*p)
            continue;
        if (!out.empty())
            out += " \xC2\xB7 "; // " · "
        out += **p;
    }
    if (out.empty())
        return std::nullopt;
    return out;
}

// Changing the method makes sense only with a second one to change to: pi's "anthropic" has two,
// its "openai-codex" only one.
bool can_change(Harness const& harness, std::optional<std::string> const& provider)
{
    return auth_options(harness, provider).size() > 1;
}

// Folds an empty name into an absent one, so later code has a single case to test.
std::optional<std::string> non_empty(std::optional<std::string> p)
{
    if (p && p->empty())
        return std::nullopt;
    return p;
}

// The operating system's message, the innermost of a chain.
std::string system_text(Fail const& fail)
{
    // A failure without a message list falls back to its own text.
    return fail.messages().empty() ? fail.text() : fail.messages().front();
}

// Guards PI_MODELS, which set_pi_models replaces and pi_models copies.
std::mutex PI_MODELS_LOCK;
PiModels PI_MODELS;

// Returns a copy, so the callbacks in it are called with the lock released, and one that came back
// to set_pi_models would not deadlock.
PiModels pi_models()
{
    std::lock_guard guard(PI_MODELS_LOCK);
    return PI_MODELS;
}

// Does nothing while no `forget` callback has been set.
void forget_pi_models()
{
    if (auto forget = pi_models().forget)
        forget();
}

// Every read-modify-write of pi's credential file; no other writer of ours
// can slip in between the read and the rename. std::mutex has no poisoning,
// so a holder that threw does not lock the file for the rest of the run.
std::mutex PI_STORE;

std::optional<fs::path> pi_auth_file()
{
    auto home = user_home_dir();
    if (!home)
        return std::nullopt;
    return *home / ".pi" / "agent" / "auth.json";
}

} // namespace

void set_pi_models(PiModels models)
{
    std::lock_guard guard(PI_MODELS_LOCK);
    PI_MODELS = std::move(models);
}

// For pi, 35 of the 39 rows qualify; the four with neither flag have nothing that could be offered
// here. Agents other than pi and fx have no separate providers and give an empty list.
std::vector<ProviderChoice> providers_of(Harness const& harness)
{
    std::vector<ProviderChoice> out;
    if (harness.kind() == HarnessKind::Pi) {
        for (auto const& row : PI_PROVIDERS)
            if (row.oauth || row.api_key)
                out.push_back({ std::string(row.id), std::string(row.label) });
    } else if (harness.kind() == HarnessKind::Fx) {
        for (auto const& row : FX_PROVIDERS)
            out.push_back({ std::string(row.id), std::string(row.label) });
    }
    return out;
}

std::optional<std::string> login_hint_of(Harness const& harness)
{
    if (harness.kind() == HarnessKind::Pi)
        return "then type /login and pick the provider";
    if (harness.kind() == HarnessKind::Fx)
        return "and pick the provider it asks for";
    return std::nullopt;
}

// The single source for the ways to sign in: the sign-in, the key entry and can_change all consult
// it. The ids are matched against the caller's `auth`, so renaming one changes what callers must
// send.
std::vector<AuthOption> auth_options(Harness const& harness, std::optional<std::string> const& provider)
{
    auto opt = [](char const* id, char const* label, char const* command, char const* hint) {
        AuthOption o { .id = id, .label = label };
        // An option has either a command or a need for a key. run_agent_login takes only the first
        // sort and add_agent_account only the second.
        o.needsKey = command == nullptr;
        if (command)
            o.command = command;
        if (hint)
            o.hint = hint;
        return o;
    };
    switch (harness.kind()) {
    case HarnessKind::ClaudeCode:
        return { opt("claudeai", "Claude subscription", "claude auth login", nullptr),
            opt("console", "Anthropic Console", "claude auth login --console",
                "Billed per token against your Console account.") };
    case HarnessKind::Codex:
        return { opt("chatgpt", "ChatGPT subscription", "codex login", nullptr),
            opt("api_key", "OpenAI API key", nullptr,
                "Billed per token. Replaces the ChatGPT sign-in until you sign in again.") };
    case HarnessKind::Pi: {
        // Without a provider, or with one the table lacks, there is no row and both ways are
        // offered. With a row its flags decide: "groq" gets only the key, "openai-codex" only the
        // sign-in, "google-vertex" neither.
        PiProvider const* row = provider ? pi_row(*provider) : nullptr;
        std::vector<AuthOption> out;
        if (!row || row->oauth)
            out.push_back(opt("oauth", "Sign in with the provider", "pi", "Type /login in pi, then pick the provider."));
        if (!row || row->api_key)
            out.push_back(opt("api_key", "API key", nullptr, nullptr));
        return out;
    }
    case HarnessKind::Fx:
        // An absent provider equals none of these names and falls through to the plain `fx login`.
        if (provider == "vercel")
            return { opt("oauth", "Vercel account", "fx login vercel", nullptr),
                opt("gateway_key", "AI Gateway key", "fx setup", "fx asks for the key itself.") };
        if (provider == "grok")
            return { opt("oauth", "Sign in", "fx login grok", nullptr) };
        if (provider == "codex")
            return { opt("oauth", "Sign in", "fx login codex", nullptr) };
        return { opt("oauth", "Sign in", "fx login", nullptr) };
    case HarnessKind::Grok:
        return { opt("oauth", "Grok account", "grok login", nullptr),
            opt("device", "Device code", "grok login --device-auth",
                "For a machine with no browser. Finish the sign-in elsewhere.") };
    case HarnessKind::Unrecognized:
        return {};
    }
    return {};
}

// The wording is tested before the exit status, so a failed run that says "Not logged in" still
// gives LoggedOut. A failed run with any other text is Unknown, since it shows nothing about the
// sign-in.
AccountState codex_state(bool ran, std::string_view text)
{
    std::string lower(text);
    // Lowers ASCII letters only, whatever the locale: 'A' is 65, and 65 + 32 is 97, 'a'.
    std::transform(lower.begin(), lower.end(), lower.begin(),
        [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    if (lower.find("not logged in") != std::string::npos)
        return AccountState::LoggedOut;
    return ran ? AccountState::LoggedIn : AccountState::Unknown;
}

// Tells whether the needle occurs in the haystack, ignoring case, so "Codex" is found in "signed
// in to codex". An absent haystack contains nothing.
bool names(std::optional<std::string> const& haystack, std::string_view needle)
{
    if (!haystack)
        return false;
    // GLib's case functions need valid UTF-8, and this text comes from other programs.
    std::string hay = lossy_utf8(*haystack), need = lossy_utf8(needle);
    gchar* h = g_utf8_strdown(hay.data(), static_cast<gssize>(hay.size()));
    gchar* n = g_utf8_strdown(need.data(), static_cast<gssize>(need.size()));
    bool found = std::strstr(h, n) != nullptr;
    g_free(h);
    g_free(n);
    return found;
}

// Makes a machine's reason readable: "provider_not_found" becomes "Provider not found".
std::string humanize(std::string_view text)
{
    if (text.empty())
        return {};
    std::string s = lossy_utf8(text);
    std::replace(s.begin(), s.end(), '_', ' ');
    // The first character may take several bytes, so its length is measured and only that slice is
    // raised to upper case.
    gchar const* second = g_utf8_next_char(s.data());
    std::size_t first_len = static_cast<std::size_t>(second - s.data());
    // g_utf8_strup applies the full mapping (ß becomes SS).
    gchar* upper = g_utf8_strup(s.data(), static_cast<gssize>(first_len));
    std::string out = std::string(upper) + s.substr(first_len);
    g_free(upper);
    return out;
}

// A provider the table lacks, such as one the user defined, is shown by its id.
std::string pi_label(std::string_view id)
{
    if (auto const* row = pi_row(id))
        return std::string(row->label);
    return std::string(id);
}

// Accepts 1 to MAX_PROVIDER_BYTES bytes of lower-case ASCII letters, digits, "_" and "-".
// "zai-coding-cn" passes; "OpenAI" fails on its capitals.
bool is_provider_name(std::string_view id)
{
    // The name follows `--provider` on pi's command line, where a leading
    // "-" would make it an option of its own.
    if (id.empty() || id.size() > MAX_PROVIDER_BYTES || id.front() == '-')
        return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

// The result is the refusal, so none means success. The program's own error text is preferred, and
// the fallback is used when it printed nothing there.
std::optional<std::string> or_refused(Said const& said, std::string_view fallback)
{
    if (said.ok)
        return std::nullopt;
    return said.stderr_text.empty() ? std::string(fallback) : said.stderr_text;
}

// Turns one decoded status into the single row Claude Code has. A method that is not recognised is
// shown as reported, so a new one still appears.
Account claude_account(ClaudeStatus const& status)
{
    Account a { .label = "Anthropic" };
    a.state = status.loggedIn ? AccountState::LoggedIn : AccountState::LoggedOut;
    a.detail = joined_detail({ &status.email, &status.subscriptionType, &status.orgName });
    if (status.authMethod) {
        // "api_key" is what the installed Claude Code prints for a key
        if (*status.authMethod == "apiKey" || *status.authMethod == "api_key")
            a.authType = "Anthropic Console";
        else if (*status.authMethod == CLAUDE_SUBSCRIPTION_METHOD)
            a.authType = "Claude subscription";
        else
            a.authType = status.authMethod;
    }
    a.canSignOut = status.loggedIn;
    a.canChangeMethod = can_change(HarnessKind::ClaudeCode, std::nullopt);
    return a;
}

// Codex writes warnings about its own set-up (helper aliases it could not
// make under /tmp, …) before its answer; they say nothing about the sign-in.
static std::string codex_status_line(std::string_view text)
{
    // Walks the lines and returns the first that is neither empty nor a warning. "WARNING: no
    // alias\nLogged in" gives "Logged in", and a text of warnings alone gives an empty string.
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (!line.empty() && !line.starts_with("WARNING:"))
            return std::string(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return {};
}

// The state is judged from the whole text, the detail only from its first telling line, so
// warnings can come first without hiding the answer.
Account codex_account(Said const& said, std::optional<std::string> auth_mode)
{
    // The answer may come on either stream; standard error is taken whenever it holds something.
    std::string const& text = said.stderr_text.empty() ? said.stdout_text : said.stderr_text;
    Account a { .label = "OpenAI" };
    a.state = codex_state(said.ok, text);
    std::string line = codex_status_line(text);
    // "Not logged in" only restates the state, which the row already says
    if (!line.empty() && !(a.state == AccountState::LoggedOut && names(line, "not logged in")))
        a.detail = line;
    // The mode comes from a file that a run did not confirm, so it is shown only when codex itself
    // says it is signed in.
    if (a.state == AccountState::LoggedIn)
        a.authType = std::move(auth_mode);
    a.canSignOut = a.state == AccountState::LoggedIn;
    a.canChangeMethod = can_change(HarnessKind::Codex, std::nullopt);
    return a;
}

// Gives a row for each provider in the table, connected or not, so the ones still to be signed in
// are listed too.
std::vector<Account> fx_accounts(FxStatus const& status)
{
    std::vector<Account> out;
    for (auto const& row : FX_PROVIDERS) {
        bool connected = std::find(status.connected_providers.begin(), status.connected_providers.end(), row.key)
            != status.connected_providers.end();
        Account a { .provider = std::string(row.id), .label = std::string(row.label) };
        a.state = connected ? AccountState::LoggedIn : AccountState::LoggedOut;
        // `auth` is one text for the whole status, so it goes only to a connected row whose label
        // it mentions.
        if (connected && names(status.auth, row.label))
            a.detail = status.auth;
        a.canSignOut = connected;
        a.canChangeMethod = can_change(HarnessKind::Fx, std::string(row.id));
        out.push_back(std::move(a));
    }
    return out;
}

// A stored credential wins over the environment key. Only the credential turns on canSignOut,
// because signing out cannot remove a variable from this process's environment.
Account grok_account(std::optional<GrokCredential> const& credential, bool xai_key_set)
{
    Account a { .label = "xAI" };
    a.canChangeMethod = can_change(HarnessKind::Grok, std::nullopt);
    if (credential) {
        a.state = AccountState::LoggedIn;
        a.detail = joined_detail({ &credential->email, &credential->first_name });
        auto const& mode = credential->auth_mode;
        // A credential without a mode counts as the ordinary account sign-in; modes other than the
        // two spellings of oidc are shown as they are.
        a.authType = !mode || *mode == "oidc" || *mode == "Oidc" ? std::string("Grok account") : *mode;
        a.canSignOut = true;
    } else if (xai_key_set) {
        a.state = AccountState::LoggedIn;
        a.detail = "XAI_API_KEY in this environment";
        a.authType = "API key";
    } else {
        a.state = AccountState::LoggedOut;
    }
    return a;
}

// ---------------------------------------------------------------- files

// A directory opens as a stream that reads as empty, which a parser then
// reports as "EOF while parsing"; read(2) says EISDIR, as for any file that
// cannot be read.
static std::optional<std::string> read_text(fs::path const& path, int* error = nullptr)
{
    // Two layers: the outer one says whether reading worked, the inner one whether there was a
    // file to read.
    auto read = read_whole_file(path.string());
    if (read && *read)
        return std::move(**read);
    // A missing file is reported as ENOENT, which callers treat as "nothing stored". A failure
    // that carries no system code becomes EIO, so the caller does not mistake it for success or
    // absence.
    if (error)
        *error = read ? ENOENT : (read.error().os_error() ? read.error().os_error() : EIO);
    return std::nullopt;
}

// Best effort: no home, no file, broken JSON or a missing field all give none, and the account is
// then shown without a method.
std::optional<std::string> codex_auth_mode()
{
    auto home = user_home_dir();
    if (!home)
        return std::nullopt;
    auto text = read_text(*home / ".codex" / "auth.json");
    if (!text)
        return std::nullopt;
    auto parsed = json::Json::parse(*text);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    auto const& j = parsed->get();
    auto it = j.find("auth_mode");
    if (it == j.end() || !it->is_string())
        return std::nullopt;
    std::string mode = it->get<std::string>();
    if (mode == "apikey" || mode == "api_key")
        return "OpenAI API key";
    if (mode == "chatgpt")
        return "ChatGPT subscription";
    // A mode not known here is passed on unchanged.
    return mode;
}

// The reading that a rewrite builds on. A missing or blank file is an empty store, but one that
// cannot be read or parsed is a failure: treating it as empty would make the next write drop the
// credentials in it.
Result<std::map<std::string, json::Json>> pi_auth_strict()
{
    auto file = pi_auth_file();
    if (!file)
        return Fail("no home directory");
    int error = 0;
    auto text = read_text(*file, &error);
    if (!text) {
        if (error == ENOENT)
            return std::map<std::string, json::Json> {};
        return Fail("couldn't read pi's credentials: " + std::string(std::strerror(error)));
    }
    if (trim(*text).empty())
        return std::map<std::string, json::Json> {};
    auto parsed = json::Json::parse(*text);
    // Collects either reason, a parse error or a top level that is not an object, so that both
    // give the same refusal.
    std::string why;
    if (!parsed)
        why = parsed.error().text();
    else if (!parsed->is_object())
        why = "not an object";
    if (!why.empty())
        return Fail("pi's credential file isn't readable JSON (" + why + "), so Tolk won't overwrite it.");
    std::map<std::string, json::Json> out;
    for (auto const& [key, value] : parsed->get().items())
        out.emplace(key, json::Json(value));
    return out;
}

// Makes the same checks as pi_auth_strict but returns a message naming the file, or none when
// nothing is wrong. A missing or blank file is no damage, as pi may simply have no credentials
// yet.
std::optional<std::string> pi_auth_damage()
{
    auto file = pi_auth_file();
    if (!file)
        return std::nullopt;
    int error = 0;
    auto text = read_text(*file, &error);
    // File names are bytes and need not be UTF-8, while this one ends up in a message.
    std::string name = lossy_utf8(file->native());
    if (!text)
        return error == ENOENT ? std::nullopt : std::optional("couldn't read " + name + ": " + std::strerror(error));
    if (trim(*text).empty())
        return std::nullopt;
    auto parsed = json::Json::parse(*text);
    if (!parsed)
        return name + " isn't readable JSON (" + parsed.error().text() + ")";
    if (!parsed->is_object())
        return name + " isn't readable JSON (not an object)";
    return std::nullopt;
}

// The lenient reading: trouble of any kind gives an empty list. probe_pi calls pi_auth_damage
// first, so damage is reported there before this list is used.
std::vector<std::string> pi_store_providers()
{
    auto file = pi_auth_file();
    if (!file)
        return {};
    auto text = read_text(*file);
    if (!text)
        return {};
    auto parsed = json::Json::parse(*text);
    if (!parsed || !parsed->is_object())
        return {};
    std::vector<std::string> out;
    for (auto const& [key, value] : parsed->get().items())
        out.push_back(key);
    std::sort(out.begin(), out.end());
    return out;
}

// With a key it stores that key for the provider, without one it removes the provider's entry. The
// whole file is read, changed in memory and written back, so the entries of other providers
// survive.
static Result<void> pi_store_change(std::string const& provider, std::optional<std::string> const& key)
{
    auto file = pi_auth_file();
    if (!file)
        return Fail("no home directory");
    // Held to the end of the function, including the forget callback below. The mutex is not
    // recursive, so that callback must not change the store itself.
    std::lock_guard guard(PI_STORE);
    // Returns here when the file is unreadable or damaged, before anything has been written.
    auto map = TRY(pi_auth_strict());
    if (key) {
        // Replaces the provider's entire entry, so a sign-in stored under the same name gives way
        // to the key.
        nlohmann::json entry = { { "key", *key }, { "type", "api_key" } };
        map[provider] = json::Json(std::move(entry));
    } else if (map.erase(provider) == 0) {
        // Removing what is not there is an error and leaves the file untouched.
        return Fail("pi holds no credential for " + provider + ".");
    }
    std::error_code ec;
    // The folder may not exist yet when the first key is stored; one that already exists is no
    // error.
    fs::create_directories(file->parent_path(), ec);
    if (ec)
        return Fail("couldn't reach pi's directory: " + ec.message());
    nlohmann::json whole = nlohmann::json::object();
    for (auto const& [k, v] : map)
        whole[k] = v.get();
    std::string text = json::Json(std::move(whole)).dump_pretty();
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    if (auto written = store::write_private_atomic(*file, text); !written)
        return Fail("couldn't write pi's credentials: " + written.error().chain());
    // Comes after the write, so a model list fetched from now on is based on the new credentials.
    forget_pi_models();
    return {};
}

Result<void> pi_write_key(std::string const& provider, std::string const& key)
{
    return pi_store_change(provider, key);
}

Result<void> pi_forget_provider(std::string const& provider)
{
    return pi_store_change(provider, std::nullopt);
}

// ---------------------------------------------------------------- running agents

asio::awaitable<Result<Said>> run(Harness harness, std::vector<std::string> args, std::string cwd)
{
    // The program is looked up on each run, and its PATH below is built from where it was found.
    fs::path program = co_await agents::binpath::agent_binary(harness);
    std::string label = harness_label(harness);
    // An empty standard input keeps a program that asks a question from waiting for an answer. If
    // the caller drops this run, the child is killed with it.
    rt::proc::Options options {
        .program = program.native(),
        .args = std::move(args),
        .env_set = { { "PATH", agents::binpath::agent_path(program) } },
        .stdin_mode = rt::proc::Stdio::Null,
        .kill_on_drop = rt::proc::KillOnDrop::Yes,
    };
    std::error_code ec;
    // A folder that has gone since is left out, and the child then starts in the current one
    // instead of failing.
    if (!cwd.empty() && fs::is_directory(cwd, ec))
        options.cwd = cwd;
    auto out = co_await rt::proc::output_within(std::move(options), answer_limit());
    if (!out)
        co_return Fail("couldn't run " + label + ": " + system_text(out.error()));
    if (out->timed_out)
        co_return Fail(unanswered(harness));
    // A non-zero exit is still a Said with `ok` false; only a run that could not start or finish
    // in time is a Fail. Both texts pass through redact_secrets here, before a caller can show
    // them.
    co_return Said { redact_secrets(trim(lossy_utf8(out->out))), redact_secrets(trim(lossy_utf8(out->err))), out->status.success() };
}

// Reads grok's credential file instead of asking the program. A missing file means signed out,
// whereas an unreadable or undecodable one is an error.
static asio::awaitable<Result<std::vector<Account>>> probe_grok()
{
    fs::path dir;
    // An empty GROK_HOME counts as unset.
    if (char const* g = std::getenv("GROK_HOME"); g && *g) {
        dir = g;
    } else {
        auto home = user_home_dir();
        if (!home)
            co_return Fail("no home directory to look for ~/.grok in");
        dir = *home / ".grok";
    }
    // Carries the error code out of the blocking call together with the text, so that a missing
    // file can be told from an unreadable one.
    struct Read {
        std::optional<std::string> text;
        int error = 0;
    };
    fs::path file = dir / "auth.json";
    // The file is read off the event loop. Capturing `file` by reference works because this
    // coroutine stays suspended, with its frame alive, until the read is done.
    Read read = co_await rt::run_blocking([&file] {
        Read r;
        r.text = read_text(file, &r.error);
        return r;
    });
    std::optional<GrokCredential> credential;
    if (!read.text) {
        if (read.error != ENOENT)
            co_return Fail(std::strerror(read.error));
    } else {
        auto all = json::decode<std::map<std::string, GrokCredential>>(*read.text);
        if (!all)
            co_return Fail("couldn't read grok's credential file: " + all.error().text());
        // The map is sorted by key, so with several credentials the one with the smallest key is
        // shown.
        if (!all->empty())
            credential = all->begin()->second;
    }
    // As with GROK_HOME, a variable set to nothing does not count as a key.
    char const* key = std::getenv("XAI_API_KEY");
    co_return std::vector<Account> { grok_account(credential, key && *key) };
}

// The variables pi takes a provider's key from (pi-ai's env-api-keys), in
// its order of preference. Bedrock and Vertex have further sources (profiles,
// application credentials) that only pi itself can weigh.
std::vector<std::string_view> pi_env_keys(std::string_view provider)
{
    // Order within a row matters, because read_pi_state takes the first variable that is set: for
    // github-copilot, GH_TOKEN counts only while COPILOT_GITHUB_TOKEN is unset or empty.
    static std::map<std::string_view, std::vector<std::string_view>> const KEYS = {
        { "anthropic", { "ANTHROPIC_OAUTH_TOKEN", "ANTHROPIC_API_KEY" } },
        { "azure-openai-responses", { "AZURE_OPENAI_API_KEY" } },
        { "cerebras", { "CEREBRAS_API_KEY" } },
        { "cloudflare-ai-gateway", { "CLOUDFLARE_API_KEY" } },
        { "cloudflare-workers-ai", { "CLOUDFLARE_API_KEY" } },
        { "deepseek", { "DEEPSEEK_API_KEY" } },
        { "fireworks", { "FIREWORKS_API_KEY" } },
        { "github-copilot", { "COPILOT_GITHUB_TOKEN", "GH_TOKEN", "GITHUB_TOKEN" } },
        { "google", { "GEMINI_API_KEY" } },
        { "google-vertex", { "GOOGLE_CLOUD_API_KEY" } },
        { "groq", { "GROQ_API_KEY" } },
        { "huggingface", { "HF_TOKEN" } },
        { "kimi-coding", { "KIMI_API_KEY" } },
        { "minimax", { "MINIMAX_API_KEY" } },
        { "minimax-cn", { "MINIMAX_CN_API_KEY" } },
        { "mistral", { "MISTRAL_API_KEY" } },
        { "moonshotai", { "MOONSHOT_API_KEY" } },
        { "moonshotai-cn", { "MOONSHOT_API_KEY" } },
        { "openai", { "OPENAI_API_KEY" } },
        { "opencode", { "OPENCODE_API_KEY" } },
        { "opencode-go", { "OPENCODE_API_KEY" } },
        { "openrouter", { "OPENROUTER_API_KEY" } },
        { "vercel-ai-gateway", { "AI_GATEWAY_API_KEY" } },
        { "xai", { "XAI_API_KEY" } },
        { "xiaomi", { "XIAOMI_API_KEY" } },
        { "xiaomi-token-plan-ams", { "XIAOMI_TOKEN_PLAN_AMS_API_KEY" } },
        { "xiaomi-token-plan-cn", { "XIAOMI_TOKEN_PLAN_CN_API_KEY" } },
        { "xiaomi-token-plan-sgp", { "XIAOMI_TOKEN_PLAN_SGP_API_KEY" } },
        { "zai", { "ZAI_API_KEY" } },
    };
    // A provider without a row gives an empty list, so no variable is looked at for it.
    auto it = KEYS.find(provider);
    return it == KEYS.end() ? std::vector<std::string_view> {} : it->second;
}

namespace {

// What pi's credential file and the environment say of a provider, for a
// pi that cannot answer `auth check` (0.73 has none). pi signs in with a
// stored key or login first, then an environment key.
void read_pi_state(Account& a, std::string const& provider)
{
    // When the store cannot be read, the environment is not consulted either: a stored credential
    // would come first, and whether there is one is not known.
    auto store = pi_auth_strict();
    if (!store) {
        a.state = AccountState::Unknown;
        return;
    }
    if (auto it = store->find(provider); it != store->end()) {
        // Any entry can be removed, even one too incomplete to sign in with, so this is set before
        // its contents are judged.
        a.canSignOut = true;
        nlohmann::json const& entry = it->second.get();
        // True only for a field that is a string and not empty, so a blank key does not count as a
        // sign-in.
        auto text = [&](char const* key) {
            auto f = entry.is_object() ? entry.find(key) : entry.end();
            return f != entry.end() && f->is_string() && !f->get_ref<std::string const&>().empty();
        };
        std::string type = entry.is_object() ? entry.value("type", std::string()) : std::string();
        if (type == "api_key" && text("key")) {
            a.state = AccountState::LoggedIn;
            a.authType = "API key";
            return;
        }
        // Either token is enough. An entry that passes neither test falls through to the
        // environment.
        if (type == "oauth" && (text("refresh") || text("access"))) {
            a.state = AccountState::LoggedIn;
            a.authType = "OAuth";
            return;
        }
    }
    for (auto name : pi_env_keys(provider)) {
        char const* value = std::getenv(std::string(name).c_str());
        if (value && *value) {
            a.state = AccountState::LoggedIn;
            a.authType = "API key";
            // Names the variable the key came from, not its value.
            a.detail = "From " + std::string(name);
            return;
        }
    }
    PiProvider const* row = pi_row(provider);
    // A provider of the user's own (models.json) or one with credential
    // sources beyond a key (Bedrock, Vertex): only pi can tell.
    bool only_keys = row && (row->oauth || row->api_key) && provider != "google-vertex";
    // With nothing found, "groq" is LoggedOut because a key or sign-in is all it can use, while
    // "amazon-bedrock" and names outside the table are Unknown.
    a.state = only_keys ? AccountState::LoggedOut : AccountState::Unknown;
    if (only_keys)
        a.detail = "No key or sign-in";
}

} // namespace

// Gives a row whatever happens: pi's own answer when it can be decoded, otherwise what the file
// and environment say. Trouble that concerns the whole survey goes through `hung`, which the
// checks running side by side share.
asio::awaitable<Account> pi_provider(std::string provider, std::string cwd, std::shared_ptr<std::atomic<bool>> hung)
{
    Account a { .provider = provider, .label = pi_label(provider) };
    a.canChangeMethod = can_change(HarnessKind::Pi, provider);
    std::vector<std::string> args { "auth", "check", "--provider", provider, "--json", "--no-refresh" };
    auto said = co_await run(HarnessKind::Pi, std::move(args), cwd);
    if (!said && said.error().kind() == FailKind::Timeout)
        hung->store(true);
    std::optional<PiCheck> check;
    if (said)
        if (auto decoded = json::decode<PiCheck>(said->stdout_text))
            check = std::move(*decoded);
    // Covers a pi that failed to run, ran out of time or printed something other than the expected
    // JSON.
    if (!check) {
        read_pi_state(a, provider);
        co_return a;
    }
    if (check->status == "ready") {
        a.state = AccountState::LoggedIn;
        if (check->authType) {
            auto const& t = *check->authType;
            a.authType = t == "api_key" || t == "apiKey" ? std::string("API key") : t == "oauth" ? std::string("OAuth") : t;
        }
        // pi may be ready through an environment variable, which pi_forget_provider cannot remove.
        // Signing out is therefore offered only if the credential file has an entry.
        auto stored = pi_store_providers();
        a.canSignOut = std::find(stored.begin(), stored.end(), provider) != stored.end();
    } else {
        // Any status but "ready" counts as signed out, with pi's reason as the detail.
        a.state = AccountState::LoggedOut;
        if (check->reason)
            a.detail = humanize(*check->reason);
    }
    co_return a;
}

// Surveys the providers pi lists together with those in its credential file, checking them side by
// side.
static asio::awaitable<Result<std::vector<Account>>> probe_pi(std::string cwd)
{
    // A damaged credential file would read as no accounts at all.
    if (auto damage = pi_auth_damage())
        co_return Fail(std::move(*damage));
    std::vector<std::string> names;
    // The callback may not have been set, in which case the stored names are all there is.
    if (auto source = pi_models().providers) {
        auto listed = co_await source();
        if (listed)
            names = std::move(*listed);
        else if (listed.error().kind() == FailKind::Timeout)
            co_return Fail(std::string(PI_HUNG));
        else
            std::cerr << "[pi models] " << listed.error().chain() << "\n";
    }
    // Adds stored providers that pi did not list, so their credentials can still be seen and
    // removed. Names already present are not repeated.
    for (auto& stored : pi_store_providers())
        if (std::find(names.begin(), names.end(), stored) == names.end())
            names.push_back(std::move(stored));
    // Shared ownership, because the checks are tasks of their own and may still be running after a
    // timeout has given up on this coroutine.
    auto hung = std::make_shared<std::atomic<bool>>(false);
    std::vector<rt::JoinHandle<Account>> checks;
    for (auto const& name : names)
        checks.push_back(rt::spawn_join(pi_provider(name, cwd, hung)));
    std::vector<Account> out;
    // Joined in the order of `names`, so the rows come out in the same order whichever check ends
    // first.
    for (auto& c : checks)
        out.push_back(co_await c.join());
    // What the file and the environment say is no answer from a pi that hangs.
    if (hung->load())
        co_return Fail(std::string(PI_HUNG));
    co_return out;
}

// One coroutine per agent, chosen by if: g++ 12 misplaces same-named locals
// of sibling scopes in a coroutine frame, and mishandles co_await in a switch.
static asio::awaitable<Result<std::vector<Account>>> probe_claude(std::string cwd)
{
    std::vector<std::string> args { "auth", "status", "--json" };
    auto said = co_await run(HarnessKind::ClaudeCode, std::move(args), cwd);
    if (!said)
        co_return std::move(said).error();
    // Only standard output counts here: a non-zero exit with readable JSON is still an answer.
    auto status = json::decode<ClaudeStatus>(said->stdout_text);
    if (!status)
        co_return Fail("couldn't read what claude said about its login: " + status.error().text());
    co_return std::vector<Account> { claude_account(*status) };
}

// Unlike Claude Code and fx, the answer is plain text, so the exit status goes along and
// codex_account weighs both.
static asio::awaitable<Result<std::vector<Account>>> probe_codex(std::string cwd)
{
    std::vector<std::string> args { "login", "status" };
    auto said = co_await run(HarnessKind::Codex, std::move(args), cwd);
    if (!said)
        co_return std::move(said).error();
    co_return std::vector<Account> { codex_account(*said, codex_auth_mode()) };
}

static asio::awaitable<Result<std::vector<Account>>> probe_fx(std::string cwd)
{
    std::vector<std::string> args { "status", "--json" };
    auto said = co_await run(HarnessKind::Fx, std::move(args), cwd);
    if (!said)
        co_return std::move(said).error();
    auto status = json::decode<FxStatus>(said->stdout_text);
    if (!status)
        co_return Fail("couldn't read what fx said about its providers: " + status.error().text());
    co_return fx_accounts(*status);
}

static asio::awaitable<Result<std::vector<Account>>> probe_pi_result(std::string cwd)
{
    // One bound for the whole survey, as for the other agents: its model
    // listing and its checks together.
    auto probed = co_await rt::timeout(answer_limit(), probe_pi(std::move(cwd)));
    if (!probed)
        co_return Fail(std::string(PI_HUNG));
    // The timeout wraps the survey's own result, so what is handed on may still be a failure.
    co_return std::move(*probed);
}

// Whether the agent's program answers at all within the bound: a launcher
// stuck before its agent starts answers nothing, its version neither. Any
// end, an error too, is an answer.
asio::awaitable<Result<void>> answers(Harness harness)
{
    std::vector<std::string> args { "--version" };
    auto said = co_await run(harness, std::move(args), "");
    // A timeout is recognised by its text, which run builds with the same function. A program that
    // could not be started at all passes here, since cannot_start deals with that.
    if (!said && said.error().text() == unanswered(harness))
        co_return std::move(said).error();
    co_return Result<void> {};
}

// Picks the survey for the agent. An unrecognised agent gives no accounts rather than an error.
asio::awaitable<Result<std::vector<Account>>> probe(Harness harness, std::string cwd)
{
    HarnessKind kind = harness.kind();
    if (kind == HarnessKind::ClaudeCode)
        co_return co_await probe_claude(std::move(cwd));
    if (kind == HarnessKind::Codex)
        co_return co_await probe_codex(std::move(cwd));
    if (kind == HarnessKind::Pi)
        co_return co_await probe_pi_result(std::move(cwd));
    if (kind == HarnessKind::Fx)
        co_return co_await probe_fx(std::move(cwd));
    if (kind == HarnessKind::Grok) {
        // Its files say who is signed in; only a run says whether it answers.
        if (auto answered = co_await answers(harness); !answered)
            co_return std::move(answered).error();
        co_return co_await probe_grok();
    }
    co_return std::vector<Account> {};
}

namespace {

// Fills a row with no time limit of its own. An agent that cannot start is not probed, and either
// kind of trouble ends up in `error` instead of failing the row.
asio::awaitable<AgentAccounts> one_unbounded(Harness harness, std::string cwd)
{
    AgentAccounts rec { .harness = harness, .label = harness_label(harness) };
    auto missing = co_await cannot_start(harness);
    rec.installed = !missing;
    if (missing) {
        // A cause that tells how to install has no full stop of its own, so one is added; other
        // causes are taken as they are.
        rec.error = missing->installable ? missing->cause + "." : missing->cause;
    } else {
        auto accounts = co_await probe(harness, cwd);
        if (accounts)
            rec.accounts = std::move(*accounts);
        else
            rec.error = accounts.error().chain(": ");
    }
    // Set even when the probe failed, so a row with an error still carries its choices and hint.
    rec.providers = providers_of(harness);
    rec.providerFreeform = harness.kind() == HarnessKind::Pi;
    rec.loginHint = login_hint_of(harness);
    co_return rec;
}

} // namespace

asio::awaitable<AgentAccounts> one(Harness harness, std::string cwd)
{
    // One bound for the whole row, finding the program included: a codex
    // that never answers its "--help" would otherwise cost that probe's
    // bound and then the status run's. The row's work runs on when it is
    // late, so a lookup it was doing still fills the cache.
    auto row = rt::spawn_join(one_unbounded(harness, cwd));
    auto done = co_await rt::timeout(answer_limit(), row.join());
    if (done)
        co_return std::move(*done);
    // The late row is rebuilt from what needs no running program. Being late does not show that
    // the agent is missing, so it is marked installed and the timeout is the error.
    AgentAccounts rec { .harness = harness, .label = harness_label(harness), .installed = true };
    rec.error = unanswered(harness);
    rec.providers = providers_of(harness);
    rec.providerFreeform = harness.kind() == HarnessKind::Pi;
    rec.loginHint = login_hint_of(harness);
    co_return rec;
}

// Runs the rows side by side and joins them in the order of AGENT_HARNESSES. Since each row has
// its own bound, one slow agent does not add its wait to the others.
asio::awaitable<std::vector<AgentAccounts>> agent_accounts(std::string cwd, std::optional<Harness> only)
{
    std::vector<rt::JoinHandle<AgentAccounts>> tasks;
    for (Harness h : AGENT_HARNESSES)
        if (!only || *only == h)
            tasks.push_back(rt::spawn_join(one(h, cwd)));
    std::vector<AgentAccounts> out;
    for (auto& t : tasks)
        out.push_back(co_await t.join());
    co_return out;
}

namespace {

// None means the agent both starts and answers. One that is there but silent is marked as not
// installable, so no install advice is given for it.
asio::awaitable<std::optional<CannotStart>> cannot_start_or_answer(Harness harness)
{
    auto missing = co_await cannot_start(harness);
    if (missing)
        co_return missing;
    if (auto answered = co_await accounts::answers(harness); !answered)
        co_return CannotStart { answered.error().text(), false };
    co_return std::nullopt;
}

} // namespace

asio::awaitable<std::vector<AgentAvailability>> agent_availability()
{
    // The agents are asked side by side, all within the one bound Accounts
    // gives each: finding the program and its first answer. One late goes
    // on, so a lookup it was doing still fills the cache.
    auto deadline = std::chrono::steady_clock::now() + answer_limit();
    std::vector<rt::JoinHandle<std::optional<CannotStart>>> asked;
    for (Harness h : AGENT_HARNESSES)
        asked.push_back(rt::spawn_join(cannot_start_or_answer(h)));
    std::vector<AgentAvailability> out;
    // `asked` was filled in the order of AGENT_HARNESSES, so one index serves both.
    for (std::size_t i = 0; i < AGENT_HARNESSES.size(); ++i) {
        Harness h = AGENT_HARNESSES[i];
        auto const& row = events::traits(h);
        AgentAvailability a { .harness = h, .label = harness_label(h) };
        // Each wait gets only what is left of the shared deadline: with a limit of 10 seconds and
        // 4 spent on the first agent, the second has 6. Once it has passed, the time is clamped to
        // zero instead of going negative.
        auto left = std::max<std::chrono::steady_clock::duration>(deadline - std::chrono::steady_clock::now(), {});
        auto done = co_await rt::timeout(left, asked[i].join());
        // An agent that is late is reported with the timeout as its cause, like one that cannot
        // run.
        auto missing = done ? std::move(*done) : CannotStart { unanswered(h), false };
        a.available = !missing;
        if (a.available) {
            a.reason = "Tolk can't run " + a.label + " sessions yet.";
        } else if (!missing->installable) {
            a.reason = missing->cause;
        } else {
            // Only an agent that can be installed gets the documentation link, and the install
            // command too if it has one.
            a.reason = missing->cause + ".";
            if (!row.install.empty())
                a.installCommand = std::string(row.install);
            a.docsUrl = std::string(row.docs);
        }
        a.loginCommand = std::string(row.login);
        a.loginHint = login_hint_of(h);
        out.push_back(std::move(a));
    }
    co_return out;
}

// ---------------------------------------------------------------- sign-in and keys

asio::awaitable<Result<std::string>> run_agent_login(Harness harness, std::optional<std::string> provider, std::string auth,
    std::string cwd)
{
    // An empty provider means none was chosen; a chosen one must be well formed before it is used
    // further.
    provider = non_empty(std::move(provider));
    if (provider && !is_provider_name(*provider))
        co_return Fail(*provider + " is not a provider name.");
    auto options = auth_options(harness, provider);
    auto it = std::find_if(options.begin(), options.end(), [&](AuthOption const& o) { return o.id == auth; });
    // An option without a command wants a key and belongs to add_agent_account, so it is refused
    // here.
    if (it == options.end() || !it->command)
        co_return Fail(harness_label(harness) + " has no such sign-in.");
    // The option's first word names the program: the terminal's shell may
    // not find it (a version manager's folder, a login shell's PATH), so
    // it runs as Tolk found it, with the PATH its sessions get.
    std::string_view command = *it->command;
    // "claude auth login --console" leaves "auth login --console" as the arguments, while plain
    // "pi" has no space and leaves none. Both views point into `options`, which must stay alive
    // until they have been used.
    auto space = command.find(' ');
    std::string_view args = space == std::string_view::npos ? std::string_view {} : command.substr(space + 1);
    auto program = co_await agents::binpath::agent_binary(harness);
    auto started = co_await agents::apps::run_in_terminal(agents::apps::agent_line(program, args), cwd);
    if (!started)
        co_return std::move(started).error();
    // The caller gets back the program and arguments that were started, as text fit to show.
    // Success means the terminal was started, not that the user has signed in.
    std::string what = lossy_utf8(program.native());
    if (!args.empty())
        what += " " + std::string(args);
    co_return what;
}

// What sign_out_agent runs, or the refusal; none for pi, whose sign-out is a file change.
static Result<std::optional<std::vector<std::string>>> sign_out_args(Harness const& harness,
    std::optional<std::string> const& provider)
{
    using Args = std::optional<std::vector<std::string>>;
    // There are three outcomes: arguments to run, a refusal, or success without arguments, which
    // tells the caller to change pi's file.
    switch (harness.kind()) {
    case HarnessKind::ClaudeCode:
        return Args { { "auth", "logout" } };
    case HarnessKind::Codex:
    case HarnessKind::Grok:
        return Args { { "logout" } };
    case HarnessKind::Fx:
        if (!provider)
            return Fail("Which provider?");
        // The name becomes an argument of fx, so only the ids of FX_PROVIDERS are let through. A
        // provider added to that table must be added here as well.
        if (*provider != "grok" && *provider != "codex" && *provider != "vercel")
            return Fail(*provider + " is not an fx provider.");
        return Args { { "logout", *provider } };
    case HarnessKind::Pi:
        if (!provider)
            return Fail("Which provider?");
        if (!is_provider_name(*provider))
            return Fail(*provider + " is not a provider name.");
        // Success with an empty optional inside; sign_out_agent takes this as the sign to edit the
        // file.
        return Args {};
    case HarnessKind::Unrecognized:
        break;
    }
    return Fail("Tolk cannot drive that agent.");
}

asio::awaitable<Result<void>> sign_out_agent(Harness harness, std::optional<std::string> provider)
{
    provider = non_empty(std::move(provider));
    auto args = sign_out_args(harness, provider);
    if (!args)
        co_return std::move(args).error();
    // Only pi gets here, and sign_out_args has already refused a missing provider, so reading
    // through it is valid.
    if (!*args)
        co_return co_await rt::run_blocking([&provider] { return pi_forget_provider(*provider); });
    auto said = co_await run(harness, std::move(**args), "");
    if (!said)
        co_return std::move(said).error();
    // The run itself worked; this looks at whether the agent accepted the request.
    if (auto refused = or_refused(*said, harness_label(harness) + " refused the sign-out."))
        co_return Fail(*refused);
    co_return Result<void> {};
}

// Passes the key through standard input rather than as an argument, since arguments can be seen in
// the process list.
asio::awaitable<Result<void>> codex_set_key(std::string key)
{
    fs::path program = co_await agents::binpath::codex();
    rt::proc::Options options {
        .program = program.native(),
        .args = { "login", "--with-api-key" },
        .env_set = { { "PATH", agents::binpath::agent_path(program) } },
        .stdin_mode = rt::proc::Stdio::Pipe,
        .stdout_mode = rt::proc::Stdio::Pipe,
        .stderr_mode = rt::proc::Stdio::Pipe,
        .kill_on_drop = rt::proc::KillOnDrop::Yes,
        // npm's `codex` is a launcher: killing the group reaches its program.
        .group = rt::proc::ProcessGroup::Own,
    };
    auto child = rt::proc::spawn(options);
    if (!child)
        co_return Fail("couldn't run codex: " + system_text(child.error()));
    auto input = child->take_stdin();
    if (!input)
        co_return Fail("couldn't reach codex's stdin");
    // Taken before the key is written, so both readers are ready to be handed to `finish`.
    auto stdout_pipe = child->take_stdout();
    auto stderr_pipe = child->take_stderr();
    if (key.empty())
        co_return Fail("couldn't hand codex the key: nothing to write");
    auto wrote = co_await input->write_all(key);
    if (!wrote)
        co_return Fail("couldn't hand codex the key: " + system_text(wrote.error()));
    // Closing gives codex the end of its input; a reader waiting for that would otherwise sit
    // until the time limit.
    input->close();

    // Keeps the exit status as its own result, so a failed wait can be told from a codex that
    // refused the key.
    struct Done {
        Result<rt::proc::ExitStatus> status;
        std::string out, err;
    };
    // The readers are passed by value so that they live in the coroutine's frame. The child is
    // only referenced and must outlive the call, as it is needed below for the kill.
    auto finish = [](rt::proc::Child& child, rt::proc::PipeReader out, rt::proc::PipeReader err) -> asio::awaitable<Done> {
        // stderr drains in its own task so a chatty codex never blocks on it.
        auto err_task = rt::spawn_join([](rt::proc::PipeReader r) -> asio::awaitable<std::string> {
            auto all = co_await r.read_to_end();
            co_return all ? std::move(*all) : std::string();
        }(std::move(err)));
        // Both pipes are read to their end before the wait. Waiting first could stall for good,
        // with codex blocked on a full pipe and this side waiting for it to exit.
        auto all_out = co_await out.read_to_end();
        std::string err_text = co_await err_task.join();
        auto status = co_await child.wait();
        co_return Done { std::move(status), all_out ? std::move(*all_out) : std::string(), std::move(err_text) };
    };
    // Uses RUN_LIMIT directly, so the environment override in answer_limit does not change this
    // bound.
    auto done = co_await rt::timeout(RUN_LIMIT, finish(*child, std::move(*stdout_pipe), std::move(*stderr_pipe)));
    if (!done) {
        (void)child->kill();
        co_return Fail("codex took too long to take the key.");
    }
    if (!done->status)
        co_return Fail("codex didn't finish: " + system_text(done->status.error()));
    // Treated like the output of run: trimmed, and passed through redact_secrets before an error
    // can quote it.
    Said said { redact_secrets(trim(lossy_utf8(done->out))), redact_secrets(trim(lossy_utf8(done->err))), done->status->success() };
    if (auto refused = or_refused(said, "Codex refused the key."))
        co_return Fail(*refused);
    co_return Result<void> {};
}

// Checks the provider, the method and the key in turn, then hands the key to codex or to pi's
// file. Every check comes before the first change, so a refusal leaves the stored credentials as
// they were.
asio::awaitable<Result<void>> add_agent_account(Harness harness, std::optional<std::string> provider,
    std::string auth, std::optional<std::string> key)
{
    provider = non_empty(std::move(provider));
    if (provider && !is_provider_name(*provider))
        co_return Fail(*provider + " is not a provider name.");
    auto options = auth_options(harness, provider);
    auto it = std::find_if(options.begin(), options.end(), [&](AuthOption const& o) { return o.id == auth; });
    std::string label = harness_label(harness);
    if (it == options.end())
        co_return Fail(label + " has no such way of signing in.");
    // An option with a command is signed in through run_agent_login instead.
    if (!it->needsKey)
        co_return Fail("That one is run in a terminal.");
    // Pasted keys often bring a newline or spaces along. A key of blanks alone is treated like
    // none.
    std::string trimmed = trim(key.value_or(""));
    if (trimmed.empty())
        co_return Fail("Paste a key first.");
    if (harness.kind() == HarnessKind::Codex)
        co_return co_await codex_set_key(std::move(trimmed));
    if (harness.kind() == HarnessKind::Pi) {
        // Needed although the method was found: without a provider auth_options offers pi's key
        // option too, but the file stores keys by provider.
        if (!provider)
            co_return Fail("Pick a provider first.");
        std::vector<std::string> args { "auth", "check", "--provider", *provider, "--json", "--no-refresh" };
        auto said = co_await run(harness, std::move(args), "");
        // Only a clear "provider_not_found" stops the write. A pi that fails to run, has no such
        // command or answers something else does not keep the key from being stored.
        if (said)
            if (auto check = json::decode<PiCheck>(said->stdout_text))
                if (check->status == "not_ready" && check->reason == "provider_not_found")
                    co_return Fail("pi doesn't know a provider called " + *provider + ".");
        co_return co_await rt::run_blocking([&provider, &trimmed] { return pi_write_key(*provider, trimmed); });
    }
    // In auth_options only codex and pi have an option that needs a key, so this is reached only
    // if another agent gains one.
    co_return Fail(label + " cannot take a key here.");
}

} // namespace tolk::agents::accounts

namespace tolk::agents {

// None means the agent can start. The causes that give install advice end without a full stop,
// which the callers add; the "cannot run" cause is used as it is.
asio::awaitable<std::optional<CannotStart>> cannot_start(Harness harness)
{
    std::string label = harness_label(harness);
    // Asked first: a launcher whose interpreter is missing is found, and
    // fails only once started.
    if (auto why = co_await agents::binpath::cannot_run(harness))
        co_return CannotStart { label + " is installed but cannot run: " + *why, false };
    if (co_await agents::binpath::agent_installed(harness))
        co_return std::nullopt;
    auto line = install_command(harness);
    // The install command is preferred, and the documentation link stands in for agents that have
    // none.
    if (!line.empty())
        co_return CannotStart { label + " isn't installed. Install it with `" + line + "`" };
    co_return CannotStart { label + " isn't installed. Install it as " + docs_url(harness) + " says" };
}

// A positive number of seconds in the variable replaces the default; without one, RUN_LIMIT
// applies. It is read on each call, so a change takes effect for the next run.
std::chrono::seconds answer_limit()
{
    auto seconds = base::positive_env("TOLK_ANSWER_LIMIT_SECONDS");
    return seconds ? std::chrono::seconds(*seconds) : accounts::RUN_LIMIT;
}

// More than a message: `answers` compares a failure's text with it to recognise a timeout, so run
// must go on building its timeout failure here.
std::string unanswered(Harness const& harness) { return harness_label(harness) + " took too long to answer"; }

// May be empty, which cannot_start takes as having no install command.
std::string install_command(Harness const& harness) { return std::string(events::traits(harness).install); }
std::string docs_url(Harness const& harness) { return std::string(events::traits(harness).docs); }

} // namespace tolk::agents
