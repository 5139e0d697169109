// The variable store over the process environment.
#include "store/variable_store.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <unordered_map>

#include "common/text.h"

extern char** environ;

namespace {

// Upper-cased name -> who gave the current value. Only variables the store assigned are listed.
std::unordered_map<std::string, VariableOrigin>& origins() {
  static std::unordered_map<std::string, VariableOrigin> table;
  return table;
}

std::string upcased(std::string_view name) {
  std::string key(name);
  upcaseInPlace(key);
  return key;
}

// Whether `name` can name an environment entry at all: an entry's name ends at its first "=", and
// the entry at its zero byte.
bool isEntryName(std::string_view name) {
  return name.find('=') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// Whether environment entry `entry` has the name `name` (an isEntryName) without regard to letter
// case. Looks at no more than the name's length and one byte: the value, which may be long, is
// never read.
bool entryHasName(const char* entry, std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (upcaseByte(static_cast<unsigned char>(entry[i])) !=
        upcaseByte(static_cast<unsigned char>(name[i]))) {
      return false;
    }
  }
  return entry[name.size()] == '=';
}

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (upcaseByte(static_cast<unsigned char>(a[i])) !=
        upcaseByte(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The name part of an environment entry: the text before its first "=".
std::string_view entryName(const char* entry) {
  const char* equals = std::strchr(entry, '=');
  return equals == nullptr ? std::string_view(entry) : std::string_view(entry, equals - entry);
}

// Every spelling under which the environment holds `name`, in environment order.
std::vector<std::string> spellingsOf(std::string_view name) {
  std::vector<std::string> found;
  if (environ == nullptr) return found;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view entryNameView = entryName(*entry);
    if (sameName(entryNameView, name)) found.emplace_back(entryNameView);
  }
  return found;
}

}  // namespace

void setVariable(std::string_view name, std::string_view value, VariableOrigin origin) {
  name = textBeforeZero(name);
  value = textBeforeZero(value);
  std::string entry;
  entry.reserve(name.size() + 1 + value.size());
  entry.append(name).append("=").append(value);
  std::size_t equals = entry.find('=');
  std::string variableName = entry.substr(0, equals);
  std::string newValue = entry.substr(equals + 1);
  if (variableName.empty()) return;

  std::vector<std::string> spellings = spellingsOf(variableName);
  if (newValue.empty()) {
    for (const std::string& spelling : spellings) unsetenv(spelling.c_str());
    origins().erase(upcased(variableName));
    return;
  }
  // Keep the spelling the environment already has, so that PATH assigned as "path" is still PATH
  // to the programs started later; drop any other spellings so that exactly one entry remains.
  const std::string keep = spellings.empty() ? variableName : spellings.front();
  if (spellings.size() > 1) {
    for (const std::string& spelling : spellings) unsetenv(spelling.c_str());
  }
  if (setenv(keep.c_str(), newValue.c_str(), 1) != 0) return;
  origins()[upcased(variableName)] = origin;
}

const char* getVariable(std::string_view name) {
  if (environ == nullptr || !isEntryName(name)) return nullptr;
  // Most entries differ in their first byte; test it before calling the comparison.
  const unsigned char first = name.empty() ? '=' : upcaseByte(static_cast<unsigned char>(name[0]));
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (upcaseByte(static_cast<unsigned char>(**entry)) != first) continue;
    if (entryHasName(*entry, name)) return *entry + name.size() + 1;
  }
  return nullptr;
}

VariableOrigin variableOrigin(std::string_view name) {
  if (getVariable(name) == nullptr) return VariableOrigin::Outside;
  auto found = origins().find(upcased(name));
  return found == origins().end() ? VariableOrigin::Outside : found->second;
}

std::vector<std::string> environmentEntries() {
  std::vector<std::string> entries;
  if (environ == nullptr) return entries;
  for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}
