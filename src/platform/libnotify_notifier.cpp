/*
 * Shows desktop notifications through libnotify and forwards clicks on them to a listener. Every
 * libnotify call is run on the main thread through on_main_, and shown_ maps the server's
 * notification id to the caller's id and the referenced object. A click signal queues an action in
 * clicks_ under mu_ and wakes the deliverer thread, which calls the listener outside the lock. A
 * close signal drops the map entry and releases the object on a later idle pass. Destruction stops
 * and joins the deliverer before disconnecting and releasing the notifications still held.
 */
#include "platform/libnotify_notifier.hpp"

#include <libnotify/notify.h>

#include <optional>
#include <utility>

namespace velmor::platform {

namespace {

// The error returned when on_main_ reports that the work never ran.
constexpr const char* kLoopEnded = "the main loop has ended";

// The server's capabilities; none when the bus call failed.
std::optional<std::vector<std::string>> server_caps() {
  // The list and its strings are ours to free, so they are copied into std::string and then
  // released with g_list_free_full and g_free.
  GList* caps = notify_get_server_caps();
  if (!caps) return std::nullopt;
  std::vector<std::string> out;
  for (GList* l = caps; l; l = l->next) out.emplace_back(static_cast<const char*>(l->data));
  g_list_free_full(caps, g_free);
  return out;
}

bool has(const std::vector<std::string>& caps, std::string_view cap) {
  for (const auto& c : caps)
    if (c == cap) return true;
  return false;
}

// The id is read from the object's "id" property after a successful show, and it keys shown_.
unsigned server_id(NotifyNotification* n) {
  gint id = 0;
  g_object_get(n, "id", &id, nullptr);
  return unsigned(id);
}

}  // namespace

LibnotifyNotifier::LibnotifyNotifier(const std::string& app_name, OnMain on_main)
    : on_main_(std::move(on_main)), deliverer_([this] { deliver_loop(); }) {
  // notify_init runs only when libnotify is not yet initialised, so a later notifier keeps the
  // first application name.
  if (!notify_is_initted()) notify_init(app_name.c_str());
}

LibnotifyNotifier::~LibnotifyNotifier() {
  {
    std::lock_guard lock(mu_);
    // stopping_ is set under mu_, so the deliverer's wait predicate cannot miss it between
    // checking and sleeping.
    stopping_ = true;
  }
  wake_.notify_all();
  deliverer_.join();
  // Handlers are disconnected before each unref, so no signal carrying this pointer arrives after
  // destruction.
  for (auto& [_, s] : shown_) {
    g_signal_handlers_disconnect_by_data(s.notification, this);
    g_object_unref(s.notification);
  }
}

Status LibnotifyNotifier::show(const desktop::Notification& n) {
  // Stays the loop error unless the lambda overwrites it; ran being false covers the case where
  // the lambda never ran.
  Status result = err(kLoopEnded);
  const bool ran = on_main_([&] {
    NotifyNotification* shown = notify_notification_new(n.title.c_str(), n.body.c_str(), nullptr);
    notify_notification_add_action(shown, "default", "Open", &LibnotifyNotifier::on_default_action, this, nullptr);
    GError* error = nullptr;
    if (!notify_notification_show(shown, &error)) {
      result = err(error ? error->message : "the notification could not be shown");
      if (error) g_error_free(error);
      g_object_unref(shown);
      return;
    }
    g_signal_connect(shown, "closed", G_CALLBACK(&LibnotifyNotifier::on_closed), this);
    const unsigned sid = server_id(shown);
    // emplace would keep an existing entry for sid and drop the new one, so any old entry is
    // disconnected, unreferenced and erased first.
    if (auto old = shown_.find(sid); old != shown_.end()) {
      g_signal_handlers_disconnect_by_data(old->second.notification, this);
      g_object_unref(old->second.notification);
      shown_.erase(old);
    }
    shown_.emplace(sid, Shown{n.id, shown});
    result = {};
  });
  if (!ran) return err(kLoopEnded);
  return result;
}

bool LibnotifyNotifier::renders_body_markup() {
  bool markup = false;
  on_main_([&] {
    auto caps = server_caps();
    // Reports markup only when the capability list was obtained and names body-markup. A failed
    // query or a loop that has ended gives false.
    markup = caps && has(*caps, "body-markup");
  });
  return markup;
}

Status LibnotifyNotifier::set_action_listener(std::function<void(const desktop::NotificationAction&)> listener) {
  Status result = err(kLoopEnded);
  on_main_([&] {
    auto caps = server_caps();
    if (!caps)
      result = err("the notification server could not be asked what it supports");
    else if (!has(*caps, "actions"))
      result = err("the notification server does not support actions");
    else
      result = {};
  });
  // The listener is stored only after the server is known to support actions. On any failure the
  // previous listener stays.
  if (!result) return result;
  std::lock_guard lock(mu_);
  listener_ = std::move(listener);
  return {};
}

void LibnotifyNotifier::on_default_action(NotifyNotification* n, char*, void* self_ptr) {
  auto* self = static_cast<LibnotifyNotifier*>(self_ptr);
  // Runs on the main thread from the action signal. An id missing from shown_ means the entry was
  // already dropped, so the click is ignored.
  auto it = self->shown_.find(server_id(n));
  if (it == self->shown_.end()) return;
  // A "tap" with no extra argument, carrying the caller's id recorded at show time.
  desktop::NotificationAction click{"tap", std::nullopt, it->second.id};
  {
    std::lock_guard lock(self->mu_);
    self->clicks_.push_back(std::move(click));
  }
  self->wake_.notify_all();
}

void LibnotifyNotifier::on_closed(NotifyNotification* n, void* self_ptr) {
  auto* self = static_cast<LibnotifyNotifier*>(self_ptr);
  auto it = self->shown_.find(server_id(n));
  // The pointer comparison ignores a close for an object that has since been replaced under the
  // same server id.
  if (it == self->shown_.end() || it->second.notification != n) return;
  g_signal_handlers_disconnect_by_data(n, self);
  // libnotify still uses the object after this handler; let go of it later.
  g_idle_add(
      [](gpointer obj) -> gboolean {
        g_object_unref(obj);
        return G_SOURCE_REMOVE;
      },
      n);
  self->shown_.erase(it);
}

// Clicks reach the listener off the main thread, one at a time, in the order they came.
void LibnotifyNotifier::deliver_loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    // Wakes on a new click or on shutdown. Once stopping_ is set, any clicks still queued are
    // never delivered.
    wake_.wait(lock, [&] { return stopping_ || !clicks_.empty(); });
    if (stopping_) return;
    auto click = std::move(clicks_.front());
    clicks_.pop_front();
    // The listener is copied under the lock and called unlocked. This lets set_action_listener
    // replace it mid-call, and a slow listener never blocks the main thread's queueing.
    auto listener = listener_;
    lock.unlock();
    if (listener) listener(click);
    lock.lock();
  }
}

}  // namespace velmor::platform
