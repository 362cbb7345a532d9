#pragma once
// The one value the shell is built from: configuration, the embedded web client, the
// window icon, the package identity and the command access of the web client. Built
// once at start-up from constants; nothing in it changes afterwards.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "context/app_config.hpp"
#include "context/asset_table.hpp"
#include "context/command_access.hpp"
#include "runtime/result.hpp"

namespace velmor::context {

struct Icon {
  std::vector<uint8_t> rgba;  // 8 bits per channel, row by row
  uint32_t width = 0;
  uint32_t height = 0;
};

// Where the default window icon comes from: the platform's icon size and a loader of
// the program's own icon at a size (the program's are in app/program_icon.hpp); either
// may be empty.
struct IconSource {
  std::function<std::pair<int, int>()> metrics;
  std::function<Result<Icon>(uint32_t width, uint32_t height)> load;
};

struct GeneratedContext {
  AppConfig config;
  std::unique_ptr<AssetTable> assets;
  std::optional<Icon> default_window_icon;
  std::optional<std::vector<uint8_t>> app_icon;  // never set
  PackageInfo package_info;
  CommandAccess command_access;
  std::optional<std::vector<std::string_view>> plugin_scripts;  // never set
};

// Throws std::logic_error only when a built-in constant fails to parse, which a correct
// build never meets.
GeneratedContext generated_context(const AssetTable& assets, const IconSource& icons);

}  // namespace velmor::context
