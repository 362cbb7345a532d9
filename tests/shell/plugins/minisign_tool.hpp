#pragma once
// Test keys and signatures made at test time with the minisign tool; nothing secret is
// ever committed. Each object owns a fresh key pair in a private folder.
#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace velmor::testing {

class MinisignKey {
 public:
  MinisignKey();
  // The public key file's text, and the same as one line of standard base64.
  std::string public_key() const;
  std::string public_key_base64() const;
  // The signature file's text for `file` (pre-hashed unless `legacy`).
  std::string sign(const std::filesystem::path& file, bool legacy = false,
                   const std::string& trusted_comment = "timestamp:0\tfile:update") const;

 private:
  TempDir dir_;
};

std::string base64(const std::string& bytes);
std::string sha256_hex(const std::string& bytes);

}  // namespace velmor::testing
