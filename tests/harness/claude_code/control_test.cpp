/*
 * Pins the JSON sent to Claude Code over its control protocol and the choices a person sees before
 * an answer goes out. Raw lines are parsed into requests, each request becomes a pending record
 * with options or questions, and the chosen option or typed answers are turned back into a
 * control_response. The pending record has to exist first, because the response takes its tool use
 * id, input and suggested rules from it. Expected text is compared byte for byte, so key order
 * counts: outgoing control lines keep declaration order, while user lines and responses have their
 * keys sorted.
 */
#include "harness/claude_code/control.h"
#include "harness/claude_code/permissions.h"

#include "base/ids.h"

#include <gtest/gtest.h>

using namespace tolk;
namespace p = tolk::harness::claude_code::parser;
namespace c = tolk::harness::claude_code::control;
namespace perm = tolk::harness::claude_code::permissions;

namespace {

// Splices the suggestions in as raw JSON, so callers pass the text of an array. The input lists z
// before a on purpose: an answer that echoes it shows a first, which proves the keys were sorted
// on the way out.
p::PermissionRequest request(std::string suggestions, bool suppress = false)
{
    auto line = R"({"type":"control_request","request_id":"r","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"z":1,"a":2},"tool_use_id":"tu","suppress_always_allow_rule":)"
        + std::string(suppress ? "true" : "false") + R"(,"permission_suggestions":)" + suggestions + "}}";
    auto parsed = MUST(p::parse_line(line)); // every line here is well formed
    // std::get throws if the line parsed as another kind of request, so a wrong subtype ends the
    // test here instead of giving misleading results later.
    return std::get<p::PermissionRequest>(std::get<p::line::ControlRequest>(parsed).request);
}

// Flattens each option to "id|label", so one vector comparison covers number, order, ids and
// wording, and a failure prints them all.
std::vector<std::string> ids_and_labels(std::vector<PermissionOption> const& options)
{
    std::vector<std::string> out;
    for (auto const& o : options)
        out.push_back(o.id + "|" + o.label);
    return out;
}

// A single suggestion without the array brackets, so tests can join it with others. It holds two
// rules, one for a whole tool and one with content, because the label and the answer treat them
// differently: the label names Bash alone, the answer carries both.
constexpr char const* RULES = R"({"type":"addRules","rules":[{"toolName":"Bash"},{"toolName":"Read","ruleContent":"x"}],"behavior":"allow","destination":"session"})";

} // namespace

TEST(ClaudeControl, ControlLinesKeepDeclarationOrder)
{
    auto a = c::ControlLine::make(c::StopTask { .task_id = "t1" });
    auto b = c::ControlLine::make(c::Interrupt {});
    // The request id is what ties a later response to its line, so two lines made in a row must
    // not share one.
    EXPECT_NE(a.request_id, b.request_id);
    EXPECT_TRUE(is_uuid_text(a.request_id));
    EXPECT_EQ(a.request_id.size(), 36u);
    // In a UUID's text, 8 hex digits, a dash, 4 digits and another dash fill indexes 0 to 13, so
    // index 14 is the version digit.
    EXPECT_EQ(a.request_id[14], '7');
    // The id is random, so it is spliced into the expected text. A sorted dump would put "request"
    // before "type" and fail here.
    EXPECT_EQ(a.text(), R"({"type":"control_request","request_id":")" + a.request_id + R"(","request":{"subtype":"stop_task","task_id":"t1"}})");
    EXPECT_EQ(b.text(), R"({"type":"control_request","request_id":")" + b.request_id + R"(","request":{"subtype":"interrupt"}})");
    auto f = c::ControlLine::make(c::ApplyFlagSettings { .settings = { .fastMode = true } });
    EXPECT_NE(f.text().find(R"("request":{"subtype":"apply_flag_settings","settings":{"fastMode":true}})"), std::string::npos);
    // A false setting is written out, not dropped as if it were unset. The argument form is the
    // bare settings object, without the request around it.
    EXPECT_EQ(c::FlagSettings { .fastMode = false }.as_arg(), R"({"fastMode":false})");
}

TEST(ClaudeControl, UserLines)
{
    // Without images the content is a plain string, not an array of blocks, and non-ASCII text
    // stays as UTF-8 instead of becoming escapes.
    EXPECT_EQ(c::user_line("héllo", {}).dump(), R"({"message":{"content":"héllo","role":"user"},"parent_tool_use_id":null,"type":"user"})");
    // Empty text beside an image adds no text block; the array holds the image alone.
    EXPECT_EQ(c::user_line("", { { "image/png", "AAA" } }).dump(),
        R"({"message":{"content":[{"source":{"data":"AAA","media_type":"image/png","type":"base64"},"type":"image"}],"role":"user"},"parent_tool_use_id":null,"type":"user"})");
    // Comparing find with 0 pins the start of the line, so the text block must come before the
    // image block.
    EXPECT_EQ(c::user_line("t", { { "image/png", "AAA" } }).dump().find(R"({"message":{"content":[{"text":"t","type":"text"},{"source")"), 0u);
}

// The control protocol has no "manual": the command line's word for it is "default" there.
TEST(ClaudeControl, PermissionModesAsTheSdkNamesThem)
{
    std::vector<std::pair<ApprovalPolicy, std::string_view>> const modes = { { ApprovalPolicy::Plan, "plan" },
        { ApprovalPolicy::Manual, "default" }, { ApprovalPolicy::Auto, "auto" }, { ApprovalPolicy::DontAsk, "dontAsk" },
        { ApprovalPolicy::BypassPermissions, "bypassPermissions" } };
    for (auto const& [mode, word] : modes)
        EXPECT_EQ(c::sdk_mode(mode), word) << wire_name(mode);
}

// "Allow once" comes first, "Deny" last, and the usable suggestions between them. The number in a
// suggestion's id is its index in the request's array, not its place among the options shown: when
// index 0 is left out, the next one is still suggestion_1, so the id keeps pointing at the right
// entry.
TEST(ClaudePermissions, OptionsFromSuggestions)
{
    struct Case {
        char const* name;
        std::string suggestions;
        bool suppress;
        std::vector<std::string> options;
    };
    // A suggestion yields no option when it removes rules, when its list is empty, or when it adds
    // rules and the suppress flag is set; the flag leaves directories alone. Labels name the first
    // entry only, so "/a" stands for "/a" and "/b". The behavior word is matched with its case:
    // "Allow" is not "allow" and gets the deny label.
    Case const cases[] = {
        { "none", "[]", false, { "once|Allow once", "deny|Deny" } },
        { "rules then mode", std::string("[") + RULES + R"(,{"type":"setMode","mode":"acceptEdits","destination":"session"}])", false,
            { "once|Allow once", "suggestion_0|Always allow all Bash calls", "suggestion_1|Accept all edits this session", "deny|Deny" } },
        { "suppressed rules keep numbering", std::string("[") + RULES + R"(,{"type":"addDirectories","directories":["/a","/b"],"destination":"session"}])", true,
            { "once|Allow once", "suggestion_1|Always allow in /a", "deny|Deny" } },
        { "remove rules, other mode, deny rule", R"([{"type":"removeRules","rules":[],"behavior":"allow","destination":"s"},{"type":"setMode","mode":"default","destination":"s"},{"type":"addRules","rules":[{"toolName":"X","ruleContent":"rm *"}],"behavior":"Allow","destination":"s"}])", false,
            { "once|Allow once", "suggestion_1|Switch to default mode", "suggestion_2|Always deny rm *", "deny|Deny" } },
        { "empty lists", R"([{"type":"addRules","rules":[],"behavior":"allow","destination":"s"},{"type":"addDirectories","directories":[],"destination":"s"}])", false,
            { "once|Allow once", "deny|Deny" } },
    };
    for (auto const& k : cases) {
        SCOPED_TRACE(k.name);
        auto made = perm::pending_request(request(k.suggestions, k.suppress));
        EXPECT_EQ(ids_and_labels(made.options), k.options);
        // The pending record keeps one entry for each option shown, so whichever id comes back can
        // be looked up.
        EXPECT_EQ(made.request.options.size(), k.options.size());
    }
}

TEST(ClaudePermissions, AnswerLines)
{
    auto made = perm::pending_request(request(std::string("[") + RULES + "]"));
    auto const& pending = made.request;
    // Allowing once echoes the tool's input as updatedInput and adds no updatedPermissions key, so
    // nothing is remembered beyond this call.
    EXPECT_EQ(perm::decision_response("r", pending, pending.options.at("once")).dump(),
        R"({"response":{"request_id":"r","response":{"behavior":"allow","toolUseID":"tu","updatedInput":{"a":2,"z":1}},"subtype":"success"},"type":"control_response"})");
    // A denial sends no input back, only a message that names the tool.
    EXPECT_EQ(perm::decision_response("r", pending, pending.options.at("deny")).dump(),
        R"({"response":{"request_id":"r","response":{"behavior":"deny","message":"The user denied permission to use Bash.","toolUseID":"tu"},"subtype":"success"},"type":"control_response"})");
    // The suggestion goes back whole, with both of its rules, each with its keys sorted.
    EXPECT_EQ(perm::decision_response("r", pending, pending.options.at("suggestion_0")).dump(),
        R"({"response":{"request_id":"r","response":{"behavior":"allow","toolUseID":"tu","updatedInput":{"a":2,"z":1},"updatedPermissions":[{"behavior":"allow","destination":"session","rules":[{"toolName":"Bash"},{"ruleContent":"x","toolName":"Read"}],"type":"addRules"}]},"subtype":"success"},"type":"control_response"})");
    // A whole-tool rule read with "ruleContent": null goes back without the
    // key: Claude Code drops a rule whose content is null.
    auto nulled = perm::pending_request(request(
        R"([{"type":"addRules","rules":[{"toolName":"mcp__loop__echo","ruleContent":null}],"behavior":"allow","destination":"localSettings"}])"));
    // The closing brace straight after the tool name in the searched text is what shows that no
    // ruleContent key follows.
    EXPECT_EQ(perm::decision_response("r", nulled.request, nulled.request.options.at("suggestion_0")).dump().find(
                  R"("rules":[{"toolName":"mcp__loop__echo"}])")
            != std::string::npos,
        true);
    // Even with no answers an empty "answers" object is added to the input, beside the keys
    // already there.
    EXPECT_EQ(perm::answer_response("q", pending, {}).dump(),
        R"({"response":{"request_id":"q","response":{"behavior":"allow","toolUseID":"tu","updatedInput":{"a":2,"answers":{},"z":1}},"subtype":"success"},"type":"control_response"})");
    auto odd = pending;
    odd.input = MUST(json::Json::parse(R"("text")")); // a literal
    // An input that is not an object has no place for an "answers" key, so it goes back unchanged
    // and the answers are left out.
    EXPECT_EQ(perm::answer_response("q", odd, { { "k", "v" } }).dump().find(R"("updatedInput":"text")") != std::string::npos, true);
    auto replaced = pending;
    replaced.input = MUST(json::Json::parse(R"({"answers":{"old":"x"}})")); // a literal
    // An "answers" key already in the input is replaced, not merged: "old" is gone from the
    // result.
    EXPECT_NE(perm::answer_response("q", replaced, { { "k", "v" } }).dump().find(R"("updatedInput":{"answers":{"k":"v"}})"), std::string::npos);
    // The SDK's error answer, not a permission-shaped deny.
    EXPECT_EQ(perm::error_response("x", perm::UNANSWERABLE).dump(),
        R"({"response":{"error":"This client cannot answer that request.","request_id":"x","subtype":"error"},"type":"control_response"})");
}

namespace {

// The body is spliced in after mcp_server_name, so it must be a run of JSON members without braces
// around it.
p::ElicitationRequest elicitation(std::string body)
{
    auto line = R"({"type":"control_request","request_id":"e","request":{"subtype":"elicitation","mcp_server_name":"loop",)" + body + "}}";
    auto parsed = MUST(p::parse_line(line)); // every line here is well formed
    return std::get<p::ElicitationRequest>(std::get<p::line::ControlRequest>(parsed).request);
}

} // namespace

// An MCP server's form as questions, and the answers as its content in the
// schema's types; no answer declines.
TEST(ClaudeElicitation, FormsBecomeQuestionsAndAnswersTheirContent)
{
    // The schema lists name before port while property_order puts port first, so the test can tell
    // which one sets the order. The five properties cover a number, free text, a yes/no, a titled
    // choice and a multiple choice.
    auto asked = perm::pending_elicitation(elicitation(
        R"("message":"Set up","mode":"form","property_order":["port","name","debug","tags","level"],)"
        R"("requested_schema":{"type":"object","properties":{)"
        R"("name":{"type":"string","title":"Name"},"port":{"type":"integer","description":"Where to listen"},)"
        R"("debug":{"type":"boolean","title":"Debug"},"level":{"type":"string","oneOf":[{"const":"lo","title":"Low"},{"const":"hi","title":"High"}]},)"
        R"("tags":{"type":"array","title":"Tags","items":{"enum":["a","b","c"]}}}})"));
    // An assertion, not an expectation, because the lines below index up to question 4.
    ASSERT_EQ(asked.questions.size(), 5u);
    std::vector<std::string> texts;
    for (auto const& q : asked.questions)
        texts.push_back(q.question);
    // The server's order, its message leading the first.
    EXPECT_EQ(texts, (std::vector<std::string> { "Set up\n\nport: Where to listen", "Name", "Debug", "Tags", "level" }));
    EXPECT_TRUE(asked.questions[0].freeText);
    EXPECT_EQ(asked.questions[2].options.size(), 2u);
    EXPECT_FALSE(asked.questions[2].freeText);
    EXPECT_TRUE(asked.questions[3].multiSelect);
    // A oneOf choice shows its title; the const behind it, "hi", appears only in the answer.
    EXPECT_EQ(asked.questions[4].options[1].label, "High");
    auto const& form = std::get<harness::reply::Elicitation>(asked.request.reply);

    struct Case {
        char const* name;
        // Keyed by the full question text, so the key for the port includes the server's message
        // put in front of it.
        std::map<std::string, std::string> answers;
        char const* response;
    };
    // Each answer is turned back by its property's type: "8080" becomes 8080, "No" becomes false,
    // "a, c" is split into two tags, and "High" becomes its const "hi". Properties left unanswered
    // are left out of the content, as the last case shows with port alone.
    std::vector<Case> const CASES = {
        { "nothing answered declines", {}, R"({"action":"decline"})" },
        { "typed values in the schema's types",
            { { texts[0], "8080" }, { texts[1], "web" }, { texts[2], "No" }, { texts[3], "a, c" }, { texts[4], "High" } },
            R"({"action":"accept","content":{"debug":false,"level":"hi","name":"web","port":8080,"tags":["a","c"]}})" },
        { "a number that is not one goes as typed", { { texts[0], "eighty" } }, R"({"action":"accept","content":{"port":"eighty"}})" },
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(perm::elicitation_response("e", form, c.answers).dump(),
            std::string(R"({"response":{"request_id":"e","response":)") + c.response + R"(,"subtype":"success"},"type":"control_response"})");
    }

    // Without a form (a page to open): one Accept/Decline question.
    auto page = perm::pending_elicitation(elicitation(R"("message":"Sign in","mode":"url","url":"https://example.test/auth","elicitation_id":"el1")"));
    ASSERT_EQ(page.questions.size(), 1u);
    EXPECT_EQ(page.questions[0].question, "Sign in\n\nhttps://example.test/auth");
    // An elicitation line has no tool_use_id, so its elicitation_id takes that place in the
    // pending record.
    EXPECT_EQ(page.request.tool_use_id, "el1");
    auto const& url = std::get<harness::reply::Elicitation>(page.request.reply);
    // With no form there are no values to send, so accepting gives an action without a content
    // key.
    EXPECT_EQ(perm::elicitation_response("e", url, { { page.questions[0].question, "Accept" } }).dump(),
        R"({"response":{"request_id":"e","response":{"action":"accept"},"subtype":"success"},"type":"control_response"})");
    EXPECT_EQ(perm::elicitation_response("e", url, { { page.questions[0].question, "Decline" } }).dump(),
        R"({"response":{"request_id":"e","response":{"action":"decline"},"subtype":"success"},"type":"control_response"})");
}
