// The real application under Xvfb: Ctrl+V in the composer with a PNG on
// the X clipboard (as a picture viewer leaves it), then a BMP, then a copied
// file (a file manager's text/uri-list). Each picture is saved as "Pasted
// image.png" in a paste folder of its own (the BMP turned into a PNG) and
// all three reach the fake claude with the prompt: the pictures as image
// blocks, the file as its "@" mention.
#include "base/base64.h"

// gtest before Xlib: Xlib defines None and Bool as macros.
#include <gtest/gtest.h>

#include "support/window_x.h"
#include "support/paths.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <unistd.h>

using namespace tolk;
using namespace tolk::test;
namespace fs = std::filesystem;

namespace {

std::string const OWNER = binary_dir() + "/tests/fixtures/clipboard_owner";

// A clipboard owner until the test ends or the next one takes over.
using Owner = test::Reap;

// Starts the owner and waits for its "owned" line: a paste before that
// would read the previous owner's offer.
bool own_clipboard(Owner& owner, std::vector<std::string> args)
{
    int out[2];
    if (pipe(out) != 0)
        return false;
    pid_t child = fork();
    if (child == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        std::vector<char*> argv { const_cast<char*>(OWNER.c_str()) };
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(OWNER.c_str(), argv.data());
        _exit(127);
    }
    close(out[1]);
    owner.pid = child;
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n')
        line += c;
    close(out[0]);
    return line == "owned";
}

void paste(Display* display) { test::chord(display, { XK_Control_L }, XK_v); }

// The saved pictures so far.
std::vector<fs::path> pasted_images(fs::path const& temp)
{
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto const& root : fs::directory_iterator(temp, ec)) {
        if (!root.path().filename().string().starts_with("tolk-paste"))
            continue;
        for (auto const& folder : fs::directory_iterator(root.path(), ec))
            if (fs::exists(folder.path() / "Pasted image.png"))
                out.push_back(folder.path() / "Pasted image.png");
    }
    return out;
}

// Waits for the paste that makes `count` pictures; answers the new one.
std::optional<fs::path> wait_for_picture(fs::path const& temp, std::vector<fs::path> const& before)
{
    for (int i = 0; i < 100; ++i) {
        for (auto const& p : pasted_images(temp))
            if (std::find(before.begin(), before.end(), p) == before.end())
                return p;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return std::nullopt;
}

} // namespace

TEST(PasteWindow, APastedPictureAndACopiedFileAreBothAttachedAndSent)
{
    test::TempHome home;
    fs::path repo = test::add_project(home, "repo");
    // A copied file outside the project, under a name OCR reads as one word.
    fs::path copied = home.path() / "copied" / "notes.txt";
    test::write_file(copied, "remember the milk\n");
    fs::path picture = home.path() / "copied" / "red.png";
    sh("convert -size 12x12 xc:red " + picture.string());
    std::string png = test::read_file(picture);
    fs::path bitmap = home.path() / "copied" / "blue.bmp";
    sh("convert -size 10x10 xc:blue " + bitmap.string());
    fs::path temp = home.path() / "tmp";
    fs::create_directories(temp);

    fs::path records = home.path() / "records";
    test::write_file(records / "script.json", test::claude_turn_script(repo, "Seen both"));

    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr) << "needs a display (run under xvfb-run)";
    pid_t child = test::start_app(home.path(),
        { .records = records, .env = { { "FAKE_CLAUDE_SCRIPT", (records / "script.json").string() }, { "TMPDIR", temp.string() } } });
    test::Reap reap { child };
    Window window = wait_for_window(display, "Tolk", child);
    ASSERT_NE(window, 0u) << "no window titled Tolk";

    std::string shot = test::shot_file("paste-window");
    test::ScreenText screen;
    std::string seen;
    auto wait_for_text = [&](std::string const& text) {
        screen = read_screen_until(shot, test::shows(text));
        seen = screen.text;
        return seen.find(text) != std::string::npos;
    };
    ASSERT_TRUE(wait_for_text("worktree")) << "no composer on screen; OCR read:\n" << seen;
    auto [field_x, field_y] = test::new_task_field(screen);
    click(display, field_x, field_y);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    type_text(display, "Look at these");

    Owner viewer;
    ASSERT_TRUE(own_clipboard(viewer, { "--image", "image/png", picture.string() }));
    paste(display);
    auto saved = wait_for_picture(temp, {});
    ASSERT_TRUE(saved) << "no Pasted image.png under " << temp;
    EXPECT_EQ(test::read_file(*saved), png); // the clipboard's bytes as they came

    Owner other_viewer;
    ASSERT_TRUE(own_clipboard(other_viewer, { "--image", "image/bmp", bitmap.string() }));
    paste(display);
    auto converted = wait_for_picture(temp, { *saved });
    ASSERT_TRUE(converted) << "no second Pasted image.png under " << temp;
    std::string converted_png = test::read_file(*converted);
    EXPECT_TRUE(converted_png.starts_with("\x89PNG\r\n")) << converted_png.substr(0, 8);
    EXPECT_EQ(run_text("identify -format %wx%h '" + converted->string() + "'"), "10x10");

    Owner file_manager;
    ASSERT_TRUE(own_clipboard(file_manager, { "--uris", "file://" + copied.string() }));
    paste(display);
    EXPECT_TRUE(wait_for_text("notes.txt")) << "no chip for the copied file; OCR read:\n" << seen;
    // The pasted file gave no text: the field still reads what was typed.
    EXPECT_NE(seen.find("look at these"), std::string::npos) << seen;
    key(display, XK_Return);

    std::string received;
    for (int i = 0; i < 100 && received.find("Look at these") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        received = run_text("cat " + records.string() + "/stdin-*.jsonl 2>/dev/null");
    }
    EXPECT_NE(received.find("Look at these"), std::string::npos) << received;
    EXPECT_NE(received.find("@" + copied.string()), std::string::npos) << received;
    EXPECT_NE(received.find(R"("media_type":"image/png")"), std::string::npos) << received;
    EXPECT_NE(received.find(base64_encode(png)), std::string::npos) << received;
    EXPECT_NE(received.find(base64_encode(converted_png)), std::string::npos) << received;
    XCloseDisplay(display);
}
