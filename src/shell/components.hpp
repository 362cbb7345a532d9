#pragma once
// The shell's ten plug-in components, each a Component set up in the order start-up adds
// them. The opener and the native dialogs have their bodies here and make their service
// findable as managed state during set-up (OpenerPlugin, DialogPlugin); the others take
// their settings and do nothing yet.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/opener.hpp"
#include "platform/desktop_services.hpp"
#include "shell/application.hpp"

namespace velmor::shell {

// The opener plug-in's service: the desktop's default handler, through GIO.
class OpenerPlugin final : public desktop::Opener {
 public:
  Status open(const std::string& target) override;
};

// The native dialogs plug-in's service: the folder dialog on the GTK loop.
class DialogPlugin {
 public:
  DialogPlugin();
  // Call off the main thread; see GtkFolderPicker.
  const std::shared_ptr<platform::FolderPicker>& folder_picker() const { return picker_; }

 private:
  std::shared_ptr<platform::FolderPicker> picker_;
};

// A later launch's command line and working folder, handed to the running instance.
using SingleInstanceCallback =
    std::function<void(Application& app, const std::vector<std::string>& argv, const std::string& cwd)>;

// The window-state flags: size, position, maximized, visible, decorations, fullscreen.
enum WindowStateFlags : std::uint32_t {
  kStateSize = 1,
  kStatePosition = 2,
  kStateMaximized = 4,
  kStateVisible = 8,
  kStateDecorations = 16,
  kStateFullscreen = 32,
};
inline constexpr std::string_view kWindowStateFile = ".window-state.json";

std::unique_ptr<Component> single_instance_component(SingleInstanceCallback callback);
std::unique_ptr<Component> window_state_component(std::uint32_t flags, std::string file_name = std::string(kWindowStateFile));
// Shell open, self-update and process control live with their commands in shell/plugins.
std::unique_ptr<Component> deep_link_component();
std::unique_ptr<Component> dialog_component();
std::unique_ptr<Component> fs_component();
std::unique_ptr<Component> notification_component();
// `page_script`: the link-click page script; off in this build (see opener component).
std::unique_ptr<Component> opener_component(bool page_script);

}  // namespace velmor::shell
