#pragma once
// A small tmpfs mounted at a folder for the life of the object, to fill a disk for real.
// Mounting needs root (or CAP_SYS_ADMIN): check mounted() and skip the test without it.
#include <sys/mount.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace velmor::testing {

class SmallTmpfs {
 public:
  SmallTmpfs(std::filesystem::path at, std::size_t bytes) : at_(std::move(at)) {
    std::error_code ec;
    std::filesystem::create_directories(at_, ec);
    const std::string opts = "size=" + std::to_string(bytes);
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) == 0;
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  bool mounted() const { return mounted_; }
  const std::filesystem::path& path() const { return at_; }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
};

}  // namespace velmor::testing
