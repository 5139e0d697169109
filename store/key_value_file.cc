// The key/value file reader: the text-mode reduction, the scanner, the entry step, and the two
// users of the format (the configuration file and the alias lookup).
#include "store/key_value_file.h"

#include <cstdio>
#include <limits>
#include <memory>

#include "common/text.h"
#include "exec/file_stream.h"
#include "store/variable_store.h"

namespace {

constexpr unsigned char kQuote = 0x22;
constexpr unsigned char kBackslash = 0x5C;
constexpr unsigned char kHash = 0x23;
constexpr unsigned char kLineFeed = 0x0A;
constexpr char kEndOfText = 0x1A;

// The largest content whose every index, and its length, fits a std::int32_t.
constexpr long kMaxContentLength = std::numeric_limits<std::int32_t>::max();

// Starts a new entry at `first`, whose key begins at `keyFirst`.
KeyValueRawEntry beginEntry(std::int32_t first, std::int32_t keyFirst) {
  KeyValueRawEntry entry;
  entry.entryFirst = first;
  entry.keyFirst = keyFirst;
  return entry;
}

// Hands `entry` to `handler` as ended by `ending` at `index`. True when the handler said stop.
bool report(KeyValueRawEntry& entry, KeyValueEnding ending, std::int32_t index, bool hasValue,
            const KeyValueRawHandler& handler) {
  entry.ending = ending;
  entry.endIndex = index;
  entry.hasValue = hasValue;
  return handler(entry) == HandlerAnswer::Stop;
}

// Reads the whole of the open file into `bytes`. False when it can't be read.
bool readFileContent(std::FILE* file, std::string& bytes) {
  std::unique_ptr<unsigned char[]> content;
  const std::int64_t got = readWholeFile(file, content, kMaxContentLength);
  if (got < 0) return false;
  bytes.assign(reinterpret_cast<const char*>(content.get()), static_cast<std::size_t>(got));
  return true;
}

}  // namespace

// Rules that are easy to get wrong:
// - A hash begins a comment only in EntryStart; everywhere else it is an ordinary byte.
// - The byte after a backslash inside quotes is taken without being examined, LF and quote
//   included, and the backslash stays in the text.
// - AfterKey emits at a line end but not at the end of the content; a quoted value cut by a line
// end
//   is emitted as a key with no value.
// - LF counts as whitespace, so rows that test for LF come before the whitespace rows.
void scanKeyValueContent(std::string_view content, const KeyValueRawHandler& handler) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(content.data());
  const auto n = static_cast<std::int32_t>(content.size());
  KeyValueScanState state = KeyValueScanState::EntryStart;
  KeyValueRawEntry entry;
  for (std::int32_t i = 0; i < n; ++i) {
    const unsigned char byte = bytes[i];
    switch (state) {
      case KeyValueScanState::EntryStart:
        if (byte == kHash) {
          state = KeyValueScanState::CommentLine;
        } else if (isWhitespace(byte)) {
          // still between entries
        } else if (byte == kQuote) {
          entry = beginEntry(i, i + 1);
          state = KeyValueScanState::KeyQuoted;
        } else {
          entry = beginEntry(i, i);
          state = KeyValueScanState::KeyBare;
        }
        break;
      case KeyValueScanState::KeyQuoted:
        if (byte == kLineFeed) {
          entry.keyLast = i - 1;
          if (report(entry, KeyValueEnding::LineEndInQuotedKey, i, false, handler)) return;
          state = KeyValueScanState::EntryStart;
        } else if (byte == kBackslash) {
          state = KeyValueScanState::KeyQuotedEscape;
        } else if (byte == kQuote) {
          entry.keyLast = i - 1;
          state = KeyValueScanState::AfterKey;
        }
        break;
      case KeyValueScanState::AfterKey:
        if (byte == kLineFeed) {
          if (report(entry, KeyValueEnding::LineEndAfterKey, i, false, handler)) return;
          state = KeyValueScanState::EntryStart;
        } else if (isWhitespace(byte)) {
          // still before the value
        } else if (byte == kQuote) {
          entry.valueFirst = i + 1;
          state = KeyValueScanState::ValueQuoted;
        } else {
          entry.valueFirst = i;
          state = KeyValueScanState::ValueBare;
        }
        break;
      case KeyValueScanState::KeyQuotedEscape:
        state = KeyValueScanState::KeyQuoted;
        break;
      case KeyValueScanState::KeyBare:
        if (byte == kLineFeed) {
          entry.keyLast = i - 1;
          if (report(entry, KeyValueEnding::LineEndAfterKey, i, false, handler)) return;
          state = KeyValueScanState::EntryStart;
        } else if (isWhitespace(byte)) {
          entry.keyLast = i - 1;
          state = KeyValueScanState::AfterKey;
        }
        break;
      case KeyValueScanState::ValueQuotedEscape:
        state = KeyValueScanState::ValueQuoted;
        break;
      case KeyValueScanState::ValueQuoted:
        if (byte == kLineFeed) {
          entry.valueLast = i - 1;
          if (report(entry, KeyValueEnding::LineEndInQuotedValue, i, false, handler)) return;
          state = KeyValueScanState::EntryStart;
        } else if (byte == kBackslash) {
          state = KeyValueScanState::ValueQuotedEscape;
        } else if (byte == kQuote) {
          entry.valueLast = i - 1;
          if (report(entry, KeyValueEnding::ValueClosed, i, true, handler)) return;
          state = KeyValueScanState::EntryStart;
        }
        break;
      case KeyValueScanState::ValueBare:
        if (isWhitespace(byte)) {
          entry.valueLast = i - 1;
          if (report(entry, KeyValueEnding::ValueClosed, i, true, handler)) return;
          state = KeyValueScanState::EntryStart;
        }
        break;
      case KeyValueScanState::CommentLine:
        if (byte == kLineFeed) state = KeyValueScanState::EntryStart;
        break;
    }
  }

  switch (state) {
    case KeyValueScanState::EntryStart:
    case KeyValueScanState::CommentLine:
      break;
    case KeyValueScanState::KeyQuoted:
    case KeyValueScanState::KeyBare:
      entry.keyLast = n - 1;
      report(entry, KeyValueEnding::ContentEndInKey, n, false, handler);
      break;
    case KeyValueScanState::ValueQuoted:
    case KeyValueScanState::ValueBare:
      entry.valueLast = n - 1;
      report(entry, KeyValueEnding::ContentEndInValue, n, true, handler);
      break;
    case KeyValueScanState::AfterKey:
      report(entry, KeyValueEnding::ContentEndAfterKey, n, false, handler);
      break;
    case KeyValueScanState::KeyQuotedEscape:
      entry.keyLast = n - 1;
      report(entry, KeyValueEnding::ContentEndInKeyEscape, n, false, handler);
      break;
    case KeyValueScanState::ValueQuotedEscape:
      entry.valueLast = n - 1;
      report(entry, KeyValueEnding::ContentEndInValueEscape, n, false, handler);
      break;
  }
}

KeyValueUse keyValueUse(std::string_view content, const KeyValueRawEntry& entry) {
  switch (entry.ending) {
    case KeyValueEnding::LineEndAfterKey:
    case KeyValueEnding::ValueClosed:
    case KeyValueEnding::LineEndInQuotedValue:
    case KeyValueEnding::ContentEndInKey:
    case KeyValueEnding::ContentEndInValue:
      break;
    case KeyValueEnding::LineEndInQuotedKey:
    case KeyValueEnding::ContentEndAfterKey:
    case KeyValueEnding::ContentEndInKeyEscape:
    case KeyValueEnding::ContentEndInValueEscape:
      return KeyValueUse::NotEmitted;
  }
  if (entry.keyFirst > entry.keyLast) return KeyValueUse::EmptyKey;
  if (entry.hasValue && entry.valueFirst > entry.valueLast) return KeyValueUse::EmptyValue;
  // A text ends at its first zero byte. A key or value made empty that way is ignored like an empty
  // range, so that a handler never sees an empty text and a configuration entry never removes a
  // variable.
  if (content[static_cast<std::size_t>(entry.keyFirst)] == '\0') return KeyValueUse::ZeroKey;
  if (entry.hasValue && content[static_cast<std::size_t>(entry.valueFirst)] == '\0') {
    return KeyValueUse::ZeroValue;
  }
  return KeyValueUse::Handed;
}

void reduceTextMode(std::string& bytes) {
  const std::size_t end = bytes.find(kEndOfText);
  if (end != std::string::npos) bytes.resize(end);
  std::size_t out = 0;
  for (std::size_t in = 0; in < bytes.size(); ++in) {
    if (bytes[in] == '\r' && in + 1 < bytes.size() && bytes[in + 1] == '\n') continue;
    bytes[out++] = bytes[in];
  }
  bytes.resize(out);
}

void readKeyValueContent(std::string_view content, const KeyValueHandler& handler) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(content.data());
  scanKeyValueContent(content, [&](const KeyValueRawEntry& entry) {
    if (keyValueUse(content, entry) != KeyValueUse::Handed) return HandlerAnswer::GoOn;
    const std::string_view key = textOfRange(bytes, entry.keyFirst, entry.keyLast);
    const std::string_view value =
        entry.hasValue ? textOfRange(bytes, entry.valueFirst, entry.valueLast) : " ";
    return handler(key, value);
  });
}

void readKeyValueFile(std::FILE* file, const KeyValueHandler& handler) {
  std::string content;
  if (!readFileContent(file, content)) return;
  reduceTextMode(content);
  readKeyValueContent(content, handler);
}

void readKeyValueFile(const std::string& fileName, const KeyValueHandler& handler) {
  // Only a regular file opens: a directory, or a pipe that would hold the request, yields nothing.
  FilePointer file = openFileForReading(fileName.c_str());
  if (file) readKeyValueFile(file.get(), handler);
}

void applyConfigurationFile(const std::string& fileName) {
  readKeyValueFile(fileName, [](std::string_view key, std::string_view value) {
    setVariable(key, value, VariableOrigin::Site);
    return HandlerAnswer::GoOn;
  });
}

std::optional<std::string> lookUpAlias(const std::string& aliasFileName,
                                       std::string_view entryPointName) {
  std::optional<std::string> templatePath;
  const std::string_view name = textBeforeZero(entryPointName);
  readKeyValueFile(aliasFileName, [&](std::string_view key, std::string_view value) {
    if (key != name) return HandlerAnswer::GoOn;
    templatePath.emplace(value);
    return HandlerAnswer::Stop;
  });
  return templatePath;
}
