/*
 * Builds the app's GTK top-level window around a WebKit view and wires it to the native side.
 * build() injects the relay and page API scripts, registers the script-message handler in the
 * bridge's world and loads the first page. Each call then runs through on_script_message,
 * handle_call and dispatch_call, then the access check, and then either the built-in event
 * commands or the invoke handler. It is answered through a Responder that returns to the main
 * thread. Policy, create and download handlers pass navigations, new-window requests and downloads
 * to the window's hooks. A process-wide registry owns the windows, and a window leaves it when its
 * widget is destroyed.
 */
#include "shell/webview/main_window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <map>
#include <set>
#include <utility>

#include "log/log.hpp"
#include "runtime/timing.hpp"
#include "shell/main_thread.hpp"
#include "shell/size_limits.hpp"
#include "shell/webview/asset_scheme.hpp"
#include "shell/webview/bridge_args.hpp"
#include "shell/webview/bridge_scripts.hpp"

namespace velmor::shell {

namespace {

// The bridge's own event commands. They are handled here after the access check and never passed
// to services_.invoke.
constexpr std::string_view kEventListen = "plugin:event|listen";
constexpr std::string_view kEventUnlisten = "plugin:event|unlisten";
constexpr std::string_view kEventEmit = "plugin:event|emit";
constexpr std::string_view kEventEmitTo = "plugin:event|emit_to";
constexpr std::string_view kTarget = "velmor::shell";

// A page whose web process ends is loaded again, but one that ends it again and again
// (a crash at load) is not reloaded for ever: at most this many reloads in this long.
constexpr std::size_t kMaxReloads = 3;
// Compared only after passing through rt::scaled; the log message reports this unscaled count.
constexpr auto kReloadWindow = std::chrono::seconds(60);

std::string termination_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "it crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "it exceeded the memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "it was ended by the program";
  }
  // A reason outside the three handled values is reported by its number.
  return "reason " + std::to_string(int(reason));
}

std::filesystem::path default_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::filesystem::path base;
  // XDG_DATA_HOME counts only when it is absolute. An empty or relative value falls back to
  // $HOME/.local/share, and with no HOME to /.local/share.
  if (xdg && *xdg == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home ? home : "/") / ".local" / "share";
  }
  return base / "ai.velmor.studio";
}

// One web context for the process: the asset scheme can be registered only once on it,
// and every view shares its persistent data.
WebKitWebContext* shared_context(const WindowServices& services) {
  // Built on the first call and kept for the process. Later calls ignore their services, so the
  // first window's data dir, assets and policy hold for every view.
  static WebKitWebContext* context = nullptr;
  if (context) return context;
  const std::filesystem::path dir = services.data_dir.empty() ? default_data_dir() : services.data_dir;
  const std::string data = dir.string(), cache = (dir / "cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  const std::string cookies = (dir / "cookies.sqlite").string();
  webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(context), cookies.c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  // Runs once, because this point is reached only while context was still null.
  register_asset_scheme(context, services.assets, services.content_security_policy);
  return context;
}

std::string app_url(const context::WindowConfig& config) {
  if (config.url.find("://") != std::string::npos) return config.url;
  std::string path = config.url;
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  return std::string(kAppOrigin) + "/" + path;
}

// Empty when the property is missing or is not a string, so a malformed message yields an empty
// command, origin or url rather than failing here.
std::string string_property(JSCValue* object, const char* name) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  std::string out;
  if (v && jsc_value_is_string(v)) {
    gchar* text = jsc_value_to_string(v);
    out = text;
    g_free(text);
  }
  if (v) g_object_unref(v);
  return out;
}

// False unless the property is a boolean true; a missing "top" counts as not the main frame.
bool bool_property(JSCValue* object, const char* name) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  const bool out = v && jsc_value_is_boolean(v) && jsc_value_to_boolean(v);
  if (v) g_object_unref(v);
  return out;
}

// Holds a reference to every built window. Other shared_ptr holders can keep a window alive after
// it leaves here.
std::vector<std::shared_ptr<MainWindow>>& registry() {
  static std::vector<std::shared_ptr<MainWindow>> windows;
  return windows;
}

bool allowed_without_hook(const std::string& url) {
  return url.rfind(std::string(kAssetSchemeName) + ":", 0) == 0 || url == "about:blank";
}

// One app window: a GTK top-level containing one WebKit view, with signal handlers that take the
// object as data. The bridge, the event listeners and the reload limit all live here.
class GtkMainWindow final : public MainWindow, public std::enable_shared_from_this<GtkMainWindow> {
 public:
  GtkMainWindow(std::string label, WindowServices services, WindowHooks hooks)
      : label_(std::move(label)), services_(std::move(services)), hooks_(std::move(hooks)) {}

  ~GtkMainWindow() override {
    // After on_destroy window_ is null and there is nothing left to tear down.
    if (!window_) return;
    // Handlers go first, so the destroy signal below does not reach on_destroy with an object that
    // is being deleted.
    disconnect();
    gtk_widget_destroy(window_);
  }

  Status build(const context::WindowConfig& config);

  const std::string& label() const override { return label_; }
  GtkWidget* gtk_window() const override { return window_; }
  WebKitWebView* web_view() const override { return view_; }

  void emit(std::string_view event, std::string_view payload_json) override;
  void reload() override {
    if (view_) webkit_web_view_reload(view_);
  }
  void set_zoom(double factor) override {
    if (view_) webkit_web_view_set_zoom_level(view_, factor);
  }
  // A pending request wins until GTK confirms it in on_window_state.
  bool is_fullscreen() const override { return requested_fullscreen_.value_or(confirmed_fullscreen_); }
  void set_fullscreen(bool on) override {
    if (!window_) return;
    // Remembered so is_fullscreen reports the asked-for state before GTK's window-state event
    // arrives.
    requested_fullscreen_ = on;
    if (on)
      gtk_window_fullscreen(GTK_WINDOW(window_));
    else
      gtk_window_unfullscreen(GTK_WINDOW(window_));
  }
  bool is_focused() const override { return window_ && gtk_window_is_active(GTK_WINDOW(window_)); }
  bool is_minimized() const override { return minimized_; }
  void unminimize() override {
    if (window_) gtk_window_deiconify(GTK_WINDOW(window_));
  }
  void show() override {
    if (window_) gtk_widget_show(window_);
  }
  void present() override {
    if (window_) gtk_window_present(GTK_WINDOW(window_));
  }

 private:
  // Runs a handler's body where no exception may pass: what it throws is kept for the
  // loop's end, and `on_fail` gives the safe answer.
  template <class F, class G>
  static auto guarded(F&& f, G&& on_fail) noexcept -> decltype(f()) {
    using R = decltype(f());
    std::optional<R> out;
    // When guard_callback reports a failure, the value of on_fail is returned instead of f's.
    if (!guard_callback([&] { out = f(); }) || !out) return on_fail();
    return *out;
  }

  // Signal handlers.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer);
  static void on_destroy(GtkWidget*, gpointer);
  // Removes every handler connected with this object as data on the three objects, on_destroy
  // included.
  void disconnect() {
    if (content_) g_signal_handlers_disconnect_by_data(content_, this);
    if (view_) g_signal_handlers_disconnect_by_data(view_, this);
    if (window_) g_signal_handlers_disconnect_by_data(window_, this);
  }

  bool decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void new_window_request(const std::string& url);
  void handle_call(JSCValue* message, WebKitScriptMessageReply* reply) noexcept;
  void dispatch_call(JSCValue* message, const Responder& respond);
  bool handle_event_command(const InvokeRequest& request, const Responder& respond);
  void deliver_event(const std::string& event, const std::string& payload_json, const std::vector<int64_t>& ids);

  std::string label_;
  WindowServices services_;
  WindowHooks hooks_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // Set between set_fullscreen and the window-state event that confirms it.
  std::optional<bool> requested_fullscreen_;
  bool confirmed_fullscreen_ = false;
  bool minimized_ = false;
  // The page's listeners: event name -> listener ids, cleared with each new page.
  std::map<std::string, std::set<int64_t>, std::less<>> listeners_;
  // Stands for the page whose calls may still be answered; replaced when its web process
  // ends, so a late answer goes nowhere.
  std::shared_ptr<int> page_ = std::make_shared<int>(0);
  // The URL loaded again after the web process ends, whatever page the view showed then.
  std::string first_page_;
  // Times of recent automatic reloads, oldest first, trimmed to the reload window on each process
  // end.
  std::deque<std::chrono::steady_clock::time_point> reloads_;
  // Not owned: build drops its own reference after giving it to the view. Cleared in on_destroy.
  WebKitUserContentManager* content_ = nullptr;

 public:
  WindowHooks& hooks() { return hooks_; }
};

Status GtkMainWindow::build(const context::WindowConfig& config) {
  // Only the first window's services shape the shared context.
  WebKitWebContext* context = shared_context(services_);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string world(kBridgeWorld), handler(kBridgeHandler);
  // Both scripts are injected only into frames whose URL matches the app origin.
  const std::string allow = std::string(kAppOrigin) + "/*";
  const gchar* allow_list[] = {allow.c_str(), nullptr};
  // The relay goes into the bridge's world, where the page's scripts cannot reach or change it.
  WebKitUserScript* relay = webkit_user_script_new_for_world(
      std::string(kRelayScript).c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), allow_list, nullptr);
  WebKitUserScript* api =
      webkit_user_script_new(std::string(kPageApiScript).c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, relay);
  webkit_user_content_manager_add_script(content, api);
  webkit_user_script_unref(relay);
  webkit_user_script_unref(api);
  // Registered in the bridge's world, so only the relay can post to it and the page's own scripts
  // cannot.
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(),
                                                                              world.c_str())) {
    g_object_unref(content);
    return err("the bridge's message handler could not be registered");
  }
  // The detailed signal delivers only messages sent to this handler's name.
  g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(),
                   G_CALLBACK(on_script_message), this);
  content_ = content;

  WebKitSettings* settings = webkit_settings_new();
  // Developer extras follow the config, otherwise kDevtoolsAvailable.
  webkit_settings_set_enable_developer_extras(settings, config.devtools.value_or(kDevtoolsAvailable));
  // WebKit's popup blocker would swallow a script's window.open outside a user gesture
  // before `create` runs; every request must reach the new-window hook, which opens none.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  if (config.user_agent) webkit_settings_set_user_agent(settings, config.user_agent->c_str());

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                       content, "settings", settings, nullptr));
  // Drops build's own references after handing both objects to the view; content_ stays a borrowed
  // pointer.
  g_object_unref(content);
  g_object_unref(settings);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(window_);
  gtk_window_set_title(win, config.title.c_str());
  // The label, for the shell's components that find windows by it.
  gtk_widget_set_name(window_, label_.c_str());
  gtk_window_set_default_size(win, int(config.width), int(config.height));
  // Limits apply only when at least one is configured. A missing min becomes 0 and a missing max
  // becomes G_MAXINT16: a lone max_width of 800 gives a maximum of 800 by 32767.
  if (config.min_width || config.min_height || config.max_width || config.max_height) {
    GdkGeometry geometry{};
    int hints = 0;
    if (config.min_width || config.min_height) {
      geometry.min_width = int(config.min_width.value_or(0));
      geometry.min_height = int(config.min_height.value_or(0));
      hints |= GDK_HINT_MIN_SIZE;
    }
    if (config.max_width || config.max_height) {
      geometry.max_width = int(config.max_width.value_or(G_MAXINT16));
      geometry.max_height = int(config.max_height.value_or(G_MAXINT16));
      hints |= GDK_HINT_MAX_SIZE;
    }
    set_size_limits(win, geometry, GdkWindowHints(hints));
  }
  gtk_window_set_resizable(win, config.resizable);
  gtk_window_set_decorated(win, config.decorations);
  gtk_window_set_deletable(win, config.closable);
  gtk_window_set_keep_above(win, config.always_on_top);
  gtk_window_set_skip_taskbar_hint(win, config.skip_taskbar);
  // An explicit position needs both x and y; otherwise centering applies if the config asks for
  // it.
  if (config.x && config.y)
    gtk_window_move(win, int(*config.x), int(*config.y));
  else if (config.center)
    gtk_window_set_position(win, GTK_WIN_POS_CENTER);

  if (config.background_color) {
    const context::Rgba c = *config.background_color;
    // Channels of 0–255 map to GDK's 0–1; for example 128 becomes about 0.502.
    const GdkRGBA rgba{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
    webkit_web_view_set_background_color(view_, &rgba);
    GtkCssProvider* css = gtk_css_provider_new();
    // The window itself also gets the color through CSS. Color channels go in as integers and
    // alpha as a 0–1 fraction.
    gchar* rule = g_strdup_printf("window { background-color: rgba(%u,%u,%u,%g); }", c.r, c.g, c.b, c.a / 255.0);
    gtk_css_provider_load_from_data(css, rule, -1, nullptr);
    g_free(rule);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // Every view and window handler takes this object as data, which is what disconnect removes them
  // by.
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);

  // Kept so on_web_process_terminated can load the app again.
  first_page_ = app_url(config);
  webkit_web_view_load_uri(view_, first_page_.c_str());
  if (config.maximized) gtk_window_maximize(win);
  // Goes through set_fullscreen so requested_fullscreen_ is set as well.
  if (config.fullscreen) set_fullscreen(true);
  // A window that is not visible stays hidden until show or present.
  if (config.visible) gtk_widget_show_all(window_);
  return {};
}

// Runs when the widget is destroyed, by the user or by destroy_all_windows. The pointers are
// cleared so later calls do nothing, and the registry lets go of the window.
void GtkMainWindow::on_destroy(GtkWidget*, gpointer self_ptr) {
  auto* self = static_cast<GtkMainWindow*>(self_ptr);
  self->disconnect();
  self->window_ = nullptr;
  self->view_ = nullptr;
  self->content_ = nullptr;
  auto& windows = registry();
  for (auto it = windows.begin(); it != windows.end(); ++it) {
    if (it->get() == self) {
      // Keep the object alive until this handler returns.
      std::shared_ptr<MainWindow> keep = *it;
      windows.erase(it);
      // The registry's reference moves into an idle source that only frees it. The object outlives
      // this signal handler and goes on a later idle turn unless another holder still keeps it.
      g_idle_add_full(
          G_PRIORITY_DEFAULT_IDLE, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; },
          new std::shared_ptr<MainWindow>(std::move(keep)),
          [](gpointer p) { delete static_cast<std::shared_ptr<MainWindow>*>(p); });
      break;
    }
  }
}

gboolean GtkMainWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self_ptr) {
  auto* self = static_cast<GtkMainWindow*>(self_ptr);
  // Both flags follow GTK's reported state, not what was asked.
  self->minimized_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  self->confirmed_fullscreen_ = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  // Once GTK confirms the requested state, is_fullscreen reads the confirmed one.
  if (self->requested_fullscreen_ == self->confirmed_fullscreen_) self->requested_fullscreen_.reset();
  // FALSE lets other handlers see the event too.
  return FALSE;
}

void GtkMainWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self_ptr) {
  // A new document has none of the old page's listeners.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<GtkMainWindow*>(self_ptr)->listeners_.clear();
}

void GtkMainWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                              gpointer self_ptr) {
  auto* self = static_cast<GtkMainWindow*>(self_ptr);
  // The ended page's listeners and calls went with it.
  self->listeners_.clear();
  // A fresh token expires the weak_ptrs held by the old page's Responders, so their answers are
  // dropped.
  self->page_ = std::make_shared<int>(0);
  const auto now = std::chrono::steady_clock::now();
  // Forgets reloads older than the window. With 3 reloads still inside it, the next process end
  // stops reloading.
  while (!self->reloads_.empty() && now - self->reloads_.front() > rt::scaled(kReloadWindow))
    self->reloads_.pop_front();
  const std::string why = termination_reason(reason);
  if (self->reloads_.size() >= kMaxReloads) {
    log::error(kTarget, "[shell] the page's web process ended (" + why + ") after " + std::to_string(kMaxReloads) +
                            " reloads within " + std::to_string(kReloadWindow.count()) +
                            " s: the page is not loaded again");
    return;
  }
  log::warn(kTarget, "[shell] the page's web process ended (" + why + "): loading the app again");
  self->reloads_.push_back(now);
  // Loads first_page_ rather than the current URL, so a page that ended after navigating starts
  // over at the app.
  webkit_web_view_load_uri(self->view_, self->first_page_.c_str());
}

gboolean GtkMainWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer self_ptr) {
  auto* self = static_cast<GtkMainWindow*>(self_ptr);
  // If the hook throws, the decision is ignored and the signal is reported as handled.
  return self->guarded(
      [&]() -> gboolean { return self->decide_policy(decision, type) ? TRUE : FALSE; },
      [&]() -> gboolean {
        // A hook that failed never lets a navigation through.
        webkit_policy_decision_ignore(decision);
        return TRUE;
      });
}

void GtkMainWindow::new_window_request(const std::string& url) {
  if (hooks_.new_window) hooks_.new_window(url);
}

// Returns true when it made the decision; false leaves other decision types to WebKit's default.
bool GtkMainWindow::decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const std::string url = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      const guint modifiers = webkit_navigation_action_get_modifiers(action);
      // Ctrl, Shift or the middle mouse button (2) counts as asking for another window.
      const bool modified = (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0 ||
                            webkit_navigation_action_get_mouse_button(action) == 2;
      // A modified click asks for another window: never let it take the main view away.
      if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED && modified) {
        webkit_policy_decision_ignore(decision);
        new_window_request(url);
        return true;
      }
      // With a hook, its answer alone decides; without one, only the app scheme and about:blank
      // pass.
      const bool go_on = hooks_.navigation ? hooks_.navigation(url) : allowed_without_hook(url);
      if (go_on)
        webkit_policy_decision_use(decision);
      else
        webkit_policy_decision_ignore(decision);
      return true;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const std::string url = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // A new-window action never opens a view; only the hook hears of it.
      webkit_policy_decision_ignore(decision);
      new_window_request(url);
      return true;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      // A response marked as an attachment, or of a MIME type the view cannot show, becomes a
      // download; every other response is shown.
      auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
      SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
      bool attachment = false;
      if (headers) {
        char* disposition = nullptr;
        attachment = soup_message_headers_get_content_disposition(headers, &disposition, nullptr) &&
                     disposition && g_ascii_strcasecmp(disposition, "attachment") == 0;
        g_free(disposition);
      }
      if (attachment || !webkit_response_policy_decision_is_mime_type_supported(response_decision))
        webkit_policy_decision_download(decision);
      else
        webkit_policy_decision_use(decision);
      return true;
    }
    default:
      return false;
  }
}

GtkWidget* GtkMainWindow::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self_ptr) {
  auto* self = static_cast<GtkMainWindow*>(self_ptr);
  const std::string url = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // Any hook failure is swallowed. Returning null gives WebKit no new view, so the page gets no
  // window.
  self->guarded(
      [&] {
        self->new_window_request(url);
        return 0;
      },
      [] { return 0; });
  return nullptr;
}

gboolean GtkMainWindow::on_script_message(WebKitUserContentManager*, JSCValue* message,
                                          WebKitScriptMessageReply* reply, gpointer self_ptr) {
  auto* self = static_cast<GtkMainWindow*>(self_ptr);
  // This extra reference is released by the Responder's delivery. Returning TRUE tells WebKit the
  // reply comes later.
  webkit_script_message_reply_ref(reply);
  self->handle_call(message, reply);
  return TRUE;
}

void GtkMainWindow::handle_call(JSCValue* message, WebKitScriptMessageReply* reply) noexcept {
  // The JS context is referenced so the answer's string value can be created after this handler
  // returns.
  JSCContext* js = jsc_value_get_context(message);
  g_object_ref(js);
  // The answer may come from any thread and long after this handler returned.
  Responder respond([reply, js, page = std::weak_ptr<int>(page_)](Answer answer) {
    run_on_main(
        [reply, js, page, answer = std::move(answer)] {
          // A dropped answer still releases the reply and the context below.
          if (page.expired()) {
            // The page that asked is gone with its web process.
          } else if (answer.ok) {
            JSCValue* value = jsc_value_new_string(js, answer.text.c_str());
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
          } else {
            webkit_script_message_reply_return_error_message(reply, answer.text.c_str());
          }
          webkit_script_message_reply_unref(reply);
          g_object_unref(js);
        },
        // The loop has ended: the page is gone, only our references remain.
        [reply, js] {
          webkit_script_message_reply_unref(reply);
          g_object_unref(js);
        });
  });

  // If dispatch throws, the Responder rejects with "internal error", unless an answer already went
  // out; a Responder answers only once.
  if (!guard_callback([&] { dispatch_call(message, respond); })) respond.reject("internal error");
}

void GtkMainWindow::dispatch_call(JSCValue* message, const Responder& respond) {
  if (!jsc_value_is_object(message)) {
    respond.reject("invalid bridge message");
    return;
  }
  InvokeRequest request;
  request.command = string_property(message, "cmd");
  request.window = label_;
  request.webview = label_;
  request.origin = string_property(message, "origin");
  request.url = string_property(message, "url");
  request.main_frame = bool_property(message, "top");
  // Rejected only when the nesting is too deep; arguments that do not parse arrive as an empty
  // object.
  auto args = parse_bridge_args(string_property(message, "args"));
  if (!args) {
    respond.reject(args.error());
    return;
  }
  request.args = std::move(args).value();

  // Only an exact origin match counts as the app; the URL is passed on for the access check.
  const context::CallOrigin origin{request.origin == kAppOrigin, request.url};
  // With no access object every command is refused, the event commands included.
  if (!services_.access) {
    respond.reject("Command " + request.command + " not allowed by ACL");
    return;
  }
  if (Status allowed = services_.access->check(request.command, request.window, request.webview, origin); !allowed) {
    respond.reject(allowed.error());
    return;
  }
  if (handle_event_command(request, respond)) return;
  // Copied because request is moved into invoke.
  const std::string command = request.command;
  // A false return means invoke knew no such command and did not answer, so the Responder rejects
  // here.
  if (!services_.invoke || !services_.invoke(std::move(request), respond)) {
    respond.reject("Command " + command + " not found");
  }
}

bool GtkMainWindow::handle_event_command(const InvokeRequest& request, const Responder& respond) {
  const std::string_view cmd = request.command;
  if (cmd != kEventListen && cmd != kEventUnlisten && cmd != kEventEmit && cmd != kEventEmitTo) return false;
  const nlohmann::json& args = request.args;
  // No value when args is not an object, lacks the key, or holds another type.
  auto text_arg = [&](const char* key) -> std::optional<std::string> {
    if (!args.is_object() || !args.contains(key) || !args[key].is_string()) return std::nullopt;
    return args[key].get<std::string>();
  };
  auto id_arg = [&](const char* key) -> std::optional<int64_t> {
    // A fractional id such as 1.5 or a string id counts as missing.
    if (!args.is_object() || !args.contains(key) || !args[key].is_number_integer()) return std::nullopt;
    return args[key].get<int64_t>();
  };
  auto missing = [&](const char* key) {
    respond.reject("invalid args `" + std::string(key) + "` for command `" + std::string(cmd) + "`");
  };
  const std::optional<std::string> event = text_arg("event");
  if (!event) {
    missing("event");
    return true;
  }
  if (cmd == kEventListen) {
    const std::optional<int64_t> id = id_arg("handler");
    // The comma expression returns true after the rejection: the command was recognised even
    // though its arguments failed.
    if (!id) return missing("handler"), true;
    // Listening twice with the same id keeps one entry, because the ids form a set.
    listeners_[*event].insert(*id);
    // Resolves with the id as JSON text; for example id 4 resolves with "4".
    respond.resolve(std::to_string(*id));
  } else if (cmd == kEventUnlisten) {
    const std::optional<int64_t> id = id_arg("eventId");
    if (!id) return missing("eventId"), true;
    // Unlisten of an unknown event or id still resolves.
    if (auto it = listeners_.find(*event); it != listeners_.end()) it->second.erase(*id);
    respond.resolve("null");
  } else {
    // The payload is serialised again as JSON text, and an absent payload becomes null.
    const std::string payload = args.contains("payload") ? args["payload"].dump() : "null";
    if (cmd == kEventEmit) {
      // Goes to every window in the registry, the sender included; each delivers only to its own
      // listeners.
      for (const auto& w : all_windows()) w->emit(*event, payload);
    } else {
      const std::optional<std::string> target = text_arg("target");
      if (!target) return missing("target"), true;
      // An unknown target label still resolves, without delivering anything.
      if (auto w = find_window(*target)) w->emit(*event, payload);
    }
    respond.resolve("null");
  }
  return true;
}

void GtkMainWindow::emit(std::string_view event, std::string_view payload_json) {
  if (!view_) return;
  auto it = listeners_.find(event);
  // With no listeners for this event, nothing is sent to the page.
  if (it == listeners_.end() || it->second.empty()) return;
  deliver_event(std::string(event), std::string(payload_json), {it->second.begin(), it->second.end()});
}

void GtkMainWindow::deliver_event(const std::string& event, const std::string& payload_json,
                                  const std::vector<int64_t>& ids) {
  // For example ids 3 and 7 become the text [3,7].
  const std::string ids_json = nlohmann::json(ids).dump();
  // Passed as arguments of the function rather than spliced into its source, so payload text is
  // never run as script.
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "event", "s", event.c_str());
  g_variant_dict_insert(&args, "payload", "s", payload_json.c_str());
  g_variant_dict_insert(&args, "ids", "s", ids_json.c_str());
  const std::string body(kDeliverEventBody), world(kBridgeWorld);
  // Runs in the bridge's world, where kDeliverEventBody checks the origin. No callback is given,
  // so the result is ignored.
  webkit_web_view_call_async_javascript_function(view_, body.c_str(), gssize(body.size()), g_variant_dict_end(&args),
                                                 world.c_str(), nullptr, nullptr, nullptr, nullptr);
}

// Downloads start on the context; only a view of one of our windows gets its hooks.
GtkMainWindow* window_of(WebKitDownload* download) {
  // A view of no registered window gives null, and then no hooks run.
  WebKitWebView* view = webkit_download_get_web_view(download);
  for (const auto& w : registry())
    if (w->web_view() == view) return static_cast<GtkMainWindow*>(w.get());
  return nullptr;
}

std::string download_url(WebKitDownload* download) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  // Empty when the download has no request or no URI.
  return uri ? uri : "";
}

// Flags kept as object data on a download, read by its later signals.
constexpr const char* kRefusedKey = "velmor-refused";
constexpr const char* kFailedKey = "velmor-failed";

// Both hooks must agree: download_destination picks the path and download_requested approves it. A
// missing window or hook, a thrown hook, or no destination refuses the download.
gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  GtkMainWindow* window = window_of(download);
  const std::string url = download_url(download);
  bool allowed = false;
  std::optional<std::filesystem::path> destination;
  guard_callback([&] {
    if (window && window->hooks().download_destination)
      destination = window->hooks().download_destination(url, suggested ? suggested : "");
    allowed = destination && window->hooks().download_requested &&
              window->hooks().download_requested(url, destination->string());
  });
  if (!allowed) {
    // Marked so that on_download_finished reports nothing for it.
    g_object_set_data(G_OBJECT(download), kRefusedKey, GINT_TO_POINTER(1));
    webkit_download_cancel(download);
    return TRUE;
  }
  // The downloads folder may not exist yet on a fresh account.
  std::error_code ec;
  // Errors are ignored here; the destination is set either way.
  std::filesystem::create_directories(destination->parent_path(), ec);
  // A path that cannot become a file URI refuses the download the same way a hook would.
  gchar* uri = g_filename_to_uri(destination->c_str(), nullptr, nullptr);
  if (!uri) {
    g_object_set_data(G_OBJECT(download), kRefusedKey, GINT_TO_POINTER(1));
    webkit_download_cancel(download);
    return TRUE;
  }
  // An existing file at the destination is not overwritten.
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  // TRUE tells WebKit the destination was decided here.
  return TRUE;
}

void on_download_failed(WebKitDownload* download, GError*, gpointer) {
  // Only marks the failure; on_download_finished reports the outcome.
  g_object_set_data(G_OBJECT(download), kFailedKey, GINT_TO_POINTER(1));
}

void on_download_finished(WebKitDownload* download, gpointer) {
  // A download we refused never started, so it has no end to report.
  if (g_object_get_data(G_OBJECT(download), kRefusedKey)) return;
  GtkMainWindow* window = window_of(download);
  if (!window || !window->hooks().download_finished) return;
  // ok unless the failed signal fired earlier for this download.
  const bool ok = g_object_get_data(G_OBJECT(download), kFailedKey) == nullptr;
  guard_callback([&] { window->hooks().download_finished(download_url(download), ok); });
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  // The handlers carry no data; each finds its window through the download's view when it runs.
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), nullptr);
}

void attach_downloads(WebKitWebContext* context) {
  // The context is shared, so connecting once covers every window's downloads.
  static bool attached = false;
  if (attached) return;
  attached = true;
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
}

}  // namespace

Result<std::shared_ptr<MainWindow>> create_main_window(const std::vector<context::WindowConfig>& windows,
                                                       WindowServices services, WindowHooks hooks) {
  // Only one window labelled main exists. A later call returns it and ignores its own arguments.
  if (auto existing = find_window("main")) return existing;
  if (!services.assets) return err("no embedded web client to show");
  // With no "main" entry, the window is built from WindowConfig's defaults.
  context::WindowConfig config;
  for (const context::WindowConfig& w : windows) {
    if (w.label == "main") {
      config = w;
      break;
    }
  }
  auto window = std::make_shared<GtkMainWindow>("main", std::move(services), std::move(hooks));
  // A failed build leaves the window out of the registry, and it is freed on return.
  if (Status built = window->build(config); !built) return std::move(built).take_error();
  attach_downloads(webkit_web_view_get_context(window->web_view()));
  // Registered only after build, so window_of, find_window and emit reach only built windows.
  registry().push_back(window);
  return std::shared_ptr<MainWindow>(window);
}

std::shared_ptr<MainWindow> find_window(std::string_view label) {
  for (const auto& w : registry())
    if (w->label() == label) return w;
  return nullptr;
}

// Returns a copy, so callers may destroy windows while iterating over it.
std::vector<std::shared_ptr<MainWindow>> all_windows() { return registry(); }

void destroy_all_windows() {
  // Each destroy takes its window out of the registry.
  for (const auto& w : all_windows())
    if (GtkWidget* gtk = w->gtk_window()) gtk_widget_destroy(gtk);
}

}  // namespace velmor::shell
