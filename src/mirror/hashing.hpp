#pragma once
// Content hashes.
//
// The content hash is SHA-256 of every byte of a file as 64 lower-case hex digits; it is
// the one hash of the manifest, the wire, the events and the commands.
#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "mirror/unique_fd.hpp"
#include "runtime/result.hpp"
#include "runtime/select.hpp"

namespace velmor::mirror {

// Bytes read per call while hashing; one buffer per call, so memory stays flat.
inline constexpr std::size_t kHashBufferBytes = 65536;
// How much of a file's start the binary test (is_binary_content) looks at.
inline constexpr std::size_t kBinarySniffBytes = 8192;

// Hashes the file on the calling thread. Errors are the OS's text of the failed open or
// read ("Is a directory (os error 21)" for a folder). Anything but a regular file is
// refused rather than read: a FIFO or a device would never end.
Result<std::string> hash_file_blocking(const std::filesystem::path& path);

// Hashes what is left to read of an open file, on the calling thread.
Result<std::string> hash_fd(int fd);

// The same on the runtime's blocking pool; must be awaited on a runtime worker.
rt::Task<Result<std::string>> hash_file(std::filesystem::path path);

// A regular file of a mirror folder hashed through open_in_mirror; blocking.
struct MirrorFileHash {
  bool outside = false;  // a link leads out of the mirror: nothing was read
  bool exists = false;   // the path names an entry, of any type
  bool regular = false;  // the path names a regular file
  // When regular: the hash, or the OS text of the failed open or read.
  Result<std::string> hash = err("not a regular file");
  struct stat st {};     // when hashed: the file's metadata after the read
  UniqueFd fd;           // when hashed: the file, still open
};
MirrorFileHash hash_mirror_file_blocking(const std::filesystem::path& root, std::string_view rel);

// SHA-256 of a byte string, same form.
std::string sha256_hex(std::string_view bytes);

}  // namespace velmor::mirror
