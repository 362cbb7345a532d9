/*
 * Chooses and stores the workspace root. The dialog commands add each folder the user picks to the
 * picked set. set_workspace_root accepts a candidate only when is_allowed_workspace_root approves
 * it against that set, the Documents default and the stored root. It creates the folder when
 * missing and then saves the setting.
 */
#include <sys/stat.h>

#include <exception>
#include <filesystem>
#include <system_error>

#include "commands/bodies.hpp"
#include "log/log.hpp"
#include "mirror/fs_error.hpp"
#include "mirror/workspace.hpp"
#include "platform/known_folders.hpp"

namespace velmor::commands {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRootSetting = "workspace_root";

// The dialog starts in Documents; the folder is made when missing so that it can open
// there. Cancelled: none, and nothing is remembered.
rt::Task<Result<std::optional<std::string>>> pick_folder_helper(AppHandle& app, mirror::PickedFolders& picked) {
  std::optional<fs::path> start = platform::documents_dir();
  if (start) {
    std::error_code ec;
    // A failure to make the start folder is ignored; the dialog still opens.
    fs::create_directories(*start, ec);
  }
  std::shared_ptr<FolderPicker> picker = app.picker;
  if (!picker) co_return err("folder dialog is not available");
  // The dialog blocks, so it runs on the blocking pool; any exception becomes an error result.
  auto job = [picker, start]() -> Result<std::optional<std::string>> {
    try {
      std::optional<fs::path> chosen = picker->pick_folder(start);
      if (!chosen) return std::optional<std::string>();
      return std::optional<std::string>(chosen->string());
    } catch (const std::exception& e) {
      return err(std::string("folder dialog job failed: ") + e.what());
    } catch (...) {
      return err("folder dialog job failed");
    }
  };
  Result<std::optional<std::string>> r = co_await rt::run_blocking(std::move(job));
  // An error or a cancel is returned as is, and nothing is added to the picked set.
  if (!r || !*r) co_return r;
  // Adding the chosen folder here is what lets set_workspace_root accept it later.
  if (Status s = picked.insert(fs::path(**r)); !s) co_return std::move(s).take_error();
  co_return r;
}

// An error stays an error, none becomes JSON null, and text becomes a JSON string.
Result<Json> text_or_null(Result<std::optional<std::string>> r) {
  if (!r) return std::move(r).take_error();
  if (!*r) return Json(nullptr);
  return Json(**r);
}

}  // namespace

rt::Task<Result<Json>> select_project_folder(const Taken& t) {
  // suggestedName is taken (and type-checked) but the dialog does not use it.
  co_return text_or_null(co_await pick_folder_helper(t.app(), t.picked()));
}

rt::Task<Result<Json>> pick_workspace_folder(const Taken& t) {
  co_return text_or_null(co_await pick_folder_helper(t.app(), t.picked()));
}

rt::Task<Result<Json>> set_workspace_root(const Taken& t) {
  const std::string& text = t.text("path");
  const fs::path candidate(text);
  std::optional<fs::path> default_root;
  // Without a Documents default, default_root stays empty and the check goes on without it.
  if (auto d = mirror::documents_workspace_root(); d) default_root = *d;

  auto stored = t.store().get_setting(kRootSetting);
  if (!stored) co_return std::move(stored).take_error();
  std::optional<fs::path> stored_root;
  if (*stored) stored_root = fs::path(**stored);

  auto allowed = t.picked().read([&](const mirror::FolderSet& set) {
    return mirror::is_allowed_workspace_root(candidate, default_root, stored_root, set);
  });
  if (!allowed) co_return std::move(allowed).take_error();
  if (!*allowed) {
    log::warn(kLogTarget, "[workspace] refused workspace root outside the picker/default: " + text);
    co_return err("Choose the workspace folder with the folder picker");
  }

  struct stat st {};
  // Any stat failure leads to creating the folder, and only a failure of create_directories is
  // reported.
  if (::stat(candidate.c_str(), &st) != 0) {
    std::error_code ec;
    fs::create_directories(candidate, ec);
    if (ec)
      co_return err("Could not create workspace root at " + candidate.string() + ": " +
                    mirror::os_error_text(ec.value()));
  }
  if (Status s = t.store().set_setting(kRootSetting, text); !s) co_return std::move(s).take_error();
  co_return Json(nullptr);
}

rt::Task<Result<Json>> get_workspace_root(const Taken& t) {
  // The stored text, or null when the setting has never been set.
  co_return text_or_null(t.store().get_setting(kRootSetting));
}

rt::Task<Result<Json>> default_workspace_root(const Taken&) {
  auto root = mirror::documents_workspace_root();
  if (!root) co_return std::move(root).take_error();
  co_return Json(root->string());
}

}  // namespace velmor::commands
