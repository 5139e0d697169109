// The words the program reads in a template's markup, and the directives they make up. The pass
// carries directives out through the rows here, and the checker, the pass loop's shortcut and the
// tag parser read the same words, so that a directive is added or changed in this unit alone.
#ifndef QUILLMERE_TEMPLATE_VOCABULARY_H_
#define QUILLMERE_TEMPLATE_VOCABULARY_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/text.h"

// Tag names, attribute names and keyword values, in upper case: markup matches them in any letter
// case (compare with equalsUpcased).
constexpr std::string_view kSpecialWord = "SPECIAL";    // the tag name of a directive
constexpr std::string_view kTypeWord = "TYPE";          // which directive a SPECIAL tag is
constexpr std::string_view kNameWord = "NAME";          // the variable or file it names
constexpr std::string_view kValueWord = "VALUE";        // the value an ADD assigns
constexpr std::string_view kScriptWord = "SCRIPT";      // the tag that opens a script region
constexpr std::string_view kScriptEndWord = "/SCRIPT";  // the tag that closes it
constexpr std::string_view kRunOnWord = "RUNON";        // where a SCRIPT region runs
constexpr std::string_view kServerWord = "SERVER";      // RUNON's value for a server region
constexpr std::string_view kLanguageWord = "LANGUAGE";  // a region's language
constexpr std::string_view kPerlWord = "PERL";          // the one language that runs

enum class DirectiveType : std::uint8_t {
  Display = 0,  // inserts a variable's value
  Include = 1,  // processes a file in the tag's place, inside the file's directory
  Add = 2,      // assigns a variable
};

// One directive: the TYPE word that names it and what it needs and does.
struct DirectiveRow {
  DirectiveType type;
  std::string_view word;     // the TYPE value, upper case
  bool readsValue;           // whether it reads VALUE (without one, ADD removes the variable)
  bool setsChanged;          // whether carrying it out asks for another pass by itself
  std::string_view summary;  // what it does, for messages: "inserts the value of the variable"
};

// Every directive takes NAME: without a NAME value the tag is copied as it stands.
constexpr DirectiveRow kDirectives[] = {
    {DirectiveType::Display, "DISPLAY", false, true, "inserts the value of the variable NAME"},
    {DirectiveType::Include, "INCLUDE", false, false,
     "processes the file NAME in its place, inside that file's directory"},
    {DirectiveType::Add, "ADD", true, true,
     "assigns VALUE to the variable NAME (no VALUE removes it)"},
};

// The row whose word equals `typeValue` upper-cased; nullptr for any other TYPE value. Inline, as
// is isActiveTagName: a pass asks on every directive and every tag.
inline const DirectiveRow* findDirective(std::string_view typeValue) {
  for (const DirectiveRow& row : kDirectives) {
    if (equalsUpcased(typeValue, row.word)) return &row;
  }
  return nullptr;
}

// The directives' words as "DISPLAY, INCLUDE or ADD", for messages and usage texts.
std::string_view directiveWordList();

// The tag names whose attributes anything reads: a directive's and a region opener's. A document
// that holds neither, in any letter case, is copied by a pass unchanged.
constexpr std::string_view kActiveWords[] = {kSpecialWord, kScriptWord};
constexpr std::size_t kLongestActiveWord = 7;
static_assert(kSpecialWord.size() <= kLongestActiveWord &&
              kScriptWord.size() <= kLongestActiveWord);

// Whether a tag's name, as written, is one of kActiveWords in some letter case.
inline bool isActiveTagName(std::string_view name) {
  for (std::string_view word : kActiveWords) {
    if (equalsUpcased(name, word)) return true;
  }
  return false;
}

// The tag names a pass or the classifier reads: the active words and the one that ends a region.
constexpr std::string_view kReadTagNames[] = {kSpecialWord, kScriptWord, kScriptEndWord};

// Whether a tag name that begins with `byte` may be one of kReadTagNames in some letter case. A
// tag whose name cannot be is copied as it stands whatever else it holds.
inline bool mayBeginReadTagName(unsigned char byte) {
  for (std::string_view word : kReadTagNames) {
    if (upcaseByte(byte) == static_cast<unsigned char>(word.front())) return true;
  }
  return false;
}

#endif  // QUILLMERE_TEMPLATE_VOCABULARY_H_
