// fx's MCP servers from its file, its session controls and the effort
// ladders it teaches the picker; and Grok's answers to questions.
#include "harness/acp/servers.h"
#include "harness/fx/mcp.h"
#include "harness/fx/models.h"
#include "harness/fx/session.h"
#include "harness/grok/grok.h"

#include "json/nlohmann.h"
#include "rt/runtime.h"

#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tolk;
using namespace tolk::harness;
using J = nlohmann::json;

namespace {

// Checks how fx's MCP file becomes the server list a session gets, how an fx session stores
// reported and requested controls, which effort ladders models show, how a settings file is
// rewritten, and how Grok refuses an effort. MCP tests go from file text through read_config to
// to_acp; servers_of joins the two steps and throws when the text is refused, so tests of refusal
// call read_config themselves. Control tests drive one session step by step, each step resting on
// what the last left. Learned ladders are shared by the whole process, so their test clears them
// before and after use.
std::vector<J> servers_of(J file, fx::mcp::Env env = {}, std::map<std::string, std::string> auth = {})
{
    auto config = fx::mcp::read_config(file.dump());
    // An empty list is what several cases expect, so an unreadable file must throw here; returned
    // as an empty list, it would pass as a server rightly left out.
    if (!config)
        throw std::runtime_error("unreadable file");
    std::vector<J> out;
    for (auto const& s : fx::mcp::to_acp(*config, env, auth))
        out.push_back(s.get());
    return out;
}

// The order is kept, so comparing the names also checks the order of the servers.
std::vector<std::string> names(std::vector<J> const& servers)
{
    std::vector<std::string> out;
    for (auto const& s : servers)
        out.push_back(s["name"]);
    return out;
}

// An fx session whose client writes into a pipe nobody reads.
std::shared_ptr<fx::FxSession> session()
{
    rt::init_process();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    ::close(fds[0]);
    // The writer gets the pipe's write end, which this function does not close; it closes the read
    // end alone.
    rpc::RpcClient client { rt::proc::PipeWriter(fds[1]) };
    return std::make_shared<fx::FxSession>(client, "fx-1", std::make_shared<std::atomic<bool>>(true));
}

// Takes its base by value, so one http entry can serve several cases. The update replaces whole
// top-level keys and does not merge nested objects.
J with(J base, J const& extra)
{
    base.update(extra);
    return base;
}

// ConfigOptions::of expects the whole result object, so the bare list is put under its
// configOptions key first.
acp::ConfigOptions options(J list) { return acp::ConfigOptions::of(json::Json(J { { "configOptions", std::move(list) } })); }

} // namespace

TEST(FxMcp, WhichServersGoAndHow)
{
    // The env map stands for the environment that header variables are looked up in, and auth maps
    // a server's name to the state fx reports for it. The passed names are in the order expected.
    struct Case {
        char const* name;
        J file;
        fx::mcp::Env env;
        std::map<std::string, std::string> auth;
        std::vector<std::string> passed;
    };
    J http = { { "type", "http" }, { "url", "https://h/mcp" } };
    // A command server needs neither a header nor a state. An http server goes with a static
    // header, or with the state "none": of h (none) and i (oauth), neither having a header, just h
    // passes. The type is compared by case, so "STDIO" is not taken for stdio even with a command
    // beside it.
    Case const cases[] = {
        { "no mcp key", J::object(), {}, {}, {} },
        { "commands only, in name order", { { "mcp", { { "b", { { "command", "b" } } }, { "a", { { "command", "a" } } } } } }, {}, {}, { "a", "b" } },
        { "a url without type or command", { { "mcp", { { "u", { { "url", "https://u" } } } } } }, {}, {}, {} },
        { "stdio without command, STDIO in capitals",
            { { "mcp", { { "s", { { "type", "stdio" } } }, { "c", { { "type", "STDIO" }, { "command", "c" } } } } } }, {}, {}, {} },
        { "a static header goes whatever fx says", { { "mcp", { { "h", with(http, { { "headers", { { "X", "1" } } } }) } } } }, {}, {}, { "h" } },
        { "no header: only when fx reports none", { { "mcp", { { "h", http }, { "i", http } } } }, {}, { { "h", "none" }, { "i", "oauth" } }, { "h" } },
        { "a header variable found nowhere", { { "mcp", { { "h", with(http, { { "header_env", { { "X", "NOPE" } } } }) } } } }, {}, {}, {} },
        { "disabled", { { "mcp", { { "a", { { "command", "a" }, { "enabled", false } } } } } }, {}, {}, {} },
        { "args as text spoils only its entry", { { "mcp", { { "a", { { "command", "a" }, { "args", "-x" } } }, { "b", { { "command", "b" } } } } } },
            {}, {}, { "b" } },
    };
    for (auto const& c : cases) {
        // The trace adds the case's name to a failure message, since the line number alone is the
        // same for the whole table.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(names(servers_of(c.file, c.env, c.auth)), c.passed);
    }
    // Raw text is needed here, because a JSON object in memory cannot hold one key twice. Both
    // faults refuse the whole file, whereas args of the wrong type cost just their own entry.
    EXPECT_FALSE(fx::mcp::read_config(R"({"mcp":{},"mcp":{}})"));
    EXPECT_FALSE(fx::mcp::read_config(R"({"mcp":[]})"));

    auto stdio = servers_of({ { "mcp", { { "a", { { "command", "run" }, { "env", { { "Z", "1" }, { "A", "2" } } } } } } } });
    // The whole object is compared, so a stray key such as a type would fail. Missing args become
    // an empty list, and env turns from an object into name and value pairs sorted by name: A
    // before Z.
    EXPECT_EQ(stdio[0], J({ { "args", J::array() }, { "command", "run" },
                            { "env", J::array({ { { "name", "A" }, { "value", "2" } }, { { "name", "Z" }, { "value", "1" } } }) }, { "name", "a" } }));
    // TOK is set but empty, which counts as found: the header becomes "Bearer " with nothing after
    // it. It replaces "Authorization", spelled exactly so, while the lowercase header stays beside
    // it with its own value.
    auto bearer = servers_of({ { "mcp", { { "h", with(http, { { "headers", { { "Authorization", "old" }, { "authorization", "low" } } },
                                                     { "bearer_token_env", "TOK" } }) } } } },
        { { "TOK", "" } });
    EXPECT_EQ(bearer[0]["headers"], J::array({ { { "name", "Authorization" }, { "value", "Bearer " } },
                                        { { "name", "authorization" }, { "value", "low" } } }));
}

TEST(FxMcp, VariablesAndAuthStates)
{
    // TOK counts though its server is disabled, and A_VAR and B_VAR count though theirs has
    // neither type nor url. NOT_LOOKED_UP is the name of a variable to set for a command, not one
    // to read, so it stays out.
    auto config = fx::mcp::read_config(R"({"mcp":{"b":{"type":"http","bearer_token_env":"TOK","enabled":false},
        "a":{"header_env":{"Y":"B_VAR","X":"A_VAR"}},"c":{"command":"c","env":{"NOT_LOOKED_UP":"1"}}}})");
    ASSERT_TRUE(config);
    EXPECT_EQ(fx::mcp::referenced_env(*config), (std::set<std::string> { "A_VAR", "B_VAR", "TOK" }));

    struct Case {
        char const* name;
        bool ok;
    };
    // A name starts with a letter or underscore and may go on with digits, so "_1" passes and
    // "1KEY" does not. The last name ends in the two UTF-8 bytes of an accented letter, which are
    // refused.
    Case const names[] = { { "API_KEY", true }, { "_1", true }, { "", false }, { "1KEY", false }, { "MY-KEY", false },
        { "MY KEY", false }, { "CL\xc3\x89", false } };
    for (auto const& c : names) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fx::mcp::is_env_name(c.name), c.ok);
    }
    // A line needs both a source= and an auth= field to count: "skip" lacks the first and "quiet"
    // the second. An empty auth= is kept as an empty state, and the stray x before it does no
    // harm. The later docs line wins, so bearer replaces none.
    auto states = fx::mcp::parse_auth_states("docs source=user auth=none\r\n"
                                             "skip nosource auth=oauth\n"
                                             "empty source= x auth=\n"
                                             "quiet source=user\n"
                                             "docs source=project auth=bearer\n");
    EXPECT_EQ(states, (std::map<std::string, std::string> { { "docs", "bearer" }, { "empty", "" } }));
}

// Regression: only a whole value was masked, so a token quoted without its
// "Bearer " or inside a JSON string of the error reached stderr.
TEST(FxMcp, ErrorsQuotedOnStderrHideEverySecretValue)
{
    // The secrets hold a double quote and an accented letter on purpose: both can look different
    // once written inside a JSON string, so masking the raw value alone would miss them.
    std::vector<json::Json> servers = { json::Json(J {
        { "name", "github" },
        { "headers", J::array({ { { "name", "Authorization" }, { "value", "Bearer ghp_tok/en\"42" } } }) },
        { "env", J::array({ { { "name", "API_KEY" }, { "value", "k\u00e9y-s3cret" } }, { { "name", "DEBUG" }, { "value", "1" } } }) },
    }) };
    struct Case {
        char const* name;
        std::string text;
        std::string expect;
    };
    // A full header value gives one mark, with no "Bearer " left in front of it. In the JSON case
    // the marks sit inside the surrounding quotes, so the text keeps its shape. The value "1" is
    // left alone, because masking something that short would blot out unrelated digits.
    Case const cases[] = {
        { "whole header value", "sent Bearer ghp_tok/en\"42 twice: Bearer ghp_tok/en\"42", "sent [redacted] twice: [redacted]" },
        { "token alone", "bad token ghp_tok/en\"42.", "bad token [redacted]." },
        { "JSON-escaped", R"({"authorization":"Bearer ghp_tok/en\"42","token":"ghp_tok/en\"42"})",
            R"({"authorization":"[redacted]","token":"[redacted]"})" },
        { "env value, raw and as \\u escapes", "k\u00e9y-s3cret or k\\u00e9y-s3cret", "[redacted] or [redacted]" },
        { "short values stay", "DEBUG=1", "DEBUG=1" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(acp::redacted(c.text, servers), c.expect);
    }
}

TEST(FxControls, OptionsFxReportsAndRefusals)
{
    auto fx = session();
    // With no options reported the efforts stay unset, meaning nothing is known. That differs from
    // the empty list further down, which means the model takes no effort.
    fx::note_config(*fx, options(J::array()), std::nullopt);
    EXPECT_EQ(fx->efforts(), std::nullopt);

    // Each entry pairs the model's name with whether a reading came along, which is enough to tell
    // "no ladder" from a ladder.
    std::vector<std::pair<std::string, bool>> readings;
    auto sink = [&](std::string const& model, std::optional<fx::LadderReading> reading) { readings.emplace_back(model, reading.has_value()); };
    // A model option without an effort option beside it does count as news: the efforts become an
    // empty list, and the sink is called once for that model, without a reading.
    fx::note_config(*fx, options(J::array({ { { "id", "provider" }, { "currentValue", "grok" } }, { { "id", "model" }, { "currentValue", "unknown" } } })),
        std::nullopt, sink);
    EXPECT_EQ(fx->efforts(), std::vector<Effort> {});
    EXPECT_EQ(fx->provider(), "grok");
    // The session keeps the reported text as it came, while landed_model turns "unknown" into an
    // empty name.
    EXPECT_EQ(fx->landed(), "unknown");
    EXPECT_EQ(fx::landed_model(*fx), "");
    EXPECT_EQ(readings, (std::vector<std::pair<std::string, bool>> { { "unknown", false } }));
    EXPECT_EQ(fx::effort_refusal(*fx, Effort::High),
        "This model takes no reasoning effort, so high was not applied and the effort is unchanged.");

    // This report holds just an effort option and replaces the empty list, so the refusal now
    // names the choices, low and high, in place of saying that there are none.
    fx::note_config(*fx, options(J::array({ { { "id", "effort" }, { "options", J::array({ { { "value", "low" } }, { { "value", "high" } } }) } } })),
        std::nullopt);
    EXPECT_EQ(fx::effort_refusal(*fx, Effort::Max), "This model does not take max \u2014 it offers low, high. The effort is unchanged.");

    std::vector<json::Json> servers = { json::Json(J { { "name", "docs" } }), json::Json(J { { "name", "github" } }) };
    // The server is found by its name in single quotes, and the answer is its index in the list:
    // github is 1. The same name without quotes matches nothing.
    EXPECT_EQ(fx::refused_server(servers, "MCP server 'github' failed"), 1u);
    EXPECT_EQ(fx::refused_server(servers, "MCP server github failed"), std::nullopt);

    fx->record_applied({ .model_id = "m", .permission_mode = ApprovalPolicy::Auto });
    // Records add up until they are taken: this one sets the effort and leaves the model and
    // permission mode of the record before it.
    fx->record_applied({ .effort = Effort::Low });
    auto applied = fx->take_applied();
    ASSERT_TRUE(applied);
    EXPECT_EQ(applied->model_id, "m");
    EXPECT_EQ(applied->permission_mode, ApprovalPolicy::Auto);
    EXPECT_EQ(applied->effort, Effort::Low);
    // Taking empties the record, so the same change cannot be reported twice.
    EXPECT_FALSE(fx->take_applied());

    fx->defer_controls(std::nullopt, ApprovalPolicy::Plan, Effort::High);
    // Deferred controls replace each other whole, unlike applied ones: this call names no effort,
    // so the High deferred just before is gone.
    fx->defer_controls(std::nullopt, ApprovalPolicy::Auto, std::nullopt);
    auto deferred = fx->take_deferred();
    ASSERT_TRUE(deferred);
    EXPECT_EQ(deferred->permission_mode, ApprovalPolicy::Auto);
    EXPECT_EQ(deferred->effort, std::nullopt);
}

TEST(FxControls, TheFirstPromptCarriesThePreamble)
{
    // The user's words come first, and the rules follow after a blank line inside their own tags.
    EXPECT_EQ(fx::with_preamble("fix it", "RULES"), "fix it\n\n<tolk_system_prompt>\nRULES\n</tolk_system_prompt>");
}

TEST(FxModels, LaddersAndFastVariants)
{
    // Ladders outlive a test within the process, so whatever an earlier one taught must go before
    // the first learn is expected to report a change.
    fx::models::forget_ladders();
    EXPECT_TRUE(fx::models::learn_ladder("m", fx::LadderReading { .model_rungs = { Effort::High, Effort::Low } }));
    // The result tells whether anything changed, so the same reading a second time gives false.
    EXPECT_FALSE(fx::models::learn_ladder("m", fx::LadderReading { .model_rungs = { Effort::High, Effort::Low } }));
    auto learned = fx::models::with_learned_ladders(fx::models::ids_to_models({ "m", "n" }, "grok"));
    // The rungs were given as High, Low and come back in ascending order. The model n was never
    // learned and keeps the four rungs that grok models start with.
    EXPECT_EQ(learned[0].efforts, (std::vector<Effort> { Effort::Low, Effort::High }));
    EXPECT_EQ(learned[1].efforts, (std::vector<Effort> { Effort::Low, Effort::Medium, Effort::High, Effort::Xhigh }));

    fx::models::forget_ladders();
    ASSERT_TRUE(fx::models::learn_ladder("m", fx::LadderReading { .model_rungs = { Effort::Low, Effort::Medium } }));
    // A second reading joins the first, within all_rungs. Low and Medium were known and High is
    // new; Medium drops out because all_rungs lacks it, and Max stays out because it is no rung of
    // the model. Low and High remain.
    EXPECT_TRUE(fx::models::learn_ladder("m",
        fx::LadderReading { .model_rungs = { Effort::High }, .all_rungs = { Effort::Low, Effort::High, Effort::Max } }));
    EXPECT_EQ(fx::models::with_learned_ladders(fx::models::ids_to_models({ "m" }, "gateway"))[0].efforts,
        (std::vector<Effort> { Effort::Low, Effort::High }));
    // No reading is a lesson too: the model takes no effort, so its ladder becomes empty, which
    // counts as a change.
    EXPECT_TRUE(fx::models::learn_ladder("m", std::nullopt));
    EXPECT_EQ(fx::models::with_learned_ladders(fx::models::ids_to_models({ "m" }, "gateway"))[0].efforts, std::vector<Effort> {});
    fx::models::forget_ladders();

    // On the gateway a model is fast because its "-fast" twin is in the same list. The twin is
    // hidden and is not fast itself; without it, as in the list of just "a", the flag is off.
    auto gateway = fx::models::ids_to_models({ "a", "a-fast" }, "gateway");
    EXPECT_TRUE(gateway[0].supportsFast);
    EXPECT_FALSE(gateway[1].supportsFast);
    EXPECT_FALSE(fx::models::visible(gateway[1]));
    EXPECT_FALSE(fx::models::ids_to_models({ "a" }, "gateway")[0].supportsFast);
    // A codex model supports fast without any twin in the list.
    auto codex = fx::models::ids_to_models({ "a" }, "codex")[0];
    EXPECT_TRUE(codex.supportsFast);
    EXPECT_EQ(codex.efforts.size(), 6u);
    auto unknown = fx::models::ids_to_models({ "unknown" }, "grok")[0];
    // The placeholder name gives an empty id, while the label and the argument keep the text.
    EXPECT_EQ(unknown.id.text, "");
    EXPECT_EQ(unknown.label, "unknown");
    EXPECT_EQ(unknown.arg, "unknown");
    // The gateway's display name maps to its short key when spelled exactly so; other names are
    // just lowercased.
    EXPECT_EQ(fx::models::provider_key("Vercel AI Gateway"), "gateway");
    EXPECT_EQ(fx::models::provider_key("vercel ai gateway"), "vercel ai gateway");
    EXPECT_EQ(fx::models::provider_key("Acme Cloud"), "acme cloud");
}

// 2026-12: the first fx session made a 0600 file of provider keys 0644, and
// a folder in the file's place was reported as "replacing fx settings:
// Success (os error 0)".
TEST(FxSettings, AWriteKeepsTheFilesModeAndKeysAndSaysWhyItCannot)
{
    // The array must be writable, because mkdtemp puts the folder's real name in place of the X's.
    char tmpl[] = "/tmp/tolk-fx-settings-XXXXXX";
    std::filesystem::path dir = ::mkdtemp(tmpl);
    // The .fx folder does not exist yet, so the first write has to create it.
    auto file = dir / ".fx" / "settings.json";
    auto mode_of = [&] {
        struct stat st {};
        ::stat(file.c_str(), &st);
        // The mask drops the file type bits and keeps the permission bits together with setuid,
        // setgid and sticky.
        return st.st_mode & 07777;
    };
    auto plant = [&](std::string const& text, mode_t mode) {
        std::filesystem::create_directories(file.parent_path());
        // The mode given to open is cut by the creation mask and ignored for a file that exists,
        // so fchmod sets the wanted one afterwards. A failed ASSERT in here leaves just the
        // lambda, not the test.
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::fchmod(fd, mode);
        ::close(fd);
    };
    auto set = [&] { return fx::models::write_setting(file, "fast_mode", json::Json(J(true))); };
    auto read = [&] { return J::parse(std::ifstream(file)); };

    // New: the owner's alone, whatever the creation mask allows.
    ASSERT_TRUE(set());
    EXPECT_EQ(mode_of(), 0600u);
    EXPECT_EQ(read(), J({ { "fast_mode", true } }));
    for (mode_t mode : { 0600, 0640, 0604 }) {
        // The trace prints the mode in decimal: 0600 shows as 384, 0640 as 416 and 0604 as 388.
        SCOPED_TRACE(mode);
        plant(R"({"provider":"grok","grok_api_key":"k-1"})", mode);
        ASSERT_TRUE(set());
        EXPECT_EQ(mode_of(), mode);
        // Setting one key must leave the others as they were, the provider's key among them.
        EXPECT_EQ(read(), J({ { "provider", "grok" }, { "grok_api_key", "k-1" }, { "fast_mode", true } }));
    }

    struct Case {
        char const* name;
        std::function<void()> make;
        std::string chain;
    };
    // The cases run in this order on one path. The first leaves a folder there, so the second has
    // to clear it with remove_all before it can plant a file. Its text, {"provider":, is 12
    // characters long, hence column 12.
    Case const cases[] = {
        { "a folder", [&] { std::filesystem::remove(file); std::filesystem::create_directories(file); },
            "reading fx settings: Is a directory (os error 21)" },
        { "not JSON", [&] { std::filesystem::remove_all(file); plant("{\"provider\":", 0600); },
            "parsing fx settings: EOF while parsing a value at line 1 column 12" },
        { "not an object", [&] { plant("[]", 0600); }, "fx settings is not an object" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        auto written = set();
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().chain(), c.chain);
    }
    std::filesystem::remove_all(dir);
}

// A dotfiles link in the settings file's place stays a link: the write goes
// to its target (through a chain of relative links too), beside which the
// temporary is made, and the target keeps its mode.
TEST(FxSettings, AWriteGoesThroughALinkToItsTarget)
{
    char tmpl[] = "/tmp/tolk-fx-link-XXXXXX";
    std::filesystem::path dir = ::mkdtemp(tmpl);
    auto file = dir / ".fx" / "settings.json";
    auto target = dir / "dotfiles" / "fx" / "settings.json";
    std::filesystem::create_directories(file.parent_path());
    std::filesystem::create_directories(target.parent_path());
    // The stream is a temporary that closes at the end of this statement, so the text is on file
    // before the write under test.
    std::ofstream(target) << R"({"provider":"grok"})";
    ::chmod(target.c_str(), 0640);
    std::filesystem::create_symlink("../dotfiles/fx/middle.json", file);
    // A relative link counts from its own folder. Read from .fx, "settings.json" would lead back
    // to the first link and go round in circles; read from dotfiles/fx, it is the real file.
    std::filesystem::create_symlink("settings.json", target.parent_path() / "middle.json");

    ASSERT_TRUE(fx::models::write_setting(file, "provider", json::Json(J("codex"))));
    // Renaming a new file onto the link itself would replace the link and leave the target with
    // its old text, so both links and the target are checked.
    EXPECT_TRUE(std::filesystem::is_symlink(file));
    EXPECT_TRUE(std::filesystem::is_symlink(target.parent_path() / "middle.json"));
    EXPECT_EQ(J::parse(std::ifstream(target)), J({ { "provider", "codex" } }));
    struct stat st {};
    ::stat(target.c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // No temporary left beside the link or the target.
    for (auto const& d : { file.parent_path(), target.parent_path() })
        for (auto const& e : std::filesystem::directory_iterator(d))
            EXPECT_EQ(e.path().filename().native().find(".tolk."), std::string::npos) << e.path();
    std::filesystem::remove_all(dir);
}

TEST(GrokAnswers, QuestionsAndModels)
{
    EXPECT_EQ(grok::question_answer({ { "b", "2" }, { "a", "1" } }).get(),
        J({ { "answers", { { "a", "1" }, { "b", "2" } } }, { "outcome", "accepted" } }));
    // No answers at all means that the interview is skipped, and the answers key is then left out
    // altogether.
    EXPECT_EQ(grok::question_answer({}).get(), J({ { "outcome", "skip_interview" } }));
    // The third entry has no modelId and is dropped, so two models remain.
    auto models = grok::models::from_state(json::Json(J { { "models", { { "availableModels",
        J::array({ { { "modelId", "g-build" } }, { { "modelId", "g-build-fast" } }, { { "name", "no id" } } }) } } } }));
    ASSERT_EQ(models.size(), 2u);
    EXPECT_TRUE(models[0].supportsFast);
    // Fast is chosen through the model argument: the twin's id is sent when fast is on, the plain
    // id when it is off.
    EXPECT_EQ(grok::model_arg(models[0], true), "g-build-fast");
    EXPECT_EQ(grok::model_arg(models[0], false), "g-build");
    EXPECT_FALSE(grok::models::in_picker(models[1]));
}

// 2026-12: Grok's effort switch sent config id "effort" and never refused
// an effort the model lacks.
TEST(GrokEffort, AnEffortTheModelLacksSendsNothing)
{
    rt::init_process();
    int fds[2];
    // Without O_NONBLOCK the read that checks for silence would wait forever on the empty pipe;
    // with it, the read fails with EAGAIN. The read end stays open, so a message sent by mistake
    // would be seen.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    auto session = std::make_shared<grok::GrokSession>(rpc::RpcClient { rt::proc::PipeWriter(fds[1]) }, "grok-1");
    // The efforts offered are the ones its effort option advertises.
    auto state = J::parse(R"({"models":{"availableModels":[{"modelId":"grok-4.6","name":"Grok 4.6"}]},
        "configOptions":[{"id":"reasoning_effort","category":"thought_level",
            "options":[{"value":"low"},{"value":"medium"},{"value":"high"}]}]})");
    // The session has to see the opening state before set_effort, which checks against the options
    // noted here.
    session->note_opening(json::Json(state));
    auto model = grok::models::from_state(json::Json(state))[0];

    auto refused = rt::block_on(grok::set_effort(session, Effort::Max, model));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "Grok 4.6 does not take max \u2014 it offers low, medium, high. The effort is unchanged.");
    char byte;
    EXPECT_EQ(::read(fds[0], &byte, 1), -1) << "nothing is written";
    EXPECT_EQ(errno, EAGAIN);

    EXPECT_EQ(grok::effort_refusal(model, Effort::High), std::nullopt);
    // This check looks at the model's list alone, so an empty one refuses nothing. What the
    // session noted is weighed in set_effort.
    model.efforts.clear();
    EXPECT_EQ(grok::effort_refusal(model, Effort::Max), std::nullopt) << "a model without a list is asked unchecked";
    ::close(fds[0]);
}

// 2026-12: an agent whose configOptions hold no effort option was still sent
// the fixed id "reasoning_effort", and answered only "Internal error (code
// -32603)". Only the option the agent advertises, and its choices, are
// offered and sent.
TEST(GrokEffort, OnlyTheAdvertisedOptionIsOfferedAndSent)
{
    rt::init_process();
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    auto session = std::make_shared<grok::GrokSession>(rpc::RpcClient { rt::proc::PipeWriter(fds[1]) }, "grok-1");
    J models = { { "availableModels", J::array({ { { "modelId", "default" }, { "name", "Default" } } }) } };
    // As claude-agent-acp answers: a mode and a model option, no effort.
    J plain = { { "models", models }, { "configOptions", J::array({ { { "id", "mode" }, { "category", "mode" } },
                                                           { { "id", "model" }, { "category", "model" } } }) } };
    session->note_opening(json::Json(plain));
    auto model = grok::models::from_state(json::Json(plain))[0];
    EXPECT_TRUE(model.efforts.empty()) << "no effort is offered";
    // With no effort option noted, the refusal speaks of the agent, not of the model.
    auto refused = rt::block_on(grok::set_effort(session, Effort::High, model));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "This agent offers no reasoning effort, so high was not applied and the effort is unchanged.");
    char byte;
    EXPECT_EQ(::read(fds[0], &byte, 1), -1) << "nothing is written";
    EXPECT_EQ(errno, EAGAIN);

    // The option's id is "thought", so it can be told for an effort option by its category alone.
    J advertised = { { "models", models }, { "configOptions",
        J::parse(R"([{"id":"thought","category":"thought_level","options":[{"value":"low"},{"value":"high"}]}])") } };
    session->note_opening(json::Json(advertised));
    model = grok::models::from_state(json::Json(advertised))[0];
    EXPECT_EQ(model.efforts, (std::vector<Effort> { Effort::Low, Effort::High }));
    // With the model's own list emptied, the refusal of medium has to come from the options the
    // session noted, low and high.
    model.efforts.clear();
    auto medium = rt::block_on(grok::set_effort(session, Effort::Medium, model));
    ASSERT_FALSE(medium);
    EXPECT_EQ(medium.error().text(), "Default does not take medium \u2014 it offers low, high. The effort is unchanged.");
    EXPECT_EQ(::read(fds[0], &byte, 1), -1) << "nothing is written";
    ::close(fds[0]);
}
