// walk_local_files over 100,000 files beside `find -type f` on the same tree.
//   walk_bench <folder> [files]
// Creates the tree under <folder>/walk-bench when it is missing.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <filesystem>
#include <string>

#include "bench/bench_util.hpp"
#include "mirror/workspace.hpp"

namespace fs = std::filesystem;
using namespace velmor;

namespace {

// 100 files per folder, folders ten wide and three deep, names of a game project.
void make_tree(const fs::path& root, std::size_t files) {
  static const char* kExt[] = {"gd", "tscn", "png", "import", "json", "txt", "tres", "ogg"};
  std::size_t made = 0;
  for (std::size_t d = 0; made < files; ++d) {
    char rel[64];
    std::snprintf(rel, sizeof rel, "level%zu/area%zu/room%zu", d / 100, (d / 10) % 10, d % 10);
    fs::path dir = root / rel;
    fs::create_directories(dir);
    for (int i = 0; i < 100 && made < files; ++i, ++made) {
      char name[64];
      std::snprintf(name, sizeof name, "file%03d.%s", i, kExt[i % 8]);
      int fd = ::open((dir / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) throw std::runtime_error("cannot create files");
      ::write(fd, name, std::strlen(name));
      ::close(fd);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <folder> [files]\n", argv[0]);
    return 2;
  }
  const std::size_t files = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100000;
  const fs::path root = fs::path(argv[1]) / "walk-bench";
  if (!fs::exists(root)) make_tree(root, files);

  // Warm the dentry and inode caches for both contenders.
  (void)bench::time_tool({"find", root.string(), "-type", "f"});
  double ours = 1e9, theirs = 1e9;
  std::size_t listed = 0;
  for (int round = 0; round < 5; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    auto entries = mirror::walk_local_files(root, mirror::EngineKind::Godot);
    ours = std::min(ours, bench::seconds_since(t0));
    listed = entries.size();
    theirs = std::min(theirs, bench::time_tool({"find", root.string(), "-type", "f"}));
  }
  std::printf("walk_local_files %zu files (%zu syncable listed), best of 5: %.1f ms   find -type f: %.1f ms   ratio %.2f (target <= 2.00)\n",
              files, listed, ours * 1e3, theirs * 1e3, ours / theirs);
  return ours / theirs <= 2.0 ? 0 : 1;
}
