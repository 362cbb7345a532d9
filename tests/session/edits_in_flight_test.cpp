// Edits sent on a connection that dies before the service has answered them are not lost:
// they all reach the service on the next connection, in order, deletions included, while
// an edit the service answered before the connection died is not sent again.
#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "outbox_run.hpp"

namespace velmor::sync {
namespace {

using namespace std::chrono_literals;

// "v01", "v02", ...: names that sort in edit order.
std::string version(int n) { return n < 10 ? "v0" + std::to_string(n) : "v" + std::to_string(n); }

class EditsInFlightTest : public AckingRun {
 protected:
  // push_local_edit of `name` into `path`, or delete_local_file of `path` (named by its
  // expected hash).
  void make(const std::string& path, const std::string& name, bool erase) {
    const std::string id = "web-" + path + "-" + name;
    ClientMessage m = erase ? ClientMessage{DeleteFile{id, path, name}}
                            : ClientMessage{PutFile{id, path, name, Encoding::Utf8, std::nullopt}};
    Status s = run(mgr_->send_or_enqueue("42", std::move(m)));
    EXPECT_TRUE(s.ok()) << s.error();
    made_[path].push_back(name);
  }
  static std::string shown(const std::vector<Received>& got) {
    std::string s;
    for (auto& r : got) s += r.name + (r.type == "delete_file" ? "(del)" : "") + "@" + std::to_string(r.conn) + " ";
    return s;
  }
  std::map<std::string, std::vector<std::string>> made_;
};

TEST_F(EditsInFlightTest, EditsSentWhenTheConnectionDiesAllArriveOnTheNext) {
  struct Case {
    const char* name;
    bool pings;   // the service pings every 100 ms while it reads nothing
    bool resets;  // the service resets the connection; else the client has to leave it
  };
  const std::vector<Case> cases = {
      {"a silent service, left by the client", false, false},
      {"a service that resets the connection", false, true},
      {"a service that pings, then resets the connection", true, true},
      {"a service that pings, left by the client", true, false},
  };
  constexpr int kInFlight = 20;
  constexpr int kPaths = 4;
  ASSERT_TRUE(start(server_.ws_url()).ok());
  ASSERT_TRUE(server_.wait_until([&] { return server_.connections() == 1; }));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string prefix = "c" + std::to_string(i) + "-";
    auto path = [&](int n) { return prefix + "p" + std::to_string(n % kPaths) + ".txt"; };
    const std::size_t conn = server_.connections() - 1;

    // One edit the service answered (its own ack: those of the last case's edits may still
    // come in), then it stops reading.
    make(path(0), version(0), false);
    const std::string answered = "web-" + path(0) + "-" + version(0);
    ASSERT_TRUE(server_.wait_until(
        [&] {
          for (const auto& e : sink_.named("sync://ack"))
            if (e.payload.find(answered) != std::string::npos) return true;
          return false;
        },
        30s));
    server_.pause_reading(conn, true);
    if (c.pings) server_.ping_every(conn, 100ms);
    for (int n = 1; n <= kInFlight; ++n) make(path(n), version(n), n % 5 == 0);

    const std::size_t ended = sink_.named("sync://disconnected").size();
    if (!c.resets) {
      // Left within a few Ping reply times.
      const auto left_within = rt::scaled(KEEPALIVE_INTERVAL + kPingReplyDeadline) * 3 + 10s;
      EXPECT_TRUE(sink_.wait_for_count("sync://disconnected", ended + 1,
                                       std::chrono::duration_cast<std::chrono::milliseconds>(left_within)))
          << "the client never left a service that reads nothing";
    }
    // The service restarts: what it had not read of the connection is gone.
    server_.reset(conn);
    ASSERT_TRUE(sink_.wait_for_count("sync://disconnected", ended + 1, 30s));
    sync_point(prefix + "marker");

    const auto got = received_edits();
    for (const auto& [p, names] : made_) {
      SCOPED_TRACE(p);
      const auto it = got.find(p);
      const std::vector<Received> r = it == got.end() ? std::vector<Received>{} : it->second;
      std::string missing;
      for (const auto& name : names)
        if (std::none_of(r.begin(), r.end(), [&](const Received& x) { return x.name == name; })) missing += name + " ";
      EXPECT_EQ(missing, "") << "never arrived; received " << shown(r);
      std::vector<std::string> order;
      for (const Received& x : r) order.push_back(x.name);
      EXPECT_EQ(order_broken(order, names), "") << shown(r);
      // The answered one is not sent again after the reconnect.
      if (p == path(0)) {
        const auto again = [&](const Received& x) { return x.name == version(0) && x.conn > conn; };
        EXPECT_FALSE(std::any_of(r.begin(), r.end(), again)) << "received " << shown(r);
      }
    }
    made_.clear();
  }
}

}  // namespace
}  // namespace velmor::sync
