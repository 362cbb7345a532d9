/*
 * Computes SHA-256 content hashes as lower-case hex through OpenSSL's EVP interface. One digest is
 * fetched once for every call, and finish_hex turns the result into text. hash_fd streams a
 * descriptor in fixed buffers. hash_file_blocking opens a path and refuses anything but a regular
 * file before reading. hash_mirror_file_blocking opens through open_in_mirror and returns the open
 * descriptor with its metadata after the read. OpenSSL failures throw; file-system failures come
 * back as the OS's error text.
 */
#include "mirror/hashing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>

#include "mirror/fs_error.hpp"
#include "mirror/mirror_open.hpp"
#include "mirror/unique_fd.hpp"
#include "runtime/runtime.hpp"

namespace velmor::mirror {
namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Fetched once: the implicit fetch inside EVP_sha256() costs a provider lookup per call.
const EVP_MD* sha256_md() {
  // A function-local static is initialized once, even across threads, and is never freed. If the
  // fetch fails, md stays null and every call throws.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (!md) throw std::runtime_error("OpenSSL has no SHA256");
  return md;
}

MdCtx new_sha256() {
  MdCtx ctx(EVP_MD_CTX_new());
  // If sha256_md throws, the unique_ptr frees the context.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), sha256_md(), nullptr) != 1)
    throw std::runtime_error("SHA-256 init failed");
  return ctx;
}

std::string finish_hex(EVP_MD_CTX* ctx) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, digest, &len) != 1) throw std::runtime_error("SHA-256 final failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(static_cast<std::size_t>(len) * 2, '\0');
  for (unsigned int i = 0; i < len; ++i) {
    // The high nibble comes first: byte 0xA5 gives "a5". SHA-256's 32 bytes give 64 digits.
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0x0f];
  }
  return out;
}

}  // namespace

Result<std::string> hash_fd(int fd) {
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  MdCtx ctx = new_sha256();
  // The buffer is left uninitialized, which skips a 64 KiB zero fill per call.
  auto buf = std::make_unique_for_overwrite<unsigned char[]>(kHashBufferBytes);
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), kHashBufferBytes);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(os_error_text(errno));
    }
    // End of file. Only the bytes from the descriptor's current offset onward are hashed.
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<std::size_t>(n)) != 1)
      throw std::runtime_error("SHA-256 update failed");
  }
  return finish_hex(ctx.get());
}

Result<std::string> hash_file_blocking(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; it means nothing for
  // a regular file.
  UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!f.ok()) return err(os_error_text(errno));
  struct stat st{};
  if (::fstat(f.get(), &st) != 0) return err(os_error_text(errno));
  // A folder gets the EISDIR text; a FIFO, device or socket gets the EINVAL text without being
  // read.
  if (S_ISDIR(st.st_mode)) return err(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return err(os_error_text(EINVAL));
  return hash_fd(f.get());
}

MirrorFileHash hash_mirror_file_blocking(const std::filesystem::path& root, std::string_view rel) {
  MirrorFileHash out;
  MirrorEntry e = open_in_mirror(root, rel);
  out.outside = e.failure.outside;
  out.exists = e.exists;
  out.regular = e.exists && S_ISREG(e.st.st_mode);
  // Nothing regular here: hash keeps its default error and fd stays closed.
  if (!out.regular) return out;
  // The entry was found, but its open for reading failed.
  if (!e.fd.ok()) {
    out.hash = err(e.failure.text());
    return out;
  }
  out.hash = hash_fd(e.fd.get());
  // fstat after the read describes the file as it stood when hashing ended. If fstat fails, an
  // error replaces the hash.
  if (out.hash.ok() && ::fstat(e.fd.get(), &out.st) != 0) out.hash = err(os_error_text(errno));
  // The caller keeps the very file that was hashed.
  out.fd = std::move(e.fd);
  return out;
}

// Not a coroutine itself: the path travels inside the job, which owns it.
rt::Task<Result<std::string>> hash_file(std::filesystem::path path) {
  return rt::run_blocking([p = std::move(path)] { return hash_file_blocking(p); });
}

std::string sha256_hex(std::string_view bytes) {
  MdCtx ctx = new_sha256();
  if (EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1)
    throw std::runtime_error("SHA-256 update failed");
  return finish_hex(ctx.get());
}

}  // namespace velmor::mirror
