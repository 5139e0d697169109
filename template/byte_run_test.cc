// Tests for the run search: the eight-byte search ends every run where the byte-at-a-time one does.
#include "template/byte_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>

namespace {

// Both searches from every index of `text` to every end within reach, the eight-byte one allowed
// to read on to every point up to the text's end; the first difference, or "".
template <const RunStops& stops>
std::string firstDifference(const std::string& text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length; ++i) {
    for (std::int32_t last = i; last < length && last <= i + 40; ++last) {
      const std::int32_t plain = lastOfRunByByte(bytes, i, last, stops);
      for (std::int32_t readable = last; readable < length && readable <= last + 9; ++readable) {
        const std::int32_t fast = lastOfRun<stops>(bytes, i, last, readable);
        if (fast != plain) {
          return "from " + std::to_string(i) + " to " + std::to_string(last) + " reading to " +
                 std::to_string(readable) + ": " + std::to_string(fast) + " instead of " +
                 std::to_string(plain);
        }
      }
    }
  }
  return "";
}

TEST(ByteRun, EightAtATimeEndsEveryRunWhereTheBytesDo) {
  // The stops, the bytes around them and below 0x21, those with the top bit set, and plain
  // letters; runs of letters long enough to fill words, stops at every lane.
  const std::string alphabet(
      "\x00\x01\x08\x09\x0a\x0d\x0e\x1f\x20\x21\"!>=-\\<aZ\x7f\x80\xa0\xbe\xff", 24);
  std::mt19937 random(5);
  for (int round = 0; round < 400; ++round) {
    std::string text;
    const int length = static_cast<int>(random() % 70);
    const int plainShare = static_cast<int>(random() % 10);
    for (int k = 0; k < length; ++k) {
      text +=
          static_cast<int>(random() % 10) < plainShare ? 'x' : alphabet[random() % alphabet.size()];
    }
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_EQ(firstDifference<kTagRunStops>(text), "");
    EXPECT_EQ(firstDifference<kCommentRunStops>(text), "");
    EXPECT_EQ(firstDifference<kQuoteRunStops>(text), "");
    EXPECT_EQ(firstDifference<kNameStops>(text), "");
    EXPECT_EQ(firstDifference<kAttributeNameStops>(text), "");
    EXPECT_EQ(firstDifference<kQuotedValueStops>(text), "");
  }
}

TEST(ByteRun, StopsAreTheScannersBytes) {
  struct Case {
    const RunStops* stops;
    std::string_view stopBytes;
  };
  const Case cases[] = {
      {&kTagRunStops, "!\">"},
      {&kCommentRunStops, "\"-"},
      {&kQuoteRunStops, "\\\""},
      {&kNameStops, std::string_view("\x00\x09\x0a\x0b\x0c\x0d >", 8)},
      {&kAttributeNameStops, std::string_view("\x00\x09\x0a\x0b\x0c\x0d >=", 9)},
      {&kQuotedValueStops, std::string_view("\x00\"\\", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.stopBytes)));
    std::string found;
    for (int byte = 0; byte < 256; ++byte) {
      if (c.stops->ends[static_cast<std::size_t>(byte)]) found += static_cast<char>(byte);
    }
    std::string expected(c.stopBytes);
    std::sort(expected.begin(), expected.end(), [](char a, char b) {
      return static_cast<unsigned char>(a) < static_cast<unsigned char>(b);
    });
    EXPECT_EQ(found, expected);
  }
}

}  // namespace
