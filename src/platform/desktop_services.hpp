#pragma once
// The desktop's folder dialog and file manager, as the commands see them.
#include <filesystem>
#include <optional>

#include "runtime/result.hpp"

namespace velmor::platform {

// The native folder dialog: one folder, an optional start folder, no title, filters,
// default name or owner window. Blocks until the user closes it; none when cancelled.
class FolderPicker {
 public:
  virtual ~FolderPicker() = default;
  virtual std::optional<std::filesystem::path> pick_folder(const std::optional<std::filesystem::path>& start) = 0;
};

// Shows folders in the desktop's file manager. Each call starts the viewer and returns
// without waiting for it; a failure is the system's description of why it did not start.
class Launcher {
 public:
  virtual ~Launcher() = default;
  // The folder itself, opened.
  virtual Status open_folder(const std::filesystem::path& folder) = 0;
  // The folder that holds `entry`, with the entry selected.
  virtual Status reveal_item(const std::filesystem::path& entry) = 0;
};

}  // namespace velmor::platform
