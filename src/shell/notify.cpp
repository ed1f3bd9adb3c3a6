// Desktop notifications through libnotify. Posting is a short D-Bus call
// made on the blocking pool; the click arrives later as a signal on the main
// loop, so no thread waits while a notification is shown.
#include "command/emit.h"
#include "shell/notify.h"
#include "shell/shell.h"
#include "rt/async.h"

#include <libnotify/notify.h>

#include <cstdio>
#include <mutex>

namespace tolk::shell {

namespace {

std::mutex NOTIFY_LOCK; // libnotify's own state is not thread-safe

void on_default_action(NotifyNotification*, char*, gpointer data)
{
    auto const* session_id = static_cast<std::string const*>(data);
    activate_window();
    command::emit("notification_activated", *session_id);
}

void on_closed(NotifyNotification* notification, gpointer)
{
    g_object_unref(notification); // the reference taken when it was shown
}

} // namespace

std::string notification_sound(std::string_view kind)
{
    // Exactly "asking": a session waits for the user's answer.
    return kind == "asking" ? "message-new-instant" : "";
}

void post_notification(std::string session_id, std::string kind, std::string title, std::string body)
{
    std::lock_guard guard(NOTIFY_LOCK);
    if (!notify_is_initted() && !notify_init("Tolk")) {
        std::fprintf(stderr, "[notify err] cannot reach the notification service\n");
        return;
    }
    NotifyNotification* notification = notify_notification_new(title.c_str(), body.c_str(), "tolk");
    std::string sound = notification_sound(kind);
    if (!sound.empty())
        notify_notification_set_hint_string(notification, "sound-name", sound.c_str());
    notify_notification_set_hint_string(notification, "desktop-entry", "tolk");
    notify_notification_add_action(notification, "default", "Open", on_default_action, new std::string(session_id),
        [](gpointer p) { delete static_cast<std::string*>(p); });
    g_signal_connect(notification, "closed", G_CALLBACK(on_closed), nullptr);
    GError* error = nullptr;
    if (!notify_notification_show(notification, &error)) {
        std::fprintf(stderr, "[notify err] %s\n", error ? error->message : "cannot show the notification");
        if (error)
            g_error_free(error);
        g_object_unref(notification);
    }
}

asio::awaitable<Result<void>> notify_session_command(std::string sessionId, std::string kind, std::string title, std::string body)
{
    asio::post(rt::blocking_pool(), [sessionId = std::move(sessionId), kind = std::move(kind), title = std::move(title), body = std::move(body)]() mutable {
        post_notification(std::move(sessionId), std::move(kind), std::move(title), std::move(body));
    });
    co_return Result<void> {};
}

} // namespace tolk::shell
