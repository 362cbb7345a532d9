#pragma once
// A recording program installed as the desktop's default handler for folders
// (inode/directory), or for the MIME types given, under a test's own XDG folders.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace velmor::testing {

class RecordingOpener {
 public:
  static constexpr const char* kDesktopId = "velmor-recording-opener.desktop";

  // Writes the desktop entry to `data_home`/applications and makes it the default in
  // `config_home`/mimeapps.list; each start is logged to `log`.
  RecordingOpener(std::filesystem::path data_home, std::filesystem::path config_home, std::filesystem::path log,
                  std::vector<std::string> mime_types = {"inode/directory"});
  // Removes both files again.
  ~RecordingOpener();
  RecordingOpener(const RecordingOpener&) = delete;
  RecordingOpener& operator=(const RecordingOpener&) = delete;

  // The arguments of every start so far, oldest first.
  std::vector<std::vector<std::string>> launches() const;
  // True once at least `n` starts are logged.
  bool wait_for_launches(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  std::filesystem::path entry_;
  std::filesystem::path mimeapps_;
  std::filesystem::path log_;
};

}  // namespace velmor::testing
