// The gateway catalog's ladders and when it is asked again, and fx's skills
// as slash commands.
#include "harness/fx/catalog.h"
#include "harness/fx/skills.h"

#include "json/nlohmann.h"
#include "rt/runtime.h"

#include <fstream>
#include <gtest/gtest.h>
#include <stdlib.h>

using namespace tolk;
using namespace tolk::harness;
using namespace std::chrono_literals;
using J = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Checks how a model catalog's answer becomes a list of effort levels per model, when the cached
// catalog is fetched again, and how skill folders become slash commands. The catalog tests move
// from one options value to a whole listing and then to Rig, where the test supplies both the
// answers and the clock, so nothing waits or goes online. The skill tests write real files below a
// temporary folder that Tree creates and removes, and compare the commands found there.
std::vector<Effort> efforts(std::initializer_list<Effort> list) { return list; }

TEST(FxCatalog, LaddersOfReasoningOptions)
{
    // An empty ladder and no ladder are different results: empty means the options were read and
    // offer no levels, no value means they have a shape that cannot be read.
    struct Case {
        char const* name;
        J options;
        std::optional<std::vector<Effort>> ladder;
    };
    // Level names are case-sensitive, so of "high", "low", "turbo" and "High" only the first two
    // remain. Only the first element of type "effort" counts: "max" is taken and the later "low"
    // ignored, while the number 3 and the budget entry are passed over.
    Case const cases[] = {
        { "null", nullptr, efforts({}) },
        { "levels in the catalog's order, unknown words dropped",
            J::array({ { { "type", "effort" }, { "values", { "high", "low", "turbo", "High" } } } }),
            efforts({ Effort::High, Effort::Low }) },
        { "the first effort element, past others", J::array({ 3, { { "type", "budget" } },
            { { "type", "effort" }, { "values", { "max" } } }, { { "type", "effort" }, { "values", { "low" } } } }),
            efforts({ Effort::Max }) },
        { "repeated levels stay", J::array({ { { "type", "effort" }, { "values", { "low", "low" } } } }),
            efforts({ Effort::Low, Effort::Low }) },
        { "a list without an effort element", J::array({ { { "type", "budget" } } }), efforts({}) },
        { "effort values as text", J::array({ { { "type", "effort" }, { "values", "high" } } }), std::nullopt },
        { "an object", J { { "type", "effort" } }, std::nullopt },
        { "text", "effort", std::nullopt },
        { "a number", 2, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fx::catalog::ladder_of(json::Json(c.options)), c.ladder);
    }
}

TEST(FxCatalog, ReadingTheAnswer)
{
    auto good = fx::catalog::read_listing(J { { "data", J::array({
        { { "id", "a" }, { "reasoning_options", J::array({ { { "type", "effort" }, { "values", { "high", "low", "nope" } } } }) } },
        { { "id", "b" } },
        { { "id", "c" }, { "reasoning_options", { { "type", "effort" } } } },
        { { "id", "d" }, { "reasoning_options", J::array({ { { "type", "effort" }, { "values", "high" } } }) } },
        { { "id", "a" }, { "reasoning_options", J::array({ { { "type", "effort" }, { "values", { "max" } } } }) },
            { "owned_by", "x" } } }) }, { "object", "list" } }.dump());
    ASSERT_TRUE(good) << good.error().chain();
    // The second "a" replaces the first, so Max stands in place of High and Low. "b" has no
    // options and stays with an empty ladder, while "c" and "d" have unreadable ones and are left
    // out without failing the rest.
    EXPECT_EQ(*good, (fx::catalog::Map { { "a", { Effort::Max } }, { "b", {} } }));

    struct Case {
        char const* name;
        std::string body;
    };
    // These faults refuse the whole listing, even when a good entry such as "a" comes before the
    // bad one.
    Case const bad[] = {
        { "an entry without id", R"({"data":[{"id":"a"},{"reasoning_options":null}]})" },
        { "an id that is not text", R"({"data":[{"id":7}]})" },
        { "a key given twice", R"({"data":[{"id":"a","id":"b"}]})" },
        { "no data", R"({"models":[]})" },
        { "not JSON", "<html>" },
    };
    for (auto const& c : bad) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(fx::catalog::read_listing(c.body));
    }
}

// A catalog on a clock the test moves, counting the requests it sends.
struct Rig {
    // Moves only when a test adds to it, so a limit can be tried one second before it and exactly
    // on it.
    fx::catalog::Clock::time_point now = fx::catalog::Clock::time_point(1000h);
    int requests = 0;
    // Used up from the front, one per request. A test must supply at least as many answers as it
    // causes requests, since front() on an empty vector is undefined.
    std::vector<Result<fx::catalog::Map>> answers;
    // Both functions hold a pointer to this Rig, so it must stay where it was built and not be
    // copied or moved. The count goes up before the answer is taken, so failed requests are
    // counted too.
    fx::catalog::Catalog catalog { [this]() -> Result<fx::catalog::Map> {
                                       ++requests;
                                       auto a = std::move(answers.front());
                                       answers.erase(answers.begin());
                                       return a;
                                   },
        [this] { return now; } };

    // What comes back is the whole catalog, not narrowed to `ids`: asking for "a" below can return
    // "a" and "z". The ids only help decide whether the cached map is complete enough.
    fx::catalog::Map ask(std::vector<std::string> ids) { return *rt::block_on(catalog.ladders(std::move(ids))); }
};

// Each id gets the same one-level ladder, so the maps in these tests differ only in their ids.
fx::catalog::Map with(std::initializer_list<std::string> ids)
{
    fx::catalog::Map m;
    for (auto const& id : ids)
        m[id] = { Effort::High };
    return m;
}

TEST(FxCatalog, WhenItIsAskedAgain)
{
    rt::init_process();
    {
        SCOPED_TRACE("a model missing: asked again only after ten minutes");
        Rig rig;
        // "b" is missing from the first answer, which makes the cached map incomplete for this
        // request. At 599 seconds it is still served as it is; at 600 the second request goes out.
        rig.answers = { with({ "a" }), with({ "a", "b" }) };
        EXPECT_EQ(rig.ask({ "a", "b" }), with({ "a" }));
        rig.now += 599s;
        EXPECT_EQ(rig.ask({ "a", "b" }), with({ "a" }));
        EXPECT_EQ(rig.requests, 1);
        rig.now += 1s;
        EXPECT_EQ(rig.ask({ "a", "b" }), with({ "a", "b" }));
        EXPECT_EQ(rig.requests, 2);
    }
    {
        SCOPED_TRACE("complete: asked again at six hours, not while the last attempt is recent");
        Rig rig;
        // The first answer serves until one second before six hours. At six hours the refresh
        // fails and the old map stays; 599 seconds later nothing is sent, and at 600 the third
        // answer arrives.
        rig.answers = { with({ "a" }), Fail("offline"), with({ "a", "z" }) };
        rig.ask({ "a" });
        rig.now += 6h - 1s;
        rig.ask({ "a" });
        EXPECT_EQ(rig.requests, 1);
        rig.now += 1s;
        EXPECT_EQ(rig.ask({ "a" }), with({ "a" })) << "a failed refresh keeps the map";
        EXPECT_EQ(rig.requests, 2);
        rig.now += 599s;
        rig.ask({ "a" });
        EXPECT_EQ(rig.requests, 2) << "stale, but the last attempt is recent";
        rig.now += 1s;
        EXPECT_EQ(rig.ask({ "a" }), with({ "a", "z" }));
        EXPECT_EQ(rig.requests, 3);
    }
    {
        SCOPED_TRACE("a failed first fetch caches an empty map, retried after ten minutes");
        Rig rig;
        rig.answers = { Fail("offline"), with({ "a" }) };
        // The failure reaches the caller as an empty map, not as an error.
        EXPECT_EQ(rig.ask({ "a" }), fx::catalog::Map {});
        rig.now += 599s;
        EXPECT_EQ(rig.ask({}), fx::catalog::Map {});
        EXPECT_EQ(rig.requests, 1);
        rig.now += 1s;
        EXPECT_EQ(rig.ask({}), with({ "a" })) << "an empty map is incomplete for any request";
    }
    {
        SCOPED_TRACE("forget: the next call asks at once");
        Rig rig;
        rig.answers = { with({ "a" }), with({ "b" }) };
        // "b" is missing, so without forget() the next request would be held back for ten minutes,
        // and the clock does not move here. The new answer then replaces the old map and is not
        // merged into it: "a" is gone.
        rig.ask({ "a", "b" });
        rt::block_on(rig.catalog.forget());
        EXPECT_EQ(rig.ask({ "a" }), with({ "b" }));
        EXPECT_EQ(rig.requests, 2);
    }
}

// Owns its temporary folder and deletes it at the end, so it must not be copied: the first copy to
// go would take the files from the other.
struct Tree {
    fs::path root;
    Tree()
    {
        // mkdtemp writes the final name over the six X's, so it needs a string it may change.
        std::string pattern = (fs::temp_directory_path() / "tolk-skills-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
    }
    // Symbolic links are removed as links; remove_all does not follow them to their targets.
    ~Tree() { fs::remove_all(root); }
    void write(fs::path const& rel, std::string const& text) const
    {
        fs::create_directories((root / rel).parent_path());
        // The stream is a temporary and closes at the end of this statement, so the file is
        // complete before a test reads it.
        std::ofstream(root / rel) << text;
    }
    void skill(fs::path const& folder, std::string const& description) const
    {
        // Each skill states the same name "x" while the tests expect the folder names, which shows
        // that a command is named after its folder.
        write(folder / "SKILL.md", "---\nname: x\ndescription: " + description + "\n---\nBody.\n");
    }
};

// Reduces commands to name and description for comparison, and checks on the way that each has no
// argument hint and no aliases.
std::vector<std::pair<std::string, std::string>> listed(std::vector<fx::commands::SlashCommand> const& commands)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (auto const& c : commands) {
        EXPECT_EQ(c.argumentHint, "");
        EXPECT_TRUE(c.aliases.empty());
        out.emplace_back(c.name, c.description);
    }
    return out;
}

TEST(FxSkills, FoldersInOrderFirstNameWins)
{
    Tree t;
    auto project = t.root / "project";
    auto home = t.root / "home";
    // The same folder name also exists below home. The project's is found first and wins, and only
    // the first sentence of its description is kept.
    t.skill("project/.claude/skills/deploy", "Ships from the project. Then more.");
    t.skill("home/.fx/skills/deploy", "Ships from home.");
    t.skill("project/.fx/skills/zap", "Zaps.");
    t.skill("project/.fx/skills/Alpha", "Capitals first.");
    t.skill("project/.fx/skills/beta", "Lower case.");
    // This folder and the hidden one hold a valid SKILL.md, so it is their names alone that rule
    // them out. The two entries after them fail for being a file and for having no SKILL.md.
    t.skill("project/skills/has space", "Not a skill.");
    t.skill("project/skills/.hidden", "Not a skill.");
    t.write("project/skills/plain-file", "not a folder");
    fs::create_directories(project / "skills" / "no-skill-file");
    t.skill("outside/far", "Outside both roots.");
    t.skill("project/docs/inner", "Linked from inside the project.");
    fs::create_directories(home / ".claude" / "skills");
    // Both links sit in the same home folder, and their targets decide. "far" leads outside
    // project and home and is dropped; "inner" leads into the project and is listed.
    fs::create_symlink(t.root / "outside" / "far", home / ".claude" / "skills" / "far");
    fs::create_symlink(project / "docs" / "inner", home / ".claude" / "skills" / "inner");
    t.write("home/.agents/skills/bare/SKILL.md", "No front matter here.");

    // The project's .fx folder comes before its .claude folder, and both before home. Names are
    // sorted within one folder only, which is why "deploy" follows "zap". A skill without front
    // matter is still listed, with an empty description.
    EXPECT_EQ(listed(fx::commands::walk(project, home)), (std::vector<std::pair<std::string, std::string>> {
        { "Alpha", "Capitals first." }, { "beta", "Lower case." }, { "zap", "Zaps." },
        { "deploy", "Ships from the project." },
        { "inner", "Linked from inside the project." },
        { "bare", "" },
    }));
    EXPECT_EQ(listed(fx::commands::walk(project, {})).size(), 4u) << "without a home, the project's alone";
}

TEST(FxSkills, DescriptionsFromTheFrontMatter)
{
    struct Case {
        char const* name;
        std::string text;
        std::string description;
    };
    // The key counts only at the start of a line, in lower case and between the marker lines; if
    // the closing one is missing, reading goes on to the end. Quotes are dropped only as a pair,
    // and a backslash inside them stays. The lines of a block are trimmed and joined with single
    // blanks until an empty line or the next key, so "after the blank" is lost.
    Case const cases[] = {
        { "plain", "---\ndescription: Does it.\n---\n", "Does it." },
        { "carriage returns", "---\r\ndescription: Does it. \r\n---\r\n", "Does it." },
        { "double quotes dropped", "---\ndescription: \"Quoted: yes\"\n---\n", "Quoted: yes" },
        { "single quotes, no escapes", "---\ndescription: 'It\\'s'\n---\n", "It\\'s" },
        { "an unmatched quote stays", "---\ndescription: \"Open\n---\n", "\"Open" },
        { "a lone quote stays", "---\ndescription: \"\n---\n", "\"" },
        { "a folded block", "---\ndescription: >\n  First line\n   second line\n\n  after the blank\n---\n",
            "First line second line" },
        { "a literal block ends at a key", "---\ndescription: |\n  One\nname: x\n---\n", "One" },
        { "indented key", "---\n  description: No.\n---\n", "" },
        { "capitalised key", "---\nDescription: No.\n---\n", "" },
        { "the first description wins", "---\ndescription: One\ndescription: Two\n---\n", "One" },
        { "after the front matter", "---\nname: x\n---\ndescription: No.\n", "" },
        { "no closing line", "---\nname: x\ndescription: Still read", "Still read" },
        { "no front matter", "description: No.\n", "" },
        { "opening line without a line break", "---", "" },
        { "opening line with spaces", "  ---  \ndescription: Yes\n---\n", "Yes" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fx::commands::front_matter_description(c.text), c.description);
    }
}

TEST(FxSkills, OnlyTheHeadOfASkillFileIsRead)
{
    Tree t;
    // The filler alone is as long as the part that is read, so the description lies beyond it. The
    // skill is still listed, just without a description.
    std::string late = "---\nname: x\n" + std::string(fx::commands::SKILL_HEAD_BYTES, '#') + "\ndescription: Late.\n---\n";
    t.write("skills/late/SKILL.md", late);
    // The byte FF is not valid UTF-8 and comes out as the replacement character, the three bytes
    // EF BF BD expected below. The long body does not keep the description at the top from being
    // found.
    t.write("skills/early/SKILL.md", "---\ndescription: Early \xff.\n---\n" + std::string(10000, 'x'));
    EXPECT_EQ(listed(fx::commands::skills_in(t.root / "skills", {})), (std::vector<std::pair<std::string, std::string>> {
        { "early", "Early \xEF\xBF\xBD." }, { "late", "" } }));
}

} // namespace
