// The large-file data plane end to end, beside curl on the same fake server:
//   - file_ref_download_task (hashing, temporary file, fsync, rename, manifest row,
//     known hash, event) against `curl -o <file>`;
//   - push_local_file_raw (open, stream, parse the answer, known hash, manifest row)
//     against `curl -T <file>`;
// each over plain HTTP and HTTPS on loopback, ours and curl taking turns; then the
// upload's body alone over plain HTTP, as the upload sends it and on the runtime's
// workers with its reads there or on the blocking pool, to show what each hand-off costs.
//
//   dataplane_bench [work-folder] [MiB]          default: a temporary folder, 1 GiB
//   VELMOR_BENCH_DATAPLANE_MIB=64 dataplane_bench
// Exits 1 when a transfer fails or a figure is below curl's.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <openssl/evp.h>

#include "bench/bench_util.hpp"
#include "fake_data_plane/fake_data_plane.hpp"
#include "net/http_client.hpp"
#include "runtime/runtime.hpp"
#include "store/state_store.hpp"
#include "sync/download.hpp"
#include "sync/raw_upload.hpp"
#include "sync/sync_manager.hpp"

namespace fs = std::filesystem;
namespace fake = velmor::testing::fake;
namespace vs = velmor::sync;
using Clock = std::chrono::steady_clock;
using velmor::bench::peak_rss_mib;
using velmor::bench::seconds_since;

namespace {

constexpr int kRounds = 3;
constexpr const char* kToken = "bench-token";
constexpr const char* kDownloadPath = "assets/down.pck";
constexpr const char* kUploadPath = "assets/up.pck";

enum class BodyReads { Used, Worker, Pool };

// Each read of the body a round trip to the blocking pool.
class PoolSource final : public velmor::net::BodySource {
 public:
  explicit PoolSource(int fd) : fd_(fd) {}
  ~PoolSource() override { ::close(fd_); }
  boost::asio::awaitable<velmor::Result<std::size_t>> read(std::span<char> buf) override {
    ssize_t got = co_await velmor::rt::run_blocking([&] { return ::read(fd_, buf.data(), buf.size()); });
    if (got < 0) co_return velmor::err("read failed");
    co_return static_cast<std::size_t>(got);
  }

 private:
  int fd_;
};

class MirroredSink final : public velmor::EventSink {
 public:
  void emit_all(std::string_view event, std::string payload) override {
    if (event != "sync://file_mirrored") return;
    std::lock_guard lk(mu_);
    last_ = std::move(payload);
  }
  void emit_to(std::string_view, std::string_view, std::string) override {}
  std::string take() {
    std::lock_guard lk(mu_);
    return std::exchange(last_, {});
  }

 private:
  std::mutex mu_;
  std::string last_;
};

// Writes `mib` MiB of the fake's pattern and answers the file's SHA-256 in hex.
std::string make_file(const fs::path& path, std::uint64_t mib) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (std::uint64_t i = 0; i < mib; ++i) {
    std::string block = fake::pattern_bytes(i << 20, 1u << 20);
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
    EVP_DigestUpdate(ctx, block.data(), block.size());
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, md, &n);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  static constexpr char digits[] = "0123456789abcdef";
  for (unsigned int i = 0; i < n; ++i) {
    hex += digits[md[i] >> 4];
    hex += digits[md[i] & 15];
  }
  return hex;
}

// Runs curl with `args`, its stdout captured; answers curl's own time_total in seconds,
// or a negative number when curl fails.
double curl_seconds(std::vector<std::string> args) {
  args.insert(args.begin(), {"curl", "-sS", "--fail", "-w", "%{time_total}"});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  pid_t pid;
  int rc = posix_spawnp(&pid, "curl", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; rc == 0 && (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || out.empty()) return -1;
  return std::atof(out.c_str());
}

// Seconds to fsync a file that curl wrote, so that a like-for-like figure can stand
// beside ours (which makes its file durable before the rename).
double fsync_seconds(const fs::path& p) {
  auto t0 = Clock::now();
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok ? seconds_since(t0) : -1;
}

struct Server {
  explicit Server(bool tls) : fake(make_options(tls)) {}
  static fake::FakeDataPlane::Options make_options(bool tls) {
    fake::FakeDataPlane::Options o;
    o.tls = tls;
    o.keep_body_bytes = 0;  // uploads are counted, not kept
    return o;
  }
  std::string ws_url() const {
    std::string scheme = fake.ca_pem().empty() ? "ws" : "wss";
    return scheme + "://127.0.0.1:" + std::to_string(fake.port()) + "/api/sync/42?token=" + kToken;
  }
  fake::FakeDataPlane fake;
};

struct Figures {
  double ours = 1e30;   // best seconds; negative once a run failed
  double curl = 1e30;
  double curl_sync = 1e30;  // curl plus an fsync of its file (downloads only)
  double rss_growth = 0;
};

void keep_best(double& best, double t) { best = (t < 0 || best < 0) ? -1 : std::min(best, t); }

class Bench {
 public:
  Bench(fs::path dir, std::uint64_t mib) : dir_(std::move(dir)), size_(mib << 20) {
    mirror_ = dir_ / "mirror";
    source_ = mirror_ / kUploadPath;
    hash_ = make_file(source_, mib);
    ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);  // the store on disk, as in the product
    auto opened = velmor::store::open_state_store();
    if (!opened) throw std::runtime_error("store: " + opened.error());
    store_ = *opened;
    mgr_ = vs::new_sync_manager(store_);
    fs::create_directories(dir_ / "curl");
  }

  Figures download(Server& s, const velmor::net::HttpSettings& settings, const std::vector<std::string>& tls_args) {
    s.fake.route("GET", "/api/files/down", fake::Reply::from_file(source_));
    auto shared = record(s);
    const fs::path target = mirror_ / kDownloadPath;
    const fs::path curl_out = dir_ / "curl" / "down.pck";
    Figures f;
    double rss0 = peak_rss_mib();
    for (int i = 0; i < kRounds; ++i) {
      fs::remove(target);
      vs::FileRef ref{"req-1", kDownloadPath, size_, hash_, "/files/down?sig=1", true};
      auto t0 = Clock::now();
      rt_.block_on(vs::file_ref_download_task(sink_, shared, store_, std::move(ref), settings));
      double t = seconds_since(t0);
      std::string ev = sink_.take();
      bool ok = ev.find("\"ok\":true") != std::string::npos && fs::file_size(target) == size_;
      if (!ok) std::fprintf(stderr, "download failed: %s\n", ev.c_str());
      keep_best(f.ours, ok ? t : -1);

      fs::remove(curl_out);
      std::vector<std::string> args = tls_args;
      args.insert(args.end(), {"-o", curl_out.string(), s.fake.base_url() + "/api/files/down?sig=1"});
      double c = curl_seconds(args);
      keep_best(f.curl, c);
      double synced = c < 0 ? -1 : fsync_seconds(curl_out);
      keep_best(f.curl_sync, synced < 0 ? -1 : c + synced);
    }
    f.rss_growth = peak_rss_mib() - rss0;
    fs::remove(target);
    fs::remove(curl_out);
    return f;
  }

  Figures upload(Server& s, const velmor::net::HttpSettings& settings, const std::vector<std::string>& tls_args) {
    s.fake.route("PUT", "/api/sync/Game/raw", fake::Reply::json(200, "{\"new_hash\":\"" + hash_ + "\"}"));
    register_session(s);
    Figures f;
    double rss0 = peak_rss_mib();
    for (int i = 0; i < kRounds; ++i) {
      auto t0 = Clock::now();
      auto r = rt_.block_on(vs::push_local_file_raw(*store_, *mgr_, "42", kUploadPath, std::nullopt, settings));
      double t = seconds_since(t0);
      if (!r) std::fprintf(stderr, "upload failed: %s\n", r.error().c_str());
      keep_best(f.ours, r && *r == hash_ ? t : -1);

      std::vector<std::string> args = tls_args;
      args.insert(args.end(), {"-o", "/dev/null", "-H", "Content-Type: application/octet-stream", "-T",
                               source_.string(), s.fake.base_url() + "/api/sync/Game/raw?path=x&token=t"});
      keep_best(f.curl, curl_seconds(args));
    }
    f.rss_growth = peak_rss_mib() - rss0;
    return f;
  }

  // The PUT of the file alone, as the upload sends it, or on the workers with its body
  // read there or on the blocking pool.
  Figures upload_body(Server& s, BodyReads reads) {
    s.fake.route("PUT", "/api/sync/Game/raw", fake::Reply::json(200, "{\"new_hash\":\"h\"}"));
    const std::string url = s.fake.base_url() + "/api/sync/Game/raw?path=x&token=t";
    Figures f;
    double rss0 = peak_rss_mib();
    for (int i = 0; i < kRounds; ++i) {
      auto put = [&]() -> velmor::rt::Task<bool> {
        const int fd = ::open(source_.c_str(), O_RDONLY | O_CLOEXEC);
        if (reads == BodyReads::Used) {
          auto r = co_await vs::put_raw_body(url, size_, fd);
          if (!r) std::fprintf(stderr, "upload failed: %s\n", r.error().c_str());
          co_return r.ok();
        }
        std::unique_ptr<velmor::net::BodySource> body;
        if (reads == BodyReads::Worker)
          body = velmor::net::fd_body_source(fd);
        else
          body = std::make_unique<PoolSource>(fd);
        velmor::net::HttpClient client(co_await boost::asio::this_coro::executor);
        velmor::net::Headers headers{{"Content-Type", "application/octet-stream"}};
        auto resp = co_await client.put(url, headers, size_, *body);
        if (!resp) {
          std::fprintf(stderr, "upload failed: %s\n", resp.error().c_str());
          co_return false;
        }
        auto answer = co_await resp->read_all();
        co_return answer.ok() && resp->status() == 200;
      };
      auto t0 = Clock::now();
      bool ok = rt_.block_on(put());
      keep_best(f.ours, ok ? seconds_since(t0) : -1);
    }
    f.rss_growth = peak_rss_mib() - rss0;
    return f;
  }

  std::uint64_t size() const { return size_; }

 private:
  vs::SessionSharedRef record(Server& s) {
    return std::make_shared<vs::SessionShared>("42", "Game", mirror_, known_, s.ws_url(),
                                                 velmor::mirror::EngineKind::Godot);
  }
  void register_session(Server& s) {
    vs::SessionEnds ends = vs::make_session_ends(record(s), store_);
    inbox_ = std::move(ends.inbox);
    (void)rt_.block_on(mgr_->register_session("42", std::move(ends.handle)));
  }

  fs::path dir_, mirror_, source_;
  std::uint64_t size_;
  std::string hash_;
  velmor::rt::Runtime rt_;
  MirroredSink sink_;
  std::shared_ptr<velmor::store::StateStore> store_;
  std::shared_ptr<vs::SyncManager> mgr_;
  velmor::watcher::KnownHashesRef known_ = std::make_shared<velmor::watcher::KnownHashes>();
  vs::SessionInbox inbox_;
};

bool missed = false;

double mib_s(std::uint64_t bytes, double seconds) { return bytes / 1048576.0 / seconds; }

void report(const char* what, std::uint64_t size, const Figures& f, bool with_sync) {
  if (f.ours < 0 || f.curl < 0) {
    std::printf("%-15s %s FAILED\n", what, f.ours < 0 ? "velmor" : "curl");
    missed = true;
    return;
  }
  double o = mib_s(size, f.ours), c = mib_s(size, f.curl);
  // A mirrored file is on disk before it is renamed into place, so the download's
  // baseline is curl's file made durable the same way; bare curl is shown beside it.
  if (with_sync && f.curl_sync > 0) {
    double cs = mib_s(size, f.curl_sync);
    if (o < cs) missed = true;
    std::printf("%-15s velmor %7.1f MiB/s   curl+fsync %7.1f MiB/s   ratio %.2fx (target >= 1.0x)   bare curl %7.1f MiB/s (%.2fx)",
                what, o, cs, o / cs, c, o / c);
  } else {
    if (o < c) missed = true;
    std::printf("%-15s velmor %7.1f MiB/s   curl %7.1f MiB/s   ratio %.2fx (target >= 1.0x)", what, o, c, o / c);
  }
  std::printf("   peak RSS +%.1f MiB\n", f.rss_growth);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = 1024;
  if (const char* v = std::getenv("VELMOR_BENCH_DATAPLANE_MIB")) mib = std::strtoull(v, nullptr, 10);
  if (argc > 2) mib = std::strtoull(argv[2], nullptr, 10);
  if (mib == 0) mib = 1;
  if (std::system("curl --version >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "dataplane_bench: curl is needed as the baseline\n");
    return 1;
  }

  fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  fs::path dir = base / ("velmor-dataplane-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  int rc = 0;
  try {
    Bench bench(dir, mib);
    Server plain(false), tls(true);
    const fs::path ca = dir / "ca.pem";
    std::ofstream(ca) << tls.fake.ca_pem();
    velmor::net::HttpSettings plain_settings, tls_settings;
    tls_settings.tls.extra_ca_pem = tls.fake.ca_pem();
    const std::vector<std::string> no_args, ca_args{"--cacert", ca.string()};

    std::printf("dataplane_bench: %llu MiB over loopback, best of %d rounds, ours and curl alternating\n",
                static_cast<unsigned long long>(mib), kRounds);
    Figures dp = bench.download(plain, plain_settings, no_args);
    Figures dt = bench.download(tls, tls_settings, ca_args);
    Figures up = bench.upload(plain, plain_settings, no_args);
    Figures ut = bench.upload(tls, tls_settings, ca_args);
    report("download http", bench.size(), dp, true);
    report("download https", bench.size(), dt, true);
    report("upload http", bench.size(), up, false);
    report("upload https", bench.size(), ut, false);

    // Why the upload reads its body on the transfer's own thread: a trip to the blocking
    // pool per piece, or a worker that changes under the socket, costs more than the read.
    std::printf("upload body alone over http (the PUT without the session steps), best of %d:\n", kRounds);
    const std::pair<BodyReads, const char*> ways[] = {
        {BodyReads::Used, "own thread, reads there (used)"},
        {BodyReads::Pool, "workers, reads on the pool"},
        {BodyReads::Worker, "workers, reads on the worker"},
    };
    for (auto [reads, what] : ways) {
      Figures b = bench.upload_body(plain, reads);
      if (b.ours < 0) {
        std::printf("  %-32s FAILED\n", what);
        missed = true;
        continue;
      }
      std::printf("  %-32s %7.1f MiB/s   (%.2fx of curl -T)   peak RSS +%.1f MiB\n", what,
                  mib_s(bench.size(), b.ours), up.curl / b.ours, b.rss_growth);
    }
    rc = missed ? 1 : 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dataplane_bench: %s\n", e.what());
    rc = 1;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rc;
}
