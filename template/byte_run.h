// Runs of bytes a scanner's state passes over without changing: where the run ends is found eight
// bytes at a time, for the tokenizer's and the tag parser's long stretches of ordinary bytes.
#ifndef QUILLMERE_TEMPLATE_BYTE_RUN_H_
#define QUILLMERE_TEMPLATE_BYTE_RUN_H_

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "common/text.h"

// The bytes that end a run. `ends` says exactly which bytes they are; the rest is how the
// eight-byte search finds candidates for them: every byte of `words` (each repeated in eight
// lanes), and with `belowSpace` every byte below 0x21. A candidate that is not in `ends` does not
// end the run; every byte of `ends` is a candidate.
struct RunStops {
  std::array<bool, 256> ends{};
  std::array<std::uint64_t, 4> words{};
  std::int32_t wordCount = 0;
  bool belowSpace = false;
};

// The stops `stops`, with whitespace and the zero byte when `whitespaceAndZero`. Up to four stops
// above 0x20 when `whitespaceAndZero`, up to four in all otherwise.
constexpr RunStops runStopsOf(std::string_view stops, bool whitespaceAndZero) {
  RunStops made;
  made.belowSpace = whitespaceAndZero;
  if (whitespaceAndZero) {
    made.ends[0] = true;
    for (int byte = 0; byte < 256; ++byte) {
      if (isWhitespace(static_cast<unsigned char>(byte))) made.ends[byte] = true;
    }
  }
  for (char stop : stops) {
    const auto byte = static_cast<unsigned char>(stop);
    made.ends[byte] = true;
    if (whitespaceAndZero && byte < 0x21) continue;
    made.words[static_cast<std::size_t>(made.wordCount++)] = 0x0101010101010101ULL * byte;
  }
  return made;
}

// The tokenizer's runs: inside a tag ('!', '"' and '>' end one), inside a comment ('"', '-') and
// within the double quotes of either ('\\', '"').
inline constexpr RunStops kTagRunStops = runStopsOf("!\">", false);
inline constexpr RunStops kCommentRunStops = runStopsOf("\"-", false);
inline constexpr RunStops kQuoteRunStops = runStopsOf("\\\"", false);
// The tag parser's runs: a tag name or a bare value (whitespace, '>' and the zero byte end one,
// which the parser must see to end a text there), an attribute name (the same and '='), a quoted
// value ('"', '\\' and the zero byte).
inline constexpr RunStops kNameStops = runStopsOf(">", true);
inline constexpr RunStops kAttributeNameStops = runStopsOf(">=", true);
inline constexpr RunStops kQuotedValueStops = runStopsOf(std::string_view("\"\\\0", 3), false);
static_assert(kTagRunStops.wordCount <= 4 && kQuotedValueStops.wordCount <= 4 &&
              kAttributeNameStops.wordCount <= 4);

// The bytes of `word` (eight document bytes, the first in the lowest lane) that may be stops, as
// the top bit of their lane. Each test flags every lane that holds its byte, and flags a lane
// wrongly only above one it flags rightly, so the lowest flag is always a candidate.
template <const RunStops& stops>
inline std::uint64_t candidatesIn(std::uint64_t word) {
  constexpr std::uint64_t kLow = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::uint64_t found = 0;
  if constexpr (stops.belowSpace) found = (word - kLow * 0x21) & ~word & kHigh;
  for (std::int32_t k = 0; k < stops.wordCount; ++k) {
    const std::uint64_t differs = word ^ stops.words[static_cast<std::size_t>(k)];
    found |= (differs - kLow) & ~differs & kHigh;
  }
  return found;
}

// The last index of the run that goes on after bytes[i]: the index before the first byte of
// `stops` among bytes[i+1..last], or `last` when there is none. Reads bytes[i+1..readable] at
// most, `readable` at or beyond `last`: a scanner whose range ends before its buffer does lets
// the search read on in whole words. Inline: the scanners call it on every tag.
template <const RunStops& stops>
inline std::int32_t lastOfRun(const unsigned char* bytes, std::int32_t i, std::int32_t last,
                              std::int32_t readable) {
  std::int32_t next = i + 1;
  if constexpr (std::endian::native == std::endian::little) {
    while (next <= last && readable - next >= 7) {
      std::uint64_t word;
      std::memcpy(&word, bytes + next, sizeof word);
      for (std::uint64_t found = candidatesIn<stops>(word); found != 0; found &= found - 1) {
        const std::int32_t at = next + std::countr_zero(found) / 8;
        if (stops.ends[bytes[at]]) return std::min(at - 1, last);
      }
      next += 8;
    }
  }
  while (next <= last && !stops.ends[bytes[next]]) ++next;
  return std::min(next - 1, last);
}

// The same, one byte at a time: the reference the eight-byte search is compared with.
std::int32_t lastOfRunByByte(const unsigned char* bytes, std::int32_t i, std::int32_t last,
                             const RunStops& stops);

#endif  // QUILLMERE_TEMPLATE_BYTE_RUN_H_
