#include "shell/single_instance.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <optional>
#include <utility>

#include "log/log.hpp"
#include "platform/single_instance.hpp"
#include "runtime/timing.hpp"
#include "shell/components.hpp"
#include "shell/labelled_window.hpp"
#include "shell/main_thread.hpp"

namespace velmor::shell {

namespace {

using platform::InstanceClaim;

constexpr const char* kTarget = "velmor::single_instance";

// The later launch's side: the token first, so the window may take the focus, then the
// command line, within what is left of the bound the connect began. Whatever the running
// instance did, this process is done.
[[noreturn]] void forward_and_exit(const InstanceClaim& claim, std::chrono::steady_clock::time_point deadline) {
  std::vector<platform::Frame> frames;
  for (const char* var : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    if (const char* token = std::getenv(var); token && *token) {
      frames.push_back({platform::kActivationToken, token});
      break;
    }
  }
  frames.push_back({platform::kForwardLaunch, platform::encode_launch(platform::ForwardedLaunch{
                                                  platform::own_working_folder(), platform::own_command_line()})});
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (claim.connection_fd() >= 0 && left.count() > 0) (void)platform::send_frames(claim.connection_fd(), frames, left);
  std::fflush(nullptr);
  std::_Exit(0);
}

// The instance socket is served below the window's own work (drawing, input, the page's
// messages): a busy or hostile peer slows forwarding down, never the window. Each turn of
// the loop reads a bounded piece from a connection, and a connection whose answers wait
// for its peer reads nothing more until they are written. Peers that connect and then
// send nothing cannot keep a later launch out: at the cap the connection idle longest
// makes room, and one that sends no whole frame in time is closed.
constexpr int kPriority = G_PRIORITY_DEFAULT_IDLE;
constexpr std::size_t kMaxConnections = 32;
constexpr int kAcceptsPerTurn = 8;
constexpr std::size_t kReadPerTurn = 16 * 1024;
// A failed accept (no file descriptors left) is tried again after this.
constexpr auto kAcceptPause = std::chrono::milliseconds(1000);
// A peer that reads none of its pending answers for this long loses its connection.
constexpr auto kAnswerBound = std::chrono::milliseconds(10000);
// So does one that, with no answer pending, sends no whole frame for this long.
constexpr auto kFrameBound = std::chrono::milliseconds(10000);

guint add_watch(int fd, GIOCondition condition, GUnixFDSourceFunc f, gpointer data) {
  return g_unix_fd_add_full(kPriority, fd, condition, f, data, nullptr);
}

guint add_timeout(std::chrono::milliseconds bound, GSourceFunc f, gpointer data) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(rt::scaled(bound)).count();
  return g_timeout_add_full(kPriority, guint(std::max<long long>(ms, 1)), f, data, nullptr);
}

void remove_source(guint& id) {
  if (id) g_source_remove(id);
  id = 0;
}

class Listener {
 public:
  Listener(Application& app, SingleInstanceCallback callback, InstanceClaim claim)
      : app_(app), callback_(std::move(callback)), claim_(std::move(claim)) {
    watch_accept();
  }
  ~Listener() { release(); }

  void release() {
    for (auto& c : connections_) drop(c);
    connections_.clear();
    remove_source(accept_source_);
    remove_source(pause_source_);
    claim_.release();
  }

 private:
  struct Connection {
    Listener* owner = nullptr;
    int fd = -1;
    guint source = 0;
    GIOCondition watching = GIOCondition(0);
    guint stall_timer = 0;
    guint frame_timer = 0;
    // When it was accepted or last sent a whole frame.
    std::chrono::steady_clock::time_point active;
    platform::FrameReader reader;
    std::string out;  // answers not yet written
    bool ended = false;  // the peer sent all it will
  };

  void watch_accept() {
    if (accept_source_ || pause_source_ || claim_.listen_fd() < 0) return;
    accept_source_ = add_watch(claim_.listen_fd(), G_IO_IN, &Listener::on_accept, this);
  }

  static gboolean on_accept(gint fd, GIOCondition, gpointer self_ptr) {
    auto* self = static_cast<Listener*>(self_ptr);
    for (int i = 0; i < kAcceptsPerTurn; ++i) {
      auto peer = platform::accept_peer(fd);
      if (peer) {
        self->accept_paused_ = false;
        if (self->connections_.size() >= kMaxConnections) self->close_idle_longest();
        self->open(*peer);
        continue;
      }
      const int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) break;
      if (e == EACCES) {
        log::warn(kTarget, "[single-instance] " + peer.error());
        continue;
      }
      if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
      // Out of descriptors or memory: the peer stays queued and the socket stays ready, so
      // trying again at once would only spin.
      if (!self->accept_paused_)
        log::warn(kTarget, "[single-instance] not taking launches for a while: " + peer.error());
      self->accept_paused_ = true;
      self->accept_source_ = 0;
      self->pause_source_ = add_timeout(kAcceptPause, &Listener::on_pause_over, self);
      return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
  }

  static gboolean on_pause_over(gpointer self_ptr) {
    auto* self = static_cast<Listener*>(self_ptr);
    self->pause_source_ = 0;
    self->watch_accept();
    return G_SOURCE_REMOVE;
  }

  void open(int fd) {
    Connection& c = connections_.emplace_back();
    c.owner = this;
    c.fd = fd;
    c.active = std::chrono::steady_clock::now();
    watch(c, G_IO_IN);
    time_frames(c);
  }

  void close_idle_longest() {
    auto idle = std::min_element(connections_.begin(), connections_.end(),
                                 [](const Connection& a, const Connection& b) { return a.active < b.active; });
    if (idle == connections_.end()) return;
    log::debug(kTarget, "[single-instance] closed the connection idle longest to take a new one");
    close(&*idle);
  }

  // The frame timer runs while a connection waits for its peer's next frame; each whole
  // frame starts it again. While answers wait for the peer it stops: the stall timer
  // runs then.
  static void time_frames(Connection& c) {
    if (!c.out.empty()) {
      remove_source(c.frame_timer);
    } else if (!c.frame_timer) {
      c.frame_timer = add_timeout(kFrameBound, &Listener::on_frame_late, &c);
    }
  }

  static gboolean on_frame_late(gpointer conn_ptr) {
    auto* c = static_cast<Connection*>(conn_ptr);
    return c->owner->close_on_timer(c, c->frame_timer, log::Level::Debug,
                                    "that sent no whole frame for " + seconds(kFrameBound));
  }

  // A timer of `c` has run out: the connection goes, and why is logged.
  gboolean close_on_timer(Connection* c, guint& timer, log::Level level, const std::string& why) {
    timer = 0;
    log::write(level, kTarget, "[single-instance] closed a connection " + why);
    close(c);
    return G_SOURCE_REMOVE;
  }

  static std::string seconds(std::chrono::milliseconds d) { return std::to_string(d.count() / 1000) + " s"; }

  static void watch(Connection& c, GIOCondition events) {
    const auto condition = GIOCondition(events | G_IO_HUP | G_IO_ERR);
    if (c.source && c.watching == condition) return;
    remove_source(c.source);
    c.watching = condition;
    c.source = add_watch(c.fd, condition, &Listener::on_ready, &c);
  }

  static gboolean on_ready(gint, GIOCondition, gpointer conn_ptr) {
    auto* c = static_cast<Connection*>(conn_ptr);
    Listener* self = c->owner;
    const guint me = c->source;
    const bool open = self->serve(*c);
    // serve() may have moved the watch to another source or closed the connection.
    if (!open) {
      c->source = 0;
      self->close(c);
      return G_SOURCE_REMOVE;
    }
    if (c->source != me) return G_SOURCE_REMOVE;
    return G_SOURCE_CONTINUE;
  }

  // One turn of a connection; false when it is to be closed.
  bool serve(Connection& c) {
    if (!c.out.empty()) {
      if (!flush(c)) return false;
      if (!c.out.empty()) return true;
      if (c.ended) return false;
    } else {
      char buf[kReadPerTurn];
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        if (!c.reader.feed(std::string_view(buf, std::size_t(n)))) {
          (void)flush(c);
          return false;
        }
      } else if (n == 0) {
        c.ended = true;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return false;
      }
      while (auto frame = c.reader.next()) handle(c, *frame);
      if (c.reader.refused()) {
        (void)flush(c);
        return false;
      }
      if (!c.out.empty() && !flush(c)) return false;
      if (c.ended && c.out.empty()) return false;
    }
    watch(c, c.out.empty() ? G_IO_IN : G_IO_OUT);
    time_frames(c);
    return true;
  }

  // Writes what the socket takes now; false when the peer is gone. While answers wait,
  // the stall timer runs; each byte taken starts it again.
  bool flush(Connection& c) {
    std::size_t sent = 0;
    while (sent < c.out.size()) {
      const ssize_t n = ::send(c.fd, c.out.data() + sent, c.out.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += std::size_t(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      return false;
    }
    c.out.erase(0, sent);
    if (sent > 0 || c.out.empty()) remove_source(c.stall_timer);
    if (!c.out.empty() && !c.stall_timer) c.stall_timer = add_timeout(kAnswerBound, &Listener::on_stalled, &c);
    return true;
  }

  static gboolean on_stalled(gpointer conn_ptr) {
    auto* c = static_cast<Connection*>(conn_ptr);
    return c->owner->close_on_timer(c, c->stall_timer, log::Level::Warn,
                                    "whose peer read none of its answers for " + seconds(kAnswerBound));
  }

  void handle(Connection& c, const platform::Frame& frame) {
    c.active = std::chrono::steady_clock::now();
    remove_source(c.frame_timer);
    std::uint32_t answer = platform::kAnswerDone;
    if (frame.code == platform::kActivationToken) {
      token_ = frame.bytes;
    } else if (auto launch = platform::decode_launch(frame)) {
      if (!token_.empty()) {
        // Presenting with the launch's token lets the window manager give us the focus.
        if (GtkWindow* w = labelled_window("main")) gtk_window_set_startup_id(w, token_.c_str());
        token_.clear();
      }
      guard_callback([&] { callback_(app_, launch->argv, launch->cwd); });
    } else {
      answer = platform::kAnswerUnknown;
    }
    c.out += platform::encode_answer(answer);
  }

  static void drop(Connection& c) {
    remove_source(c.source);
    remove_source(c.stall_timer);
    remove_source(c.frame_timer);
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
  }

  void close(Connection* c) {
    drop(*c);
    connections_.remove_if([c](const Connection& x) { return &x == c; });
  }

  Application& app_;
  SingleInstanceCallback callback_;
  InstanceClaim claim_;
  guint accept_source_ = 0;
  guint pause_source_ = 0;
  bool accept_paused_ = false;
  std::list<Connection> connections_;
  std::string token_;
};

class SingleInstanceComponent final : public Component {
 public:
  explicit SingleInstanceComponent(SingleInstanceCallback callback) : callback_(std::move(callback)) {}
  std::string_view name() const override { return "single-instance"; }

  Status setup(Application& app) override {
    const std::string& id = app.context().config.identifier;
    auto folder = platform::instance_folder(id);
    // Without a private folder there is no safe place to meet: run on our own.
    if (!folder) {
      log::warn(kTarget, "[single-instance] running without instance forwarding: " + folder.error());
      return {};
    }
    const auto deadline = std::chrono::steady_clock::now() + platform::kForwardBound;
    auto claim = InstanceClaim::claim(*folder, id, platform::kForwardBound);
    if (!claim) {
      log::warn(kTarget, "[single-instance] running without instance forwarding: " + claim.error());
      return {};
    }
    switch (claim->role()) {
      case InstanceClaim::Role::kLater:
        forward_and_exit(*claim, deadline);
      case InstanceClaim::Role::kAlone:
        return {};
      case InstanceClaim::Role::kPrimary:
        break;
    }
    listener_ = std::make_shared<Listener>(app, callback_, std::move(claim).value());
    app.manage(std::make_shared<SingleInstance>([weak = std::weak_ptr<Listener>(listener_)] {
      if (auto l = weak.lock()) l->release();
    }));
    return {};
  }

  void on_exit(Application&) override {
    if (listener_) listener_->release();
  }

 private:
  SingleInstanceCallback callback_;
  std::shared_ptr<Listener> listener_;
};

}  // namespace

std::unique_ptr<Component> single_instance_component(SingleInstanceCallback callback) {
  return std::make_unique<SingleInstanceComponent>(std::move(callback));
}

}  // namespace velmor::shell
