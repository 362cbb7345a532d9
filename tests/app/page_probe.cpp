/*
 * Wraps the main window maker so that the page it makes is wired to the test process's standard
 * streams. After each finished load, kListen subscribes to two events and reports the current deep
 * links. Any message the page posts to the "probe" handler is printed with a "probe " prefix.
 * Lines arriving on standard input are parsed as JSON and passed to `call`, which runs them in the
 * page asynchronously. Input, given to the stdin watch, carries a partial line from one read to
 * the next.
 */
#include "tests/app/page_probe.hpp"

#include <glib-unix.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "app/wiring.hpp"

namespace velmor::testing {

namespace {

// This runs as the body of an async function. "ready" is posted only after both listeners are in
// place, so a test that waits for it misses no later event.
constexpr const char* kListen = R"JS(
  const b = window.__VELMOR__;
  const say = (m) => window.webkit.messageHandlers.probe.postMessage(m);
  for (const event of ['deep-link://new-url', 'desktop://open-path'])
    await b.listen(event, (e) => say('event ' + JSON.stringify({ event, payload: e.payload })));
  say('ready ' + JSON.stringify(await b.invoke('plugin:deep-link|get_current', {})));
)JS";

// `name` and `args` are the keys of the GVariant dictionary built in on_stdin. `args` arrives as a
// JSON string and is parsed here, so any JSON value reaches the command as it was written.
constexpr const char* kInvoke = R"JS(
  const say = (m) => window.webkit.messageHandlers.probe.postMessage(m);
  try {
    say('answer ok ' + JSON.stringify(await window.__VELMOR__.invoke(name, JSON.parse(args))));
  } catch (e) {
    say('answer err ' + String(e));
  }
)JS";

// std::endl flushes each line, so a test reading the pipe sees it as soon as it is printed.
void say(const std::string& line) { std::cout << "probe " << line << std::endl; }

// `done`, when given, is said once the body has returned.
void call(WebKitWebView* view, const char* body, GVariant* args, const char* done = nullptr) {
  // `done` is passed as user data without copying; callers pass nullptr or the literal "ran", both
  // of which outlive the call.
  webkit_web_view_call_async_javascript_function(
      view, body, -1, args, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer done) {
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
        // The result value is not used; only an error or completion is reported.
        if (v) g_object_unref(v);
        if (error) {
          say(std::string("failed ") + error->message);
          g_error_free(error);
        } else if (done) {
          say(static_cast<const char*>(done));
        }
      },
      const_cast<char*>(done));
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  say(text ? text : "");
  g_free(text);
}

void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  call(view, kListen, nullptr);
  if (const char* script = std::getenv("VELMOR_TEST_PROBE_AT_LOAD")) call(view, script, nullptr);
}

void on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer) { say("ended"); }

struct Input {
  WebKitWebView* view;
  std::string pending;
};

// At most 4096 bytes are read per wake, so a command split across reads waits in `pending` until
// its newline arrives. End of file or a read error removes the watch.
gboolean on_stdin(gint fd, GIOCondition, gpointer data) {
  auto* in = static_cast<Input*>(data);
  char buf[4096];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  if (n <= 0) return G_SOURCE_REMOVE;
  in->pending.append(buf, std::size_t(n));
  for (auto nl = in->pending.find('\n'); nl != std::string::npos; nl = in->pending.find('\n')) {
    // Parsing without exceptions turns a malformed line into a discarded value, which is neither a
    // string nor an array, so it is skipped.
    auto line = nlohmann::json::parse(in->pending.substr(0, nl), nullptr, false);
    in->pending.erase(0, nl + 1);
    if (line.is_string()) {
      call(in->view, line.get<std::string>().c_str(), nullptr, "ran");
      continue;
    }
    // For example, ["desktop_notify", {"title":"t"}] gives name "desktop_notify" and args
    // "{\"title\":\"t\"}".
    if (!line.is_array() || line.size() != 2) continue;
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert(&dict, "name", "s", line[0].get<std::string>().c_str());
    g_variant_dict_insert(&dict, "args", "s", line[1].dump().c_str());
    call(in->view, kInvoke, g_variant_dict_end(&dict));
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

app::WindowMaker probed_window_maker() {
  return [](shell::Application& app) {
    auto made = app::create_main_window(app);
    // A failed window creation is returned unchanged, with no probe attached.
    if (!made) return made;
    WebKitWebView* view = (*made)->web_view();
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    // This registration is what makes window.webkit.messageHandlers.probe exist for kListen and
    // kInvoke.
    webkit_user_content_manager_register_script_message_handler(content, "probe");
    g_signal_connect(content, "script-message-received::probe", G_CALLBACK(on_message), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_terminated), nullptr);
    // Standard input is watched from the main loop, so commands run on the same thread as the
    // view.
    g_unix_fd_add(STDIN_FILENO, G_IO_IN, on_stdin, new Input{view, {}});
    return made;
  };
}

}  // namespace velmor::testing
