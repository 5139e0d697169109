// What the site checker reports: findings with a file, a line and a column, and the helpers that
// place a byte index on its line and show site text inside a message.
#ifndef QUILLMERE_TOOLS_CHECK_DIAGNOSTIC_H_
#define QUILLMERE_TOOLS_CHECK_DIAGNOSTIC_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// How much a finding matters. Only errors make the checker fail.
enum class Severity {
  Error = 0,    // the site does something its author cannot mean
  Warning = 1,  // the site works as written, but likely not as meant
  Note = 2,     // depends on what a request brings
};

// One finding. A line of 0 stands for the file as a whole (no position).
struct Finding {
  std::string file;
  std::int32_t line = 0;
  std::int32_t column = 0;
  Severity severity = Severity::Error;
  std::string message;
};

// A line and a column, both counted from 1; the column counts bytes.
struct Position {
  std::int32_t line = 1;
  std::int32_t column = 1;
};

// The start index of every line of one text, for finding the position of a byte index.
struct TextPositions {
  std::vector<std::int32_t> lineStarts;
  std::int32_t length = 0;  // of the text
};

// Records where the lines of `content` begin. Only LF ends a line. `content` must be shorter than
// 2^31 bytes.
TextPositions makeTextPositions(std::string_view content);

// The position of byte `index`. An index at or past the end stands after the last byte; a negative
// index stands at 1:1.
Position positionOf(const TextPositions& positions, std::int32_t index);

// `text` between double quotes for a message: printable ASCII bytes as they are, a double quote
// and a backslash behind a backslash, LF, CR and TAB as \n, \r and \t, every other byte as \xNN.
// A text longer than 60 bytes is cut there and ends in "...".
std::string quotedText(std::string_view text);

// "file:line:column: severity: message", or "file: severity: message" for a whole file.
std::string formatFinding(const Finding& finding);

// "error", "warning" or "note".
std::string_view severityName(Severity severity);

#endif  // QUILLMERE_TOOLS_CHECK_DIAGNOSTIC_H_
