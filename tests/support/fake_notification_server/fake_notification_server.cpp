/*
 * Plays a desktop notification service on a given D-Bus bus for tests. The constructor starts a
 * thread that creates its own GMainContext, connects, registers the object and requests the
 * well-known name. It blocks until that thread sets started_, so bus_, loop_ and ready_ are
 * settled when it returns. Method calls are answered on that thread. Notify calls are recorded
 * under mu_ and announced on changed_, which wait_for_call waits on, while invoke_action and close
 * emit signals on the same connection.
 */
#include "fake_notification_server/fake_notification_server.hpp"

#include <gio/gio.h>

#include <utility>

namespace velmor::fake {

namespace {

constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

constexpr const char* kIntrospection = R"XML(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)XML";

}  // namespace

FakeNotificationServer::FakeNotificationServer(const std::string& bus_address, std::vector<std::string> capabilities)
    : caps_(std::move(capabilities)) {
  thread_ = std::thread([this, bus_address] { run(bus_address); });
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return started_; });
}

// When connecting failed, run() skipped the loop, so the join only waits for its cleanup.
FakeNotificationServer::~FakeNotificationServer() {
  if (loop_) g_main_loop_quit(loop_);
  thread_.join();
}

void FakeNotificationServer::run(std::string address) {
  context_ = g_main_context_new();
  // The context is made thread-default before connecting, so the connection and the registered
  // object dispatch through this thread's loop.
  g_main_context_push_thread_default(context_);
  loop_ = g_main_loop_new(context_, FALSE);
  GError* error = nullptr;
  bus_ = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (bus_) {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {
        reinterpret_cast<GDBusInterfaceMethodCallFunc>(&FakeNotificationServer::on_call), nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus_, kPath, node->interfaces[0], &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", kInterface, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply) {
      guint32 answer = 0;
      g_variant_get(reply, "(u)", &answer);
      // ready_ becomes true only for answer 1. A call that fails or times out after 5000 ms leaves
      // it unchanged.
      ready_ = answer == 1;
      g_variant_unref(reply);
    }
  } else {
    g_error_free(error);
  }
  {
    // started_ is set even when connecting failed, so the constructor also returns for a bad
    // address.
    std::lock_guard lock(mu_);
    started_ = true;
  }
  changed_.notify_all();
  if (bus_) g_main_loop_run(loop_);
  if (bus_) {
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
  g_main_loop_unref(loop_);
  g_main_context_pop_thread_default(context_);
  g_main_context_unref(context_);
}

void FakeNotificationServer::on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                                     void* params_ptr, void* invocation_ptr, void* self_ptr) {
  auto* self = static_cast<FakeNotificationServer*>(self_ptr);
  auto* params = static_cast<GVariant*>(params_ptr);
  auto* invocation = static_cast<GDBusMethodInvocation*>(invocation_ptr);
  const std::string m = method;
  if (m == "GetCapabilities") {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    // Capabilities are returned in the order given to the constructor.
    for (const auto& c : self->caps_) g_variant_builder_add(&b, "s", c.c_str());
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &b));
  } else if (m == "GetServerInformation") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "velmor-tests", "1", "1.2"));
  } else if (m == "Notify") {
    const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    gint32 timeout = 0;
    GVariantIter* actions = nullptr;
    GVariant* hints = nullptr;
    // "&s" borrows strings from params. The actions come out as an iterator and the hints as a new
    // reference, both released below. timeout is read but not kept.
    g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                  &timeout);
    NotifyCall call{0, app, summary, body, {}};
    const char* a = nullptr;
    while (g_variant_iter_next(actions, "&s", &a)) call.actions.emplace_back(a);
    g_variant_iter_free(actions);
    g_variant_unref(hints);
    {
      std::lock_guard lock(self->mu_);
      // A nonzero replaces id is reused, e.g. replaces 7 records id 7 and leaves next_id_ alone;
      // zero takes next_id_ and advances it.
      call.id = replaces ? replaces : self->next_id_++;
      self->calls_.push_back(call);
    }
    // Waiters are woken after the lock is released, and the caller gets the id in its reply.
    self->changed_.notify_all();
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", call.id));
  } else if (m == "CloseNotification") {
    guint32 id = 0;
    g_variant_get(params, "(u)", &id);
    // The reply is sent before the NotificationClosed signal.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    self->close(id, 3);
  } else {
    // The method name becomes the error message.
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
  }
}

std::vector<NotifyCall> FakeNotificationServer::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// index is zero-based, so index 0 waits for the first Notify. The result is nullopt if bound
// passes first, otherwise a copy of that call.
std::optional<NotifyCall> FakeNotificationServer::wait_for_call(std::size_t index, std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  if (!changed_.wait_for(lock, bound, [&] { return calls_.size() > index; })) return std::nullopt;
  return calls_[index];
}

void FakeNotificationServer::invoke_action(std::uint32_t id, const std::string& key) {
  g_dbus_connection_emit_signal(bus_, nullptr, kPath, kInterface, "ActionInvoked",
                                g_variant_new("(us)", id, key.c_str()), nullptr);
  // Flushing makes the signal leave the connection before this returns.
  g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
}

void FakeNotificationServer::close(std::uint32_t id, std::uint32_t reason) {
  g_dbus_connection_emit_signal(bus_, nullptr, kPath, kInterface, "NotificationClosed",
                                g_variant_new("(uu)", id, reason), nullptr);
  g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
}

}  // namespace velmor::fake
