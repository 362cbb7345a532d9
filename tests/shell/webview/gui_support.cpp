#include "shell/webview/gui_support.hpp"

// Before the X headers, whose macros clash with it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <regex>
#include <stdexcept>


namespace velmor::testing {
namespace {

int spawn(const std::vector<std::string>& argv, int keep_fd = -1) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (keep_fd >= 0) fcntl(keep_fd, F_SETFD, 0);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

void stop(int pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

bool wm_running() {
  return run_program({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") != std::string::npos;
}

}  // namespace

PrivateDisplay::PrivateDisplay() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  xvfb_pid_ = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1600x1000x24", "-nolisten",
                     "tcp", "-noreset"},
                    fds[1]);
  close(fds[1]);
  // Xvfb writes the display number it took once it accepts clients.
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  char c;
  while (poll(&p, 1, 20000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.empty()) throw std::runtime_error("Xvfb did not start");
  name_ = ":" + number;
  setenv("DISPLAY", name_.c_str(), 1);
  wm_pid_ = spawn({"openbox", "--sm-disable"});
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!wm_running()) {
    if (std::chrono::steady_clock::now() > until) throw std::runtime_error("openbox did not start");
    usleep(20000);
  }
}

PrivateDisplay::~PrivateDisplay() {
  stop(wm_pid_);
  stop(xvfb_pid_);
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  // Wakes the loop now and then so `done` is asked again.
  const guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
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
    Result<std::string> result = err("no answer");
  } outcome;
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
          gchar* json = jsc_value_is_undefined(value) ? g_strdup("null") : jsc_value_to_json(value, 0);
          out->result = std::string(json ? json : "null");
          g_free(json);
          g_object_unref(value);
        }
        out->done = true;
      },
      &outcome);
  if (!wait_until([&] { return outcome.done; }, 30s)) return err("the page did not answer");
  return outcome.result;
}

nlohmann::json page_value(WebKitWebView* view, const std::string& body, const nlohmann::json& args) {
  Result<std::string> r = call_js(view, body, args);
  EXPECT_TRUE(r.ok()) << body << ": " << (r.ok() ? "" : r.error());
  if (!r.ok()) return nullptr;
  return nlohmann::json::parse(*r, nullptr, false);
}

std::string run_program(const std::vector<std::string>& argv) {
  std::vector<gchar*> args;
  for (const std::string& a : argv) args.push_back(const_cast<gchar*>(a.c_str()));
  args.push_back(nullptr);
  gchar* out = nullptr;
  GError* error = nullptr;
  if (!g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, nullptr, nullptr,
                    &error)) {
    std::string text = error ? error->message : "spawn failed";
    if (error) g_error_free(error);
    return "error: " + text;
  }
  std::string text = out ? out : "";
  g_free(out);
  return text;
}

XGeometry x_geometry(unsigned long xid) {
  const std::string info = run_program({"xwininfo", "-id", std::to_string(xid)});
  auto field = [&](const char* name) {
    std::smatch m;
    const std::regex re(std::string(name) + ":\\s*(-?\\d+)");
    return std::regex_search(info, m, re) ? std::stoi(m[1]) : -1;
  };
  return {field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height")};
}

unsigned long x_window_id(GtkWidget* window) { return gdk_x11_window_get_xid(gtk_widget_get_window(window)); }

std::string screen_pixel(int x, int y) {
  const std::string out = run_program({"/usr/bin/import", "-window", "root", "-crop",
                                       "1x1+" + std::to_string(x) + "+" + std::to_string(y), "txt:-"});
  std::smatch m;
  static const std::regex re("#([0-9A-Fa-f]{6})");
  if (!std::regex_search(out, m, re)) return "none: " + out;
  std::string hex = m[1];
  for (char& c : hex) c = char(std::tolower(static_cast<unsigned char>(c)));
  return "#" + hex;
}

LoopbackServer::LoopbackServer() {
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
  self->requested_.push_back(path);
  auto it = self->routes_.find(path);
  if (it == self->routes_.end()) {
    soup_server_message_set_status(msg, 404, nullptr);
    return;
  }
  const Response& r = it->second;
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
  for (const auto& [name, value] : r.headers) soup_message_headers_replace(headers, name.c_str(), value.c_str());
  soup_server_message_set_status(msg, 200, nullptr);
  soup_server_message_set_response(msg, r.content_type.c_str(), SOUP_MEMORY_COPY, r.body.data(), r.body.size());
}

}  // namespace velmor::testing
