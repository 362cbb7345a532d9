// JSONTestSuite: every y_ file accepted, every n_ file refused, i_ files either way but
// without a crash. Run with the fast string path on every literal and on long ones only.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "json/reader.hpp"

namespace velmor::json {
namespace {

namespace fs = std::filesystem;

// y_ files our stricter reading refuses on purpose.
const std::map<std::string, std::string> kExpectedRefusals = {
    {"y_object_duplicated_key.json", "duplicate keys are refused"},
    {"y_object_duplicated_key_and_value.json", "duplicate keys are refused"},
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<fs::path> suite_files() {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(VELMOR_JSONTESTSUITE_DIR))
    if (e.path().extension() == ".json") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

class Conformance : public ::testing::TestWithParam<std::size_t> {};

TEST_P(Conformance, EveryFileHasItsOutcome) {
  const auto files = suite_files();
  ASSERT_GT(files.size(), 300u) << "test data missing at " << VELMOR_JSONTESTSUITE_DIR;
  ReadOptions opt;
  opt.fast_string_min = GetParam();
  std::size_t refused_as_listed = 0;
  for (const auto& f : files) {
    const std::string name = f.filename().string();
    const std::string text = slurp(f);
    auto r = read(text, opt);
    if (name.rfind("y_", 0) == 0) {
      if (kExpectedRefusals.count(name)) {
        EXPECT_FALSE(r.ok()) << name << ": listed as refused (" << kExpectedRefusals.at(name) << ")";
        refused_as_listed += !r.ok();
      } else {
        EXPECT_TRUE(r.ok()) << name << ": " << (r.ok() ? "" : r.error());
      }
    } else if (name.rfind("n_", 0) == 0) {
      EXPECT_FALSE(r.ok()) << name << " was accepted";
    }
    if (!r.ok()) {
      EXPECT_NE(r.error().find(" at line "), std::string::npos) << name << ": " << r.error();
    }
  }
  EXPECT_EQ(refused_as_listed, kExpectedRefusals.size());
}

// 0: every string literal through the fast path; 64: the default.
INSTANTIATE_TEST_SUITE_P(StringPaths, Conformance, ::testing::Values(0, 64, SIZE_MAX));

}  // namespace
}  // namespace velmor::json
