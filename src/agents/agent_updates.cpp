// Agent version checks and updates.
#include "agents/agent_updates.h"
#include "agents/accounts.h"
#include "agents/apps.h"
#include "agents/binpath.h"
#include "base/redact.h"
#include "base/user_home.h"
#include "base/utf8.h"
#include "json/nlohmann.h"
#include "net/http.h"
#include "rt/child.h"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tolk::agents::agent_updates {

// Accepts exactly three dot-separated decimal numbers, after dropping dots at either end:
// ".1.2.3." gives {1, 2, 3}. "1.2" fails the final count, "1..2" fails on its empty middle part,
// and "1.2.3-beta" fails because "3-beta" is not all digits.
std::optional<Triple> parse(std::string_view text)
{
    while (!text.empty() && text.front() == '.')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == '.')
        text.remove_suffix(1);
    Triple triple {};
    std::size_t piece = 0;
    std::size_t i = 0;
    while (true) {
        std::size_t j = text.find('.', i);
        std::string_view part = text.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
        if (piece == 3)
            return std::nullopt;
        // One leading plus sign per part is tolerated. A lone "+" becomes empty and "++1" still
        // holds a non-digit, so the next test rejects both.
        if (!part.empty() && part[0] == '+')
            part.remove_prefix(1);
        if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        // A number too large for 64 bits comes back as an error in ec, so it is rejected instead
        // of wrapping round to a small version.
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), triple[piece]);
        if (ec != std::errc() || end != part.data() + part.size())
            return std::nullopt;
        ++piece;
        if (j == std::string_view::npos)
            break;
        i = j + 1;
    }
    if (piece != 3)
        return std::nullopt;
    return triple;
}

std::optional<std::string> version_in(std::string_view text)
{
    std::size_t i = 0;
    // The bound includes text.size(), where substr still returns an empty run; the step past it
    // then ends the loop.
    while (i <= text.size()) {
        std::size_t j = i;
        while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == '.'))
            ++j;
        std::string_view run = text.substr(i, j - i);
        if (parse(run)) {
            // parse() trimmed only its own copy of the view, so a version ending a sentence,
            // "1.2.3.", still has its dot here.
            while (!run.empty() && run.front() == '.')
                run.remove_prefix(1);
            while (!run.empty() && run.back() == '.')
                run.remove_suffix(1);
            return std::string(run);
        }
        // The character at j ended the run and can't begin another. Skipping it also moves the
        // scan on when the run was empty.
        i = j + 1;
    }
    return std::nullopt;
}

// Arrays compare element by element as numbers, so 1.10.0 is newer than 1.9.9, which a text
// comparison would get backwards. If either side does not parse, the answer is false.
bool newer(std::string_view latest, std::string_view current)
{
    auto l = parse(latest), c = parse(current);
    return l && c && *l > *c;
}

// An unknown home directory, a file that won't open and invalid JSON all give nullopt, so callers
// treat them alike as "no setting". The top-level value may be of any JSON type; callers check
// that it is an object.
static std::optional<nlohmann::json> settings_file(char const* rel)
{
    auto home = user_home_dir();
    if (!home)
        return std::nullopt;
    std::ifstream in(*home / rel, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream buf;
    buf << in.rdbuf();
    auto parsed = json::Json::parse(buf.str());
    if (!parsed)
        return std::nullopt;
    return parsed->get();
}

// The result becomes the last part of the feed URL in latest_text(), so only the two listed names
// pass through; any other value or a missing setting falls back to "latest".
std::string claude_channel()
{
    auto j = settings_file(".claude/settings.json");
    if (j && j->is_object()) {
        auto it = j->find("autoUpdatesChannel");
        if (it != j->end() && it->is_string()) {
            auto s = it->get<std::string>();
            if (s == "stable" || s == "latest")
                return s;
        }
    }
    return "latest";
}

std::optional<std::string> fx_channel()
{
    auto j = settings_file(".fx/settings.json");
    if (!j || !j->is_object())
        return std::nullopt;
    auto it = j->find("update_channel");
    if (it == j->end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

// A variable set to the empty string counts as unset. Trailing slashes go because callers append
// paths that start with one: "host/base//" becomes "host/base".
static std::string base_from(char const* env, std::string_view fallback)
{
    std::string base(fallback);
    if (char const* v = std::getenv(env); v && *v)
        base = v;
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    return base;
}

std::string claude_release_base()
{
    return base_from("TOLK_CLAUDE_RELEASES_URL",
        "https://storage.googleapis.com/claude-code-dist-86c565f3-f756-42ad-8dfa-d59b1c096819");
}
std::string npm_registry_base() { return base_from("TOLK_NPM_REGISTRY_URL", "https://registry.npmjs.org"); }
std::string pi_site_base() { return base_from("TOLK_PI_SITE_URL", "https://pi.dev"); }
std::string fx_release_base() { return base_from("TOLK_FX_RELEASES_URL", "https://fx.dev"); }

// With the null device as stdin, a program that asks a question reads end of file instead of
// waiting for an answer.
rt::proc::Options command(fs::path const& program, std::vector<std::string> args)
{
    return rt::proc::Options {
        .program = program.native(),
        .args = std::move(args),
        .env_set = { { "PATH", agents::binpath::agent_path(program) } },
        .stdin_mode = rt::proc::Stdio::Null,
        .kill_on_drop = rt::proc::KillOnDrop::Yes,
        // A probe abandoned at its limit is dropped: the kill then reaches
        // what the program started too (npm's `codex` runs a child).
        .group = rt::proc::ProcessGroup::Own,
    };
}

asio::awaitable<std::optional<std::string>> get(std::string url)
{
    net::Request request { .url = std::move(url), .protocols = "http,https", .max_redirects = FEED_REDIRECTS,
                           .total_limit = PROBE_LIMIT };
    auto response = co_await rt::run_blocking([&request] { return net::perform(request); });
    // Only a 2xx answer counts, so numbers in an error page are never mistaken for a version.
    if (!response || response->status < 200 || response->status > 299)
        co_return std::nullopt;
    co_return lossy_utf8(response->body);
}

asio::awaitable<std::optional<std::string>> json_version(std::string url)
{
    auto body = co_await get(std::move(url));
    if (!body)
        co_return std::nullopt;
    auto parsed = json::Json::parse(*body);
    if (!parsed || !parsed->is_object())
        co_return std::nullopt;
    auto const& j = parsed->get();
    auto it = j.find("version");
    if (it == j.end() || !it->is_string())
        co_return std::nullopt;
    co_return it->get<std::string>();
}

// g++ 12 misplaces same-named locals of different scopes in a coroutine
// frame, and co_await inside a switch: each step is its own coroutine.
static asio::awaitable<std::optional<std::pair<std::string, std::string>>> grok_versions(fs::path program)
{
    // One run reports both versions, so this agent needs neither installed_version() nor
    // latest_text().
    std::vector<std::string> args { "update", "--check", "--json" };
    auto out = co_await rt::proc::output(command(program, std::move(args)));
    if (!out)
        co_return std::nullopt;
    auto check = json::decode<Check>(out->out);
    if (!check)
        co_return std::nullopt;
    co_return std::pair { check->currentVersion, check->latestVersion };
}

// The exit status is not consulted; what counts is whether a version can be found in the output,
// standard output first.
static asio::awaitable<std::optional<std::string>> installed_version(fs::path program)
{
    std::vector<std::string> args { "--version" };
    auto out = co_await rt::proc::output(command(program, std::move(args)));
    if (!out)
        co_return std::nullopt;
    // pi prints its version on standard error and nothing on standard output.
    if (auto found = version_in(lossy_utf8(out->out)))
        co_return found;
    co_return version_in(lossy_utf8(out->err));
}

// Returns the feed's text as it came; versions() picks the number out with version_in().
static asio::awaitable<std::optional<std::string>> latest_text(Harness harness)
{
    if (harness.kind() == HarnessKind::ClaudeCode)
        co_return co_await get(claude_release_base() + "/claude-code-releases/" + claude_channel());
    if (harness.kind() == HarnessKind::Codex)
        co_return co_await json_version(npm_registry_base() + "/@openai/codex/latest");
    if (harness.kind() == HarnessKind::Pi)
        co_return co_await json_version(pi_site_base() + "/api/latest-version");
    // An empty optional compares unequal to "dev", so a missing setting still reads the feed.
    if (harness.kind() == HarnessKind::Fx && fx_channel() != "dev")
        co_return co_await get(fx_release_base() + "/latest.txt");
    co_return std::nullopt;
}

// The pair is the installed version first, then the latest. The program is asked before the feed,
// so no request is made when the installed version can't be read.
asio::awaitable<std::optional<std::pair<std::string, std::string>>> versions(Harness harness, fs::path program)
{
    if (harness.kind() == HarnessKind::Grok)
        co_return co_await grok_versions(std::move(program));
    if (harness.kind() == HarnessKind::Unrecognized)
        co_return std::nullopt;
    auto installed = co_await installed_version(std::move(program));
    if (!installed)
        co_return std::nullopt;
    auto text = co_await latest_text(harness);
    if (!text)
        co_return std::nullopt;
    auto latest = version_in(*text);
    if (!latest)
        co_return std::nullopt;
    co_return std::pair { *installed, *latest };
}

asio::awaitable<Outcome> check(Harness harness)
{
    if (!co_await agents::binpath::agent_installed(harness))
        co_return Outcome {};
    fs::path program = co_await agents::binpath::agent_binary(harness);
    if (agents::binpath::same_path(program, std::string(agents::binpath::CHATGPT_CODEX)))
        co_return Outcome {};
    // One limit covers the program run and the feed request together. The result is doubly
    // optional: the outer level is empty on a timeout, the inner one when a version could not be
    // read.
    auto found = co_await rt::timeout(PROBE_LIMIT, versions(harness, program));
    std::string label = harness_label(harness);
    if (!found)
        co_return Outcome { .kind = Outcome::Kind::Failed,
            .reason = label + "'s version check took over " + std::to_string(PROBE_LIMIT.count()) + " s" };
    if (!*found)
        co_return Outcome { .kind = Outcome::Kind::Failed, .reason = label + "'s installed or latest version could not be read" };
    std::pair<std::string, std::string> texts = std::move(**found);
    if (!newer(texts.second, texts.first))
        co_return Outcome {};
    co_return Outcome { .kind = Outcome::Kind::Update,
        .update = AgentUpdate { harness, harness_label(harness), texts.first, texts.second } };
}

// Every check is started before the first is joined, so they overlap, while the rows keep the
// order of AGENT_HARNESSES.
asio::awaitable<std::vector<AgentCheck>> check_agent_updates()
{
    std::vector<std::pair<Harness, rt::JoinHandle<Outcome>>> tasks;
    for (Harness h : AGENT_HARNESSES)
        tasks.emplace_back(h, rt::spawn_join(check(h)));
    std::vector<AgentCheck> out;
    for (auto& [harness, task] : tasks) {
        Outcome outcome;
        try {
            outcome = co_await task.join();
        } catch (std::exception const& e) {
            // An exception from one check becomes that agent's error row, and the remaining tasks
            // are still joined.
            outcome = Outcome { .kind = Outcome::Kind::Failed, .reason = harness_label(harness) + "'s check failed: " + e.what() };
        }
        if (outcome.kind == Outcome::Kind::Failed) {
            out.push_back({ harness, std::nullopt, outcome.reason });
            continue;
        }
        // An outcome of None also gets a row, with neither an update nor an error.
        out.push_back({ harness, outcome.update, std::nullopt });
    }
    co_return out;
}

std::vector<std::string> update_arguments(Harness const& harness)
{
    switch (harness.kind()) {
    case HarnessKind::ClaudeCode:
    case HarnessKind::Codex:
    case HarnessKind::Grok:
        return { "update" };
    case HarnessKind::Pi:
        return { "update", "--self" };
    case HarnessKind::Fx:
        return { "upgrade" };
    case HarnessKind::Unrecognized:
        return {};
    }
    return {};
}

// On success the value comes from a fresh check(): empty when nothing newer is found, or an update
// if the feed is still ahead of what is now installed.
asio::awaitable<Result<std::optional<AgentUpdate>>> update_agent(Harness harness)
{
    std::string label = harness_label(harness);
    fs::path program = co_await agents::binpath::agent_binary(harness);
    if (!program.is_absolute())
        co_return Fail(label + " is not installed");
    auto out = co_await rt::proc::output_within(command(program, update_arguments(harness)), UPDATE_LIMIT);
    if (!out)
        co_return Fail("could not run " + label + ": " + out.error().messages().front());
    // Running out of time is reported through a flag in a successful result, so it needs its own
    // test besides the error above.
    if (out->timed_out)
        co_return Fail(label + " update took too long");
    if (!out->status.success()) {
        // Secrets are redacted before a line is chosen, since that line becomes the error message.
        // Standard error is placed last, so its final non-blank line wins over standard output.
        std::string all = redact_secrets(lossy_utf8(out->out) + "\n" + lossy_utf8(out->err));
        std::string last;
        std::size_t i = 0;
        while (i <= all.size()) {
            std::size_t j = all.find('\n', i);
            if (j == std::string::npos)
                j = all.size();
            std::string line = all.substr(i, j - i);
            auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
            while (!line.empty() && blank(line.back()))
                line.pop_back();
            std::size_t start = 0;
            while (start < line.size() && blank(line[start]))
                ++start;
            line.erase(0, start);
            // Each non-blank line replaces the one before: "start\nerror: disk full \n\n" ends
            // with "error: disk full".
            if (!line.empty())
                last = std::move(line);
            i = j + 1;
        }
        co_return Fail(last.empty() ? label + " update failed" : last);
    }
    auto again = co_await check(harness);
    if (again.kind == Outcome::Kind::Failed)
        co_return Fail(label + " updated, but its new version could not be read");
    co_return again.update;
}

// Success means the terminal window was started, not that the update has finished, so no new
// version is checked here.
asio::awaitable<Result<void>> update_agent_in_terminal(Harness harness)
{
    fs::path program = co_await agents::binpath::agent_binary(harness);
    std::string args;
    // The words are joined with single spaces and no quoting, and agent_line() adds them to a
    // shell line as they are. Arguments from update_arguments() must therefore stay plain words.
    for (auto const& arg : update_arguments(harness))
        args += (args.empty() ? "" : " ") + arg;
    // The empty directory makes login_script() leave out its cd step.
    co_return co_await agents::apps::run_in_terminal(agents::apps::agent_line(program, args), "");
}

} // namespace tolk::agents::agent_updates

