#pragma once
// Windows path grammar on UTF-8 text: "/" and "\" both separate (only "\" after a
// verbatim "\\?\" prefix); drive, UNC, device and verbatim prefixes, the root, "."
// and ".." are components that are not names. Mirror paths and the paths the
// service sends are Windows-shaped, so the same grammar applies on every platform.
#include <string>
#include <string_view>
#include <vector>

namespace velmor::mirror {

enum class ComponentKind { Prefix, Root, CurDir, ParentDir, Normal };

enum class PrefixKind { None, Verbatim, VerbatimUnc, VerbatimDisk, DeviceNs, Unc, Disk };

struct PathComponent {
  ComponentKind kind = ComponentKind::Normal;
  std::string_view text;  // the component as written (for Root: the separator)
  PrefixKind prefix = PrefixKind::None;
  // For a prefix: the drive ("C:"), the server and share of a UNC prefix, or the
  // single name of a verbatim or device prefix.
  std::string_view part1;
  std::string_view part2;
};

// Reads the components one at a time, without allocating.
class ComponentReader {
 public:
  explicit ComponentReader(std::string_view path);
  bool next(PathComponent& out);

 private:
  std::string_view rest_;
  PathComponent head_[2];  // prefix and root, when present
  int head_count_ = 0;
  int head_pos_ = 0;
  bool verbatim_ = false;
  bool first_ = true;  // "." is kept only here
};

// Every component in order. "." is kept only as the very first component of a
// path without prefix and root; empty pieces between separators add nothing.
std::vector<PathComponent> path_components(std::string_view path);

// The plain names of a path, in order, as owned UTF-8 texts. Prefix, root, "." and
// ".." are left out. Paths arrive here as UTF-8 bytes rather than UTF-16, so the
// rule for unpaired surrogates becomes: each invalid UTF-8 sequence turns into one
// U+FFFD and the rest of the name is kept as it is.
std::vector<std::string> path_component_strings(std::string_view path);

// The last component when it is a name; none for a path ending in ".." or without
// any name.
std::string_view final_name(std::string_view path);

// The text after the last "." of a name; none when the name has no "." after its
// first character (".gitignore"); empty for a name ending in ".". has_extension
// tells the two apart.
bool has_extension(std::string_view name);
std::string_view name_extension(std::string_view name);

}  // namespace velmor::mirror
