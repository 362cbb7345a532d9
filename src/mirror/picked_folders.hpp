#pragma once
// The folders the user chose in the native folder picker during this run: the only
// folders besides the default and the stored root that may become the workspace root.
// Never written to disk; nothing removes a member. It is the commands' managed state, so
// the shell registers it as velmor::commands::PickedFolders; mirror::PickedFolders names
// the same type.
#include <exception>
#include <filesystem>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "mirror/workspace.hpp"
#include "runtime/result.hpp"

namespace velmor::commands {

inline constexpr const char* kPickedPoisoned = "poisoned lock: another task failed inside";

class PickedFolders {
 public:
  // Adds a chosen folder; an equal member already there stays as it is.
  Status insert(std::filesystem::path folder) {
    return locked([&](mirror::FolderSet& s) {
      s.insert(std::move(folder));
      return true;
    }).ok()
               ? Status()
               : Status(err(kPickedPoisoned));
  }

  // Runs `f(const mirror::FolderSet&)` under the lock; the lock is held for that call only.
  template <class F>
  auto read(F&& f) -> Result<std::invoke_result_t<F&, const mirror::FolderSet&>> {
    return locked([&](mirror::FolderSet& s) { return f(static_cast<const mirror::FolderSet&>(s)); });
  }

 private:
  // An exception escaping `f` marks the lock poisoned for good.
  template <class F>
  auto locked(F&& f) -> Result<std::invoke_result_t<F&, mirror::FolderSet&>> {
    std::lock_guard lk(mu_);
    if (poisoned_) return err(kPickedPoisoned);
    try {
      return f(folders_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  std::mutex mu_;
  bool poisoned_ = false;
  mirror::FolderSet folders_;
};

}  // namespace velmor::commands

namespace velmor::mirror {
using commands::kPickedPoisoned;
using commands::PickedFolders;
}  // namespace velmor::mirror
