#include "shell/single_instance.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <optional>
#include <utility>

#include "log/log.hpp"
#include "platform/single_instance.hpp"
#include "shell/components.hpp"
#include "shell/labelled_window.hpp"
#include "shell/main_thread.hpp"

namespace velmor::shell {

namespace {

using platform::InstanceClaim;

constexpr auto kForwardBound = std::chrono::milliseconds(10000);
constexpr const char* kTarget = "velmor::single_instance";

// The later launch's side: the token first, so the window may take the focus, then the
// command line. Whatever the running instance did, this process is done.
[[noreturn]] void forward_and_exit(const InstanceClaim& claim) {
  std::vector<platform::Frame> frames;
  for (const char* var : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    if (const char* token = std::getenv(var); token && *token) {
      frames.push_back({platform::kActivationToken, token});
      break;
    }
  }
  frames.push_back({platform::kForwardLaunch, platform::encode_launch(platform::ForwardedLaunch{
                                                  platform::own_working_folder(), platform::own_command_line()})});
  (void)platform::send_frames(claim.connection_fd(), frames, kForwardBound);
  std::fflush(nullptr);
  std::_Exit(0);
}

class Listener {
 public:
  Listener(Application& app, SingleInstanceCallback callback, InstanceClaim claim)
      : app_(app), callback_(std::move(callback)), claim_(std::move(claim)) {
    accept_source_ = g_unix_fd_add(claim_.listen_fd(), G_IO_IN, &Listener::on_accept, this);
  }
  ~Listener() { release(); }

  void release() {
    for (auto& c : connections_) drop(c);
    connections_.clear();
    if (accept_source_) g_source_remove(accept_source_);
    accept_source_ = 0;
    claim_.release();
  }

 private:
  struct Connection {
    Listener* owner = nullptr;
    int fd = -1;
    guint source = 0;
    platform::FrameReader reader;
  };

  static gboolean on_accept(gint fd, GIOCondition, gpointer self_ptr) {
    auto* self = static_cast<Listener*>(self_ptr);
    for (;;) {
      auto peer = platform::accept_peer(fd);
      if (!peer) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) log::warn(kTarget, peer.error());
        break;
      }
      Connection& c = self->connections_.emplace_back();
      c.owner = self;
      c.fd = *peer;
      c.source = g_unix_fd_add(c.fd, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), &Listener::on_readable, &c);
    }
    return G_SOURCE_CONTINUE;
  }

  static gboolean on_readable(gint fd, GIOCondition, gpointer conn_ptr) {
    auto* c = static_cast<Connection*>(conn_ptr);
    Listener* self = c->owner;
    char buf[64 * 1024];
    bool open = true;
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        if (!c->reader.feed(std::string_view(buf, std::size_t(n)))) break;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      open = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      break;
    }
    while (auto frame = c->reader.next()) self->handle(*c, *frame);
    if (!open || c->reader.refused()) {
      // Keep the source's own removal to GLib: returning REMOVE drops it.
      c->source = 0;
      self->close(c);
      return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
  }

  void handle(Connection& c, const platform::Frame& frame) {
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
    const std::string bytes = platform::encode_answer(answer);
    (void)::send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  static void drop(Connection& c) {
    if (c.source) g_source_remove(c.source);
    c.source = 0;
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
    auto claim = InstanceClaim::claim(*folder, id);
    if (!claim) {
      log::warn(kTarget, "[single-instance] running without instance forwarding: " + claim.error());
      return {};
    }
    switch (claim->role()) {
      case InstanceClaim::Role::kLater:
        forward_and_exit(*claim);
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
