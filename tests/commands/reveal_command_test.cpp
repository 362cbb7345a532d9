/*
 * Tests reveal_local_folder through the fixture's launcher, which records each call as a kind and
 * a path, or fails with a set message. Without a path, or with a null or empty one, the mirror
 * folder itself is opened. Any other path is revealed as the entry inside the mirror, even if it
 * does not exist.
 */
#include <filesystem>

#include "command_fixture.hpp"

namespace velmor::commands::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class RevealTest : public CommandTest {
 protected:
  // Creates the mirror with a scenes folder and links it as game 1.
  void SetUp() override {
    fs::create_directories(mirror() / "scenes");
    ASSERT_TRUE(store().upsert_link("1", "Game", mirror()).ok());
  }
  fs::path mirror() const { return dir_ / "Game"; }
};

TEST_F(RevealTest, OpensTheFolderOrSelectsTheEntry) {
  struct Case {
    json args;
    const char* what;
    fs::path shown;
  };
  const Case cases[] = {
      {{{"gameId", "1"}}, "open", mirror()},
      {{{"gameId", "1"}, {"path", nullptr}}, "open", mirror()},
      {{{"gameId", "1"}, {"path", ""}}, "open", mirror()},
      {{{"gameId", "1"}, {"path", "scenes"}}, "reveal", mirror() / "scenes"},
      {{{"gameId", "1"}, {"path", "scenes/missing.tscn"}}, "reveal", mirror() / "scenes" / "missing.tscn"},
  };
  for (const auto& c : cases) {
    launcher_->calls.clear();
    EXPECT_TRUE(value("reveal_local_folder", c.args).is_null()) << c.args.dump();
    ASSERT_EQ(launcher_->calls.size(), 1u) << c.args.dump();
    EXPECT_EQ(launcher_->calls[0].first, c.what) << c.args.dump();
    EXPECT_EQ(launcher_->calls[0].second, c.shown) << c.args.dump();
  }
}

TEST_F(RevealTest, RefusalsStartNothing) {
  EXPECT_EQ(error("reveal_local_folder", {{"gameId", "9"}}), "Game 9 is not linked");
  EXPECT_EQ(error("reveal_local_folder", {{"gameId", "1"}, {"path", "../x"}}), "traversal rejected");
  // A single dot counts as an empty path rather than naming the mirror folder.
  EXPECT_EQ(error("reveal_local_folder", {{"gameId", "1"}, {"path", "."}}), "empty path");
  fs::remove_all(mirror());
  // The folder is looked at before the path.
  EXPECT_EQ(error("reveal_local_folder", {{"gameId", "1"}, {"path", "../x"}}),
            "The mirror folder no longer exists at " + mirror().string());
  EXPECT_TRUE(launcher_->calls.empty());
}

TEST_F(RevealTest, AViewerThatCannotStart) {
  // The launcher's failure text comes back behind a fixed prefix.
  launcher_->fail_with = "No such file or directory (os error 2)";
  EXPECT_EQ(error("reveal_local_folder", {{"gameId", "1"}}),
            "Failed to open folder: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace velmor::commands::testing
