#include "harness/claude_code/control.h"
#include "harness/claude_code/permissions.h"

#include "base/ids.h"

#include <gtest/gtest.h>

using namespace tolk;
namespace p = tolk::harness::claude_code::parser;
namespace c = tolk::harness::claude_code::control;
namespace perm = tolk::harness::claude_code::permissions;

namespace {

p::PermissionRequest request(std::string suggestions, bool suppress = false)
{
    auto line = R"({"type":"control_request","request_id":"r","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"z":1,"a":2},"tool_use_id":"tu","suppress_always_allow_rule":)"
        + std::string(suppress ? "true" : "false") + R"(,"permission_suggestions":)" + suggestions + "}}";
    auto parsed = MUST(p::parse_line(line)); // every line here is well formed
    return std::get<p::PermissionRequest>(std::get<p::line::ControlRequest>(parsed).request);
}

std::vector<std::string> ids_and_labels(std::vector<PermissionOption> const& options)
{
    std::vector<std::string> out;
    for (auto const& o : options)
        out.push_back(o.id + "|" + o.label);
    return out;
}

constexpr char const* RULES = R"({"type":"addRules","rules":[{"toolName":"Bash"},{"toolName":"Read","ruleContent":"x"}],"behavior":"allow","destination":"session"})";

} // namespace

TEST(ClaudeControl, ControlLinesKeepDeclarationOrder)
{
    auto a = c::ControlLine::make(c::StopTask { .task_id = "t1" });
    auto b = c::ControlLine::make(c::Interrupt {});
    EXPECT_NE(a.request_id, b.request_id);
    EXPECT_TRUE(is_uuid_text(a.request_id));
    EXPECT_EQ(a.request_id.size(), 36u);
    EXPECT_EQ(a.request_id[14], '7');
    EXPECT_EQ(a.text(), R"({"type":"control_request","request_id":")" + a.request_id + R"(","request":{"subtype":"stop_task","task_id":"t1"}})");
    EXPECT_EQ(b.text(), R"({"type":"control_request","request_id":")" + b.request_id + R"(","request":{"subtype":"interrupt"}})");
    auto f = c::ControlLine::make(c::ApplyFlagSettings { .settings = { .fastMode = true } });
    EXPECT_NE(f.text().find(R"("request":{"subtype":"apply_flag_settings","settings":{"fastMode":true}})"), std::string::npos);
    EXPECT_EQ(c::FlagSettings { .fastMode = false }.as_arg(), R"({"fastMode":false})");
}

TEST(ClaudeControl, UserLines)
{
    EXPECT_EQ(c::user_line("héllo", {}).dump(), R"({"message":{"content":"héllo","role":"user"},"type":"user"})");
    EXPECT_EQ(c::user_line("", { { "image/png", "AAA" } }).dump(),
        R"({"message":{"content":[{"source":{"data":"AAA","media_type":"image/png","type":"base64"},"type":"image"}],"role":"user"},"type":"user"})");
    EXPECT_EQ(c::user_line("t", { { "image/png", "AAA" } }).dump().find(R"({"message":{"content":[{"text":"t","type":"text"},{"source")"), 0u);
}

TEST(ClaudePermissions, OptionsFromSuggestions)
{
    struct Case {
        char const* name;
        std::string suggestions;
        bool suppress;
        std::vector<std::string> options;
    };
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
        EXPECT_EQ(made.request.options.size(), k.options.size());
    }
}

TEST(ClaudePermissions, AnswerLines)
{
    auto made = perm::pending_request(request(std::string("[") + RULES + "]"));
    auto const& pending = made.request;
    EXPECT_EQ(perm::decision_response("r", pending, pending.options.at("once")).dump(),
        R"({"response":{"request_id":"r","response":{"behavior":"allow","toolUseID":"tu","updatedInput":{"a":2,"z":1}},"subtype":"success"},"type":"control_response"})");
    EXPECT_EQ(perm::decision_response("r", pending, pending.options.at("deny")).dump(),
        R"({"response":{"request_id":"r","response":{"behavior":"deny","message":"The user denied permission to use Bash.","toolUseID":"tu"},"subtype":"success"},"type":"control_response"})");
    EXPECT_EQ(perm::decision_response("r", pending, pending.options.at("suggestion_0")).dump(),
        R"({"response":{"request_id":"r","response":{"behavior":"allow","toolUseID":"tu","updatedInput":{"a":2,"z":1},"updatedPermissions":[{"behavior":"allow","destination":"session","rules":[{"ruleContent":null,"toolName":"Bash"},{"ruleContent":"x","toolName":"Read"}],"type":"addRules"}]},"subtype":"success"},"type":"control_response"})");
    EXPECT_EQ(perm::answer_response("q", pending, {}).dump(),
        R"({"response":{"request_id":"q","response":{"behavior":"allow","toolUseID":"tu","updatedInput":{"a":2,"answers":{},"z":1}},"subtype":"success"},"type":"control_response"})");
    auto odd = pending;
    odd.input = MUST(json::Json::parse(R"("text")")); // a literal
    EXPECT_EQ(perm::answer_response("q", odd, { { "k", "v" } }).dump().find(R"("updatedInput":"text")") != std::string::npos, true);
    auto replaced = pending;
    replaced.input = MUST(json::Json::parse(R"({"answers":{"old":"x"}})")); // a literal
    EXPECT_NE(perm::answer_response("q", replaced, { { "k", "v" } }).dump().find(R"("updatedInput":{"answers":{"k":"v"}})"), std::string::npos);
    EXPECT_EQ(perm::auto_deny_response("x", perm::UNANSWERABLE).dump(),
        R"({"response":{"request_id":"x","response":{"behavior":"deny","message":"This client cannot answer that request."},"subtype":"success"},"type":"control_response"})");
}
