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

Run& start_shell()
{
    static Run* run = [] {
        auto* r = new Run;
        test::use_home(r->home.path().c_str());
        fs::path attachments = r->home.tolk() / "attachments" / "s1";
        fs::create_directories(attachments);
        fs::create_directories(r->home.path() / ".ssh");
        test::write_file(attachments / "note.txt", "inside the scope");
        test::write_file(r->home.path() / ".ssh" / "id_rsa", "secret key");
        fs::create_symlink(r->home.path() / ".ssh" / "id_rsa", attachments / "link.txt");

        shell::bind_commands(command::registry());
        shell::start({
            .assets = shell::shell_test_pages(),
            .exit = [r](int status) { r->exit_status = status; },
            .open_external = [r](std::string const& url) { r->opened.push_back(url); },
        });
        std::string uri = "tolk://app/index.html?home=" + r->home.path().string();
        webkit_web_view_load_uri(shell::main_view(), uri.c_str());
        return r;
    }();
    return *run;
}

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
    auto doc = json::parse(ready);
    ASSERT_TRUE(doc) << ready;
    auto const& r = doc->root();

    struct Case {
        char const* key;
        std::string expected;
    };
    std::string home = run.home.path().string();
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
    EXPECT_NE(member(r, "state").find("\"ok\":{\"focused\":"), std::string::npos) << member(r, "state");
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
    ASSERT_TRUE(test::spin_until([&] { return shot != nullptr; }));
    fs::path png = fs::path(tolk::test::binary_dir()) / "tests" / "shell" / "probe-page.png";
    EXPECT_EQ(cairo_surface_write_to_png(shot, png.c_str()), CAIRO_STATUS_SUCCESS);
    cairo_surface_flush(shot);
    unsigned char const* pixels = cairo_image_surface_get_data(shot);
    int stride = cairo_image_surface_get_stride(shot);
    int x = cairo_image_surface_get_width(shot) / 2, y = cairo_image_surface_get_height(shot) - 10;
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
    EXPECT_TRUE(shell::quit::pending());
    EXPECT_FALSE(run.exit_status);

    // The close button asks the same way; while a request is pending it quits.
    gtk_window_close(shell::main_window());
    ASSERT_TRUE(test::spin_until([&] { return run.exit_status.has_value(); }));
    EXPECT_EQ(*run.exit_status, 0);
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(shell::main_window())));
    auto state = test::read_file(run.home.path() / ".config" / "com.halvek.tolk" / ".window-state.json");
    EXPECT_NE(state.find("\"main\":{\"width\":1200,\"height\":800"), std::string::npos) << state;
}

TEST(ShellWindow, DismissedQuitAsksAgainAndConfirmQuits)
{
    auto& run = start_shell();
    test::wait_title("ready:");
    gtk_window_close(shell::main_window());
    EXPECT_EQ(test::wait_title("event:"), "quit_requested:null");
    webkit_web_view_evaluate_javascript(shell::main_view(),
        "window.webkit.messageHandlers.tolk.postMessage({cmd: 'dismiss_quit', args: {}}).then(a => document.title = 'dismissed:' + a)",
        -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(test::wait_title("dismissed:"), R"({"ok":null})");
    EXPECT_FALSE(shell::quit::pending());

    test::press_key(GDK_KEY_q, GDK_CONTROL_MASK);
    EXPECT_EQ(test::wait_title("event:"), "quit_requested:null");
    EXPECT_FALSE(run.exit_status);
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
    test::spin_until([] { return false; }, std::chrono::milliseconds(2500));
    EXPECT_TRUE(std::string(webkit_web_view_get_uri(shell::main_view())).starts_with("tolk://app/index.html"));
    // Without a user gesture nothing is opened outside either (the page's
    // own shell:open_url call is the only one).
    EXPECT_EQ(run.opened, std::vector<std::string> { "https://example.com/x" });
}

// 2026-12: the window and About named an icon no theme here has, and About
// showed a broken image. The icon comes from the packed front end.
TEST(ShellWindow, WindowAndAboutShowThePackedIcon)
{
    start_shell();
    test::wait_title("ready:");
    EXPECT_NE(shell::find_asset(shell::frontend_assets(), "/icon.svg"), nullptr);
    GdkPixbuf* icon = gtk_window_get_icon(shell::main_window());
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(icon), 128);

    GActionGroup* actions = gtk_widget_get_action_group(GTK_WIDGET(shell::main_window()), "win");
    ASSERT_NE(actions, nullptr);
    g_action_group_activate_action(actions, "about", nullptr);
    GtkAboutDialog* about = nullptr;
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
    auto made = rt::block_on(rt::proc::output({ .program = "ffmpeg",
        .args = { "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-t", "1", "-pix_fmt", "yuv420p",
            (project / "clip.mp4").string() } }));
    ASSERT_TRUE(made && made->status.success()) << (made ? made->err : made.error().chain());
    fs::copy_file(project / "clip.mp4", project / "other.mp4");

    auto body = rt::block_on(workspace::files::read_file((project / "clip.mp4").string()));
    ASSERT_TRUE(body) << body.error().chain();
    auto const* video = std::get_if<workspace::files::VideoBody>(&*body);
    ASSERT_NE(video, nullptr);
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

bool maps_name(pid_t pid, std::string_view name)
{
    return test::read_proc("/proc/" + std::to_string(pid) + "/maps").find(name) != std::string::npos;
}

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
    EXPECT_EQ(std::getenv("GDK_GL"), nullptr);
    EXPECT_EQ(std::getenv("__EGL_VENDOR_LIBRARY_FILENAMES"), nullptr);
    std::vector<pid_t> pages;
    for (pid_t child : test::children_of(getpid()))
        if (comm_of(child).starts_with("WebKitWebProces"))
            pages.push_back(child);
    ASSERT_FALSE(pages.empty());
    EXPECT_TRUE(maps_name(pages.front(), "swrast_dri"));
}
