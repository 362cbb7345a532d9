#pragma once
// The user's known folders, resolved the XDG way.
#include <filesystem>
#include <optional>

namespace velmor::platform {

// $HOME, or the password database's home folder.
std::optional<std::filesystem::path> home_dir();
// Per-user application data: $XDG_DATA_HOME, else ~/.local/share.
std::optional<std::filesystem::path> app_data_dir();
// The documents folder: XDG_DOCUMENTS_DIR from user-dirs.dirs, else ~/Documents.
std::optional<std::filesystem::path> documents_dir();
// The download folder: XDG_DOWNLOAD_DIR from user-dirs.dirs, else ~/Downloads.
std::optional<std::filesystem::path> download_dir();

}  // namespace velmor::platform
