// The directive vocabulary's look-ups.
#include "template/vocabulary.h"

#include <iterator>
#include <string>

#include "common/text.h"

const DirectiveRow* findDirective(std::string_view typeValue) {
  for (const DirectiveRow& row : kDirectives) {
    if (equalsUpcased(typeValue, row.word)) return &row;
  }
  return nullptr;
}

std::string_view directiveWordList() {
  static const std::string list = [] {
    std::string words;
    const std::size_t count = std::size(kDirectives);
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) words += i + 1 == count ? " or " : ", ";
      words += kDirectives[i].word;
    }
    return words;
  }();
  return list;
}

bool isActiveTagName(std::string_view name) {
  for (std::string_view word : kActiveWords) {
    if (equalsUpcased(name, word)) return true;
  }
  return false;
}
