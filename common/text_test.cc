// Tests for the shared text helpers.
#include "common/text.h"

#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>
#include <vector>

TEST(Text, WhitespaceIsExactlySixBytes) {
  std::string found;
  for (int b = 0; b < 256; ++b) {
    if (isWhitespace(static_cast<unsigned char>(b))) found += std::to_string(b) + " ";
  }
  EXPECT_EQ(found, "9 10 11 12 13 32 ");
}

TEST(Text, UpcaseTouchesOnlyAsciiLetters) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  std::string up = all;
  upcaseInPlace(up);
  for (int b = 0; b < 256; ++b) {
    unsigned char expected = (b >= 'a' && b <= 'z') ? b - 32 : b;
    EXPECT_EQ(static_cast<unsigned char>(up[b]), expected) << b;
  }
  EXPECT_TRUE(equalsUpcased("Special", "SPECIAL"));
  EXPECT_FALSE(equalsUpcased("SPECIAL", "special"));
  EXPECT_FALSE(equalsUpcased("\xe9", "\xc9"));
  EXPECT_FALSE(equalsUpcased("SPECIALS", "SPECIAL"));
}

// The word-at-a-time comparison against the byte-at-a-time rule, on texts of every length up to
// two words and a half, made of letters of both cases, the bytes around them and bytes with the
// top bit set, differing from the upper-cased text in one byte or in none.
TEST(Text, EqualsUpcasedComparesAsEveryByteUpcased) {
  const std::string alphabet("aAzZ`@{[\x00\x01\x7f\x80\xc1\xe1\xfa\xff _-/", 20);
  std::mt19937 random(9);
  for (int round = 0; round < 20000; ++round) {
    const std::size_t size = random() % 21;
    std::string written;
    for (std::size_t i = 0; i < size; ++i) written += alphabet[random() % alphabet.size()];
    std::string upper = written;
    upcaseInPlace(upper);
    if (size > 0 && random() % 2 == 0)
      upper[random() % size] = alphabet[random() % alphabet.size()];
    bool expected = true;
    for (std::size_t i = 0; i < size; ++i) {
      expected = expected && upcaseByte(static_cast<unsigned char>(written[i])) ==
                                 static_cast<unsigned char>(upper[i]);
    }
    SCOPED_TRACE(testing::PrintToString(written) + " against " + testing::PrintToString(upper));
    EXPECT_EQ(equalsUpcased(written, upper), expected);
  }
}

TEST(Text, BlankRangeAndZeroEndedCopies) {
  const std::string doc(" \t\r\n\v\fx\0y", 9);
  const auto* bytes = reinterpret_cast<const unsigned char*>(doc.data());
  EXPECT_TRUE(isBlankRange(bytes, 0, 5));
  EXPECT_FALSE(isBlankRange(bytes, 0, 6));
  EXPECT_TRUE(isBlankRange(bytes, 6, 5));  // inverted range
  EXPECT_EQ(textOfRange(bytes, 6, 8), "x");
  EXPECT_EQ(textOfRange(bytes, 7, 8), "");
  EXPECT_EQ(textOfRange(bytes, 8, 8), "y");
  EXPECT_EQ(textOfRange(bytes, 8, 7), "");
  EXPECT_EQ(textBeforeZero(std::string_view("ab\0c", 4)), "ab");
}

TEST(Text, HoldsUpcasedWordAnywhereInAnyCase) {
  struct Case {
    std::string text;
    const char* word;
    bool expected;
  } cases[] = {
      {"", "SPECIAL", false},
      {"SPECIA", "SPECIAL", false},
      {"SPECIAL", "SPECIAL", true},
      {"<special", "SPECIAL", true},
      {"x sPeCiAl y", "SPECIAL", true},
      {"SPECIAl", "SPECIAL", true},
      {"SPE CIAL", "SPECIAL", false},
      {std::string("SPE\0CIAL", 8), "SPECIAL", false},
      {"SSSPECIAL", "SPECIAL", true},
      {"\xd3PECIAL", "SPECIAL", false},  // 0xD3 is no letter s
      {"scrip script", "SCRIPT", true},
      {"scrip", "SCRIPT", false},
      {"s", "S", true},
      {"x", "S", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(holdsUpcasedWord(reinterpret_cast<const unsigned char*>(c.text.data()), c.text.size(),
                               c.word),
              c.expected);
  }
  // At every position of a long text, block edges included, and never past its end.
  for (std::size_t at = 0; at + 7 <= 200; ++at) {
    SCOPED_TRACE(at);
    std::string text(200, 's');
    text.replace(at, 7, "special");
    auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    EXPECT_TRUE(holdsUpcasedWord(bytes, text.size(), "SPECIAL"));
    EXPECT_FALSE(holdsUpcasedWord(bytes, at + 6, "SPECIAL"));
  }
}

TEST(Text, HoldsAnyUpcasedWordFindsWhatEachWordsScanFinds) {
  // Texts made of the words' pieces and near misses, at every length across a few blocks, for the
  // directive words and for sets the one scan does not take.
  const std::vector<std::string_view> wordSets[] = {{"SPECIAL", "SCRIPT"}, {"SCRIPT", "SPECIAL"},
                                                    {"ABC", "XYZW"},       {"AB", "XYZW"},
                                                    {"S", "SCRIPT"},       {"SPECIAL"}};
  const std::string pieces[] = {"s",
                                "S",
                                "sp",
                                "sc",
                                "spe",
                                "scr",
                                "special",
                                "SCRIPT",
                                "scrip",
                                "pecial",
                                "x",
                                "\xd3",
                                std::string("\0", 1),
                                "ab",
                                "abc",
                                "xyzw",
                                "XYZ",
                                " "};
  std::mt19937 random(17);
  for (const std::vector<std::string_view>& words : wordSets) {
    for (int i = 0; i < 3000; ++i) {
      std::string text;
      const std::size_t count = random() % 60;
      for (std::size_t j = 0; j < count; ++j) text += pieces[random() % std::size(pieces)];
      SCOPED_TRACE(text);
      const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
      bool expected = false;
      for (std::string_view word : words) expected |= holdsUpcasedWord(bytes, text.size(), word);
      EXPECT_EQ(holdsAnyUpcasedWord(bytes, text.size(), words), expected);
    }
  }
}
