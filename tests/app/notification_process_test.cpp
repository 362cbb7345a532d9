// Desktop notifications of the running program, shown through a fake notification server
// on the private session bus, and clicked there.
#include <gtest/gtest.h>
#include <libnotify/notify.h>

#include <string>

#include "fake_notification_server/fake_notification_server.hpp"
#include "tests/app/probe_session.hpp"

namespace velmor::testing {
namespace {

constexpr const char* kRoutingWarn = "[desktop] notification click routing unavailable: ";

std::string bus_of(const DesktopSession& desk) { return desk.env({})["DBUS_SESSION_BUS_ADDRESS"]; }

// Minimized, and the program has seen it lose the focus: under load its focus event can
// come after the window manager is done.
void minimize(DesktopSession& desk, RunningInstance& app) {
  ASSERT_EQ(desk.tool("xdotool", {"windowminimize", "--sync", app.window()}).code, 0);
  ASSERT_TRUE(poll_until(std::chrono::seconds(10), [&] {
    return app.invoke_with("plugin:window|is_focused", {{"label", "main"}}) == "probe answer ok false";
  }));
}

std::string notify(RunningInstance& app, const json& args) {
  return app.invoke_with("desktop_notify", args);
}

// What a markup-rendering server shows of `body`: its text with no element in it, or
// none when the body holds an element or does not parse.
std::optional<std::string> shown_text(const std::string& body) {
  struct Seen {
    std::string text;
    int elements = 0;
  } seen;
  GMarkupParser parser{};
  parser.start_element = [](GMarkupParseContext*, const gchar*, const gchar**, const gchar**, gpointer data,
                            GError**) { ++static_cast<Seen*>(data)->elements; };
  parser.text = [](GMarkupParseContext*, const gchar* text, gsize len, gpointer data, GError**) {
    static_cast<Seen*>(data)->text.append(text, len);
  };
  GMarkupParseContext* ctx = g_markup_parse_context_new(&parser, GMarkupParseFlags(0), &seen, nullptr);
  const std::string doc = "<body>" + body + "</body>";
  const bool ok = g_markup_parse_context_parse(ctx, doc.c_str(), gssize(doc.size()), nullptr) &&
                  g_markup_parse_context_end_parse(ctx, nullptr);
  g_markup_parse_context_free(ctx);
  if (!ok || seen.elements != 1) return std::nullopt;
  return seen.text;
}

int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

const json kAsk = {{"title", "Build <b>done</b> & ready"},
                   {"body", "<a href=\"https://x.example\">open</a> & <img src='y'>"},
                   {"path", "/games/7?tab=log#end"}};

TEST(NotificationProcess, AShownNotificationOpensItsPageOnceWhenClickedAndNoneIsShownWhileFocused) {
  for (bool markup : {true, false}) {
    SCOPED_TRACE(markup ? "server renders markup" : "plain-text server");
    DesktopSession desk;
    ASSERT_TRUE(desk.ready());
    std::vector<std::string> caps = {"actions", "body"};
    if (markup) caps.push_back("body-markup");
    fake::FakeNotificationServer server(bus_of(desk), caps);
    ASSERT_TRUE(server.ready());
    Home home;
    RunningInstance app(desk, home);
    ASSERT_TRUE(app.ready()) << app.process().all_stderr();

    minimize(desk, app);
    EXPECT_EQ(notify(app, kAsk), "probe answer ok true");
    auto call = server.wait_for_call(0);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->summary, kAsk["title"]);
    const std::string body = kAsk["body"];
    // Escaped where the server renders markup, so it shows the page's text literally.
    if (markup) {
      EXPECT_NE(call->body, body);
      EXPECT_EQ(shown_text(call->body), body) << call->body;
    } else {
      EXPECT_EQ(call->body, body);
    }
    ASSERT_GE(call->actions.size(), 2u);
    EXPECT_EQ(call->actions[0], "default");

    server.invoke_action(call->id, "default");
    json opened = {{"event", "desktop://open-path"}, {"payload", {{"path", kAsk["path"]}}}};
    EXPECT_EQ(app.next_line(), "probe event " + opened.dump());
    EXPECT_TRUE(poll_until(10s, [&] { return is_active_and_shown(desk, app.window()); }));
    // The route was used up: a second click only brings the window forward.
    server.invoke_action(call->id, "default");
    EXPECT_EQ(app.invoke("plugin:deep-link|get_current"), "probe answer ok null");

    // Focused and not minimized: nothing reaches the server.
    EXPECT_EQ(notify(app, kAsk), "probe answer ok false");
    EXPECT_EQ(app.invoke("plugin:deep-link|get_current"), "probe answer ok null");
    EXPECT_EQ(server.calls().size(), 1u);
  }
}

TEST(NotificationProcess, WithoutActionsOneWarningAtSetUpAndWithoutAServerLibnotifysOwnRefusal) {
  DesktopSession desk;
  ASSERT_TRUE(desk.ready());
  // What libnotify itself says on a bus with no notification server.
  std::string refusal;
  {
    auto env = desk.env({});
    testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", env["DBUS_SESSION_BUS_ADDRESS"].c_str());
    notify_init("velmor-tests");
    NotifyNotification* n = notify_notification_new("t", "b", nullptr);
    GError* error = nullptr;
    ASSERT_FALSE(notify_notification_show(n, &error));
    refusal = error->message;
    g_error_free(error);
    g_object_unref(n);
    notify_uninit();
  }
  {
    Home home;
    RunningInstance app(desk, home);
    ASSERT_TRUE(app.ready()) << app.process().all_stderr();
    minimize(desk, app);
    EXPECT_EQ(notify(app, kAsk), "probe answer err " + refusal);
  }

  fake::FakeNotificationServer server(bus_of(desk), {"body"});
  ASSERT_TRUE(server.ready());
  Home home;
  RunningInstance app(desk, home);
  ASSERT_TRUE(app.ready());
  minimize(desk, app);
  EXPECT_EQ(notify(app, kAsk), "probe answer ok true");
  ASSERT_TRUE(server.wait_for_call(0));
  app.close();
  EXPECT_EQ(count_of(app.process().all_stderr(), std::string(kRoutingWarn) +
                                                     "the notification server does not support actions"),
            1)
      << app.process().all_stderr();
}

}  // namespace
}  // namespace velmor::testing
