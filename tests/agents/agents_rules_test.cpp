// The agent tools' pure rules: version texts, ps/lsof output, the row
// filter, sign-in options, wording helpers, PATH building, shell quoting.
#include "agents/accounts.h"
#include "agents/agent_updates.h"
#include "agents/apps.h"
#include "agents/binpath.h"
#include "agents/local_servers.h"

#include <gtest/gtest.h>

using namespace tolk;
namespace fs = std::filesystem;

// A dot at either end is tolerated, but an empty part between numbers, a fourth number, a sign
// inside or a suffix makes the whole parse fail. Thus ".1.2.3." gives 1, 2, 3 while "1..2.3" gives
// nothing.
TEST(Versions, ParseTable)
{
    using agents::agent_updates::Triple;
    struct Case {
        char const* text;
        std::optional<Triple> want;
    };
    // The last two rows sit on the edge of 64 bits: 18446744073709551615 is the largest value a
    // part can hold, and one more has to fail the parse instead of wrapping to 0.
    Case const cases[] = {
        { "1.2.3", Triple { 1, 2, 3 } },
        { ".1.2.3.", Triple { 1, 2, 3 } },
        { "+1.2.3", Triple { 1, 2, 3 } },
        { "1.2", std::nullopt },
        { "1.2.3.4", std::nullopt },
        { "1.2.3.", Triple { 1, 2, 3 } },
        { "1..2.3", std::nullopt },
        { "1.2.3-beta", std::nullopt },
        { "1.2.-3", std::nullopt },
        { "", std::nullopt },
        { "+.1.2", std::nullopt },
        { "1.2.18446744073709551615", Triple { 1, 2, 18446744073709551615ull } },
        { "1.2.18446744073709551616", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(agents::agent_updates::parse(c.text), c.want);
    }
}

TEST(Versions, FirstVersionInText)
{
    struct Case {
        char const* text;
        std::optional<std::string> want;
    };
    Case const cases[] = {
        { "codex-cli 0.46.0", "0.46.0" },
        { "2.0.14 (Claude Code)", "2.0.14" },
        { "version 10.0.1.", "10.0.1" },
        { "1.2.3-beta.1", "1.2.3" },
        { "cli/2.0.14", "2.0.14" },
        { "v0.46.0-beta", "0.46.0" },
        { "version 1.2", std::nullopt },
        { "1.2.3.4", std::nullopt },
        { "", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(agents::agent_updates::version_in(c.text), c.want);
    }
    // The parts compare as numbers: as plain text "1.10.0" would sort before "1.9.9", because '1'
    // comes before '9'.
    EXPECT_TRUE(agents::agent_updates::newer("1.10.0", "1.9.9"));
    EXPECT_FALSE(agents::agent_updates::newer("1.9.9", "1.9.9"));
    // A suffixed version does not count as newer, even though 1.3.0 is above 1.2.0; the strict
    // parse gives no value for such text.
    EXPECT_FALSE(agents::agent_updates::newer("1.3.0-rc1", "1.2.0"));
}

TEST(LocalServers, PsTreeIncludesDeepDescendantsAndSurvivesCycles)
{
    // Each row is a pid followed by its parent's pid. Process 300 hangs four levels down (100,
    // 101, 102, 300) and has a plus sign, which is accepted. The "bad" and "-5" rows name 100 as
    // parent, so they would show up in the result if malformed pids were not skipped.
    constexpr char PS[] = "    1     0\n  100     1\n  101   100\n  102   101\n  200     1\n  +300  102\n"
                          "  bad   100\n  -5   100\n  400\n  500   500\n  501   500\n";
    EXPECT_EQ(agents::local_servers::descendants_in(PS, 100), (std::set<std::uint32_t> { 100, 101, 102, 300 }));
    // Process 500 is its own parent, so a walk that did not remember visited pids would never end
    // here.
    EXPECT_EQ(agents::local_servers::descendants_in(PS, 500), (std::set<std::uint32_t> { 500, 501 }));
    // The root belongs to its own set even when the listing is empty.
    EXPECT_EQ(agents::local_servers::descendants_in("", 7), (std::set<std::uint32_t> { 7 }));
}

TEST(LocalServers, LsofListenersKeepOnlyLocalHosts)
{
    // The first letter of a line gives its field: p for the pid, c for the command, f for the
    // descriptor, n for the address. A p line governs the lines after it, so the unreadable "pxx"
    // must also discard port 9000 instead of leaving it to pid 10. Dropped as well are the LAN
    // address, port 65536 (one above the 16-bit limit), a bare "+" and a name without a port. The
    // last block ends its lines with CRLF, which must not leak into the command or port.
    constexpr char LSOF[] = "p10\ncnode\nf20\nn127.0.0.1:5173\nf21\nn[::1]:5173\n"
                            "n192.168.1.5:8080\nn*:3000\nn[::]:+4000\nnlocalhost:65536\nn0.0.0.0:+\nnnoport\n"
                            "pxx\ncghost\nn*:9000\np11\r\ncpython3\r\nn*:8000\r\n";
    auto rows = agents::local_servers::parse_listeners(LSOF);
    std::vector<std::tuple<std::uint32_t, std::string, std::uint16_t>> got;
    for (auto const& r : rows)
        got.emplace_back(r.pid, r.command, r.port);
    // Port 5173 appears twice, once for IPv4 and once for IPv6. The parser keeps both in input
    // order; merging them is left to form_rows.
    decltype(got) want = { { 10, "node", 5173 }, { 10, "node", 5173 }, { 10, "node", 3000 }, { 10, "node", 4000 },
        { 11, "python3", 8000 } };
    EXPECT_EQ(got, want);
    // Pid 0 is ignored together with its path, and when a process has two n lines the later one
    // wins, so 11 ends up with "/b".
    EXPECT_EQ(agents::local_servers::parse_cwds("p10\nfcwd\nn/work/app\np0\nn/ignored\np11\nn/a\nn/b\n"),
        (std::map<std::uint32_t, std::string> { { 10, "/work/app" }, { 11, "/b" } }));
}

TEST(LocalServers, RowsFilteredDedupedAndOrdered)
{
    // A row qualifies in one of two ways: its pid is in the agent's tree, or its working directory
    // is the session directory or lies below it. The first way sets the "mine" flag.
    agents::local_servers::RowContext ctx;
    ctx.own_pid = 1;
    ctx.tree = { 10, 11 };
    // Pids 10 and 30 have no entry here. Pid 10 still gets through by way of the tree, while 30
    // has nothing to qualify it.
    ctx.cwds = { { 1, "/work/app" }, { 20, "/work/app/web" }, { 21, "/work/app-old" }, { 22, "/work/app" },
        { 11, "/elsewhere" } };
    ctx.session_cwd = fs::path("/work/app");
    std::vector<agents::local_servers::Listener> rows = {
        { 1, "tolk", 9999 },   // our own process
        { 20, "vite", 8080 },  // inside the session directory
        { 21, "old", 7000 },   // sibling sharing a prefix
        { 30, "other", 3000 }, // unknown working directory: dropped, does not take the port
        { 11, "node", 5173 },  // agent's descendant, cwd outside
        { 10, "node", 5173 },  // IPv6 twin
        { 22, "srv", 3000 },   // the second row on 3000 counts, the first was dropped
        { 10, "agent", 4000 },
    };
    auto got = agents::local_servers::form_rows(rows, ctx);
    // The agent's own rows come first, and within each group ports ascend: 4000 and 5173, then
    // 3000 and 8080. Each port appears once, so filtering has to come before deduplication;
    // otherwise "other" would claim 3000 and "srv" would be lost.
    std::vector<agents::local_servers::LocalServer> want = {
        { 4000, "agent", true },
        { 5173, "node", true },
        { 3000, "srv", false },
        { 8080, "vite", false },
    };
    EXPECT_EQ(got, want);
    EXPECT_EQ(json::encode(want[0]), R"({"port":4000,"process":"agent","mine":true})");
}

TEST(Accounts, AuthOptionsByHarnessAndProvider)
{
    // Flattens the options into one string, in order and separated by commas, with a star after
    // each option that needs a key. "oauth,api_key*" therefore means two options, of which the
    // second asks for a key.
    auto ids = [](Harness h, std::optional<std::string> p) {
        std::string out;
        for (auto const& o : agents::accounts::auth_options(h, p))
            out += (out.empty() ? "" : ",") + o.id + (o.needsKey ? "*" : "");
        return out;
    };
    EXPECT_EQ(ids(HarnessKind::Pi, "openai-codex"), "oauth");
    EXPECT_EQ(ids(HarnessKind::Pi, "openai"), "api_key*");
    EXPECT_EQ(ids(HarnessKind::Pi, "anthropic"), "oauth,api_key*");
    // A known provider can have no sign-in option at all, whereas the unknown "my-proxy" below
    // gets the full default pair.
    EXPECT_EQ(ids(HarnessKind::Pi, "google-vertex"), "");
    EXPECT_EQ(ids(HarnessKind::Pi, "my-proxy"), "oauth,api_key*");
    EXPECT_EQ(ids(HarnessKind::Pi, std::nullopt), "oauth,api_key*");
    EXPECT_EQ(ids(HarnessKind::Fx, "vercel"), "oauth,gateway_key");
    // Provider ids match by exact case, so "Vercel" is treated as some other provider and loses
    // the gateway option.
    EXPECT_EQ(ids(HarnessKind::Fx, "Vercel"), "oauth");
    EXPECT_EQ(ids(HarnessKind::Codex, std::nullopt), "chatgpt,api_key*");
    EXPECT_EQ(ids(Harness::from_wire_name("acme"), std::nullopt), "");
    EXPECT_EQ(agents::accounts::auth_options(HarnessKind::Fx, "Vercel")[0].command, "fx login");
    // An absent command is written as null and not left out, so the key is present in the JSON
    // either way.
    EXPECT_EQ(json::encode(agents::accounts::auth_options(HarnessKind::Codex, std::nullopt)[1]),
        R"({"id":"api_key","label":"OpenAI API key","needsKey":true,"command":null,)"
        R"("hint":"Billed per token. Replaces the ChatGPT sign-in until you sign in again."})");
}

TEST(Accounts, WordingHelpers)
{
    EXPECT_EQ(agents::accounts::humanize(""), "");
    EXPECT_EQ(agents::accounts::humanize("a_b_c"), "A b c");
    EXPECT_EQ(agents::accounts::humanize("provider_not_found"), "Provider not found");
    EXPECT_EQ(agents::accounts::humanize("\xC3\x9F_x"), "SS x"); // full mapping of ß
    EXPECT_EQ(agents::accounts::pi_label("openai"), "OpenAI");
    // An id without a known label is shown unchanged.
    EXPECT_EQ(agents::accounts::pi_label("my-proxy"), "my-proxy");
    EXPECT_EQ(agents::accounts::pi_label("OpenAI"), "OpenAI");
    EXPECT_FALSE(agents::accounts::names(std::nullopt, "x"));
    // The name is looked for inside the text without regard to case; with no text at all, as
    // above, the answer is false.
    EXPECT_TRUE(agents::accounts::names("Signed in to VERCEL AI GATEWAY", "Vercel AI Gateway"));
    // A failed run is not enough to report a sign-out: the text has to say so. Failure with empty
    // text stays Unknown.
    EXPECT_EQ(agents::accounts::codex_state(false, "Not logged in"), agents::accounts::AccountState::LoggedOut);
    EXPECT_EQ(agents::accounts::codex_state(true, "Logged in using ChatGPT"), agents::accounts::AccountState::LoggedIn);
    EXPECT_EQ(agents::accounts::codex_state(false, ""), agents::accounts::AccountState::Unknown);
    EXPECT_TRUE(agents::accounts::is_provider_name("zai-coding_cn2"));
    EXPECT_FALSE(agents::accounts::is_provider_name("Open AI"));
    EXPECT_FALSE(agents::accounts::is_provider_name("--help")); // follows `--provider` on pi's command line
    // The length limit is 64 characters, inclusive; this line and the next check both sides of it.
    EXPECT_FALSE(agents::accounts::is_provider_name(std::string(65, 'a')));
    EXPECT_TRUE(agents::accounts::is_provider_name(std::string(64, 'a')));
    // This count is tied to the provider table, so adding or removing a provider means changing it
    // here too.
    EXPECT_EQ(agents::accounts::providers_of(HarnessKind::Pi).size(), 35u);
    for (auto const& p : agents::accounts::providers_of(HarnessKind::Pi))
        EXPECT_TRUE(p.id != "amazon-bedrock" && p.id != "cloudflare-ai-gateway" && p.id != "cloudflare-workers-ai"
            && p.id != "google-vertex");
}

TEST(Accounts, ProbeRepliesBecomeAccounts)
{
    // The extra "x" key checks that unknown fields are ignored, so a reply that gains fields still
    // decodes.
    auto claude = agents::accounts::claude_account(
        *json::decode<agents::accounts::ClaudeStatus>(R"({"loggedIn":true,"email":"dev","orgName":"Acme","authMethod":"apiKey","x":1})"));
    // Email and organisation are joined with a middle dot to form the detail.
    EXPECT_EQ(json::encode(claude), R"({"provider":null,"label":"Anthropic","state":"logged_in",)"
                                    R"("detail":"dev · Acme","authType":"Anthropic Console","canSignOut":true,)"
                                    R"("canChangeMethod":true})");
    // An empty object decodes because every field may be absent, and it reads as signed out with
    // nothing to sign out of.
    auto empty = agents::accounts::claude_account(*json::decode<agents::accounts::ClaudeStatus>("{}"));
    EXPECT_EQ(empty.state, agents::accounts::AccountState::LoggedOut);
    EXPECT_FALSE(empty.detail || empty.authType || empty.canSignOut);
    EXPECT_EQ(agents::accounts::claude_account({ .loggedIn = true, .authMethod = "claude.ai" }).authType, "Claude subscription");
    EXPECT_EQ(agents::accounts::claude_account({ .loggedIn = true, .authMethod = "api_key" }).authType, "Anthropic Console");
    EXPECT_EQ(json::decode<agents::accounts::ClaudeStatus>("5").error().text(),
        "invalid type: integer `5`, expected struct ClaudeStatus at line 1 column 1");

    auto fx = agents::accounts::fx_accounts(
        *json::decode<agents::accounts::FxStatus>(R"({"connected_providers":["codex"],"auth":"Signed in to Codex"})"));
    // A fatal assertion, since the lines below index into the list.
    ASSERT_EQ(fx.size(), 3u);
    EXPECT_EQ(fx[0].state, agents::accounts::AccountState::LoggedOut);
    EXPECT_EQ(fx[1].label, "Codex");
    EXPECT_EQ(fx[1].detail, "Signed in to Codex");
    EXPECT_TRUE(fx[1].canSignOut);
    EXPECT_TRUE(fx[0].canChangeMethod);
    EXPECT_FALSE(fx[1].canChangeMethod);

    // The mode match is case-sensitive: "oidc" turns into a friendly label, while an unrecognised
    // spelling is passed through as it is.
    EXPECT_EQ(agents::accounts::grok_account(agents::accounts::GrokCredential { .auth_mode = "OIDC" }, false).authType, "OIDC");
    EXPECT_EQ(agents::accounts::grok_account(agents::accounts::GrokCredential { .auth_mode = "oidc" }, false).authType, "Grok account");
    EXPECT_EQ(agents::accounts::grok_account(std::nullopt, true).detail, "XAI_API_KEY in this environment");
    EXPECT_EQ(agents::accounts::grok_account(std::nullopt, false).state, agents::accounts::AccountState::LoggedOut);

    // The third value tells whether the command succeeded. When signed out, the method passed as
    // second argument is dropped, so a stale "ChatGPT subscription" is not shown.
    auto codex = agents::accounts::codex_account({ "", "Not logged in", false }, "ChatGPT subscription");
    EXPECT_EQ(codex.detail, std::nullopt);
    EXPECT_FALSE(codex.authType);
    // Codex 0.169 warns about its helper aliases first when its home is under /tmp
    auto warned = agents::accounts::codex_account({ "", "WARNING: proceeding, even though we could not create PATH aliases: Refusing to create helper binaries under temporary dir \"/tmp\"\nNot logged in", false }, std::nullopt);
    EXPECT_EQ(warned.state, agents::accounts::AccountState::LoggedOut);
    EXPECT_EQ(warned.detail, std::nullopt);
    // The warning line is skipped and the status line below it becomes the detail. The status may
    // come in either of the two texts; the next case has it in the first.
    auto warned_in = agents::accounts::codex_account({ "", "WARNING: proceeding\r\nLogged in using an API key - sk-***", true }, "OpenAI API key");
    EXPECT_EQ(warned_in.detail, "Logged in using an API key - sk-***");
    // Just the status line is kept, without its carriage return and without the "more" that
    // follows.
    auto codex_in = agents::accounts::codex_account({ "Logged in using ChatGPT\r\nmore", "", true }, "ChatGPT subscription");
    EXPECT_EQ(codex_in.detail, "Logged in using ChatGPT");
    EXPECT_EQ(codex_in.authType, "ChatGPT subscription");
}

TEST(Binpath, LoginShellOutput)
{
    // The path is the line after the marker, so whatever the shell's startup files print earlier
    // does no harm.
    EXPECT_EQ(agents::binpath::login_path_from_output("hello\n__TOLK_PATH__\n/opt/a:/usr/bin\n\n"), "/opt/a:/usr/bin");
    // The last marker wins. Trailing whitespace is trimmed, but the leading space stays.
    EXPECT_EQ(agents::binpath::login_path_from_output("__TOLK_PATH__\n/early\n__TOLK_PATH__\n /late \n"), " /late");
    // The marker must fill its line; text after it on the same line does not count as a path.
    EXPECT_EQ(agents::binpath::login_path_from_output("__TOLK_PATH__ /x\n"), std::nullopt);
    // The byte 0xFF can never occur in UTF-8, and such output is refused as a whole.
    EXPECT_EQ(agents::binpath::login_path_from_output("__TOLK_PATH__\n/a\xff\n"), std::nullopt);
}

TEST(Binpath, ChildPathAppendsOnlyMissingDirectories)
{
    auto known = agents::binpath::known_dirs_for(fs::path("/Users/ann"));
    ASSERT_EQ(known.size(), 15u);
    // The user name is taken from the last component of the home directory. The root directory has
    // none, so the next line expects that part to vanish.
    EXPECT_EQ(known[12], fs::path("/etc/profiles/per-user/ann/bin"));
    EXPECT_EQ(agents::binpath::known_dirs_for(fs::path("/"))[12], fs::path("/etc/profiles/per-user/bin"));
    EXPECT_TRUE(agents::binpath::known_dirs_for(std::nullopt).empty());

    // The order is the existing path, then the extra directory, then the known ones, so entries
    // the user already has keep their precedence. Fourteen of the fifteen known directories are
    // added, as one is already in the path.
    std::string got = agents::binpath::child_path_from("/usr/bin:/bin:/opt/homebrew/bin", { "/Users/ann/.npm/bin" }, known);
    EXPECT_EQ(got, "/usr/bin:/bin:/opt/homebrew/bin:/Users/ann/.npm/bin:/Users/ann/.local/bin:/Users/ann/.claude/local:"
                   "/Users/ann/.bun/bin:/Users/ann/.npm-global/bin:/Users/ann/.volta/bin:/Users/ann/Library/pnpm/bin:"
                   "/Users/ann/Library/pnpm:/Users/ann/.local/share/pnpm/bin:/Users/ann/.local/share/pnpm:"
                   "/Users/ann/.yarn/bin:/Users/ann/.n/bin:/Users/ann/.nix-profile/bin:/etc/profiles/per-user/ann/bin:"
                   "/usr/local/bin");
    // Directories are compared in normalised form, so "/usr//bin" counts as the existing
    // "/usr/bin/", whose own spelling is left untouched.
    EXPECT_EQ(agents::binpath::child_path_from("/usr/bin/:/bin", { "/usr//bin", "/x/bin" }, {}), "/usr/bin/:/bin:/x/bin");
    // A colon separates PATH entries and cannot be escaped, so a directory containing one is left
    // out; it would otherwise split into two wrong entries.
    EXPECT_EQ(agents::binpath::child_path_from("/usr/bin", { "/odd:dir" }, {}), "/usr/bin");
    // Without a base path there must be no leading colon, because an empty PATH entry means the
    // current directory.
    EXPECT_EQ(agents::binpath::child_path_from(std::nullopt, { "/x" }, {}), "/x");
}

TEST(Apps, ShellQuotingAndScript)
{
    // Empty text still needs a pair of quotes, or the shell would see no argument at all.
    EXPECT_EQ(agents::apps::sh_quote(""), "''");
    EXPECT_EQ(agents::apps::sh_quote("plain text"), "'plain text'");
    // Nothing can be escaped inside single quotes, so the quoting closes, adds an escaped quote
    // and opens again.
    EXPECT_EQ(agents::apps::sh_quote("it's"), "'it'\\''s'");
    // The exit status is saved first, because the next command overwrites $?. On failure the
    // window waits for Enter so the message can be read.
    std::string const tail = "status=$?\nif [ \"$status\" -ne 0 ]; then\n"
                             "  printf '\\n%s\\n' \"It ended with exit status $status. Press Enter to close this window.\"\n"
                             "  read -r _\nfi\nexit 0\n";
    // The script removes its own file before the command starts, so nothing is left behind if the
    // window is closed halfway.
    EXPECT_EQ(agents::apps::login_script("claude auth login", ""), "#!/bin/sh\nrm -f -- \"$0\"\nclaude auth login\n" + tail);
    // The && keeps the command from running in the wrong directory when cd fails, and -- stops a
    // directory name beginning with a hyphen from being read as an option.
    EXPECT_EQ(agents::apps::login_script("x", "/a b/it's"), "#!/bin/sh\nrm -f -- \"$0\"\ncd -- '/a b/it'\\''s' && x\n" + tail);
    // The program path is quoted but the arguments are not, so the shell splits "update --self"
    // into two words.
    EXPECT_EQ(agents::apps::agent_line("/opt/tools/pi", "update --self"),
        "PATH='" + agents::binpath::agent_path("/opt/tools/pi") + "' '/opt/tools/pi' update --self");
}

// A line the notice copies is run by the user as it stands: only a registry's
// package, never a script piped into a shell; without one the guide alone.
TEST(Accounts, InstallLinesNameARegistryPackage)
{
    struct Case {
        Harness harness;
        char const* line;
    };
    Case const cases[] = {
        { HarnessKind::ClaudeCode, "npm install -g @anthropic-ai/claude-code" },
        { HarnessKind::Codex, "npm install -g @openai/codex" },
        { HarnessKind::Pi, "npm install -g @mariozechner/pi-coding-agent" },
        { HarnessKind::Fx, "" },
        { HarnessKind::Grok, "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.harness.wire_name()));
        EXPECT_EQ(agents::install_command(c.harness), c.line);
        // Searching backwards from position 0 can match just at the start, which makes this a
        // prefix test. It also runs for the harnesses with an empty command, since they depend on
        // the guide.
        EXPECT_EQ(agents::docs_url(c.harness).rfind("https://", 0), 0u);
    }
}
