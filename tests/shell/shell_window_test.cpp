// The real shell in-process under Xvfb, with a probe page packed like the
// front end: the bridge, events, both schemes, the page policy and quitting.
#include "command/dispatch.h"
#include "command/emit.h"
#include "shell/commands.h"
#include "shell/quit.h"
#include "shell/rendering.h"
#include "shell/shell.h"
#include "base/utf8.h"
#include "json/value.h"
#include "rt/async.h"
#include "rt/child.h"
#include "workspace/files.h"
#include "support/invoke.h"
#include "support/proc.h"
#include "window_util.h"
#include "support/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string_view>
#include <unistd.h>
#include <thread>
#include <vector>

namespace tolk::shell {
AssetTable shell_test_pages();
}

using namespace tolk;
namespace fs = std::filesystem;

namespace {

struct Run {
    test::TempHome home;
    std::optional<int> exit_status;
    std::vector<std::string> opened;
};

// The shell starts once per process and later calls return the same Run, with whatever exit status
// and opened addresses it has gathered. The tests count on a fresh one: after a test that quits,
// the next one's check that exit_status is still empty would fail in the same process.
Run& start_shell()
{
    static Run* run = [] {
        // Never deleted: the callbacks given to the shell keep this pointer and may run at any
        // time until the process ends.
        auto* r = new Run;
        // The home is switched before the shell starts, because the window state and the asset
        // scope are looked for below it.
        test::use_home(r->home.path().c_str());
        fs::path attachments = r->home.tolk() / "attachments" / "s1";
        fs::create_directories(attachments);
        fs::create_directories(r->home.path() / ".ssh");
        test::write_file(attachments / "note.txt", "inside the scope");
        test::write_file(r->home.path() / ".ssh" / "id_rsa", "secret key");
        fs::create_symlink(r->home.path() / ".ssh" / "id_rsa", attachments / "link.txt");

        // Commands are registered before the page loads, since the page calls them as soon as its
        // scripts run.
        shell::bind_commands(command::registry());
        shell::start({
            .assets = shell::shell_test_pages(),
            .exit = [r](int status) { r->exit_status = status; },
            .open_external = [r](std::string const& url) -> tolk::Result<void> {
                // as a desktop with no default browser answers
                if (url.ends_with("/refused"))
                    return tolk::Fail("Operation not supported");
                // A refused address has already returned above, so it never shows up in this list.
                r->opened.push_back(url);
                return {};
            },
        });
        std::string uri = "tolk://app/index.html?home=" + r->home.path().string();
        webkit_web_view_load_uri(shell::main_view(), uri.c_str());
        return r;
    }();
    return *run;
}

// Encodes the value back to JSON, so that one string comparison serves every type. A string
// therefore keeps its quotes in the expected text, and a missing key gives "<missing>", which no
// JSON value encodes to.
std::string member(json::Value const& root, std::string_view key)
{
    auto const* v = root.find(key);
    return v ? json::encode(json::Json::from_value(*v)) : "<missing>";
}

} // namespace

TEST(ShellWindow, PageCallsCommandsAndHearsEventsThroughTheBridge)
{
    auto& run = start_shell();
    std::string ready = test::wait_title("ready:");
    // wait_title hands back the title without its prefix, which leaves the page's JSON report of
    // everything it tried.
    auto doc = json::parse(ready);
    ASSERT_TRUE(doc) << ready;
    auto const& r = doc->root();

    struct Case {
        char const* key;
        std::string expected;
    };
    std::string home = run.home.path().string();
    // In the long rows the echoed name is cut at ECHO_LIMIT_BYTES, while the size in brackets is
    // the full one. "shell:" takes 6 bytes of that limit, so the second row shows 6 fewer n's, and
    // its full length is 1048576 + 6 = 1048582.
    Case const cases[] = {
        { "inline", "true" },   // the page's inline script runs by its hash
        { "injected", "false" }, // a script the page builds at run time does not
        { "dismiss", R"({"ok":null})" },
        { "unknown", R"({"err":"Command no_such_command not found"})" },
        { "acl", R"({"err":"Command shell:set_fullscreen not allowed by ACL"})" },
        // The page writes a run of "n" as n*<length>.
        { "longUnknown", R"({"err":"Command n*)" + std::to_string(ECHO_LIMIT_BYTES) + R"(… (1048576 bytes) not found"})" },
        { "longAcl", R"({"err":"Command shell:n*)" + std::to_string(ECHO_LIMIT_BYTES - 6) + R"(… (1048582 bytes) not allowed by ACL"})" },
        { "badArgs", R"({"err":"invalid args `sessionId` for command `notify_session`: command notify_session missing required key sessionId"})" },
        { "fileUrl", R"({"err":"Not allowed to open url file:///etc/passwd"})" },
        { "webUrl", R"({"ok":null})" },
        { "inScope", R"("inside the scope")" },
        { "dotDot", R"("refused")" },
        { "link", R"("refused")" },
        { "icon", R"("image/svg+xml")" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(member(r, c.key), c.expected);
    }
    // Just the start of the answer is pinned, because the focus depends on the display at that
    // moment.
    EXPECT_NE(member(r, "state").find("\"ok\":{\"focused\":"), std::string::npos) << member(r, "state");
    // Comparing the whole list also proves that the file URL refused above never reached the
    // opener.
    EXPECT_EQ(run.opened, std::vector<std::string> { "https://example.com/x" });

    // Emitted from another thread, delivered on the main one.
    std::thread([] { command::emit_json("session_title", R"({"sessionId":"s1","title":"Fix the \u2028 build"})"); }).join();
    EXPECT_EQ(test::wait_title("event:"), "session_title:{\"sessionId\":\"s1\",\"title\":\"Fix the \u2028 build\"}");

    // The screenshot shows the page's own background.
    cairo_surface_t* shot = nullptr;
    webkit_web_view_get_snapshot(shell::main_view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
            *static_cast<cairo_surface_t**>(data) = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
        },
        &shot);
    // The snapshot is asynchronous: its callback fills shot from the main loop, so the loop has to
    // turn before the surface can be used.
    ASSERT_TRUE(test::spin_until([&] { return shot != nullptr; }));
    fs::path png = fs::path(tolk::test::binary_dir()) / "tests" / "shell" / "probe-page.png";
    EXPECT_EQ(cairo_surface_write_to_png(shot, png.c_str()), CAIRO_STATUS_SUCCESS);
    // Cairo wants a flush before the pixels are read directly, or drawing still pending may not be
    // in them.
    cairo_surface_flush(shot);
    unsigned char const* pixels = cairo_image_surface_get_data(shot);
    int stride = cairo_image_surface_get_stride(shot);
    int x = cairo_image_surface_get_width(shot) / 2, y = cairo_image_surface_get_height(shot) - 10;
    // Rows are stride bytes apart, which can be more than width * 4. A little-endian machine
    // stores the 32-bit pixel as blue, green, red, alpha, so the checks below read red 20, green
    // 160, blue 90. The point is in the middle column, 10 pixels above the bottom edge.
    unsigned char const* px = pixels + y * stride + x * 4; // BGRA
    EXPECT_EQ(px[2], 20);
    EXPECT_EQ(px[1], 160);
    EXPECT_EQ(px[0], 90);
    cairo_surface_destroy(shot);
}

TEST(ShellWindow, CtrlQAsksTheFrontEndAndASecondRequestQuitsAfterSavingTheWindow)
{
    auto& run = start_shell();
    test::wait_title("ready:");
    test::press_key(GDK_KEY_q, GDK_CONTROL_MASK);
    EXPECT_EQ(test::wait_title("event:"), "quit_requested:null");
    // The first request leaves two traces, the event and the pending flag. The flag is what turns
    // the next request into a quit.
    EXPECT_TRUE(shell::quit::pending());
    EXPECT_FALSE(run.exit_status);

    // The close button asks the same way; while a request is pending it quits.
    gtk_window_close(shell::main_window());
    // The exit callback only stores the status, so the process and its main loop go on and the
    // window can still be examined.
    ASSERT_TRUE(test::spin_until([&] { return run.exit_status.has_value(); }));
    EXPECT_EQ(*run.exit_status, 0);
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(shell::main_window())));
    // Read once the exit callback has run: the state must already be on disk by then, since a real
    // exit would leave no later chance to write it.
    auto state = test::read_file(run.home.path() / ".config" / "com.halvek.tolk" / ".window-state.json");
    EXPECT_NE(state.find("\"main\":{\"width\":1200,\"height\":800"), std::string::npos) << state;
}

TEST(ShellWindow, DismissedQuitAsksAgainAndConfirmQuits)
{
    auto& run = start_shell();
    test::wait_title("ready:");
    gtk_window_close(shell::main_window());
    EXPECT_EQ(test::wait_title("event:"), "quit_requested:null");
    // The bridge answers with a promise. Its result goes into the title under a prefix of its own,
    // so it cannot be taken for an event.
    webkit_web_view_evaluate_javascript(shell::main_view(),
        "window.webkit.messageHandlers.tolk.postMessage({cmd: 'dismiss_quit', args: {}}).then(a => document.title = 'dismissed:' + a)",
        -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(test::wait_title("dismissed:"), R"({"ok":null})");
    // With the flag cleared the shell is back at the start, so the Ctrl+Q below has to ask again;
    // with the flag still set it would quit at once.
    EXPECT_FALSE(shell::quit::pending());

    test::press_key(GDK_KEY_q, GDK_CONTROL_MASK);
    EXPECT_EQ(test::wait_title("event:"), "quit_requested:null");
    EXPECT_FALSE(run.exit_status);
    // No reply is collected here: the exit callback is the evidence that the command worked.
    webkit_web_view_evaluate_javascript(shell::main_view(),
        "window.webkit.messageHandlers.tolk.postMessage({cmd: 'confirm_quit', args: {}})", -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(test::spin_until([&] { return run.exit_status.has_value(); }));
    EXPECT_EQ(*run.exit_status, 0);
}

TEST(ShellWindow, PageStaysOnTheAppOrigin)
{
    auto& run = start_shell();
    test::wait_title("ready:");
    webkit_web_view_evaluate_javascript(shell::main_view(),
        // Script run by the embedder counts as a gesture, and so do timers
        // shorter than a second after it.
        "setTimeout(() => { const f = document.createElement('iframe'); f.src = 'https://example.com/frame';"
        " document.body.append(f); location.href = 'https://example.com/away'; }, 1200);",
        -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    // The condition is never true, so this runs the main loop for the full 2500 ms: 1200 until the
    // page's timer fires and 1300 for the frame and the navigation to be dealt with.
    test::spin_until([] { return false; }, std::chrono::milliseconds(2500));
    EXPECT_TRUE(std::string(webkit_web_view_get_uri(shell::main_view())).starts_with("tolk://app/index.html"));
    // Without a user gesture nothing is opened outside either (the page's
    // own shell:open_url call is the only one).
    EXPECT_EQ(run.opened, std::vector<std::string> { "https://example.com/x" });
}

TEST(ShellWindow, ALinkThePageFollowsThatTheDesktopRefusesIsReportedToThePage)
{
    auto& run = start_shell();
    test::wait_title("ready:");
    struct Case {
        char const* name;
        char const* script; // run by the embedder, so a user gesture
        char const* url;
    };
    Case const cases[] = {
        { "a new window's anchor",
            "const a = document.createElement('a'); a.href = 'https://example.com/blank/refused'; a.target = '_blank';"
            " document.body.append(a); a.click(); a.remove();",
            "https://example.com/blank/refused" },
        { "a navigation", "location.href = 'https://example.com/away/refused';", "https://example.com/away/refused" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous event stays in the title, so without this reset the second row could read
        // the first row's report. Waiting for the new title makes sure that the script has run
        // before the next one starts.
        webkit_web_view_evaluate_javascript(shell::main_view(), "document.title = 'waiting'", -1, nullptr, nullptr, nullptr, nullptr, nullptr);
        test::wait_title("waiting");
        webkit_web_view_evaluate_javascript(shell::main_view(), c.script, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
        EXPECT_EQ(test::wait_title("event:"),
            std::string("shell:open_url_failed:{\"url\":\"") + c.url + "\",\"reason\":\"Operation not supported\"}");
    }
    // A refused link must not fall back to loading in the window: the page is still the app's own,
    // and the list of opened addresses below has gained nothing.
    EXPECT_TRUE(std::string(webkit_web_view_get_uri(shell::main_view())).starts_with("tolk://app/index.html"));
    EXPECT_EQ(run.opened, std::vector<std::string> { "https://example.com/x" });
}

namespace {

// What `script` evaluates to in the app's page, as text.
std::string page_text(std::string const& script)
{
    // Shared between this function and the callback. If the wait times out, this function returns
    // first, and a late callback still has valid storage to write to.
    auto out = std::make_shared<std::optional<std::string>>();
    webkit_web_view_evaluate_javascript(shell::main_view(), script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
            // Takes over the heap copy made for the callback, so it is freed on the early return
            // for an error too.
            std::unique_ptr<std::shared_ptr<std::optional<std::string>>> held(static_cast<std::shared_ptr<std::optional<std::string>>*>(data));
            GError* error = nullptr;
            // Null when the script throws. The error's message then becomes the result, so a
            // failed comparison prints it instead of hiding it.
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
            if (!value) {
                **held = std::string("error: ") + (error ? error->message : "?");
                g_clear_error(&error);
                return;
            }
            char* text = jsc_value_to_string(value);
            **held = text ? text : "";
            g_free(text);
            g_object_unref(value);
        },
        new std::shared_ptr<std::optional<std::string>>(out));
    test::spin_until([&] { return out->has_value(); });
    // Reached without a value only after a timeout; the fixed text then fails the caller's
    // comparison.
    return out->value_or("no answer");
}

// The action of the header-bar menu's item `label`, looked for in every
// section and submenu: "win.paste".
std::string menu_action(GMenuModel* model, std::string const& label)
{
    // Depth first: an item is compared by its own label, then its section and submenu are searched
    // the same way. The first match that has an action wins.
    for (gint i = 0; i < g_menu_model_get_n_items(model); ++i) {
        gchar* name = nullptr;
        gchar* action = nullptr;
        g_menu_model_get_item_attribute(model, i, G_MENU_ATTRIBUTE_LABEL, "s", &name);
        g_menu_model_get_item_attribute(model, i, G_MENU_ATTRIBUTE_ACTION, "s", &action);
        // Copied before the two strings are freed. An attribute the item lacks leaves its pointer
        // null, which reads as no match and which g_free accepts.
        std::string found = name && label == name && action ? action : "";
        g_free(name);
        g_free(action);
        if (!found.empty())
            return found;
        for (char const* link : { G_MENU_LINK_SECTION, G_MENU_LINK_SUBMENU }) {
            if (GMenuModel* inner = g_menu_model_get_item_link(model, i, link)) {
                found = menu_action(inner, label);
                // The link is returned with a reference of its own, so it is dropped before the
                // result is looked at, whether or not there was a match.
                g_object_unref(inner);
                if (!found.empty())
                    return found;
            }
        }
    }
    // Empty means not found, at every level of the recursion; the caller's check for "win." then
    // fails and names the label.
    return "";
}

GtkMenuButton* header_menu_button()
{
    GtkWidget* header = gtk_window_get_titlebar(shell::main_window());
    GList* children = gtk_container_get_children(GTK_CONTAINER(header));
    GtkMenuButton* button = nullptr;
    for (GList* c = children; c; c = c->next)
        if (GTK_IS_MENU_BUTTON(c->data))
            button = GTK_MENU_BUTTON(c->data);
    // The list belongs to the caller, the widgets in it do not, so only the list is freed. The
    // button stays valid as long as the header bar holds it.
    g_list_free(children);
    return button;
}

} // namespace

// The window's Edit items act on the page's focused field, while the menu's
// popover holds the keyboard.
TEST(ShellWindow, TheEditMenuCopiesPastesAndUndoesInTheFocusedField)
{
    start_shell();
    test::wait_title("ready:");
    GtkMenuButton* button = header_menu_button();
    ASSERT_NE(button, nullptr);
    GMenuModel* menu = gtk_menu_button_get_menu_model(button);
    ASSERT_NE(menu, nullptr);
    GActionGroup* actions = gtk_widget_get_action_group(GTK_WIDGET(shell::main_window()), "win");
    ASSERT_NE(actions, nullptr);
    // Chosen from the open menu, as a click on the item does.
    auto choose = [&](std::string const& label) {
        std::string action = menu_action(menu, label);
        // Inside a lambda a failed ASSERT leaves the lambda alone: the test is marked as failed
        // but goes on with its next step.
        ASSERT_TRUE(action.starts_with("win.")) << label << ": " << action;
        // Opening the menu first is the point: its popover takes the keyboard focus from the page,
        // and the action must still find the field.
        if (!gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(button)))
            gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(button), TRUE);
        // The menu names its actions with the group in front, the group itself without it:
        // "win.paste" is activated as "paste".
        g_action_group_activate_action(actions, action.substr(4).c_str(), nullptr);
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(button), FALSE);
    };
    // The edit is carried out in the page's process some time after the action returns, so the
    // value is polled rather than read once.
    auto value_becomes = [&](std::string const& want) {
        return test::spin_until([&] { return page_text("document.getElementById('edit-probe').value") == want; });
    };
    // The script's last expression is its result: "true" shows that the field exists and has the
    // page's focus before any menu item is tried.
    ASSERT_EQ(page_text("const f = document.createElement('input'); f.id = 'edit-probe'; f.value = 'hello';"
                        " document.body.append(f); f.focus(); document.activeElement === f"),
        "true");
    // Focus inside the page is not enough; GTK also has to regard the web view as the window's
    // focused widget.
    gtk_widget_grab_focus(GTK_WIDGET(shell::main_view()));

    choose("Select All");
    choose("Copy");
    // Puts the caret behind the five letters and drops the selection. Otherwise Paste would
    // replace the selected "hello" with itself, and the value would not change.
    page_text("document.getElementById('edit-probe').setSelectionRange(5, 5); 0");
    choose("Paste");
    EXPECT_TRUE(value_becomes("hellohello")) << page_text("document.getElementById('edit-probe').value");
    // One Undo must take back the whole paste, from "hellohello" to "hello", and the Redo after it
    // must bring it back in one step.
    choose("Undo");
    EXPECT_TRUE(value_becomes("hello")) << page_text("document.getElementById('edit-probe').value");
    choose("Redo");
    EXPECT_TRUE(value_becomes("hellohello")) << page_text("document.getElementById('edit-probe').value");
    choose("Select All");
    choose("Cut");
    EXPECT_TRUE(value_becomes("")) << page_text("document.getElementById('edit-probe').value");
}

namespace {

GtkWidget* folder_dialog()
{
    GtkWidget* found = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    // Only a mapped dialog counts, so one that exists but is not yet on screen keeps the caller
    // waiting.
    for (GList* t = toplevels; t; t = t->next)
        if (GTK_IS_FILE_CHOOSER_DIALOG(t->data) && gtk_widget_get_mapped(GTK_WIDGET(t->data)))
            found = GTK_WIDGET(t->data);
    g_list_free(toplevels);
    return found;
}

// A key press and release on `window`, through GTK's own dispatch.
void key_on(GtkWidget* window, guint keyval, GdkModifierType state)
{
    GdkDisplay* display = gdk_display_get_default();
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    guint16 code = 0;
    // The keyval alone is not a complete key event: the keycode comes from the display's keymap,
    // and stays 0 when no key there produces this symbol.
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count) && count > 0)
        code = static_cast<guint16>(keys[0].keycode);
    g_free(keys);
    for (GdkEventType type : { GDK_KEY_PRESS, GDK_KEY_RELEASE }) {
        GdkEvent* event = gdk_event_new(type);
        // gdk_event_free releases the event's window, so the event needs a reference of its own;
        // without it the dialog's window would lose one with each key.
        event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
        event->key.time = GDK_CURRENT_TIME;
        event->key.state = state;
        event->key.keyval = keyval;
        event->key.hardware_keycode = code;
        gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
        // Handed straight to GTK, without passing through the X server, so the dialog receives it
        // whether or not it has the X focus.
        gtk_main_do_event(event);
        gdk_event_free(event);
    }
}

} // namespace

// "Attach project" asks for a folder with nothing named: the dialog opens
// beside the last selected project, and a path typed into it is chosen.
TEST(ShellWindow, TheFolderDialogOpensBesideTheLastProjectAndTakesATypedPath)
{
    auto& run = start_shell();
    test::wait_title("ready:");
    fs::path code = run.home.path() / "code";
    fs::path typed = run.home.path() / "elsewhere" / "new-project";
    fs::create_directories(code / "alpha");
    fs::create_directories(code / "omega");
    fs::create_directories(typed);
    // Two projects with different parents: alpha was selected on 2026-01-01, beta on 2025-06-01.
    // Opening in "code" therefore shows that the later date decided, and that the parent was taken
    // rather than the project itself.
    test::write_file(run.home.tolk() / "projects.json",
        R"([{"path":")" + (code / "alpha").string() + R"(","name":"alpha","space":null,"lastSelected":"2026-01-01T00:00:00.000Z"},)"
        + R"({"path":")" + (run.home.path() / "older" / "beta").string() + R"(","name":"beta","space":null,"lastSelected":"2025-06-01T00:00:00.000Z"}])");

    webkit_web_view_evaluate_javascript(shell::main_view(),
        "window.webkit.messageHandlers.tolk.postMessage({cmd: 'shell:open_dialog', args: {directory: true, multiple: false}})"
        ".then(a => { window.chosen = a; })",
        -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    // The command answers only after the dialog closes, so the test looks for the dialog itself
    // among the toplevels instead of waiting for a reply.
    ASSERT_TRUE(test::spin_until([] { return folder_dialog() != nullptr; }));
    GtkWidget* dialog = folder_dialog();
    EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
    // The chooser reports its folder once it has loaded it.
    auto current = [&] {
        gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
        std::string path = folder ? folder : "";
        g_free(folder);
        return path;
    };
    EXPECT_TRUE(test::spin_until([&] { return current() == code.string(); })) << current();

    // Ctrl+L switches GTK's chooser to its location field, and the path is then typed one byte at
    // a time, which suits ASCII paths.
    key_on(dialog, GDK_KEY_l, GDK_CONTROL_MASK);
    for (char c : typed.string())
        key_on(dialog, gdk_unicode_to_keyval(static_cast<gunichar>(c)), GdkModifierType(0));
    GtkWidget* accept = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    ASSERT_NE(accept, nullptr);
    // The button turns sensitive once the chooser can accept what was typed; a click before that
    // would have no effect.
    EXPECT_TRUE(test::spin_until([&] { return gtk_widget_get_sensitive(accept); }));
    gtk_button_clicked(GTK_BUTTON(accept));
    // The page's title also shows the focus event the closing dialog causes.
    std::string const want = R"({"ok":")" + typed.string() + R"("})";
    EXPECT_TRUE(test::spin_until([&] { return page_text("String(window.chosen)") == want; })) << page_text("String(window.chosen)");
}

// 2026-12: the window and About named an icon no theme here has, and About
// showed a broken image. The icon comes from the packed front end.
TEST(ShellWindow, WindowAndAboutShowThePackedIcon)
{
    start_shell();
    test::wait_title("ready:");
    // Checked first, so that a missing file in the packed front end is told apart from an icon
    // that failed to load.
    EXPECT_NE(shell::find_asset(shell::frontend_assets(), "/icon-128.png"), nullptr);
    GdkPixbuf* icon = gtk_window_get_icon(shell::main_window());
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(icon), 128);
    // read from a PNG: the SVG loader kept librsvg mapped in the window's process
    std::ifstream maps("/proc/self/maps");
    // The whole map of this process, read after the window has its icon: a library used to decode
    // it would be listed by its path.
    std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    EXPECT_EQ(mapped.find("librsvg"), std::string::npos);

    GActionGroup* actions = gtk_widget_get_action_group(GTK_WIDGET(shell::main_window()), "win");
    ASSERT_NE(actions, nullptr);
    g_action_group_activate_action(actions, "about", nullptr);
    GtkAboutDialog* about = nullptr;
    // The dialog is found by type among the toplevels, since the action returns no handle to it.
    // The result of the wait is ignored because the null check below covers a timeout.
    test::spin_until([&] {
        GList* all = gtk_window_list_toplevels();
        for (GList* w = all; w; w = w->next)
            if (GTK_IS_ABOUT_DIALOG(w->data))
                about = GTK_ABOUT_DIALOG(w->data);
        g_list_free(all);
        return about != nullptr;
    });
    ASSERT_NE(about, nullptr);
    GdkPixbuf* logo = gtk_about_dialog_get_logo(about);
    ASSERT_NE(logo, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(logo), 128);
    gtk_widget_destroy(GTK_WIDGET(about));
}

// A project's video lies outside the asset scope: the viewer's answer lets
// the page load that one file, and no other.
TEST(ShellWindow, AVideoTheViewerOpenedPlaysFromTheProject)
{
    auto& run = start_shell();
    test::wait_title("ready:");
    fs::path project = run.home.path() / "project";
    fs::create_directories(project);
    // One second of a 64x48 test picture. The size matters later: the page reports it after
    // decoding, which shows that the real file was played.
    auto made = rt::block_on(rt::proc::output({ .program = "ffmpeg",
        .args = { "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-t", "1", "-pix_fmt", "yuv420p",
            (project / "clip.mp4").string() } }));
    // Two kinds of failure share the message: ffmpeg ran and printed an error, or it could not be
    // run at all.
    ASSERT_TRUE(made && made->status.success()) << (made ? made->err : made.error().chain());
    // Byte for byte the same video, so if the page is refused this one, the reason can only be its
    // path.
    fs::copy_file(project / "clip.mp4", project / "other.mp4");

    // Not just a read: opening the clip the way the viewer does is what lets the page load it. The
    // copy is never opened like this.
    auto body = rt::block_on(workspace::files::read_file((project / "clip.mp4").string()));
    ASSERT_TRUE(body) << body.error().chain();
    auto const* video = std::get_if<workspace::files::VideoBody>(&*body);
    ASSERT_NE(video, nullptr);
    // play() turns every outcome into text: "refused" when the request fails or is not ok,
    // "played" with the size once a frame has been decoded, "cannot play" when the bytes arrive
    // but do not decode. Promise.all keeps the order of the calls, so the title lists the opened
    // clip first and its copy second.
    std::string script = "const play = async (p) => {"
                         " const r = await fetch('tolk-asset://localhost' + encodeURI(p)).catch(() => null);"
                         " if (!r || !r.ok) return 'refused';"
                         " const v = document.createElement('video'); v.muted = true;"
                         " v.src = URL.createObjectURL(await r.blob()); document.body.append(v);"
                         " return await new Promise((done) => { v.onloadeddata = () => done('played ' + v.videoWidth + 'x' + v.videoHeight);"
                         " v.onerror = () => done('cannot play'); }); };"
                         "Promise.all([play('"
        + video->path + "'), play('" + (project / "other.mp4").string()
        + "')]).then(r => document.title = 'video:' + r.join(','));";
    webkit_web_view_evaluate_javascript(shell::main_view(), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(test::wait_title("video:"), "played 64x48,refused");
}

namespace {

// Looks for part of a library's path among a process's mappings, so it tells what is loaded at
// this moment, whichever way it got there.
bool maps_name(pid_t pid, std::string_view name)
{
    return test::read_proc("/proc/" + std::to_string(pid) + "/maps").find(name) != std::string::npos;
}

// The kernel keeps 15 characters of a process name, which is why callers compare with
// "WebKitWebProces" and "WebKitNetworkPr". The text also ends in a newline, so they test how it
// starts.
std::string comm_of(pid_t pid) { return test::read_proc("/proc/" + std::to_string(pid) + "/comm"); }

} // namespace

// Xvfb offers no direct rendering: GL would run on the CPU.
TEST(ShellWindow, UnderXvfbThePageIsDrawnWithoutCompositing)
{
    start_shell();
    test::wait_title("ready:");
    auto facts = shell::display_facts();
    EXPECT_TRUE(facts.x11);
    EXPECT_FALSE(facts.x11_direct);
    WebKitSettings* settings = webkit_web_view_get_settings(shell::main_view());
    EXPECT_EQ(webkit_settings_get_hardware_acceleration_policy(settings), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    // The window's process keeps Mesa's driver (and libLLVM) out; the page's
    // process, which WebKit cannot run without EGL, still gets it, and
    // nothing set for the window's process is left for children to inherit.
    EXPECT_FALSE(maps_name(getpid(), "swrast_dri"));
    EXPECT_FALSE(maps_name(getpid(), "libLLVM"));
    // Checked after the page is ready: whatever steered GL in the window's process must be gone
    // from its environment by now.
    EXPECT_EQ(std::getenv("GDK_GL"), nullptr);
    EXPECT_EQ(std::getenv("__EGL_VENDOR_LIBRARY_FILENAMES"), nullptr);
    std::vector<pid_t> pages;
    for (pid_t child : test::children_of(getpid()))
        if (comm_of(child).starts_with("WebKitWebProces"))
            pages.push_back(child);
    // Has to stop the test, because front() on an empty list is undefined.
    ASSERT_FALSE(pages.empty());
    // Also backs up the negative checks above: the same search does find the driver in a process
    // that has it loaded.
    EXPECT_TRUE(maps_name(pages.front(), "swrast_dri"));
    // It draws no GDK GL either: GDK's GLX probe at its start is left out.
    EXPECT_FALSE(maps_name(pages.front(), "libGLX_mesa"));
}

namespace {

// A process's LD_PRELOAD as it started, if it had one.
std::optional<std::string> preload_of(std::string const& proc)
{
    // The environment under /proc is the one a process was started with; later changes through
    // setenv or unsetenv do not show there. "LD_PRELOAD=" is 11 characters long, so substr(11)
    // leaves the value.
    for (auto const& entry : test::environ_of(proc))
        if (entry.starts_with("LD_PRELOAD="))
            return entry.substr(11);
    return std::nullopt;
}

} // namespace

// WebKit's own processes start with flite's largest voice preloaded, first
// in their loader's search as it is in the window's; nothing spawned later
// inherits it.
TEST(ShellWindow, ThePagesProcessesStartWithTheLargeVoicePreloadedAndNothingElseDoes)
{
    // a preload of the user's own is theirs and left alone
    if (preload_of("/proc/self"))
        GTEST_SKIP() << "LD_PRELOAD set for the test";
    start_shell();
    test::wait_title("ready:");
    // getenv shows the present state, unlike preload_of: the variable must be gone from the
    // window's process once WebKit's processes have started.
    EXPECT_EQ(std::getenv("LD_PRELOAD"), nullptr);
    int checked = 0;
    for (pid_t child : test::children_of(getpid())) {
        std::string comm = comm_of(child);
        std::string proc = "/proc/" + std::to_string(child);
        // Children that are not WebKit's, or that have not mapped the voice, are passed over here.
        // The count at the end catches a WebKit process skipped for lack of it.
        if ((!comm.starts_with("WebKitWebProces") && !comm.starts_with("WebKitNetworkPr")) || !maps_name(child, "libflite_cmu_time_awb"))
            continue;
        auto preload = preload_of(proc);
        ASSERT_TRUE(preload) << comm;
        // Only the end of the path is compared, as the library's directory differs between
        // systems.
        EXPECT_TRUE(preload->ends_with("/libflite_cmu_time_awb.so.1")) << comm << ": " << *preload;
        ++checked;
    }
    // Without this count the loop would pass with no process examined at all.
    EXPECT_EQ(checked, 2) << "the web and the network process";
}
