#pragma once
// Opening the entries of a mirror folder one name at a time, from the mirror folder down,
// each name with O_NOFOLLOW. A link on the way is followed only while what it names stays
// inside the real mirror folder, so no read or write through a mirror path reaches a file
// elsewhere. Each path is resolved once (the cost grows linearly with its depth, and no
// PATH_MAX applies), and what was checked is what is then read or written: the open
// descriptor, never the path again. All of these block.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "mirror/unique_fd.hpp"
#include "runtime/result.hpp"

namespace velmor::mirror {

// The refusal of a read or write that a link would carry out of the mirror folder.
inline constexpr std::string_view kOutsideMirror = "traversal rejected";
// The refusal of a read of a FIFO, a device or a socket.
inline constexpr std::string_view kNotRegularFile = "not a regular file";

// Why an open in the mirror failed: a link leading out, or the errno of the failed step.
struct OpenFailure {
  bool outside = false;
  int code = 0;
  std::string text() const;  // kOutsideMirror, or the OS's text of `code`
};

// The entry a mirror path names, links followed while they stay inside.
struct MirrorEntry {
  // Read-only and non-blocking for a regular file or a folder; for anything else only a
  // handle that reads nothing (O_PATH), so a FIFO or a device is never opened for I/O.
  UniqueFd fd;
  struct stat st {};     // the entry's own metadata; valid when `exists`
  bool exists = false;   // the entry was found (the open for reading may still have failed)
  OpenFailure failure;   // when `fd` is not open
};

// `rel` is a MirrorPath that safe_join accepted under `root`.
MirrorEntry open_in_mirror(const std::filesystem::path& root, std::string_view rel);

// The real folder that holds the last name of `rel`, and that name (never looked at
// itself, so a link there is the link). With `make_missing`, missing folders on the way
// are made.
struct MirrorParent {
  UniqueFd dir;
  std::string name;
  OpenFailure failure;  // when `dir` is not open
};
MirrorParent open_parent_in_mirror(const std::filesystem::path& root, std::string_view rel, bool make_missing);

// A regular file of the mirror, open for reading, and its size when it was opened.
struct RegularFile {
  UniqueFd fd;
  std::uint64_t size = 0;
};
// Refused with kOutsideMirror, "Is a directory (os error 21)" for a folder,
// kNotRegularFile for anything else that is not a regular file, else the OS's text.
Result<RegularFile> open_regular_in_mirror(const std::filesystem::path& root, std::string_view rel);

// The mirror folder of `abs_path`, which safe_join made from it and `rel`.
std::filesystem::path mirror_root_of(const std::filesystem::path& abs_path, std::string_view rel);

}  // namespace velmor::mirror
