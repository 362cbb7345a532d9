// The URL parser over 100 MiB of input of each shape, beside Node's `URL` on the
// same inputs when `node` is installed; each shape also at an eighth of the size,
// so that a time growing faster than the input shows.
//   url_bench <folder> [MiB]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_util.hpp"
#include "url/url.hpp"

namespace fs = std::filesystem;
using namespace velmor;

namespace {

struct Shape {
  const char* name;
  bool lines;  // many URLs, one a line; else one URL of the whole size
  std::function<std::string(std::size_t)> make;
};

std::string repeat_to(std::string head, const std::string& unit, std::size_t size,
                      const std::string& tail = "") {
  while (head.size() + tail.size() < size) head += unit;
  return head + tail;
}

// Everyday URLs, a tenth of them refused.
std::string many_urls(std::size_t size) {
  static const char* kForms[] = {
      "https://example.com/games/%u/scenes/level_%u.tscn?rev=%u#node",
      "HTTP://User:Secret@Sub.Example.ORG:8080/a/./b/../c/%u?x=%u&y=%u",
      "wss://sync.example.net/v1/projects/%u/socket?token=abc%udef%u",
      "http://[2001:db8::%x]:%u/p?%u",
      "http://192.168.%u.%u/index.html?%u",
      "file:///home/user/Velmor%%20Games/project_%u/%u/%u.png",
      "mailto:user%u@example.com?subject=Bug%%20%u&body=%u",
      "https://b\xC3\xBC" "cher%u.example/%u?%u",
      "http://exa mple%u.com/%u/%u",
      "https://example.com:%u99999/%u",
  };
  std::string out;
  out.reserve(size + 256);
  char buf[256];
  for (unsigned i = 0; out.size() < size; ++i) {
    std::snprintf(buf, sizeof buf, kForms[i % std::size(kForms)], i % 251, i % 241, i);
    out += buf;
    out += '\n';
  }
  return out;
}

const Shape kShapes[] = {
    {"everyday URLs, one a line", true, many_urls},
    {"long path", false, [](std::size_t n) { return repeat_to("https://example.com/", "segment/", n); }},
    {"long query", false, [](std::size_t n) { return repeat_to("https://example.com/?", "key=v%20a&", n); }},
    {"dot segments", false, [](std::size_t n) { return repeat_to("http://a/", "b/../c/./", n); }},
    {"non-ASCII path", false, [](std::size_t n) { return repeat_to("http://a/", "\xC3\xA9\xE2\x82\xAC", n); }},
    {"opaque path", false, [](std::size_t n) { return repeat_to("mailto:", "a", n); }},
    {"long host, refused at its end", false, [](std::size_t n) { return repeat_to("http://", "aB", n, "^/"); }},
    {"at signs", false, [](std::size_t n) { return repeat_to("http://", "u:p@", n, "h/"); }},
    {"no scheme, refused", false, [](std::size_t n) { return repeat_to("", "abc", n, "/"); }},
};

std::vector<std::string_view> split_lines(const std::string& s) {
  std::vector<std::string_view> out;
  std::size_t b = 0;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (s[i] == '\n') {
      out.emplace_back(s.data() + b, i - b);
      b = i + 1;
    }
  return out;
}

// Best of `rounds` seconds; `refused` counts the refused inputs of one round.
double time_ours(const Shape& shape, const std::string& input, int rounds, std::size_t& refused) {
  std::vector<std::string_view> inputs = shape.lines ? split_lines(input) : std::vector<std::string_view>{input};
  double best = 1e9;
  for (int r = 0; r < rounds; ++r) {
    refused = 0;
    std::size_t sink = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (auto in : inputs) {
      auto u = url::parse(in);
      if (u) sink += u->path().size();
      else ++refused;
    }
    best = std::min(best, bench::seconds_since(t0));
    if (sink == 1) std::fputs("", stdout);
  }
  return best;
}

const char kNodeScript[] = R"(
const fs = require('fs');
const text = fs.readFileSync(process.argv[2], 'utf8');
const inputs = process.argv[3] === 'lines' ? text.split('\n').slice(0, -1) : [text];
let best = Infinity;
for (let r = 0; r < 3; r++) {
  const t0 = process.hrtime.bigint();
  let n = 0;
  for (const s of inputs) { try { n += new URL(s).pathname.length > 0; } catch (e) {} }
  best = Math.min(best, Number(process.hrtime.bigint() - t0) / 1e9);
}
console.log(best);
)";

bool have_node() { return std::system("command -v node >/dev/null 2>&1") == 0; }

// Seconds of Node's parse loop alone, or a negative value when it could not run.
double time_node(const fs::path& script, const fs::path& input, bool lines) {
  std::string cmd = "node --max-old-space-size=4096 '" + script.string() + "' '" + input.string() + "' " +
                    (lines ? "lines" : "one") + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[64] = {};
  bool got = std::fgets(buf, sizeof buf, p) != nullptr;
  int rc = pclose(p);
  return got && rc == 0 ? std::atof(buf) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <folder> [MiB]\n", argv[0]);
    return 2;
  }
  const fs::path folder = argv[1];
  const std::size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100;
  const std::size_t size = mib << 20;
  const bool node = have_node();
  const fs::path script = folder / "url-bench.js";
  if (node) std::ofstream(script) << kNodeScript;
  else std::printf("node is not installed: no baseline\n");

  int status = 0;
  for (const auto& shape : kShapes) {
    std::size_t refused = 0;
    const std::string small = shape.make(size / 8);
    const double t_small = time_ours(shape, small, 3, refused);
    const std::string input = shape.make(size);
    const double t = time_ours(shape, input, 3, refused);
    const double mbs = static_cast<double>(input.size()) / 1e6 / t;
    // 8 when linear; a busy machine and the caches give some more, a quadratic
    // parser 64.
    const double growth = t / t_small;
    const bool linear = growth < 24;
    status |= linear ? 0 : 1;
    std::printf("%-32s %zu MiB: %7.1f MB/s (%zu refused)  x8 input: x%.1f time%s", shape.name, mib, mbs,
                refused, growth, linear ? "" : " NOT LINEAR");
    if (node) {
      const fs::path file = folder / "url-bench.in";
      std::ofstream(file, std::ios::binary) << input;
      const double tn = time_node(script, file, shape.lines);
      if (tn > 0)
        std::printf("   node URL: %7.1f MB/s", static_cast<double>(input.size()) / 1e6 / tn);
      else
        std::printf("   node URL: did not run");
      fs::remove(file);
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  if (node) fs::remove(script);
  return status;
}
