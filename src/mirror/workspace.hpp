#pragma once
// The workspace root every mirror folder lies under, the test of which folders may become
// it, and the walk that lists a mirror folder's syncable files.
//
// Native paths here are Linux paths: "/" is the only separator and a backslash is an
// ordinary character of a name.
#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "mirror/rules.hpp"
#include "runtime/result.hpp"

namespace velmor::mirror {

// "Velmor Games" in the user's Documents folder (else $HOME/Documents); creates nothing.
Result<std::filesystem::path> documents_workspace_root();
// The same from given folders, for callers that already know them.
Result<std::filesystem::path> documents_workspace_root_from(
    const std::optional<std::filesystem::path>& documents, const std::optional<std::filesystem::path>& home);

// Path equality: component by component, exact; repeated and trailing separators and "."
// components other than a leading one do not count. Equal paths have equal keys.
std::string path_equality_key(const std::filesystem::path& p);
bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b);

// A set of folders under path equality. The first of two equal paths stays.
class FolderSet {
 public:
  bool insert(std::filesystem::path folder);  // false when an equal member is there
  bool contains(const std::filesystem::path& folder) const;
  std::size_t size() const { return members_.size(); }

 private:
  std::unordered_map<std::string, std::filesystem::path> members_;
};

// True for an absolute candidate without ".." that equals the default root, the stored
// root or a picked folder. Reads nothing from disk.
bool is_allowed_workspace_root(const std::filesystem::path& candidate,
                               const std::optional<std::filesystem::path>& default_root,
                               const std::optional<std::filesystem::path>& stored_root,
                               const FolderSet& picked);

// One syncable file found by the walk.
struct LocalFileEntry {
  std::string rel_path;            // its MirrorPath
  // The listed folder's path with the name appended, as native text: a walk lists many
  // thousands of files, and a path object per file would cost more than the walk.
  std::string abs_path;
  std::uint64_t size = 0;

  friend bool operator==(const LocalFileEntry&, const LocalFileEntry&) = default;
  // rel_path byte by byte, then abs_path component by component, then size.
  friend std::strong_ordering operator<=>(const LocalFileEntry& a, const LocalFileEntry& b);
};

// Lists the syncable regular files under the mirror folder, sorted. Blocks on the file
// system (run it on the blocking pool) and never fails: what cannot be listed or read,
// links, and names that cannot exist in a mirror drop out silently.
std::vector<LocalFileEntry> walk_local_files(const std::filesystem::path& mirror,
                                             std::optional<EngineKind> kind);

}  // namespace velmor::mirror
