/*
 * Tests SHA-256 hashing of files. hash_file_blocking reads a file and returns its lowercase hex
 * digest, which must equal sha256_hex over the same bytes; on failure it returns the system's
 * message with the errno number. hash_file is the same work awaited through the runtime.
 * is_binary_content classifies a byte window, treating NUL bytes and invalid or truncated UTF-8 as
 * binary.
 */
#include "mirror/hashing.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "mirror/mirror_path.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"

namespace velmor::mirror {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

TEST(HashFile, KnownVectors) {
  struct Case {
    std::string content;
    const char* sha256;
  };
  // These are known digests for inputs from empty to one million bytes, each checked both through
  // a file and in memory.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      // Many buffers' worth, ending inside a partial one.
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    write_file(dir / "f", c.content);
    Result<std::string> h = hash_file_blocking(dir / "f");
    ASSERT_TRUE(h.ok()) << h.error();
    EXPECT_EQ(*h, c.sha256) << c.content.size() << " bytes";
    EXPECT_EQ(sha256_hex(c.content), c.sha256);
  }
}

TEST(HashFile, SizesAroundTheBufferAgreeWithOneShotDigest) {
  TempDir dir;
  // Lengths one below, at and one above the read buffer, plus several buffers and a partial one,
  // test the chunk boundaries of the file reader.
  for (std::size_t n : {kHashBufferBytes - 1, kHashBufferBytes, kHashBufferBytes + 1, 3 * kHashBufferBytes + 17}) {
    std::string content(n, '\0');
    // The bytes vary, so a dropped, repeated or reordered chunk would change the digest.
    for (std::size_t i = 0; i < n; ++i) content[i] = static_cast<char>((i * 131) ^ (i >> 9));
    write_file(dir / "f", content);
    Result<std::string> h = hash_file_blocking(dir / "f");
    ASSERT_TRUE(h.ok()) << h.error();
    EXPECT_EQ(*h, sha256_hex(content)) << n;
  }
}

TEST(HashFile, ErrorsAreTheSystemsText) {
  TempDir dir;
  fs::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    fs::path path;
    const char* error;
  };
  // Each expected text is the system message followed by its errno number.
  const Case cases[] = {
      {dir / "missing", "No such file or directory (os error 2)"},
      {dir / "folder", "Is a directory (os error 21)"},
      // Refused at once rather than read until a writer comes.
      {dir / "fifo", "Invalid argument (os error 22)"},
  };
  for (const Case& c : cases) {
    Result<std::string> h = hash_file_blocking(c.path);
    ASSERT_FALSE(h.ok()) << c.path;
    EXPECT_EQ(h.error(), c.error);
  }
}

TEST(HashFile, RunsOnTheBlockingPool) {
  TempDir dir;
  write_file(dir / "f", "abc");
  // block_on waits for the hash_file future, which must give the same digest as the blocking call
  // and an error for a missing file.
  rt::Runtime runtime(rt::Runtime::Options{.workers = 1, .blocking_threads = 1});
  Result<std::string> h = runtime.block_on(hash_file(dir / "f"));
  ASSERT_TRUE(h.ok()) << h.error();
  EXPECT_EQ(*h, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_FALSE(runtime.block_on(hash_file(dir / "missing")).ok());
}

// The binary test over the window the callers pass (the first 8192 bytes of a file).
TEST(BinaryTest, Table) {
  // This full window of letters is reused below: dropping its first byte and adding NUL places the
  // NUL at index 8191, the window's last.
  const std::string ascii(kBinarySniffBytes, 'a');
  // "é" is two bytes; the window of 8192 bytes ends between them.
  std::string cut = std::string(kBinarySniffBytes - 1, 'a') + "\xC3\xA9";
  struct Case {
    const char* name;
    std::string bytes;
    bool binary;
  };
  // Overlong forms, surrogates, code points above U+10FFFF and truncated sequences all count as
  // binary, like NUL. The function judges every byte it is given, so the whole 8193-byte case
  // passes and cutting to the window is left to callers.
  const Case cases[] = {
      {"empty", "", false},
      {"ascii", "hello\n\tworld\r\n", false},
      {"full window of ascii", ascii, false},
      {"utf-8 text", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAE", false},
      {"NUL", std::string("a\0b", 3), true},
      {"lone NUL", std::string(1, '\0'), true},
      {"NUL at the window's end", ascii.substr(1) + std::string(1, '\0'), true},
      {"stray continuation byte", "a\x80z", true},
      {"latin-1", "caf\xE9", true},
      {"overlong slash", "\xC0\xAF", true},
      {"surrogate", "\xED\xA0\x80", true},
      {"above U+10FFFF", "\xF4\x90\x80\x80", true},
      {"F5 lead byte", "\xF5\x80\x80\x80", true},
      {"png header", "\x89PNG\r\n\x1A\n", true},
      {"character cut at 8192", cut.substr(0, kBinarySniffBytes), true},
      {"same character whole", cut, false},
      {"3-byte character cut", "\xE2\x82", true},
      {"4-byte character cut", "\xF0\x9F\x8E", true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_binary_content(c.bytes), c.binary) << c.name;
}

}  // namespace
}  // namespace velmor::mirror
