// The tracer's report lines, and the map of where each pass's output bytes came from.
#include "tools/trace/trace_report.h"

#include <string.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "common/text.h"
#include "store/variable_store.h"
#include "template/processing_pass.h"
#include "template/vocabulary.h"

namespace {

// ---- Where output bytes came from.

// The line and column of byte `offset` of a file stretch that `origin` describes.
void lineAndColumn(const Origin& origin, std::int64_t offset, std::int32_t& line,
                   std::int32_t& column) {
  const auto after = std::lower_bound(origin.lineFeeds.begin(), origin.lineFeeds.end(), offset);
  const auto feeds = static_cast<std::int32_t>(after - origin.lineFeeds.begin());
  if (feeds == 0) {
    line = origin.line;
    column = origin.column + static_cast<std::int32_t>(offset - origin.offset);
  } else {
    // Past a feed the stretch's own starting column no longer matters: the column is the distance
    // from the last feed before `offset`, which makes the byte right after it column 1.
    line = origin.line + feeds;
    column = static_cast<std::int32_t>(offset - *(after - 1));
  }
}

// Appends without sorting, so callers must add pieces in rising order of `first`; the binary
// searches in carryOrigins and originOf depend on it. `offset` is where the piece's first byte
// stands within its origin.
void addPiece(OriginMap& map, std::int64_t first, std::int64_t length,
              std::shared_ptr<const Origin> origin, std::int64_t offset) {
  if (length <= 0) return;
  map.pieces.push_back(OriginPiece{first, length, std::move(origin), offset});
}

// ---- Report lines.

std::string number(std::int64_t value) { return std::to_string(value); }

// A JsonField's value is finished JSON text that emit copies unchanged, so strings have to be
// quoted and escaped here, while numbers, booleans and null go in bare.
JsonField stringField(std::string key, std::string_view value) {
  return JsonField{std::move(key), jsonString(value)};
}

JsonField numberField(std::string key, std::int64_t value) {
  return JsonField{std::move(key), number(value)};
}

JsonField boolField(std::string key, bool value) {
  return JsonField{std::move(key), value ? "true" : "false"};
}

JsonField nullField(std::string key) { return JsonField{std::move(key), "null"}; }

// A failed write sets `failed` and nothing here clears it again, so one lost line marks the whole
// report even if later lines succeed.
void writeLine(TraceReport& report, const std::string& line) {
  if (std::fwrite(line.data(), 1, line.size(), report.to) != line.size() ||
      std::fputc('\n', report.to) == EOF) {
    report.failed = true;
  }
}

// Writes one report: in text, the location (when known), ": " and `text`; in JSON, an object with
// the event, the location's fields and `fields`.
void emit(TraceReport& report, std::string_view event, const TraceLocation& location,
          const std::string& text, const std::vector<JsonField>& fields) {
  // The text form ignores `fields`, so whatever a reader of the text needs has to be in `text`
  // already.
  if (report.format == TraceFormat::Text) {
    writeLine(report, location.known ? locationText(location) + ": " + text : text);
    return;
  }
  std::string line = "{\"event\":" + jsonString(event);
  std::vector<JsonField> all;
  if (location.known) {
    all.push_back(numberField("pass", location.pass));
    all.push_back(numberField("depth", location.depth));
    // A place in an earlier pass's output has no file. The three keys are still written, as null,
    // so that objects with a location have the same keys; "offset" and "from" then say where it
    // is.
    if (location.file.empty()) {
      all.push_back(nullField("file"));
      all.push_back(nullField("line"));
      all.push_back(nullField("column"));
    } else {
      all.push_back(stringField("file", location.file));
      all.push_back(numberField("line", location.line));
      all.push_back(numberField("column", location.column));
    }
    all.push_back(numberField("offset", location.offset));
    all.push_back(location.from.empty() ? nullField("from") : stringField("from", location.from));
  }
  all.insert(all.end(), fields.begin(), fields.end());
  // The event is already in the object, so a comma can go before each of these fields without a
  // special case for the first.
  for (const JsonField& field : all) line += "," + jsonString(field.key) + ":" + field.value;
  line += "}";
  writeLine(report, line);
}

// Turns a place into a location using the report's current state, so it must run before a handler
// changes `files` or `pass`. Depth 0 is the template in pass 1 and the previous pass's output
// later on; depth N above 0 is the included file at files[N - 1].
TraceLocation locate(const TraceReport& report, const SourcePlace& place) {
  TraceLocation location;
  location.known = true;
  location.pass = report.pass;
  location.depth = place.depth;
  location.offset = place.offset;
  if (place.depth > 0) {
    const auto index = static_cast<std::size_t>(place.depth - 1);
    // "?" stands in when the stack of open files is shorter than the depth, instead of reading
    // past its end.
    location.file = index < report.files.size() ? report.files[index] : "?";
  } else if (report.pass == 1) {
    location.file = report.templatePath;
  }
  if (!location.file.empty()) {
    location.line = place.line;
    location.column = place.column;
  } else {
    // Without a file, the offset counts bytes of the previous pass's output, which is what that
    // pass's origin map is keyed by.
    location.from = originOf(report.previous, place.offset);
  }
  return location;
}

// The location as a step that wrote bytes is named after: without where a later pass's bytes
// came from.
std::string stepLocation(const TraceLocation& location) {
  // These texts are stored as origins and in assignedBy. If they kept `from`, an origin would
  // quote the one before it, and the text would grow from pass to pass.
  TraceLocation bare = location;
  bare.from.clear();
  return locationText(bare);
}

// A directory the request entered, relative to the site's directory ("." for the site's own).
std::string siteRelative(const TraceReport& report, std::string_view directory) {
  if (directory.empty()) return "?";
  // lexically_relative compares the paths as text and does not touch the disk. For a site at
  // /srv/site, /srv/site/parts gives "parts" and /srv/site gives ".". It gives an empty path when
  // no relative form exists, and then the directory is shown as it came.
  const std::filesystem::path relative =
      std::filesystem::path(directory).lexically_relative(report.siteDirectory);
  const std::string text = relative.empty() ? std::string(directory) : relative.string();
  return text;
}

// The site's own directory and an unknown one add no prefix, so a file there is shown by its bare
// name; "nav.html" in "parts" becomes "parts/nav.html".
std::string inDirectory(const std::string& directory, std::string_view name) {
  if (directory == "." || directory == "?") return std::string(name);
  return directory + "/" + std::string(name);
}

// Handles both ADD and DISPLAY. An ADD is remembered in assignedBy so that a later DISPLAY of a
// site variable can name the tag that set it; a DISPLAY that inserts bytes also adds a piece to
// the current pass's origin map.
void onDirective(void* receiver, const DirectiveEvent& event) {
  TraceReport& report = *static_cast<TraceReport*>(receiver);
  const TraceLocation location = locate(report, event.place);
  const std::string name(event.name);
  std::string key = name;
  // assignedBy is keyed by the upper-cased name, so an ADD and a DISPLAY that spell a name in
  // different case still meet. The report itself keeps the tag's spelling.
  upcaseInPlace(key);
  if (event.type == DirectiveType::Add) {
    // An ADD with an empty value removes the variable, so its remembered setter goes too;
    // otherwise a later DISPLAY could be credited to an ADD that no longer holds.
    const bool removes = event.value.empty();
    if (removes) {
      report.assignedBy.erase(key);
    } else {
      report.assignedBy[key] = stepLocation(location);
    }
    emit(report, "add", location,
         removes ? "ADD " + name + ": removed (no VALUE)"
                 : "ADD " + name + "=" + inQuotes(event.value),
         {stringField("name", event.name),
          removes ? nullField("value") : stringField("value", event.value)});
    return;
  }
  const bool escaped = event.origin != VariableOrigin::Site;
  // A site value comes from an ADD the report has seen, or else from the configuration file.
  std::string setBy;
  // `setBy` stays empty for request and environment values, which turns "set_by" into null in the
  // JSON.
  std::string how;
  switch (event.origin) {
    case VariableOrigin::Site: {
      const auto added = report.assignedBy.find(key);
      setBy = added != report.assignedBy.end() ? "the ADD at " + added->second : "quillmere.cfg";
      how = "as site markup (set by " + setBy + ")";
      break;
    }
    case VariableOrigin::Request:
      how = "escaped as text (a request parameter)";
      break;
    case VariableOrigin::Outside:
      how = "escaped as text (from the web server's environment)";
      break;
  }
  emit(report, "display", location,
       "DISPLAY " + name + ": inserted " + number(event.bytes) + " bytes " + how + ": " +
           inQuotes(event.value),
       {stringField("name", event.name), stringField("value", event.value),
        stringField("origin", variableOriginName(event.origin)),
        setBy.empty() ? nullField("set_by") : stringField("set_by", setBy),
        boolField("escaped", escaped), numberField("bytes", event.bytes)});
  if (event.bytes > 0) {
    auto origin = std::make_shared<Origin>();
    // `where` is a complete phrase here, not a file name: originOf returns it unchanged for any
    // byte of the inserted value, so the offset 0 passed below carries no meaning.
    origin->where = "inserted by DISPLAY " + name + " at " + stepLocation(location);
    addPiece(report.current, event.outputOffset, event.bytes, std::move(origin), 0);
  }
}

// Gives the reason as a clause that onInclude puts after "not included, ". The two bounds concern
// the request's state rather than the file, so they leave out `looked`.
std::string refusalText(IncludeRefusal refusal, const std::string& looked) {
  switch (refusal) {
    case IncludeRefusal::None:
      break;
    case IncludeRefusal::Missing:
      return "there is no " + looked;
    case IncludeRefusal::NotRegularFile:
      return looked + " is not a regular file";
    case IncludeRefusal::Unreadable:
      return looked + " may not be read";
    case IncludeRefusal::DepthBound:
      return number(kMaxIncludeDepth) + " included files are open already, the most there may be";
    case IncludeRefusal::CountBound:
      return "this pass has included " + number(kMaxIncludesPerPass) +
             " files already, the most one pass may";
  }
  return "?";
}

// The JSON counterpart of refusalText: fixed words a program can compare, free of file names and
// limits.
std::string_view refusalWord(IncludeRefusal refusal) {
  switch (refusal) {
    case IncludeRefusal::None:
      return "none";
    case IncludeRefusal::Missing:
      return "missing";
    case IncludeRefusal::NotRegularFile:
      return "not-regular-file";
    case IncludeRefusal::Unreadable:
      return "unreadable";
    case IncludeRefusal::DepthBound:
      return "depth-bound";
    case IncludeRefusal::CountBound:
      return "count-bound";
  }
  return "none";
}

// Keeps `files`, the stack of open included files that locate reads, in step with the pass. Opened
// pushes and Ended pops; a refused include opens nothing and leaves the stack alone.
void onInclude(void* receiver, const IncludeEvent& event) {
  TraceReport& report = *static_cast<TraceReport*>(receiver);
  if (event.step == IncludeStep::Ended) {
    // pop_back on an empty vector is undefined, so an end without a matching entry is ignored.
    if (!report.files.empty()) report.files.pop_back();
    return;
  }
  // Located before the push below, so the report names the file holding the INCLUDE tag, not the
  // file it opens.
  const TraceLocation location = locate(report, event.place);
  const std::string directory = siteRelative(report, event.directory);
  const std::string looked = inDirectory(directory, event.opened);
  const std::string name(event.name);
  if (event.step == IncludeStep::Opened) {
    // The place's depth is that of the including file, so cutting the stack to it drops leftovers
    // of deeper files. A tag in the template has depth 0: the stack is emptied and the new file
    // lands in files[0], where locate looks for depth 1.
    report.files.resize(static_cast<std::size_t>(event.place.depth));
    report.files.push_back(looked);
    emit(report, "include", location,
         "INCLUDE " + name + ": processing " + looked + " in directory " + directory,
         {stringField("name", event.name), stringField("included", looked),
          stringField("directory", directory)});
    return;
  }
  emit(report, "include-refused", location,
       "INCLUDE " + name + ": not included, " + refusalText(event.refusal, looked) +
           "; the tag stays as it is",
       {stringField("name", event.name), stringField("looked_for", looked),
        stringField("directory", directory), stringField("why", refusalWord(event.refusal))});
}

// Picks two forms of the same reason: `why` is a phrase for the text, `word` a fixed key for the
// JSON. A type or name the tag lacks becomes null.
void onCopiedTag(void* receiver, const CopiedTagEvent& event) {
  TraceReport& report = *static_cast<TraceReport*>(receiver);
  const TraceLocation location = locate(report, event.place);
  std::string why;
  std::string_view word;
  const std::string type(event.type);
  const std::string name(event.name);
  switch (event.reason) {
    case CopiedTagReason::NoType:
      why = "SPECIAL without a usable TYPE";
      word = "no-type";
      break;
    case CopiedTagReason::UnknownType:
      why = "TYPE " + inQuotes(event.type) + " is none of " + std::string(directiveWordList());
      word = "unknown-type";
      break;
    case CopiedTagReason::NoName:
      why = type + " without a NAME";
      word = "no-name";
      break;
    case CopiedTagReason::Undefined:
      why = "DISPLAY " + name + ": no variable " + inQuotes(event.name) + " is defined";
      word = "undefined";
      break;
  }
  emit(report, "tag-copied", location, "tag copied, " + why + ": " + inQuotes(event.tag),
       {stringField("why", word),
        event.type.empty() ? nullField("type") : stringField("type", event.type),
        event.name.empty() ? nullField("name") : stringField("name", event.name),
        stringField("tag", event.tag)});
}

// The places in the site that "- line N" in a Perl message names, for a region whose first byte
// stands at `location`: "FILE:LINE" for each distinct N, in the order met.
std::vector<std::string> perlLinePlaces(const TraceLocation& location, std::string_view errors) {
  std::vector<std::string> places;
  // Without a file, as for a region read from a previous pass's output, there is no site line to
  // translate to.
  if (location.file.empty()) return places;
  std::vector<std::int64_t> seen;
  constexpr std::string_view kMarker = " - line ";
  for (std::size_t at = errors.find(kMarker); at != std::string_view::npos;
       at = errors.find(kMarker, at + 1)) {
    std::size_t digit = at + kMarker.size();
    std::int64_t value = 0;
    std::size_t digits = 0;
    // At most nine digits are read, which keeps the value far inside 64 bits however long the run
    // of digits is.
    while (digit < errors.size() && errors[digit] >= '0' && errors[digit] <= '9' && digits < 9) {
      value = value * 10 + (errors[digit] - '0');
      ++digit;
      ++digits;
    }
    if (digits == 0 || value == 0 || std::find(seen.begin(), seen.end(), value) != seen.end()) {
      continue;
    }
    seen.push_back(value);
    places.push_back("- line " + number(value) + " is " + location.file + ":" +
                     number(location.line + value - 1));
  }
  return places;
}

// Reports a script region. A region that was not run returns early and adds no piece; for one that
// ran, the bytes it wrote are recorded in the current origin map.
void onScript(void* receiver, const ScriptEvent& event) {
  TraceReport& report = *static_cast<TraceReport*>(receiver);
  const TraceLocation location = locate(report, event.place);
  const std::string language = event.language.empty() ? "(none)" : std::string(event.language);
  if (!event.run) {
    emit(report, "script", location,
         "script " + language + ": not run, only " + std::string(kPerlWord) +
             " regions run; the region is left out",
         {event.language.empty() ? nullField("language") : stringField("language", event.language),
          boolField("run", false)});
    return;
  }
  const ScriptOutput& output = event.output;
  const std::string command = inQuotes(event.command);
  std::string what;
  // Both start as null and at most one is replaced, since a process either exits or is ended by a
  // signal.
  JsonField exitField = nullField("exit_status");
  JsonField signalField = nullField("signal");
  // Tested first because a wait status means something only for a process that was started.
  if (!output.started) {
    what = command + " could not be started";
  } else if (WIFEXITED(output.waitStatus)) {
    what = command + " exited with status " + number(WEXITSTATUS(output.waitStatus));
    exitField = numberField("exit_status", WEXITSTATUS(output.waitStatus));
  } else if (WIFSIGNALED(output.waitStatus)) {
    const int signal = WTERMSIG(output.waitStatus);
    // strsignal may return a null pointer for an unknown number on some systems, and building a
    // string from null is undefined.
    const char* name = strsignal(signal);
    what = command + " was ended by signal " + number(signal) +
           (name != nullptr ? " (" + std::string(name) + ")" : "");
    signalField = numberField("signal", signal);
  } else {
    what = command + " ended";
  }
  char seconds[32];
  // The text shows milliseconds and the JSON seconds: 0.01234 gives "12.3 ms" and 0.012340.
  std::snprintf(seconds, sizeof seconds, "%.1f ms", event.seconds * 1000);
  char secondsJson[32];
  std::snprintf(secondsJson, sizeof secondsJson, "%.6f", event.seconds);
  std::string text = "script " + language + ": " + what + " after " + seconds + ", wrote " +
                     number(output.appended) + " bytes";
  if (!output.whole) text += " (its output cannot be whole: the pass stops)";
  const std::vector<std::string> places = perlLinePlaces(location, event.errors);
  if (event.errors.empty()) {
    text += ", nothing on standard error";
  } else {
    // The text quotes at most 2000 bytes of standard error, and inQuotes marks that cut with
    // "..."; " (cut)" reports the separate errorsCut flag. The JSON gets the errors as received.
    text += "; standard error: " + inQuotes(event.errors, 2000);
    if (event.errorsCut) text += " (cut)";
    for (std::size_t i = 0; i < places.size(); ++i) text += (i == 0 ? " (" : ", ") + places[i];
    if (!places.empty()) text += ")";
  }
  // Built by hand as an array because a JsonField takes finished JSON; with no places it stays
  // "[]".
  std::string placesJson = "[";
  for (std::size_t i = 0; i < places.size(); ++i) {
    placesJson += (i == 0 ? "" : ",") + jsonString(places[i]);
  }
  placesJson += "]";
  emit(report, "script", location, text,
       {stringField("language", event.language), boolField("run", true),
        stringField("command", event.command), boolField("started", output.started), exitField,
        signalField, JsonField{"seconds", secondsJson}, numberField("bytes", output.appended),
        boolField("whole", output.whole), stringField("stderr", event.errors),
        boolField("stderr_cut", event.errorsCut), JsonField{"stderr_lines", placesJson}});
  if (output.appended > 0) {
    auto origin = std::make_shared<Origin>();
    origin->where = "written by the script at " + stepLocation(location);
    addPiece(report.current, event.outputOffset, output.appended, std::move(origin), 0);
  }
}

void onCopy(void* receiver, const CopyEvent& event) {
  TraceReport& report = *static_cast<TraceReport*>(receiver);
  const auto length = static_cast<std::int64_t>(event.bytes.size());
  // At depth 0 in a later pass the copied bytes are the previous pass's output. Recording them as
  // a new stretch would lose where they first came from, so their pieces are carried over instead.
  // Included files are read from disk in any pass and take the path below.
  if (event.place.depth == 0 && report.pass > 1) {
    carryOrigins(report.previous, event.place.offset, length, event.outputOffset, report.current);
    return;
  }
  auto origin = std::make_shared<Origin>();
  origin->fromFile = true;
  origin->where = locate(report, event.place).file;
  origin->offset = event.place.offset;
  origin->line = event.place.line;
  origin->column = event.place.column;
  // Records the file offset of each line feed, for lineAndColumn. The search length shrinks as
  // `at` moves on and reaches 0 after a final line feed, where memchr finds nothing and the loop
  // ends. For "ab\ncd" copied from offset 100, the feed is stored as 102.
  for (const char* at = event.bytes.data();
       (at = static_cast<const char*>(std::memchr(
            at, '\n', static_cast<std::size_t>(event.bytes.data() + length - at)))) != nullptr;
       ++at) {
    origin->lineFeeds.push_back(event.place.offset + (at - event.bytes.data()));
  }
  addPiece(report.current, event.outputOffset, length, std::move(origin), event.place.offset);
}

void onRouted(void* receiver, std::string_view entryPoint, std::string_view templatePath) {
  TraceReport& report = *static_cast<TraceReport*>(receiver);
  // Kept for locate, which names the template for depth 0 places in pass 1, so routing has to be
  // reported before the first pass's events.
  report.templatePath = templatePath;
  const std::string entry = "entry point " + inQuotes(entryPoint) + ": ";
  emit(report, "route", {},
       templatePath.empty() ? entry + "the alias file does not list it"
                            : entry + "template " + std::string(templatePath),
       {stringField("entry", entryPoint),
        templatePath.empty() ? nullField("template") : stringField("template", templatePath)});
}

// Reports the pass, then readies the state for the next one. What this pass wrote is what the next
// one reads, so the current origin map becomes the previous one.
void onPassEnded(void* receiver, const PassEndEvent& event) {
  TraceReport& report = *static_cast<TraceReport*>(receiver);
  std::string result;
  switch (event.result) {
    case PassResult::Unchanged:
      result = "unchanged (nothing inserted, assigned or run)";
      break;
    case PassResult::Changed:
      result = "changed";
      break;
    case PassResult::Overflowed:
      result = "stopped at the output bound of " + number(kMaxPassOutputBytes) + " bytes";
      break;
    case PassResult::Failed:
      result = "failed: its output could not be written whole (memory, space or file-size limit)";
      break;
  }
  emit(report, "pass", {},
       "pass " + number(event.pass) + ": read " + number(event.inputBytes) + " bytes, wrote " +
           number(event.outputBytes) + " bytes, " + result,
       {numberField("pass", event.pass), numberField("input_bytes", event.inputBytes),
        numberField("output_bytes", event.outputBytes),
        stringField("result", passResultName(event.result))});
  // Kept for onLoopEnded, which needs it to tell the two ways of settling after a pass apart.
  report.lastResult = event.result;
  report.previous = std::move(report.current);
  // A moved-from map is in an unspecified state, so a fresh one is assigned before the next pass
  // adds pieces.
  report.current = OriginMap{};
  report.files.clear();
  // Counted up last: the handlers and locate take report.pass as the number of the pass now
  // running.
  ++report.pass;
}

void onLoopEnded(void* receiver, PassLoopEnd end, std::int32_t passes) {
  TraceReport& report = *static_cast<TraceReport*>(receiver);
  const std::string last = "pass " + number(passes);
  std::string text;
  std::string_view word;
  switch (end) {
    case PassLoopEnd::Settled:
      // Zero passes is checked first, because lastResult is set by a pass that ended and says
      // nothing about this request if none ran.
      if (passes == 0) {
        text = "the template holds no SPECIAL or SCRIPT: it is the page as it stands, no pass ran";
        word = "template-as-is";
      } else if (report.lastResult == PassResult::Unchanged) {
        text = last + " changed nothing: its output is the page";
        word = "no-change";
      } else {
        text = last +
               "'s output holds no SPECIAL or SCRIPT, so a further pass would change "
               "nothing: it is the page";
        word = "nothing-left";
      }
      break;
    case PassLoopEnd::PassBound:
      text = last + " still changed something, and " + number(kMaxPasses) +
             " passes are the most a request runs: its output is the page";
      word = "pass-bound";
      break;
    case PassLoopEnd::Overflowed:
      text = last + " reached the output bound: the page is empty";
      word = "output-bound";
      break;
    case PassLoopEnd::Failed:
      text = last + " could not write its output whole: the page is empty";
      word = "failed";
      break;
    case PassLoopEnd::NoTemporaryFile:
      text = "no temporary file for the pass after " + last + ": the page is empty";
      word = "no-temporary-file";
      break;
    case PassLoopEnd::SinglePass:
      text =
          "no temporary file could be made: one pass wrote straight to the page, and what it "
          "left unprocessed stays so";
      word = "single-pass";
      break;
  }
  emit(report, "end", {}, "end: " + text,
       {stringField("why", word), numberField("passes", passes)});
}

// The value of the header's Status line, or "200 OK" without one.
std::string statusOf(std::string_view header) {
  std::size_t start = 0;
  while (start < header.size()) {
    std::size_t end = header.find('\n', start);
    if (end == std::string_view::npos) end = header.size();
    const std::string_view line = header.substr(start, end - start);
    // The header name is compared without regard to case. More than 7 bytes means at least one
    // follows the colon, so a bare "Status:" is passed over. "Status: 404 Not Found" gives "404
    // Not Found".
    if (line.size() > 7 && strncasecmp(line.data(), "Status:", 7) == 0) {
      std::string_view value = line.substr(7);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
    // When the last line has no line feed, this goes past the end of the header and stops the
    // loop.
    start = end + 1;
  }
  return "200 OK";
}

}  // namespace

// Copies the origins of `length` bytes from `first` in `map` to position `to` in `into`, clipping
// the pieces at both ends and sharing their Origin objects. The two maps must be different
// objects: adding to the vector being walked could invalidate the iterator.
void carryOrigins(const OriginMap& map, std::int64_t first, std::int64_t length, std::int64_t to,
                  OriginMap& into) {
  const std::int64_t end = first + length;
  auto piece = std::upper_bound(
      map.pieces.begin(), map.pieces.end(), first,
      [](std::int64_t offset, const OriginPiece& candidate) { return offset < candidate.first; });
  // upper_bound finds the first piece starting after `first`; the one before it may still cover
  // `first`, so the walk starts there.
  if (piece != map.pieces.begin()) --piece;
  for (; piece != map.pieces.end() && piece->first < end; ++piece) {
    const std::int64_t from = std::max(first, piece->first);
    const std::int64_t until = std::min(end, piece->first + piece->length);
    // The piece stepped back to may end before `first`, when `first` lies in a gap between pieces.
    if (from >= until) continue;
    // Both the target position and the offset in the origin move by what was clipped. A piece at
    // 100 of length 50 and offset 500, carried for bytes 120 to 159 to position 10, becomes a
    // piece at 10 of length 30 and offset 520.
    addPiece(into, to + (from - first), until - from, piece->origin,
             piece->offset + (from - piece->first));
  }
}

// Finds the last piece starting at or before `offset` and describes that byte's source. The result
// is empty for a byte before the first piece or in a gap, which callers treat as an unknown
// origin.
std::string originOf(const OriginMap& map, std::int64_t offset) {
  auto piece = std::upper_bound(
      map.pieces.begin(), map.pieces.end(), offset,
      [](std::int64_t at, const OriginPiece& candidate) { return at < candidate.first; });
  if (piece == map.pieces.begin()) return {};
  --piece;
  if (offset >= piece->first + piece->length) return {};
  const Origin& origin = *piece->origin;
  if (!origin.fromFile) return origin.where;
  std::int32_t line = 0;
  std::int32_t column = 0;
  // Turns the output offset into a file offset before looking up the line: in a piece at 10 with
  // file offset 520, output byte 15 is file byte 525.
  lineAndColumn(origin, piece->offset + (offset - piece->first), line, column);
  return "from " + origin.where + ":" + number(line) + ":" + number(column);
}

std::string jsonString(std::string_view text) {
  std::string out = "\"";
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  for (std::size_t i = 0; i < size;) {
    const unsigned char byte = bytes[i];
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += static_cast<char>(byte);
      ++i;
      continue;
    }
    if (byte < 0x20 || byte == 0x7F) {
      char escape[8];
      switch (byte) {
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          std::snprintf(escape, sizeof escape, "\\u%04x", byte);
          out += escape;
      }
      ++i;
      continue;
    }
    if (byte < 0x80) {
      out += static_cast<char>(byte);
      ++i;
      continue;
    }
    // A UTF-8 sequence: its length from the first byte, each following byte 10xxxxxx, and no
    // overlong form, surrogate or value above U+10FFFF.
    std::size_t length = 0;
    std::uint32_t value = 0;
    // Lead bytes 0xC0 and 0xC1 could begin only overlong forms, and those from 0xF5 up only values
    // above U+10FFFF, so they match no branch. Length then stays 0, as it does for a stray
    // continuation byte.
    if (byte >= 0xC2 && byte <= 0xDF) {
      length = 2;
      value = byte & 0x1F;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      length = 3;
      value = byte & 0x0F;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      length = 4;
      value = byte & 0x07;
    }
    // The length is checked against the end of the text before the loop reads the following bytes,
    // so a sequence cut short at the end is invalid rather than read past.
    bool valid = length > 0 && i + length <= size;
    for (std::size_t k = 1; valid && k < length; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) valid = false;
      // Each following byte adds six bits: for E2 82 AC the value goes from 0x2 to 0x82 to 0x20AC.
      value = (value << 6) | (bytes[i + k] & 0x3F);
    }
    if (valid && ((length == 3 && (value < 0x800 || (value >= 0xD800 && value <= 0xDFFF))) ||
                  (length == 4 && (value < 0x10000 || value > 0x10FFFF)))) {
      valid = false;
    }
    if (!valid) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", byte);
      out += escape;
      // Steps over one byte, not the supposed length, so that a valid character right after a
      // broken lead byte is still recognised.
      ++i;
      continue;
    }
    out.append(text.substr(i, length));
    i += length;
  }
  out += "\"";
  return out;
}

// Quotes text in printable ASCII for the text reports, so that line feeds and control bytes cannot
// break a report's line. Non-ASCII bytes become \xNN one by one: C3 A9 shows as \xC3\xA9.
std::string inQuotes(std::string_view text, std::size_t limit) {
  std::string out = "\"";
  // The limit counts bytes of the input, not of the escaped result, which can be up to four times
  // as long.
  const std::size_t shown = std::min(text.size(), limit);
  for (std::size_t i = 0; i < shown; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    switch (byte) {
      case '"':
      case '\\':
        out += '\\';
        out += static_cast<char>(byte);
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20 || byte >= 0x7F) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02X", byte);
          out += hex;
        } else {
          out += static_cast<char>(byte);
        }
    }
  }
  out += "\"";
  // The dots go outside the closing quote, so they cannot be mistaken for part of the text.
  if (text.size() > limit) out += "...";
  return out;
}

// A place in a file reads "nav.html:4:9", with " (pass 2)" added after the first pass. One without
// a file reads "pass 2 @120", followed by its origin in parentheses when that is known.
std::string locationText(const TraceLocation& location) {
  if (!location.file.empty()) {
    std::string text = location.file + ":" + number(location.line) + ":" + number(location.column);
    if (location.pass > 1) text += " (pass " + number(location.pass) + ")";
    return text;
  }
  std::string text = "pass " + number(location.pass) + " @" + number(location.offset);
  if (!location.from.empty()) text += " (" + location.from + ")";
  return text;
}

// The observer holds a plain pointer to `report`, which the handlers cast back, so the report must
// outlive the observer and stay at the same address. The handlers share its state, so one report
// should follow one request at a time.
RequestObserver traceObserver(TraceReport& report) {
  RequestObserver observer;
  observer.pass = PassObserver{.receiver = &report,
                               .directive = onDirective,
                               .include = onInclude,
                               .copiedTag = onCopiedTag,
                               .script = onScript,
                               .copy = onCopy};
  observer.routed = onRouted;
  observer.passEnded = onPassEnded;
  observer.loopEnded = onLoopEnded;
  return observer;
}

void reportRequest(TraceReport& report, const TraceOptions& options) {
  const std::string text = traceRequestText(options);
  std::string line = "request: ";
  line += options.post ? "POST " + inQuotes(text, 2000) + " as the body, " +
                             number(static_cast<std::int64_t>(text.size())) + " bytes"
                       : "GET " + inQuotes(text, 2000) + " as QUERY_STRING";
  std::vector<JsonField> fields = {stringField("method", options.post ? "POST" : "GET"),
                                   stringField("parameters", text)};
  // Besides the method and the parameters, the variables the request sets: a POST's content type
  // and each header's variable.
  std::string variables = "{";
  for (const auto& [name, value] : requestVariables(options)) {
    // A size above 1 means something follows the opening brace, so a comma is due. An empty value
    // stands for a variable to be removed and is written as null.
    variables += (variables.size() > 1 ? "," : "") + jsonString(name) + ":" +
                 (value.empty() ? std::string("null") : jsonString(value));
    // rfind from position 0 tests for the prefix alone. The text line adds just these variables,
    // since the method and parameters are in it already; the JSON object holds the full list.
    if (name == "CONTENT_TYPE" || name.rfind("HTTP_", 0) == 0) {
      line += ", " + name + "=" + inQuotes(value);
    }
  }
  variables += "}";
  fields.push_back(JsonField{"variables", variables});
  emit(report, "request", {}, line, fields);
}

void reportResponse(TraceReport& report, const RequestOutcome& outcome, std::string_view header,
                    std::int64_t bodyBytes) {
  const std::string status = statusOf(header);
  // Stays empty for an ordinary page, which leaves the error page out of the text and makes it
  // null in the JSON.
  std::string_view errorPage;
  switch (outcome.page) {
    case ResponsePage::Page:
      break;
    case ResponsePage::NoEntryPoint:
      errorPage = "no entry point specified";
      break;
    case ResponsePage::InvalidAlias:
      errorPage = "invalid alias";
      break;
    case ResponsePage::NoInputFile:
      errorPage = "no input file";
      break;
  }
  std::string text = "response: " + status + ", " + number(bodyBytes) + " bytes";
  if (!errorPage.empty()) text += ", the error page " + inQuotes(errorPage);
  text += "; header " + inQuotes(header);
  // Where the page went appears in the text only, and the exit status in the JSON only.
  if (!report.pageFile.empty()) {
    text += report.pageFile == "-" ? "; page on standard output"
                                   : "; page written to " + report.pageFile;
  }
  emit(report, "response", {}, text,
       {stringField("status", status), numberField("bytes", bodyBytes),
        errorPage.empty() ? nullField("error_page") : stringField("error_page", errorPage),
        stringField("header", header), numberField("exit_status", outcome.exitStatus)});
}
