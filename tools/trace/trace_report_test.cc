// Tests for the tracer's report helpers: JSON strings, quoted texts, locations, and the map of
// where a pass's output bytes came from.
#include "tools/trace/trace_report.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

TEST(TraceReport, JsonStringsKeepValidUtf8AndEscapeEverythingElse) {
  struct Case {
    std::string text;
    std::string json;
  } cases[] = {
      {"plain <b>", "\"plain <b>\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {"\n\r\t\x01\x7f", "\"\\n\\r\\t\\u0001\\u007f\""},
      {std::string("z\0z", 3), "\"z\\u0000z\""},
      {"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"\xE9t\xE9", "\"\\u00e9t\\u00e9\""},                      // Latin-1, not UTF-8
      {"\xC0\xAF", "\"\\u00c0\\u00af\""},                        // an overlong "/"
      {"\xED\xA0\x80", "\"\\u00ed\\u00a0\\u0080\""},             // a surrogate
      {"\xF4\x90\x80\x80", "\"\\u00f4\\u0090\\u0080\\u0080\""},  // above U+10FFFF
      {"\xE2\x82", "\"\\u00e2\\u0082\""},                        // cut short
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(jsonString(c.text), c.json);
  }
  EXPECT_EQ(inQuotes("a\"b\n\xff", 80), "\"a\\\"b\\n\\xFF\"");
  EXPECT_EQ(inQuotes("abcdef", 3), "\"abc\"...");
}

TEST(TraceReport, LocationsNameTheFileOrThePassAndWhereItsBytesCameFrom) {
  TraceLocation location{.known = true, .pass = 1, .file = "pages/a.html", .line = 3, .column = 7};
  EXPECT_EQ(locationText(location), "pages/a.html:3:7");
  location.pass = 2;
  EXPECT_EQ(locationText(location), "pages/a.html:3:7 (pass 2)");
  location.file.clear();
  location.offset = 41;
  EXPECT_EQ(locationText(location), "pass 2 @41");
  location.from = "from pages/a.html:9:1";
  EXPECT_EQ(locationText(location), "pass 2 @41 (from pages/a.html:9:1)");
}

TEST(TraceReport, OriginsFollowBytesThroughLaterPasses) {
  // Pass 1's output: 10 bytes copied from a file (offsets 100..109, starting at 4:5, with LFs at
  // file offsets 103 and 107), then 5 bytes a DISPLAY wrote, then 3 more copied bytes.
  auto file = std::make_shared<Origin>();
  file->fromFile = true;
  file->where = "pages/a.html";
  file->offset = 100;
  file->line = 4;
  file->column = 5;
  file->lineFeeds = {103, 107};
  auto display = std::make_shared<Origin>();
  display->where = "inserted by DISPLAY X at pages/a.html:7:1";
  OriginMap first;
  first.pieces = {{0, 10, file, 100}, {10, 5, display, 0}, {15, 3, file, 110}};
  struct Case {
    std::int64_t offset;
    std::string origin;
  } cases[] = {
      {0, "from pages/a.html:4:5"},
      {3, "from pages/a.html:4:8"},
      {4, "from pages/a.html:5:1"},
      {9, "from pages/a.html:6:2"},
      {12, display->where},
      {17, "from pages/a.html:6:5"},
      {18, ""},
      {-1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(originOf(first, c.offset), c.origin);
  }
  // Pass 2 copies pass 1's bytes 2..16 to its own offset 50 on: the origins go with them.
  OriginMap second;
  carryOrigins(first, 2, 15, 50, second);
  ASSERT_EQ(second.pieces.size(), 3u);
  EXPECT_EQ(originOf(second, 50), "from pages/a.html:4:7");
  EXPECT_EQ(originOf(second, 57), "from pages/a.html:6:2");
  EXPECT_EQ(originOf(second, 58), display->where);
  EXPECT_EQ(originOf(second, 63), "from pages/a.html:6:3");
  EXPECT_EQ(originOf(second, 64), "from pages/a.html:6:4");
  EXPECT_EQ(originOf(second, 65), "");
  EXPECT_EQ(originOf(second, 49), "");
}

}  // namespace
