// The real application under Xvfb, walked as a new user walks it and read
// back from screenshots (tesseract for words, ImageMagick for pixels):
// - the dictation button, hovered while no speech model is installed, says
//   in its tooltip why it cannot record;
// - a pick in the composer's permission menu gives the keys back to the
//   composer: what is typed next is the draft;
// - the agent's answer: a markdown link to a file it wrote is drawn in a
//   colour of its own and underlined, the body text is not; at 1024 x 700
//   a long unbroken path in it wraps, its last characters still in the turn;
// - a settled task's "Unsettle" in the composer's bar puts the sidebar on
//   the active list with the task selected;
// - Settings: Spaces shows the project's path without its leading "/",
//   About says analytics are unavailable in a build that names no service,
//   and the sign-in form of an agent with two methods heads them "Method".
// gtest before Xlib: Xlib defines None and Bool as macros.
#include <gtest/gtest.h>

#include "support/window_x.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

using namespace tolk;
using namespace tolk::test;
namespace fs = std::filesystem;

namespace {

constexpr auto PAGE_WAIT = std::chrono::seconds(60);
// The first paint under software rendering, on a loaded machine, as the
// other window tests allow for their first sight of the window.
constexpr auto FIRST_PAINT_WAIT = std::chrono::seconds(120);
constexpr auto SHOWN_WAIT = std::chrono::seconds(30);

// The project's files the answer names, and the settled task's title.
constexpr char const* LINKED = "main.ts";
constexpr char const* SETTLED = "Pelican survey";

// The fake claude's answer: a written link, then a path too long for a line.
std::string answer()
{
    std::string words = std::string("Open [") + LINKED + "](src/" + LINKED + ") first. Broken at (";
    for (int i = 0; i < 12; ++i)
        words += "deeply/nested/";
    return words + "src/app.ts:1)";
}

std::string stored_settled_task(fs::path const& repo, std::string const& id)
{
    return R"([{"sessionId":")" + id + R"(","harness":"claude_code","cwd":")" + repo.string() + R"(","projectPath":")" + repo.string()
        + R"(","branch":"main","worktreeName":null,"worktreeRemoved":false,"title":")" + SETTLED
        + R"(","model":"opus","effort":null,"permissionMode":"auto","fast":false,"status":"idle","forkFrom":null,)"
          R"("threadId":null,"issues":[],"parentSessionId":null,"created":"2026-12-01T10:00:00.000Z","modified":"2026-12-01T10:00:00.000Z",)"
          R"("archived":true,"pinned":false,"hidden":false}])";
}

std::string crop(int x, int y, int w, int h)
{
    return std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) + "+" + std::to_string(y);
}

// The words tesseract reads in the box `w`x`h` at `x`,`y` of the screenshot
// `png` (a busy line beside the box throws it off), with screen positions.
ScreenText read_box(std::string const& png, int x, int y, int w, int h)
{
    ScreenText out { .left = x, .top = y, .width = w, .height = h };
    std::string tsv = run_text("convert " + png + " -crop " + crop(x, y, w, h) + " +repage -resize " + std::to_string(OCR_SCALE * 100)
        + "% png:- | OMP_THREAD_LIMIT=1 tesseract stdin - tsv 2>/dev/null");
    for (std::size_t at = 0; at < tsv.size();) {
        std::size_t end = std::min(tsv.find('\n', at), tsv.size());
        std::string row = tsv.substr(at, end - at);
        at = end + 1;
        int level = 0, page = 0, block = 0, par = 0, line = 0, word = 0, left = 0, top = 0, width = 0, height = 0, consumed = 0;
        float conf = 0;
        if (std::sscanf(row.c_str(), "%d %d %d %d %d %d %d %d %d %d %f %n", &level, &page, &block, &par, &line, &word, &left, &top, &width,
                &height, &conf, &consumed) < 11
            || level != 5 || consumed == 0 || consumed >= static_cast<int>(row.size()))
            continue;
        std::string text = lower(row.substr(consumed));
        out.text += (out.text.empty() ? "" : " ") + text;
        out.words.push_back({ .text = text, .x = x + (left + width / 2) / OCR_SCALE, .y = y + (top + height / 2) / OCR_SCALE });
    }
    return out;
}

// A word read whose text, its punctuation aside, is `text`; the first, or
// the last when `last`.
std::optional<ScreenText::Word> word_is(ScreenText const& screen, std::string const& text, bool last = false)
{
    std::optional<ScreenText::Word> found;
    for (auto const& w : screen.words) {
        std::string bare = w.text;
        while (!bare.empty() && std::ispunct(static_cast<unsigned char>(bare.back())))
            bare.pop_back();
        while (!bare.empty() && std::ispunct(static_cast<unsigned char>(bare.front())))
            bare.erase(0, 1);
        if (bare == text) {
            found = w;
            if (!last)
                break;
        }
    }
    return found;
}

std::function<bool(ScreenText const&)> shows_all(std::vector<std::string> texts)
{
    return [texts = std::move(texts)](ScreenText const& screen) {
        for (auto const& t : texts)
            if (screen.text.find(t) == std::string::npos)
                return false;
        return true;
    };
}

// Of the screenshot `png`, the box `w`x`h` at `x`,`y`: the most colour any
// pixel has (the spread of its channels, 0 for greys).
double most_colour(std::string const& png, int x, int y, int w, int h)
{
    return std::atof(run_text("convert " + png + " -crop " + crop(x, y, w, h)
        + " +repage -fx 'max(r,max(g,b))-min(r,min(g,b))' -format '%[fx:maxima]' info:").c_str());
}

// ... and the largest share of one pixel row that is ink (darker than the
// light background): near 1 for a line drawn under a word, well below it for
// rows through letters.
double fullest_ink_row(std::string const& png, int x, int y, int w, int h)
{
    return std::atof(run_text("convert " + png + " -crop " + crop(x, y, w, h)
        + " +repage -colorspace gray -threshold 70% -negate -scale 1x" + std::to_string(h) + "! -format '%[fx:maxima]' info:").c_str());
}

struct Box {
    int x = 0, y = 0, w = 0, h = 0;
};

// Screenshots until tesseract reads in `box` what `done` holds of; the last read.
ScreenText read_box_until(std::string const& png, Box box, std::function<bool(ScreenText const&)> const& done,
    std::chrono::seconds limit = SHOWN_WAIT)
{
    ScreenText seen;
    wait_until([&] {
        if (std::system(("import -window root " + png).c_str()) != 0)
            return false;
        seen = read_box(png, box.x, box.y, box.w, box.h);
        return done(seen);
    }, limit, std::chrono::milliseconds(200));
    return seen;
}

// Where the window is painted on a fresh screenshot (all but the black root).
Box painted(std::string const& png)
{
    Box box;
    if (std::system(("import -window root " + png).c_str()) == 0)
        std::sscanf(run_text("convert " + png + " -format %@ info:").c_str(), "%dx%d+%d+%d", &box.w, &box.h, &box.x, &box.y);
    return box;
}

} // namespace


TEST(WalkWindow, LinksWrappingUnsettlingFocusAfterAMenuTheDictationReasonAndTheSettingsTextsAsTheUserSeesThem)
{
    test::TempHome home;
    fs::path repo = test::add_project(home, "marigold", { { "src/main.ts", "export {};\n" }, { "src/app.ts", "export {};\n" } });
    std::string settled_id = "0190a0b0-0000-7000-8000-000000000002";
    test::write_file(home.tolk() / "sessions" / (settled_id + ".jsonl"), "");
    test::write_file(home.tolk() / "sessions" / "index.json", stored_settled_task(repo, settled_id));
    fs::path records = home.path() / "records";
    test::write_file(records / "script.json", test::claude_turn_script(repo, answer()));

    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr) << "needs a display (run under xvfb-run)";
    // as a build that names no analytics service, whatever the runner's
    pid_t child = test::start_app(home.path(), { .records = records,
        .env = { { "FAKE_CLAUDE_SCRIPT", (records / "script.json").string() }, { "TOLK_ANALYTICS_HOST", "" } } });
    test::Reap reap { child };
    Window window = wait_for_window(display, "Tolk", child);
    ASSERT_NE(window, 0u) << "no window titled Tolk";
    std::string shot = test::shot_file("walk-window");
    // each step's screenshot is kept, and when it was taken said
    auto started = std::chrono::steady_clock::now();
    auto keep = [&](std::string const& name) {
        test::sh("cp " + shot + " " + test::shot_file("walk-window-" + name));
        std::fprintf(stderr, "[walk] %s at %.1f s\n", name.c_str(), std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    };

    ScreenText screen = read_screen_until(shot, shows_all({ "worktree", "describe" }), FIRST_PAINT_WAIT);
    keep("new-task");
    auto placeholder = find_word(screen, "describe");
    ASSERT_TRUE(placeholder) << "no new-task composer; OCR read:\n" << screen.text;
    // the sidebar's column, the content right of it, its header and its foot
    auto sidebar_of = [](ScreenText const& s) { return Box { s.left, s.top + 50, 240, s.height - 50 }; };
    auto content_of = [](ScreenText const& s) { return Box { s.left + 245, s.top + 90, s.width - 250, s.height - 90 }; };
    auto header_of = [](ScreenText const& s) { return Box { s.left + 250, s.top + 52, s.width / 2, 34 }; };
    auto foot_of = [](ScreenText const& s) { return Box { s.left + 245, s.top + s.height - 70, s.width - 250, 70 }; };

    // The dictation button, hovered: the only thing drawn right of the empty
    // field's placeholder, on its line. Its tooltip says why it cannot record.
    {
        int strip_x = screen.left + screen.width / 2, strip_y = placeholder->y - 12;
        int w = 0, h = 0, x = 0, y = 0;
        std::sscanf(run_text("convert " + shot + " -crop " + crop(strip_x, strip_y, screen.width / 2 - 40, 24)
                        + " +repage -fuzz 10% -trim -format '%w %h %X %Y' info:").c_str(), "%d %d %d %d", &w, &h, &x, &y);
        ASSERT_TRUE(w > 4 && w < 30 && h > 4) << "no button right of the field: " << w << "x" << h;
        int mic_x = strip_x + x + w / 2, mic_y = strip_y + y + h / 2;
        move_pointer(display, mic_x - 40, mic_y);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        move_pointer(display, mic_x, mic_y);
        int tip_x = mic_x - 260;
        Box const tip_box { tip_x, mic_y + 8, std::min(440, screen.left + screen.width - tip_x), 100 };
        auto tip = read_box_until(shot, tip_box, shows("transcription"));
        keep("dictation-tooltip");
        EXPECT_NE(tip.text.find("dictation needs a speech model, and this build can download none"), std::string::npos)
            << "no tooltip saying why dictation cannot record; OCR read:\n" << tip.text;
        EXPECT_NE(tip.text.find("by hand shows in settings"), std::string::npos) << tip.text;
        move_pointer(display, screen.left + screen.width / 2, screen.top + screen.height - 200);
        // Gone again: the picture the menu's place is compared with below
        // must not hold it (it reaches into the space the menu takes).
        auto gone = read_box_until(shot, tip_box, [](ScreenText const& s) { return s.text.find("transcription") == std::string::npos; });
        EXPECT_EQ(gone.text.find("transcription"), std::string::npos) << "the tooltip stayed";
    }

    // The permission menu, opened and picked from with the pointer; then
    // typed words are the composer's draft.
    auto mode = word_is(screen, "auto");
    ASSERT_TRUE(mode) << "no permission mode in the toolbar; OCR read:\n" << screen.text;
    Box const menu { mode->x - 80, mode->y + 8, 240, 160 };
    // where the menu comes, as it was before
    std::string under_menu = "-crop " + crop(menu.x, menu.y, menu.w, menu.h) + " -format '%[fx:mean]'";
    // once two pictures of it agree: a tooltip fading out is not the place as it stays
    double unopened = shot_figure(shot, under_menu);
    wait_until([&] {
        double before = unopened;
        unopened = shot_figure(shot, under_menu);
        return std::abs(unopened - before) < 0.0005;
    }, SHOWN_WAIT, std::chrono::milliseconds(300));
    click(display, mode->x, mode->y);
    std::optional<ScreenText::Word> plan;
    auto items = read_box_until(shot, menu, [&](ScreenText const& s) { return (plan = word_is(s, "plan")) && word_is(s, "ask"); });
    ASSERT_TRUE(plan) << "no permission menu; OCR read:\n" << items.text;
    click(display, plan->x, plan->y);
    // the menu has gone before the keys come
    EXPECT_TRUE(wait_until([&] { return std::abs(shot_figure(shot, under_menu) - unopened) < 0.002; }, SHOWN_WAIT, std::chrono::milliseconds(100)))
        << "the menu stayed";
    type_text(display, "Where is it");
    std::optional<ScreenText::Word> draft;
    auto typed = read_box_until(shot, content_of(screen), [&](ScreenText const& s) {
        return (draft = find_word(s, "where")) && s.text.find("where is it") != std::string::npos;
    });
    keep("typed-after-menu");
    ASSERT_TRUE(draft) << "the keys typed after the menu closed are not in the composer; OCR read:\n" << typed.text;
    EXPECT_NE(typed.text.find("where is it"), std::string::npos) << "keys were lost; OCR read:\n" << typed.text;
    EXPECT_LT(std::abs(draft->y - placeholder->y), 12) << "the words landed elsewhere than the field; OCR read:\n" << typed.text;
    key(display, XK_Return);

    // The answer: the written link coloured and underlined, the body text
    // beside it neither.
    std::optional<ScreenText::Word> link, body;
    auto answered = read_box_until(shot, content_of(screen), [&](ScreenText const& s) {
        return (link = word_is(s, LINKED)) && (body = word_is(s, "first")) && s.text.find("broken") != std::string::npos;
    }, PAGE_WAIT);
    keep("answer");
    ASSERT_TRUE(link && body) << "no answer; OCR read:\n" << answered.text;
    // the pick took: the task was started in the mode picked
    EXPECT_NE(test::read_file(home.tolk() / "sessions" / "index.json").find(R"("permissionMode":"plan")"), std::string::npos);
    EXPECT_LT(std::abs(link->y - body->y), 6);
    {
        // boxes over the words' middles, from their x-height down past the baseline
        int const half = 14, up = 8, down = 12;
        double link_colour = most_colour(shot, link->x - half, link->y - up, 2 * half, up + down);
        double body_colour = most_colour(shot, body->x - half, body->y - up, 2 * half, up + down);
        double link_line = fullest_ink_row(shot, link->x - half, link->y - up, 2 * half, up + down);
        double body_line = fullest_ink_row(shot, body->x - 10, body->y - up, 20, up + down);
        std::fprintf(stderr, "[walk] colour: link %.2f, body %.2f; fullest row: link %.2f, body %.2f\n", link_colour, body_colour, link_line, body_line);
        EXPECT_GT(link_colour, 0.3) << "the written link is drawn grey, as the body text";
        EXPECT_LT(body_colour, 0.15) << "the body text is coloured";
        EXPECT_GT(link_line, 0.9) << "no line under the written link";
        EXPECT_LT(body_line, 0.8) << "a line under the body text";
    }

    // At 1024 x 700 the long path wraps: its last characters are read
    // inside the turn, on a line below the answer's first.
    XResizeWindow(display, window, 1024, 700);
    XFlush(display);
    Box at;
    ASSERT_TRUE(wait_until([&] { return (at = painted(shot)).w <= 1024 && at.h <= 700; }, SHOWN_WAIT)) << "the window kept its size";
    screen = { .left = at.x, .top = at.y, .width = at.w, .height = at.h };
    std::optional<ScreenText::Word> tail, first_line;
    auto wrapped = read_box_until(shot, content_of(screen), [&](ScreenText const& s) {
        return (tail = find_word(s, "app.ts:1)")) && (first_line = find_word(s, "broken"));
    });
    keep("wrapped-at-1024");
    EXPECT_TRUE(tail && first_line) << "the long path's end is not on screen; OCR read:\n" << wrapped.text;
    if (tail && first_line) {
        EXPECT_LT(tail->x, screen.left + screen.width - 20);
        EXPECT_GT(tail->y, first_line->y + 30) << "the path's end is not on a line of its own";
    }

    // A settled task opened from the settled list: its composer's Unsettle
    // goes back to the active list, where the task is selected.
    std::optional<ScreenText::Word> toggle;
    auto sidebar = read_box_until(shot, sidebar_of(screen), [&](ScreenText const& s) { return (toggle = word_is(s, "settled")).has_value(); });
    ASSERT_TRUE(toggle) << "no Show settled; OCR read:\n" << sidebar.text;
    click(display, toggle->x, toggle->y);
    std::optional<ScreenText::Word> row;
    sidebar = read_box_until(shot, sidebar_of(screen), [&](ScreenText const& s) { return (row = find_word(s, "pelican")) && word_is(s, "active"); });
    ASSERT_TRUE(row) << "the settled task is not listed; OCR read:\n" << sidebar.text;
    click(display, row->x, row->y);
    std::optional<ScreenText::Word> unsettle;
    auto bar = read_box_until(shot, foot_of(screen), [&](ScreenText const& s) {
        return s.text.find("unsettle this task") != std::string::npos && (unsettle = word_is(s, "unsettle", true)) && unsettle->x > s.left + s.width / 2;
    });
    ASSERT_TRUE(unsettle && unsettle->x > screen.left + screen.width / 2) << "no Unsettle in the composer; OCR read:\n" << bar.text;
    click(display, unsettle->x, unsettle->y);
    // The sidebar (read alone: the header's tabs throw tesseract off) is on
    // the active list and lists the task; the header names it.
    ScreenText header;
    wait_until([&] {
        if (std::system(("import -window root " + shot).c_str()) != 0)
            return false;
        auto [sx, sy, sw, sh] = sidebar_of(screen);
        sidebar = read_box(shot, sx, sy, sw, sh);
        auto [hx, hy, hw, hh] = header_of(screen);
        header = read_box(shot, hx, hy, hw, hh);
        return sidebar.text.find("show settled") != std::string::npos && find_word(sidebar, "pelican") && find_word(header, "pelican");
    }, SHOWN_WAIT, std::chrono::milliseconds(100));
    keep("unsettled");
    EXPECT_NE(sidebar.text.find("show settled"), std::string::npos) << "the sidebar is not on the active list; OCR read:\n" << sidebar.text;
    EXPECT_EQ(sidebar.text.find("nothing settled yet"), std::string::npos) << sidebar.text;
    row = find_word(sidebar, "pelican");
    ASSERT_TRUE(row) << "the task is not in the sidebar's list; OCR read:\n" << sidebar.text;
    EXPECT_TRUE(find_word(header, "pelican")) << "the header does not name the task; OCR read:\n" << header.text;
    {
        auto [fx, fy, fw, fh] = foot_of(screen);
        EXPECT_EQ(read_box(shot, fx, fy, fw, fh).text.find("unsettle"), std::string::npos) << "the composer still offers Unsettle";
        // selected: its row is shaded, unlike the sidebar under the list
        auto pixel = [&](int y) {
            return run_text("convert " + shot + " -crop 1x1+" + std::to_string(screen.left + 20) + "+" + std::to_string(y) + " -format '%[pixel:p{0,0}]' info:");
        };
        EXPECT_NE(pixel(row->y), pixel(row->y + 100)) << "the task's row is not shaded as the selected one";
    }

    // Settings › Spaces: the project's path without its leading "/".
    chord(display, { XK_Control_L }, XK_comma);
    std::optional<ScreenText::Word> spaces, about, accounts;
    auto nav = read_box_until(shot, sidebar_of(screen), [&](ScreenText const& s) {
        return (spaces = word_is(s, "spaces")) && (about = word_is(s, "about")) && (accounts = word_is(s, "accounts"));
    });
    ASSERT_TRUE(spaces && about && accounts) << "no settings; OCR read:\n" << nav.text;
    click(display, spaces->x, spaces->y);
    // the path from the home's folder on, as tesseract reads it (the rest
    // of the home's name is random letters)
    std::string from = repo.parent_path().parent_path().string().substr(1) + "/" + home.path().filename().string().substr(0, 10);
    auto page = read_box_until(shot, content_of(screen), [&](ScreenText const& s) { return s.text.find(from) != std::string::npos; });
    keep("spaces");
    auto at_path = page.text.find(from);
    ASSERT_NE(at_path, std::string::npos) << "no project path from '" << from << "'; OCR read:\n" << page.text;
    EXPECT_TRUE(at_path == 0 || page.text[at_path - 1] != '/') << "the path is shown with its leading '/'; OCR read:\n" << page.text;

    // Settings › About: analytics unavailable.
    click(display, about->x, about->y);
    page = read_box_until(shot, content_of(screen), shows_all({ "share basic analytics", "nothing is sent" }));
    keep("about");
    EXPECT_NE(page.text.find("share basic analytics unavailable in this build: it names no analytics service, so nothing is sent."), std::string::npos)
        << "OCR read:\n" << page.text;

    // Settings › Accounts: Codex's sign-in form heads its two methods. The
    // block's button (too small for tesseract beside the switch above it)
    // is all that is drawn right of its account's words.
    click(display, accounts->x, accounts->y);
    std::optional<ScreenText::Word> codex, account;
    page = read_box_until(shot, content_of(screen), [&](ScreenText const& s) {
        account.reset();
        if ((codex = word_is(s, "codex")))
            for (auto const& w : s.words)
                if (!account && w.text == "signed" && w.y > codex->y && w.y < codex->y + 60)
                    account = w;
        return account.has_value();
    });
    ASSERT_TRUE(account) << "no Codex account; OCR read:\n" << page.text;
    std::optional<ScreenText::Word> sign_in;
    {
        int strip_x = account->x + 150, strip_y = codex->y + 18, w = 0, h = 0, x = 0, y = 0;
        std::sscanf(run_text("convert " + shot + " -crop " + crop(strip_x, strip_y, screen.left + screen.width - 60 - strip_x, account->y + 12 - strip_y)
                        + " +repage -fuzz 10% -trim -format '%w %h %X %Y' info:").c_str(), "%d %d %d %d", &w, &h, &x, &y);
        ASSERT_TRUE(w > 30 && h > 12) << "no button in Codex's block: " << w << "x" << h;
        sign_in = ScreenText::Word { .text = "sign in", .x = strip_x + x + w / 2, .y = strip_y + y + h / 2 };
    }
    click(display, sign_in->x, sign_in->y);
    std::optional<ScreenText::Word> heading, method;
    page = read_box_until(shot, content_of(screen), [&](ScreenText const& s) { return (heading = word_is(s, "method")) && (method = find_word(s, "chatgpt")); });
    keep("sign-in");
    ASSERT_TRUE(heading && method) << "no Method heading over the methods; OCR read:\n" << page.text;
    EXPECT_NE(page.text.find("sign in to codex"), std::string::npos) << page.text;
    EXPECT_LT(heading->y, method->y) << "Method is not above the methods";
    EXPECT_TRUE(alive(child));
    XCloseDisplay(display);
}
