#include <signal.h>

#include <chrono>
#include <future>
#include <iostream>
#include <ostream>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_sync_service/fake_sync_service.hpp"
#include "harness/child_process.hpp"
#include "log/log.hpp"
#include "net/ws_client.hpp"
#include "slow_link/slow_link.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timing.hpp"

namespace velmor::net {
namespace {

namespace fake = velmor::testing::fake;
using fake::FakeSyncService;
using velmor::testing::SlowLink;
using namespace std::chrono_literals;
using fake::WsOp;
using Kind = WsIncoming::Kind;
using Clock = std::chrono::steady_clock;

constexpr const char* kToken = "TOKEN-MARKER-7f3a";

fake::FakeDataPlane::Options with_tls(bool tls) {
  fake::FakeDataPlane::Options o;
  o.tls = tls;
  return o;
}

struct WsFixture : ::testing::Test {
  // Declared first, so that it goes last.
  rt::Runtime runtime{rt::Runtime::Options{.workers = 4, .blocking_threads = 2}};

  // With a non-zero `reply`, the reply time is set (see WsSettings).
  WsConnectResult connect(const std::string& url, const std::string* ca = nullptr, rt::Clock::duration reply = {}) {
    WsSettings s;
    if (ca) s.tls.extra_ca_pem = *ca;
    s.ping_reply_deadline = reply;
    return runtime.block_on(ws_connect(runtime.executor(), url, s));
  }

  // The next item, or nullopt once the queue has ended; fails the test after 10 s.
  std::optional<WsIncoming> next(WsConnection& c) {
    auto body = [&]() -> rt::Task<std::optional<std::optional<WsIncoming>>> {
      rt::Deadline limit(std::chrono::seconds(10));
      std::size_t won = co_await rt::select(limit, c.incoming());
      if (won == 0) co_return std::nullopt;
      co_return std::optional<std::optional<WsIncoming>>(c.incoming().try_recv());
    };
    std::optional<std::optional<WsIncoming>> got = runtime.block_on(body());
    if (!got) {
      ADD_FAILURE() << "nothing arrived in time";
      return std::nullopt;
    }
    return std::move(*got);
  }

  Status send(rt::Task<Status> t) { return runtime.block_on(std::move(t)); }

  // The next item that arrives before `until`; none when the time is up, and a Close
  // with the text "end of stream" when the queue has ended.
  std::optional<WsIncoming> next_before(WsConnection& c, rt::Clock::time_point until) {
    auto body = [&]() -> rt::Task<std::optional<WsIncoming>> {
      rt::Deadline limit(until);
      if (co_await rt::select(limit, c.incoming()) == 0) co_return std::nullopt;
      std::optional<WsIncoming> item = c.incoming().try_recv();
      if (!item) item = WsIncoming{Kind::Close, "end of stream"};
      co_return item;
    };
    return runtime.block_on(body());
  }
};

struct Transport {
  const char* name;
  bool tls;
};

void PrintTo(const Transport& t, std::ostream* os) { *os << t.name; }

class WsTransport : public WsFixture, public ::testing::WithParamInterface<Transport> {};

TEST_P(WsTransport, ExchangesTextsWithOnlyTheUpgradeHeaders) {
  FakeSyncService svc(with_tls(GetParam().tls));
  std::string query = std::string("/ws/sync?game=7&token=") + kToken;
  WsConnectResult r = connect(svc.ws_url(query), &svc.ca_pem());
  ASSERT_TRUE(r) << r.error().text;
  WsConnection& c = *r.connection();

  ASSERT_TRUE(send(c.send_text("hello from the client")));
  ASSERT_TRUE(svc.wait_until([&] { return !svc.received(0).empty(); }));
  std::vector<fake::WsFrame> got = svc.received(0);
  EXPECT_EQ(got[0].op, WsOp::Text);
  EXPECT_TRUE(got[0].fin);
  EXPECT_TRUE(got[0].masked);
  EXPECT_EQ(got[0].payload, "hello from the client");

  svc.send_text(0, "hello from the service");
  std::optional<WsIncoming> in = next(c);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->kind, Kind::Text);
  EXPECT_EQ(in->data, "hello from the service");

  std::vector<fake::WsUpgradeRecord> ups = svc.upgrades();
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].target, query);
  std::vector<std::string> names;
  for (const auto& h : ups[0].headers) names.push_back(h.first);
  std::vector<std::string> want = {"Host", "Upgrade", "Connection", "Sec-WebSocket-Key",
                                   "Sec-WebSocket-Version"};
  EXPECT_EQ(names, want);
}

TEST_P(WsTransport, LargeTextArrivesWholeAndTheLimitItselfIsAccepted) {
  FakeSyncService svc(with_tls(GetParam().tls));
  WsConnectResult r = connect(svc.ws_url(), &svc.ca_pem());
  ASSERT_TRUE(r) << r.error().text;
  WsConnection& c = *r.connection();

  std::string big(3 * 1024 * 1024 + 17, 'x');
  ASSERT_TRUE(send(c.send_text(big)));
  ASSERT_TRUE(svc.wait_until([&] { return !svc.received(0).empty(); }));
  std::vector<fake::WsFrame> got = svc.received(0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].fin);
  EXPECT_EQ(got[0].payload.size(), big.size());

  std::string at_limit(kWsMaxIncomingBytes, 'y');
  svc.send_text(0, at_limit);
  std::optional<WsIncoming> in = next(c);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->kind, Kind::Text);
  EXPECT_EQ(in->data.size(), at_limit.size());
}

// With a reply time set, a send of which the service takes no byte for that long fails,
// and the connection with it; one the service takes slowly goes on however long it takes.
TEST_P(WsTransport, ASendFailsOnlyWhenNoByteMovesForTheReplyTime) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::size_t read_rate;  // bytes a second; 0: the service reads nothing
    std::chrono::milliseconds reply;
    // Far more than the loopback's socket buffers hold, so the write waits on the service.
    std::size_t size;
  };
  // While the fake's reader thread is held up (a loaded machine may pause it for a few
  // seconds), the service takes nothing: the slow case's reply time lies beyond any such
  // pause, and its send lasts several of them (80 MiB at 4 MiB/s: 20 s).
  const std::vector<Case> cases = {{"taken slowly", 4u << 20, 5s, 80u << 20},
                                   {"not taken", 0, 500ms, 16u << 20}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FakeSyncService svc(with_tls(GetParam().tls));
    svc.keep_payload_bytes(16);
    WsConnectResult r = connect(svc.ws_url(), &svc.ca_pem(), k.reply);
    ASSERT_TRUE(r) << r.error().text;
    WsConnection& c = *r.connection();
    ASSERT_TRUE(send(c.send_text("first")));
    ASSERT_TRUE(svc.wait_until([&] { return svc.frame_count(0) == 1; }));
    if (k.read_rate == 0)
      svc.pause_reading(0, true);
    else
      svc.slow_reading(0, k.read_rate);

    const std::string big(k.size, 'x');
    const auto began = std::chrono::steady_clock::now();
    rt::Deadline bound(60s);  // a send still held up then is closed, and counts as stopped
    Status sent = send(c.send_text(big, &bound));
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_FALSE(c.stopped());
    if (k.read_rate == 0) {
      ASSERT_FALSE(sent);
      EXPECT_NE(sent.error().find("the peer acknowledged no byte for 500 ms"), std::string::npos) << sent.error();
      EXPECT_GE(took, k.reply);
      // The receiving side ends with the same failure.
      std::optional<WsIncoming> in = next(c);
      ASSERT_TRUE(in);
      EXPECT_EQ(in->kind, Kind::Error);
      EXPECT_EQ(in->data, sent.error());
      EXPECT_FALSE(next(c));
      EXPECT_FALSE(send(c.send_text("after")));
    } else {
      ASSERT_TRUE(sent) << sent.error();
      EXPECT_GT(took, k.reply * 3);  // so the service did hold the send up past the reply time
      ASSERT_TRUE(svc.wait_until([&] { return svc.frame_count(0) == 2; }, 60s));
      EXPECT_EQ(svc.received(0)[1].length, big.size());
    }
  }
}

// Texts sent in one write arrive as messages of their own, in order, and come back to the
// caller as they were. A stop that cuts the write says how many got out whole before it.
TEST_P(WsTransport, TextsOfOneWriteArriveInOrderAndACutWriteTellsHowManyGotOut) {
  using namespace std::chrono_literals;
  FakeSyncService svc(with_tls(GetParam().tls));
  svc.keep_payload_bytes(16);
  WsConnectResult r = connect(svc.ws_url(), &svc.ca_pem());
  ASSERT_TRUE(r) << r.error().text;
  WsConnection& c = *r.connection();
  const std::vector<std::string> three = {"one", "two", std::string(3u << 20, 'x')};
  std::vector<std::string> texts = three;
  const WsTextsSent all = runtime.block_on(c.send_texts(texts));
  ASSERT_TRUE(all.status) << all.status.error();
  EXPECT_EQ(all.whole, 3u);
  EXPECT_EQ(texts, three);
  ASSERT_TRUE(svc.wait_until([&] { return svc.frame_count(0) == 3; }, 30s));
  const std::vector<fake::WsFrame> got = svc.received(0);
  EXPECT_EQ(got[0].payload, "one");
  EXPECT_EQ(got[1].payload, "two");
  EXPECT_EQ(got[2].length, three[2].size());
  for (const auto& f : got) EXPECT_TRUE(f.op == WsOp::Text && f.fin);

  // The service stops reading: the first text fits in the socket, the second cannot.
  svc.pause_reading(0, true);
  texts = {"four", std::string(16u << 20, 'y'), "six"};
  rt::Deadline stop(1s);
  const WsTextsSent cut = runtime.block_on(c.send_texts(texts, &stop));
  EXPECT_FALSE(cut.status);
  EXPECT_EQ(cut.whole, 1u);
  EXPECT_TRUE(c.stopped());
  EXPECT_EQ(texts.size(), 3u);
}

// What the service sends does not count as the progress of a send: a service that stops
// reading and keeps sending (heartbeat Pings, small pushes) fails the send within a few
// reply times, as a silent one does, instead of holding it (and every send behind it).
TEST_P(WsTransport, ASendTheServiceTakesNothingOfFailsWhileTheServiceKeepsSending) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    bool pings;  // else small texts
  };
  const std::vector<Case> cases = {{"pinging", true}, {"pushing texts", false}};
  constexpr auto kReply = 500ms;
  const std::string big(16u << 20, 'x');
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FakeSyncService svc(with_tls(GetParam().tls));
    WsConnectResult r = connect(svc.ws_url(), &svc.ca_pem(), kReply);
    ASSERT_TRUE(r) << r.error().text;
    WsConnection& c = *r.connection();
    ASSERT_TRUE(send(c.send_text("first")));
    ASSERT_TRUE(svc.wait_until([&] { return svc.frame_count(0) == 1; }));
    svc.pause_reading(0, true);
    // Every 100 ms, until the send has ended.
    std::jthread chatter([&](std::stop_token stop) {
      for (int i = 0; !stop.stop_requested(); ++i) {
        if (k.pings)
          svc.send_ping(0, "beat " + std::to_string(i));
        else
          svc.send_text(0, R"({"type":"noise","n":)" + std::to_string(i) + "}");
        std::this_thread::sleep_for(100ms);
      }
    });

    const auto began = std::chrono::steady_clock::now();
    rt::Deadline bound(10s);  // a send still held up then is closed, and counts as stopped
    Status sent = send(c.send_text(big, &bound));
    const auto took = std::chrono::steady_clock::now() - began;
    chatter.request_stop();
    chatter.join();
    EXPECT_FALSE(c.stopped()) << "the send was still held after 10 s";
    ASSERT_FALSE(sent);
    EXPECT_NE(sent.error().find("the peer acknowledged no byte for 500 ms"), std::string::npos) << sent.error();
    EXPECT_GE(took, kReply);
    // The receiving side: what the service sent, then the same failure.
    std::optional<WsIncoming> in = next(c);
    while (in && in->kind == (k.pings ? Kind::Ping : Kind::Text)) in = next(c);
    if (in) {
      EXPECT_EQ(in->kind, Kind::Error) << in->data;
      EXPECT_EQ(in->data, sent.error());
      EXPECT_FALSE(next(c));
    } else {
      ADD_FAILURE() << "the receiving side ended without the failure";
    }
    EXPECT_FALSE(send(c.send_text("after")));
  }
}

// A service whose reading side hangs while the rest of it goes on: it reads nothing of the
// connection, and sends nothing, or pings every 100 ms as a heartbeat, or pushes small
// texts, or sends unsolicited Pongs. The client's texts all go into the sockets' buffers,
// so no send is held. When the service's socket still takes the client's Ping, its Pong
// does not come; when the texts have filled that socket, the Ping's bytes are never
// acknowledged. Either way the connection is left within a few reply times of the Ping,
// whatever the service sends meanwhile.
TEST_P(WsTransport, AServiceThatStopsReadingIsLeftWhateverItSends) {
  enum class Sends { nothing, pings, texts, pongs };
  struct Case {
    std::string name;
    Sends sends;
    std::size_t text_bytes;  // of the client's 20 texts
    const char* failure;
  };
  const std::vector<std::pair<const char*, Sends>> sends = {{"silent", Sends::nothing},
                                                            {"pinging", Sends::pings},
                                                            {"pushing texts", Sends::texts},
                                                            {"sending unsolicited Pongs", Sends::pongs}};
  std::vector<Case> cases;
  for (const auto& [name, what] : sends) {
    cases.push_back({std::string(name) + ", the Ping taken", what, 1u << 10, "no Pong answered a Ping within 500 ms"});
    cases.push_back({std::string(name) + ", the socket filled", what, 16u << 10,
                     "the peer acknowledged no byte for 500 ms"});
  }
  constexpr auto kReply = 500ms;
  constexpr auto kBound = 10s;  // twenty reply times
  // A case that fails does not keep the next from running.
  auto run = [&](const Case& k) {
    FakeSyncService svc(with_tls(GetParam().tls));
    fake::WsAttempt reads_nothing;
    reads_nothing.stall = true;
    svc.script(reads_nothing);
    WsConnectResult r = connect(svc.ws_url(), &svc.ca_pem(), kReply);
    ASSERT_TRUE(r) << r.error().text;
    WsConnection& c = *r.connection();
    std::jthread chatter([&](std::stop_token stop) {
      for (int i = 0; k.sends != Sends::nothing && !stop.stop_requested(); ++i) {
        const std::string n = std::to_string(i);
        if (k.sends == Sends::pings) svc.send_ping(0, "beat " + n);
        if (k.sends == Sends::texts) svc.send_text(0, R"({"type":"noise","n":)" + n + "}");
        if (k.sends == Sends::pongs) svc.send(0, fake::WsFrame{WsOp::Pong, true, false, i % 2 ? "" : n, {}});
        std::this_thread::sleep_for(100ms);
      }
    });
    // The socket takes only so much unsent: once the service's window is full, a send can
    // be what waits, and fails, rather than the Ping behind it.
    const auto started = rt::Clock::now();
    bool sent = true;
    for (int i = 0; i < 20 && sent; ++i) sent = static_cast<bool>(send(c.send_text(std::string(k.text_bytes, 't'))));
    ASSERT_TRUE(sent || k.text_bytes > (1u << 10)) << "a small send failed";
    const auto pinged = sent ? rt::Clock::now() : started;
    if (sent) ASSERT_TRUE(send(c.send_ping("")));

    // What the service sends, then the failure.
    std::optional<WsIncoming> in;
    do {
      in = next_before(c, pinged + kBound);
    } while (in && in->kind != Kind::Error && in->kind != Kind::Close);
    const auto left_after = std::chrono::duration_cast<std::chrono::milliseconds>(rt::Clock::now() - pinged);
    chatter.request_stop();
    chatter.join();
    ASSERT_TRUE(in) << "still kept " << kBound.count() << " s after the Ping";
    EXPECT_EQ(in->kind, Kind::Error) << in->data;
    EXPECT_NE(in->data.find(k.failure), std::string::npos) << in->data;
    EXPECT_GE(left_after, kReply);
    std::cout << "[ measured ] " << GetParam().name << ", " << k.name << ": left " << left_after.count()
              << " ms after the Ping\n";
    EXPECT_FALSE(send(c.send_text("after")));
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    run(k);
  }
}

// What must not pass for a service that stopped reading, over a slow link (a relay that
// carries each direction at a set rate): a Ping whose Pong comes late because of what
// the link carries first, namely this side's own sends ahead of the Ping, or a frame the
// service streams for longer than the reply time with the Pong queued behind it.
TEST_P(WsTransport, APingAnsweredLateBehindWhatTheLinkCarriesKeepsTheConnection) {
  enum class Ahead { small_texts, our_large_text, their_large_frame };
  struct Case {
    const char* name;
    SlowLink::Rates rates;  // bytes a second
    Ahead ahead;
  };
  const std::vector<Case> cases = {
      {"a healthy slow link", {32u << 10, 32u << 10}, Ahead::small_texts},  // 256 kbit/s
      {"behind our large send", {1u << 20, 0}, Ahead::our_large_text},
      {"behind the service's largest frame", {0, 4u << 20}, Ahead::their_large_frame},
  };
  // Above the pauses of a loaded machine, below how long the cases take.
  constexpr auto kReply = 1500ms;
  auto run = [&](const Case& k) {
    FakeSyncService svc(with_tls(GetParam().tls));
    svc.keep_payload_bytes(16);
    SlowLink link(svc.data_plane().port(), k.rates);
    const std::string url =
        std::string(GetParam().tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(link.port()) + "/sync";
    WsConnectResult r = connect(url, &svc.ca_pem(), kReply);
    ASSERT_TRUE(r) << r.error().text;
    WsConnection& c = *r.connection();

    std::size_t pings = 1;
    std::size_t texts = 0;  // expected from the service
    switch (k.ahead) {
      case Ahead::small_texts:
        // 16 KiB a half second; each Ping behind its text.
        pings = 6;
        for (std::size_t i = 0; i < pings; ++i) {
          ASSERT_TRUE(send(c.send_text(std::string(16u << 10, 's'))));
          ASSERT_TRUE(send(c.send_ping("")));
        }
        break;
      case Ahead::our_large_text:
        // The send ends once the sockets hold the rest: the Ping waits behind that.
        ASSERT_TRUE(send(c.send_text(std::string(4u << 20, 'o'))));
        ASSERT_TRUE(send(c.send_ping("")));
        break;
      case Ahead::their_large_frame:
        texts = 1;
        svc.send_text(0, std::string(kWsMaxIncomingBytes, 'f'));
        // Queued before the Ping comes in, so its Pong goes after the frame.
        ASSERT_TRUE(svc.wait_until([&] { return svc.unsent_bytes(0) >= kWsMaxIncomingBytes; }));
        ASSERT_TRUE(send(c.send_ping("")));
        break;
    }
    const auto last_ping = rt::Clock::now();
    std::size_t pongs = 0;
    while (pongs < pings) {
      std::optional<WsIncoming> in = next_before(c, last_ping + 60s);
      ASSERT_TRUE(in) << "no answer within 60 s";
      if (in->kind == Kind::Pong) {
        ++pongs;
        continue;
      }
      ASSERT_EQ(in->kind, Kind::Text) << in->data;
      EXPECT_EQ(in->data.size(), kWsMaxIncomingBytes);
      ASSERT_EQ(pongs, 0u) << "the Pong came before the frame";
      --texts;
    }
    const auto answered_after = std::chrono::duration_cast<std::chrono::milliseconds>(rt::Clock::now() - last_ping);
    EXPECT_EQ(texts, 0u);
    std::cout << "[ measured ] " << GetParam().name << ", " << k.name << ": the last Pong came "
              << answered_after.count() << " ms after the Ping\n";
    EXPECT_TRUE(send(c.send_text("still here")));
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    run(k);
  }
}

// A service that pings every 50 ms, over a link that carries 1 MiB/s up, while the client
// sends texts of 3 MiB back to back with a Ping after each (each text longer than the reply
// time): the service's Pings are answered while a text goes, every Pong of the service's
// is read, the connection holds, and each text arrives whole.
TEST_P(WsTransport, APingingServiceIsAnsweredAndReadWhileLongTextsGo) {
  constexpr auto kReply = 1500ms;
  constexpr std::size_t kTexts = 3;
  constexpr std::size_t kTextBytes = 3u << 20;
  FakeSyncService svc(with_tls(GetParam().tls));
  svc.keep_payload_bytes(16);
  SlowLink link(svc.data_plane().port(), {1u << 20, 0});
  const std::string url =
      std::string(GetParam().tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(link.port()) + "/sync";
  WsConnectResult r = connect(url, &svc.ca_pem(), kReply);
  ASSERT_TRUE(r) << r.error().text;
  WsConnection& c = *r.connection();
  svc.ping_every(0, 50ms);

  std::string text(kTextBytes, 't');
  for (std::size_t i = 0; i < kTexts; ++i) {
    text.front() = static_cast<char>('a' + i);
    Status sent = send(c.send_text(text));
    ASSERT_TRUE(sent) << sent.error();
    sent = send(c.send_ping(""));
    ASSERT_TRUE(sent) << sent.error();
  }
  std::size_t pongs = 0;
  const auto until = rt::Clock::now() + 60s;
  while (pongs < kTexts) {
    std::optional<WsIncoming> in = next_before(c, until);
    ASSERT_TRUE(in) << "no Pong within 60 s";
    if (in->kind == Kind::Ping) continue;
    ASSERT_EQ(in->kind, Kind::Pong) << in->data;
    ++pongs;
  }
  ASSERT_TRUE(svc.wait_until([&] { return svc.text_count(0) == kTexts; }));

  std::vector<fake::WsFrame> got = svc.received(0);
  std::vector<Clock::time_point> answers;  // the client's Pongs to the service's Pings
  std::size_t texts = 0;
  Clock::time_point last_text{};
  for (const fake::WsFrame& f : got) {
    if (f.op == WsOp::Pong) answers.push_back(f.at);
    if (f.op != WsOp::Text) continue;
    EXPECT_EQ(f.length, kTextBytes);
    EXPECT_EQ(f.payload.front(), static_cast<char>('a' + texts));
    ++texts;
    last_text = f.at;
  }
  EXPECT_EQ(texts, kTexts);
  // Never as long as a text takes without an answer while the texts went.
  Clock::duration longest{};
  for (std::size_t i = 1; i < answers.size() && answers[i - 1] < last_text; ++i)
    longest = std::max(longest, answers[i] - answers[i - 1]);
  EXPECT_LT(longest, 1500ms) << "the longest the service's Pings went unanswered";
  ASSERT_FALSE(answers.empty());
  EXPECT_TRUE(send(c.send_text("still here")));
}

INSTANTIATE_TEST_SUITE_P(Both, WsTransport,
                         ::testing::Values(Transport{"plain", false}, Transport{"tls", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WsFixture, ConcurrentSendsLeaveOneWholeFrameEach) {
  FakeSyncService svc;
  WsConnectResult r = connect(svc.ws_url());
  ASSERT_TRUE(r) << r.error().text;
  WsConnection& c = *r.connection();

  constexpr int kSenders = 8;
  constexpr int kEach = 20;
  auto sender = [&c](int id) -> rt::Task<int> {
    int failures = 0;
    for (int i = 0; i < kEach; ++i) {
      std::string text = std::to_string(id) + ":" + std::to_string(i) + ":" +
                         std::string(static_cast<std::size_t>(200000 + id), char('a' + id));
      rt::Task<Status> op = i % 5 == 0 ? c.send_ping(std::to_string(id)) : c.send_text(std::move(text));
      Status s = co_await std::move(op);
      if (!s) ++failures;
    }
    co_return failures;
  };
  std::vector<std::future<int>> done;
  for (int id = 0; id < kSenders; ++id)
    done.push_back(std::async(std::launch::async, [&, id] { return runtime.block_on(sender(id)); }));
  for (auto& f : done) EXPECT_EQ(f.get(), 0);

  ASSERT_TRUE(svc.wait_until([&] { return svc.frame_count(0) == kSenders * kEach; }));
  std::vector<int> next_of(kSenders, 0);
  for (const fake::WsFrame& f : svc.received(0)) {
    ASSERT_TRUE(f.fin);
    if (f.op == WsOp::Ping) {
      int id = std::stoi(f.payload);
      EXPECT_EQ(next_of[id] % 5, 0);
      ++next_of[id];
      continue;
    }
    ASSERT_EQ(f.op, WsOp::Text);
    int id = std::stoi(f.payload);
    std::size_t colon = f.payload.find(':');
    int i = std::stoi(f.payload.substr(colon + 1));
    EXPECT_EQ(i, next_of[id]) << "sender " << id;  // each sender's frames stay in order
    next_of[id] = i + 1;
    std::size_t body = f.payload.find(':', colon + 1) + 1;
    EXPECT_EQ(f.payload.size() - body, static_cast<std::size_t>(200000 + id));
    EXPECT_EQ(f.payload.find_first_not_of(char('a' + id), body), std::string::npos);
  }
}

TEST_F(WsFixture, DataPlaneServedOnTheSamePort) {
  FakeSyncService svc;
  svc.data_plane().route("GET", "/files/a.bin", fake::Reply::text(200, "content"));
  WsConnectResult r = connect(svc.ws_url());
  ASSERT_TRUE(r) << r.error().text;
  auto get = [&]() -> rt::Task<Result<std::string>> {
    HttpClient http(runtime.executor());
    Result<Response> resp = co_await http.get(svc.data_plane().base_url() + "/files/a.bin");
    if (!resp) co_return std::move(resp).take_error();
    co_return co_await resp->read_all();
  };
  Result<std::string> body = runtime.block_on(get());
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(*body, "content");
  ASSERT_TRUE(send(r.connection()->send_text("still here")));
  ASSERT_TRUE(svc.wait_until([&] { return svc.frame_count(0) == 1; }));
}

TEST_F(WsFixture, RefusedUpgradeGivesTheStatus) {
  FakeSyncService svc;
  for (std::uint16_t status : {401, 403, 404}) {
    SCOPED_TRACE(status);
    svc.refuse_next(status);
    WsConnectResult r = connect(svc.ws_url(std::string("/ws?token=") + kToken));
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().http_status);
    EXPECT_EQ(*r.error().http_status, status);
    EXPECT_NE(r.error().text.find(status_text(status)), std::string::npos) << r.error().text;
    EXPECT_EQ(r.error().text.find(kToken), std::string::npos);
  }
  EXPECT_EQ(svc.connections(), 0u);
}

TEST_F(WsFixture, ErrorTextsNeverCarryTheToken) {
  FakeSyncService tls_svc(with_tls(true));
  std::string closed_port_url;
  {
    FakeSyncService gone;
    closed_port_url = gone.ws_url(std::string("/ws?token=") + kToken);
  }
  struct Case {
    const char* what;
    std::string url;
    bool expect_status;
  };
  std::vector<Case> cases = {
      {"refused TCP", closed_port_url, false},
      {"untrusted certificate", tls_svc.ws_url(std::string("/ws?token=") + kToken), false},
      {"wrong scheme", std::string("http://127.0.0.1:1/ws?token=") + kToken, false},
      {"bad URL", std::string("ws://127.0.0.1:99999999/ws?token=") + kToken, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WsConnectResult r = connect(c.url);  // no extra CA: the test CA is not trusted
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().text.empty());
    EXPECT_FALSE(r.error().http_status);
    EXPECT_EQ(r.error().text.find(kToken), std::string::npos) << r.error().text;
  }
}

TEST_F(WsFixture, OversizedIncomingMessageEndsTheConnection) {
  FakeSyncService svc;
  WsConnectResult r = connect(svc.ws_url());
  ASSERT_TRUE(r) << r.error().text;
  WsConnection& c = *r.connection();

  svc.send_text(0, std::string(17 * 1024 * 1024, 'z'));
  std::optional<WsIncoming> in = next(c);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->kind, Kind::Error);
  EXPECT_TRUE(in->too_big);
  EXPECT_NE(in->data.find("16777216"), std::string::npos) << in->data;
  EXPECT_FALSE(next(c));  // and nothing after it
}

TEST_F(WsFixture, OversizedMessageReportedEvenWhenThePeerNeverClosesTheHandshake) {
  rt::ScopedTimeScale fast(0.01);  // the closing handshake's bound, 30 s, becomes 300 ms
  FakeSyncService svc;
  fake::WsAttempt hanging;
  hanging.ignore_close = true;
  svc.script(hanging);
  WsConnectResult r = connect(svc.ws_url());
  ASSERT_TRUE(r) << r.error().text;

  svc.send_text(0, std::string(kWsMaxIncomingBytes + 1, 'z'));
  std::optional<WsIncoming> in = next(*r.connection());
  ASSERT_TRUE(in);
  EXPECT_EQ(in->kind, Kind::Error);
  EXPECT_TRUE(in->too_big);
  EXPECT_FALSE(next(*r.connection()));
}

TEST_F(WsFixture, PingsAndPongs) {
  FakeSyncService svc;
  WsConnectResult r = connect(svc.ws_url());
  ASSERT_TRUE(r) << r.error().text;
  WsConnection& c = *r.connection();

  // The service's Ping is answered with its own payload and shown to the caller.
  svc.send_ping(0, "abc");
  std::optional<WsIncoming> in = next(c);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->kind, Kind::Ping);
  EXPECT_EQ(in->data, "abc");
  ASSERT_TRUE(svc.wait_until([&] {
    for (const auto& f : svc.received(0))
      if (f.op == WsOp::Pong) return true;
    return false;
  }));
  std::vector<fake::WsFrame> got = svc.received(0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, "abc");

  // The client's empty Ping reaches the service, and its Pong comes back.
  ASSERT_TRUE(send(c.send_ping("")));
  ASSERT_TRUE(svc.wait_until([&] { return svc.frame_count(0) == 2; }));
  got = svc.received(0);
  EXPECT_EQ(got[1].op, WsOp::Ping);
  EXPECT_EQ(got[1].payload, "");
  in = next(c);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->kind, Kind::Pong);
  EXPECT_EQ(in->data, "");

  // A Pong of the client's own, and a payload over the control-frame limit.
  ASSERT_TRUE(send(c.send_pong("xyz")));
  ASSERT_TRUE(svc.wait_until([&] { return svc.frame_count(0) == 3; }));
  EXPECT_EQ(svc.received(0)[2].op, WsOp::Pong);
  EXPECT_EQ(svc.received(0)[2].payload, "xyz");
  EXPECT_FALSE(send(c.send_ping(std::string(126, 'p'))));
}

TEST_F(WsFixture, QueueKeepsWhatArrivesWhileNobodySelects) {
  FakeSyncService svc;
  WsConnectResult r = connect(svc.ws_url());
  ASSERT_TRUE(r) << r.error().text;
  WsConnection& c = *r.connection();

  svc.send_text(0, "one");
  svc.send_ping(0, "p");
  svc.send(0, fake::WsFrame{WsOp::Binary, true, false, std::string("\x00\x01", 2), {}});
  svc.send_text(0, "two");
  ASSERT_TRUE(svc.wait_until([&] { return c.incoming().size() == 4; }));

  struct Want {
    Kind kind;
    std::string data;
  };
  std::vector<Want> want = {{Kind::Text, "one"},
                            {Kind::Ping, "p"},
                            {Kind::Binary, std::string("\x00\x01", 2)},
                            {Kind::Text, "two"}};
  for (const Want& w : want) {
    std::optional<WsIncoming> in = next(c);
    ASSERT_TRUE(in);
    EXPECT_EQ(in->kind, w.kind);
    EXPECT_EQ(in->data, w.data);
  }
}

TEST_F(WsFixture, ServiceCloseAndEndOfStream) {
  FakeSyncService svc;
  {
    WsConnectResult r = connect(svc.ws_url());
    ASSERT_TRUE(r) << r.error().text;
    std::string close_payload = std::string("\x03\xe8", 2) + "bye";  // 1000
    svc.send(0, fake::WsFrame{WsOp::Close, true, false, close_payload, {}});
    std::optional<WsIncoming> in = next(*r.connection());
    ASSERT_TRUE(in);
    EXPECT_EQ(in->kind, Kind::Close);
    EXPECT_EQ(in->close_code, 1000);
    EXPECT_EQ(in->data, "bye");
    EXPECT_FALSE(next(*r.connection()));
  }
  {
    svc.script(fake::WsAttempt{0, true, {}, false});
    WsConnectResult r = connect(svc.ws_url());
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_FALSE(next(*r.connection()));  // the end, without an item
  }
}

// With a reply time set, a Ping the service answers keeps the connection; one after which
// nothing arrives fails it. Each empty Ping goes with a payload of the connection's own,
// which its Pong carries back.
TEST_F(WsFixture, APingWithoutAnyReplyFailsTheConnection) {
  struct Case {
    const char* name;
    bool stall;
  };
  const std::vector<Case> cases = {{"answered", false}, {"silent", true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FakeSyncService svc;
    fake::WsAttempt plan;
    plan.stall = k.stall;
    svc.script(plan);
    WsConnectResult r = connect(svc.ws_url(), nullptr, 200ms);
    ASSERT_TRUE(r) << r.error().text;
    WsConnection& c = *r.connection();
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      ASSERT_TRUE(send(c.send_ping("")));
      std::optional<WsIncoming> in = next(c);
      ASSERT_TRUE(in);
      if (k.stall) {
        EXPECT_EQ(in->kind, Kind::Error);
        EXPECT_NE(in->data.find("no Pong answered a Ping within 200 ms"), std::string::npos) << in->data;
        EXPECT_FALSE(next(c));
        break;
      }
      EXPECT_EQ(in->kind, Kind::Pong) << in->data;
      ASSERT_TRUE(svc.wait_until([&] { return svc.frame_count(0) == static_cast<std::size_t>(round + 1); }));
      const fake::WsFrame ping = svc.received(0).back();
      EXPECT_EQ(ping.op, WsOp::Ping);
      EXPECT_FALSE(ping.payload.empty());
      EXPECT_EQ(in->data, ping.payload);
      if (round > 0) {
        EXPECT_NE(ping.payload, svc.received(0)[0].payload);
      }
    }
  }
}

// A peer that answers Pings with Pongs of its own (empty, or another payload) is left as
// one that answers nothing, but the failure says how many such Pongs came, and the log
// says it once, however many connections meet it.
TEST_F(WsFixture, PongsThatDoNotEchoThePingAreCountedInTheFailure) {
  log::Capture cap;
  FakeSyncService svc;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    fake::WsAttempt plan;
    plan.stall = true;
    svc.script(plan);
    WsConnectResult r = connect(svc.ws_url(), nullptr, 300ms);
    ASSERT_TRUE(r) << r.error().text;
    WsConnection& c = *r.connection();
    ASSERT_TRUE(send(c.send_ping("")));
    const std::size_t conn = static_cast<std::size_t>(round);
    svc.send(conn, fake::WsFrame{WsOp::Pong, true, false, "", {}});
    svc.send(conn, fake::WsFrame{WsOp::Pong, true, false, "not-yours", {}});
    std::optional<WsIncoming> in;
    for (int pong = 0; pong < 2; ++pong) {
      in = next(c);
      ASSERT_TRUE(in);
      EXPECT_EQ(in->kind, Kind::Pong) << in->data;
    }
    in = next(c);
    ASSERT_TRUE(in);
    EXPECT_EQ(in->kind, Kind::Error);
    EXPECT_EQ(in->data, "receiving failed: no Pong answered a Ping within 300 ms "
                        "(2 Pongs came that did not echo its payload)");
  }
  std::size_t warned = 0;
  for (const auto& line : cap.lines())
    warned += line.level == log::Level::Warn && line.message.find("does not carry the Ping's payload") != std::string::npos;
  EXPECT_EQ(warned, 1u);
}

// Python's websockets (Debian's), with its keep-alive on, behind a link that carries
// 1 MiB/s from the client. Pinging every 0.2 s: through long texts back to back, each with
// a Ping of the client's after it, and an idle time of several reply times, every Pong is
// read and the connection holds; once the server is stopped (SIGSTOP) the client leaves it
// within the reply time, a keep-alive interval and a sixteenth of the reply time. A
// heartbeat that drops a client whose Pong is not in by its next Ping keeps the client
// through a text that takes four of its intervals to go. Each text arrives whole.
TEST_F(WsFixture, AnIndependentServerWithItsKeepAliveOnKeepsTheClientAndIsLeftOnceStopped) {
  struct Case {
    const char* name;
    const char* ping_interval;  // the server's, in seconds
    const char* ping_timeout;
    std::size_t texts;
    std::size_t text_bytes;  // 1 s a MiB at the link's rate
    bool stop_it;
  };
  // Each text outlasts the reply time by more than the client's socket may hold unsent
  // (a few MiB): a Pong read only once the next text has gone in would come too late.
  const std::vector<Case> cases = {
      {"pinging every 0.2 s", "0.2", "5", 2, 8u << 20, true},
      {"a heartbeat of 1 s", "1", "1", 1, 4u << 20, false},
  };
  constexpr auto kReply = 2000ms;
  constexpr auto kKeepAlive = 500ms;
  auto run = [&](const Case& k) {
    testing::ChildProcess server("/usr/bin/python3",
                                 {VELMOR_WS_PEER_SCRIPT, "--ping-interval", k.ping_interval, "--ping-timeout", k.ping_timeout},
                                 {{"PATH", "/usr/bin:/bin"}});
    const std::optional<std::string> port = server.next_stdout_line();
    ASSERT_TRUE(port) << "the server did not start: " << server.all_stderr();
    SlowLink link(static_cast<std::uint16_t>(std::stoi(*port)), {1u << 20, 0});
    WsConnectResult r = connect("ws://127.0.0.1:" + std::to_string(link.port()) + "/", nullptr, kReply);
    ASSERT_TRUE(r) << r.error().text;
    WsConnection& c = *r.connection();

    std::string text(k.text_bytes, 'm');
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < k.texts; ++i) {
      const std::string mark = "text " + std::to_string(i) + " start.";
      text.replace(0, mark.size(), mark);
      text.replace(text.size() - 16, 16, std::string(15, 'e') + static_cast<char>('0' + i));
      expected.push_back(std::to_string(k.text_bytes) + " " + text.substr(0, 16) + " " + text.substr(text.size() - 16));
      Status sent = send(c.send_text(text));
      ASSERT_TRUE(sent) << sent.error();
      sent = send(c.send_ping(""));
      ASSERT_TRUE(sent) << sent.error();
    }
    // Then a Ping a keep-alive interval for three reply times.
    std::size_t pongs = 0;
    std::size_t pinged = k.texts;
    std::vector<std::string> answers;
    auto next_ping = rt::Clock::now();
    const auto idle_until = rt::Clock::now() + 3 * kReply;
    const auto limit = rt::Clock::now() + 60s;
    while (answers.size() < k.texts || pongs < pinged || rt::Clock::now() < idle_until) {
      ASSERT_LT(rt::Clock::now(), limit) << pongs << " of " << pinged << " Pongs, " << answers.size() << " answers";
      if (answers.size() == k.texts && rt::Clock::now() >= next_ping && rt::Clock::now() < idle_until) {
        Status sent = send(c.send_ping(""));
        ASSERT_TRUE(sent) << sent.error();
        ++pinged;
        next_ping = rt::Clock::now() + kKeepAlive;
      }
      std::optional<WsIncoming> in = next_before(c, std::min(next_ping, limit));
      if (!in) continue;
      if (in->kind == Kind::Pong) ++pongs;
      if (in->kind == Kind::Text) answers.push_back(in->data);
      ASSERT_TRUE(in->kind == Kind::Pong || in->kind == Kind::Ping || in->kind == Kind::Text)
          << static_cast<int>(in->kind) << ": " << in->data;
    }
    EXPECT_EQ(answers, expected);
    if (!k.stop_it) return;

    ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
    const auto stopped = rt::Clock::now();
    const auto bound = kReply + kKeepAlive + kReply / 16 + 1500ms;  // the last for a loaded machine
    std::optional<WsIncoming> in;
    next_ping = stopped;
    while (rt::Clock::now() < stopped + bound) {
      if (rt::Clock::now() >= next_ping) {
        (void)send(c.send_ping(""));
        next_ping = rt::Clock::now() + kKeepAlive;
      }
      in = next_before(c, std::min(next_ping, stopped + bound));
      if (in && in->kind != Kind::Pong && in->kind != Kind::Ping) break;
    }
    const auto left_after = std::chrono::duration_cast<std::chrono::milliseconds>(rt::Clock::now() - stopped);
    (void)::kill(server.pid(), SIGCONT);
    ASSERT_TRUE(in && in->kind == Kind::Error) << "kept " << left_after.count() << " ms after the stop";
    EXPECT_EQ(in->data, "receiving failed: no Pong answered a Ping within 2000 ms");
    EXPECT_GE(left_after, kReply);
    std::cout << "[ measured ] " << k.name << ": left " << left_after.count() << " ms after the stop\n";
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    run(k);
  }
}

TEST_F(WsFixture, DroppingTheConnectionClosesTheSocketWithoutACloseFrame) {
  FakeSyncService svc;
  WsConnectResult r = connect(svc.ws_url());
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_TRUE(send(r.connection()->send_text("last")));
  r.connection().reset();
  ASSERT_TRUE(svc.wait_until([&] { return svc.closed(0); }));
  std::vector<fake::WsFrame> got = svc.received(0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].op, WsOp::Text);
}

}  // namespace
}  // namespace velmor::net
