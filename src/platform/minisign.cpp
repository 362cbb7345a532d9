/*
 * Parses minisign public keys and signature files and checks signatures with libsodium. Parsing
 * splits the text into lines, base64-decodes the key or signature line, and copies out fixed-width
 * fields: a two-byte algorithm tag, an eight-byte key id, then the key or signature. Verification
 * first confirms libsodium started and the key ids match. It then checks the Ed25519 signature
 * over the raw content or over its 64-byte BLAKE2b digest, and finally the global signature over
 * the signature bytes followed by the trusted comment.
 */
#include "platform/minisign.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace velmor::platform::minisign {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

bool sodium_ready() {
  // A function-local static, so sodium_init runs once even with concurrent first calls, and its
  // failure is remembered.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

Result<std::string> decode(std::string_view base64) {
  // Decoded base64 is never longer than its input, so a buffer of the input's size is enough; len
  // reports the real decoded length.
  std::string out(base64.size(), '\0');
  size_t len = 0;
  const std::string in(base64);
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), in.data(), in.size(), nullptr,
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return err("not valid base64");
  out.resize(len);
  return out;
}

// The lines of a small text file, without line ends; blank trailing lines dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  // E.g. "a\r\nb\n\n" yields "a", "b" and "". The trailing empty line is then dropped, leaving two
  // lines.
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Copies exactly N bytes. Every caller passes a view cut to that length with substr, or a string
// whose size was checked to be N.
template <size_t N>
void copy_into(std::array<std::uint8_t, N>& out, std::string_view bytes) {
  std::memcpy(out.data(), bytes.data(), N);
}

Result<PublicKey> key_from_line(std::string_view line) {
  auto raw = decode(line);
  // 42 bytes: a 2-byte algorithm tag, an 8-byte key id and a 32-byte Ed25519 key.
  if (!raw || raw->size() != 42) return err("the public key is malformed");
  if (raw->compare(0, 2, "Ed") != 0) return err("the public key is not an Ed25519 minisign key");
  PublicKey key;
  copy_into(key.key_id, std::string_view(*raw).substr(2, 8));
  copy_into(key.key, std::string_view(*raw).substr(10, 32));
  return key;
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view text) {
  std::vector<std::string_view> lines = lines_of(text);
  // With two lines the first must be the untrusted comment, and a single line is taken as the key
  // line. Any other count is refused.
  if (lines.size() == 2 && lines[0].starts_with(kUntrusted)) return key_from_line(lines[1]);
  if (lines.size() == 1) return key_from_line(lines[0]);
  return err("the public key is malformed");
}

Result<PublicKey> parse_public_key_base64(std::string_view base64) {
  // The base64 wraps the whole key file, so after decoding it goes through the same line parsing
  // as plain text.
  auto text = decode(base64);
  if (!text) return err("the public key is malformed");
  return parse_public_key(*text);
}

Result<Signature> parse_signature(std::string_view text) {
  std::vector<std::string_view> lines = lines_of(text);
  // Exactly four lines are counted after trailing blank lines are dropped, so a trailing newline
  // is accepted.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return err("the signature is malformed");
  auto raw = decode(lines[1]);
  // 74 bytes: a 2-byte tag, an 8-byte key id and a 64-byte signature.
  if (!raw || raw->size() != 74) return err("the signature is malformed");
  Signature sig;
  // "ED" marks the form checked over a BLAKE2b digest, and "Ed" the form checked over the raw
  // bytes.
  if (raw->compare(0, 2, "ED") == 0)
    sig.prehashed = true;
  else if (raw->compare(0, 2, "Ed") == 0)
    sig.prehashed = false;
  else
    return err("the signature uses an unknown algorithm");
  copy_into(sig.key_id, std::string_view(*raw).substr(2, 8));
  copy_into(sig.signature, std::string_view(*raw).substr(10, 64));
  // Everything after the prefix is kept verbatim, since it is exactly what the global signature
  // covers.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = decode(lines[3]);
  if (!global || global->size() != 64) return err("the signature is malformed");
  copy_into(sig.global_signature, *global);
  return sig;
}

Result<Signature> parse_signature_base64(std::string_view base64) {
  auto text = decode(base64);
  if (!text) return err("the signature is malformed");
  return parse_signature(*text);
}

namespace {

Status check_global(const PublicKey& key, const Signature& sig) {
  // The global signature covers the 64 signature bytes followed by the trusted comment. Changing
  // either makes check_global fail.
  std::string signed_part(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  signed_part += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(), reinterpret_cast<const unsigned char*>(signed_part.data()),
                                  signed_part.size(), key.key.data()) != 0)
    return err("the trusted comment's signature does not verify");
  return {};
}

Status check_key(const PublicKey& key, const Signature& sig) {
  if (!sodium_ready()) return err("the signature library could not be started");
  // Comparing ids first lets a signature from another key be reported as such, rather than as a
  // failed check.
  if (key.key_id != sig.key_id) return err("the signature was made with another key");
  return {};
}

Status check_message(const PublicKey& key, const Signature& sig, const unsigned char* msg, size_t len) {
  if (crypto_sign_verify_detached(sig.signature.data(), msg, len, key.key.data()) != 0)
    return err("the signature does not match the file");
  // The global check runs only after the content check passes, so the first failing step names the
  // error.
  return check_global(key, sig);
}

}  // namespace

Status verify(const PublicKey& key, const Signature& sig, std::string_view content) {
  if (Status s = check_key(key, sig); !s) return s;
  const auto* bytes = reinterpret_cast<const unsigned char*>(content.data());
  // The "Ed" form signs the bytes themselves. The "ED" form signs their unkeyed 64-byte BLAKE2b
  // digest.
  if (!sig.prehashed) return check_message(key, sig, bytes, content.size());
  unsigned char digest[crypto_generichash_BYTES_MAX];
  crypto_generichash(digest, sizeof digest, bytes, content.size(), nullptr, 0);
  return check_message(key, sig, digest, sizeof digest);
}

Status verify_file(const PublicKey& key, const Signature& sig, const std::filesystem::path& file,
                   std::uint64_t max_bytes) {
  if (Status s = check_key(key, sig); !s) return s;
  // O_NOFOLLOW makes open fail when the last path component is a symbolic link, instead of
  // following it.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return err(std::string("the file to check could not be opened: ") + std::strerror(errno));
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::string whole;
  std::vector<unsigned char> buf(1 << 16);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    // A read interrupted by a signal is retried rather than reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return err(std::string("the file to check could not be read: ") + std::strerror(e));
    }
    if (n == 0) break;
    total += std::uint64_t(n);
    // The limit applies to the running total in both forms, so an oversized file is refused before
    // it is read to the end.
    if (total > max_bytes) {
      ::close(fd);
      return err("the file to check is larger than allowed");
    }
    // In the "ED" form content is streamed into the digest and never held. The "Ed" form keeps
    // every byte for the single verify call.
    if (sig.prehashed)
      crypto_generichash_update(&state, buf.data(), size_t(n));
    else
      whole.append(reinterpret_cast<const char*>(buf.data()), size_t(n));
  }
  ::close(fd);
  if (!sig.prehashed)
    return check_message(key, sig, reinterpret_cast<const unsigned char*>(whole.data()), whole.size());
  unsigned char digest[crypto_generichash_BYTES_MAX];
  crypto_generichash_final(&state, digest, sizeof digest);
  return check_message(key, sig, digest, sizeof digest);
}

}  // namespace velmor::platform::minisign
