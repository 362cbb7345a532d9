/*
 * Helpers that drive the minisign command-line tool and libsodium to make test keys and
 * signatures. run starts a program found on PATH with stdin and stdout tied to /dev/null, waits
 * for it, and throws unless it exits with status 0. MinisignKey uses run to generate a key pair
 * into its own folder when constructed, and to sign a file into out.minisig, which sign then reads
 * back. base64 and sha256_hex use libsodium directly.
 */
#include "shell/plugins/minisign_tool.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>

#include <stdexcept>
#include <vector>

extern char** environ;

namespace velmor::testing {

namespace {

void run(std::vector<std::string> args) {
  std::vector<char*> argv;
  // argv points into the strings owned by args, so args must stay alive until posix_spawnp has
  // run.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("minisign could not be started");
  int status = 0;
  waitpid(pid, &status, 0);
  // A failed start, a nonzero exit and a death by signal all throw, so sign never reads an output
  // file after a failed run.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("minisign failed");
}

}  // namespace

MinisignKey::MinisignKey() {
  // -W leaves the secret key without a password, so signing later needs nothing on stdin.
  run({"minisign", "-G", "-W", "-p", (dir_ / "key.pub").string(), "-s", (dir_ / "key.sec").string()});
}

std::string MinisignKey::public_key() const { return read_file(dir_ / "key.pub"); }

std::string MinisignKey::public_key_base64() const { return base64(public_key()); }

std::string MinisignKey::sign(const std::filesystem::path& file, bool legacy, const std::string& comment) const {
  const std::string out = (dir_ / "out.minisig").string();
  std::vector<std::string> args{"minisign", "-S", "-s", (dir_ / "key.sec").string(), "-m", file.string(),
                                "-x", out, "-t", comment};
  // -l asks for a legacy signature over the raw bytes instead of a pre-hashed one.
  if (legacy) args.push_back("-l");
  run(args);
  return read_file(out);
}

std::string base64(const std::string& bytes) {
  // The encoded length includes the terminating NUL, which is why the string is trimmed by one
  // afterwards.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char hex[2 * sizeof digest + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  // Gives 64 lowercase hex characters for the 32-byte digest.
  return hex;
}

}  // namespace velmor::testing
