#include "sync/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <openssl/evp.h>

#include "log/log.hpp"
#include "mirror/hashing.hpp"
#include "mirror/mirror_path.hpp"
#include "mirror/predicates.hpp"
#include "reconcile/reconcile.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timing.hpp"
#include "sync/endpoint.hpp"
#include "sync/events.hpp"

namespace velmor::sync {

// ---- per-path locks -------------------------------------------------------------------

struct PathLocks::Impl {
  std::mutex mu;
  std::unordered_map<std::string, std::weak_ptr<rt::AsyncMutex>> map;
};

PathLocks::PathLocks() : impl_(std::make_unique<Impl>()) {}
PathLocks::~PathLocks() = default;

PathLocks& PathLocks::process() {
  static PathLocks* locks = new PathLocks();  // never destroyed: tasks may outlive main
  return *locks;
}

namespace {

std::shared_ptr<rt::AsyncMutex> path_mutex(PathLocks::Impl& impl, const std::filesystem::path& target) {
  std::lock_guard lk(impl.mu);
  auto& slot = impl.map[target.lexically_normal().string()];
  std::shared_ptr<rt::AsyncMutex> m = slot.lock();
  if (!m) {
    m = std::make_shared<rt::AsyncMutex>();
    slot = m;
  }
  for (auto it = impl.map.begin(); it != impl.map.end();) {
    if (it->second.expired()) it = impl.map.erase(it);
    else ++it;
  }
  return m;
}

}  // namespace

rt::Task<PathLocks::Guard> PathLocks::lock(std::filesystem::path target) {
  std::shared_ptr<rt::AsyncMutex> m = path_mutex(*impl_, target);
  Guard g;
  g.guard_ = co_await m->lock();
  g.mutex_ = std::move(m);
  co_return g;
}

std::optional<PathLocks::Guard> PathLocks::try_lock(const std::filesystem::path& target) {
  std::shared_ptr<rt::AsyncMutex> m = path_mutex(*impl_, target);
  std::optional<rt::AsyncMutex::Guard> held = m->try_lock();
  if (!held) return std::nullopt;
  Guard g;
  g.guard_ = std::move(*held);
  g.mutex_ = std::move(m);
  return g;
}

// ---- helpers ----------------------------------------------------------------------------

std::filesystem::path download_temp_path(const std::filesystem::path& target) {
  const std::string name = target.filename().string();
  const auto dot = name.rfind('.');
  const bool has_ext = dot != std::string::npos && dot > 0;
  return target.parent_path() / (name + (has_ext ? ".sync.tmp" : "..sync.tmp"));
}

namespace {

using namespace boost::asio::experimental::awaitable_operators;

constexpr std::string_view kBackgroundFailed = "background task failed";
constexpr std::string_view kOutsideMirror = "folder lies outside the mirror folder";

std::string os_text(int e) {
  return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")";
}

// Runs `f` on the blocking pool; a pool that cannot run it gives "background task failed".
template <class F>
rt::Task<Status> blocking(F f) {
  try {
    co_return co_await rt::run_blocking(std::move(f));
  } catch (...) {
    co_return err(std::string(kBackgroundFailed));
  }
}

// Enough of a file's identity to notice that someone replaced or rewrote it.
struct Fingerprint {
  bool regular = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};
  bool operator==(const Fingerprint& o) const {
    return regular == o.regular && dev == o.dev && ino == o.ino && size == o.size &&
           mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

Fingerprint fingerprint(const std::filesystem::path& p) {
  struct stat st {};
  Fingerprint f;
  if (::stat(p.c_str(), &st) != 0) return f;
  f.regular = S_ISREG(st.st_mode);
  f.dev = st.st_dev;
  f.ino = st.st_ino;
  f.size = st.st_size;
  f.mtime = st.st_mtim;
  f.ctime = st.st_ctim;
  return f;
}

bool regular_file_at(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The real folder `dir` lies inside the real mirror folder. Folders still to be made, the
// mirror folder itself among them, count by their nearest existing ancestor, so a mirror
// folder that was deleted can be made again.
bool inside_root(const std::filesystem::path& root, const std::filesystem::path& dir) {
  const auto r = mirror::canonicalize_lenient(root);
  const auto d = mirror::canonicalize_lenient(dir);
  auto dit = d.begin();
  for (auto rit = r.begin(); rit != r.end(); ++rit, ++dit) {
    if (rit->empty()) continue;  // a trailing separator
    if (dit == d.end() || *rit != *dit) return false;
  }
  return true;
}

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view b) { EVP_DigestUpdate(ctx_, b.data(), b.size()); }
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, md, &n);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
      out.push_back(digits[md[i] >> 4]);
      out.push_back(digits[md[i] & 15]);
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The temporary file this download made: removed on every way out but the rename, so
// that a failure (a full disk among them) gives its space back.
struct MadeTemp {
  std::filesystem::path path;
  bool made = false;
  ~MadeTemp() {
    if (made) ::unlink(path.c_str());
  }
};

// The temporary file's writing end and the digest of what went into it. Writeback of each
// finished window is started at once and the window before it awaited, so the closing
// fsync has little left to do and dirty pages stay bounded.
struct Sink {
  explicit Sink(int f) : fd(f) {}
  static constexpr std::uint64_t kWindow = 8u << 20;
  int fd;
  Sha256 digest;
  std::uint64_t written = 0;
  std::uint64_t window_end = kWindow;

  Status write(std::span<const char> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return err(os_text(errno));
      }
      done += static_cast<std::size_t>(n);
    }
    written += bytes.size();
    // Hints only: a write error still surfaces at the fsync.
    for (; written >= window_end; window_end += kWindow) {
      ::sync_file_range(fd, static_cast<off_t>(window_end - kWindow), kWindow, SYNC_FILE_RANGE_WRITE);
      if (window_end > kWindow)
        ::sync_file_range(fd, static_cast<off_t>(window_end - 2 * kWindow), kWindow,
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    }
    return {};
  }
};

// A run of body chunks copied out of the client's buffer, up to about kPiece bytes, so
// that each trip to the blocking pool carries enough to be worth it.
struct Piece {
  std::size_t size = 0;
  bool end = false;                  // the body ended after these bytes
  std::optional<std::string> error;  // the body failed after these bytes
};

constexpr std::size_t kPiece = 1u << 20;

rt::Task<Piece> read_piece(net::Response& resp, std::vector<char>& into) {
  into.clear();
  into.reserve(2 * kPiece);  // one reservation: a chunk may overshoot kPiece
  Piece p;
  while (into.size() < kPiece) {
    auto chunk = co_await resp.next_chunk();
    if (!chunk) {
      p.error = chunk.error();
      break;
    }
    if (chunk->empty()) {
      p.end = true;
      break;
    }
    into.insert(into.end(), chunk->begin(), chunk->end());
  }
  p.size = into.size();
  co_return p;
}

// Hashing and writing read the same piece on two threads of the blocking pool.
rt::Task<Status> hash_piece(Sink& sink, const std::vector<char>& piece) {
  auto job = [&sink, &piece]() -> Status {
    sink.digest.update(std::string_view(piece.data(), piece.size()));
    return {};
  };
  co_return co_await blocking(std::move(job));
}

rt::Task<Status> write_piece(Sink& sink, const std::vector<char>& piece) {
  auto job = [&sink, &piece]() -> Status { return sink.write(piece); };
  co_return co_await blocking(std::move(job));
}

struct Outcome {
  bool ok = false;
  std::string error;
  bool transfer = false;  // failed after the start record: logged as FAILED
};

class Download {
 public:
  Download(EventSink& app, SessionSharedRef shared, std::shared_ptr<store::StateStore> store, FileRef ref,
           net::HttpSettings settings)
      : app_(app),
        shared_(std::move(shared)),
        store_(std::move(store)),
        ref_(std::move(ref)),
        settings_(std::move(settings)),
        game_id_(shared_->game_id) {
    settings_.idle_timeout = rt::scaled(kDownloadStall);
  }

  rt::Task<Outcome> run();
  void report(const Outcome& o);

 private:
  Outcome fail(std::string text, bool transfer) { return Outcome{false, std::move(text), transfer}; }
  rt::Task<Status> keep_local_edit(const std::filesystem::path& target, const std::optional<std::string>& last);
  rt::Task<Outcome> transfer(const std::string& url, const std::filesystem::path& target,
                             const std::optional<std::string>& last, const Fingerprint& reconciled);

  EventSink& app_;
  SessionSharedRef shared_;
  std::shared_ptr<store::StateStore> store_;
  FileRef ref_;
  mirror::MirrorPath rel_;  // what the file is recorded under; events keep ref_.path
  net::HttpSettings settings_;
  const std::string game_id_;
};

rt::Task<Status> Download::keep_local_edit(const std::filesystem::path& target,
                                           const std::optional<std::string>& last) {
  auto kept = co_await reconcile::reconcile_one_file(shared_->engine_kind, rel_, target, last,
                                                      ref_.content_hash);
  if (!kept) co_return std::move(kept).take_error();
  if (*kept) emit_kept_local_copy(app_, game_id_, ref_.path, **kept);
  co_return Status{};
}

rt::Task<Outcome> Download::run() {
  if (mirror::is_protected_path_for_engine(shared_->engine_kind, ref_.path))
    co_return fail(ref_.path + " is a protected path", false);
  auto joined = mirror::safe_join(shared_->local_root, ref_.path);
  if (!joined) co_return fail(joined.error(), false);
  const std::filesystem::path target = std::move(joined).value();
  rel_ = mirror::canonical_mirror_path(ref_.path);

  // Every writer of this path waits here; held until the file is in place.
  PathLocks::Guard path_lock = co_await PathLocks::process().lock(target);

  if (regular_file_at(target)) {
    auto h = co_await mirror::hash_file(target);
    if (h && *h == ref_.content_hash) {
      co_await watcher::record_known_hash(*shared_->known_hashes, game_id_, rel_, ref_.content_hash);
      (void)store_->put_synced_hash(game_id_, rel_, ref_.content_hash);
      co_return Outcome{true, {}, false};
    }
  }

  std::optional<std::string> last;
  if (auto s = store_->get_synced_hash(game_id_, rel_); s.ok()) last = *s;

  const Fingerprint reconciled = fingerprint(target);
  if (Status kept = co_await keep_local_edit(target, last); !kept) co_return fail(kept.error(), false);

  const std::string ws_url = co_await shared_->current_ws_url();
  auto endpoint = data_plane_from_ws_url(ws_url);
  if (!endpoint) co_return fail(endpoint.error(), false);
  auto url = download_url(*endpoint, ref_.url);
  if (!url) co_return fail(url.error(), false);

  log::info(kSyncTarget, "[sync] file_ref download start path=" + ref_.path + " size=" + std::to_string(ref_.size) +
                             " game=" + game_id_);
  co_return co_await transfer(*url, target, last, reconciled);
}

rt::Task<Outcome> Download::transfer(const std::string& url, const std::filesystem::path& target,
                                     const std::optional<std::string>& last, const Fingerprint& reconciled) {
  auto ex = co_await boost::asio::this_coro::executor;
  net::HttpClient client(ex, settings_);
  auto resp = co_await client.get(url);
  if (!resp) co_return fail("request failed: " + resp.error(), true);
  const auto status = resp->status();
  if (status < 200 || status > 299) co_return fail("HTTP " + net::status_text(status), true);

  const auto parent = target.parent_path();
  const auto root = shared_->local_root;
  if (!parent.empty()) {
    auto make_parent = [parent, root]() -> Status {
      // A folder link inside the mirror must not make us create folders elsewhere.
      if (!inside_root(root, parent)) return err(std::string(kOutsideMirror));
      std::error_code ec;
      std::filesystem::create_directories(parent, ec);
      if (ec) return err(os_text(ec.value()));
      return {};
    };
    Status made = co_await blocking(std::move(make_parent));
    if (!made) co_return fail(made.error(), true);
  }

  const auto tmp = download_temp_path(target);
  // Declared before the file, so that the file is closed before its removal.
  MadeTemp made{tmp};
  Fd file;
  auto open_tmp = [&file, tmp, root, parent]() -> Status {
    // A link planted in the path must not carry the write outside the mirror folder.
    if (!inside_root(root, parent.empty() ? root : parent)) return err(std::string(kOutsideMirror));
    file.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (file.fd < 0) return err(os_text(errno));
    return {};
  };
  Status opened = co_await blocking(std::move(open_tmp));
  if (!opened) co_return fail("tmp create failed: " + opened.error(), true);
  made.made = true;

  // The next piece comes off the network while the blocking pool hashes and writes the
  // one before it: two buffers in turn, so memory stays at two pieces.
  Sink sink(file.fd);
  std::vector<char> pieces[2];
  int cur = 0;
  Piece piece = co_await read_piece(*resp, pieces[cur]);
  for (;;) {
    Status wrote;
    std::optional<Piece> next;
    if (piece.end || piece.error) {
      if (piece.size > 0) {
        rt::Task<Status> hash = hash_piece(sink, pieces[cur]);
        rt::Task<Status> write = write_piece(sink, pieces[cur]);
        std::tuple<Status, Status> both = co_await (std::move(hash) && std::move(write));
        wrote = std::move(std::get<1>(both));
      }
    } else {
      rt::Task<Status> hash = hash_piece(sink, pieces[cur]);
      rt::Task<Status> write = write_piece(sink, pieces[cur]);
      rt::Task<Piece> read = read_piece(*resp, pieces[cur ^ 1]);
      std::tuple<Status, Status, Piece> all = co_await (std::move(hash) && std::move(write) && std::move(read));
      wrote = std::move(std::get<1>(all));
      next = std::move(std::get<2>(all));
    }
    if (!wrote) co_return fail("tmp write failed: " + wrote.error(), true);
    if (piece.error) co_return fail("stream error: " + *piece.error, true);
    if (!next) break;
    piece = std::move(*next);
    cur ^= 1;
  }
  const std::uint64_t bytes = sink.written;
  auto close_tmp = [&file]() -> Status {
    int fd = std::exchange(file.fd, -1);
    if (::fsync(fd) != 0) {
      int e = errno;
      ::close(fd);
      return err(os_text(e));
    }
    if (::close(fd) != 0) return err(os_text(errno));
    return {};
  };
  Status closed = co_await blocking(std::move(close_tmp));
  if (!closed) co_return fail(closed.error(), true);

  const std::string got = sink.digest.hex();
  if (got != ref_.content_hash) co_return fail("hash mismatch: expected " + ref_.content_hash + ", got " + got, true);

  // A local tool may have written the target during the transfer: a new local edit is
  // kept aside before the rename destroys it.
  if (!(fingerprint(target) == reconciled)) {
    if (Status kept = co_await keep_local_edit(target, last); !kept) co_return fail(kept.error(), true);
  }

  auto rename_tmp = [tmp, target]() -> Status {
    if (::rename(tmp.c_str(), target.c_str()) != 0) return err(os_text(errno));
    return {};
  };
  Status renamed = co_await blocking(std::move(rename_tmp));
  if (!renamed) co_return fail("rename failed: " + renamed.error(), true);
  made.made = false;

  co_await watcher::record_known_hash(*shared_->known_hashes, game_id_, rel_, ref_.content_hash);
  (void)store_->put_synced_hash(game_id_, rel_, ref_.content_hash);
  log::info(kSyncTarget,
            "[sync] file_ref download ok path=" + ref_.path + " bytes=" + std::to_string(bytes) + " game=" + game_id_);
  co_return Outcome{true, {}, true};
}

void Download::report(const Outcome& o) {
  if (!o.ok && o.transfer)
    log::warn(kSyncTarget, "[sync] file_ref download FAILED path=" + ref_.path + " game=" + game_id_ + ": " + o.error);
  std::optional<std::string_view> error;
  if (!o.ok) error = o.error;
  emit_file_mirrored(app_, game_id_, ref_.request_id, ref_.path, ref_.size, ref_.content_hash, o.ok, error);
}

}  // namespace

rt::Task<void> file_ref_download_task(EventSink& app, SessionSharedRef shared,
                                      std::shared_ptr<store::StateStore> store, FileRef ref,
                                      net::HttpSettings settings) {
  Download d(app, std::move(shared), std::move(store), std::move(ref), std::move(settings));
  std::optional<Outcome> outcome;
  try {
    outcome = co_await d.run();
  } catch (...) {
    // Still one event for the file; the runtime reports the failure itself.
    d.report(Outcome{false, std::string(kBackgroundFailed), true});
    throw;
  }
  d.report(*outcome);
}

// ---- per-game turns ---------------------------------------------------------------------

namespace {

struct WaitingDownload {
  EventSink* app;
  SessionSharedRef shared;
  std::shared_ptr<store::StateStore> store;
  FileRef ref;
  net::HttpSettings settings;
};

// One game's downloads: how many run, and those waiting their turn. Kept alive by the
// tasks that run them, so it goes with the last of them (waiting ones included, which
// only happens when the runtime that ran them is gone).
struct GameDownloads {
  std::mutex mu;
  std::size_t running = 0;
  std::deque<WaitingDownload> waiting;
};

struct DownloadGames {
  std::mutex mu;
  std::unordered_map<std::string, std::weak_ptr<GameDownloads>> games;

  static DownloadGames& process() {
    static DownloadGames* games = new DownloadGames();  // never destroyed: tasks may outlive main
    return *games;
  }
  std::shared_ptr<GameDownloads> find(const std::string& game_id, bool make) {
    std::lock_guard lk(mu);
    for (auto it = games.begin(); it != games.end();) {
      if (it->second.expired()) it = games.erase(it);
      else ++it;
    }
    auto& slot = games[game_id];
    std::shared_ptr<GameDownloads> g = slot.lock();
    if (!g && make) {
      g = std::make_shared<GameDownloads>();
      slot = g;
    }
    return g;
  }
};

// Runs downloads one after another, each next one taken from the game's waiting line, so
// that the number running never grows past the bound.
rt::Task<void> run_turns(std::shared_ptr<GameDownloads> game, WaitingDownload first) {
  std::optional<WaitingDownload> job = std::move(first);
  while (job) {
    try {
      co_await file_ref_download_task(*job->app, std::move(job->shared), std::move(job->store), std::move(job->ref),
                                      std::move(job->settings));
    } catch (...) {
      rt::detail::report_task_failure(std::current_exception());
    }
    job.reset();
    std::lock_guard lk(game->mu);
    if (game->waiting.empty()) {
      --game->running;
    } else {
      job = std::move(game->waiting.front());
      game->waiting.pop_front();
    }
  }
}

}  // namespace

void start_file_ref_download(EventSink& app, SessionSharedRef shared, std::shared_ptr<store::StateStore> store,
                             FileRef ref, net::HttpSettings settings) {
  std::shared_ptr<GameDownloads> game = DownloadGames::process().find(shared->game_id, true);
  WaitingDownload job{&app, std::move(shared), std::move(store), std::move(ref), std::move(settings)};
  {
    std::lock_guard lk(game->mu);
    if (game->running >= kDownloadsPerGame) {
      game->waiting.push_back(std::move(job));
      return;
    }
    ++game->running;
  }
  rt::spawn(run_turns(std::move(game), std::move(job)));
}

void drop_waiting_downloads(const std::string& game_id) {
  std::shared_ptr<GameDownloads> game = DownloadGames::process().find(game_id, false);
  if (!game) return;
  std::deque<WaitingDownload> dropped;
  {
    std::lock_guard lk(game->mu);
    dropped.swap(game->waiting);
  }
  if (dropped.empty()) return;
  log::info(kSyncTarget, "[sync] dropped " + std::to_string(dropped.size()) +
                             " waiting file_ref downloads game=" + game_id);
  for (WaitingDownload& q : dropped) {
    Download d(*q.app, std::move(q.shared), std::move(q.store), std::move(q.ref), std::move(q.settings));
    d.report(Outcome{false, std::string(kDownloadDropped), false});
  }
}

}  // namespace velmor::sync
