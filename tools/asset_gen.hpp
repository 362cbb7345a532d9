#pragma once
// The build step that turns a built web client folder into the embedded asset table:
// collect the files, compress them, hash the scripts for the content security policy
// and lay the maps out as perfect-hash maps, then write it all as C++ source.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/asset_table.hpp"
#include "runtime/result.hpp"

namespace velmor::tools {

struct SourceFile {
  std::string path;  // "/"-separated, with a leading "/"
  std::vector<unsigned char> bytes;
};

// Every regular file under `root`, in byte order of path. A name that a URL path could
// not carry as it stands ("?" or "#") fails the build.
Result<std::vector<SourceFile>> collect_files(const std::filesystem::path& root);

// The text of each inline script element (one without a src attribute), in document
// order, with line breaks normalised as an HTML parser does before it hashes them.
std::vector<std::string> inline_scripts(std::string_view html);

// "'sha256-<standard padded base64>'"
std::string csp_sha256(std::string_view bytes);

// The hashes for every page (one per JavaScript file) and for each HTML page its own
// (one per distinct inline script); pages without inline scripts get no entry.
struct ScriptHashes {
  std::vector<std::string> global;
  std::vector<std::pair<std::string, std::vector<std::string>>> pages;
};
ScriptHashes collect_script_hashes(const std::vector<SourceFile>& files);

struct PhfLayout {
  uint64_t key = 0;
  std::vector<context::Displacement> displacements;
  std::vector<uint32_t> slots;  // slots[i] = index of the key placed in slot i
};

// Lays `keys` (distinct) out under `key`; fails when no displacement fits a bucket, and
// the caller tries the next key.
Result<PhfLayout> layout_phf(const std::vector<std::string_view>& keys, uint64_t key);

std::vector<unsigned char> brotli_compress(std::span<const unsigned char> bytes, int quality);

struct GenOptions {
  std::string function_name = "embedded_web_client";
  int quality = 11;
};

// The C++ source of the table: a function velmor::context::<function_name>() that
// returns an AssetTable over constant data.
Result<std::string> generate_table_source(const std::vector<SourceFile>& files, const GenOptions& options);

}  // namespace velmor::tools
