// Text helpers shared by every unit: the six whitespace bytes, ASCII-only letter case, blank ranges
// and the copy rule for texts taken out of a document. Nothing here depends on a locale.
#ifndef QUILLMERE_COMMON_TEXT_H_
#define QUILLMERE_COMMON_TEXT_H_

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

// True for TAB, LF, VT, FF, CR (0x09 to 0x0D) and SPACE (0x20); false for every other byte,
// including every byte at or above 0x80.
constexpr bool isWhitespace(unsigned char byte) {
  return byte == 0x20 || (byte >= 0x09 && byte <= 0x0D);
}

// The byte with a to z turned into A to Z; every other byte unchanged.
inline unsigned char upcaseByte(unsigned char byte) {
  return (byte >= 'a' && byte <= 'z') ? static_cast<unsigned char>(byte - ('a' - 'A')) : byte;
}

// Turns the ASCII letters a to z of `text` into A to Z where they stand.
void upcaseInPlace(std::string& text);

// The bytes of `word` (four or eight of a text, each in its own lane) with a to z turned into A to
// Z, as upcaseByte turns each. No lane carries into the next: each sum stays below 0x100.
template <typename Word>
inline Word upcaseWord(Word word) {
  constexpr Word kLanes = static_cast<Word>(0x0101010101010101ULL);
  const Word low = word & (kLanes * 0x7F);             // each lane without its top bit
  const Word fromA = low + kLanes * (0x80 - 'a');      // top bit set in a lane at 'a' or above
  const Word pastZ = low + kLanes * (0x80 - 'z' - 1);  // ... and in one past 'z'
  const Word lower = fromA & ~pastZ & ~word & (kLanes * 0x80);
  return word ^ (lower >> 2);  // 0x80 >> 2 is the 0x20 between a letter's two cases
}

// The bytes at `text` as one word of the platform's order; compared only with another so read.
template <typename Word>
inline Word wordAt(const char* text) {
  Word word;
  std::memcpy(&word, text, sizeof word);
  return word;
}

// True when `written`, upper-cased as upcaseInPlace would, equals `upper` byte for byte.
// Lets a caller compare a name held as written with an upper-case word without copying it. Inline:
// a pass compares every tag's name with a few words, and most differ in length. A text of four
// bytes or more is compared a word at a time, the last word reaching back over the one before.
inline bool equalsUpcased(std::string_view written, std::string_view upper) {
  const std::size_t size = written.size();
  if (size != upper.size()) return false;
  const char* w = written.data();
  const char* u = upper.data();
  if (size >= 8) {
    for (std::size_t at = 0; at + 8 < size; at += 8) {
      if (upcaseWord(wordAt<std::uint64_t>(w + at)) != wordAt<std::uint64_t>(u + at)) {
        return false;
      }
    }
    return upcaseWord(wordAt<std::uint64_t>(w + size - 8)) == wordAt<std::uint64_t>(u + size - 8);
  }
  if (size >= 4) {
    return upcaseWord(wordAt<std::uint32_t>(w)) == wordAt<std::uint32_t>(u) &&
           upcaseWord(wordAt<std::uint32_t>(w + size - 4)) == wordAt<std::uint32_t>(u + size - 4);
  }
  for (std::size_t i = 0; i < size; ++i) {
    if (upcaseByte(static_cast<unsigned char>(w[i])) != static_cast<unsigned char>(u[i])) {
      return false;
    }
  }
  return true;
}

// True when bytes[0..length-1], upper-cased as upcaseInPlace would, hold `upper` somewhere as a run
// of consecutive bytes. `upper` is not empty and holds no a to z. Fast on long texts: a pass uses
// it to see that a document names no directive at all.
bool holdsUpcasedWord(const unsigned char* bytes, std::size_t length, std::string_view upper);

// True when bytes[0..length-1] hold one of `upperWords` as holdsUpcasedWord finds it; in one scan
// for the two directive words.
bool holdsAnyUpcasedWord(const unsigned char* bytes, std::size_t length,
                         std::span<const std::string_view> upperWords);

// True when every byte of bytes[first..last] is whitespace. A range whose first index lies beyond
// its last is blank.
bool isBlankRange(const unsigned char* bytes, std::int32_t first, std::int32_t last);

// A view of bytes[first..last] that ends at the first zero byte inside the range, as every text
// copied out of a document does. Empty when first > last. The view points into `bytes`.
std::string_view textOfRange(const unsigned char* bytes, std::int32_t first, std::int32_t last);

// The same rule for a text given with its length: the part before its first zero byte.
std::string_view textBeforeZero(std::string_view text);

#endif  // QUILLMERE_COMMON_TEXT_H_
