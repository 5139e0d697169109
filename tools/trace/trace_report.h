// The tracer's report: every step a traced request tells its observer, as one line of text or one
// JSON object each, in the order of the request, with the place in the site each step stood at.
// From the second pass on, a step stands in the output of the pass before; the report says where
// those bytes came from: a file and its line and column, or the step that wrote them.
#ifndef QUILLMERE_TOOLS_TRACE_TRACE_REPORT_H_
#define QUILLMERE_TOOLS_TRACE_TRACE_REPORT_H_

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "driver/main_flow.h"
#include "tools/trace/trace_options.h"

// Where a run of output bytes came from.
struct Origin {
  bool fromFile = false;  // copied from a file; otherwise written by a step
  std::string where;      // the file, as the report names it, or the step that wrote the bytes
  // For a file: the first byte of the stretch copied, its line and column, and the offset of every
  // LF in the stretch.
  std::int64_t offset = 0;
  std::int32_t line = 1;
  std::int32_t column = 1;
  std::vector<std::int64_t> lineFeeds;
};

// Output bytes first..first+length-1 of a pass, the bytes of `origin` from `offset` on.
struct OriginPiece {
  std::int64_t first = 0;
  std::int64_t length = 0;
  std::shared_ptr<const Origin> origin;
  std::int64_t offset = 0;  // for a file: the offset in the file of the piece's first byte
};

// Where every byte of one pass's output came from, in output order.
struct OriginMap {
  std::vector<OriginPiece> pieces;
};

// Appends the bytes `from` of `map` covers from offset `first` on, `length` of them, as they stand
// in another output from `to`: a later pass copied them there.
void carryOrigins(const OriginMap& map, std::int64_t first, std::int64_t length, std::int64_t to,
                  OriginMap& into);

// Where byte `offset` of the pass output that `map` describes came from: "FILE:LINE:COLUMN", or
// the step that wrote it; empty when the map does not cover it.
std::string originOf(const OriginMap& map, std::int64_t offset);

// One field of a JSON report.
struct JsonField {
  std::string key;
  std::string value;  // the JSON text of the value
};

// A JSON string of `text`: " \ and control bytes escaped, valid UTF-8 as it stands, every byte
// that is not part of valid UTF-8 as the character of the same number (\u00XX).
std::string jsonString(std::string_view text);

// `text` between double quotes for a report line: printable ASCII as it is, " and \ behind a
// backslash, LF, CR and TAB as \n, \r and \t, every other byte as \xNN; cut after `limit` bytes
// with "..." when it is longer.
std::string inQuotes(std::string_view text, std::size_t limit = 80);

// The report as it is written: its format, where it goes, and what it knows of the request so far.
struct TraceReport {
  TraceFormat format = TraceFormat::Text;
  std::FILE* to = stderr;
  std::string siteDirectory;       // the working directory the request started in
  std::string templatePath;        // as the alias file gives it
  std::int32_t pass = 1;           // the pass that runs now
  std::vector<std::string> files;  // the file open at each depth from 1, as the report names it
  std::string pageFile;            // -o
  OriginMap previous;              // where the bytes of the last pass's output came from
  OriginMap current;               // the same for the pass that runs now
  PassResult lastResult = PassResult::Unchanged;
  // Where each variable the request's ADDs assigned (upper-cased) was last assigned.
  std::map<std::string, std::string> assignedBy;
  bool failed = false;  // a line could not be written
};

// The observer that writes `report`'s lines; `report` must outlive the request.
RequestObserver traceObserver(TraceReport& report);

// The first line: the request's method and parameters.
void reportRequest(TraceReport& report, const TraceOptions& options);

// The last line: the response's status, header and body size, and the error page when it is one.
void reportResponse(TraceReport& report, const RequestOutcome& outcome, std::string_view header,
                    std::int64_t bodyBytes);

// Writes one report line: `text` after the location, or a JSON object with "event": `event`, the
// location and `fields`. An empty `location` writes the text alone.
struct TraceLocation {
  bool known = false;  // false for a step of the request as a whole
  std::int32_t pass = 1;
  std::int32_t depth = 0;
  std::string file;  // empty for a later pass's own input
  std::int32_t line = 0;
  std::int32_t column = 0;
  std::int64_t offset = 0;
  std::string from;  // for a later pass's own input: where the bytes came from
};

// The location as the text report writes it: "FILE:LINE:COLUMN" (with " (pass N)" after the first
// pass), or "pass N @OFFSET" with where the bytes came from in parentheses.
std::string locationText(const TraceLocation& location);

#endif  // QUILLMERE_TOOLS_TRACE_TRACE_REPORT_H_
