/*
 * Checks that the rule documents built into the program match the JSON files in the rules source
 * directory byte for byte.
 */
#include <gtest/gtest.h>

#include "mirror/rules.hpp"
#include "support/temp_dir.hpp"

namespace velmor::mirror {
namespace {

TEST(EmbeddedRules, DocumentsAreByteExact) {
  const std::string dir = VELMOR_RULES_SOURCE_DIR;
  EXPECT_EQ(godot_rules_text(), velmor::testing::read_file(dir + "/sync_rules.json"));
  EXPECT_EQ(web_rules_text(), velmor::testing::read_file(dir + "/sync_rules.web.json"));
}

}  // namespace
}  // namespace velmor::mirror
