#pragma once
// The folder dialog on GTK 3.
//
// A plain GtkFileChooserDialog, not GtkFileChooserNative: the program runs unsandboxed, the
// dialog needs no portal service on the session bus, and it behaves the same on every
// desktop and under Xvfb with any window manager.
//
// A pick never outwaits the GTK loop: one that the loop can no longer show, because the
// loop ended before the dialog came up or the pick started after that, answers nothing.
#include <functional>

#include "platform/desktop_services.hpp"

namespace velmor::platform {

class GtkFolderPicker final : public FolderPicker {
 public:
  // Runs `show` on the thread of the GTK loop; when the loop ends before `show` ran, or
  // has ended already, calls `abandoned` instead, on any thread (the shell's post_to_main).
  using MainPoster = std::function<void(std::function<void()> show, std::function<void()> abandoned)>;

  explicit GtkFolderPicker(MainPoster post_to_main);

  // Call from any thread except the GTK loop's own (a blocking-pool thread): the dialog is
  // shown by that loop while this thread waits for the answer. A dialog destroyed by
  // anyone (as the shell closes every dialog still open when its loop ends) answers
  // nothing.
  std::optional<std::filesystem::path> pick_folder(const std::optional<std::filesystem::path>& start) override;

 private:
  MainPoster post_to_main_;
};

}  // namespace velmor::platform
