// Tests for the checker's findings: positions of byte indexes, quoting and the report line.
#include "tools/check/diagnostic.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks the helpers with tables of inputs and exact expected strings, mostly at the edges where
// an off-by-one would show. This helper joins the two position steps and writes the result as
// "line:column", which keeps the tables short.
std::string at(std::string_view content, std::int32_t index) {
  const Position position = positionOf(makeTextPositions(content), index);
  return std::to_string(position.line) + ":" + std::to_string(position.column);
}

}  // namespace

// A line feed belongs to the line it ends, so index 2 of "ab\ncd\n" is 1:3, and index 6, the end
// of the text, is already 3:1. A lone CR starts no line, and a two-byte character moves the column
// by two.
TEST(Diagnostic, PositionsCountLinesAtLineFeedsAndColumnsInBytes) {
  struct Case {
    std::string content;
    std::int32_t index;
    std::string expected;
  } cases[] = {
      {"ab\ncd\n", 0, "1:1"},  {"ab\ncd\n", 1, "1:2"},  {"ab\ncd\n", 2, "1:3"},
      {"ab\ncd\n", 3, "2:1"},  {"ab\ncd\n", 5, "2:3"},  {"ab\ncd\n", 6, "3:1"},
      {"ab\ncd\n", 99, "3:1"}, {"ab\ncd\n", -1, "1:1"}, {"", 0, "1:1"},
      {"a\rb", 2, "1:3"},      {"\n\n\nx", 3, "4:1"},   {"\xC3\xA9x", 2, "1:3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content + " @" + std::to_string(c.index));
    EXPECT_EQ(at(c.content, c.index), c.expected);
  }
}

TEST(Diagnostic, QuotedTextEscapesWhatATerminalWouldNotShow) {
  // The text with the zero byte is built with its length, 5, since a plain literal would stop at
  // the zero. The 60 and 61 byte texts stand on either side of the cut.
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"home", "\"home\""},
      {"", "\"\""},
      {"say \"hi\" \\o/", "\"say \\\"hi\\\" \\\\o/\""},
      {"a\nb\rc\td", "\"a\\nb\\rc\\td\""},
      {std::string("z\0\x1A\x7F\xFF", 5), "\"z\\x00\\x1A\\x7F\\xFF\""},
      {std::string(60, 'x'), "\"" + std::string(60, 'x') + "\""},
      {std::string(61, 'x'), "\"" + std::string(60, 'x') + "...\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(quotedText(c.text), c.expected);
  }
}

TEST(Diagnostic, FindingsReadAsFileLineColumnSeverityMessage) {
  EXPECT_EQ(formatFinding({"pages/home.html", 3, 7, Severity::Error, "bad"}),
            "pages/home.html:3:7: error: bad");
  EXPECT_EQ(formatFinding({"quillmere.cfg", 1, 1, Severity::Warning, "odd"}),
            "quillmere.cfg:1:1: warning: odd");
  EXPECT_EQ(formatFinding({"a.html", 2, 1, Severity::Note, "maybe"}), "a.html:2:1: note: maybe");
  EXPECT_EQ(formatFinding({"quillmere.usr", 0, 0, Severity::Error, "missing"}),
            "quillmere.usr: error: missing");
}
