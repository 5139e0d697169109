// Tests for the script classifier: region boundaries, narrowing, blank pieces and languages.
#include "template/script_classifier.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>

#include "common/text.h"
#include "template/tag_parser.h"
#include "template/tokenizer.h"

namespace {

// "Kind first-last" for every segment after the placeholder, with a Script's language in brackets.
std::string describeClassified(const DocumentBuffer& document, const SegmentList& list) {
  std::string out;
  for (std::size_t k = 1; k < list.segments.size(); ++k) {
    const Segment& segment = list.segments[k];
    if (!out.empty()) out += ", ";
    out += std::string(segmentKindName(segment.kind)) + " " + std::to_string(segment.first) + "-" +
           std::to_string(segment.last);
    if (segment.kind == SegmentKind::Script) {
      out += segment.hasName ? " [" + std::string(scriptLanguage(document, list, segment)) + "]"
                             : " (no language)";
    }
  }
  return out;
}

std::string classify(std::string_view text, std::string_view defaultLanguage = "PERL") {
  const DocumentBuffer document = makeDocument(text);
  std::unique_ptr<SegmentList> list = tokenizeDocument(&document);
  if (classifyScripts(&document, list.get(), defaultLanguage) != list.get()) return "wrong result";
  return describeClassified(document, *list);
}

struct Case {
  std::string input;
  std::string expected;
};

}  // namespace

TEST(ScriptClassifier, RegionsAndTheirPieces) {
  const Case cases[] = {
      // Without RUNON, or with another value, the tag and what follows keep their kinds.
      {"<SCRIPT LANGUAGE=JavaScript>a<!--b--></SCRIPT>",
       "Tag 0-27, Text 28-28, Comment 29-36, Tag 37-45"},
      {"<SCRIPT RUNON=CLIENT>a</SCRIPT>", "Tag 0-20, Text 21-21, Tag 22-30"},
      {"<SCRIPT RUNON>x</SCRIPT>", "Tag 0-13, Text 14-14, Tag 15-23"},
      {"<SCRIPT RUNON RUNON=SERVER>x", "Tag 0-26, Text 27-27"},
      {"<!SCRIPT RUNON=SERVER>x", "Tag 0-21, Text 22-22"},
      // Names and the RUNON value count upper-cased; the language is kept as written.
      {"<script runon=server language=perl>x</script>",
       "Suppressed 0-34, Script 35-35 [perl], Suppressed 36-44"},
      {"<Script RunOn=sErVeR>x</sCrIpT>", "Suppressed 0-20, Script 21-21 [PERL], Suppressed 22-30"},
      // Without a language, or with an empty one, the default applies; a bare LANGUAGE is " ".
      {"<SCRIPT RUNON=SERVER>x</SCRIPT>", "Suppressed 0-20, Script 21-21 [PERL], Suppressed 22-30"},
      {"<SCRIPT RUNON=SERVER LANGUAGE=\"\">x</SCRIPT>",
       "Suppressed 0-32, Script 33-33 [PERL], Suppressed 34-42"},
      {std::string("<SCRIPT RUNON=SERVER LANGUAGE=\0x>y", 34),
       "Suppressed 0-32, Script 33-33 [PERL]"},
      {"<SCRIPT RUNON=SERVER LANGUAGE>x</SCRIPT>",
       "Suppressed 0-29, Script 30-30 [ ], Suppressed 31-39"},
      // A comment keeps what lies between "<!--" and "-->"; the line breaks are blank.
      {"<SCRIPT RUNON=SERVER>\n<!-- print \"x\"; -->\n</SCRIPT>",
       "Suppressed 0-20, Suppressed 21-21, Script 26-37 [PERL], Suppressed 41-41, "
       "Suppressed 42-50"},
      // Two pieces around an ordinary tag are two scripts; the tag stays.
      {"<SCRIPT RUNON=SERVER>a<b>c</SCRIPT>",
       "Suppressed 0-20, Script 21-21 [PERL], Tag 22-24, Script 25-25 [PERL], Suppressed 26-34"},
      {"<SCRIPT RUNON=SERVER>a<>b",
       "Suppressed 0-20, Script 21-21 [PERL], Tag 22-23, Script 24-24 [PERL]"},
      // Narrowing takes 4 and 3 bytes whatever the comment looks like.
      {"<SCRIPT RUNON=SERVER><!----></SCRIPT>",
       "Suppressed 0-20, Suppressed 25-24, Suppressed 28-36"},
      {"<SCRIPT RUNON=SERVER><a!></SCRIPT>", "Suppressed 0-20, Suppressed 25-21, Suppressed 25-33"},
      {"<SCRIPT RUNON=SERVER><a!xyzw!></SCRIPT>",
       "Suppressed 0-20, Script 25-26 [PERL], Suppressed 30-38"},
      {"<SCRIPT RUNON=SERVER><!-- \t --></SCRIPT>",
       "Suppressed 0-20, Suppressed 25-27, Suppressed 31-39"},
      // Blank means the six whitespace bytes; a zero byte is not blank.
      {"<SCRIPT RUNON=SERVER>\t\n\v\f\r </SCRIPT>",
       "Suppressed 0-20, Suppressed 21-26, Suppressed 27-35"},
      {std::string("<SCRIPT RUNON=SERVER>\0</SCRIPT>", 31),
       "Suppressed 0-20, Script 21-21 [PERL], Suppressed 22-30"},
      // A second opening tag is suppressed and its language governs; the first /SCRIPT closes.
      {"<SCRIPT RUNON=SERVER LANGUAGE=a>x<SCRIPT RUNON=SERVER>y</SCRIPT>z</SCRIPT>",
       "Suppressed 0-31, Script 32-32 [a], Suppressed 33-53, Script 54-54 [PERL], "
       "Suppressed 55-63, Text 64-64, Tag 65-73"},
      {"a</SCRIPT>", "Text 0-0, Tag 1-9"},
      // A region left open runs to the end of the document, an unclosed tag at the end included.
      {"<SCRIPT RUNON=SERVER>a<!-- b --> ",
       "Suppressed 0-20, Script 21-21 [PERL], Script 26-28 [PERL], Suppressed 32-32"},
      {"<SCRIPT RUNON=SERVER>x<a", "Suppressed 0-20, Script 21-21 [PERL], Script 22-23 [PERL]"},
      // Outside a region nothing but tag parsing happens.
      {"<!DOCTYPE html><!-- x -->t", "Tag 0-14, Comment 15-24, Text 25-25"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(classify(c.input), c.expected);
  }
}

TEST(ScriptClassifier, DefaultLanguageComesFromTheSettings) {
  EXPECT_EQ(classify("<SCRIPT RUNON=SERVER>x", "Lua"), "Suppressed 0-20, Script 21-21 [Lua]");
  EXPECT_EQ(classify("<SCRIPT RUNON=SERVER>x", std::string_view("PY\0X", 4)),
            "Suppressed 0-20, Script 21-21 [PY]");
  EXPECT_EQ(classify("<SCRIPT RUNON=SERVER LANGUAGE=vb>x", "Lua"),
            "Suppressed 0-32, Script 33-33 [vb]");
}

TEST(ScriptClassifier, BangTagsLoseTheirAttributesAndKeepTheirCase) {
  const DocumentBuffer document =
      makeDocument("<!doctype html lang=en><Special class=x><p class=y><script src=z>");
  std::unique_ptr<SegmentList> list = tokenizeDocument(&document);
  ASSERT_EQ(classifyScripts(&document, list.get(), "PERL"), list.get());
  const Segment& bang = list->segments[1];
  EXPECT_EQ(bang.kind, SegmentKind::Tag);
  EXPECT_EQ(segmentName(document, bang), "!doctype");
  EXPECT_EQ(bang.attributeCount, 0);
  EXPECT_TRUE(attributesOf(*list, bang).empty());

  const Segment& special = list->segments[2];
  EXPECT_TRUE(special.hasName);
  EXPECT_TRUE(equalsUpcased(segmentName(document, special), "SPECIAL"));
  const AttributeList attributes = attributesOf(*list, special);
  ASSERT_EQ(attributes.size(), 1u);
  EXPECT_EQ(findAttributeValue(document, attributes, "CLASS"), "x");

  // Other tags keep their names; their attributes, which nothing reads, are not recorded.
  const Segment& p = list->segments[3];
  EXPECT_TRUE(equalsUpcased(segmentName(document, p), "P"));
  EXPECT_TRUE(attributesOf(*list, p).empty());
  const Segment& script = list->segments[4];
  EXPECT_EQ(findAttributeValue(document, attributesOf(*list, script), "SRC"), "z");
  EXPECT_EQ(list->attributes.size(), 2u);  // the dropped records gave their room back
}

TEST(ScriptClassifier, MissingArgumentsAndOddListsGetDefinedResults) {
  const DocumentBuffer document = makeDocument("<SCRIPT RUNON=SERVER>x");
  std::unique_ptr<SegmentList> list = tokenizeDocument(&document);
  EXPECT_EQ(classifyScripts(nullptr, list.get(), "PERL"), nullptr);
  EXPECT_EQ(classifyScripts(&document, nullptr, "PERL"), nullptr);
  EXPECT_EQ(describeSegments(*list), "Tag 0-20, Text 21-21");
  EXPECT_FALSE(list->segments[1].hasName);

  // A document without bytes: tags find nothing to parse and every piece counts as blank.
  DocumentBuffer noBytes;
  noBytes.length = 40;
  SegmentList handMade;
  appendSegment(handMade, 0, 0, SegmentKind::Suppressed);
  appendSegment(handMade, 0, 5, SegmentKind::Tag);
  appendSegment(handMade, 6, 9, SegmentKind::Text);
  EXPECT_EQ(classifyScripts(&noBytes, &handMade, "PERL"), &handMade);
  EXPECT_EQ(describeSegments(handMade), "Tag 0-5, Text 6-9");

  // Ranges outside the document: only the part inside is read, and narrowing stays in range.
  const std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  const std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  const DocumentBuffer text = makeDocument("<SCRIPT RUNON=SERVER>x");
  SegmentList odd;
  appendSegment(odd, 0, 0, SegmentKind::Suppressed);
  appendSegment(odd, -3, 20, SegmentKind::Tag);
  appendSegment(odd, kMax - 1, kMax, SegmentKind::Comment);
  appendSegment(odd, kMin, kMin + 2, SegmentKind::Comment);
  appendSegment(odd, 15, 400, SegmentKind::Text);
  EXPECT_EQ(classifyScripts(&text, &odd, "PERL"), &odd);
  EXPECT_EQ(
      describeClassified(text, odd),
      "Suppressed -3-20, Suppressed 2147483647-2147483644, Suppressed -2147483644--2147483648, "
      "Script 15-400 [PERL]");
}

// On random documents every segment after classifying keeps a defined shape: attribute ranges lie
// in the list, their texts lie in the document (or are the one-space value), and a Script segment
// has its language and at least one byte that is not whitespace.
TEST(ScriptClassifier, RandomDocumentsStayWellFormed) {
  const char* pieces[] = {"<SCRIPT RUNON=SERVER>",
                          "</SCRIPT>",
                          "<script runon=server language=x>",
                          "<!--",
                          "-->",
                          "<",
                          ">",
                          "!",
                          "-",
                          "\"",
                          "\\",
                          " ",
                          "\n",
                          "a",
                          "=",
                          "<a b=c>"};
  std::mt19937 random(7);
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    const int count = static_cast<int>(random() % 24);
    for (int k = 0; k < count; ++k) text += pieces[random() % std::size(pieces)];
    if (random() % 4 == 0) text += std::string(1, '\0');
    SCOPED_TRACE(testing::PrintToString(text));

    const DocumentBuffer document = makeDocument(text);
    std::unique_ptr<SegmentList> list = tokenizeDocument(&document);
    ASSERT_EQ(classifyScripts(&document, list.get(), "PERL"), list.get());
    auto inDocument = [&](std::int32_t offset, std::int64_t length) {
      return offset >= 0 && length >= 0 && offset + length <= document.length;
    };
    for (const Segment& segment : list->segments) {
      for (const Attribute& attribute : attributesOf(*list, segment)) {
        EXPECT_TRUE(inDocument(attribute.nameOffset, attribute.nameLength));
        EXPECT_TRUE(inDocument(attribute.valueOffset, attribute.valueLength) ||
                    attributeValue(document, attribute) == " ");
      }
      if (segment.kind == SegmentKind::Tag && segment.hasName) {
        EXPECT_TRUE(inDocument(segment.nameOffset, segment.nameLength));
      }
      if (segment.kind == SegmentKind::Script) {
        EXPECT_TRUE(segment.hasName);
        EXPECT_FALSE(isBlankRange(document.bytes.get(), segment.first, segment.last));
      }
    }
  }
}
