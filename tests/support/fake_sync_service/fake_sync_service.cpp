#include "fake_sync_service/fake_sync_service.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/status.hpp>
#include <nlohmann/json.hpp>

#include "fake_data_plane/upgrade.hpp"
#include "runtime/ascii.hpp"

namespace velmor::testing::fake {
namespace {

namespace asio = boost::asio;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct ConnRecord {
  std::size_t index = 0;  // among the accepted connections
  std::chrono::steady_clock::time_point requested;  // its upgrade request was read
  std::string target;
  std::vector<WsFrame> frames;
  std::vector<std::string> sent;  // text payloads queued, in order
  bool closed = false;
  bool peer_closed = false;
};

struct Conn {
  Conn(std::variant<UpgradeConnection::Plain, UpgradeConnection::Tls> s, std::shared_ptr<ConnRecord> r)
      : stream(std::move(s)), rec(std::move(r)) {}
  std::variant<UpgradeConnection::Plain, UpgradeConnection::Tls> stream;
  std::shared_ptr<ConnRecord> rec;
  std::deque<std::string> out;
  bool writing = false;
  bool close_after_flush = false;
  bool gone = false;
  bool ignore_close = false;
  std::atomic<bool> paused{false};
  // Severed: reads what has reached the socket, then closes.
  std::atomic<bool> severing{false};
  // The two ends' ports, to find the client's socket (plain connections).
  unsigned short client_port = 0;
  unsigned short server_port = 0;
  bool quick_ack = false;  // acks what it reads at once
  std::atomic<std::size_t> read_rate{0};  // bytes a second; 0: unlimited
  std::atomic<std::size_t> unsent{0};
  std::atomic<std::uint64_t> pinger{0};  // the heartbeat in force; a new one ends the old
};

std::string accept_key(std::string_view key) {
  std::string in(key);
  in += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n));
}

// Bytes that the client's sockets of loopback connections to `server_port` have written
// but the service's side has not acknowledged, by the client's port: the client's kernel
// still delivers them (a small frame may wait there for an ack). Empty when it cannot tell.
std::map<unsigned short, std::size_t> clients_unsent(unsigned short server_port) {
  std::map<unsigned short, std::size_t> out;
  std::ifstream tcp("/proc/net/tcp");
  char remote[16];
  std::snprintf(remote, sizeof remote, ":%04X", server_port);
  std::string line;
  std::getline(tcp, line);  // the heading
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, from, to, state, queues;
    if (!(fields >> slot >> from >> to >> state >> queues) || !to.ends_with(remote)) continue;
    const auto port = from.substr(from.find(':') + 1);
    out[static_cast<unsigned short>(std::strtoul(port.c_str(), nullptr, 16))] =
        static_cast<std::size_t>(std::strtoull(queues.substr(0, queues.find(':')).c_str(), nullptr, 16));
  }
  return out;
}

bool client_sent_all(const std::map<unsigned short, std::size_t>& unsent, unsigned short client_port) {
  auto it = unsent.find(client_port);
  return client_port == 0 || it == unsent.end() || it->second == 0;
}

}  // namespace

struct FakeSyncService::State {
  mutable std::mutex mu;
  std::deque<WsAttempt> plans;
  std::vector<WsUpgradeRecord> upgrades;
  std::vector<std::shared_ptr<Conn>> conns;  // cleared before the server stops
  bool stopping = false;                     // set when the server stops: no new entries
  std::vector<std::shared_ptr<ConnRecord>> records;
  asio::any_io_executor ex;
  std::size_t keep_payload = SIZE_MAX;
  std::set<std::string> severed;  // targets refused from now on
  std::set<std::string> cut;      // of those: connections closed unread
  bool keep_sent = false;         // see keep_sent_texts
  bool in_order = false;          // see read_connections_in_order
  // A service acks the edits it reads unless a test says otherwise.
  std::shared_ptr<const WsAnswers> answers = std::make_shared<const WsAnswers>(WsAnswers{.ack_edits = true});
};

namespace {

using State = FakeSyncService::State;

void close_conn(State& st, Conn& c) {
  if (c.gone) return;
  c.gone = true;
  std::visit([](auto& s) {
    boost::system::error_code ignored;
    s.lowest_layer().close(ignored);
  }, c.stream);
  std::lock_guard lock(st.mu);
  c.rec->closed = true;
}

// Closed with a reset (plain connections): no FIN, and what waits unread is dropped.
void reset_conn(State& st, Conn& c) {
  if (auto* plain = std::get_if<UpgradeConnection::Plain>(&c.stream)) {
    boost::system::error_code ignored;
    plain->set_option(asio::socket_base::linger(true, 0), ignored);
  }
  close_conn(st, c);
}

asio::awaitable<void> write_loop(std::shared_ptr<State> st, std::shared_ptr<Conn> c) {
  while (!c->out.empty() && !c->gone) {
    std::string bytes = std::move(c->out.front());
    c->out.pop_front();
    boost::system::error_code ec;
    co_await std::visit([&](auto& s) -> asio::awaitable<void> {
      std::tie(ec, std::ignore) = co_await asio::async_write(s, asio::buffer(bytes), use_tuple);
    }, c->stream);
    c->unsent -= bytes.size();
    if (ec) {
      if (!c->gone) {
        std::lock_guard lock(st->mu);
        c->rec->peer_closed = true;  // a write fails once the client has reset the connection
      }
      close_conn(*st, *c);
    }
  }
  c->writing = false;
  if (c->close_after_flush) close_conn(*st, *c);
}

void queue_out(const std::shared_ptr<State>& st, const std::shared_ptr<Conn>& c, std::string bytes) {
  if (c->gone) return;
  c->unsent += bytes.size();
  c->out.push_back(std::move(bytes));
  if (c->writing) return;
  c->writing = true;
  asio::co_spawn(st->ex, write_loop(st, c), asio::detached);
}

// A frame queued, its payload kept when it is a text and the test asked for them.
void queue_frame(const std::shared_ptr<State>& st, const std::shared_ptr<Conn>& c, const WsFrame& f,
                 std::string bytes = {}) {
  if (c->gone) return;
  if (f.op == WsOp::Text) {
    std::lock_guard lock(st->mu);
    if (st->keep_sent) c->rec->sent.push_back(f.payload);
  }
  queue_out(st, c, bytes.empty() ? encode_ws_frame(f) : std::move(bytes));
}

asio::awaitable<void> send_later(std::shared_ptr<State> st, std::shared_ptr<Conn> c,
                                 std::shared_ptr<const WsAnswers> a) {
  asio::steady_timer wait(co_await asio::this_coro::executor);
  wait.expires_after(a->later_delay);
  co_await wait.async_wait(use_tuple);
  for (const std::string& text : a->later)
    queue_frame(st, c, WsFrame{WsOp::Text, true, false, text, {}});
}

// The top-level "type", "request_id" and "path" of a message, read no further than they
// are: a put's content (megabytes) comes after them.
class MessageHead final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::map<std::string, std::string> fields;
  bool null() override { return next(); }
  bool boolean(bool) override { return next(); }
  bool number_integer(number_integer_t) override { return next(); }
  bool number_unsigned(number_unsigned_t) override { return next(); }
  bool number_float(number_float_t, const string_t&) override { return next(); }
  bool string(string_t& value) override {
    if (depth_ == 1 && wanted(key_)) fields[key_] = value;
    return next();
  }
  bool binary(binary_t&) override { return next(); }
  bool start_object(std::size_t) override { return ++depth_ > 0; }
  bool key(string_t& k) override {
    key_ = k;
    return true;
  }
  bool end_object() override { return --depth_ >= 0; }
  bool start_array(std::size_t) override { return ++depth_ > 0; }
  bool end_array() override { return --depth_ >= 0; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  static bool wanted(const std::string& k) { return k == "type" || k == "request_id" || k == "path"; }
  bool next() const { return fields.size() < 3; }
  int depth_ = 0;
  std::string key_;
};

// What the service answers to a text it read, if anything.
void answer_text(const std::shared_ptr<State>& st, const std::shared_ptr<Conn>& c, const std::string& text) {
  std::shared_ptr<const WsAnswers> a;
  {
    std::lock_guard lock(st->mu);
    a = st->answers;
  }
  if (!a) return;
  MessageHead head;
  (void)nlohmann::json::sax_parse(text, &head);
  const std::string type = head.fields["type"];
  auto text_frame = [](std::string t) { return WsFrame{WsOp::Text, true, false, std::move(t), {}}; };
  if (type == "subscribe") {
    for (const std::string& t : a->to_subscribe) queue_frame(st, c, text_frame(t));
    if (!a->later.empty()) asio::co_spawn(st->ex, send_later(st, c, a), asio::detached);
  } else if (a->ack_edits && (type == "put_file" || type == "delete_file")) {
    const std::string request_id = head.fields["request_id"];
    nlohmann::json ack = {{"type", "ack"}, {"request_id", request_id}, {"path", head.fields["path"]}};
    if (type == "put_file") ack["new_hash"] = "h-" + request_id;
    queue_frame(st, c, text_frame(ack.dump()));
  }
  if (a->respond) {
    std::size_t index = 0;
    {
      std::lock_guard lock(st->mu);
      index = c->rec->index;
    }
    for (std::string& t : a->respond(index, head.fields)) queue_frame(st, c, text_frame(std::move(t)));
  }
}

asio::awaitable<void> heartbeat(std::shared_ptr<State> st, std::shared_ptr<Conn> c, std::uint64_t id,
                                std::chrono::milliseconds every) {
  asio::steady_timer wait(co_await asio::this_coro::executor);
  for (;;) {
    wait.expires_after(every);
    co_await wait.async_wait(use_tuple);
    if (c->gone || c->pinger != id) co_return;
    queue_out(st, c, encode_ws_frame(WsFrame{WsOp::Ping, true, false, {}, {}}));
  }
}

// Frames up to this size get their whole room in the reader's buffer before they come.
constexpr std::uint64_t kReserveAtOnce = 256u << 20;

template <class Stream>
asio::awaitable<void> read_loop(std::shared_ptr<State> st, std::shared_ptr<Conn> c, Stream& s,
                                std::string in) {
  std::size_t pos = 0;
  std::vector<char> chunk(64 * 1024);
  asio::steady_timer idle(co_await asio::this_coro::executor);
  // When the next read may start, while the rate is limited.
  std::chrono::steady_clock::time_point next_read{};
  // The data message whose frames are being read.
  struct {
    WsOp op = WsOp::Text;
    std::string payload;
    std::uint64_t length = 0;
  } message;
  auto need = [&](std::size_t n) -> asio::awaitable<bool> {
    while (in.size() - pos < n) {
      if (c->severing) {
        // What the client wrote before the cut counts; nothing after it does.
        if constexpr (std::is_same_v<Stream, UpgradeConnection::Plain>) {
          boost::system::error_code ec;
          const std::size_t ready = s.available(ec);
          if (ec || ready == 0) co_return false;
          if (pos > 0) {
            in.erase(0, pos);
            pos = 0;
          }
          const std::size_t got = s.read_some(asio::buffer(chunk.data(), std::min(ready, chunk.size())), ec);
          if (ec) co_return false;
          in.append(chunk.data(), got);
          continue;
        } else {
          co_return false;
        }
      }
      while (c->paused && !c->gone) {
        idle.expires_after(std::chrono::milliseconds(1));
        co_await idle.async_wait(use_tuple);
      }
      const std::size_t rate = c->read_rate;
      if (rate == 0) {
        next_read = {};
      } else if (std::chrono::steady_clock::now() < next_read) {
        idle.expires_at(next_read);
        co_await idle.async_wait(use_tuple);
      }
      if (pos > 0) {
        in.erase(0, pos);
        pos = 0;
      }
      auto [ec, got] = co_await s.async_read_some(asio::buffer(chunk), use_tuple);
#ifdef TCP_QUICKACK
      if constexpr (std::is_same_v<Stream, UpgradeConnection::Plain>) {
        // So that a client's next small frame is not held back waiting for the ack.
        int on = 1;
        if (c->quick_ack) (void)::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
      }
#endif
      if (ec && c->severing && ec == asio::error::operation_aborted) continue;
      if (ec) {
        if (!c->gone) {
          std::lock_guard lock(st->mu);
          c->rec->peer_closed = true;
        }
        co_return false;
      }
      in.append(chunk.data(), got);
      // A read already waiting when the pause came takes what arrives next: it is not
      // looked at until the pause ends, as a service that reads nothing would never see it.
      while (c->paused && !c->gone && !c->severing) {
        idle.expires_after(std::chrono::milliseconds(1));
        co_await idle.async_wait(use_tuple);
      }
      if (rate != 0) {
        const auto now = std::chrono::steady_clock::now();
        next_read = std::max(next_read, now) +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(static_cast<double>(got) / static_cast<double>(rate)));
      }
    }
    co_return true;
  };
  for (;;) {
    if (!co_await need(2)) break;
    auto b0 = static_cast<unsigned char>(in[pos]);
    auto b1 = static_cast<unsigned char>(in[pos + 1]);
    pos += 2;
    WsFrame f;
    f.fin = (b0 & 0x80) != 0;
    f.op = static_cast<WsOp>(b0 & 0x0f);
    f.masked = (b1 & 0x80) != 0;
    std::uint64_t len = b1 & 0x7f;
    std::size_t ext = len == 126 ? 2 : len == 127 ? 8 : 0;
    if (ext) {
      if (!co_await need(ext)) break;
      len = 0;
      for (std::size_t i = 0; i < ext; ++i) len = (len << 8) | static_cast<unsigned char>(in[pos + i]);
      pos += ext;
    }
    unsigned char mask[4] = {0, 0, 0, 0};
    if (f.masked) {
      if (!co_await need(4)) break;
      for (int i = 0; i < 4; ++i) mask[i] = static_cast<unsigned char>(in[pos + i]);
      pos += 4;
    }
    // Room for the whole frame at once: a large one that grows the buffer as it comes is
    // copied over and over, each copy a pause of the reader (seconds, for tens of MiB on
    // a loaded sanitizer run) in which the service takes nothing.
    if (len <= kReserveAtOnce) in.reserve(pos + static_cast<std::size_t>(len));
    if (!co_await need(static_cast<std::size_t>(len))) break;
    std::size_t keep = SIZE_MAX;
    bool answering = false;
    {
      std::lock_guard lock(st->mu);
      keep = st->keep_payload;
      answering = st->answers != nullptr;
    }
    // A fragmented message is taken whole: its frames are gathered, and it is recorded
    // and answered as one frame once its last frame is in. Control frames between them
    // are taken as they come.
    const bool control = (static_cast<std::uint8_t>(f.op) & 0x08) != 0;
    if (!control && f.op != WsOp::Continuation) {
      message.op = f.op;
      message.payload.clear();
      message.length = 0;
    }
    const WsOp op = control ? f.op : message.op;
    // Only what is kept is copied and unmasked (control frames, and texts the service
    // answers, whole).
    const bool whole = control || (answering && op == WsOp::Text);
    std::string& into = control ? f.payload : message.payload;
    const std::size_t had = into.size();
    const std::size_t room = whole ? SIZE_MAX : keep - std::min(keep, had);
    into.append(in, pos, static_cast<std::size_t>(std::min<std::uint64_t>(len, room)));
    pos += static_cast<std::size_t>(len);
    for (std::size_t i = had; i < into.size(); ++i) into[i] = char(into[i] ^ mask[(i - had) % 4]);
    if (!control) {
      message.length += len;
      if (!f.fin) continue;
      f.op = message.op;
      f.payload = std::move(message.payload);
      message.payload.clear();
      len = message.length;
    }
    f.at = std::chrono::steady_clock::now();
    f.length = len;
    {
      std::lock_guard lock(st->mu);
      WsFrame kept{f.op, f.fin, f.masked, {}, f.at, f.length};
      kept.payload.assign(f.payload, 0, std::min(f.payload.size(), st->keep_payload));
      c->rec->frames.push_back(std::move(kept));
    }
    if (f.op == WsOp::Text) {
      answer_text(st, c, f.payload);
    } else if (f.op == WsOp::Ping) {
      queue_out(st, c, encode_ws_frame(WsFrame{WsOp::Pong, true, false, f.payload, {}}));
    } else if (f.op == WsOp::Close && !c->ignore_close) {
      std::string code = f.payload.substr(0, std::min<std::size_t>(2, f.payload.size()));
      c->close_after_flush = true;
      queue_out(st, c, encode_ws_frame(WsFrame{WsOp::Close, true, false, code, {}}));
      break;
    }
  }
  // A hanging peer keeps its socket until the service goes.
  if (!c->close_after_flush && !c->ignore_close) close_conn(*st, *c);
}

// Waits until every older connection has read all its client sent, reading again those
// paused.
asio::awaitable<void> older_read_first(std::shared_ptr<State> st, std::shared_ptr<Conn> c) {
  asio::steady_timer idle(co_await asio::this_coro::executor);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    bool unread = false;
    std::vector<unsigned short> clients;
    {
      std::lock_guard lock(st->mu);
      for (auto& older : st->conns) {
        if (older == c) break;
        if (older->gone) continue;
        older->paused = false;
        std::visit([&](auto& s) {
          boost::system::error_code ec;
          if (s.lowest_layer().available(ec) > 0 && !ec) unread = true;
        }, older->stream);
        clients.push_back(older->client_port);
      }
    }
    if (!unread && !clients.empty()) {
      const auto unsent = clients_unsent(c->server_port);
      for (unsigned short port : clients)
        if (!client_sent_all(unsent, port)) unread = true;
    }
    if (!unread || std::chrono::steady_clock::now() > give_up) co_return;
    idle.expires_after(std::chrono::milliseconds(1));
    co_await idle.async_wait(use_tuple);
  }
}

template <class Stream>
asio::awaitable<void> serve(std::shared_ptr<State> st, std::shared_ptr<Conn> c,
                            std::string target, std::string key, std::string leftover) {
  Stream& s = std::get<Stream>(c->stream);
  WsAttempt plan;
  {
    std::lock_guard lock(st->mu);
    if (st->severed.contains(target)) {
      plan.refuse_status = 503;  // a cut-off run's retries take no scripted plan
    } else if (!st->plans.empty()) {
      plan = std::move(st->plans.front());
      st->plans.pop_front();
    }
  }
  if (plan.refuse_status != 0 || key.empty()) {
    std::uint16_t code = plan.refuse_status ? plan.refuse_status : 400;
    std::string head = "HTTP/1.1 " + std::to_string(code) + " " +
                       std::string(boost::beast::http::obsolete_reason(
                           static_cast<boost::beast::http::status>(code))) +
                       "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(head), use_tuple);
    close_conn(*st, *c);
    co_return;
  }
  std::string head =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " + accept_key(key) + "\r\n\r\n";
  boost::system::error_code ec;
  bool reset_done = false;
  if constexpr (std::is_same_v<Stream, UpgradeConnection::Plain>) {
    if (plan.reset_after_accept) {
      // Written and reset in one go, so that the reset is in before the client can
      // answer the 101 with its first frame.
      s.set_option(asio::socket_base::linger(true, 0), ec);
      asio::write(s, asio::buffer(head), ec);
      close_conn(*st, *c);
      reset_done = true;
    }
  }
  if (!reset_done) {
    std::tie(ec, std::ignore) = co_await asio::async_write(s, asio::buffer(head), use_tuple);
  }
  bool stopping = false;
  bool cut_now = false;
  {
    std::lock_guard lock(st->mu);
    for (auto& u : st->upgrades)
      if (u.target == target && !u.accepted) {
        u.accepted = true;
        break;
      }
    stopping = st->stopping;
    c->rec->target = target;
    if constexpr (std::is_same_v<Stream, UpgradeConnection::Plain>) {
      boost::system::error_code ignored;
      c->client_port = s.remote_endpoint(ignored).port();
      c->server_port = s.local_endpoint(ignored).port();
    }
    // Cut off while its upgrade was answered: what the client sent on it until then counts,
    // unless the service was to read none of it.
    if (st->severed.contains(target)) c->severing = true;
    cut_now = st->cut.contains(target);
    // A socket kept in the list past the server's loop would be closed on a dead loop.
    if (!stopping) st->conns.push_back(c);
    c->rec->index = st->records.size();
    st->records.push_back(c->rec);
  }
  if (ec || stopping || cut_now) {
    if (cut_now)
      reset_conn(*st, *c);
    else
      close_conn(*st, *c);
    co_return;
  }
  if (plan.close_after_accept || plan.reset_after_accept) {
    close_conn(*st, *c);
    co_return;
  }
  c->ignore_close = plan.ignore_close;
  for (const WsFrame& f : plan.greeting) queue_frame(st, c, f);
  if (!plan.greeting_bytes.empty()) queue_out(st, c, plan.greeting_bytes);
  c->paused = plan.stall;
  bool in_order = false;
  {
    std::lock_guard lock(st->mu);
    in_order = st->in_order;
  }
  c->quick_ack = in_order;
  if (in_order) co_await older_read_first(st, c);
  co_await read_loop(st, c, s, std::move(leftover));
}

}  // namespace

std::string encode_ws_frame(const WsFrame& f) {
  std::string out;
  out += static_cast<char>((f.fin ? 0x80 : 0) | static_cast<std::uint8_t>(f.op));
  std::uint64_t len = f.payload.size();
  if (len < 126) {
    out += static_cast<char>(len);
  } else if (len <= 0xffff) {
    out += static_cast<char>(126);
    out += static_cast<char>(len >> 8);
    out += static_cast<char>(len & 0xff);
  } else {
    out += static_cast<char>(127);
    for (int i = 7; i >= 0; --i) out += static_cast<char>((len >> (8 * i)) & 0xff);
  }
  out += f.payload;
  return out;
}

FakeSyncService::FakeSyncService(FakeDataPlane::Options options)
    : plane_(std::make_unique<FakeDataPlane>(std::move(options))), state_(std::make_shared<State>()) {
  std::weak_ptr<State> weak = state_;
  plane_->set_upgrade_handler([weak](std::unique_ptr<UpgradeConnection> up) {
    std::shared_ptr<State> st = weak.lock();
    if (!st) return;
    const auto requested = std::chrono::steady_clock::now();
    WsUpgradeRecord rec;
    rec.target = std::string(up->request.target());
    std::string key;
    bool websocket = false;
    for (const auto& f : up->request) {
      rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      if (ascii_iequals(f.name_string(), "Sec-WebSocket-Key")) key = std::string(f.value());
      if (ascii_iequals(f.name_string(), "Upgrade") && ascii_iequals(f.value(), "websocket")) websocket = true;
    }
    if (!websocket) key.clear();
    std::string target = rec.target;
    {
      std::lock_guard lock(st->mu);
      st->ex = up->executor;
      st->upgrades.push_back(std::move(rec));
    }
    auto record = std::make_shared<ConnRecord>();
    record->requested = requested;
    auto c = std::make_shared<Conn>(std::move(up->stream), std::move(record));
    std::string leftover = boost::beast::buffers_to_string(up->buffer.data());
    if (std::holds_alternative<UpgradeConnection::Plain>(c->stream))
      asio::co_spawn(up->executor, serve<UpgradeConnection::Plain>(st, c, target, key, leftover), asio::detached);
    else
      asio::co_spawn(up->executor, serve<UpgradeConnection::Tls>(st, c, target, key, leftover), asio::detached);
  });
}

FakeSyncService::~FakeSyncService() {
  asio::any_io_executor ex;
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    ex = state_->ex;
  }
  if (ex) {
    // The sockets must go before the server's loop does.
    std::promise<void> done;
    asio::post(ex, [st = state_, &done] {
      std::vector<std::shared_ptr<Conn>> conns;
      {
        std::lock_guard lock(st->mu);
        conns.swap(st->conns);
      }
      for (auto& c : conns) close_conn(*st, *c);
      done.set_value();
    });
    done.get_future().wait();
  }
  plane_.reset();
}

std::string FakeSyncService::ws_url(const std::string& path_and_query) const {
  std::string base = plane_->base_url();  // http://... or https://...
  return "ws" + base.substr(4) + path_and_query;
}

void FakeSyncService::script(WsAttempt attempt) {
  std::lock_guard lock(state_->mu);
  state_->plans.push_back(std::move(attempt));
}

void FakeSyncService::forget_script() {
  std::lock_guard lock(state_->mu);
  state_->plans.clear();
}

void FakeSyncService::answer(WsAnswers answers) {
  std::lock_guard lock(state_->mu);
  state_->answers = std::make_shared<const WsAnswers>(std::move(answers));
}

void FakeSyncService::answer_edits(bool on) {
  std::lock_guard lock(state_->mu);
  WsAnswers answers = state_->answers ? *state_->answers : WsAnswers{};
  answers.ack_edits = on;
  state_->answers = std::make_shared<const WsAnswers>(std::move(answers));
}

std::vector<WsUpgradeRecord> FakeSyncService::upgrades() const {
  std::lock_guard lock(state_->mu);
  return state_->upgrades;
}

std::size_t FakeSyncService::connections() const {
  std::lock_guard lock(state_->mu);
  return state_->records.size();
}

// The client may see the upgrade answered before the service has registered the
// connection: wait for it (bounded) rather than drop what the test sends.
static bool wait_for_conn(FakeSyncService::State& st, std::size_t conn, std::shared_ptr<Conn>& c,
                          asio::any_io_executor& ex) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    {
      std::lock_guard lock(st.mu);
      if (conn < st.conns.size()) {
        c = st.conns[conn];
        ex = st.ex;
        return true;
      }
    }
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void FakeSyncService::send(std::size_t conn, WsFrame frame) {
  std::shared_ptr<Conn> c;
  asio::any_io_executor ex;
  if (!wait_for_conn(*state_, conn, c, ex)) return;
  bool keep = false;
  {
    std::lock_guard lock(state_->mu);
    keep = state_->keep_sent;
  }
  // Encoded here, and the payload kept only when asked: a bench's pushes are megabytes.
  std::string bytes = encode_ws_frame(frame);
  if (!keep || frame.op != WsOp::Text) frame.payload.clear();
  asio::post(ex, [st = state_, c, frame = std::move(frame), bytes = std::move(bytes)]() mutable {
    queue_frame(st, c, frame, std::move(bytes));
  });
}

void FakeSyncService::send_text(std::size_t conn, std::string text) {
  send(conn, WsFrame{WsOp::Text, true, false, std::move(text), {}});
}

void FakeSyncService::send_ping(std::size_t conn, std::string payload) {
  send(conn, WsFrame{WsOp::Ping, true, false, std::move(payload), {}});
}

void FakeSyncService::drop(std::size_t conn) {
  std::shared_ptr<Conn> c;
  asio::any_io_executor ex;
  if (!wait_for_conn(*state_, conn, c, ex)) return;
  asio::post(ex, [st = state_, c] { close_conn(*st, *c); });
}

void FakeSyncService::reset(std::size_t conn) {
  std::shared_ptr<Conn> c;
  asio::any_io_executor ex;
  if (!wait_for_conn(*state_, conn, c, ex)) return;
  std::promise<void> done;
  asio::post(ex, [st = state_, c, &done] {
    reset_conn(*st, *c);
    done.set_value();
  });
  done.get_future().wait();
}

void FakeSyncService::sever(const std::string& target) {
  std::vector<std::shared_ptr<Conn>> cut;
  asio::any_io_executor ex;
  {
    std::lock_guard lock(state_->mu);
    state_->severed.insert(target);
    for (auto& c : state_->conns)
      if (c->rec->target == target) cut.push_back(c);
    ex = state_->ex;
  }
  if (cut.empty() || !ex) return;
  // What the client wrote before the cut is on its way: a killed process's kernel sends it.
  wait_until([&] {
    const auto unsent = clients_unsent(cut.front()->server_port);
    return std::all_of(cut.begin(), cut.end(), [&](const auto& c) { return client_sent_all(unsent, c->client_port); });
  }, std::chrono::seconds(2));
  asio::post(ex, [cut] {
    for (auto& c : cut) {
      c->severing = true;
      c->paused = false;
      if (c->gone) continue;
      // Wakes a read that waits for bytes that will not come.
      std::visit([](auto& s) {
        boost::system::error_code ignored;
        s.lowest_layer().cancel(ignored);
      }, c->stream);
    }
  });
  // Those registered meanwhile read what they have and close as well.
  wait_until([&] {
    std::lock_guard lock(state_->mu);
    return std::all_of(state_->conns.begin(), state_->conns.end(),
                       [&](const auto& c) { return c->rec->target != target || c->rec->closed; });
  });
}

void FakeSyncService::cut_off(const std::string& target) {
  std::vector<std::shared_ptr<Conn>> cut;
  asio::any_io_executor ex;
  {
    std::lock_guard lock(state_->mu);
    state_->severed.insert(target);
    state_->cut.insert(target);
    for (auto& c : state_->conns)
      if (c->rec->target == target) cut.push_back(c);
    ex = state_->ex;
  }
  if (cut.empty() || !ex) return;
  std::promise<void> done;
  asio::post(ex, [st = state_, cut, &done] {
    for (auto& c : cut) reset_conn(*st, *c);
    done.set_value();
  });
  done.get_future().wait();
}

void FakeSyncService::read_connections_in_order(bool on) {
  std::lock_guard lock(state_->mu);
  state_->in_order = on;
}

std::string FakeSyncService::target(std::size_t conn) const {
  std::lock_guard lock(state_->mu);
  return conn < state_->records.size() ? state_->records[conn]->target : std::string();
}

void FakeSyncService::pause_reading(std::size_t conn, bool paused) {
  std::shared_ptr<Conn> c;
  asio::any_io_executor ex;
  if (wait_for_conn(*state_, conn, c, ex)) c->paused = paused;
}

void FakeSyncService::ping_every(std::size_t conn, std::chrono::milliseconds every) {
  std::shared_ptr<Conn> c;
  asio::any_io_executor ex;
  if (!wait_for_conn(*state_, conn, c, ex)) return;
  const std::uint64_t id = ++c->pinger;
  if (every.count() > 0) asio::co_spawn(ex, heartbeat(state_, c, id, every), asio::detached);
}

void FakeSyncService::slow_reading(std::size_t conn, std::size_t bytes_per_second) {
  std::shared_ptr<Conn> c;
  asio::any_io_executor ex;
  if (wait_for_conn(*state_, conn, c, ex)) c->read_rate = bytes_per_second;
}

std::vector<WsFrame> FakeSyncService::received(std::size_t conn) const {
  std::lock_guard lock(state_->mu);
  if (conn >= state_->records.size()) return {};
  return state_->records[conn]->frames;
}

void FakeSyncService::keep_sent_texts(bool on) {
  std::lock_guard lock(state_->mu);
  state_->keep_sent = on;
}

std::chrono::steady_clock::time_point FakeSyncService::requested_at(std::size_t conn) const {
  std::lock_guard lock(state_->mu);
  return conn < state_->records.size() ? state_->records[conn]->requested : std::chrono::steady_clock::time_point{};
}

std::vector<std::string> FakeSyncService::sent_texts(std::size_t conn) const {
  std::lock_guard lock(state_->mu);
  if (conn >= state_->records.size()) return {};
  return state_->records[conn]->sent;
}

std::size_t FakeSyncService::frame_count(std::size_t conn) const {
  std::lock_guard lock(state_->mu);
  return conn < state_->records.size() ? state_->records[conn]->frames.size() : 0;
}

std::size_t FakeSyncService::text_count(std::size_t conn) const {
  std::lock_guard lock(state_->mu);
  if (conn >= state_->records.size()) return 0;
  std::size_t n = 0;
  for (const WsFrame& f : state_->records[conn]->frames) n += f.op == WsOp::Text;
  return n;
}

void FakeSyncService::keep_payload_bytes(std::size_t n) {
  std::lock_guard lock(state_->mu);
  state_->keep_payload = n;
}

bool FakeSyncService::closed(std::size_t conn) const {
  std::lock_guard lock(state_->mu);
  return conn < state_->records.size() && state_->records[conn]->closed;
}

bool FakeSyncService::peer_closed(std::size_t conn) const {
  std::lock_guard lock(state_->mu);
  return conn < state_->records.size() && state_->records[conn]->peer_closed;
}

std::size_t FakeSyncService::unread_bytes(std::size_t conn) {
  std::shared_ptr<Conn> c;
  asio::any_io_executor ex;
  if (!wait_for_conn(*state_, conn, c, ex)) return 0;
  std::promise<std::size_t> n;
  asio::post(ex, [c, &n] {
    boost::system::error_code ec;
    std::size_t got = 0;
    if (!c->gone) std::visit([&](auto& s) { got = s.lowest_layer().available(ec); }, c->stream);
    n.set_value(ec ? 0 : got);
  });
  return n.get_future().get();
}

std::size_t FakeSyncService::unsent_bytes(std::size_t conn) {
  std::shared_ptr<Conn> c;
  asio::any_io_executor ex;
  if (!wait_for_conn(*state_, conn, c, ex)) return 0;
  return c->unsent.load();
}

void FakeSyncService::pause() { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }

}  // namespace velmor::testing::fake
