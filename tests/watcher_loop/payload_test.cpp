/*
 * Checks, byte for byte, the JSON text of the watcher's change, delete and error payloads,
 * including key order and compact separators. It also checks the helpers that turn a seconds and
 * nanoseconds pair into seconds and that pick a path's last extension.
 */
#include <gtest/gtest.h>

#include "watcher/watcher_loop.hpp"

namespace velmor::watcher {
namespace {

TEST(Payload, KeysInFixedOrderAndCompact) {
  // The fields are listed in the same order as the keys expected in the output.
  LocalChangePayload change{"42", "levels/one.tscn", 3, 1741943702.5, std::string(64, 'a'), false, "modify"};
  EXPECT_EQ(to_json(change),
            "{\"game_id\":\"42\",\"path\":\"levels/one.tscn\",\"size\":3,\"mtime\":1741943702.5,"
            "\"content_hash\":\"" + std::string(64, 'a') + "\",\"is_binary\":false,\"kind\":\"modify\"}");
  EXPECT_EQ(to_json(LocalDeletePayload{"42", "a.gd"}), R"({"game_id":"42","path":"a.gd"})");
  EXPECT_EQ(to_json(WatcherErrorPayload{"42", "OS file watch limit reached."}),
            R"({"game_id":"42","message":"OS file watch limit reached."})");
}

TEST(Payload, MtimeIsAFloatEvenOnAWholeSecond) {
  LocalChangePayload change{"7", "a.gd", 0, 1741943702.0, "h", true, "create"};
  // Matching the trailing comma as well pins the value to exactly one decimal place, so output
  // such as 1741943702 or 1741943702.00 fails.
  EXPECT_NE(to_json(change).find("\"mtime\":1741943702.0,"), std::string::npos) << to_json(change);
}

TEST(Payload, MtimeSeconds) {
  EXPECT_DOUBLE_EQ(mtime_seconds(1741943702, 500000000), 1741943702.5);  // 2025-03-14 09:15:02.5 UTC
  EXPECT_DOUBLE_EQ(mtime_seconds(0, 0), 0.0);
  EXPECT_DOUBLE_EQ(mtime_seconds(-5, 250000000), 0.0);  // before 1970
}

TEST(Payload, LastExtension) {
  struct Case {
    const char* path;
    std::optional<std::string_view> ext;
  } cases[] = {
      {"icon.png.import", "import"}, {"a/b.import", "import"}, {".import", std::nullopt},
      {"dir/.import", std::nullopt}, {"dir.x/file", std::nullopt}, {"a.", ""},
      {"x/y.gd", "gd"},               {"Makefile", std::nullopt},
  };
  // A leading dot marks a hidden name with no extension, a trailing dot gives an empty one, and a
  // dot in a folder name never counts; the path is printed when a case fails.
  for (const Case& c : cases) EXPECT_EQ(last_extension(c.path), c.ext) << c.path;
}

}  // namespace
}  // namespace velmor::watcher
