// The key/value text format shared by the configuration file and the alias file: entries of a key
// and an optional value, separated by whitespace and line ends, with comments. One scanner reads
// both files; applyConfigurationFile and lookUpAlias are its two users.
#ifndef QUILLMERE_STORE_KEY_VALUE_FILE_H_
#define QUILLMERE_STORE_KEY_VALUE_FILE_H_

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// A handler's answer after one entry: go on with the scan, or end it at once.
enum class HandlerAnswer {
  GoOn,
  Stop,
};

// The scanner's state: what has been read of the current entry so far.
enum class KeyValueScanState {
  EntryStart = 1,         // between entries: an entry or a comment may begin with the next byte
  KeyQuoted = 2,          // inside a quoted key, after its opening quote
  AfterKey = 3,           // after a complete key, in the whitespace before a value
  KeyQuotedEscape = 4,    // inside a quoted key, right after a backslash
  KeyBare = 5,            // inside a bare key
  ValueQuotedEscape = 6,  // inside a quoted value, right after a backslash
  ValueQuoted = 7,        // inside a quoted value, after its opening quote
  ValueBare = 8,          // inside a bare value
  CommentLine = 9,        // inside a comment, up to the line end
};

// What ended one raw entry of the scanner. The first five are emissions of the scan; the other four
// are places where the scan drops what it has read of an entry, reported so that a checker can
// point at them.
enum class KeyValueEnding {
  LineEndAfterKey = 0,        // a line end after a bare or quoted key: key with no value
  ValueClosed = 1,            // the quote closing a quoted value, or whitespace after a bare value
  LineEndInQuotedValue = 2,   // a line end inside a quoted value: key with no value
  ContentEndInKey = 3,        // the content ended inside a quoted or bare key: key with no value
  ContentEndInValue = 4,      // the content ended inside a quoted or bare value: key and value
  LineEndInQuotedKey = 5,     // a line end inside a quoted key: the entry is abandoned
  ContentEndAfterKey = 6,     // the content ended after a key, before any value: nothing emitted
  ContentEndInKeyEscape = 7,  // the content ended after a backslash in a quoted key: nothing
  ContentEndInValueEscape = 8,  // the content ended after a backslash in a quoted value: nothing
};

// One entry as the scanner sees it, before the entry step decides whether a handler gets it.
// Every index is a byte index into the scanned content, and every range is inclusive; a range whose
// first index lies beyond its last is empty.
struct KeyValueRawEntry {
  KeyValueEnding ending = KeyValueEnding::LineEndAfterKey;
  // Index of the byte that began the entry: its opening quote or the first byte of a bare key.
  std::int32_t entryFirst = 0;
  // Index of the byte whose reading ended the entry, or the content's length when the content
  // ended.
  std::int32_t endIndex = 0;
  // The key's bytes, without quotes. For LineEndInQuotedKey and ContentEndInKeyEscape, the bytes of
  // the quoted key read before the end.
  std::int32_t keyFirst = 0;
  std::int32_t keyLast = -1;
  // Whether the entry carries a value range. False for every entry emitted as a key with no value.
  bool hasValue = false;
  // The value's bytes, without quotes, when hasValue. For LineEndInQuotedValue and
  // ContentEndInValueEscape, the bytes of the quoted value read before the end, which are dropped.
  std::int32_t valueFirst = 0;
  std::int32_t valueLast = -1;
};

// How the entry step treats a raw entry. The checks run in this order.
enum class KeyValueUse {
  Handed = 0,      // the handler receives it
  NotEmitted = 1,  // one of the endings that emit nothing
  EmptyKey = 2,    // emitted, but ignored: the key range is empty
  EmptyValue = 3,  // emitted, but ignored as a whole: it has a value range and the range is empty
  ZeroKey = 4,     // emitted, but ignored: the key begins with a zero byte, so its text is empty
  ZeroValue = 5,   // emitted, but ignored as a whole: the value begins with a zero byte
};

// The entry step's verdict on `entry`, a raw entry of `content`.
KeyValueUse keyValueUse(std::string_view content, const KeyValueRawEntry& entry);

// Receives one raw entry; answering Stop ends the scan at once.
using KeyValueRawHandler = std::function<HandlerAnswer(const KeyValueRawEntry& entry)>;

// Receives one entry's key and value texts. Both end at their first zero byte and are never empty;
// an entry without a value has the value " ". The views are valid only during the call.
using KeyValueHandler = std::function<HandlerAnswer(std::string_view key, std::string_view value)>;

// Scans `content` once, forward, from the EntryStart state, and hands `handler` every raw entry in
// order: each emission of the scan (including those the entry step will ignore) and each place
// where the scan drops an entry it had begun. When the handler answers Stop, nothing more is
// reported, the end of the content included. `content` must be shorter than 2^31 bytes.
void scanKeyValueContent(std::string_view content, const KeyValueRawHandler& handler);

// Reduces raw file bytes the way a text-mode read does: cuts them before the first 0x1A byte, then
// turns each CR LF pair into one LF. A CR that no LF follows stays.
void reduceTextMode(std::string& bytes);

// Hands `handler` every entry of `content` (already reduced by reduceTextMode) that the entry step
// keeps, in order, until the content ends or the handler answers Stop. `content` must be shorter
// than 2^31 bytes.
void readKeyValueContent(std::string_view content, const KeyValueHandler& handler);

// Reads the file `fileName` whole (its bytes reduced by reduceTextMode) and hands its entries to
// `handler` as readKeyValueContent does. A file that can't be opened or read, a directory, a file
// whose size can't be found and a file of 2^31 bytes or more yield no entries. Nothing of the file
// is kept after the call.
void readKeyValueFile(const std::string& fileName, const KeyValueHandler& handler);

// As readKeyValueFile(fileName, handler), from the file `file` is open on, read from its first
// byte. The caller keeps `file`.
void readKeyValueFile(std::FILE* file, const KeyValueHandler& handler);

// Assigns every entry of the file `fileName`, in order, with setVariable(key, value) as a site
// value; a later entry for a name replaces an earlier one. A missing or unreadable file assigns
// nothing. An entry never removes a variable, since a value text is never empty.
void applyConfigurationFile(const std::string& fileName);

// Looks `entryPointName` (up to its first zero byte) up in the alias file `aliasFileName` (the
// aliasFileName setting): the template path is the value of the first entry whose key equals the
// name byte for byte, letter case significant, taken whole at any length and never empty. Nothing
// when the file is missing or unreadable or no entry matches.
std::optional<std::string> lookUpAlias(const std::string& aliasFileName,
                                       std::string_view entryPointName);

#endif  // QUILLMERE_STORE_KEY_VALUE_FILE_H_
