// Loaded by WebKit into the page's own process (a web process extension;
// the browser pane's contexts load none). Once the page has loaded, that
// process hands back the read-only pages its start-up read, as the window's
// does (base/memory.h), but for the engine's own code: drawing a session runs
// most of it again, and handed back it came straight back (some 30 MB of the
// process's growth over the first sessions opened). Before anything else,
// it loads the library the window names bound to its own libraries first
// (shell/page_preload.h): the GL driver's LLVM in software rendering.
#include "base/memory.h"

#include <dlfcn.h>
#include <string_view>
#include <webkit2/webkit-web-extension.h>

namespace {

constexpr guint AFTER_LOAD_S = 2;
constexpr std::string_view ENGINE_CODE[] = { "libwebkit2gtk-", "libjavascriptcoregtk-" };

bool DONE = false;

void on_document_loaded(WebKitWebPage*, gpointer)
{
    if (DONE)
        return;
    DONE = true;
    g_timeout_add_seconds(AFTER_LOAD_S, [](gpointer) -> gboolean {
        tolk::base::release_start_up_pages(ENGINE_CODE);
        return G_SOURCE_REMOVE;
    }, nullptr);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer)
{
    g_signal_connect(page, "document-loaded", G_CALLBACK(on_document_loaded), nullptr);
}

} // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension, GVariant const* data)
{
    auto* named = const_cast<GVariant*>(data);
    if (named && g_variant_is_of_type(named, G_VARIANT_TYPE_STRING)) {
        // kept loaded: the driver takes it from here
        if (char const* library = g_variant_get_string(named, nullptr); *library && !dlopen(library, RTLD_LAZY | RTLD_DEEPBIND))
            g_warning("could not load %s ahead of the GL driver: %s", library, dlerror());
    }
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
