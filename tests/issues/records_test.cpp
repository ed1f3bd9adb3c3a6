// The pure parts of the trackers: identifiers, tags, Linear's filter and
// readers, gh's readers, the records' JSON forms.
#include "issues/github.h"
#include "issues/issues.h"
#include "issues/linear.h"

#include <gtest/gtest.h>

using namespace tolk;
using namespace tolk::issues;
using J = nlohmann::json;

TEST(IssueIdentifiers, NormalForms)
{
    struct Case {
        char const* text;
        std::optional<std::string> normal;
    };
    // A key is upper-cased and what follows its digits is cut, so "TLK-53abc" gives "TLK-53",
    // while leading zeros stay. An owner/repo form keeps its case and needs one slash with text on
    // both sides. "TLK-53#note" shows that a "#" alone does not make it a repository reference.
    Case const CASES[] = {
        { "tlk-53", "TLK-53" },
        { "TLK-53.", "TLK-53" },
        { "TLK-53abc", "TLK-53" },
        { "TLK-007", "TLK-007" },
        { "TLK-", std::nullopt },
        { "-53", std::nullopt },
        { "2TLK-5", std::nullopt },
        { "TL_K-5", std::nullopt },
        { "Acme/Web#12", "Acme/Web#12" },
        { "acme/web#12),", "acme/web#12" },
        { "acme/#12", std::nullopt },
        { "/web#12", std::nullopt },
        { "a/b/c#1", std::nullopt },
        { "acme/web#", std::nullopt },
        { "#12", std::nullopt },
        { "my-org/web#7", "my-org/web#7" },
        { "TLK-53#note", "TLK-53" },
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_identifier(c.text), c.normal);
    }
}

TEST(IssueTags, TagsOfAPrompt)
{
    // "#TLK-53" and "(#tlk-53)" have the same normal form and count once. The order is that of
    // first appearance, and an opening bracket or quote may stand before the "#".
    EXPECT_EQ(issue_tags("see #TLK-53 and (#tlk-53), also \"#octo/web#4\" [#BE-2]"),
        (std::vector<std::string> { "TLK-53", "octo/web#4", "BE-2" }));
    // Not starting with "#", doubled "#", a bare number, a non-breaking space as separator.
    EXPECT_EQ(issue_tags("issue#TLK-5 ##TLK-5 #12 x\xc2\xa0#AB-1"), (std::vector<std::string> { "AB-1" }));
}

TEST(IssueTags, MentionedAndNamed)
{
    // Tags from the prompt come first, then the named ones. "tlk-53" is already there after
    // normalising, so that entry gets both flags instead of a second one; a named id may carry its
    // "#", and "not an id" is dropped. Four inputs become two entries.
    auto wanted = wanted_tags("fix #TLK-53", { "#TLK-7", "tlk-53", "not an id" });
    ASSERT_EQ(wanted.size(), 2u);
    EXPECT_EQ(wanted[0].identifier, "TLK-53");
    EXPECT_TRUE(wanted[0].mentioned && wanted[0].named);
    EXPECT_EQ(wanted[1].identifier, "TLK-7");
    EXPECT_TRUE(!wanted[1].mentioned && wanted[1].named);

    IssueRef seven { IssueTracker::Linear, "id-7", "TLK-7", "Crash on start", "https://l/7" };
    // The fetched issues run parallel to wanted: the empty slot belongs to TLK-53, the filled one
    // to TLK-7. Their order decides which tag an issue is matched with.
    auto out = apply_tags("fix #TLK-53", wanted, { std::nullopt, seven });
    // The typed tag could not be fetched but is named: linked bare, no line.
    EXPECT_EQ(out.text, "fix #TLK-53\n\n#TLK-7 Crash on start");
    // An issue that could not be fetched is represented by its identifier, used as the id too,
    // with a blank title and url.
    IssueRef bare { IssueTracker::Linear, "TLK-53", "TLK-53", "", "" };
    EXPECT_EQ(out.link, (std::vector<IssueRef> { bare, seven }));
    EXPECT_EQ(out.issues, (std::vector<IssueRef> { bare, seven }));

    // A typed tag alone that could not be fetched disappears.
    auto typed = apply_tags("fix #TLK-53", wanted_tags("fix #TLK-53", {}), { std::nullopt });
    EXPECT_EQ(typed.text, "fix #TLK-53");
    EXPECT_TRUE(typed.issues.empty() && typed.link.empty());

    // A named GitHub issue that could not be fetched, with a blank title.
    auto github = apply_tags("go", wanted_tags("go", { "octo/web#3" }), { std::nullopt });
    // With no title the appended line ends right after the tag, without a trailing space.
    EXPECT_EQ(github.text, "go\n\n#octo/web#3");
    EXPECT_EQ(github.link[0].tracker, IssueTracker::Github);
}

// The window's prompts link the typed tags the tracker knows; a tag it does
// not know ("#UTF-8" has a key's shape) travels with nothing and links nothing.
TEST(IssueTags, TypedTagsLinkedWhenKnown)
{
    IssueRef seven { IssueTracker::Github, "id-7", "octo/web#7", "Crash on start", "https://g/7" };
    std::string const prompt = "fix #octo/web#7 Crash on start, not #UTF-8";
    auto wanted = wanted_tags(prompt, {});
    // "#UTF-8" passes as an identifier, so it takes a slot of its own, and the fetched list below
    // needs an empty entry for it.
    ASSERT_EQ(wanted.size(), 2u);
    auto linked = apply_tags(prompt, wanted, { seven, std::nullopt }, TypedTags::Link);
    // The prompt stays as it is: a typed tag is already in the text, so no line is appended for
    // it.
    EXPECT_EQ(linked.text, prompt);
    EXPECT_EQ(linked.link, (std::vector<IssueRef> { seven }));
    EXPECT_EQ(linked.issues, (std::vector<IssueRef> { seven }));
    // Without TypedTags::Link the same fetched issue still goes with the message, but is not
    // linked.
    auto travelling = apply_tags(prompt, wanted, { seven, std::nullopt });
    EXPECT_TRUE(travelling.link.empty());
    EXPECT_EQ(travelling.issues, (std::vector<IssueRef> { seven }));
}

TEST(LinearClient, QueryTextsHaveTheirLengths)
{
    // The sizes count every character, blanks included, so an edit to a query's text has to change
    // the number here as well.
    EXPECT_EQ(linear::ISSUES_QUERY.size(), 346u);
    EXPECT_EQ(linear::FILTERS_QUERY.size(), 137u);
    EXPECT_EQ(linear::UPDATE_MUTATION.size(), 93u);
    EXPECT_EQ(linear::ISSUE_QUERY.size(), 413u);
    EXPECT_EQ(linear::ISSUE_BY_NUMBER_QUERY.size(), 488u);
}

TEST(LinearClient, Filters)
{
    // A default query asks for the user's own unsettled issues. dump() writes object keys in
    // sorted order, so the expected texts here are alphabetical, whatever order the filter was
    // built in.
    EXPECT_EQ(linear::build_filter(IssueQuery {}).dump(),
        R"({"assignee":{"isMe":{"eq":true}},"state":{"type":{"nin":["completed","canceled"]}}})");
    // The text is trimmed before use. The empty projectId and the label leave no trace in the
    // expected filter, and settled turns the state condition from "nin" to "in".
    IssueQuery q { .tracker = IssueTracker::Linear, .text = "  tlk-53 ", .scope = IssueScope::Created,
        .teamId = "team-1", .projectId = "", .label = "bug", .settled = true };
    // Because "tlk-53" splits as an identifier, a third alternative matches number and team key
    // together. The number is a double, hence 53.0 in the text.
    EXPECT_EQ(linear::build_filter(q).dump(),
        R"({"creator":{"isMe":{"eq":true}},"or":[{"title":{"containsIgnoreCase":"tlk-53"}},)"
        R"({"description":{"containsIgnoreCase":"tlk-53"}},{"number":{"eq":53.0},"team":{"key":{"eq":"TLK"}}}],)"
        R"("state":{"type":{"in":["completed","canceled"]}},"team":{"id":{"eq":"team-1"}}})");
    // "two words" is no identifier, so the title and description alternatives are the two that
    // remain.
    q.text = "two words";
    q.scope = IssueScope::All;
    EXPECT_EQ(linear::build_filter(q)["or"].size(), 2u);
    // Text of blanks alone counts as no text: the "or" is left out, not sent empty.
    q.text = "   ";
    EXPECT_FALSE(linear::build_filter(q).contains("or"));
}

TEST(LinearClient, SplitIdentifier)
{
    // A plus sign before the number is accepted, and the number comes back as a double.
    EXPECT_EQ(linear::split_identifier("TLK-+7"), (std::pair<std::string, double> { "TLK", 7.0 }));
    // A second hyphen, a blank in the key or a letter after the digits makes the whole text
    // invalid, unlike parse_identifier, which cuts such a tail off. 4294967296 is 2^32, one more
    // than the largest number accepted below.
    for (char const* bad : { "TLK-", "-5", "TLK--5", "TLK-5-2", "T K-5", "TLK-4294967296", "TLK-5a" }) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(linear::split_identifier(bad));
    }
    EXPECT_EQ(linear::split_identifier("TLK-4294967295")->second, 4294967295.0);
}

TEST(LinearClient, UpdateInput)
{
    // With neither a state nor a priority there is no input at all, so a caller can tell that
    // nothing is to be changed.
    EXPECT_FALSE(linear::update_input(std::nullopt, std::nullopt));
    // IssuePriority::None is a value to be sent, as 0; leaving the priority alone is std::nullopt.
    EXPECT_EQ(linear::update_input(std::nullopt, IssuePriority::None)->dump(), R"({"priority":0})");
    // An empty state id is still passed on, as only an absent one leaves the field out.
    EXPECT_EQ(linear::update_input("", IssuePriority::Low)->dump(), R"({"priority":4,"stateId":""})");
}

TEST(LinearClient, Readers)
{
    // Fractions are cut, so 2.9 reads as 2, High. A number outside the known range, such as 7, and
    // a string, even "2", both give None.
    for (auto [value, priority] : std::initializer_list<std::pair<J, IssuePriority>> {
             { 0, IssuePriority::None }, { 1, IssuePriority::Urgent }, { 2.9, IssuePriority::High },
             { 4, IssuePriority::Low }, { 7, IssuePriority::None }, { "2", IssuePriority::None } }) {
        SCOPED_TRACE(value.dump());
        EXPECT_EQ(linear::priority_of(&value), priority);
    }

    // The kind of state ranks before its position: the backlog state comes first with position 5,
    // then the started ones by position 1 and 2. The state with an empty id is left out.
    auto team = J::parse(R"({"states":{"nodes":[
        {"id":"s2","name":"Doing 2","type":"started","color":"#2","position":2},
        {"id":"b","name":"Backlog","type":"backlog","color":"#b","position":5},
        {"id":"s1","name":"Doing 1","type":"started","color":"#1","position":1},
        {"id":"","name":"no id","type":"triage"}]}})");
    std::vector<std::string> ids;
    for (auto const& s : linear::map_states(team))
        ids.push_back(s.id);
    EXPECT_EQ(ids, (std::vector<std::string> { "b", "s1", "s2" }));

    // Names sort without regard to case, or "beta" would come between "Alpha" and "alpha"... here
    // both spellings of alpha precede it, in their input order.
    auto data = J::parse(R"({"teams":{"nodes":[{"id":"1","name":"beta"},{"id":"2","name":"Alpha"},{"id":"3","name":"alpha"}]}})");
    std::vector<std::string> names;
    for (auto const& g : linear::map_groups(data, "teams"))
        names.push_back(g.name);
    EXPECT_EQ(names, (std::vector<std::string> { "Alpha", "alpha", "beta" }));

    // Pull request numbers are taken from the attachment urls. A fragment or a further path
    // segment after the number does no harm, so 12, 7, 12 are found, the repeated 12 is merged and
    // the result is sorted. The /issues/3 link does not count.
    auto node = J::parse(R"({"identifier":"TLK-1","project":null,"team":{"key":"TLK"},"attachments":{"nodes":[
        {"url":"https://github.com/o/r/pull/12"},{"url":"https://github.com/o/r/pull/7#top"},
        {"url":"https://github.com/o/r/pull/12/files"},{"url":"https://github.com/o/r/issues/3"}]}})");
    auto issue = linear::map_issue(node);
    ASSERT_TRUE(issue);
    EXPECT_EQ(issue->pullRequests, (std::vector<std::uint32_t> { 7, 12 }));
    // Both sides are parsed, so key order does not matter here. Absent or null text becomes "", a
    // missing state becomes "Unknown" of kind "other", and missing people stay null.
    EXPECT_EQ(J::parse(tolk::json::encode(*issue)), J::parse(R"({"tracker":"linear","id":"","identifier":"TLK-1",
        "title":"","url":"","state":{"id":"","name":"Unknown","kind":"other","color":""},"priority":"none",
        "assignee":null,"author":null,"labels":[],"team":"TLK","project":"","updatedAt":"","createdAt":"",
        "pullRequests":[7,12]})"));
    // The identifier is the one field that must not be blank: without it there is no issue.
    EXPECT_FALSE(linear::map_issue(J::parse(R"({"identifier":""})")));
}

TEST(LinearClient, FirstError)
{
    EXPECT_EQ(linear::first_error(J::parse(R"({"errors":[{"message":"bad"}]})")), "bad");
    // An error entry without a message still counts as an error and gets a fixed text, while an
    // empty list below means success.
    EXPECT_EQ(linear::first_error(J::parse(R"({"errors":[{"code":1}]})")), "Linear rejected the query");
    EXPECT_FALSE(linear::first_error(J::parse(R"({"errors":[]})")));
}

TEST(LinearAttachments, UploadHostAndMediaType)
{
    ::unsetenv("TOLK_LINEAR_UPLOADS");
    // The host is compared without regard to case, and a port or query string does not affect the
    // answer.
    EXPECT_TRUE(linear::is_upload("https://uploads.linear.app/a/b.png"));
    EXPECT_TRUE(linear::is_upload("https://UPLOADS.linear.app:8443/a.png?x=1"));
    // The scheme has to be https and the host has to match as a whole: a longer name that merely
    // ends or begins with it is refused, as is text that does not parse as a url.
    for (char const* bad : { "http://uploads.linear.app/a.png", "https://evil.example/a.png",
             "https://eviluploads.linear.app/a.png", "https://uploads.linear.app.evil.example/a.png", "not a url" }) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(linear::is_upload(bad));
    }
    // Parameters after ";" are cut and outer blanks trimmed, but the case is kept as received.
    EXPECT_EQ(linear::media_type("image/png; charset=x"), "image/png");
    EXPECT_EQ(linear::media_type("  Image/PNG  "), "Image/PNG");
    // Nothing left before the ";", or a byte outside ASCII, falls back to the generic binary type.
    for (char const* none : { "", ";", "text/pl\xc3\xa4in" })
        EXPECT_EQ(linear::media_type(none), "application/octet-stream") << none;
}

TEST(GithubIssues, Readers)
{
    // Outer blanks are trimmed here, and as with Linear's identifiers a plus sign before the
    // number is accepted.
    EXPECT_EQ(github::split_identifier(" owner/repo#12 "), (std::pair<std::string, std::uint64_t> { "owner/repo", 12 }));
    EXPECT_EQ(github::split_identifier("owner/repo#+7")->second, 7u);
    for (char const* bad : { "repo#12", "/repo#12", "owner/#12", "a/b/c#12", "owner/repo#", "owner/repo#-1", "owner/repo#1x" }) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(github::split_identifier(bad));
    }
    // "closed" in either case maps to completed; other values and a missing state count as open.
    for (auto [state, id] : std::initializer_list<std::pair<char const*, char const*>> {
             { R"({"state":"CLOSED"})", "completed" }, { R"({"state":"closed"})", "completed" },
             { R"({"state":"OPEN"})", "open" }, { R"({"state":"merged"})", "open" }, { "{}", "open" } })
        EXPECT_EQ(github::map_state(J::parse(state)).id, id) << state;

    // A bot gets no avatar, whether it is known by the "[bot]" ending of its login or by the
    // is_bot flag.
    EXPECT_EQ(github::map_person(J::parse(R"({"login":"ci[bot]"})"))->avatar, std::nullopt);
    EXPECT_EQ(github::map_person(J::parse(R"({"login":"ann","is_bot":true})"))->avatar, std::nullopt);
    // A blank name falls back to the login, and the avatar address is built from the login.
    EXPECT_EQ(github::map_person(J::parse(R"({"login":"ann","name":""})")),
        (IssuePerson { "ann", "https://github.com/ann.png" }));
    EXPECT_FALSE(github::map_person(J::parse(R"({"login":""})")));
    // Repeated numbers are merged, entries without one skipped, and the rest sorted: 3, 1, 3 and
    // {} give 1, 3.
    EXPECT_EQ(github::pull_requests(J::parse(R"([{"number":3},{"number":1},{"number":3},{}])")),
        (std::vector<std::uint32_t> { 1, 3 }));
    // 5.0 is a float in JSON, and an issue number has to be an integer, so there is no issue.
    EXPECT_FALSE(github::map_issue(J::parse(R"({"number":5.0})"), "o/r"));
}

TEST(GithubIssues, SearchText)
{
    struct Case {
        std::optional<std::string> text;
        char const* search;
    };
    // The default sort is appended unless the trimmed text has its own. Just a lower-case "sort:"
    // at the start of a word counts as one, so "Sort:updated" and "resort:x" still get the
    // default.
    Case const CASES[] = {
        { std::nullopt, "sort:created-desc" },
        { "   ", "sort:created-desc" },
        { " crash ", "crash sort:created-desc" },
        { "crash sort:updated-asc", "crash sort:updated-asc" },
        { "Sort:updated", "Sort:updated sort:created-desc" },
        { "resort:x", "resort:x sort:created-desc" },
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.search);
        EXPECT_EQ(github::search_text(c.text), c.search);
    }
}

TEST(IssueRecords, JsonForms)
{
    EXPECT_EQ(IssueUnavailable::not_connected().json(), R"({"kind":"not_connected"})");
    EXPECT_EQ(IssueUnavailable::offline("no net").json(), R"({"kind":"offline","detail":"no net"})");
    // The debug form quotes and escapes the detail, so a message with quotes in it stays readable
    // as one string.
    EXPECT_EQ(IssueUnavailable::other("say \"x\"").debug(), R"(Other("say \"x\""))");

    auto empty = tolk::json::decode<IssueQuery>("{}");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->tracker, IssueTracker::Linear);
    EXPECT_EQ(empty->scope, IssueScope::Assigned);
    EXPECT_FALSE(empty->settled || empty->text || empty->teamId || empty->projectId || empty->label);
    // Unknown fields are skipped, and null in an optional field is the same as leaving it out.
    EXPECT_TRUE(tolk::json::decode<IssueQuery>(R"({"extra":1,"text":null})"));
    struct Bad {
        char const* text;
        char const* message;
    };
    // The column is that of the last character read. In {"scope":"mine"} the value fills columns
    // 10 to 15, so the error is at 15. A repeated field is reported at the end of its second key,
    // column 18, before its value is read. Null is refused for settled, which is a plain boolean,
    // though text accepts it.
    Bad const BAD[] = {
        { R"({"scope":"mine"})", "unknown variant `mine`, expected one of `assigned`, `created`, `all` at line 1 column 15" },
        { R"({"settled":null})", "invalid type: null, expected a boolean at line 1 column 15" },
        { R"({"text":1})", "invalid type: integer `1`, expected a string at line 1 column 9" },
        { R"({"text":"a","text":"b"})", "duplicate field `text` at line 1 column 18" },
    };
    for (auto const& b : BAD) {
        SCOPED_TRACE(b.text);
        auto read = tolk::json::decode<IssueQuery>(b.text);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().text(), b.message);
    }

    // The issue's fields and the detail's own stand in one flat object: "description" follows
    // "pullRequests" with no brace between. The match is on raw text, so field order matters, and
    // the absent description must be written as null, not left out.
    IssueDetail detail { .issue = Issue {}, .description = std::nullopt, .comments = {}, .states = {} };
    auto text = tolk::json::encode(detail);
    EXPECT_TRUE(text.find(R"("updatedAt":"","createdAt":"","pullRequests":[],"description":null,"comments":[],"states":[]})")
        != std::string::npos)
        << text;
}
