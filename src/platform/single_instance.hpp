#pragma once
// One running instance per user. The first launch holds an flock on "{id}-sim.lock" and
// listens on the Unix socket "{id}-sic.sock" beside it; a later launch finds the lock held,
// connects and forwards its command line as frames (u32 code, u32 length, bytes; native
// byte order, as both ends are the same program on the same machine). The folder is the
// user's runtime folder, or a 0700 folder of our own under the cache folder; either must
// be ours and closed to others. A peer of another uid is refused at accept, and a frame
// longer than kMaxFrameBytes is refused from its header, before its bytes are read.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace velmor::platform {

// The working folder, then each argument (program path first), separated by NUL.
inline constexpr std::uint32_t kForwardLaunch = 1543;
// The same up to the first NUL, separated by "|".
inline constexpr std::uint32_t kForwardLaunchPiped = 1542;
// Our own: the later launch's activation token, sent before its command line.
inline constexpr std::uint32_t kActivationToken = 0x56540001;

inline constexpr std::uint32_t kAnswerDone = 0;
inline constexpr std::uint32_t kAnswerUnknown = 1;
inline constexpr std::uint32_t kMaxFrameBytes = 1024 * 1024;
// How long a later launch waits for the running instance, its connect included.
inline constexpr std::chrono::milliseconds kForwardBound{10000};

struct Frame {
  std::uint32_t code = 0;
  std::string bytes;
};

// What a forwarded command line says.
struct ForwardedLaunch {
  std::string cwd;
  std::vector<std::string> argv;
};

// Encodes a 1543 frame's bytes.
std::string encode_launch(const ForwardedLaunch& launch);
// Decodes a 1543 or 1542 frame; none for any other code. Invalid UTF-8 becomes U+FFFD and
// empty fields are kept.
std::optional<ForwardedLaunch> decode_launch(const Frame& frame);

// The folder for the lock and the socket: $XDG_RUNTIME_DIR, else "<cache>/<id>-run",
// created 0700. Refused unless it is a real folder owned by us with no access for others.
Result<std::filesystem::path> instance_folder(std::string_view id);
// The same check on any folder.
Status check_private_folder(const std::filesystem::path& dir);

// Reads frames from a byte stream as they arrive, in time linear in the bytes fed.
class FrameReader {
 public:
  // Appends bytes; false once a header announces more than kMaxFrameBytes (the stream is
  // then to be dropped).
  bool feed(std::string_view bytes);
  std::optional<Frame> next();
  bool refused() const { return refused_; }

 private:
  std::string buffer_;
  std::size_t start_ = 0;  // where the next frame begins in buffer_
  bool refused_ = false;
};

std::string encode_frame(std::uint32_t code, std::string_view bytes);
std::string encode_answer(std::uint32_t answer);

class InstanceClaim {
 public:
  enum class Role {
    kPrimary,  // we hold the lock and listen
    kLater,    // another instance runs and we are connected to it
    kAlone,    // the lock is held but nobody listens: run without forwarding
  };

  // Takes the lock in `dir` or finds the running instance. A socket left by a crash (the
  // lock is free) is replaced. A later launch waits at most `bound` for the running
  // instance to take its connection; when it does not, the role is kLater without one.
  static Result<InstanceClaim> claim(const std::filesystem::path& dir, std::string_view id,
                                     std::chrono::milliseconds bound = kForwardBound);

  InstanceClaim(InstanceClaim&&) noexcept;
  InstanceClaim& operator=(InstanceClaim&&) noexcept;
  ~InstanceClaim();

  Role role() const { return role_; }
  // kPrimary: the listening socket (non-blocking).
  int listen_fd() const { return listen_fd_; }
  // kLater: the connection to the running instance; -1 when it took none within the bound.
  int connection_fd() const { return conn_fd_; }

  // Stops listening, removes the socket and frees the lock, so that another process may
  // become the running instance. Safe to call twice.
  void release();

 private:
  InstanceClaim() = default;
  Role role_ = Role::kAlone;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int conn_fd_ = -1;
  std::filesystem::path socket_path_;
};

// Accepts one peer on a listening socket: the connection (non-blocking), or an error when
// nothing waits or the peer's uid is not ours (that connection is closed at once).
Result<int> accept_peer(int listen_fd);

// This process's arguments (program path first) and working folder, as the system holds them.
std::vector<std::string> own_command_line();
std::string own_working_folder();

// Sends each frame on `fd` and waits for its answer, all within `bound`. The answers that
// arrived, in order.
std::vector<std::uint32_t> send_frames(int fd, const std::vector<Frame>& frames, std::chrono::milliseconds bound);

}  // namespace velmor::platform
