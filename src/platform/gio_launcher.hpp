#pragma once
// The file manager through GIO and D-Bus: never a shell, never a command line of our own.
#include "platform/desktop_services.hpp"

namespace velmor::platform {

class GioLauncher final : public Launcher {
 public:
  // Starts the desktop's default handler for folders with the folder's file:// URI.
  Status open_folder(const std::filesystem::path& folder) override;
  // Asks org.freedesktop.FileManager1 on the session bus to show the entry selected; when
  // that service is missing or fails, opens the folder that holds the entry instead.
  Status reveal_item(const std::filesystem::path& entry) override;
};

}  // namespace velmor::platform
