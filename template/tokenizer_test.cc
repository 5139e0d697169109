// Tests for the tokenizer: the documented corner cases and the covering property on random input.
#include "template/tokenizer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Tokenizes `text` and describes the segments after the placeholder, checking the placeholder.
std::string tokenize(std::string_view text) {
  const DocumentBuffer document = makeDocument(text);
  const std::unique_ptr<SegmentList> list = tokenizeDocument(&document);
  if (list == nullptr) return "no list";
  if (list->segments.empty()) return "no placeholder";
  const Segment& head = list->segments.front();
  if (head.first != 0 || head.last != 0 || head.kind != SegmentKind::Suppressed || head.hasName) {
    return "bad placeholder";
  }
  return describeSegments(*list);
}

// The transition table written out as data, looked up row by row: a model the scan must agree with
// on every document. kAny stands for "other" and "any".
constexpr int kAny = -1;
enum Action { kNone, kEmitTextBefore, kEmitTag, kEmitComment };
struct Row {
  int state;
  int byte;
  Action action;
  int next;
};
constexpr Row kRows[] = {
    {0, '<', kEmitTextBefore, 1}, {0, kAny, kNone, 0},       {1, '!', kNone, 4},
    {1, '"', kNone, 2},           {1, '>', kEmitTag, 0},     {1, kAny, kNone, 1},
    {2, '\\', kNone, 3},          {2, '"', kNone, 1},        {2, kAny, kNone, 2},
    {3, kAny, kNone, 2},          {4, '>', kEmitComment, 0}, {4, '-', kNone, 8},
    {4, kAny, kNone, 1},          {5, '"', kNone, 9},        {5, '-', kNone, 6},
    {5, kAny, kNone, 5},          {6, '-', kNone, 7},        {6, kAny, kNone, 5},
    {7, '>', kEmitComment, 0},    {7, kAny, kNone, 5},       {8, '-', kNone, 5},
    {8, kAny, kNone, 1},          {9, '\\', kNone, 10},      {9, '"', kNone, 5},
    {9, kAny, kNone, 9},          {10, kAny, kNone, 9},
};

std::string modelTokenize(const std::string& text) {
  std::string out;
  auto emit = [&](int first, int last, const char* kind) {
    if (!out.empty()) out += ", ";
    out += std::string(kind) + " " + std::to_string(first) + "-" + std::to_string(last);
  };
  int state = 0;
  int mark = 0;
  const int length = static_cast<int>(text.size());
  for (int i = 0; i < length; ++i) {
    const int byte = static_cast<unsigned char>(text[i]);
    for (const Row& row : kRows) {
      if (row.state != state || (row.byte != kAny && row.byte != byte)) continue;
      if (row.action == kEmitTextBefore && mark < i) {
        emit(mark, i - 1, "Text");
        mark = i;
      } else if (row.action == kEmitTag || row.action == kEmitComment) {
        emit(mark, i, row.action == kEmitTag ? "Tag" : "Comment");
        mark = i + 1;
      }
      state = row.next;
      break;
    }
  }
  if (mark < length) emit(mark, length - 1, "Text");
  return out;
}

}  // namespace

TEST(Tokenizer, DocumentedCases) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"", ""},
      {"abc", "Text 0-2"},
      {"x<a>y", "Text 0-0, Tag 1-3, Text 4-4"},
      {"<a><b>", "Tag 0-2, Tag 3-5"},
      {"a>b", "Text 0-2"},
      {"<a>\n", "Tag 0-2, Text 3-3"},
      {"<a", "Text 0-1"},
      {"x<a", "Text 0-0, Text 1-2"},
      {"<a \"x>y\">z", "Tag 0-8, Text 9-9"},
      {"<a b='x>y'>", "Tag 0-7, Text 8-10"},
      {"<a <b>", "Tag 0-5"},
      {"<<a>>", "Tag 0-3, Text 4-4"},
      {"if a < b then <b>bold</b>", "Text 0-4, Tag 5-16, Text 17-20, Tag 21-24"},
      {"<>", "Tag 0-1"},
      {"<!>", "Comment 0-2"},
      {"<a!>", "Comment 0-3"},
      {"<a!b>", "Tag 0-4"},
      {"<!x>", "Tag 0-3"},
      {"<!DOCTYPE html>", "Tag 0-14"},
      {"<!-x>", "Tag 0-4"},
      {"<!->x>", "Tag 0-5"},
      {"<!\"x>y\">", "Tag 0-4, Text 5-7"},
      {"<!-- c -->", "Comment 0-9"},
      {"<!---->", "Comment 0-6"},
      {"<!-->", "Text 0-4"},
      {"<!--->x-->", "Comment 0-9"},
      {"<!-- a --->b", "Text 0-11"},
      {"<!-- a ---> -->", "Comment 0-14"},
      {"<!-- <a> -->", "Comment 0-11"},
      {"<!-- \"-->\" -->", "Comment 0-13"},
      {"<!-- a -\"-> -->", "Comment 0-14"},
      {"<!-- x", "Text 0-5"},
      {"<a \"b", "Text 0-4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(tokenize(c.input), c.expected);
  }
}

// Escapes, the byte after '!', dashes and zero bytes in the places the table treats specially.
TEST(Tokenizer, EscapesDashesAndZeroBytes) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"<a \"\\\">\">x", "Tag 0-8, Text 9-9"},   // \" inside quotes does not close them
      {"<a \"\\\\\">x", "Tag 0-7, Text 8-8"},    // \\ escapes the backslash only
      {"<!-- \"\\\"-->\" -->", "Comment 0-15"},  // the same inside a comment
      {"<a!\">", "Tag 0-4"},                     // the byte after '!' opens no quotes
      {"<!--a--b-->", "Comment 0-10"},           // "--" not followed by '>' goes on
      {"<!--a-\"x-->", "Comment 0-10"},          // '"' after one dash opens nothing
      {"<!--a--\"x-->", "Comment 0-11"},         // nor after two
      {"<!-- a ---->", "Text 0-11"},             // a third dash starts the count again
      {"<!-- a ----->", "Comment 0-12"},
      {"<a\n\nb>c", "Tag 0-5, Text 6-6"},  // tags run across line ends
      {std::string("a\0<\0>\0", 6), "Text 0-1, Tag 2-4, Text 5-5"},
      {std::string("<!-\0->", 6), "Tag 0-5"},
      {std::string("\0\0", 2), "Text 0-1"},
      {"<a></a><!--x--><b>", "Tag 0-2, Tag 3-6, Comment 7-14, Tag 15-17"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(tokenize(c.input), c.expected);
  }
}

TEST(Tokenizer, AbsentAndEmptyDocuments) {
  EXPECT_EQ(tokenizeDocument(nullptr), nullptr);

  DocumentBuffer noBytes;
  noBytes.length = 5;
  std::unique_ptr<SegmentList> list = tokenizeDocument(&noBytes);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->segments.size(), 1u);

  DocumentBuffer negative = makeDocument("abc");
  negative.length = -1;
  list = tokenizeDocument(&negative);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->segments.size(), 1u);
  EXPECT_EQ(list->segments[0].kind, SegmentKind::Suppressed);
}

// On random documents made mostly of the bytes the scan treats specially, the segments after the
// placeholder are never empty, follow each other without gap or overlap and cover the document;
// tags and comments run from '<' to '>', and only the last segment may be text holding a '<'. The
// scan also agrees with the table model on every document.
TEST(Tokenizer, SegmentsCoverRandomDocumentsExactlyOnce) {
  const std::string alphabet("<<>>!!--\"\"\\\0ab \n", 16);
  std::mt19937 random(20240611);
  for (int round = 0; round < 20000; ++round) {
    const int length = static_cast<int>(random() % 48);
    std::string text;
    for (int k = 0; k < length; ++k) text += alphabet[random() % alphabet.size()];
    SCOPED_TRACE(testing::PrintToString(text));

    const DocumentBuffer document = makeDocument(text);
    const std::unique_ptr<SegmentList> list = tokenizeDocument(&document);
    ASSERT_NE(list, nullptr);
    const std::vector<Segment>& segments = list->segments;
    ASSERT_FALSE(segments.empty());
    EXPECT_EQ(segments[0].kind, SegmentKind::Suppressed);

    std::string joined;
    std::int32_t expectedFirst = 0;
    for (std::size_t k = 1; k < segments.size(); ++k) {
      const Segment& segment = segments[k];
      ASSERT_EQ(segment.first, expectedFirst);
      ASSERT_LE(segment.first, segment.last);
      ASSERT_LT(segment.last, length);
      const std::string piece = text.substr(segment.first, segment.last - segment.first + 1);
      switch (segment.kind) {
        case SegmentKind::Tag:
        case SegmentKind::Comment:
          EXPECT_EQ(piece.front(), '<');
          EXPECT_EQ(piece.back(), '>');
          break;
        case SegmentKind::Text:
          if (k + 1 < segments.size()) {
            EXPECT_EQ(piece.find('<'), std::string::npos);
          }
          break;
        case SegmentKind::Suppressed:
        case SegmentKind::Script:
          ADD_FAILURE() << "kind " << segmentKindName(segment.kind) << " from the tokenizer";
          break;
      }
      joined += piece;
      expectedFirst = segment.last + 1;
    }
    EXPECT_EQ(joined, text);
    EXPECT_EQ(describeSegments(*list), modelTokenize(text));
  }
}

// Long documents of plain text, whose runs the scan passes over in one search, cover as well.
TEST(Tokenizer, LongTextRunsAroundTags) {
  const std::string run(100000, 'x');
  EXPECT_EQ(tokenize(run), "Text 0-99999");
  EXPECT_EQ(tokenize(run + "<a>" + run), "Text 0-99999, Tag 100000-100002, Text 100003-200002");
  EXPECT_EQ(tokenize("<a " + run + ">"), "Tag 0-100003");
}

// The room a list reserves follows the density of the document read so far: on a document of even
// density it ends close to what the list holds, and early on it never more than doubles.
TEST(Segment, RoomForDocumentFollowsTheDensityRead) {
  EXPECT_EQ(roomForDocument(100, 1000, 10000), 1078u);   // a tenth read: the estimate, plus 1/16
  EXPECT_EQ(roomForDocument(100, 500, 10000), 216u);     // under a sixteenth: at most double
  EXPECT_EQ(roomForDocument(1000, 9000, 10000), 1266u);  // at least a quarter more
  EXPECT_EQ(roomForDocument(1000, 20000, 10000), 1266u);
  EXPECT_EQ(roomForDocument(1000, 0, 10000), 2016u);
  EXPECT_EQ(roomForDocument(0, 0, 0), 16u);

  std::string even;
  for (int k = 0; k < 25000; ++k) even += "x<a>";
  const DocumentBuffer document = makeDocument(even);
  const std::unique_ptr<SegmentList> list = tokenizeDocument(&document);
  ASSERT_EQ(list->segments.size(), 50001u);
  EXPECT_LE(list->segments.capacity(), list->segments.size() + list->segments.size() / 8);
}
