// Tests for looking a variable's value and origin up together.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "store/variable_store.h"
#include "tests/support/process_state.h"

namespace {

// "[value] origin", or "(none) origin" when the variable does not exist.
std::string describe(VariableLookup lookup) {
  std::string out = lookup.value == nullptr ? "(none)" : std::string("[") + lookup.value + "]";
  return out + (lookup.origin == VariableOrigin::Site ? " site" : " outside");
}

// The same, from getVariable and variableOrigin called on their own.
std::string describeSeparately(std::string_view name) {
  return describe({.value = getVariable(name), .origin = variableOrigin(name)});
}

class LookUpVariable : public ProcessStateTest {};

}  // namespace

TEST_F(LookUpVariable, YieldsWhatGetVariableAndVariableOriginYield) {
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
    EXPECT_EQ(describe(lookUpVariable(c.name)), c.expected);
    EXPECT_EQ(describeSeparately(c.name), c.expected);
  }
}

// Spellings added behind the store's back are all found; the oldest entry's value counts.
TEST_F(LookUpVariable, FindsEntriesAddedOutsideTheStore) {
  setVariable("QLOOK_X", "first", VariableOrigin::Site);
  ::setenv("qlook_x", "second", 1);
  EXPECT_EQ(describe(lookUpVariable("Qlook_X")), "[first] site");
  EXPECT_EQ(describeSeparately("qlook_x"), "[first] site");
  ::unsetenv("QLOOK_X");
  // The origin belongs to the name, which the site assigned last.
  EXPECT_EQ(describe(lookUpVariable("QLOOK_X")), "[second] site");
  EXPECT_EQ(describeSeparately("qlook_x"), "[second] site");
}
