// The directive vocabulary's look-ups.
#include "template/vocabulary.h"

#include <iterator>
#include <string>

#include "common/text.h"

std::string_view directiveWordList() {
  // Built once, on the first call; being static, it keeps the returned view valid after return.
  static const std::string list = [] {
    std::string words;
    const std::size_t count = std::size(kDirectives);
    for (std::size_t i = 0; i < count; ++i) {
      // With three rows, i=1 puts ", " before its word and i=2, the last, " or ".
      if (i > 0) words += i + 1 == count ? " or " : ", ";
      words += kDirectives[i].word;
    }
    return words;
  }();
  return list;
}
