/*
 * Decompresses embedded assets on demand and gathers the policy hashes for a page. Both read only
 * the constant tables the AssetTable refers to, so neither keeps any state between calls.
 */
#include "context/asset_table.hpp"

#include <brotli/decode.h>

#include <memory>

namespace velmor::context {

std::optional<std::vector<unsigned char>> brotli_decompress(std::span<const unsigned char> stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> dec(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!dec) return std::nullopt;

  std::vector<unsigned char> out;
  // Text compresses about four to one; start there and double.
  out.resize(stream.size() * 4 < 4096 ? 4096 : stream.size() * 4);
  size_t avail_in = stream.size();
  const uint8_t* next_in = stream.data();
  size_t produced = 0;
  for (;;) {
    size_t avail_out = out.size() - produced;
    // Recomputed on every pass because the resize below may move the buffer; the decoder keeps its
    // own place in the input between calls.
    uint8_t* next_out = out.data() + produced;
    const BrotliDecoderResult r =
        BrotliDecoderDecompressStream(dec.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    produced = out.size() - avail_out;
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      // Input left over after the final block means trailing bytes, which this function rejects.
      if (avail_in != 0) return std::nullopt;
      out.resize(produced);
      return out;
    }
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      out.resize(out.size() * 2);
      continue;
    }
    // An error, or a stream that ends before its last block.
    return std::nullopt;
  }
}

std::optional<std::vector<unsigned char>> AssetTable::get(std::string_view path) const {
  const AssetFile* f = files_.find(path);
  if (f == nullptr) return std::nullopt;
  return brotli_decompress(f->data);
}

std::vector<CspHash> AssetTable::hashes_for_page(std::string_view page) const {
  std::vector<CspHash> out(global_hashes_.begin(), global_hashes_.end());
  if (const PageHashes* own = page_hashes_.find(page)) out.insert(out.end(), own->hashes.begin(), own->hashes.end());
  return out;
}

}  // namespace velmor::context
