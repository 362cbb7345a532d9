#include "tools/asset_gen.hpp"

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <numeric>
#include <set>
#include <sstream>
#include <thread>

namespace velmor::tools {

namespace fs = std::filesystem;

Result<std::vector<SourceFile>> collect_files(const fs::path& root) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return err("not a folder: " + root.string());
  std::vector<SourceFile> out;
  fs::recursive_directory_iterator it(root, fs::directory_options::follow_directory_symlink, ec);
  if (ec) return err("cannot read " + root.string() + ": " + ec.message());
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return err("cannot read " + root.string() + ": " + ec.message());
    if (!it->is_regular_file(ec)) continue;
    std::string rel = fs::relative(it->path(), root, ec).generic_string();
    if (ec) return err("cannot place " + it->path().string() + ": " + ec.message());
    if (rel.find_first_of("?#\\") != std::string::npos)
      return err("file name cannot be a URL path: " + rel);
    std::ifstream in(it->path(), std::ios::binary);
    if (!in) return err("cannot open " + it->path().string());
    SourceFile f;
    f.path = "/" + rel;
    f.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return err("cannot read " + it->path().string());
    out.push_back(std::move(f));
  }
  std::sort(out.begin(), out.end(), [](const SourceFile& a, const SourceFile& b) { return a.path < b.path; });
  return out;
}

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool starts_with_ci(std::string_view s, size_t at, std::string_view word) {
  if (s.size() - at < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if (lower(s[at + i]) != word[i]) return false;
  return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool ends_tag_name(std::string_view s, size_t at) {
  return at >= s.size() || is_space(s[at]) || s[at] == '/' || s[at] == '>';
}

// The HTML parser turns CR LF and lone CR into LF before a script's text exists.
std::string normalise_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> out;
  size_t i = 0;
  while ((i = html.find('<', i)) != std::string_view::npos) {
    if (html.compare(i, 4, "<!--") == 0) {
      const size_t end = html.find("-->", i + 4);
      if (end == std::string_view::npos) break;
      i = end + 3;
      continue;
    }
    if (!starts_with_ci(html, i + 1, "script") || !ends_tag_name(html, i + 7)) {
      ++i;
      continue;
    }
    // Attributes up to the end of the start tag.
    size_t p = i + 7;
    bool has_src = false;
    while (p < html.size() && html[p] != '>') {
      if (is_space(html[p]) || html[p] == '/') {
        ++p;
        continue;
      }
      const size_t name_start = p;
      while (p < html.size() && !is_space(html[p]) && html[p] != '=' && html[p] != '>' && html[p] != '/') ++p;
      std::string name(html.substr(name_start, p - name_start));
      std::transform(name.begin(), name.end(), name.begin(), lower);
      if (name == "src") has_src = true;
      while (p < html.size() && is_space(html[p])) ++p;
      if (p < html.size() && html[p] == '=') {
        ++p;
        while (p < html.size() && is_space(html[p])) ++p;
        if (p < html.size() && (html[p] == '"' || html[p] == '\'')) {
          const size_t close = html.find(html[p], p + 1);
          p = close == std::string_view::npos ? html.size() : close + 1;
        } else {
          while (p < html.size() && !is_space(html[p]) && html[p] != '>') ++p;
        }
      }
    }
    if (p >= html.size()) break;
    const size_t body = p + 1;
    size_t end = body;
    while ((end = html.find('<', end)) != std::string_view::npos) {
      if (html.compare(end, 2, "</") == 0 && starts_with_ci(html, end + 2, "script") && ends_tag_name(html, end + 8))
        break;
      ++end;
    }
    if (end == std::string_view::npos) break;
    if (!has_src) out.push_back(normalise_newlines(html.substr(body, end - body)));
    i = end + 8;
  }
  return out;
}

std::string csp_sha256(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<const char*>(b64), size_t(n)) + "'";
}

namespace {
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
std::string_view as_text(const std::vector<unsigned char>& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
}  // namespace

ScriptHashes collect_script_hashes(const std::vector<SourceFile>& files) {
  ScriptHashes out;
  std::set<std::string> seen_global;
  for (const SourceFile& f : files) {
    if (ends_with(f.path, ".js") || ends_with(f.path, ".mjs")) {
      std::string h = csp_sha256(as_text(f.bytes));
      if (seen_global.insert(h).second) out.global.push_back(std::move(h));
    }
  }
  for (const SourceFile& f : files) {
    if (!ends_with(f.path, ".html")) continue;
    std::vector<std::string> own;
    for (const std::string& script : inline_scripts(as_text(f.bytes))) {
      std::string h = csp_sha256(script);
      if (std::find(own.begin(), own.end(), h) == own.end()) own.push_back(std::move(h));
    }
    if (!own.empty()) out.pages.emplace_back(f.path, std::move(own));
  }
  return out;
}

Result<PhfLayout> layout_phf(const std::vector<std::string_view>& keys, uint64_t key) {
  PhfLayout out;
  out.key = key;
  if (keys.empty()) return out;
  const uint32_t n = uint32_t(keys.size());
  // Five keys per bucket on average keeps the search short and the pairs few.
  const uint32_t buckets_n = (n + 4) / 5;
  std::vector<context::PathHash> hashes;
  hashes.reserve(n);
  for (std::string_view k : keys) hashes.push_back(context::hash_path(key, k));

  std::vector<std::vector<uint32_t>> buckets(buckets_n);
  for (uint32_t i = 0; i < n; ++i) buckets[hashes[i].g % buckets_n].push_back(i);
  std::vector<uint32_t> order(buckets_n);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return buckets[a].size() > buckets[b].size(); });

  out.displacements.assign(buckets_n, {0, 0});
  constexpr uint32_t kFree = UINT32_MAX;
  out.slots.assign(n, kFree);
  // Marks of the slots tried for the current bucket, by generation, to catch two keys
  // of one bucket landing on one slot.
  std::vector<uint64_t> tried(n, 0);
  uint64_t generation = 0;
  std::vector<uint32_t> placed;
  for (uint32_t b : order) {
    const auto& members = buckets[b];
    if (members.empty()) continue;
    bool done = false;
    for (uint32_t d1 = 0; d1 < n && !done; ++d1) {
      for (uint32_t d2 = 0; d2 < n && !done; ++d2) {
        ++generation;
        placed.clear();
        bool fits = true;
        for (uint32_t m : members) {
          const uint32_t s = context::phf_slot(hashes[m], d1, d2, n);
          if (out.slots[s] != kFree || tried[s] == generation) {
            fits = false;
            break;
          }
          tried[s] = generation;
          placed.push_back(s);
        }
        if (!fits) continue;
        for (size_t j = 0; j < members.size(); ++j) out.slots[placed[j]] = members[j];
        out.displacements[b] = {d1, d2};
        done = true;
      }
    }
    if (!done) return err("no displacement fits");
  }
  return out;
}

std::vector<unsigned char> brotli_compress(std::span<const unsigned char> bytes, int quality) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16);
  size_t size = out.size();
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(), bytes.data(),
                             &size, out.data()))
    return {};
  out.resize(size);
  return out;
}

namespace {

// Bytes as a string literal body: printable ASCII as it stands, the rest as three-digit
// octal escapes (an octal escape never swallows a following digit past three).
void append_literal(std::string& out, std::span<const unsigned char> bytes, size_t& column) {
  static const char* kOct = "01234567";
  for (unsigned char c : bytes) {
    if (column >= 100) {
      out += "\"\n\"";
      column = 0;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out += char(c);
      column += 1;
    } else {
      out += '\\';
      out += kOct[(c >> 6) & 7];
      out += kOct[(c >> 3) & 7];
      out += kOct[c & 7];
      column += 4;
    }
  }
}

void append_string(std::string& out, std::string_view s) {
  size_t col = 0;
  out += '"';
  append_literal(out, {reinterpret_cast<const unsigned char*>(s.data()), s.size()}, col);
  out += '"';
}

void append_displacements(std::string& out, const char* name, const std::vector<context::Displacement>& d) {
  if (d.empty()) return;
  out += "constexpr Displacement " + std::string(name) + "[] = {";
  for (size_t i = 0; i < d.size(); ++i) {
    if (i % 8 == 0) out += "\n    ";
    out += "{" + std::to_string(d[i].d1) + "u, " + std::to_string(d[i].d2) + "u}, ";
  }
  out += "\n};\n";
}

void append_hashes(std::string& out, const std::string& name, const std::vector<std::string>& hashes) {
  out += "constexpr CspHash " + name + "[] = {\n";
  for (const std::string& h : hashes) {
    out += "    {CspDirective::Script, ";
    append_string(out, h);
    out += "},\n";
  }
  out += "};\n";
}

}  // namespace

Result<std::string> generate_table_source(const std::vector<SourceFile>& files, const GenOptions& options) {
  // Compress on a few threads: quality 11 is slow on large media files.
  std::vector<std::vector<unsigned char>> compressed(files.size());
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  const unsigned workers = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
  std::vector<std::thread> pool;
  for (unsigned w = 0; w < workers; ++w)
    pool.emplace_back([&] {
      for (size_t i; (i = next++) < files.size();) {
        compressed[i] = brotli_compress(files[i].bytes, options.quality);
        if (compressed[i].empty()) failed = true;
      }
    });
  for (auto& t : pool) t.join();
  if (failed) return err("brotli compression failed");

  const ScriptHashes hashes = collect_script_hashes(files);
  std::vector<std::string_view> file_keys, page_keys;
  for (const SourceFile& f : files) file_keys.push_back(f.path);
  for (const auto& [page, _] : hashes.pages) page_keys.push_back(page);

  // One key for both maps; the first that lays both out wins, so builds are reproducible.
  std::optional<PhfLayout> file_layout, page_layout;
  for (uint64_t key = 0x76656c6d6f72ULL; key < 0x76656c6d6f72ULL + 1000; ++key) {
    auto fl = layout_phf(file_keys, key);
    if (!fl) continue;
    auto pl = layout_phf(page_keys, key);
    if (!pl) continue;
    file_layout = std::move(*fl);
    page_layout = std::move(*pl);
    break;
  }
  if (!file_layout) return err("no hash key lays the table out");

  std::string out;
  out.reserve(files.size() * 128 + 4096);
  out +=
      "// Generated by gen_assets from the web client folder; do not edit.\n"
      "#include \"context/asset_table.hpp\"\n\n"
      "namespace {\n"
      "using namespace velmor::context;\n\n";

  std::vector<size_t> offsets(files.size());
  if (!files.empty()) {
    out += "constexpr unsigned char kBlob[] =\n\"";
    size_t col = 0, offset = 0;
    for (uint32_t idx : file_layout->slots) {
      offsets[idx] = offset;
      append_literal(out, compressed[idx], col);
      offset += compressed[idx].size();
    }
    out += "\";\n\n";
    out += "constexpr AssetFile kFiles[] = {\n";
    for (uint32_t idx : file_layout->slots) {
      out += "    {";
      append_string(out, files[idx].path);
      out += ", {kBlob + " + std::to_string(offsets[idx]) + ", " + std::to_string(compressed[idx].size()) + "}},\n";
    }
    out += "};\n";
    append_displacements(out, "kFileDisplacements", file_layout->displacements);
  }
  if (!hashes.global.empty()) append_hashes(out, "kGlobalHashes", hashes.global);
  if (!hashes.pages.empty()) {
    for (size_t i = 0; i < hashes.pages.size(); ++i) append_hashes(out, "kPage" + std::to_string(i), hashes.pages[i].second);
    out += "constexpr PageHashes kPages[] = {\n";
    for (uint32_t idx : page_layout->slots) {
      out += "    {";
      append_string(out, hashes.pages[idx].first);
      out += ", kPage" + std::to_string(idx) + "},\n";
    }
    out += "};\n";
    append_displacements(out, "kPageDisplacements", page_layout->displacements);
  }
  out += "\n}  // namespace\n\nnamespace velmor::context {\n\n";
  out += "AssetTable " + options.function_name + "() {\n";
  const std::string key = std::to_string(file_layout->key) + "ULL";
  out += "  return AssetTable(\n";
  out += files.empty() ? "      PhfMap<AssetFile>{" + key + ", {}, {}},\n"
                       : "      PhfMap<AssetFile>{" + key + ", kFileDisplacements, kFiles},\n";
  out += hashes.global.empty() ? "      std::span<const CspHash>{},\n" : "      kGlobalHashes,\n";
  out += hashes.pages.empty() ? "      PhfMap<PageHashes>{" + key + ", {}, {}});\n"
                              : "      PhfMap<PageHashes>{" + key + ", kPageDisplacements, kPages});\n";
  out += "}\n\n}  // namespace velmor::context\n";
  return out;
}

}  // namespace velmor::tools
