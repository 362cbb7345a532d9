#pragma once
// Minisign signatures checked with libsodium. A file passes only when the signature's key
// id is the public key's, the Ed25519 signature holds over the file (over its BLAKE2b-512
// digest for the pre-hashed "ED" form, over its bytes for the legacy "Ed" form) and the
// global signature holds over that signature and the trusted comment. Anything malformed
// is refused with a text that says what was wrong; nothing here throws.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace velmor::platform::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = true;  // "ED"; false for the legacy "Ed"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// A public key file ("untrusted comment: ..." line, then the key line), or its key line alone.
Result<PublicKey> parse_public_key(std::string_view text);
// The same, given as one line of standard base64 of the key file (how build settings carry it).
Result<PublicKey> parse_public_key_base64(std::string_view base64);

// A signature file: untrusted comment, signature, trusted comment, global signature.
Result<Signature> parse_signature(std::string_view text);
Result<Signature> parse_signature_base64(std::string_view base64);

// Checks `sig` over `content` with `key`.
Status verify(const PublicKey& key, const Signature& sig, std::string_view content);
// The same over a file, read in pieces; the legacy form reads it whole, up to `max_bytes`.
Status verify_file(const PublicKey& key, const Signature& sig, const std::filesystem::path& file,
                   std::uint64_t max_bytes);

}  // namespace velmor::platform::minisign
