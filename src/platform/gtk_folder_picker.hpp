#pragma once
// The folder dialog on GTK 3.
//
// A plain GtkFileChooserDialog, not GtkFileChooserNative: the program runs unsandboxed, the
// dialog needs no portal service on the session bus, and it behaves the same on every
// desktop and under Xvfb with any window manager.
#include "platform/desktop_services.hpp"

namespace velmor::platform {

class GtkFolderPicker final : public FolderPicker {
 public:
  // Call from any thread except the one running the GTK main loop (a blocking-pool thread):
  // the dialog is shown by that loop while this thread waits for the answer. GTK must be
  // initialised and its loop running for the call to return.
  std::optional<std::filesystem::path> pick_folder(const std::optional<std::filesystem::path>& start) override;
};

}  // namespace velmor::platform
