// Test equipment: a program that opens the main window over the fixture client, runs one
// async function body in a page and prints its JSON answer, then ends. Two runs in a row
// are a restart of the window with the same web data.
//   velmor_webview_host app <body>    the body runs in the client's index page
//   velmor_webview_host http <body>   in a page of a loopback server the host starts
// (cookies do not depend on the port, so each run's server may take a new one).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <iostream>
#include <optional>
#include <string>

#include "context/generated_context.hpp"
#include "shell/main_thread.hpp"
#include "shell/webview/gui_support.hpp"
#include "shell/webview/main_window.hpp"

namespace velmor::context {
AssetTable webview_fixture_client();
}

int main(int argc, char** argv) {
  using namespace velmor;
  if (argc != 3 || !gtk_init_check(nullptr, nullptr)) return 2;
  const std::string where = argv[1];
  shell::mark_main_thread();
  const context::AssetTable assets = context::webview_fixture_client();
  const context::GeneratedContext ctx = context::generated_context(assets, {});
  shell::WindowServices services;
  services.assets = &assets;
  services.content_security_policy = ctx.config.content_security_policy;
  services.access = &ctx.command_access;
  shell::WindowHooks hooks;
  hooks.navigation = [](const std::string&) { return true; };
  auto window = shell::create_main_window(ctx.config.windows, std::move(services), std::move(hooks));
  if (!window) {
    std::cerr << window.error() << "\n";
    return 1;
  }
  WebKitWebView* view = (*window)->web_view();
  auto loaded = [&] { return !webkit_web_view_is_loading(view); };
  if (!testing::wait_until(loaded)) return 1;
  std::optional<testing::LoopbackServer> server;
  if (where == "http") {
    server.emplace();
    server->route("/", {"text/html", "<!doctype html><title>cookie page</title>", {}});
    webkit_web_view_load_uri(view, (server->origin() + "/").c_str());
    if (!testing::wait_until([&] { return loaded() && std::string(webkit_web_view_get_uri(view)).rfind("http:", 0) == 0; }))
      return 1;
  }
  Result<std::string> answer = testing::call_js(view, argv[2]);
  std::cout << (answer ? *answer : "error: " + answer.error()) << std::endl;
  return answer ? 0 : 1;
}
