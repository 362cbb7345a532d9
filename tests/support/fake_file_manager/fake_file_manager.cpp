/*
 * Plays the desktop file manager on a given D-Bus bus for tests. The constructor creates a private
 * GMainContext and registers the object while that context is thread-default. It then claims the
 * well-known name and only after that starts a thread running the loop, so method calls are
 * handled on that thread. ShowItems calls are recorded under mutex_ for calls() and
 * wait_for_calls(), then answered, refused or held unanswered according to the mode. shutdown()
 * stops the thread before tearing down the connection and releasing held invocations.
 */
#include "fake_file_manager/fake_file_manager.hpp"

#include <gio/gio.h>

#include <stdexcept>

namespace velmor::testing {

namespace {

constexpr const char* kInterfaceXml = R"(
<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowFolders"><arg type="as" name="URIs" direction="in"/><arg type="s" name="StartupId" direction="in"/></method>
    <method name="ShowItems"><arg type="as" name="URIs" direction="in"/><arg type="s" name="StartupId" direction="in"/></method>
    <method name="ShowItemProperties"><arg type="as" name="URIs" direction="in"/><arg type="s" name="StartupId" direction="in"/></method>
  </interface>
</node>)";

// Any other method is refused with NotSupported and not recorded. "&s" borrows strings from
// parameters, so each is copied into a std::string. The call is recorded before the reply, so a
// caller that has its reply will find the call in calls().
void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<FakeFileManager*>(data);
  if (g_strcmp0(method, "ShowItems") != 0) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NotSupported",
                                               "only ShowItems is recorded");
    return;
  }
  FakeFileManager::ShowItemsCall call;
  GVariantIter* uris = nullptr;
  const gchar* startup_id = nullptr;
  g_variant_get(parameters, "(as&s)", &uris, &startup_id);
  const gchar* uri = nullptr;
  while (g_variant_iter_next(uris, "&s", &uri)) call.uris.emplace_back(uri);
  g_variant_iter_free(uris);
  call.startup_id = startup_id;
  self->record(std::move(call));
  switch (self->mode()) {
    case FakeFileManager::Mode::answer:
      g_dbus_method_invocation_return_value(invocation, nullptr);
      break;
    case FakeFileManager::Mode::fail:
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                 "the file manager could not show the items");
      break;
    case FakeFileManager::Mode::silent:
      // Silent mode keeps a reference, so the invocation outlives this handler without a reply.
      self->hold(invocation);
      break;
  }
}

const GDBusInterfaceVTable kVTable = {on_method_call, nullptr, nullptr, {}};

}  // namespace

FakeFileManager::FakeFileManager(const std::string& bus_address, Mode mode) : mode_(mode) {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  // Method calls are dispatched in the context that is thread-default at registration.
  g_main_context_push_thread_default(context_);
  GError* error = nullptr;
  connection_ = g_dbus_connection_new_for_address_sync(
      bus_address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  // The thread-default push is undone before throwing, leaving the calling thread's context stack
  // as it was.
  if (!connection_) {
    g_main_context_pop_thread_default(context_);
    std::string text = error->message;
    g_error_free(error);
    throw std::runtime_error("fake file manager: " + text);
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterfaceXml, nullptr);
  registration_ = g_dbus_connection_register_object(connection_, "/org/freedesktop/FileManager1",
                                                    node->interfaces[0], &kVTable, this, nullptr, nullptr);
  g_dbus_node_info_unref(node);
  g_main_context_pop_thread_default(context_);

  // RequestName answers once the name is ours (1: primary owner).
  GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  // A failed call leaves result at 0, which is handled the same as a taken name.
  guint32 result = 0;
  if (reply) {
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
  } else {
    g_error_free(error);
  }
  if (result != 1) {
    // The thread is not started yet, so shutdown skips the quit and join and only releases the
    // connection and the loop.
    shutdown();
    throw std::runtime_error("fake file manager: the name org.freedesktop.FileManager1 is taken");
  }
  thread_ = std::thread([this] { run(); });
}

FakeFileManager::~FakeFileManager() { shutdown(); }

void FakeFileManager::shutdown() {
  // A null loop_ means shutdown already ran, so a second call does nothing.
  if (!loop_) return;
  if (thread_.joinable()) {
    // Through the loop's own context: a quit that came before the loop ran would be lost.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit, [](gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); return gboolean(G_SOURCE_REMOVE); },
        loop_, nullptr);
    g_source_attach(quit, context_);
    g_source_unref(quit);
    thread_.join();
  }
  g_dbus_connection_unregister_object(connection_, registration_);
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_object_unref(connection_);
  // Held invocations are released without a reply once the connection is closed.
  for (GDBusMethodInvocation* invocation : unanswered_) g_object_unref(invocation);
  unanswered_.clear();
  // Drain what the closed connection left queued in the context.
  while (g_main_context_iteration(context_, FALSE)) {
  }
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
  loop_ = nullptr;
}

void FakeFileManager::hold(GDBusMethodInvocation* invocation) {
  // Service thread only, like every other use of the list before shutdown.
  unanswered_.push_back(G_DBUS_METHOD_INVOCATION(g_object_ref(invocation)));
}

void FakeFileManager::run() {
  g_main_context_push_thread_default(context_);
  g_main_loop_run(loop_);
  g_main_context_pop_thread_default(context_);
}

// Wakes any wait_for_calls waiter, which then re-checks the count.
void FakeFileManager::record(ShowItemsCall call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
  arrived_.notify_all();
}

std::vector<FakeFileManager::ShowItemsCall> FakeFileManager::calls() {
  std::lock_guard lock(mutex_);
  return calls_;
}

// The predicate is checked before waiting, so a count already reached returns true at once (e.g. n
// = 0). false means the timeout passed first.
bool FakeFileManager::wait_for_calls(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
}

}  // namespace velmor::testing
