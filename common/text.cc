// Text helpers shared by every unit.
#include "common/text.h"

#include <algorithm>
#include <cstring>

void upcaseInPlace(std::string& text) {
  for (char& c : text) c = static_cast<char>(upcaseByte(static_cast<unsigned char>(c)));
}

namespace {

bool isUpperLetter(unsigned char byte) { return byte >= 'A' && byte <= 'Z'; }

// Whether `upper` starts at bytes[at], in any letter case.
bool matchesAt(const unsigned char* bytes, std::size_t at, std::string_view upper) {
  for (std::size_t i = 0; i < upper.size(); ++i) {
    if (upcaseByte(bytes[at + i]) != static_cast<unsigned char>(upper[i])) return false;
  }
  return true;
}

}  // namespace

bool holdsUpcasedWord(const unsigned char* bytes, std::size_t length, std::string_view upper) {
  if (upper.empty() || upper.size() > length) return false;
  const std::size_t last = length - upper.size();  // the last index a match can start at
  const unsigned char first = static_cast<unsigned char>(upper[0]);
  const unsigned char second = upper.size() > 1 ? static_cast<unsigned char>(upper[1]) : 0;
  if (!isUpperLetter(first) || !isUpperLetter(second)) {
    for (std::size_t at = 0; at <= last; ++at) {
      if (matchesAt(bytes, at, upper)) return true;
    }
    return false;
  }
  // A byte with 0x20 set in it equals a lower-case letter exactly when the byte is that letter in
  // either case. Blocks of candidate starts are tested on their first two bytes without a branch,
  // which the compiler turns into a few vector steps per block; only a block with a candidate is
  // looked at start by start.
  const unsigned char firstLower = first | 0x20;
  const unsigned char secondLower = second | 0x20;
  constexpr std::size_t kBlock = 64;
  for (std::size_t start = 0; start <= last; start += kBlock) {
    const std::size_t end = std::min(last + 1, start + kBlock);
    unsigned char candidate = 0;
    for (std::size_t i = start; i < end; ++i) {
      candidate |= static_cast<unsigned char>(((bytes[i] | 0x20) == firstLower) &
                                              ((bytes[i + 1] | 0x20) == secondLower));
    }
    if (candidate == 0) continue;
    for (std::size_t at = start; at < end; ++at) {
      if (matchesAt(bytes, at, upper)) return true;
    }
  }
  return false;
}

bool holdsAnyUpcasedWord(const unsigned char* bytes, std::size_t length,
                         std::span<const std::string_view> upperWords) {
  // One scan for two words that begin with three letters, as the directive words do; any other set
  // is looked for word by word.
  constexpr std::size_t kLead = 3;  // the bytes a block is tested on: "sp" begins many a "span"
  const auto letterLead = [](std::string_view word) {
    if (word.size() < kLead) return false;
    for (std::size_t i = 0; i < kLead; ++i) {
      if (!isUpperLetter(static_cast<unsigned char>(word[i]))) return false;
    }
    return true;
  };
  if (upperWords.size() != 2 || !letterLead(upperWords[0]) || !letterLead(upperWords[1])) {
    for (std::string_view word : upperWords) {
      if (holdsUpcasedWord(bytes, length, word)) return true;
    }
    return false;
  }
  const std::string_view one = upperWords[0];
  const std::string_view two = upperWords[1];
  const std::size_t shortest = std::min(one.size(), two.size());
  if (shortest > length) return false;
  const std::size_t last = length - shortest;  // the last index a match can start at
  unsigned char oneLead[kLead];
  unsigned char twoLead[kLead];
  for (std::size_t i = 0; i < kLead; ++i) {
    oneLead[i] = static_cast<unsigned char>(one[i]) | 0x20;
    twoLead[i] = static_cast<unsigned char>(two[i]) | 0x20;
  }
  constexpr std::size_t kBlock = 256;
  for (std::size_t start = 0; start <= last; start += kBlock) {
    const std::size_t end = std::min(last + 1, start + kBlock);
    unsigned char candidate = 0;
    for (std::size_t i = start; i < end; ++i) {
      const unsigned char a = bytes[i] | 0x20;
      const unsigned char b = bytes[i + 1] | 0x20;
      const unsigned char c = bytes[i + 2] | 0x20;
      candidate |=
          static_cast<unsigned char>(((a == oneLead[0]) & (b == oneLead[1]) & (c == oneLead[2])) |
                                     ((a == twoLead[0]) & (b == twoLead[1]) & (c == twoLead[2])));
    }
    if (candidate == 0) continue;
    for (std::size_t at = start; at < end; ++at) {
      if ((at + one.size() <= length && matchesAt(bytes, at, one)) ||
          (at + two.size() <= length && matchesAt(bytes, at, two))) {
        return true;
      }
    }
  }
  return false;
}

bool isBlankRange(const unsigned char* bytes, std::int32_t first, std::int32_t last) {
  for (std::int32_t i = first; i <= last; ++i) {
    if (!isWhitespace(bytes[i])) return false;
  }
  return true;
}

std::string_view textOfRange(const unsigned char* bytes, std::int32_t first, std::int32_t last) {
  if (first > last) return {};
  const char* start = reinterpret_cast<const char*>(bytes) + first;
  std::size_t size = static_cast<std::size_t>(last) - static_cast<std::size_t>(first) + 1;
  const void* zero = std::memchr(start, 0, size);
  if (zero != nullptr) size = static_cast<std::size_t>(static_cast<const char*>(zero) - start);
  return std::string_view(start, size);
}

std::string_view textBeforeZero(std::string_view text) {
  std::size_t zero = text.find('\0');
  return zero == std::string_view::npos ? text : text.substr(0, zero);
}
