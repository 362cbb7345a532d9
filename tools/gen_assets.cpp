// gen_assets <web-client-folder> <output.cpp> [--function NAME] [--quality 0..11]
// Writes the embedded asset table of a built web client as C++ source.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "tools/asset_gen.hpp"

int main(int argc, char** argv) {
  std::string in, out;
  velmor::tools::GenOptions options;
  // Options may come anywhere; the first two other arguments are the input folder and the output
  // file, and a third one clears the input so the usage check fails.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--function") == 0 && i + 1 < argc) {
      options.function_name = argv[++i];
    } else if (std::strcmp(argv[i], "--quality") == 0 && i + 1 < argc) {
      // atoi yields 0 for text that is not a number, and 0 passes the range check.
      options.quality = std::atoi(argv[++i]);
    } else if (in.empty()) {
      in = argv[i];
    } else if (out.empty()) {
      out = argv[i];
    } else {
      in.clear();
      break;
    }
  }
  if (in.empty() || out.empty() || options.quality < 0 || options.quality > 11) {
    std::cerr << "usage: gen_assets <web-client-folder> <output.cpp> [--function NAME] [--quality 0..11]\n";
    return 2;
  }
  auto files = velmor::tools::collect_files(in);
  if (!files) {
    std::cerr << "gen_assets: " << files.error() << "\n";
    return 1;
  }
  auto source = velmor::tools::generate_table_source(*files, options);
  if (!source) {
    std::cerr << "gen_assets: " << source.error() << "\n";
    return 1;
  }
  // The file is opened only after generation succeeded, so a failed run leaves an existing output
  // untouched; a failure to open or write shows on the stream after close.
  std::ofstream f(out, std::ios::binary | std::ios::trunc);
  f << *source;
  f.close();
  if (!f) {
    std::cerr << "gen_assets: cannot write " << out << "\n";
    return 1;
  }
  return 0;
}
