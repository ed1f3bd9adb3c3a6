// fx beside its sessions, through tolk-invoke with the fake fx: its models
// with the gateway catalog's ladders (a loopback catalog), the provider
// switch, and its skills as slash commands.
#include "session/ops_support.h"

#include "rt/child.h"
#include "support/paths.h"

using namespace tolk;
using namespace tolk::test;
using J = nlohmann::json;

namespace {

// tests/fixtures/fx_catalog.py on a random loopback port.
struct CatalogServer {
    std::optional<rt::proc::Child> server;
    fs::path log;
    std::string origin;

    // Returns only once the server has printed its port, so origin can be used as soon as this
    // ends. A failed ASSERT leaves this function but not the test that called it, hence
    // ASSERT_NO_FATAL_FAILURE around the calls.
    void start(fs::path const& dir, J const& body, int status = 200)
    {
        auto body_file = dir / "catalog.json";
        log = dir / "catalog-log.jsonl";
        write_file(body_file, body.dump());
        write_file(log, "");
        // Python runs with -u because its stdout is a pipe here: a buffered port line could leave
        // the read below waiting while the server runs on.
        auto child = rt::proc::spawn({ .program = "python3",
            .args = { "-u", source_dir() + "/tests/fixtures/fx_catalog.py", body_file.string(), log.string(),
                std::to_string(status) },
            .stdin_mode = rt::proc::Stdio::Null,
            .stdout_mode = rt::proc::Stdio::Pipe,
            .stderr_mode = rt::proc::Stdio::Inherit,
            .kill_on_drop = rt::proc::KillOnDrop::Yes });
        ASSERT_TRUE(child) << child.error().chain();
        server.emplace(std::move(*child));
        auto lines = rt::proc::LineReader(std::move(*server->take_stdout()), rt::proc::LineText::Lossy);
        auto first = rt::block_on(lines.next());
        // Reading can fail, or succeed with no line when the server ended before it printed one;
        // both stop here.
        ASSERT_TRUE(first && *first);
        ASSERT_EQ((*first)->rfind("port ", 0), 0u);
        // "port 43127" gives "43127": substr(5) skips the word and its space.
        origin = "http://127.0.0.1:" + (*first)->substr(5);
    }

    // Reads the whole log again at each call, so the count runs over all listings of a test, not
    // just the latest.
    std::vector<J> requests() const
    {
        std::vector<J> out;
        for (auto const& line : complete_lines(log))
            out.push_back(J::parse(line));
        return out;
    }
};

struct FxInvoke : OpsFixture {
    CatalogServer catalog;

    // Replaces the whole settings file; a second call in the same test drops what the first wrote.
    void provider(std::string const& key) { write_file(home->path() / ".fx" / "settings.json", J { { "provider", key } }.dump()); }

    // Needs catalog.start first, since the server's origin goes into the environment.
    InvokeRun list_models(std::vector<std::pair<std::string, std::string>> env)
    {
        env.emplace_back("TOLK_FX_CATALOG", catalog.origin);
        return invoke({ request("list_models", { { "harness", "fx" } }) }, { .env = std::move(env) });
    }
};

// Cuts each model down to the four values compared, in this order. The models are const, so each
// must have all four keys. A reply without "ok" is passed in as null and comes out as an empty
// array, which fails the comparisons below.
J shown(J const& models)
{
    J out = J::array();
    for (auto const& m : models)
        out.push_back({ m["arg"], m["efforts"], m["supportsFast"], m["provider"] });
    return out;
}

// The effort entry stands second, so a reader that took the first option instead of looking at its
// type would find no levels.
J effort_options(J values) { return J::array({ { { "type", "summary" } }, { { "type", "effort" }, { "values", std::move(values) } } }); }

} // namespace

TEST_F(FxInvoke, GatewayModelsTakeTheirLaddersFromTheCatalog)
{
    // The braces for other/c make reasoning_options an object, {"type":"effort"}, where the other
    // entry has an array. That is what makes it unreadable, as opposed to xai/b, which has no
    // options at all.
    ASSERT_NO_FATAL_FAILURE(catalog.start(home->path(), { { "data", J::array({
        { { "id", "openai/a" }, { "reasoning_options", effort_options({ "high", "low", "turbo" }) } },
        { { "id", "xai/b" } },
        { { "id", "other/c" }, { "reasoning_options", { { "type", "effort" } } } } }) } }));
    provider("gateway");
    J listing = { { "ids", { "openai/a", "openai/a-fast", "xai/b", "other/c", "zz/d" } },
        { "models", J::array({ { { "source", "Vercel AI Gateway" } } }) } };
    auto r = list_models({ { "FAKE_FX_MODELS", listing.dump() } });
    auto answer = reply(r);
    ASSERT_TRUE(answer.contains("ok")) << r.replies[0] << r.err;
    // a-fast is folded into a; b's entry has no options, so no levels; c's
    // options are unreadable and d is not listed, so both keep the default.
    J const DEFAULT = { "low", "medium", "high", "xhigh" };
    // The catalog's order is kept, high before low, and "turbo" is dropped as no known level. Only
    // openai/a supports fast, because only it has a "-fast" twin among the ids.
    EXPECT_EQ(shown(answer["ok"]), J::array({ { "openai/a", { "high", "low" }, true, "gateway" },
                                       { "xai/b", J::array(), false, "gateway" }, { "other/c", DEFAULT, false, "gateway" },
                                       { "zz/d", DEFAULT, false, "gateway" } }));
    auto asked = catalog.requests();
    // One request covers all the gateway models of the listing, and it goes out without
    // credentials.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]["path"], "/coding-agent/v1/models");
    for (auto const& header : asked[0]["headers"])
        EXPECT_NE(header, "Authorization");

    // A list without gateway models sends no request.
    provider("openai");
    r = list_models({ { "FAKE_FX_MODELS", J { { "ids", { "gpt-x" } } }.dump() } });
    EXPECT_EQ(shown(reply(r)["ok"]), J::array({ { "gpt-x", DEFAULT, true, "openai" } }));
    // Still the one request of the first listing, as the log was not cleared in between.
    EXPECT_EQ(catalog.requests().size(), 1u);
}

TEST_F(FxInvoke, AFailingCatalogLeavesTheDefaultLadders)
{
    ASSERT_NO_FATAL_FAILURE(catalog.start(home->path(), { { "error", "busy" } }, 503));
    provider("gateway");
    auto r = list_models({ { "FAKE_FX_MODELS", J { { "ids", { "openai/a" } } }.dump() } });
    // The body was valid JSON, so it is the 503 that counts as the failure. The model is still
    // listed, with the default levels, and the reason goes to stderr alone.
    EXPECT_EQ(shown(reply(r)["ok"]), J::array({ { "openai/a", { "low", "medium", "high", "xhigh" }, false, "gateway" } }));
    EXPECT_NE(r.err.find("[fx catalog] the AI Gateway refused the model catalog: 503 Service Unavailable\n"),
        std::string::npos) << r.err;
}

TEST_F(FxInvoke, ProbeFailuresListNothing)
{
    struct Case {
        char const* name;
        std::pair<std::string, std::string> env;
        std::string line;
    };
    Case const cases[] = {
        { "not a listing", { "FAKE_FX_MODELS", R"({"ids":"a"})" }, "[fx models] fx models answered something else\n" },
        { "fx refuses", { "FAKE_FX_MODELS_REFUSAL", "no provider selected" },
            "[fx models] fx models failed: no provider selected\n" },
    };
    // No catalog is started here, so invoke is called directly instead of through list_models,
    // which would pass on its origin.
    provider("openai");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = invoke({ request("list_models", { { "harness", "fx" } }) }, { .env = { c.env } });
        // A failed probe is still an "ok" reply, with an empty list; the reason is told on stderr.
        EXPECT_EQ(reply(r)["ok"], J::array());
        EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
    }
}

// 2026-12: a failing fx cost its whole limit on every opening of the
// picker; the failure is remembered for a minute and answered at once.
TEST_F(FxInvoke, AProbeFailureIsAnsweredAtOnceTheNextTime)
{
    provider("openai");
    auto fx_log = home->path() / "fx.log";
    // Both requests go into one invoke call, so the second meets the failure the first one left
    // behind.
    auto r = invoke({ request("list_models", { { "harness", "fx" } }), request("list_models", { { "harness", "fx" } }) },
        { .env = { { "FAKE_FX_MODELS_REFUSAL", "no provider selected" }, { "FAKE_LOG", fx_log.string() } } });
    EXPECT_EQ(reply(r, 0)["ok"], J::array());
    EXPECT_EQ(reply(r, 1)["ok"], J::array());
    std::size_t runs = 0;
    for (auto const& line : test::complete_lines(fx_log))
        runs += line.rfind("fx models", 0) == 0;
    EXPECT_EQ(runs, 1u) << read_file(fx_log);
}

TEST_F(FxInvoke, ProviderSwitch)
{
    auto settings = home->path() / ".fx" / "settings.json";
    auto fx_log = home->path() / "fx.log";
    auto set = [&](std::string const& key) { return request("set_fx_provider", { { "provider", key } }); };

    write_file(settings, R"({"provider":"grok","theme":"dark"})");
    // The last key is "grok" with a newline: names are matched whole, without trimming, and the
    // error shows the newline escaped.
    auto r = invoke({ set("codex"), set("openai"), set("grok\n") }, { .env = { { "FAKE_LOG", fx_log.string() } } });
    EXPECT_EQ(reply(r, 0), J({ { "ok", nullptr } }));
    EXPECT_EQ(reply(r, 1)["err"], "fx has no provider named \"openai\"");
    EXPECT_EQ(reply(r, 2)["err"], "fx has no provider named \"grok\\n\"");
    // Read after all three requests: the two refusals left "codex" in place, and the switch kept
    // the theme.
    EXPECT_EQ(J::parse(read_file(settings)), J({ { "provider", "codex" }, { "theme", "dark" } }));
    EXPECT_FALSE(fs::exists(fx_log)) << "the settings write needed no fx";

    // Settings fx cannot have rewritten (not an object): fx is asked instead.
    write_file(settings, "[]");
    r = invoke({ set("gateway") }, { .env = { { "FAKE_LOG", fx_log.string() } } });
    EXPECT_EQ(reply(r), J({ { "ok", nullptr } })) << r.err;
    EXPECT_EQ(read_file(fx_log), "fx provider gateway\n");
    // With the settings still "[]", fx is asked again, and its refusal becomes the reply's error.
    // The file stays as it was after both attempts.
    r = invoke({ set("gateway") }, { .env = { { "FAKE_FX_PROVIDER_REFUSAL", "gateway is not signed in" } } });
    EXPECT_EQ(reply(r)["err"], "gateway is not signed in");
    EXPECT_EQ(read_file(settings), "[]");
}

TEST_F(FxInvoke, SlashCommandsAreTheSkillsOnDisk)
{
    write_file(repo / ".claude" / "skills" / "deploy" / "SKILL.md", "---\ndescription: Ships it. Carefully.\n---\n");
    write_file(home->path() / ".fx" / "skills" / "deploy" / "SKILL.md", "---\ndescription: Home's deploy.\n---\n");
    write_file(home->path() / ".fx" / "skills" / "audit" / "SKILL.md", "---\ndescription: \"Checks.\"\n---\n");
    auto r = invoke({ request("list_slash_commands", { { "cwd", repo.string() }, { "harness", "fx" } }) });
    // The repository's skills come before the home's, and its deploy hides the one of the same
    // name there. Descriptions are cut to their first sentence, "Ships it. Carefully." to "Ships
    // it.", and lose their YAML quotes.
    EXPECT_EQ(reply(r)["ok"], J::array({ { { "name", "deploy" }, { "description", "Ships it." }, { "argumentHint", "" }, { "aliases", J::array() } },
                                  { { "name", "audit" }, { "description", "Checks." }, { "argumentHint", "" }, { "aliases", J::array() } } }));
}
