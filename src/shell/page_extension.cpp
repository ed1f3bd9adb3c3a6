// Loaded by WebKit into the page's own process (a web process extension;
// the browser pane's contexts load none). Once the page has loaded, that
// process hands back its libraries' loader pages, as the window's does
// (base/memory.h). Where the page draws on the CPU, WebKit still needs an
// EGL display there, and Mesa's only driver brings LLVM: about 38 MB of its
// code were resident after start-up, run by its own start and never again.
#include "base/memory.h"

#include <webkit2/webkit-web-extension.h>

#include <string_view>

namespace {

constexpr guint AFTER_LOAD_S = 2;
constexpr std::string_view SOFTWARE_GL[] = { "/libLLVM", "/dri/" };

bool SOFTWARE = false;
bool DONE = false;

void on_document_loaded(WebKitWebPage*, gpointer)
{
    if (DONE)
        return;
    DONE = true;
    g_timeout_add_seconds(AFTER_LOAD_S, [](gpointer) -> gboolean {
        if (SOFTWARE)
            tolk::base::release_loader_pages(SOFTWARE_GL);
        else
            tolk::base::release_loader_pages();
        return G_SOURCE_REMOVE;
    }, nullptr);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer)
{
    g_signal_connect(page, "document-loaded", G_CALLBACK(on_document_loaded), nullptr);
}

} // namespace

// The window says whether the page draws on the CPU (a boolean).
extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension, GVariant const* data)
{
    auto* value = const_cast<GVariant*>(data);
    SOFTWARE = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
