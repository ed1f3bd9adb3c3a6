// The application as `tolk` runs it, plus one probe: when the page has put
// its first frame on screen (two animation frames after its first script)
// it prints "first_paint <unix ns>" on stdout. run.sh measures from launch.
#include "app/commands.h"
#include "app/startup.h"
#include "command/dispatch.h"
#include "rt/runtime.h"
#include "shell/commands.h"
#include "shell/shell.h"

#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>

namespace {

constexpr char const* PROBE = R"JS(
requestAnimationFrame(() => requestAnimationFrame(() => window.webkit.messageHandlers.bench.postMessage("paint")));
)JS";

void on_paint(WebKitUserContentManager*, JSCValue*, gpointer)
{
    static bool once = false;
    if (once)
        return;
    once = true;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::printf("first_paint %lld\n", static_cast<long long>(ns));
    std::fflush(stdout);
}

} // namespace

int main()
{
    tolk::rt::init_process();
    tolk::app::bind_all_commands();
    tolk::shell::bind_commands(tolk::command::registry());
    return tolk::shell::run({
        .assets = tolk::shell::frontend_assets(),
        .setup = [] { tolk::app::start_background_tasks(); },
        .on_view = [](void* view) {
            WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(view));
            webkit_user_content_manager_register_script_message_handler(content, "bench");
            g_signal_connect(content, "script-message-received::bench", G_CALLBACK(on_paint), nullptr);
            WebKitUserScript* script = webkit_user_script_new(PROBE, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
            webkit_user_content_manager_add_script(content, script);
            webkit_user_script_unref(script);
        },
    });
}
