// Text helpers shared by every unit.
#include "common/text.h"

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
