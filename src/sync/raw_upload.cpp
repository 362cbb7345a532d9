#include "sync/raw_upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "json/reader.hpp"
#include "log/log.hpp"
#include "mirror/fs_error.hpp"
#include "mirror/mirror_open.hpp"
#include "mirror/mirror_path.hpp"
#include "mirror/predicates.hpp"
#include "runtime/runtime.hpp"
#include "sync/endpoint.hpp"

namespace velmor::sync {

namespace {

// The first `n` Unicode scalar values of valid UTF-8 text.
std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (count == n) return s.substr(0, i);
    ++count;
  }
  return s;
}

}  // namespace

namespace {

// Reads the body on the calling thread, the transfer's own. Each piece then goes out from
// the cache of the core that read it, and no read waits for another thread to wake: a
// round trip to the blocking pool per piece costs more than the read itself. The hint
// widens the kernel's read-ahead, so a file not yet in memory is read ahead of the sends.
class FileSource final : public net::BodySource {
 public:
  explicit FileSource(int fd) : fd_(fd) { (void)::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL); }
  ~FileSource() override {
    if (fd_ >= 0) ::close(fd_);
  }
  boost::asio::awaitable<Result<std::size_t>> read(std::span<char> buf) override {
    for (;;) {
      ssize_t got = ::read(fd_, buf.data(), buf.size());
      if (got >= 0) co_return static_cast<std::size_t>(got);
      if (errno != EINTR) co_return err(mirror::os_error_text(errno));
    }
  }

 private:
  int fd_;
};

// Runs `task` on a thread of its own and resumes the caller on its own executor with the
// result. Every socket completion of the task then runs on that one thread: on the
// workers each would wake whichever worker is free, and a bulk transfer pays for that
// hand-off on every piece. `task` must own everything it uses. Should the caller be
// abandoned (its runtime ending drops it), the thread stops and the task is dropped there.
template <class T>
rt::Task<std::optional<T>> on_own_thread(rt::Task<std::optional<T>> task) {
  // The caller waits on a waker, not on the task's completion handler: that handler would
  // hold work on the caller's executor and resume it there even after its runtime ended.
  // A waker is parked with the runtime, whose end drops the caller and with it `stop`.
  struct Outcome {
    rt::Waker done;
    std::exception_ptr thrown;
    std::optional<T> value;
  };
  auto outcome = std::make_shared<Outcome>();
  auto io = std::make_shared<boost::asio::io_context>(1);
  struct Stop {
    std::shared_ptr<boost::asio::io_context> io;
    ~Stop() { io->stop(); }
  } stop{io};
  boost::asio::co_spawn(*io, std::move(task), [outcome](std::exception_ptr e, std::optional<T> value) {
    outcome->thrown = e;
    outcome->value = std::move(value);
    outcome->done.wake();
  });
  std::thread([io] { io->run(); }).detach();
  co_await outcome->done.wait();
  if (outcome->thrown) std::rethrow_exception(outcome->thrown);
  co_return std::move(outcome->value);
}

// The PUT and its answer: the new hash, or the call's error text.
rt::Task<std::optional<Result<std::string>>> transfer(std::string url, std::uint64_t size,
                                                      std::unique_ptr<net::BodySource> body,
                                                      net::HttpSettings settings) {
  net::HttpClient client(co_await boost::asio::this_coro::executor, std::move(settings));
  // The client declares the length itself from `size`.
  net::Headers headers{{"Content-Type", "application/octet-stream"}};
  auto resp = co_await client.put(std::move(url), std::move(headers), size, *body);
  if (!resp) co_return Result<std::string>(err("upload failed: " + resp.error()));

  const auto status = resp->status();
  if (status < 200 || status > 299) {
    auto text = co_await resp->text();
    std::string whole = text ? std::move(*text) : std::string();
    auto cls = classify_upload_failure(status, whole);
    std::string msg;
    if (cls) msg.append(*cls).append(": ");
    msg.append("HTTP ").append(net::status_text(status)).append(": ").append(first_chars(whole, 300));
    co_return Result<std::string>(err(std::move(msg)));
  }
  auto raw = co_await resp->read_all();
  if (!raw) co_return Result<std::string>(err("bad upload response: " + raw.error()));
  auto put = parse_put_resp(*raw);
  if (!put) co_return Result<std::string>(err("bad upload response: " + put.error()));
  co_return Result<std::string>(std::move(put->new_hash));
}

}  // namespace

rt::Task<Result<std::string>> put_raw_body(std::string url, std::uint64_t size, int fd, net::HttpSettings settings) {
  std::unique_ptr<net::BodySource> body = std::make_unique<FileSource>(fd);
  std::optional<Result<std::string>> sent =
      co_await on_own_thread(transfer(std::move(url), size, std::move(body), std::move(settings)));
  co_return std::move(*sent);
}

Result<PutResp> parse_put_resp(std::string_view body) {
  json::ReadOptions opts;
  opts.allow_duplicate_keys = true;  // other members may repeat; "new_hash" may not
  auto v = json::read(body, opts);
  if (!v) return std::move(v).take_error();
  if (v->is(json::Kind::Array)) {
    const auto& a = v->as_array();
    if (a.size() != 1) return err("invalid length " + std::to_string(a.size()) + ", expected 1 element");
    if (!a[0].is(json::Kind::String)) return err("new_hash: expected a string");
    return PutResp{a[0].as_string()};
  }
  if (!v->is(json::Kind::Object)) return err(std::string("expected an object, found ") + json::kind_name(v->kind()));
  const json::Value* hash = nullptr;
  for (const auto& m : v->as_object()) {
    if (m.key != "new_hash") continue;
    if (hash) return err("duplicate field `new_hash`");
    hash = &m.value;
  }
  if (!hash) return err("missing field `new_hash`");
  if (!hash->is(json::Kind::String)) return err("new_hash: expected a string");
  return PutResp{hash->as_string()};
}

std::optional<std::string_view> classify_upload_failure(std::uint16_t status, std::string_view text) {
  if (status == 409) return "conflict";
  json::ReadOptions opts;
  opts.allow_duplicate_keys = true;
  auto v = json::read(text, opts);
  if (!v || !v->is(json::Kind::Object)) return std::nullopt;
  auto member = [](const json::Value& obj, std::string_view key) -> const json::Value* {
    for (const auto& m : obj.as_object())
      if (m.key == key) return &m.value;
    return nullptr;
  };
  const json::Value* detail = member(*v, "detail");
  if (!detail || !detail->is(json::Kind::Object)) return std::nullopt;
  const json::Value* code = member(*detail, "code");
  if (code && code->is(json::Kind::String) && code->as_string() == "write_blocked") return "write_blocked";
  return std::nullopt;
}

rt::Task<Result<std::string>> push_local_file_raw(store::StateStore& store, SyncManager& mgr, std::string game_id,
                                                  std::string path, std::optional<std::string> expected_hash,
                                                  net::HttpSettings settings) {
  const auto kind = co_await mgr.session_engine_kind(game_id);
  if (mirror::is_readonly_path(kind, path)) co_return err("write_blocked: " + path + " is engine-owned (sync-readonly)");
  if (mirror::is_protected_path(kind, path)) co_return err("write_blocked: " + path + " is a protected path");
  SessionSharedRef shared = co_await mgr.session_shared(game_id);
  if (!shared) co_return err(no_active_session(game_id));
  auto joined = mirror::safe_join(shared->local_root, path);
  if (!joined) co_return std::move(joined).take_error();
  const std::filesystem::path file = std::move(joined).value();
  {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) co_return err(path + " does not exist locally");
  }

  const std::string ws_url = co_await shared->current_ws_url();
  auto endpoint = data_plane_from_ws_url(ws_url);
  if (!endpoint) co_return std::move(endpoint).take_error();
  std::optional<std::string_view> expected;
  if (expected_hash) expected = *expected_hash;
  std::string url = raw_upload_url(*endpoint, shared->engine_game_name, path, expected);

  struct Opened {
    int fd = -1;
    std::uint64_t size = 0;
    std::optional<std::string> open_error, size_error;
  };
  Opened o;
  // Through the mirror's own folders: a link out of the mirror is never uploaded.
  auto open_file = [root = shared->local_root, path]() {
      Opened r;
      Result<mirror::RegularFile> f = mirror::open_regular_in_mirror(root, path);
      if (!f) {
        r.open_error = f.error();
        return r;
      }
      r.size = f->size;
      r.fd = f->fd.release();
      return r;
  };
  try {
    o = co_await rt::run_blocking(std::move(open_file));
  } catch (...) {
    o.open_error = "background task failed";
  }
  if (o.open_error) co_return err("open failed: " + *o.open_error);
  if (o.size_error) co_return err(std::move(*o.size_error));

  log::info(kSyncTarget, "[sync] raw upload start path=" + path + " bytes=" + std::to_string(o.size) +
                             " game=" + shared->game_id);

  Result<std::string> sent = co_await put_raw_body(std::move(url), o.size, o.fd, std::move(settings));
  if (!sent) co_return std::move(sent).take_error();
  std::string new_hash = std::move(*sent);

  co_await watcher::record_known_hash(*shared->known_hashes, game_id, mirror::canonical_mirror_path(path), new_hash);
  log::info(kSyncTarget, "[sync] raw upload ok path=" + path + " hash=" + std::string(first_chars(new_hash, 12)) +
                             " game=" + shared->game_id);
  (void)store.put_synced_hash(game_id, mirror::canonical_mirror_path(path), new_hash);
  co_return new_hash;
}

}  // namespace velmor::sync
