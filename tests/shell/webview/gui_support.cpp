#include "shell/webview/gui_support.hpp"

// Before the X headers, whose macros clash with it.
#include <gtest/gtest.h>


#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <stdexcept>


namespace velmor::testing {
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  // Wakes the loop now and then so `done` is asked again.
  const guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  // Asked once before the loop runs, so a condition that already holds returns at once.
  bool ok = done();
  while (!ok && std::chrono::steady_clock::now() < until) {
    g_main_context_iteration(nullptr, TRUE);
    ok = done();
  }
  g_source_remove(tick);
  return ok;
}

Result<std::string> call_js(WebKitWebView* view, const std::string& body, const nlohmann::json& args) {
  struct Outcome {
    bool done = false;
    // Stays "no answer" until the completion callback overwrites it.
    Result<std::string> result = err("no answer");
  } outcome;
  // The page receives the arguments as the string argsJson, and this line turns them into the
  // `args` variable before `body` runs.
  const std::string full = "const args = JSON.parse(argsJson);\n" + body;
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert(&dict, "argsJson", "s", args.dump().c_str());
  webkit_web_view_call_async_javascript_function(
      view, full.c_str(), gssize(full.size()), g_variant_dict_end(&dict), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* out = static_cast<Outcome*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
        if (!value) {
          out->result = err(error ? error->message : "failed");
          if (error) g_error_free(error);
        } else {
          // An undefined result becomes "null", so the answer is always JSON text; a null from
          // jsc_value_to_json is also given as "null".
          gchar* json = jsc_value_is_undefined(value) ? g_strdup("null") : jsc_value_to_json(value, 0);
          out->result = std::string(json ? json : "null");
          g_free(json);
          g_object_unref(value);
        }
        out->done = true;
      },
      &outcome);
  // Waits up to 30 s for the callback to set done.
  if (!wait_until([&] { return outcome.done; }, 30s)) return err("the page did not answer");
  return outcome.result;
}

nlohmann::json page_value(WebKitWebView* view, const std::string& body, const nlohmann::json& args) {
  Result<std::string> r = call_js(view, body, args);
  EXPECT_TRUE(r.ok()) << body << ": " << (r.ok() ? "" : r.error());
  if (!r.ok()) return nullptr;
  // With allow_exceptions false, text that is not JSON gives a discarded value instead of
  // throwing.
  return nlohmann::json::parse(*r, nullptr, false);
}

std::string x_window_id(GtkWidget* window) {
  return std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(window)));
}

LoopbackServer::LoopbackServer() {
  // Listening on port 0 lets the system choose a free port; the origin is then built from the port
  // of the first URI the server reports.
  server_ = soup_server_new(nullptr, nullptr);
  soup_server_add_handler(
      server_, nullptr,
      [](SoupServer* s, SoupServerMessage* msg, const char* path, GHashTable* query, gpointer self) {
        handle(s, msg, path, query, self);
      },
      this, nullptr);
  GError* error = nullptr;
  if (!soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error))
    throw std::runtime_error(error ? error->message : "listen failed");
  GSList* uris = soup_server_get_uris(server_);
  GUri* uri = static_cast<GUri*>(uris->data);
  origin_ = "http://127.0.0.1:" + std::to_string(g_uri_get_port(uri));
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
}

LoopbackServer::~LoopbackServer() {
  soup_server_disconnect(server_);
  g_object_unref(server_);
}

void LoopbackServer::handle(SoupServer*, void* msg_ptr, const char* path, void*, void* self_ptr) {
  auto* self = static_cast<LoopbackServer*>(self_ptr);
  auto* msg = static_cast<SoupServerMessage*>(msg_ptr);
  // Every path is recorded, including those that get a 404.
  self->requested_.push_back(path);
  auto it = self->routes_.find(path);
  if (it == self->routes_.end()) {
    soup_server_message_set_status(msg, 404, nullptr);
    return;
  }
  const Response& r = it->second;
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
  // replace, not append, so a route's header overrides any default header of the same name.
  for (const auto& [name, value] : r.headers) soup_message_headers_replace(headers, name.c_str(), value.c_str());
  soup_server_message_set_status(msg, 200, nullptr);
  // SOUP_MEMORY_COPY copies the body, so changing the route later does not affect an answer
  // already being sent.
  soup_server_message_set_response(msg, r.content_type.c_str(), SOUP_MEMORY_COPY, r.body.data(), r.body.size());
}

}  // namespace velmor::testing
