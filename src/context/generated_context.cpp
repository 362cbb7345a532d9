/*
 * Assembles the GeneratedContext from the built-in constants, the given asset table and the icon
 * source. A missing icon only logs a warning, while permissions that do not resolve throw.
 */
#include "context/generated_context.hpp"

#include <stdexcept>

#include "log/log.hpp"

namespace velmor::context {

namespace {

constexpr std::string_view kTarget = "velmor::context";

std::optional<Icon> load_default_icon(const IconSource& icons) {
  // An empty metrics callback counts as an unreported size, so the loader is then asked for 32 by
  // 32 pixels.
  auto [w, h] = icons.metrics ? icons.metrics() : std::pair<int, int>{0, 0};
  // A metric the system does not report counts as the usual 32 pixels.
  if (w <= 0) w = 32;
  if (h <= 0) h = 32;
  Result<Icon> icon = icons.load ? icons.load(uint32_t(w), uint32_t(h)) : Result<Icon>(err("no icon resource"));
  if (!icon) {
    log::warn(kTarget, "failed to load the default window icon from the application icon resource: " + icon.error());
    return std::nullopt;
  }
  return std::move(icon).value();
}

}  // namespace

GeneratedContext generated_context(const AssetTable& assets, const IconSource& icons) {
  AppConfig config = app_config();
  // A heap copy of the table, which copies only its spans.
  auto table = std::make_unique<AssetTable>(assets);
  std::optional<Icon> icon = load_default_icon(icons);
  PackageInfo package = package_info();
  PermissionManifests manifests = permission_manifests();
  // The main window's references resolve against the same manifests that are then moved into
  // CommandAccess.
  auto resolved = resolve_permissions(manifests, main_window_permissions(), "main");
  if (!resolved) throw std::logic_error("built-in permissions do not resolve: " + resolved.error() + " (" __FILE__ ")");
  return GeneratedContext{std::move(config),  std::move(table), std::move(icon),
                          std::nullopt,       std::move(package),
                          CommandAccess(std::move(manifests), std::move(resolved).value()),
                          std::nullopt};
}

}  // namespace velmor::context
