// Tests for the tag parser and the attribute lookups.
#include "template/tag_parser.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "common/text.h"

namespace {

// A list holding the placeholder and one Tag segment over the whole document.
SegmentList oneTagList(const DocumentBuffer& document) {
  SegmentList list;
  appendSegment(list, 0, 0, SegmentKind::Suppressed);
  appendSegment(list, 0, document.length - 1, SegmentKind::Tag);
  return list;
}

// "name NAME=[value] ...", with "(none)" for a missing name and attribute names shown upper-cased,
// the form in which they count.
std::string describeTag(const DocumentBuffer& document, const SegmentList& list,
                        const Segment& segment) {
  const std::string_view tagName = segmentName(document, segment);
  std::string out = segment.hasName ? std::string(tagName) : "(none)";
  if (segment.hasName && tagName.empty()) out = "(empty)";
  for (const Attribute& attribute : attributesOf(list, segment)) {
    std::string name(attributeName(document, attribute));
    upcaseInPlace(name);
    out += " " + name + "=[" + std::string(attributeValue(document, attribute)) + "]";
  }
  return out;
}

std::string parse(std::string_view text, TagParseMode mode = TagParseMode::Whole) {
  const DocumentBuffer document = makeDocument(text);
  SegmentList list = oneTagList(document);
  Segment* segment = &list.segments[1];
  if (parseTag(&document, list, segment, mode) != segment) return "wrong result";
  return describeTag(document, list, *segment);
}

}  // namespace

TEST(TagParser, DocumentedCases) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"<>", "(none)"},
      {"< >", "(none)"},
      {"< x>", "x"},
      {"<x >", "x"},
      {"<x a>", "x A=[ ]"},
      {"<x a=b>", "x A=[b]"},
      {"<x a = b>", "x A=[b]"},
      {"<x a=\"b c\">", "x A=[b c]"},
      {"<x a=\"\">", "x"},
      {"<x a=\"\" a=2>", "x A=[2]"},
      {"<x a=>", "x A=[ ]"},
      {"<x a= >", "x A=[ ]"},
      {"<x a b>", "x A=[ ] B=[ ]"},
      {"<x a b=c>", "x A=[ ] B=[c]"},
      {"<x a b c>", "x A=[ ] B=[ ] C=[ ]"},
      {"<x a=\"b\\\"c\">", "x A=[b\\\"c]"},
      {"<x a=b\"c\">", "x A=[b\"c\"]"},
      {"<x a=\"b\"c=d>", "x A=[b] C=[d]"},
      {"<x a=b=c>", "x A=[b=c]"},
      {"<x =b>", "x =B=[ ]"},
      {"<x a=b =c>", "x A=[b] =C=[ ]"},
      {"<x a='b c'>", "x A=['b] C'=[ ]"},
      {"<x a=\"x>y\">", "x A=[x>y]"},
      {"<x A=1 a=2>", "x A=[1] A=[2]"},
      {"<x \"y=\" a>", "x"},
      {"<a \"x>y\">", "a \"X=[ ]"},
      {"<Special type=display>", "Special TYPE=[display]"},
      {"<!DOCTYPE html>", "!DOCTYPE HTML=[ ]"},
      {"< b then <b>", "b THEN=[ ] <B=[ ]"},
      {"<x\ta\n=\r\"b\">", "x A=[b]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(parse(c.input), c.expected);
  }
}

// Zero bytes end the texts taken from the tag; an unfinished name or attribute at the end of the
// segment is dropped; every whitespace byte separates.
TEST(TagParser, ZeroBytesAndUnfinishedParts) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {std::string("<x\0y a=b\0c d>", 13), "x A=[b] D=[ ]"},
      {std::string("<\0x a>", 6), "(empty) A=[ ]"},
      {std::string("<x \0a=\0>", 8), "x =[]"},
      {std::string("<x a=\"\0\">", 9), "x A=[]"},
      {"<x", "(none)"},
      {"<x a", "x"},
      {"<x a=", "x"},
      {"<x a=\"b", "x"},
      {"<x a=b c", "x A=[b]"},
      {"x>", "(none)"},
      {"ab<c>", "c"},
      {"<x\va\fb\v\f\r\t c>", "x A=[ ] B=[ ] C=[ ]"},
      {"<x\xa0"
       "a>",
       "x\xa0"
       "a"},  // 0xA0 is not whitespace
      {"<x a=\"b\\\\\" c>", "x A=[b\\\\] C=[ ]"},
      {"<x a=\"b\\", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(parse(c.input), c.expected);
  }
}

// Reading only what directives need: the name always, the attributes of SCRIPT and SPECIAL only.
TEST(TagParser, DirectivesOnlyRecordsAttributesOfScriptAndSpecial) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"<x a=b>", "x"},
      {"<x>", "x"},
      {"<>", "(none)"},
      {"<p class=\"a>b\" id=c>", "p"},
      {"<script runon=server language=perl>", "script RUNON=[server] LANGUAGE=[perl]"},
      {"<SPECIAL TYPE=DISPLAY NAME=a>", "SPECIAL TYPE=[DISPLAY] NAME=[a]"},
      {"< Special\ttype=add>", "Special TYPE=[add]"},
      {"<Special>", "Special"},
      {"<scripts runon=server>", "scripts"},
      {"</SCRIPT a>", "/SCRIPT"},
      {"<!DOCTYPE html>", "!DOCTYPE"},
      {std::string("<SCRIPT\0x a>", 12), "SCRIPT A=[ ]"},  // the name ends at the zero byte
      {std::string("<x\0SPECIAL a>", 13), "x"},
      {"<special a=\"b", "special"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(parse(c.input, TagParseMode::DirectivesOnly), c.expected);
  }
  // On random tags the two modes agree on the name, and on every attribute of SCRIPT and SPECIAL.
  const char* pieces[] = {"<", ">", " ", "\t", "=", "\"", "\\", "a", "script", "SPECIAL", "x"};
  std::mt19937 random(11);
  for (int round = 0; round < 3000; ++round) {
    std::string text = "<";
    if (random() % 2 == 0) text += random() % 2 == 0 ? "Script" : "special";
    const int count = static_cast<int>(random() % 12);
    for (int k = 0; k < count; ++k) text += pieces[random() % std::size(pieces)];
    text += ">";
    SCOPED_TRACE(testing::PrintToString(text));
    const std::string whole = parse(text);
    const std::string directives = parse(text, TagParseMode::DirectivesOnly);
    const std::string name = whole.substr(0, whole.find(' '));
    if (equalsUpcased(name, "SCRIPT") || equalsUpcased(name, "SPECIAL")) {
      EXPECT_EQ(directives, whole);
    } else {
      EXPECT_EQ(directives, name);
    }
  }
}

// The scan reads only the segment's own range, and only the part of it inside the document.
TEST(TagParser, ReadsOnlyTheSegmentRange) {
  const DocumentBuffer document = makeDocument("ab<x c=d>ef<y>");
  SegmentList list;
  appendSegment(list, 0, 0, SegmentKind::Suppressed);
  appendSegment(list, 2, 8, SegmentKind::Tag);
  appendSegment(list, 2, 6, SegmentKind::Tag);     // ends inside the value: "<x c=d" keeps only x
  appendSegment(list, -5, 100, SegmentKind::Tag);  // clipped to the document
  for (std::size_t k = 1; k < list.segments.size(); ++k) {
    parseTag(&document, list, &list.segments[k]);
  }
  EXPECT_EQ(describeTag(document, list, list.segments[1]), "x C=[d]");
  EXPECT_EQ(describeTag(document, list, list.segments[2]), "x");
  EXPECT_EQ(describeTag(document, list, list.segments[3]), "x C=[d]");

  EXPECT_EQ(parseTag(nullptr, list, &list.segments[1]), nullptr);
  EXPECT_EQ(parseTag(&document, list, nullptr), nullptr);
  DocumentBuffer noBytes;
  noBytes.length = 3;
  Segment* segment = &list.segments[1];
  EXPECT_EQ(parseTag(&noBytes, list, segment), segment);
}

TEST(TagParser, AddAttributeFromRangesChecksItsRanges) {
  struct Case {
    std::int32_t nameFirst, nameLast, valueFirst, valueLast;
    std::string expected;
  };
  const Case cases[] = {
      {0, 3, -1, -1, "(none) NAME=[ ]"},
      {0, 3, 5, 9, "(none) NAME=[value]"},
      {0, 3, 5, 4, "(none)"},    // empty value: added not at all
      {3, 0, -1, -1, "(none)"},  // inverted name
      {-1, 3, -1, -1, "(none)"},
      {-2, -1, -1, -1, "(none)"},
      {0, 3, -1, 4, "(none) NAME=[ ]"},  // a negative value index stands for no value
      {0, 3, 5, 10, "(none)"},           // value past the end
      {0, 10, -1, -1, "(none)"},         // name past the end
      {10, 10, -1, -1, "(none)"},
  };
  const DocumentBuffer document = makeDocument("name=value");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.nameFirst << " " << c.nameLast << " " << c.valueFirst << " " << c.valueLast);
    SegmentList list;
    appendSegment(list, 0, 0, SegmentKind::Suppressed);
    appendSegment(list, 0, 0, SegmentKind::Tag);
    addAttributeFromRanges(&document, list, &list.segments[1], c.nameFirst, c.nameLast,
                           c.valueFirst, c.valueLast);
    EXPECT_EQ(describeTag(document, list, list.segments[1]), c.expected);
  }
  SegmentList list;
  appendSegment(list, 0, 0, SegmentKind::Tag);
  addAttributeFromRanges(nullptr, list, &list.segments[0], 0, 3, -1, -1);
  addAttributeFromRanges(&document, list, nullptr, 0, 3, -1, -1);
  EXPECT_TRUE(list.attributes.empty());
}

// A segment that gains attributes after another segment did keeps them as one range, in order.
TEST(TagParser, AttributesAddedLaterStayTogether) {
  const DocumentBuffer document = makeDocument("abc");
  SegmentList list;
  appendSegment(list, 0, 0, SegmentKind::Tag);
  appendSegment(list, 0, 0, SegmentKind::Tag);
  addAttributeFromRanges(&document, list, &list.segments[0], 0, 0, -1, -1);
  addAttributeFromRanges(&document, list, &list.segments[1], 1, 1, -1, -1);
  addAttributeFromRanges(&document, list, &list.segments[0], 2, 2, 0, 1);
  EXPECT_EQ(describeTag(document, list, list.segments[0]), "(none) A=[ ] C=[ab]");
  EXPECT_EQ(describeTag(document, list, list.segments[1]), "(none) B=[ ]");

  Segment stray;
  stray.attributeFirst = 7;
  stray.attributeCount = 2;
  EXPECT_TRUE(attributesOf(list, stray).empty());
  stray.attributeFirst = -1;
  EXPECT_TRUE(attributesOf(list, stray).empty());
}

TEST(TagParser, LookupsTakeTheFirstAttributeOfAName) {
  struct Case {
    std::string tag;
    std::string name;
    std::string expected;  // "(none)" when the lookup yields nothing
  };
  const Case cases[] = {
      {"<x A=1 a=2>", "A", "1"},
      {"<x a=\"\" a=2>", "A", "2"},
      {"<x a>", "A", " "},
      {"<x a>", "a", "(none)"},
      {"<x b=1>", "A", "(none)"},
      {std::string("<x a=\0 a=2>", 11), "A", "(none)"},
      {std::string("<x a=\"\0b\" a=2>", 14), "A", "(none)"},
      {"<x type=Display>", "TYPE", "Display"},
      {"<x>", "A", "(none)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.tag) + " " + c.name);
    const DocumentBuffer document = makeDocument(c.tag);
    SegmentList list = oneTagList(document);
    parseTag(&document, list, &list.segments[1]);
    const AttributeList attributes = attributesOf(list, list.segments[1]);
    const std::optional<std::string_view> value = findAttributeValue(document, attributes, c.name);
    EXPECT_EQ(value ? std::string(*value) : "(none)", c.expected);
  }
  EXPECT_EQ(findAttribute(makeDocument(""), AttributeList(), "A"), nullptr);
  EXPECT_FALSE(findAttributeValue(makeDocument(""), AttributeList(), "A"));

  // findAttribute yields the first record of the name even when its value is empty.
  const DocumentBuffer document = makeDocument(std::string("<x a=\0 a=2>", 11));
  SegmentList list = oneTagList(document);
  parseTag(&document, list, &list.segments[1]);
  const Attribute* first = findAttribute(document, attributesOf(list, list.segments[1]), "A");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, &list.attributes[0]);
}
