// The page functions run in a real browser (Debian's chromium through
// playwright-core): locators of every kind, names, roles, visibility and
// the outline with its references.
#include "browser/automation/parts.h"

#include "support/invoke.h"
#include "support/paths.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

namespace tolk::test {
namespace {

namespace fs = std::filesystem;
namespace automation = browser::automation;
namespace loc = proto::locator;

// Elements with an id are reported by that id and the others by tag and text, so the cases depend
// on which ones carry an id. Outline references count in document order, so a new interactive
// element near the top shifts the numbers after it.
constexpr char const* PAGE = R"HTML(<!doctype html>
<title>Fixture</title>
<h1>Welcome</h1>
<nav><a href="http://127.0.0.1/docs">Docs</a></nav>
<main id="m">
  <div id="wrap"><p>Sign in   to continue</p></div>
  <label for="email">Email</label><input id="email" placeholder="you@example.com" value="a@b.c">
  <label>Agree <input type="checkbox" id="agree" checked></label>
  <button id="save" aria-label="Save changes">S</button>
  <button id="gone" disabled>Gone</button>
  <button id="hid" style="display:none">Hidden</button>
  <span id="x" aria-label="Close dialog">×</span>
  <img id="logo" alt="Company logo" src="data:image/gif;base64,R0lGODlhAQABAAAAACw=" width="10" height="10">
  <div id="tip" title="Tip text">?</div>
  <div data-testid="card">Card</div>
  <ul><li>One</li><li>Two</li><li>Three</li></ul>
  <select id="colour" aria-label="Colour"><option value="r">Red</option><option value="b"> Blue </option></select>
  <div aria-hidden="true"><button id="secret">Secret</button></div>
  <div contenteditable="true" id="ed">Edit me</div>
  <div id="many">Many<span></span><span></span><span></span><span></span><span></span><span></span><span></span>
    <span></span><span></span><span></span><span></span><span></span><span></span><span></span><span></span>
    <span></span><span></span><span></span><span></span><span></span></div>
</main>)HTML";

// Builds the script without running it. A match becomes its id or, lacking one, its tag and text,
// such as "save" or "li:Three".
std::string found(proto::Locator const& at)
{
    return automation::page_script("return __find(" + proto::locator_text(at)
        + ").map((e) => e.id || e.tagName.toLowerCase() + ':' + __text(e.innerText));");
}

// A selector of nullopt goes over as null and outlines the whole page.
std::string outline(bool interactive, bool compact, std::optional<std::string> selector)
{
    nlohmann::json options { { "compact", compact }, { "interactive", interactive }, { "selector", nullptr } };
    if (selector)
        options["selector"] = *selector;
    // The dumped JSON is pasted in as it is, since a JSON object is also a valid JavaScript
    // expression.
    return automation::page_script("return __snapshot(" + options.dump() + ");");
}

bool browser_at_hand()
{
    return fs::exists("/usr/bin/chromium") && fs::exists(fs::path(source_dir()) / "frontend/node_modules/playwright-core");
}

TEST(PageFunctions, InARealBrowser)
{
    if (!browser_at_hand())
        GTEST_SKIP() << "needs /usr/bin/chromium and frontend/node_modules/playwright-core";
    // want is compared as JSON. A braced list of strings becomes an array, a list of pairs such as
    // __missing becomes an object, and an empty result has to be spelled json::array(), because
    // empty braces would give null.
    struct Case {
        char const* name;
        std::string expression;
        nlohmann::json want;
    };
    // Two buttons of the page are absent here: "hid", which isn't displayed, and "secret", which
    // sits under aria-hidden. The role search treats them differently, finding "secret" but not
    // "hid".
    std::string const interactive_outline = "Fixture \u2014 about:blank\n"
                                            "@e1 link \"Docs\" \u2192 http://127.0.0.1/docs\n"
                                            "@e2 textbox \"Email\" value=\"a@b.c\"\n"
                                            "@e3 checkbox \"Agree\" [checked]\n"
                                            "@e4 button \"Save changes\"\n"
                                            "@e5 button \"Gone\" [disabled]\n"
                                            "@e6 combobox \"Colour\" value=\"r\"\n"
                                            "@e7 textbox \"Edit me\"";
    // The cases share one page and its references, so their order matters. "@e4" finds nothing at
    // first, is the save button after the interactive outline, and finds nothing again once the
    // outline of nav has numbered a single link. The case that adds 401 buttons must stay last, or
    // those buttons would turn up in the role searches and outlines before it.
    std::vector<Case> const cases = {
        { "text, deepest match only", found(loc::Text { "sign in to", false }), { "p:Sign in to continue" } },
        { "text exact", found(loc::Text { "Sign in to continue", true }), { "p:Sign in to continue" } },
        { "text exact is case-sensitive", found(loc::Text { "sign in to continue", true }), nlohmann::json::array() },
        { "text never in a crowded element", found(loc::Text { "Many", false }), { "m" } },
        { "role without a name", found(loc::Role { "button", std::nullopt, false }), { "save", "gone", "secret" } },
        { "role with a name", found(loc::Role { "button", "save", false }), { "save" } },
        { "role with an exact name", found(loc::Role { "button", "Save", true }), nlohmann::json::array() },
        { "implicit roles", found(loc::Role { "heading", std::nullopt, false }), { "h1:Welcome" } },
        { "label for", found(loc::Label { "Email", false }), { "email" } },
        { "label around", found(loc::Label { "agree", false }), { "agree" } },
        { "label falls back to aria-label", found(loc::Label { "Close dialog", false }), { "x" } },
        { "placeholder", found(loc::Placeholder { "you@", false }), { "email" } },
        { "alt", found(loc::Alt { "logo", false }), { "logo" } },
        { "title", found(loc::Title { "tip", false }), { "tip" } },
        { "test id", found(loc::TestId { "card" }), { "div:Card" } },
        { "nth from the end", found(loc::Nth { "li", -1 }), { "li:Three" } },
        { "nth beyond", found(loc::Nth { "li", 3 }), nlohmann::json::array() },
        { "css target", found(loc::Target { "ul > li:first-child" }), { "li:One" } },
        { "name, role, visibility",
            automation::page_script("const g = (id) => document.getElementById(id); "
                                    "return [__role(g('ed')), __name(g('agree')), __visible(g('hid')), __visible(g('logo')), __role(g('colour'))];"),
            { "textbox", "Agree", false, true, "combobox" } },
        { "reference before any outline", found(loc::Target { "@e4" }), nlohmann::json::array() },
        { "interactive outline", outline(true, false, std::nullopt), interactive_outline },
        { "reference of the outline", found(loc::Target { "@e4" }), { "save" } },
        { "compact outline of a part", outline(false, true, "nav"), "Fixture \u2014 about:blank\n@e1 link \"Docs\" \u2192 http://127.0.0.1/docs" },
        { "references renumbered", found(loc::Target { "@e4" }), nlohmann::json::array() },
        { "outline of nothing", outline(false, false, "#none"), "nothing matches #none" },
        { "missing element", automation::element_script(loc::Target { "#none" }, "return 1;"), { { "__missing", true } } },
        { "element body", automation::element_script(loc::Label { "Email", false }, "return el.value;"), "a@b.c" },
        { "more than 400",
            "(() => { document.body.insertAdjacentHTML('beforeend', '<div id=\"lots\">' + '<button>b</button>'.repeat(401) + '</div>'); return true; })()",
            true },
    };
    TempHome dir;
    nlohmann::json list = nlohmann::json::array();
    // Each entry is a pair of name and expression, and the results come back as pairs in the same
    // order.
    for (auto const& c : cases)
        list.push_back({ c.name, c.expression });
    std::string lots = outline(true, false, "#lots");
    // Appended after the table so that it runs once the 401 buttons exist. It is kept out of the
    // table because it is checked by lines, not as a whole.
    list.push_back({ "long outline", lots });
    write_file(dir.path() / "page.html", PAGE);
    write_file(dir.path() / "cases.json", list.dump());
    // One node process runs the whole list. Its error output goes to a file so that a failed run
    // can show it in the assertion below.
    std::string command = "node " + (fs::path(source_dir()) / "tests/browser/automation/run_scripts.cjs").string() + " "
        + (fs::path(source_dir()) / "frontend/node_modules").string() + " " + (dir.path() / "page.html").string() + " "
        + (dir.path() / "cases.json").string() + " " + (dir.path() / "out.json").string() + " 2>" + (dir.path() / "err.txt").string();
    ASSERT_EQ(std::system(command.c_str()), 0) << read_file(dir.path() / "err.txt");
    auto out = nlohmann::json::parse(read_file(dir.path() / "out.json"));
    // The extra entry is the long outline. This has to be an ASSERT, because the loop below
    // indexes out by the size of cases.
    ASSERT_EQ(out.size(), cases.size() + 1);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // Comparing the dumps makes a failure print both values as text. Object keys are sorted by
        // the library, so their order in the page's answer makes no difference.
        EXPECT_EQ(out[i][1].dump(), cases[i].want.dump());
    }
    std::string long_outline = out.back()[1];
    std::vector<std::string> lines;
    // Splits at newlines and keeps empty lines. At the last piece end is set to the size, so start
    // becomes size + 1 and the loop stops. For "a\nb" the pieces start at 0 and 2, and start 4
    // ends it. A trailing newline would add an empty line and fail the count below.
    for (std::size_t start = 0, end; start <= long_outline.size(); start = end + 1) {
        end = long_outline.find('\n', start);
        if (end == std::string::npos)
            end = long_outline.size();
        lines.push_back(long_outline.substr(start, end - start));
    }
    // One heading, 400 listed buttons and one closing note make 402; the 401st button is the one
    // left out. The heading is lines[0], so lines[400] holds @e400.
    ASSERT_EQ(lines.size(), 402u);
    EXPECT_EQ(lines[400], "@e400 button \"b\"");
    EXPECT_EQ(lines[401], "\u2026 more elements not listed");
}

} // namespace
} // namespace tolk::test
