// The checks on the two key/value files. Every entry is taken from the reader's own raw scan, so a
// finding is about what the reader does, not about a second reading of the format.
#include "tools/check/key_value_check.h"

#include <cstdint>
#include <map>

#include "common/text.h"
#include "store/key_value_file.h"

namespace {

constexpr char kEndOfText = 0x1A;

enum class FileRole {
  Configuration,  // every entry becomes a variable; a later entry replaces an earlier one
  Alias,          // entry point to template path; the first matching entry wins
};

// The file being checked and where its findings go.
struct KeyValueContext {
  std::string_view content;
  const std::string& fileName;
  TextPositions positions;
  std::vector<Finding>& findings;

  void add(Severity severity, std::int32_t index, std::string message) {
    const Position position = positionOf(positions, index);
    findings.push_back({fileName, position.line, position.column, severity, std::move(message)});
  }
  unsigned char byteAt(std::int32_t index) const {
    return static_cast<unsigned char>(content[static_cast<std::size_t>(index)]);
  }
  // The bytes first..last, whole (a zero byte does not end them); empty when first > last.
  std::string_view range(std::int32_t first, std::int32_t last) const {
    if (first > last) return {};
    return content.substr(static_cast<std::size_t>(first),
                          static_cast<std::size_t>(last - first + 1));
  }
};

bool keyIsQuoted(const KeyValueContext& file, const KeyValueRawEntry& entry) {
  return file.byteAt(entry.entryFirst) == '"';
}

// A quoted value's opening quote stands right before its first byte. After a quoted key a bare
// value may follow the key's closing quote at once, so that quote is not the value's.
bool valueIsQuoted(const KeyValueContext& file, const KeyValueRawEntry& entry) {
  if (entry.valueFirst < 1 || file.byteAt(entry.valueFirst - 1) != '"') return false;
  return !(keyIsQuoted(file, entry) && entry.valueFirst - 1 == entry.keyLast + 1);
}

// The key as the entry step makes it (up to a zero byte), for messages.
std::string_view keyText(const KeyValueContext& file, const KeyValueRawEntry& entry) {
  return textBeforeZero(file.range(entry.keyFirst, entry.keyLast));
}

// How the previous entry left its line: whether a bare value ended at a blank, so that this entry
// stands on the same line after it.
struct LineState {
  bool afterBareValue = false;  // the line goes on after a bare value
  std::int32_t valueFirst = 0;  // that value's range and its entry's key, for the message
  std::int32_t valueLast = -1;
  std::string key;
};

bool holdsLineEnd(std::string_view text) { return text.find('\n') != std::string_view::npos; }

// Reports what ends an entry early, drops it, or cuts one of its texts short; the same for both
// files. Yields whether the entry reaches a handler.
bool checkEntryShape(KeyValueContext& file, FileRole role, const KeyValueRawEntry& entry) {
  const std::string key(keyText(file, entry));
  const std::int32_t valueQuote = entry.valueFirst - 1;
  switch (entry.ending) {
    case KeyValueEnding::LineEndInQuotedKey:
      file.add(Severity::Error, entry.entryFirst,
               "the quote that opens this key is not closed on its line: the entry is ignored");
      return false;
    case KeyValueEnding::ContentEndAfterKey:
      file.add(Severity::Error, entry.entryFirst,
               "the file ends after the key " + quotedText(key) +
                   " and before a line end: the entry is ignored; end the line to keep it");
      return false;
    case KeyValueEnding::ContentEndInKeyEscape:
      file.add(Severity::Error, entry.entryFirst,
               "the file ends after a backslash inside this quoted key: the entry is ignored");
      return false;
    case KeyValueEnding::ContentEndInValueEscape:
      file.add(Severity::Error, valueQuote,
               "the file ends after a backslash inside the quoted value of " + quotedText(key) +
                   ": the entry is ignored");
      return false;
    case KeyValueEnding::LineEndInQuotedValue:
      file.add(Severity::Error, valueQuote,
               "the quote that opens the value of " + quotedText(key) +
                   " is not closed on its line: the text after it is dropped and " +
                   (role == FileRole::Alias ? "the entry point has no template path"
                                            : quotedText(key) + " is set to one space"));
      break;
    case KeyValueEnding::ContentEndInKey:
      if (keyIsQuoted(file, entry)) {
        file.add(Severity::Error, entry.entryFirst,
                 "the quote that opens this key is not closed before the end of the file: it is "
                 "read as the key " +
                     quotedText(key) + " without a value");
      }
      break;
    case KeyValueEnding::ContentEndInValue:
      if (valueIsQuoted(file, entry)) {
        file.add(Severity::Error, valueQuote,
                 "the quote that opens the value of " + quotedText(key) +
                     " is not closed before the end of the file: the value runs to the end");
      }
      break;
    case KeyValueEnding::LineEndAfterKey:
    case KeyValueEnding::ValueClosed:
      break;
  }

  switch (keyValueUse(file.content, entry)) {
    case KeyValueUse::Handed:
      break;
    case KeyValueUse::NotEmitted:
      return false;
    case KeyValueUse::EmptyKey:
      file.add(Severity::Error, entry.entryFirst, "empty key: the entry is ignored");
      return false;
    case KeyValueUse::EmptyValue:
      file.add(Severity::Error, valueQuote,
               role == FileRole::Alias
                   ? "empty template path: the entry is ignored, so entry point " +
                         quotedText(key) + " never matches here"
                   : "empty value: the entry is ignored, so " + quotedText(key) + " is not set");
      return false;
    case KeyValueUse::ZeroKey:
      file.add(Severity::Error, entry.entryFirst,
               "the key begins with a zero byte: the entry is ignored");
      return false;
    case KeyValueUse::ZeroValue:
      file.add(
          Severity::Error, entry.valueFirst,
          "the value of " + quotedText(key) + " begins with a zero byte: the entry is ignored");
      return false;
  }

  const std::string_view keyRange = file.range(entry.keyFirst, entry.keyLast);
  if (keyRange.size() != key.size()) {
    file.add(Severity::Warning, entry.entryFirst,
             "a zero byte cuts this key short: it reads as " + quotedText(key));
  }
  if (keyIsQuoted(file, entry) && holdsLineEnd(keyRange)) {
    file.add(Severity::Warning, entry.entryFirst,
             "this quoted key runs on into the next line: a backslash before a line end keeps the "
             "line end in the text");
  }
  if (entry.hasValue) {
    const std::string_view valueRange = file.range(entry.valueFirst, entry.valueLast);
    const std::string_view value = textBeforeZero(valueRange);
    if (valueRange.size() != value.size()) {
      file.add(Severity::Warning, entry.valueFirst,
               "a zero byte cuts the value of " + quotedText(key) + " short: it reads as " +
                   quotedText(value));
    }
    if (valueIsQuoted(file, entry) && holdsLineEnd(valueRange)) {
      file.add(Severity::Warning, valueQuote,
               "the quoted value of " + quotedText(key) +
                   " runs on into the next line: a backslash before a line end keeps the line "
                   "end in the text");
    }
  }
  return true;
}

// Remembers how `entry` leaves its line for the entry after it.
void noteLineState(const KeyValueContext& file, const KeyValueRawEntry& entry, LineState& line) {
  line = LineState();
  if (entry.ending != KeyValueEnding::ValueClosed || valueIsQuoted(file, entry)) return;
  if (file.byteAt(entry.endIndex) == '\n') return;
  line.afterBareValue = true;
  line.valueFirst = entry.valueFirst;
  line.valueLast = entry.valueLast;
  line.key = std::string(keyText(file, entry));
}

// Whether `entry` begins on the line of the bare value that `line` remembers.
bool followsBareValue(const KeyValueContext& file, const LineState& line,
                      const KeyValueRawEntry& entry) {
  if (!line.afterBareValue) return false;
  return !holdsLineEnd(file.range(line.valueLast + 1, entry.entryFirst - 1));
}

// What a "KEY=some words" line means to set KEY to: the rest of its line after the key's first "="
// (`nameSize` bytes in), up to a blank and "#" (a comment, once the value is quoted), without the
// blanks at its end or the double quotes around it. Empty when the key is quoted or the rest holds
// no blank, where the line does not read as one value.
std::string meantValue(const KeyValueContext& file, const KeyValueRawEntry& entry,
                       std::size_t nameSize) {
  if (keyIsQuoted(file, entry)) return {};
  const std::size_t first = static_cast<std::size_t>(entry.entryFirst) + nameSize + 1;
  std::string_view rest = file.content.substr(first);
  rest = rest.substr(0, rest.find('\n'));
  for (std::size_t i = 1; i < rest.size(); ++i) {
    if (rest[i] == '#' && isWhitespace(static_cast<unsigned char>(rest[i - 1]))) {
      rest = rest.substr(0, i);
      break;
    }
  }
  while (!rest.empty() && isWhitespace(static_cast<unsigned char>(rest.back()))) {
    rest.remove_suffix(1);
  }
  if (rest.size() >= 2 && rest.front() == '"' && rest.back() == '"') {
    rest = rest.substr(1, rest.size() - 2);
  }
  bool blank = false;
  for (const char byte : rest) blank = blank || isWhitespace(static_cast<unsigned char>(byte));
  return blank ? std::string(textBeforeZero(rest)) : std::string();
}

void checkConfigurationEntry(KeyValueContext& file, const KeyValueRawEntry& entry,
                             const LineState& line, std::map<std::string, std::int32_t>& seen,
                             std::vector<std::string>& assignedNames) {
  const std::string key(keyText(file, entry));
  const std::string value(entry.hasValue
                              ? textBeforeZero(file.range(entry.valueFirst, entry.valueLast))
                              : std::string_view(" "));
  // The variable store takes the text before the first "=" of KEY=VALUE as the name.
  const std::string assignment = key + "=" + value;
  const std::size_t equals = assignment.find('=');
  const std::string name = assignment.substr(0, equals);
  const std::string assigned = assignment.substr(equals + 1);

  if (name.empty()) {
    file.add(Severity::Error, entry.entryFirst,
             "the key " + quotedText(key) + " begins with \"=\": the entry sets no variable");
  } else if (name.size() < key.size()) {
    std::string message = "the key " + quotedText(key) + " holds \"=\": this entry sets " +
                          quotedText(name) + " to " + quotedText(assigned);
    const std::string meant =
        entry.hasValue ? meantValue(file, entry, name.size()) : key.substr(name.size() + 1);
    if (!meant.empty()) {
      message += "; to set " + quotedText(name) + " to " + quotedText(meant) +
                 ", write the name, a blank and the value";
      if (entry.hasValue) message += ", in double quotes since it holds blanks";
    }
    file.add(Severity::Error, entry.entryFirst, message);
  }

  if (followsBareValue(file, line, entry)) {
    file.add(Severity::Warning, entry.entryFirst,
             quotedText(key) + " begins a second entry on this line: the bare value " +
                 quotedText(file.range(line.valueFirst, line.valueLast)) + " of " +
                 quotedText(line.key) +
                 " ended at the blank before it; quote a value that holds blanks");
  }
  if (entry.hasValue && !valueIsQuoted(file, entry) && value == "#") {
    file.add(Severity::Warning, entry.valueFirst,
             "this \"#\" is the value of " + quotedText(key) +
                 ", not a comment: a comment begins only where an entry may begin");
  }

  if (name.empty()) return;
  std::string upperName = name;
  upcaseInPlace(upperName);
  const Position position = positionOf(file.positions, entry.entryFirst);
  auto [earlier, inserted] = seen.emplace(upperName, position.line);
  if (!inserted) {
    file.add(Severity::Warning, entry.entryFirst,
             quotedText(name) + " is set again: this value replaces the one from line " +
                 std::to_string(earlier->second));
    earlier->second = position.line;
  }
  assignedNames.push_back(upperName);
}

void checkAliasEntry(KeyValueContext& file, const KeyValueRawEntry& entry, const LineState& line,
                     std::map<std::string, std::int32_t>& seen,
                     std::vector<AliasEntry>& reachable) {
  const std::string key(keyText(file, entry));
  if (key.find_first_of("&=") != std::string::npos) {
    file.add(Severity::Error, entry.entryFirst,
             "entry point " + quotedText(key) +
                 " can never be requested: a request splits its parameters at \"&\" and \"=\"");
    return;
  }
  const Position position = positionOf(file.positions, entry.entryFirst);
  auto [earlier, inserted] = seen.emplace(key, position.line);
  if (!inserted) {
    file.add(Severity::Error, entry.entryFirst,
             "entry point " + quotedText(key) + " is listed again: the entry on line " +
                 std::to_string(earlier->second) + " matches first, so this one never does");
    return;
  }
  if (!entry.hasValue) {
    // A line end inside a quoted value has been reported already.
    if (entry.ending == KeyValueEnding::LineEndInQuotedValue) return;
    std::string message =
        "entry point " + quotedText(key) + " has no template path: it maps to \" \"";
    if (followsBareValue(file, line, entry)) {
      message += "; the bare path " + quotedText(file.range(line.valueFirst, line.valueLast)) +
                 " ended at the blank before it, so quote a path that holds blanks";
    }
    file.add(Severity::Error, entry.entryFirst, message);
    return;
  }
  reachable.push_back({key,
                       std::string(textBeforeZero(file.range(entry.valueFirst, entry.valueLast))),
                       positionOf(file.positions, entry.valueFirst)});
}

std::vector<KeyValueRawEntry> rawEntries(std::string_view content) {
  std::vector<KeyValueRawEntry> entries;
  scanKeyValueContent(content, [&](const KeyValueRawEntry& entry) {
    entries.push_back(entry);
    return HandlerAnswer::GoOn;
  });
  return entries;
}

}  // namespace

std::string readableKeyValueContent(std::string raw, const std::string& fileName,
                                    std::vector<Finding>& findings) {
  const std::size_t end = raw.find(kEndOfText);
  const std::size_t hidden = end == std::string::npos ? 0 : raw.size() - end - 1;
  reduceTextMode(raw);
  if (hidden > 0) {
    const Position position =
        positionOf(makeTextPositions(raw), static_cast<std::int32_t>(raw.size()));
    findings.push_back({fileName, position.line, position.column, Severity::Error,
                        "a Ctrl-Z byte (0x1A) ends the content here: the " +
                            std::to_string(hidden) + " bytes after it are never read"});
  }
  return raw;
}

void checkConfigurationContent(std::string_view content, const std::string& fileName,
                               std::vector<Finding>& findings,
                               std::vector<std::string>& assignedNames) {
  KeyValueContext file{content, fileName, makeTextPositions(content), findings};
  std::map<std::string, std::int32_t> seen;
  LineState line;
  for (const KeyValueRawEntry& entry : rawEntries(content)) {
    if (checkEntryShape(file, FileRole::Configuration, entry)) {
      checkConfigurationEntry(file, entry, line, seen, assignedNames);
    }
    noteLineState(file, entry, line);
  }
}

std::vector<AliasEntry> checkAliasContent(std::string_view content, const std::string& fileName,
                                          std::vector<Finding>& findings) {
  KeyValueContext file{content, fileName, makeTextPositions(content), findings};
  std::map<std::string, std::int32_t> seen;
  std::vector<AliasEntry> reachable;
  LineState line;
  for (const KeyValueRawEntry& entry : rawEntries(content)) {
    if (checkEntryShape(file, FileRole::Alias, entry)) {
      checkAliasEntry(file, entry, line, seen, reachable);
    }
    noteLineState(file, entry, line);
  }
  return reachable;
}
