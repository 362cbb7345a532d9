#include "desktop/policies.hpp"

#include <stdexcept>

#include "crash/crash.hpp"
#include "desktop_fixture.hpp"
#include "fake_crash_service/fake_crash_service.hpp"

namespace velmor::desktop::testing {
namespace {

url::Url parsed(std::string_view text) {
  Result<url::Url> u = url::parse(text);
  EXPECT_TRUE(u) << text << ": " << (u ? "" : u.error());
  return u ? *u : url::Url();
}

using PoliciesTest = DesktopTest;

TEST_F(PoliciesTest, NavigationByScheme) {
  using D = NavigationDecision;
  struct Case {
    const char* url;
    D decision;
  };
  const Case cases[] = {
      {"velmor-app://localhost/index.html", D::Allow},
      {"https://velmor-app.localhost/play/1", D::Allow},
      {"HTTPS://EXAMPLE.COM/", D::Allow},
      {"http://anything.example:8080/x", D::Allow},
      {"about:blank", D::Allow},
      {"blob:https://velmor-app.localhost/0b6c", D::Allow},
      {"data:text/html,hi", D::Allow},
      {"ipc://localhost/cmd", D::Allow},
      {"asset://localhost/x.png", D::Allow},
      {"mailto:someone@example.com", D::OpenOutside},
      {"tel:+15550100", D::OpenOutside},
      {"file:///etc/passwd", D::Refuse},
      {"ftp://example.com/", D::Refuse},
      {"ws://example.com/", D::Refuse},
      {"https2://example.com/", D::Refuse},
      {"datax:1", D::Refuse},
      {"mailtox:a@b", D::Refuse},
      {"velmor-app2://localhost/", D::Refuse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    url::Url u = parsed(c.url);
    EXPECT_EQ(navigation_policy(u), c.decision);
    log_.clear();
    const std::size_t opened = app_->open.opened().size();
    EXPECT_EQ(on_navigation_handler(*app_, u), c.decision == D::Allow);
    EXPECT_EQ(app_->open.opened().size(), opened + (c.decision == D::OpenOutside ? 1 : 0));
    auto r = records();
    if (c.decision == D::Refuse) {
      ASSERT_EQ(r.size(), 1u);
      EXPECT_EQ(r[0].level, log::Level::Warn);
      EXPECT_EQ(r[0].message, "[desktop] blocked navigation to " + u.href());
    } else {
      EXPECT_TRUE(r.empty());
    }
  }
  EXPECT_EQ(app_->open.opened(), (std::vector<std::string>{"mailto:someone@example.com", "tel:+15550100"}));
}

TEST_F(PoliciesTest, NewWindows) {
  using D = NewWindowDecision;
  struct Case {
    const char* url;
    D decision;
    const char* route;  // for InAppRoute
  };
  const Case cases[] = {
      {"https://velmor-app.localhost/play/42?tab=code#top", D::InAppRoute, "/play/42?tab=code#top"},
      {"https://velmor-app.localhost/ru/studio/7", D::InAppRoute, "/ru/studio/7"},
      {"https://velmor-app.localhost/pt-BR/g/abc", D::InAppRoute, "/pt-BR/g/abc"},
      {"http://velmor-app.localhost:1420/game/9", D::InAppRoute, "/game/9"},
      {"https://velmor-app.localhost/g/x?", D::InAppRoute, "/g/x?"},
      {"https://velmor-app.localhost/g/x#", D::InAppRoute, "/g/x#"},
      {"https://velmor-app.localhost/g/x?#", D::InAppRoute, "/g/x?#"},
      {"velmor-app://anyhost/studio/1", D::InAppRoute, "/studio/1"},
      {"https://velmor-app.localhost/play/a%20b", D::InAppRoute, "/play/a%20b"},
      {"https://velmor-app.localhost/en/play/42", D::Drop, nullptr},
      {"https://velmor-app.localhost/ru/ja/play/1", D::Drop, nullptr},
      {"https://velmor-app.localhost/play/", D::Drop, nullptr},
      {"https://velmor-app.localhost/g/", D::Drop, nullptr},
      {"https://velmor-app.localhost/studio/", D::Drop, nullptr},
      {"https://velmor-app.localhost/Play/1", D::Drop, nullptr},
      {"https://velmor-app.localhost/PLAY/1", D::Drop, nullptr},
      {"https://velmor-app.localhost/play/a..b", D::Drop, nullptr},
      {"https://velmor-app.localhost/", D::Drop, nullptr},
      {"https://velmor-app.localhost/pricing", D::Drop, nullptr},
      {"https://velmor-app.localhost/settings", D::Drop, nullptr},
      {"https://sub.velmor-app.localhost/play/1", D::OpenOutside, nullptr},
      {"https://velmor-app.localhost.example.com/play/1", D::OpenOutside, nullptr},
      {"https://example.com/play/1", D::OpenOutside, nullptr},
      {"mailto:someone@example.com", D::OpenOutside, nullptr},
      {"tel:+15550100", D::OpenOutside, nullptr},
      {"about:blank", D::Drop, nullptr},
      {"blob:https://velmor-app.localhost/0b6c", D::Drop, nullptr},
      {"data:text/html,hi", D::Drop, nullptr},
      {"asset://localhost/x", D::Drop, nullptr},
      {"file:///etc/passwd", D::Drop, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    url::Url u = parsed(c.url);
    ASSERT_EQ(classify_new_window(u), c.decision);
    log_.clear();
    app_->sink->clear();
    const std::size_t opened = app_->open.opened().size();
    on_new_window_handler(*app_, u);

    auto events = app_->sink->events();
    auto r = records();
    EXPECT_EQ(app_->open.opened().size(), opened + (c.decision == D::OpenOutside ? 1 : 0));
    if (c.decision == D::OpenOutside) {
      EXPECT_EQ(app_->open.opened().back(), u.href());
    }
    if (c.decision == D::InAppRoute) {
      EXPECT_EQ(in_app_route(u), c.route);
      expect_one_main_event("desktop://open-path", {{"path", c.route}});
    } else {
      EXPECT_TRUE(events.empty());
    }
    if (c.decision == D::Drop) {
      ASSERT_EQ(r.size(), 1u);
      EXPECT_EQ(r[0].level, log::Level::Info);
      EXPECT_EQ(r[0].message, "[desktop] dropped new window for " + u.href());
    } else {
      EXPECT_TRUE(r.empty());
    }
  }
}

// A URL the web view hands over that does not parse is refused or dropped, and says so
// in a debug record that names the reason and none of the text, which may hold secrets.
TEST_F(PoliciesTest, AUrlThatDoesNotParseIsRefusedWithADebugRecord) {
  for (const char* text : {"http://exa mple.com/?token=s3cret", "https://user:s3cret@xn--/", "http://[::1/"}) {
    SCOPED_TRACE(text);
    const auto parsed = url::parse(text);
    ASSERT_FALSE(parsed.ok());
    log_.clear();
    EXPECT_FALSE(on_navigation_request(*app_, text));
    on_new_window_request(*app_, text);
    EXPECT_TRUE(app_->open.opened().empty());
    EXPECT_TRUE(app_->sink->events().empty());
    std::vector<std::pair<log::Level, std::string>> got;
    for (const auto& l : records()) got.emplace_back(l.level, l.message);
    const std::vector<std::pair<log::Level, std::string>> want = {
        {log::Level::Debug, "[desktop] refused navigation to a URL that does not parse: " + parsed.error()},
        {log::Level::Debug, "[desktop] dropped new window for a URL that does not parse: " + parsed.error()},
    };
    EXPECT_EQ(got, want);
  }
  // What parses goes on to the policy as before.
  log_.clear();
  EXPECT_TRUE(on_navigation_request(*app_, "https://velmor-app.localhost/play/1"));
  on_new_window_request(*app_, "mailto:someone@example.com");
  EXPECT_EQ(app_->open.opened(), (std::vector<std::string>{"mailto:someone@example.com"}));
  EXPECT_TRUE(records().empty());
}

TEST_F(PoliciesTest, DownloadRecords) {
  url::Url u = parsed("https://cdn.example.com/files/report.pdf");
  struct Case {
    DownloadEvent event;
    bool answer;
    log::Level level;
    std::string message;
  };
  const Case cases[] = {
      {DownloadRequested{u, "/home/someone/Downloads/report.pdf"}, true, log::Level::Info,
       "[desktop] download https://cdn.example.com/files/report.pdf -> /home/someone/Downloads/report.pdf"},
      {DownloadRequested{u, "/home/someone/Downloads/../report.pdf"}, false, log::Level::Warn,
       "[desktop] refused download https://cdn.example.com/files/report.pdf to /home/someone/Downloads/../report.pdf"},
      {DownloadRequested{u, "report.pdf"}, false, log::Level::Warn,
       "[desktop] refused download https://cdn.example.com/files/report.pdf to report.pdf"},
      // Bytes of a name that are not UTF-8 are written as U+FFFD.
      {DownloadRequested{u, "/dl/r\xFF.pdf"}, true, log::Level::Info,
       "[desktop] download https://cdn.example.com/files/report.pdf -> /dl/r\xEF\xBF\xBD.pdf"},
      {DownloadFinished{u, "/dl/report.pdf", true}, true, log::Level::Info,
       "[desktop] download finished https://cdn.example.com/files/report.pdf ok=true"},
      {DownloadFinished{u, std::nullopt, false}, true, log::Level::Info,
       "[desktop] download finished https://cdn.example.com/files/report.pdf ok=false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    log_.clear();
    EXPECT_EQ(on_download_handler(c.event), c.answer);
    auto r = records();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].level, c.level);
    EXPECT_EQ(r[0].message, c.message);
  }
}

// Each record of these policies (and of a failed open) that carries a URL, caused once
// with a URL holding user info and a token; the records as they must read.
std::vector<std::string> log_a_url_through_each_record(FakeApp& app) {
  const std::string shown = "https://files.example.com/a?token=…&v=…#sig=…";
  url::Url u = parsed("https://ann:hunter2@files.example.com/a?token=s3cret&v=2#sig=qzfragment");
  app.open.fail_with = "Operation not supported (os error 95)";

  (void)on_navigation_handler(app, parsed("ftp://ann:hunter2@files.example.com/a?token=s3cret#sig=qzfragment"));
  (void)on_navigation_handler(app, parsed("mailto:ann@example.com?body=s3cret"));
  on_new_window_handler(app, parsed("data:text/plain,x?token=s3cret"));
  on_new_window_handler(app, u);
  (void)on_download_handler(DownloadRequested{u, "/dl/a"});
  (void)on_download_handler(DownloadRequested{u, "dl/a"});
  (void)on_download_handler(DownloadFinished{u, "/dl/a", true});

  return {
      "[desktop] blocked navigation to ftp://files.example.com/a?token=…#sig=…",
      "[desktop] could not open mailto:ann@example.com?body=… externally: Operation not supported (os error 95)",
      "[desktop] dropped new window for data:text/plain,x?token=…",
      "[desktop] could not open " + shown + " externally: Operation not supported (os error 95)",
      "[desktop] download " + shown + " -> /dl/a",
      "[desktop] refused download " + shown + " to dl/a",
      "[desktop] download finished " + shown + " ok=true",
  };
}

constexpr const char* kSecrets[] = {"s3cret", "hunter2", "qzfragment"};

TEST_F(PoliciesTest, EveryRecordWithAUrlIsRedacted) {
  const std::vector<std::string> expected = log_a_url_through_each_record(*app_);
  std::vector<std::string> messages;
  for (auto& l : records()) {
    messages.push_back(l.message);
    for (const char* secret : kSecrets) EXPECT_EQ(l.message.find(secret), std::string::npos) << l.message;
  }
  EXPECT_EQ(messages, expected);
}

TEST_F(PoliciesTest, TheSameRecordsReachACrashReportRedacted) {
  velmor::testing::fake::FakeCrashService service;
  Result<crash::Guard> guard = crash::init({.dsn = service.dsn(), .extra_ca_pem = service.ca_pem()});
  ASSERT_TRUE(guard) << guard.error();
  const std::vector<std::string> expected = log_a_url_through_each_record(*app_);
  try {
    throw std::runtime_error("after the policies");
  } catch (...) {
    crash::report_exception(std::current_exception());
  }
  ASSERT_TRUE(service.wait_for(1, std::chrono::seconds(10)));
  const auto envelope = service.envelopes().front();
  for (const char* secret : kSecrets) EXPECT_EQ(envelope.raw.find(secret), std::string::npos) << secret;
  const nlohmann::json event = envelope.event();
  std::vector<std::string> crumbs;
  for (const auto& c : event["breadcrumbs"]["values"])
    if (c.value("category", "") == "velmor::desktop") crumbs.push_back(c.value("message", ""));
  EXPECT_EQ(crumbs, expected);
}

}  // namespace
}  // namespace velmor::desktop::testing
