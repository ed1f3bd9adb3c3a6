// What a paste into the composer finds on the X clipboard: copied files
// (text/uri-list) become their paths; a picture becomes PNG bytes, which the
// store saves as "Pasted image.png". Copied text wins over a picture offered
// beside it, as a browser offers both for a copied image with its address.
#include "shell/internal.h"
#include "rt/runtime.h"
#include "store/attachments.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tolk::shell::detail {

namespace {

namespace attachments = store::attachments;
using namespace std::chrono_literals;

// GTK gives up on a silent clipboard owner by itself (after about 30 s);
// this only bounds the wait when the main loop no longer runs at all.
constexpr auto CLIPBOARD_WAIT = 45s;

struct Request {
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;
    attachments::Pasted pasted;
    std::vector<GdkAtom> targets;
};

// Each GTK callback owns one reference until it runs.
using Shared = std::shared_ptr<Request>;
Shared* hold(Shared const& request) { return new Shared(request); }
Shared take(gpointer data)
{
    std::unique_ptr<Shared> owned(static_cast<Shared*>(data));
    return *owned;
}

void finish(Shared const& request, attachments::Pasted pasted)
{
    std::lock_guard guard(request->lock);
    request->pasted = std::move(pasted);
    request->done = true;
    request->changed.notify_all();
}

bool offers(Request const& request, char const* target)
{
    GdkAtom atom = gdk_atom_intern_static_string(target);
    for (GdkAtom t : request.targets)
        if (t == atom)
            return true;
    return false;
}

void on_image(GtkClipboard*, GdkPixbuf* pixbuf, gpointer data)
{
    Shared request = take(data);
    if (!pixbuf)
        return finish(request, std::monostate {});
    gchar* buffer = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    if (!gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", &error, nullptr)) {
        std::fprintf(stderr, "[clipboard err] could not encode the pasted picture: %s\n", error ? error->message : "?");
        g_clear_error(&error);
        return finish(request, std::monostate {});
    }
    attachments::PngBytes png { .bytes = std::string(buffer, size) };
    g_free(buffer);
    finish(request, std::move(png));
}

void on_png(GtkClipboard* clipboard, GtkSelectionData* selection, gpointer data)
{
    Shared request = take(data);
    gint length = selection ? gtk_selection_data_get_length(selection) : -1;
    if (length > 0) {
        auto const* bytes = reinterpret_cast<char const*>(gtk_selection_data_get_data(selection));
        return finish(request, attachments::PngBytes { .bytes = std::string(bytes, std::size_t(length)) });
    }
    // An owner that lists PNG but sends nothing: let GTK convert what it has.
    gtk_clipboard_request_image(clipboard, on_image, hold(request));
}

// After the files: text wins, then PNG as offered, then any other picture
// format GTK can read, converted to PNG.
void read_picture(GtkClipboard* clipboard, Shared const& request)
{
    GdkAtom* atoms = request->targets.data();
    gint n = gint(request->targets.size());
    if (gtk_targets_include_text(atoms, n))
        return finish(request, std::monostate {});
    if (offers(*request, "image/png"))
        return gtk_clipboard_request_contents(clipboard, gdk_atom_intern_static_string("image/png"), on_png, hold(request));
    if (gtk_targets_include_image(atoms, n, FALSE))
        return gtk_clipboard_request_image(clipboard, on_image, hold(request));
    finish(request, std::monostate {});
}

void on_uris(GtkClipboard* clipboard, GtkSelectionData* selection, gpointer data)
{
    Shared request = take(data);
    gint length = selection ? gtk_selection_data_get_length(selection) : -1;
    if (length > 0) {
        auto const* bytes = reinterpret_cast<char const*>(gtk_selection_data_get_data(selection));
        auto paths = attachments::paths_from_uri_list(std::string_view(bytes, std::size_t(length)));
        if (!paths.empty())
            return finish(request, std::move(paths));
    }
    read_picture(clipboard, request);
}

void on_targets(GtkClipboard* clipboard, GdkAtom* atoms, gint n, gpointer data)
{
    Shared request = take(data);
    if (!atoms || n <= 0)
        return finish(request, std::monostate {});
    request->targets.assign(atoms, atoms + n);
    if (offers(*request, "text/uri-list"))
        return gtk_clipboard_request_contents(clipboard, gdk_atom_intern_static_string("text/uri-list"), on_uris, hold(request));
    read_picture(clipboard, request);
}

// Called on the blocking pool: GTK's clipboard answers only on the main
// thread, so the request starts there and this thread waits for its end.
attachments::Pasted read_clipboard()
{
    auto request = std::make_shared<Request>();
    rt::post_main([request] {
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        gtk_clipboard_request_targets(clipboard, on_targets, hold(request));
    });
    std::unique_lock guard(request->lock);
    if (!request->changed.wait_for(guard, CLIPBOARD_WAIT, [&] { return request->done; }))
        return std::monostate {};
    return std::move(request->pasted);
}

} // namespace

void install_clipboard_reader()
{
    attachments::set_clipboard_reader(read_clipboard);
}

} // namespace tolk::shell::detail
