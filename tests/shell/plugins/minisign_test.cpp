// Minisign checks against keys and signatures the minisign tool made a moment ago.
#include "platform/minisign.hpp"

#include <gtest/gtest.h>

#include "shell/plugins/minisign_tool.hpp"
#include "support/temp_dir.hpp"

namespace velmor::platform::minisign {
namespace {

using testing::MinisignKey;

// Shared by every test: two independent key pairs, a temporary folder, and a file of 200000 'a'
// bytes plus a short tail, 200015 bytes in all.
struct Fixture {
  MinisignKey key, other;
  velmor::testing::TempDir dir;
  std::filesystem::path file = dir / "update.bin";
  std::string content = std::string(200000, 'a') + "the new program";
  Fixture() { velmor::testing::write_file(file, content); }
};

// Built once on first use and kept until the program ends, so the minisign tool generates the two
// key pairs only once.
Fixture& fx() {
  static Fixture f;
  return f;
}

// Replaces one line (0-based) of a signature file.
std::string with_line(const std::string& sig, int index, const std::string& line) {
  std::string out;
  size_t start = 0;
  // Walks the text line by line and ends every emitted line with a newline. For example,
  // with_line("a\nb\n", 1, "X") gives "a\nX\n", and an index past the last line changes nothing.
  for (int i = 0; start < sig.size(); ++i) {
    size_t end = sig.find('\n', start);
    if (end == std::string::npos) end = sig.size();
    out += (i == index ? line : sig.substr(start, end - start)) + "\n";
    start = end + 1;
  }
  return out;
}

TEST(Minisign, BothFormsVerifyOverTheFileAndItsBytes) {
  auto key = parse_public_key(fx().key.public_key());
  ASSERT_TRUE(key) << key.error();
  // The default signature is pre-hashed, and legacy signs the raw bytes; the parsed flag must
  // reflect which one was made.
  for (bool legacy : {false, true}) {
    auto sig = parse_signature(fx().key.sign(fx().file, legacy));
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_EQ(sig->prehashed, !legacy);
    EXPECT_TRUE(verify(*key, *sig, fx().content)) << "legacy=" << legacy;
    // The 1 MiB cap (1048576 bytes) is well above the 200015-byte file, so the check on the file
    // runs to its end.
    Status on_file = verify_file(*key, *sig, fx().file, 1 << 20);
    EXPECT_TRUE(on_file) << (on_file ? "" : on_file.error());
  }
}

TEST(Minisign, KeyGivenAsBase64OfTheFileOrAsItsKeyLine) {
  auto from_base64 = parse_public_key_base64(fx().key.public_key_base64());
  ASSERT_TRUE(from_base64) << from_base64.error();
  const std::string text = fx().key.public_key();
  // Drops the first, untrusted-comment line, leaving only the base64 key line.
  auto from_line = parse_public_key(text.substr(text.find('\n') + 1));
  ASSERT_TRUE(from_line);
  EXPECT_EQ(from_line->key, from_base64->key);
  EXPECT_EQ(from_line->key_id, from_base64->key_id);
}

TEST(Minisign, RefusesWhatDoesNotHold) {
  auto key = *parse_public_key(fx().key.public_key());
  auto other_key = *parse_public_key(fx().other.public_key());
  const std::string sig_text = fx().key.sign(fx().file);
  auto sig = *parse_signature(sig_text);

  std::string flipped = fx().content;
  // Flips the lowest bit of one byte inside the run of 'a'.
  flipped[1000] ^= 1;
  EXPECT_EQ(verify(key, sig, flipped).error(), "the signature does not match the file");
  EXPECT_EQ(verify(key, sig, fx().content.substr(0, fx().content.size() - 1)).error(),
            "the signature does not match the file");
  // A key with a different id is reported as the wrong key, not as a bad signature.
  EXPECT_EQ(verify(other_key, sig, fx().content).error(), "the signature was made with another key");

  // Another key that claims this key's id still fails on the signature itself.
  PublicKey impostor = other_key;
  impostor.key_id = key.key_id;
  EXPECT_EQ(verify(impostor, sig, fx().content).error(), "the signature does not match the file");

  // The trusted comment is covered by the global signature.
  auto edited = parse_signature(with_line(sig_text, 2, "trusted comment: timestamp:0\tfile:other"));
  // The edited trusted comment still parses; only verification notices the change.
  ASSERT_TRUE(edited);
  EXPECT_EQ(verify(key, *edited, fx().content).error(), "the trusted comment's signature does not verify");
}

TEST(Minisign, MalformedInputIsRefusedNotTrusted) {
  const std::string sig_text = fx().key.sign(fx().file);
  // Keeps up to 100 characters of the second line, the signature line, for the truncation and
  // not-a-key cases below.
  const std::string sig_line = sig_text.substr(sig_text.find('\n') + 1, 100);
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"three lines", with_line(sig_text, 3, "")},
      {"not base64", with_line(sig_text, 1, "RUQ!!!!")},
      {"short signature", with_line(sig_text, 1, sig_line.substr(0, 40))},
      {"unknown algorithm", with_line(sig_text, 1, velmor::testing::base64("XX" + std::string(72, 'k')))},
      {"short global signature", with_line(sig_text, 3, "AAAA")},
      {"no trusted comment", with_line(sig_text, 2, "comment: x")},
  };
  // Each case alters one part of an otherwise valid signature, so a refusal points at that
  // alteration.
  for (const Case& c : cases) EXPECT_FALSE(parse_signature(c.text)) << c.what;

  EXPECT_FALSE(parse_public_key(""));
  EXPECT_FALSE(parse_public_key("untrusted comment: x\nRWQ=\n"));
  EXPECT_FALSE(parse_public_key_base64("not base64 at all"));
  // A signature line is not a public key.
  EXPECT_FALSE(parse_public_key(sig_line));
}

TEST(Minisign, FileCheckStopsAtTheSizeCap) {
  auto key = *parse_public_key(fx().key.public_key());
  auto sig = *parse_signature(fx().key.sign(fx().file));
  // A 1000-byte cap is below the file's 200015 bytes, so the check refuses with the size error.
  EXPECT_EQ(verify_file(key, sig, fx().file, 1000).error(), "the file to check is larger than allowed");
  // A missing file is an error, not a pass.
  EXPECT_FALSE(verify_file(key, sig, fx().dir / "missing", 1 << 20));
}

}  // namespace
}  // namespace velmor::platform::minisign
