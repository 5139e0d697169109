// Tests for reading segment names and attribute texts out of their document.
#include "template/segment.h"

#include <gtest/gtest.h>

#include <string>

TEST(Segment, NamesAndValuesResolveAgainstTheDocument) {
  const DocumentBuffer document = makeDocument("<x a=bc>");
  struct Case {
    std::int32_t offset;
    std::int32_t length;
    std::string expected;  // "(empty)" for an empty text
  };
  const Case cases[] = {
      {1, 1, "x"},        {3, 1, "a"}, {5, 2, "bc"}, {0, 8, "<x a=bc>"}, {kSpaceTextOffset, 1, " "},
      {7, 2, "(empty)"},   // runs past the end
      {8, 1, "(empty)"},   // starts at the end
      {-3, 1, "(empty)"},  // below the start
      {2, 0, "(empty)"},
  };
  const auto shown = [](std::string_view text) {
    return text.empty() ? std::string("(empty)") : std::string(text);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << " " << c.length);
    // The row's range as the name, then as the value, with "x" (1-1) in the other place.
    const Attribute asName{c.offset, c.length, 1, 1};
    const Attribute asValue{1, 1, c.offset, c.length};
    EXPECT_EQ(shown(attributeName(document, asName)), c.expected);
    EXPECT_EQ(shown(attributeValue(document, asName)), "x");
    EXPECT_EQ(shown(attributeValue(document, asValue)), c.expected);
    EXPECT_EQ(shown(attributeName(document, asValue)), "x");
    Segment segment;
    segment.nameOffset = c.offset;
    segment.nameLength = static_cast<std::uint32_t>(c.length);
    segment.hasName = true;
    EXPECT_EQ(shown(segmentName(document, segment)), c.expected);
    segment.hasName = false;
    EXPECT_EQ(segmentName(document, segment), "");
  }
  EXPECT_EQ(attributeValue(makeDocument(""), Attribute{}), " ");
}

// A Script whose region names no language takes the list's default language; segmentName alone
// cannot know it.
TEST(Segment, DefaultLanguageComesFromTheList) {
  const DocumentBuffer document = makeDocument("abc");
  SegmentList list;
  list.defaultLanguage = "Lua";
  Segment script;
  script.kind = SegmentKind::Script;
  script.nameOffset = kDefaultLanguageOffset;
  script.hasName = true;
  EXPECT_EQ(scriptLanguage(document, list, script), "Lua");
  EXPECT_EQ(segmentName(document, script), "");
  script.nameOffset = 1;
  script.nameLength = 2;
  EXPECT_EQ(scriptLanguage(document, list, script), "bc");
  script.hasName = false;
  EXPECT_EQ(scriptLanguage(document, list, script), "");
}
