// make_web_client <folder> <files> <bytes-per-file> <random|text>
// Writes a synthetic built web client for the asset benchmarks: an index.html and
// <files> - 1 modules under assets/ of the given size, either JavaScript-like text or
// random bytes (which Brotli cannot shrink, like the video files of a real client).
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: make_web_client <folder> <files> <bytes-per-file> <random|text>\n";
    return 2;
  }
  namespace fs = std::filesystem;
  const fs::path root = argv[1];
  const long files = std::atol(argv[2]);
  const long size = std::atol(argv[3]);
  const bool random = std::string(argv[4]) == "random";
  fs::remove_all(root);
  fs::create_directories(root / "assets");
  std::mt19937_64 rng(files * 31 + size);
  std::ofstream(root / "index.html") << "<!doctype html><script>window.boot=1</script>"
                                        "<script type=module src=/assets/chunk-1.js></script>\n";
  for (long i = 1; i < files; ++i) {
    std::string body;
    body.reserve(size_t(size));
    if (random) {
      while (long(body.size()) < size) body += char(rng());
    } else {
      while (long(body.size()) < size)
        body += "export function f" + std::to_string(rng() % 100000) + "(a){return a+" + std::to_string(i) + ";}\n";
      body.resize(size_t(size));
    }
    std::ofstream(root / "assets" / ("chunk-" + std::to_string(i) + (random ? ".bin" : ".js")), std::ios::binary)
        << body;
  }
  return 0;
}
