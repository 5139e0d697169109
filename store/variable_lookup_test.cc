// Tests for looking a variable's value and origin up together.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "store/variable_store.h"

namespace {

// "[value] origin", or "(none) origin" when the variable does not exist.
std::string describe(VariableLookup lookup) {
  std::string out = lookup.value == nullptr ? "(none)" : std::string("[") + lookup.value + "]";
  return out + (lookup.origin == VariableOrigin::Site ? " site" : " outside");
}

}  // namespace

TEST(VariableLookup, YieldsWhatGetVariableAndVariableOriginYield) {
  ::setenv("QLOOK_INHERITED", "from outside", 1);
  ::setenv("QLOOK_EMPTY", "", 1);
  setVariable("QLook_Site", "a <b>", VariableOrigin::Site);
  setVariable("QLOOK_PARAM", "p", VariableOrigin::Outside);
  setVariable("QLOOK_GONE", "x", VariableOrigin::Site);
  setVariable("qlook_gone", "");
  setVariable("QLOOK_AGAIN", "site", VariableOrigin::Site);
  setVariable("qlook_again", "outside", VariableOrigin::Outside);
  struct Case {
    std::string name;
    std::string expected;
  };
  const Case cases[] = {
      {"QLOOK_INHERITED", "[from outside] outside"},
      {"qlook_inherited", "[from outside] outside"},
      {"QLOOK_EMPTY", "[] outside"},
      {"QLOOK_SITE", "[a <b>] site"},
      {"qlook_site", "[a <b>] site"},
      {"QLOOK_PARAM", "[p] outside"},
      {"QLOOK_GONE", "(none) outside"},
      {"QLOOK_AGAIN", "[outside] outside"},
      {"QLOOK_MISSING", "(none) outside"},
      {"QLOOK_SITE=", "(none) outside"},
      {std::string("QLOOK_SITE\0", 11), "(none) outside"},
      {"", "(none) outside"},
      {"QLOOK_SIT", "(none) outside"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.name));
    const VariableLookup lookup = lookUpVariable(c.name);
    EXPECT_EQ(describe(lookup), c.expected);
    EXPECT_EQ(lookup.value, getVariable(c.name));
    EXPECT_EQ(lookup.origin, variableOrigin(c.name));
  }
}

// Spellings added behind the store's back are all found; the oldest entry's value counts.
TEST(VariableLookup, FindsEntriesAddedOutsideTheStore) {
  setVariable("QLOOK_X", "first", VariableOrigin::Site);
  ::setenv("qlook_x", "second", 1);
  EXPECT_EQ(describe(lookUpVariable("Qlook_X")), "[first] site");
  EXPECT_EQ(lookUpVariable("QLOOK_X").value, getVariable("qlook_x"));
  ::unsetenv("QLOOK_X");
  const VariableLookup left = lookUpVariable("QLOOK_X");
  ASSERT_NE(left.value, nullptr);
  EXPECT_EQ(std::string(left.value), "second");
  EXPECT_EQ(left.origin, variableOrigin("qlook_x"));
}
