// Tests for the directive vocabulary.
#include "template/vocabulary.h"

#include <gtest/gtest.h>

// Looks up directive words and active tag names in mixed letter case and expects whole-name
// matches only, so a trailing space or extra letter finds nothing.
TEST(Vocabulary, DirectivesAreFoundInAnyLetterCase) {
  struct Case {
    const char* type;
    const char* found;  // the row's word, or "" for none
  };
  const Case cases[] = {
      {"DISPLAY", "DISPLAY"},
      {"display", "DISPLAY"},
      {"Include", "INCLUDE"},
      {"aDd", "ADD"},
      {" ", ""},
      {"DISPLAYS", ""},
      {"ADD ", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const DirectiveRow* row = findDirective(c.type);
    // A null row becomes the empty string, and the std::string makes this compare text rather than
    // pointers.
    EXPECT_EQ(row == nullptr ? "" : std::string(row->word), c.found);
  }
  EXPECT_EQ(findDirective("add")->type, DirectiveType::Add);
  EXPECT_TRUE(findDirective("add")->readsValue);
  EXPECT_FALSE(findDirective("include")->setsChanged);
  EXPECT_EQ(directiveWordList(), "DISPLAY, INCLUDE or ADD");
}

TEST(Vocabulary, ActiveTagNames) {
  EXPECT_TRUE(isActiveTagName("special"));
  EXPECT_TRUE(isActiveTagName("Script"));
  // The slash counts as part of the name, so an end tag is not active.
  EXPECT_FALSE(isActiveTagName("/SCRIPT"));
  EXPECT_FALSE(isActiveTagName("SCRIPTS"));
  EXPECT_FALSE(isActiveTagName("!SPECIAL"));
}
