// Text helpers shared by every unit.
#include "common/text.h"

#include <algorithm>
#include <cstring>

void upcaseInPlace(std::string& text) {
  for (char& c : text) c = static_cast<char>(upcaseByte(static_cast<unsigned char>(c)));
}

bool equalsUpcased(std::string_view written, std::string_view upper) {
  if (written.size() != upper.size()) return false;
  for (std::size_t i = 0; i < written.size(); ++i) {
    if (upcaseByte(static_cast<unsigned char>(written[i])) !=
        static_cast<unsigned char>(upper[i])) {
      return false;
    }
  }
  return true;
}

bool holdsUpcasedWord(const unsigned char* bytes, std::size_t length, std::string_view upper) {
  if (upper.size() > length) return false;
  const std::size_t last = length - upper.size();  // the last index a match can start at
  const unsigned char first = static_cast<unsigned char>(upper[0]);
  const unsigned char second = upper.size() > 1 ? static_cast<unsigned char>(upper[1]) : 0;
  // Blocks of 64 candidate starts are tested on their first two bytes without a branch, so that the
  // compiler can do a whole block in a few vector steps; only a block with a candidate is looked at
  // byte by byte.
  constexpr std::size_t kBlock = 64;
  for (std::size_t start = 0; start <= last; start += kBlock) {
    const std::size_t end = std::min(last + 1, start + kBlock);
    bool candidate = false;
    if (upper.size() > 1) {
      for (std::size_t i = start; i < end; ++i) {
        candidate |= (upcaseByte(bytes[i]) == first) & (upcaseByte(bytes[i + 1]) == second);
      }
    } else {
      for (std::size_t i = start; i < end; ++i) candidate |= upcaseByte(bytes[i]) == first;
    }
    if (!candidate) continue;
    for (std::size_t i = start; i < end; ++i) {
      std::size_t matched = 0;
      while (matched < upper.size() &&
             upcaseByte(bytes[i + matched]) == static_cast<unsigned char>(upper[matched])) {
        ++matched;
      }
      if (matched == upper.size()) return true;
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
