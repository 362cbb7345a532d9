/*
 * Opens the game's mirror folder in the platform file manager, or reveals one item in it when a
 * non-empty path is given. The folder must still exist, and the path goes through safe_join; a
 * target equal to the root opens the folder instead of revealing it.
 */
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "commands/bodies.hpp"
#include "commands/mirror_files.hpp"
#include "mirror/mirror_path.hpp"
#include "mirror/workspace.hpp"

namespace velmor::commands {

namespace fs = std::filesystem;

rt::Task<Result<Json>> reveal_local_folder(const Taken& t) {
  auto root = co_await mirror_root(t.store(), t.text("gameId"));
  if (!root) co_return std::move(root).take_error();
  struct stat st {};
  // Any stat failure is reported as the folder no longer existing.
  if (::stat(root->c_str(), &st) != 0) co_return err("The mirror folder no longer exists at " + root->string());

  fs::path target = *root;
  const std::optional<std::string>& path = t.opt_text("path");
  if (path && !path->empty()) {
    auto joined = mirror::safe_join(*root, *path);
    if (!joined) co_return std::move(joined).take_error();
    target = std::move(joined).value();
  }

  // The process start is a platform service beside the managed state, not taken by name.
  const std::shared_ptr<AppHandle>& app = t.state().app;
  // A missing app handle and a missing launcher give the same error.
  Launcher* launcher = app ? app->launcher.get() : nullptr;
  if (!launcher) co_return err("Failed to open folder: no file manager is available");
  Status started = mirror::paths_equal(target, *root) ? launcher->open_folder(*root) : launcher->reveal_item(target);
  if (!started) co_return err("Failed to open folder: " + started.error());
  co_return Json(nullptr);
}

}  // namespace velmor::commands
