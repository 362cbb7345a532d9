#pragma once
// The embedded web client: every file compressed with Brotli and keyed by its URL path,
// with the content-security-policy hashes of its scripts. The table only refers to
// constant data laid out at build time (tools/gen_assets), so copying it copies a few
// pointers, and it is safe to read from any thread at once.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "context/asset_hash.hpp"

namespace velmor::context {

enum class CspDirective : uint8_t { Script = 0, Style = 1 };

// One source expression for the policy: "'sha256-<base64>'".
struct CspHash {
  CspDirective directive;
  std::string_view expression;
  friend bool operator==(const CspHash&, const CspHash&) = default;
};

struct AssetFile {
  std::string_view path;               // "/index.html", "/assets/app.js"
  std::span<const unsigned char> data;  // one complete Brotli stream
};

struct PageHashes {
  std::string_view path;  // an HTML page, "/index.html"
  std::span<const CspHash> hashes;
};

struct Displacement {
  uint32_t d1;
  uint32_t d2;
};

// A perfect-hash map laid out at build time: one hash of the path picks a displacement
// pair, the pair gives the slot, and one comparison confirms the entry.
template <class Entry>
struct PhfMap {
  uint64_t key = 0;
  std::span<const Displacement> displacements;
  std::span<const Entry> entries;  // in slot order

  const Entry* find(std::string_view path) const {
    if (entries.empty() || displacements.empty()) return nullptr;
    const PathHash h = hash_path(key, path);
    const Displacement& d = displacements[h.g % displacements.size()];
    const Entry& e = entries[phf_slot(h, d.d1, d.d2, uint32_t(entries.size()))];
    return e.path == path ? &e : nullptr;
  }
};

class AssetTable {
 public:
  AssetTable() = default;
  AssetTable(PhfMap<AssetFile> files, std::span<const CspHash> global_hashes,
             PhfMap<PageHashes> page_hashes)
      : files_(files), global_hashes_(global_hashes), page_hashes_(page_hashes) {}

  // The decompressed file, decompressed anew on every call; nothing when the path is not
  // in the table or its stream does not decompress.
  std::optional<std::vector<unsigned char>> get(std::string_view path) const;

  // Every file as stored (compressed), in slot order.
  std::span<const AssetFile> list() const { return files_.entries; }

  // The global hashes followed by the page's own ones.
  std::vector<CspHash> hashes_for_page(std::string_view page) const;

  const PhfMap<AssetFile>& files() const { return files_; }
  std::span<const CspHash> global_hashes() const { return global_hashes_; }
  const PhfMap<PageHashes>& page_hashes() const { return page_hashes_; }

 private:
  PhfMap<AssetFile> files_;
  std::span<const CspHash> global_hashes_;
  PhfMap<PageHashes> page_hashes_;
};

// Decompresses one complete Brotli stream; nothing when it is not one (trailing bytes
// included).
std::optional<std::vector<unsigned char>> brotli_decompress(std::span<const unsigned char> stream);

}  // namespace velmor::context
