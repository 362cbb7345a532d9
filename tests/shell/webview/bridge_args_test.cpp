// How the bridge reads the page's arguments: deep nesting is refused before anything
// walks it, and brackets inside strings do not count.
#include <gtest/gtest.h>

#include <string>

#include "shell/webview/bridge_args.hpp"

namespace velmor::shell {
namespace {

std::string nested(std::size_t depth, std::string_view inner = "") {
  return "{\"a\":" + std::string(depth - 1, '[') + std::string(inner) + std::string(depth - 1, ']') + "}";
}

TEST(BridgeArgs, NestingUpToTheBoundIsReadAndDeeperIsRefusedWithoutRecursion) {
  auto at_bound = parse_bridge_args(nested(kMaxArgsDepth));
  ASSERT_TRUE(at_bound) << at_bound.error();
  EXPECT_EQ(at_bound->dump().size(), nested(kMaxArgsDepth).size());

  // Far past what a recursive walk survives.
  for (std::size_t depth : {kMaxArgsDepth + 1, std::size_t(100000), std::size_t(1000000)}) {
    auto deep = parse_bridge_args(nested(depth));
    ASSERT_FALSE(deep) << depth;
    EXPECT_EQ(deep.error(), "the arguments are nested deeper than 512 levels");
  }
  // Unclosed brackets count too.
  EXPECT_FALSE(parse_bridge_args(std::string(100000, '[')));
}

TEST(BridgeArgs, BracketsInsideStringsAreText) {
  struct Case {
    std::string text;
    bool within;
  } cases[] = {
      {"{\"k\":\"" + std::string(100000, '[') + "\"}", true},
      {"{\"k\":\"\\\"" + std::string(1000, '{') + "\"}", true},      // an escaped quote does not end the string
      {"{\"k\":\"\\\\\"," + std::string(600, '[') + "}", false},    // an escaped backslash does
      {"{\"k\":\"\\\\\\\"[[[\",\"j\":[[1]]}", true},
      {"{\"k\":\"" + std::string(513, '['), true},                  // an unclosed string: only text follows
  };
  for (const Case& c : cases) EXPECT_EQ(nesting_within(c.text, kMaxArgsDepth), c.within) << c.text.substr(0, 20);

  auto value = parse_bridge_args(R"({"path":"a]]]}}}[[[{{{b","n":[1,{"m":[]}]})");
  ASSERT_TRUE(value);
  EXPECT_EQ((*value)["path"], "a]]]}}}[[[{{{b");
  // What does not parse is an empty object, as before.
  EXPECT_EQ(*parse_bridge_args("not json"), nlohmann::json::object());
}

}  // namespace
}  // namespace velmor::shell
