/*
 * Watches folder trees recursively with inotify on one thread of its own. `create` opens a
 * non-blocking inotify descriptor and an eventfd, then starts `run`, which polls both. The eventfd
 * wakes the thread for two reasons: to stop, or to take a root that `watch` left in the single
 * mutex-guarded request slot. `watch` then blocks on that request's promise until the thread has
 * passed the root to the tree. Events and errors reach the handler only through `deliver` on that
 * thread, and the destructor sets `stopping`, wakes the thread and joins it.
 */
#include "platform/folder_watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "log/log.hpp"
#include "platform/inotify_tree.hpp"

namespace velmor::platform {
namespace {

constexpr const char* kTarget = "velmor::platform";

// This is the GNU strerror_r, which returns a pointer that may or may not point into buf; copying
// it into the string before returning keeps the text valid.
std::string errno_text(int e) {
  char buf[256];
  return ::strerror_r(e, buf, sizeof buf);
}

}  // namespace

const char* const kWatchLimitText = "OS file watch limit reached.";
const char* const kQueueOverflowText =
    "OS file event queue overflowed; some changes may have been missed.";

// Example: description "denied" with paths a and b gives: denied about "a", "b".
std::string WatchError::text() const {
  std::string out = description;
  if (paths.empty()) return out;
  out += " about ";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    out += paths[i].string();
    out += '"';
  }
  return out;
}

struct RecursiveWatcher::Impl {
  struct WatchRequest {
    std::filesystem::path root;
    std::promise<Status> done;
  };

  // The tree reports through deliver on this thread and reads stopping through the pointer, so
  // both must outlive it as members of Impl.
  Impl(int inotify_fd, int wake_fd, WatchHandler handler, AddWatchFn add_watch)
      : inotify_fd(inotify_fd),
        wake_fd(wake_fd),
        handler(std::move(handler)),
        tree(inotify_fd, std::move(add_watch), [this](WatchItem item) { deliver(std::move(item)); },
             &stopping) {}

  ~Impl() {
    ::close(inotify_fd);
    ::close(wake_fd);
  }

  void deliver(WatchItem item) {
    // The handler is the caller's code on our thread: nothing it throws may end the thread.
    try {
      handler(std::move(item));
    } catch (const std::exception& e) {
      log::error(kTarget, std::string("folder watcher handler failed: ") + e.what());
    } catch (...) {
      log::error(kTarget, "folder watcher handler failed");
    }
  }

  // Each write adds 1 to the eventfd counter and makes it readable; it is retried only when
  // interrupted.
  void wake() {
    std::uint64_t one = 1;
    while (::write(wake_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  // The slot is emptied under the lock and the root added outside it; an exception from add_root
  // becomes an error status, so the waiting watch() still gets a value.
  void take_request() {
    std::optional<WatchRequest> req;
    {
      std::lock_guard lock(mutex);
      req.swap(request);
    }
    if (!req) return;
    try {
      req->done.set_value(tree.add_root(req->root));
    } catch (const std::exception& e) {
      req->done.set_value(err(e.what()));
    }
  }

  void run() {
    // Aligned as the kernel writes inotify records; room for many records per read.
    alignas(inotify_event) char buf[64 * 1024];
    bool inotify_ok = true;
    while (!stopping.load()) {
      pollfd fds[2] = {{wake_fd, POLLIN, 0}, {inotify_fd, POLLIN, 0}};
      // Once inotify has failed, only the eventfd is polled; a timeout of -1 waits without limit.
      int n = ::poll(fds, inotify_ok ? 2 : 1, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Only resource shortage gets here; a watch() caller waits on us, so keep going.
        deliver(WatchError{errno_text(errno), {}});
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      if (fds[0].revents & POLLIN) {
        std::uint64_t count;
        (void)::read(wake_fd, &count, sizeof count);
        if (stopping.load()) return;
        take_request();
      }
      // POLLERR and POLLHUP also lead to a read, so that a descriptor failure shows up as a read
      // error below.
      if (inotify_ok && (fds[1].revents & (POLLIN | POLLERR | POLLHUP))) {
        ssize_t got = ::read(inotify_fd, buf, sizeof buf);
        if (got < 0) {
          if (errno == EINTR || errno == EAGAIN) continue;
          // Nothing more will come through this descriptor; keep serving the wake-ups.
          deliver(WatchError{errno_text(errno), {}});
          inotify_ok = false;
          continue;
        }
        try {
          tree.handle_bytes(buf, static_cast<std::size_t>(got));
        } catch (const std::exception& e) {
          log::error(kTarget, std::string("folder watcher failed: ") + e.what());
          deliver(WatchError{e.what(), {}});
        }
      }
    }
  }

  int inotify_fd;
  int wake_fd;
  WatchHandler handler;
  std::atomic<bool> stopping{false};
  detail::InotifyTree tree;
  std::mutex mutex;
  std::optional<WatchRequest> request;
  std::thread thread;
};

// If eventfd fails, the inotify descriptor is closed here; if the thread cannot start, the Impl
// destructor closes both.
Result<std::unique_ptr<RecursiveWatcher>> RecursiveWatcher::create(WatchHandler handler,
                                                                   AddWatchFn add_watch) {
  int ifd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (ifd < 0) return err(errno_text(errno));
  int wfd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wfd < 0) {
    int e = errno;
    ::close(ifd);
    return err(errno_text(e));
  }
  auto impl = std::make_unique<Impl>(ifd, wfd, std::move(handler), std::move(add_watch));
  try {
    impl->thread = std::thread([p = impl.get()] { p->run(); });
  } catch (const std::system_error& e) {
    return err(e.code().message());
  }
  return std::unique_ptr<RecursiveWatcher>(new RecursiveWatcher(std::move(impl)));
}

RecursiveWatcher::RecursiveWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

RecursiveWatcher::~RecursiveWatcher() {
  // stopping is set before the wake, so the thread sees it when it reads the eventfd.
  impl_->stopping.store(true);
  impl_->wake();
  if (impl_->thread.joinable()) impl_->thread.join();
}

// The settings are ignored and the call always reports false.
bool RecursiveWatcher::configure(const WatcherConfig&) { return false; }

// Blocks until the watcher thread has added the root, so calling it from the handler, which runs
// on that thread, would wait forever.
Status RecursiveWatcher::watch(const std::filesystem::path& root) {
  std::future<Status> done;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->request.emplace();
    impl_->request->root = root;
    done = impl_->request->done.get_future();
  }
  impl_->wake();
  return done.get();
}

}  // namespace velmor::platform
