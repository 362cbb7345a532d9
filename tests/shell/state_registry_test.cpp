/*
 * Tests StateRegistry, which keeps one shared value per type: the first manage call wins and later
 * lookups are by type. type_path gives the fully qualified name, which a Panic names when a state
 * is missing or when the Builder manages a type twice.
 */
#include "shell/state_registry.hpp"

#include <gtest/gtest.h>

#include "shell/application.hpp"

namespace velmor::probe {
struct Record {
  int value = 0;
};
}  // namespace velmor::probe

namespace velmor::shell {
namespace {

struct Other {};

TEST(StateRegistry, TypePathIsTheQualifiedName) {
  EXPECT_EQ(type_path<velmor::probe::Record>(), "velmor::probe::Record");
}

TEST(StateRegistry, FirstValueWinsAndIsFoundByType) {
  StateRegistry r;
  auto first = std::make_shared<probe::Record>(probe::Record{1});
  EXPECT_TRUE(r.manage(first));
  // A second value for the same type is answered with false and the first value stays. Only the
  // Builder turns this into a Panic.
  EXPECT_FALSE(r.manage(std::make_shared<probe::Record>(probe::Record{2})));
  EXPECT_EQ(r.state<probe::Record>(), first);
  EXPECT_EQ(r.state<probe::Record>()->value, 1);
  // try_state returns null for an absent type, where state throws.
  EXPECT_EQ(r.try_state<Other>(), nullptr);
}

TEST(StateRegistry, AMissingStatePanicsNamingItsType) {
  StateRegistry r;
  try {
    (void)r.state<probe::Record>();
    FAIL();
  } catch (const Panic& p) {
    EXPECT_NE(std::string(p.what()).find("velmor::probe::Record"), std::string::npos) << p.what();
  }
}

TEST(StateRegistry, ASecondManageOnTheBuilderIsFatalAndNamesTheType) {
  Builder b;
  b.manage(std::make_shared<probe::Record>());
  try {
    b.manage(std::make_shared<probe::Record>());
    FAIL();
  } catch (const Panic& p) {
    EXPECT_NE(std::string(p.what()).find("velmor::probe::Record"), std::string::npos) << p.what();
  }
}

}  // namespace
}  // namespace velmor::shell
