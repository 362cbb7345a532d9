/*
 * Captured exceptions and log breadcrumbs are turned into envelope bodies and queued under the
 * client's mutex. The one sender thread then takes them one at a time and posts each on a fresh
 * io_context bounded by the send time-out. init parses the DSN, builds the client, starts its
 * thread, publishes it through g_client and installs the record observer, the task-failure hook
 * and the terminate handler. Guard::release undoes this in order: flush, remove the hooks,
 * unpublish, stop the sender, restore the previous terminate handler. The thread_local t_inside
 * flag keeps log records and terminate raised from inside the client from re-entering it.
 */
#include "crash/crash.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "crash/dsn.hpp"
#include "crash/event.hpp"
#include "log/redact.hpp"
#include "net/http_client.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timing.hpp"

namespace velmor::crash {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "velmor::crash";
constexpr std::string_view kClientName = "velmor.crash/1.0.2";
// Reports waiting behind a slow service; beyond this the oldest are dropped.
constexpr std::size_t kMaxPending = 32;
// The service cuts longer texts anyway; this keeps 100 breadcrumbs of huge records small.
constexpr std::size_t kMaxText = 8192;

// Set while this thread is inside the client (its locks, its capture), so that a record
// or a terminate raised from there does not come back in.
thread_local bool t_inside = false;

// Saves the previous flag and restores it on exit, so a nested use (capture called from
// on_terminate) leaves the thread marked until the outermost scope ends.
struct Inside {
  Inside() : was(std::exchange(t_inside, true)) {}
  ~Inside() { t_inside = was; }
  bool was;
};

// Backs up over UTF-8 continuation bytes (10xxxxxx) so no character is split, then appends a
// three-byte ellipsis; the result can be kMaxText + 3 bytes. If byte 8192 continues a character
// starting at 8190, n stops at 8190 and that whole character is dropped.
std::string clip(std::string s) {
  if (s.size() <= kMaxText) return s;
  std::size_t n = kMaxText;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;  // whole characters
  s.resize(n);
  s += "\xE2\x80\xA6";
  return s;
}

}  // namespace

// Shared between callers and the sender thread; every mutable field is guarded by mu, and cv
// signals both new work and progress (in_flight cleared, sender_ended set).
struct Client {
  Options opt;
  std::string url;
  std::string auth;
  EventContext ctx;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Breadcrumb> crumbs;
  std::deque<std::string> pending;
  bool in_flight = false;
  bool stopping = false;
  asio::io_context* current_io = nullptr;
  bool sender_ended = false;
  std::thread sender;

  void add_crumb(Breadcrumb b) {
    Inside in;
    std::lock_guard lk(mu);
    // A limit of zero keeps no breadcrumbs; without this return the trimming loop below could
    // never stop.
    if (opt.max_breadcrumbs == 0) return;
    while (crumbs.size() >= opt.max_breadcrumbs) crumbs.pop_front();
    crumbs.push_back(std::move(b));
  }

  void capture(ExceptionInfo info, bool fatal) {
    Inside in;
    Event ev;
    ev.event_id = new_event_id();
    ev.at = std::chrono::system_clock::now();
    ev.fatal = fatal;
    // Redaction runs on the whole text before clipping, so a URL is matched before the cut could
    // split it.
    info.value = clip(log::redact_urls(info.value));
    ev.exception = std::move(info);
    {
      std::lock_guard lk(mu);
      // Breadcrumbs are copied under the lock, but the envelope is built after it is released.
      ev.breadcrumbs.assign(crumbs.begin(), crumbs.end());
    }
    std::string body = make_envelope(ev, ctx);
    {
      std::lock_guard lk(mu);
      // Once stop has begun, a report is dropped rather than queued for a sender that is exiting.
      if (stopping) return;
      while (pending.size() >= kMaxPending) pending.pop_front();
      pending.push_back(std::move(body));
    }
    cv.notify_all();
  }

  bool flush(std::chrono::milliseconds timeout) {
    Inside in;
    std::unique_lock lk(mu);
    // Waking on stopping too lets a flush return as soon as stop begins; the result is the queue
    // state, not whether the wait timed out.
    cv.wait_for(lk, rt::scaled(timeout), [&] { return stopping || (pending.empty() && !in_flight); });
    return pending.empty() && !in_flight;
  }

  // Stops the sender; one that has not ended by `deadline` (a name lookup, which nothing
  // can interrupt) is left to end by itself, holding its own reference to the client.
  void stop(std::chrono::steady_clock::time_point deadline) {
    bool ended;
    {
      Inside in;
      std::unique_lock lk(mu);
      stopping = true;
      // Waiting reports are discarded; only the one already in flight can still go out.
      pending.clear();
      if (current_io) current_io->stop();  // abandons a send the service never answers
      cv.notify_all();
      // Gives the sender at least 50 ms even when the deadline has passed, as it has when
      // release's flush used the whole shutdown time-out.
      deadline = std::max(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
      // On false, the sender's lambda still holds its own shared_ptr, so detaching leaves the
      // client alive until run returns.
      ended = cv.wait_until(lk, deadline, [&] { return sender_ended; });
    }
    if (ended)
      sender.join();
    else
      sender.detach();
  }

  // Builds an HTTP client on the executor of the per-report io_context and posts one envelope; a
  // failed send or a refusal is only logged at debug level.
  asio::awaitable<void> post(std::string body) {
    // Named values only: g++ 12 mishandles brace-built temporaries in coroutines.
    net::HttpSettings settings;
    settings.tls.extra_ca_pem = opt.extra_ca_pem;
    auto ex = co_await asio::this_coro::executor;
    net::HttpClient http(ex, std::move(settings));
    net::Headers headers;
    headers.push_back({"Content-Type", "application/x-sentry-envelope"});
    headers.push_back({"X-Sentry-Auth", auth});
    Result<net::Response> r = co_await http.post(url, std::move(headers), std::move(body));
    if (!r) {
      log::debug(kTarget, "[crash] report not sent: " + r.error());
      co_return;
    }
    (void)co_await r->read_all();
    if (r->status() >= 300) log::debug(kTarget, "[crash] report refused: " + net::status_text(r->status()));
  }

  // Holds mu except while a send runs, so capture and flush can proceed during it.
  void run() {
    std::unique_lock lk(mu);
    for (;;) {
      cv.wait(lk, [&] { return stopping || !pending.empty(); });
      // Stopping wins over waiting reports, which stop clears anyway.
      if (stopping) break;
      std::string body = std::move(pending.front());
      pending.pop_front();
      in_flight = true;
      {
        // A fresh context per report: dropping it ends whatever the send still waits on.
        std::optional<asio::io_context> io(std::in_place);
        // Published under the lock so stop can stop this context; cleared under the lock before
        // the context is destroyed, so stop never touches a destroyed one.
        current_io = &*io;
        lk.unlock();
        asio::co_spawn(*io, post(std::move(body)), asio::detached);
        // Bounds the send by send_timeout; an unfinished coroutine is dropped with the context
        // below.
        io->run_for(opt.send_timeout);
        lk.lock();
        current_io = nullptr;
        lk.unlock();
        // The context is destroyed with mu released.
        io.reset();
        lk.lock();
      }
      // Clearing in_flight and notifying lets flush waiters see the queue drain.
      in_flight = false;
      cv.notify_all();
    }
    // Tells stop that join will not block.
    sender_ended = true;
    cv.notify_all();
  }
};

namespace {

// g_mu guards g_client only; g_started alone keeps a second init out.
std::mutex g_mu;
std::shared_ptr<Client> g_client;
std::atomic<bool> g_started{false};
std::terminate_handler g_prev_terminate = nullptr;

// Returns a shared copy, so a report in progress keeps the client alive even if release resets
// g_client meanwhile.
std::shared_ptr<Client> current() {
  Inside in;
  std::lock_guard lk(g_mu);
  return g_client;
}

// Retries partial writes and gives up on an error or a zero-length write.
void write_stderr(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(STDERR_FILENO, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The exception being handled on this thread, or the stand-in when there is none.
ExceptionInfo describe_current(std::string type, std::string value) {
  if (std::exception_ptr e = std::current_exception()) return describe_exception(e);
  ExceptionInfo info;
  info.type = std::move(type);
  info.value = std::move(value);
  return info;
}

[[noreturn]] void on_terminate() noexcept {
  static std::atomic<bool> entered{false};
  // A second entry (another thread terminating, or terminate raised while reporting) or an entry
  // from inside the client exits at once with the panic code.
  if (entered.exchange(true) || t_inside) std::_Exit(kPanicExitCode);
  try {
    ExceptionInfo info = describe_current("std::terminate", "terminate called without an active exception");
    info.mechanism = "terminate";
    info.handled = false;
    write_stderr("velmor: terminated by an uncaught " + info.type + ": " + clip(log::redact_urls(info.value)) +
                 "\n");
    std::shared_ptr<Client> c = current();
    // On the sender thread, flush would wait for the very thread that must send, so no report is
    // captured there.
    if (c && c->sender.get_id() != std::this_thread::get_id()) {
      c->capture(std::move(info), true);
      c->flush(c->opt.shutdown_timeout);
    }
  } catch (...) {
  }
  // _Exit skips destructors and atexit handlers; the try block above guarantees this line is
  // reached.
  std::_Exit(kPanicExitCode);
}

void on_record(const log::Record& r) {
  // Records logged inside the client are ignored so a capture does not feed itself.
  if (t_inside) return;
  add_breadcrumb(r.level, r.target, r.message);
}

void on_task_failure(const std::string& what) noexcept {
  try {
    std::shared_ptr<Client> c = current();
    if (!c) return;
    // Inside the boundary's catch the exception itself is at hand, with its type.
    ExceptionInfo info = describe_current("exception", what);
    info.mechanism = "task";
    c->capture(std::move(info), false);
  } catch (...) {
  }
}

}  // namespace

Result<Guard> init(Options options) {
  Result<Dsn> dsn = parse_dsn(options.dsn);
  // The DSN is checked before g_started is claimed, so a bad DSN leaves no state behind.
  if (!dsn) return std::move(dsn).take_error();
  if (g_started.exchange(true)) return err("the crash reporter is already started");
  Guard g;
  if (!dsn->is_reserved_invalid()) {
    auto c = std::make_shared<Client>();
    c->url = dsn->envelope_url();
    c->auth = dsn->auth_header(kClientName);
    c->ctx.release = options.release;
    c->ctx.environment = options.environment;
    fill_os_context(c->ctx);
    // Moved only after release and environment were copied out of options.
    c->opt = std::move(options);
    try {
      c->sender = std::thread([c] {
        pthread_setname_np(pthread_self(), "velmor-crash");
        c->run();
      });
    } catch (const std::system_error& e) {
      // Cleared so a later init may try again; the client is never published.
      g_started = false;
      return err(std::string("the crash reporter cannot start its thread: ") + e.what());
    }
    {
      std::lock_guard lk(g_mu);
      g_client = c;
    }
    log::set_record_observer(&on_record);
    rt::set_task_failure_hook(&on_task_failure);
    g.client_ = std::move(c);
  }
  // Even with nothing to send, an uncaught exception ends the process with the panic code.
  g_prev_terminate = std::set_terminate(&on_terminate);
  g.installed_ = true;
  return g;
}

Guard::~Guard() { release(); }

void Guard::release() {
  if (!installed_) return;
  if (client_) {
    // The deadline is taken before flush, so flush and stop share one shutdown budget, with stop
    // still getting at least 50 ms.
    auto deadline = std::chrono::steady_clock::now() + rt::scaled(client_->opt.shutdown_timeout);
    client_->flush(client_->opt.shutdown_timeout);
    log::set_record_observer(nullptr);
    rt::set_task_failure_hook(nullptr);
    {
      std::lock_guard lk(g_mu);
      g_client.reset();
    }
    client_->stop(deadline);
    client_.reset();
  }
  std::set_terminate(g_prev_terminate);
  installed_ = false;
  // Cleared last, so a new init cannot overlap this release.
  g_started = false;
}

// The moved-from guard ends with installed_ false, so its destructor does nothing.
Guard::Guard(Guard&& other) noexcept
    : client_(std::move(other.client_)), installed_(std::exchange(other.installed_, false)) {}

Guard& Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    // The guard's own client is released before taking the other's.
    release();
    client_ = std::move(other.client_);
    installed_ = std::exchange(other.installed_, false);
  }
  return *this;
}

bool Guard::sending() const { return client_ != nullptr; }

// A guard without a client has nothing pending and counts as flushed.
bool Guard::flush(std::chrono::milliseconds timeout) const { return !client_ || client_->flush(timeout); }

void report_exception(std::exception_ptr e) noexcept {
  try {
    std::shared_ptr<Client> c = current();
    if (!c) return;
    ExceptionInfo info = describe_exception(e);
    info.mechanism = "boundary";
    c->capture(std::move(info), false);
  } catch (...) {
    // Out of memory while reporting: the report is lost, the caller goes on.
  }
}

void add_breadcrumb(log::Level level, std::string_view category, std::string_view message) noexcept {
  try {
    std::shared_ptr<Client> c = current();
    if (!c) return;
    // Both the report path and the logger path redact and clip the message before it is stored.
    c->add_crumb(Breadcrumb{std::chrono::system_clock::now(), level, std::string(category),
                            clip(log::redact_urls(message))});
  } catch (...) {
  }
}

}  // namespace velmor::crash
