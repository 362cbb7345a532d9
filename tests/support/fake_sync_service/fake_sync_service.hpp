#pragma once
// A scriptable stand-in for the sync service's WebSocket endpoint, sharing the port
// of a FakeDataPlane (so the data plane is served beside it), plain or TLS. Each
// upgrade attempt follows the next scripted plan (accept when none is left). It
// records every frame it receives with its arrival time (a fragmented message as one
// frame, once its last frame is in), answers Pings with Pongs
// and Closes with a Close, and sends frames on request. Its own framing is written
// by hand, so that tests can send what a library would refuse to.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fake_data_plane/fake_data_plane.hpp"

namespace velmor::testing::fake {

enum class WsOp : std::uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

struct WsFrame {
  WsOp op = WsOp::Text;
  bool fin = true;
  bool masked = false;
  std::string payload;  // unmasked; received frames keep only a start of it when limited
  std::chrono::steady_clock::time_point at;
  std::uint64_t length = 0;  // received frames: the whole payload's length
};

struct WsAttempt {
  std::uint16_t refuse_status = 0;  // non-zero: answer the upgrade with this status
  bool close_after_accept = false;  // accept, then close the socket at once
  std::vector<WsFrame> greeting;    // sent right after the accept
  // Neither answers a Close nor closes at the client's end of stream: a peer that
  // leaves a closing handshake hanging.
  bool ignore_close = false;
  // Accept, then reset the connection at once (RST, no FIN), on plain connections: the
  // client's first write nearly always finds it reset, else its first read does.
  bool reset_after_accept = false;
  // Sent as they are after the greeting (part of a frame, say).
  std::string greeting_bytes;
  // After the greeting, reads nothing (so answers no Ping) and only keeps the socket open.
  bool stall = false;
};

// How the service answers what it reads, on every connection from the moment it is set.
struct WsAnswers {
  // Sent when a "subscribe" is read (a snapshot, say).
  std::vector<std::string> to_subscribe;
  // Sent `later_delay` after a "subscribe" was read (while the connection lasts).
  std::chrono::milliseconds later_delay{0};
  std::vector<std::string> later;
  // Each "put_file" and "delete_file" read is answered with an "ack" of its request_id and
  // path (a put's with a "new_hash").
  bool ack_edits = false;
  // Called on the service's own thread for each text read, with the connection's index and
  // the message's "type", "request_id" and "path" (those it has); what it returns is sent
  // after the answers above. A test that holds an answer back sends it later with
  // send_text (out of order, or never: lost with the connection).
  std::function<std::vector<std::string>(std::size_t conn, const std::map<std::string, std::string>& head)>
      respond;
};

struct WsUpgradeRecord {
  std::string target;
  HeaderList headers;
  bool accepted = false;
};

class FakeSyncService {
 public:
  explicit FakeSyncService(FakeDataPlane::Options options = {});
  ~FakeSyncService();
  FakeSyncService(const FakeSyncService&) = delete;
  FakeSyncService& operator=(const FakeSyncService&) = delete;

  FakeDataPlane& data_plane() { return *plane_; }
  const std::string& ca_pem() const { return plane_->ca_pem(); }
  // "ws://127.0.0.1:<port><path_and_query>" or "wss://...".
  std::string ws_url(const std::string& path_and_query = "/sync") const;

  void script(WsAttempt attempt);
  void refuse_next(std::uint16_t status) { script(WsAttempt{status, false, {}, false}); }
  // Drops the attempts scripted and not used yet: the next ones are accepted.
  void forget_script();
  // From now on the service answers what it reads so (WsAnswers{}: answers nothing; until
  // this is called it acks every edit it reads).
  void answer(WsAnswers answers);

  std::vector<WsUpgradeRecord> upgrades() const;
  std::size_t connections() const;  // accepted so far

  // On the accepted connection of that index (0 = first).
  void send(std::size_t conn, WsFrame frame);
  void send_text(std::size_t conn, std::string text);
  void send_ping(std::size_t conn, std::string payload);
  // Drops the socket without a Close frame.
  void drop(std::size_t conn);
  // Drops it with a reset (plain connections), and returns once it is gone: a frame the
  // client sends on it afterwards fails rather than vanishing into a closed socket.
  void reset(std::size_t conn);
  // A client killed at this moment: every connection upgraded with this target reads what
  // its client had sent (plain connections; what its kernel still held too) and closes,
  // and later upgrades with it are refused (503). Returns once those connections are closed.
  void sever(const std::string& target);
  // A client killed while its service had stopped taking what it sent: every connection
  // upgraded with this target is reset at once, what waits unread in its socket never
  // read, and later upgrades with it are refused (503). Returns once they are closed.
  void cut_off(const std::string& target);
  // From now on a new connection's frames are read only once every older connection has
  // read what its client sent (resuming those paused): the service takes a client's
  // connections in the order they came. What it reads it acks at once, so that a small
  // frame does not wait in the client's socket for the ack.
  void read_connections_in_order(bool on);
  // The upgrade target of the accepted connection.
  std::string target(std::size_t conn) const;
  // When the service read its upgrade request: the client sent nothing on it before.
  std::chrono::steady_clock::time_point requested_at(std::size_t conn) const;
  // Stops reading from the connection (the client's sends then back up) or reads on.
  void pause_reading(std::size_t conn, bool paused);
  // Sends a Ping every `every` on the connection while it lasts, whether it reads or not
  // (a heartbeat beside a reader that may hang); 0 stops it.
  void ping_every(std::size_t conn, std::chrono::milliseconds every);
  // Reads at most about this many bytes a second from then on (0: as fast as they come):
  // a service that takes the client's sends slowly.
  void slow_reading(std::size_t conn, std::size_t bytes_per_second);
  std::vector<WsFrame> received(std::size_t conn) const;
  // From now on keeps each text frame the service queues (off until then: a bench's
  // pushes are megabytes).
  void keep_sent_texts(bool on);
  // The text frames kept that the service queued on the connection, in that order (those
  // queued after it closed are not sent, and not here).
  std::vector<std::string> sent_texts(std::size_t conn) const;
  std::size_t frame_count(std::size_t conn) const;
  // Text frames only, counted without copying a payload (a put is megabytes).
  std::size_t text_count(std::size_t conn) const;
  // Acks each "put_file" and "delete_file" it reads, or stops doing so, keeping the rest
  // of its answers: the client keeps an edit's row until it is answered.
  void answer_edits(bool on);
  // Received frames keep at most this many payload bytes from now on (for benches that
  // send more than the fake should hold).
  void keep_payload_bytes(std::size_t n);
  bool closed(std::size_t conn) const;  // the socket is gone
  // The client ended the TCP connection: the service read its end of stream or a reset.
  bool peer_closed(std::size_t conn) const;
  // Bytes that reached the connection's socket and wait unread (while reading is paused,
  // these show that a client's send is under way).
  std::size_t unread_bytes(std::size_t conn);
  // Bytes the service has to send on the connection that its socket has not taken yet
  // (a client that stopped reading leaves them here).
  std::size_t unsent_bytes(std::size_t conn);

  // Polls until `pred` is true or the time is up; false on time-out.
  template <class Pred>
  bool wait_until(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      pause();
    }
    return true;
  }

  struct State;

 private:
  static void pause();
  std::unique_ptr<FakeDataPlane> plane_;
  std::shared_ptr<State> state_;
};

// The bytes of one server frame (unmasked), for tests that build odd ones.
std::string encode_ws_frame(const WsFrame& frame);

}  // namespace velmor::testing::fake
