/*
 * Keeps one primary instance per id and lets later launches hand their command line to it.
 * InstanceClaim::claim takes an exclusive flock on a lock file in a private folder. The holder
 * becomes primary and listens on a Unix socket beside the lock; others connect to that socket as
 * later instances, or run alone when nothing listens. Messages are frames made of a 4-byte code, a
 * 4-byte length and the payload, each integer in native byte order. FrameReader cuts frames from
 * the byte stream, and send_frames expects one 4-byte answer per frame.
 */
#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

#include "platform/known_folders.hpp"
#include "runtime/utf8.hpp"

namespace velmor::platform {

namespace fs = std::filesystem;

namespace {

// errno is read as a default argument at the call, before the body runs. Callers that close a
// descriptor first pass the saved code explicitly.
std::string sys_error(const std::string& what, int code = errno) { return what + ": " + std::strerror(code); }

// Each byte where utf8_sequence_length reports no valid sequence is replaced by the fixed
// three-byte replacement, and scanning resumes one byte later.
std::string lossy_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    const std::size_t n = utf8_sequence_length(in, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(in.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Always yields at least one field, and n separators give n+1 fields; e.g. "a||b" split on '|'
// gives "a", "" and "b".
std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> fields;
  for (;;) {
    const auto at = text.find(sep);
    fields.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return fields;
    text.remove_prefix(at + 1);
  }
}

// Native byte order, matching get_u32; over an AF_UNIX socket both ends run on the same machine.
void put_u32(std::string& out, std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }

std::uint32_t get_u32(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

Result<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  // sun_path must also hold the terminating NUL, hence >= rather than >.
  if (p.size() >= sizeof addr.sun_path) return err("the instance socket's path is too long: " + p);
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

// The running instance's socket, connected: a descriptor, -1 when the instance took no
// connection within `bound` (its listen backlog stayed full), none when nobody listens.
std::optional<int> connect_to(const fs::path& path, std::chrono::milliseconds bound) {
  auto addr = socket_address(path);
  if (!addr) return std::nullopt;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // A blocking connect waits for room in the backlog as long as the send time-out lets it,
  // and for ever without one.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // Each pass sets the send time-out to the time still left, so retries never stretch the total
  // wait beyond bound.
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    timeval tv{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) break;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) return fd;
    // EAGAIN and EINTR retry with the time left. Any other error, such as a missing socket file or
    // one with no listener, is treated as nobody listening.
    if (errno == EAGAIN || errno == EINTR) continue;
    ::close(fd);
    return std::nullopt;
  }
  ::close(fd);
  // -1 differs from nullopt: claim counts it as reaching an instance and records the later role
  // with no usable connection.
  return -1;
}

Result<int> listen_on(const fs::path& path) {
  auto addr = socket_address(path);
  if (!addr) return std::move(addr).take_error();
  // We hold the lock, so whatever is there was left by an instance that is gone.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return err(sys_error("cannot remove " + path.native()));
  // The listening socket is non-blocking, so an accept with nothing pending returns at once with
  // an error instead of waiting.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return err(sys_error("socket"));
  // Up to 16 pending connections. When the backlog is full, connecting launches wait in
  // connect_to.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 || ::listen(fd, 16) != 0) {
    const int e = errno;
    ::close(fd);
    return err(sys_error("cannot listen on " + path.native(), e));
  }
  return fd;
}

}  // namespace

// E.g. cwd "/w" and argv {"a","b"} give "/w\0a\0b". There is no trailing NUL, so splitting it
// again yields exactly cwd plus the arguments.
std::string encode_launch(const ForwardedLaunch& launch) {
  std::string out = launch.cwd;
  for (const auto& a : launch.argv) {
    out.push_back('\0');
    out += a;
  }
  return out;
}

std::optional<ForwardedLaunch> decode_launch(const Frame& frame) {
  std::vector<std::string> fields;
  if (frame.code == kForwardLaunch) {
    // split always yields at least one field, so front() below exists even for an empty payload.
    fields = split(lossy_utf8(frame.bytes), '\0');
  } else if (frame.code == kForwardLaunchPiped) {
    std::string_view data = frame.bytes;
    // The piped form stops at the first NUL and separates fields with '|', so a '|' inside a field
    // also acts as a separator.
    data = data.substr(0, data.find('\0'));
    fields = split(lossy_utf8(data), '|');
  } else {
    return std::nullopt;
  }
  ForwardedLaunch launch;
  launch.cwd = std::move(fields.front());
  launch.argv.assign(std::make_move_iterator(fields.begin() + 1), std::make_move_iterator(fields.end()));
  return launch;
}

Status check_private_folder(const fs::path& dir) {
  struct stat st {};
  // lstat, so a symbolic link is reported as not a folder instead of being followed.
  if (::lstat(dir.c_str(), &st) != 0) return err(sys_error("cannot inspect " + dir.native()));
  if (!S_ISDIR(st.st_mode)) return err(dir.native() + " is not a folder");
  if (st.st_uid != ::geteuid()) return err(dir.native() + " belongs to another user");
  // Any group or other permission bit refuses the folder; e.g. mode 0750 fails and 0700 passes.
  if ((st.st_mode & 077) != 0) return err(dir.native() + " is open to other users");
  return {};
}

Result<fs::path> instance_folder(std::string_view id) {
  // The runtime folder is used as it is, with no per-id subfolder, after the same ownership and
  // mode check.
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run && fs::path(run).is_absolute()) {
    fs::path dir(run);
    if (auto ok = check_private_folder(dir); !ok) return std::move(ok).take_error();
    return dir;
  }
  fs::path cache;
  if (const char* c = std::getenv("XDG_CACHE_HOME"); c && *c && fs::path(c).is_absolute()) {
    cache = c;
  } else if (auto home = home_dir()) {
    cache = *home / ".cache";
  } else {
    return err("no cache folder for the instance lock");
  }
  std::error_code ec;
  // Errors are ignored here; if the cache folder is still missing, mkdir below reports it.
  fs::create_directories(cache, ec);
  fs::path dir = cache / (std::string(id) + "-instance");
  // mkdir with mode 0700 creates the folder private. An existing entry is accepted only if
  // check_private_folder passes, which also refuses a link.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return err(sys_error("cannot create " + dir.native()));
  if (auto ok = check_private_folder(dir); !ok) return std::move(ok).take_error();
  return dir;
}

bool FrameReader::feed(std::string_view bytes) {
  if (refused_) return false;
  // What next() has taken goes once it is half the buffer, so each byte moves a bounded
  // number of times however small the frames are.
  if (start_ > 0 && start_ >= buffer_.size() / 2) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes);
  // The length is checked as soon as a header is complete, so an oversize frame is refused without
  // buffering its payload. Refusal is permanent for this reader.
  if (buffer_.size() - start_ >= 8 && get_u32(buffer_.data() + start_ + 4) > kMaxFrameBytes) {
    refused_ = true;
    buffer_.clear();
    start_ = 0;
  }
  return !refused_;
}

std::optional<Frame> FrameReader::next() {
  const std::size_t left = buffer_.size() - start_;
  if (refused_ || left < 8) return std::nullopt;
  const char* at = buffer_.data() + start_;
  const std::uint32_t length = get_u32(at + 4);
  if (length > kMaxFrameBytes) {
    refused_ = true;
    return std::nullopt;
  }
  // A partial frame waits for more feed() calls, and nothing is consumed.
  if (left < 8 + std::size_t(length)) return std::nullopt;
  Frame f{get_u32(at), std::string(at + 8, length)};
  start_ += 8 + std::size_t(length);
  // Once everything is consumed the buffer is emptied, so start_ returns to zero.
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  // The next header may already be here and announce too much.
  if (buffer_.size() - start_ >= 8 && get_u32(buffer_.data() + start_ + 4) > kMaxFrameBytes) refused_ = true;
  return f;
}

// An 8-byte header, code then length, followed by the payload.
std::string encode_frame(std::uint32_t code, std::string_view bytes) {
  std::string out;
  put_u32(out, code);
  put_u32(out, static_cast<std::uint32_t>(bytes.size()));
  out.append(bytes);
  return out;
}

std::string encode_answer(std::uint32_t answer) {
  std::string out;
  put_u32(out, answer);
  return out;
}

Result<InstanceClaim> InstanceClaim::claim(const fs::path& dir, std::string_view id,
                                           std::chrono::milliseconds bound) {
  InstanceClaim c;
  // The lock file and the socket sit side by side in the same private folder, both named from id.
  const fs::path lock_path = dir / (std::string(id) + "-sim.lock");
  c.socket_path_ = dir / (std::string(id) + "-sic.sock");
  c.lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (c.lock_fd_ < 0) return err(sys_error("cannot open " + lock_path.native()));
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting. The lock lasts as
  // long as lock_fd_ stays open.
  if (::flock(c.lock_fd_, LOCK_EX | LOCK_NB) == 0) {
    auto fd = listen_on(c.socket_path_);
    if (!fd) return std::move(fd).take_error();
    c.listen_fd_ = *fd;
    c.role_ = Role::kPrimary;
    return c;
  }
  if (errno != EWOULDBLOCK) return err(sys_error("cannot lock " + lock_path.native()));
  // A later instance keeps no lock, and with socket_path_ cleared below, its release never unlinks
  // the primary's socket.
  close_fd(c.lock_fd_);
  // nullopt means nothing listens, so this process runs alone. A connected descriptor or -1 both
  // give the later role.
  if (auto fd = connect_to(c.socket_path_, bound)) {
    c.conn_fd_ = *fd;
    c.role_ = Role::kLater;
  } else {
    c.role_ = Role::kAlone;
  }
  c.socket_path_.clear();
  return c;
}

// Descriptors are taken with exchange, so the moved-from object closes nothing in its destructor.
InstanceClaim::InstanceClaim(InstanceClaim&& o) noexcept
    : role_(o.role_),
      lock_fd_(std::exchange(o.lock_fd_, -1)),
      listen_fd_(std::exchange(o.listen_fd_, -1)),
      conn_fd_(std::exchange(o.conn_fd_, -1)),
      socket_path_(std::exchange(o.socket_path_, {})) {}

InstanceClaim& InstanceClaim::operator=(InstanceClaim&& o) noexcept {
  if (this != &o) {
    // The current claim's lock and socket are given up before the other's are taken over.
    release();
    close_fd(conn_fd_);
    role_ = o.role_;
    lock_fd_ = std::exchange(o.lock_fd_, -1);
    listen_fd_ = std::exchange(o.listen_fd_, -1);
    conn_fd_ = std::exchange(o.conn_fd_, -1);
    socket_path_ = std::exchange(o.socket_path_, {});
  }
  return *this;
}

InstanceClaim::~InstanceClaim() {
  release();
  close_fd(conn_fd_);
}

void InstanceClaim::release() {
  // The listener is closed and the socket unlinked while the lock is still held.
  close_fd(listen_fd_);
  // Removed while the lock is still ours, so it is never a newer instance's socket.
  if (!socket_path_.empty() && lock_fd_ >= 0) ::unlink(socket_path_.c_str());
  socket_path_.clear();
  // Closing the lock file's descriptor releases the flock, which lets the next instance become
  // primary.
  close_fd(lock_fd_);
}

Result<int> accept_peer(int listen_fd) {
  int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return err(sys_error("accept"));
  ucred cred{};
  socklen_t len = sizeof cred;
  // Only peers with this process's effective uid are kept. Others are closed, and errno is set to
  // EACCES for the caller.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
    ::close(fd);
    errno = EACCES;
    return err("refused a peer of uid " + std::to_string(cred.uid));
  }
  return fd;
}

std::vector<std::string> own_command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (all.empty()) return {};
  // Drops the final terminator, so split does not add an empty last argument.
  if (all.back() == '\0') all.pop_back();
  return split(all, '\0');
}

std::string own_working_folder() {
  std::error_code ec;
  auto here = fs::current_path(ec);
  // A working folder that cannot be read yields an empty string instead of an error.
  return ec ? std::string() : here.string();
}

// Sends each frame, then waits for its 4-byte answer before sending the next, all within one
// deadline. It returns the answers gathered so far, so fewer answers than frames means a time-out,
// a closed peer or an error.
std::vector<std::uint32_t> send_frames(int fd, const std::vector<Frame>& frames, std::chrono::milliseconds bound) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + bound;
  // Polls for the wanted readiness with the time left. Returns false when the deadline passes or
  // poll fails with anything but EINTR.
  auto wait_for = [&](short events) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd, events, 0};
      const int r = ::poll(&p, 1, int(left));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
  };
  std::vector<std::uint32_t> answers;
  for (const Frame& f : frames) {
    const std::string out = encode_frame(f.code, f.bytes);
    for (std::size_t sent = 0; sent < out.size();) {
      if (!wait_for(POLLOUT)) return answers;
      // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE. Partial sends loop
      // until the whole frame is out.
      const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EINTR) return answers;
      if (n > 0) sent += std::size_t(n);
    }
    char in[4];
    for (std::size_t got = 0; got < sizeof in;) {
      if (!wait_for(POLLIN)) return answers;
      const ssize_t n = ::recv(fd, in + got, sizeof in - got, MSG_DONTWAIT);
      // Receiving zero bytes means the peer closed before answering.
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return answers;
      if (n > 0) got += std::size_t(n);
    }
    answers.push_back(get_u32(in));
  }
  return answers;
}

}  // namespace velmor::platform
