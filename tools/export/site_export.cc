// The static export: one run of the CGI program per entry point, its response split at the blank
// line that ends the header, its body written to a file of the output directory.
#include "tools/export/site_export.h"

#include <errno.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <set>

#include "common/text.h"
#include "driver/settings.h"
#include "exec/child_process.h"
#include "exec/file_stream.h"
#include "store/key_value_file.h"
#include "tools/export/entry_links.h"

namespace {

// Turns entry points into static files by running the CGI program as a child process for each and
// keeping the body of its response. parseExportArguments fills the ExportOptions that runExport
// works from. For an entry point that is neither skipped nor refused by entryPointProblem,
// runExport builds the query string and environment, has runProgram collect the output, splits it
// with splitResponse and writes the body, with its links rewritten if asked. One entry point's
// failure does not stop the others; outcomes gather in the report text and in counters that decide
// the exit status.
constexpr int kMaxTimeoutSeconds = 86400;

// How long a request told to end has to end its scripts before it is killed; the program itself
// gives a script a second.
constexpr int kGraceSeconds = 5;

// How much of what a page's scripts wrote to standard error a report shows.
constexpr std::size_t kShownErrorBytes = 64 * 1024;

// What became of one run of the program.
struct ProgramRun {
  // Stays false also when the temporary files for the output cannot be made, so runExport reports
  // both cases alike.
  bool started = false;
  bool timedOut = false;
  int exitStatus = -1;  // -1 when it did not exit normally
  // Standard output as written, header included; splitResponse takes it apart later.
  std::string output;
  std::string errorOutput;  // what it and its scripts wrote to standard error
};

// `text` for a report line: control bytes and bytes above 0x7E as \xNN.
std::string shown(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // Without the cast, a signed char such as 0xC3 would widen to a negative int and print as
    // FFFFFFC3 instead of C3.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", byte);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

// The whole of `file`, or as much as can be read.
std::string fileText(std::FILE* file) {
  std::unique_ptr<unsigned char[]> bytes;
  const std::int64_t size = readWholeFile(file, bytes, std::numeric_limits<std::int64_t>::max());
  // A page whose output gives no bytes here becomes an empty response, which splitResponse does
  // not mark complete, so no file is written for it.
  if (size <= 0) return "";
  return std::string(reinterpret_cast<const char*>(bytes.get()), static_cast<std::size_t>(size));
}

// Runs `program` in the current directory with `environment`, standard input empty, standard
// output and standard error each into an anonymous file, in a process group of its own. A
// request that outlives `timeoutSeconds` is sent SIGTERM, as a web server ends a CGI, and the
// program ends the scripts it started (each in a group of its own); one that has not ended after
// kGraceSeconds more is killed with its group.
ProgramRun runProgram(const std::string& program, std::vector<std::string> environment,
                      int timeoutSeconds) {
  ProgramRun run;
  FilePointer output = createTemporaryFile();
  FilePointer errorOutput = createTemporaryFile();
  if (!output || !errorOutput) return run;
  std::vector<char*> envp;
  // The pointers lead into the strings of `environment`, a copy of this function's own, which must
  // stay unchanged until the run is over. The null pointer added after them ends the list, as exec
  // expects.
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // argv needs writable characters, which the const `program` cannot give.
  std::string name = program;
  char* argv[] = {name.data(), nullptr};

  const TimedRun ran =
      runProgramWithTimeout(program.c_str(), argv, envp.data(), -1, fileno(output.get()),
                            fileno(errorOutput.get()), timeoutSeconds, kGraceSeconds);
  run.started = ran.started;
  run.timedOut = ran.timedOut;
  if (!ran.started) return run;
  // An exit with 3 gives 3, while death by a signal leaves -1. A request that timed out also keeps
  // -1, even if it exited normally after SIGTERM.
  if (!run.timedOut && WIFEXITED(ran.waitStatus)) run.exitStatus = WEXITSTATUS(ran.waitStatus);

  // Read after a timeout too, so that what the scripts wrote to standard error before the stop can
  // still be reported.
  run.output = fileText(output.get());
  run.errorOutput = fileText(errorOutput.get());
  return run;
}

// What a page's scripts wrote to standard error, for a report: each line indented, with control
// bytes shown as \xNN, and no more than kShownErrorBytes of it.
std::string shownErrorOutput(std::string_view text) {
  std::string out;
  // The cut may fall inside a line; the piece before it is then shown as a line of its own.
  const std::string_view head = text.substr(0, kShownErrorBytes);
  std::size_t lineStart = 0;
  while (lineStart < head.size()) {
    std::size_t lineEnd = head.find('\n', lineStart);
    if (lineEnd == std::string_view::npos) lineEnd = head.size();
    // Lines are split before shown() sees them, because it would turn a newline into \x0A. "a\nb"
    // becomes two indented lines.
    out += "    " + shown(head.substr(lineStart, lineEnd - lineStart)) + "\n";
    lineStart = lineEnd + 1;
  }
  // Counts the bytes not shown: a text of 65546 bytes ends with "... and 10 bytes more".
  if (text.size() > head.size()) {
    out += "    ... and " + std::to_string(text.size() - head.size()) + " bytes more\n";
  }
  return out;
}

// "1 NOUN" or "N NOUNs".
std::string counted(int count, const std::string& noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// The message of an error page: the text of its paragraph.
std::string errorMessage(std::string_view body) {
  const std::size_t opening = body.find("<p>");
  const std::size_t closing = body.find("</p>");
  // Without a first "<p>" followed by the first "</p>" there is no message, and the report line
  // shows the status alone.
  if (opening == std::string_view::npos || closing == std::string_view::npos || closing < opening) {
    return "";
  }
  // The 3 is the length of "<p>". In "<h1>E</h1><p>No</p>" the tags start at 10 and 15, so 15 - 10
  // - 3 = 2 bytes from position 13 give "No".
  return std::string(body.substr(opening + 3, closing - opening - 3));
}

// Takes decimal digits only, so a sign, a space or a fraction is refused. `seconds` is set only on
// success.
bool readTimeout(const std::string& text, int& seconds) {
  // Five digits are enough for kMaxTimeoutSeconds and keep `value` at 99999 or less, so the sum
  // below cannot overflow an int. Leading zeros count: "00060" is 60, "000060" is refused.
  if (text.empty() || text.size() > 5) return false;
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > kMaxTimeoutSeconds) return false;
  seconds = value;
  return true;
}

}  // namespace

// Reads the words once from left to right, so options may stand between the positional words, and
// the first --help or invalid word decides the outcome. `options` is filled along the way and may
// be half filled unless the result is Run.
ArgumentsOutcome parseExportArguments(const std::vector<std::string>& words, ExportOptions& options,
                                      std::string& error) {
  std::vector<std::string> positional;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    // An empty word and a lone "-" count as positional, and so does whatever follows "--", which
    // lets an entry point begin with "-".
    if (optionsEnded || word.empty() || word[0] != '-' || word == "-") {
      positional.push_back(word);
      continue;
    }
    if (word == "--") {
      optionsEnded = true;
    } else if (word == "--help" || word == "-h") {
      return ArgumentsOutcome::Help;
    } else if (word == "--links") {
      options.rewriteLinks = true;
    } else if (word == "--strict") {
      options.strict = true;
    } else if (word == "--param" || word == "--timeout" || word == "--skip") {
      if (i + 1 == words.size()) {
        error = word + " needs a value";
        return ArgumentsOutcome::Invalid;
      }
      // The next word is the value whatever it looks like: "--skip --links" leaves out an entry
      // point named "--links".
      const std::string& value = words[++i];
      if (word == "--timeout") {
        if (!readTimeout(value, options.timeoutSeconds)) {
          error = "--timeout needs a whole number of seconds from 1 to " +
                  std::to_string(kMaxTimeoutSeconds);
          return ArgumentsOutcome::Invalid;
        }
        continue;
      }
      if (word == "--skip") {
        if (value.empty()) {
          error = "--skip needs the name of an entry point";
          return ArgumentsOutcome::Invalid;
        }
        options.skipped.push_back(value);
        continue;
      }
      // Only the first "=" matters: "a=b=c" and "a=" pass, "=b" does not.
      const std::size_t equals = value.find('=');
      if (equals == std::string::npos || equals == 0) {
        error = "--param needs NAME=VALUE with a name, not \"" + shown(value) + "\"";
        return ArgumentsOutcome::Invalid;
      }
      if (value.find('&') != std::string::npos) {
        error = "--param \"" + shown(value) +
                "\" holds \"&\", which would split it into two request parameters";
        return ArgumentsOutcome::Invalid;
      }
      // Kept as written; exportQueryString adds no encoding, so a value with special bytes has to
      // arrive already encoded.
      options.parameters.push_back(value);
    } else {
      error = "unknown option \"" + shown(word) + "\"";
      return ArgumentsOutcome::Invalid;
    }
  }
  if (positional.empty()) {
    error = "no output directory given";
    return ArgumentsOutcome::Invalid;
  }
  options.outputDirectory = positional.front();
  // May leave the list empty, which runExport takes as a request for the entry points of the alias
  // file.
  options.entryPoints.assign(positional.begin() + 1, positional.end());
  return ArgumentsOutcome::Run;
}

// "hello" with "a=1" and "b=2" gives "hello&a=1&b=2". Neither part is checked here: runExport
// calls entryPointProblem first, and parseExportArguments has refused parameters that hold "&".
std::string exportQueryString(std::string_view entryPoint,
                              const std::vector<std::string>& parameters) {
  std::string query(entryPoint);
  for (const std::string& parameter : parameters) query.append("&").append(parameter);
  return query;
}

// Returns the first problem found as text for the report, or an empty string when the name can
// serve both as a request and as a file name.
std::string entryPointProblem(std::string_view entryPoint) {
  if (entryPoint.empty()) return "an empty entry point names no page";
  if (entryPoint.find_first_of("&=") != std::string_view::npos) {
    return "the entry point holds \"&\" or \"=\", so no request can name it";
  }
  if (entryPoint.find('/') != std::string_view::npos) {
    return "the entry point holds \"/\", so its file would not lie in the output directory";
  }
  // Refused anywhere in the name, so "a..b" fails as well.
  if (entryPoint.find("..") != std::string_view::npos) {
    return "the entry point holds \"..\", which makes no safe file name";
  }
  for (const char c : entryPoint) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes above 0x7F pass, so a name in UTF-8 can be exported.
    if (byte < 0x20 || byte == 0x7F) return "the entry point holds a control byte";
  }
  return "";
}

CgiResponse splitResponse(std::string_view response) {
  CgiResponse split;
  const std::size_t blank = response.find("\n\n");
  // With no blank line `complete` is not set, and runExport reports the run as failed instead of
  // writing a partial page.
  if (blank == std::string_view::npos) return split;
  split.complete = true;
  // The header keeps the newline of its last line, and the body starts after the blank one: "A:
  // b\n\nxy" has its break at 4, giving the header "A: b\n" and the body "xy".
  split.header = std::string(response.substr(0, blank + 1));
  split.body = std::string(response.substr(blank + 2));
  std::size_t lineStart = 0;
  while (lineStart < split.header.size()) {
    std::size_t lineEnd = split.header.find('\n', lineStart);
    if (lineEnd == std::string::npos) lineEnd = split.header.size();
    const std::string_view line(split.header.data() + lineStart, lineEnd - lineStart);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && equalsUpcased(line.substr(0, colon), "STATUS")) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && isWhitespace(static_cast<unsigned char>(value.front()))) {
        value.remove_prefix(1);
      }
      split.status = std::string(value);
      // The first Status line wins. "Status: 404 Not Found" leaves "404 Not Found" in `status`; an
      // empty value looks to runExport like no Status line.
      break;
    }
    lineStart = lineEnd + 1;
  }
  return split;
}

// Inherited copies of the two variables are dropped before the new ones are added; with two
// entries of one name, the program could read the old one.
std::vector<std::string> requestEnvironment(const std::vector<std::string>& environment,
                                            std::string_view queryString) {
  std::vector<std::string> entries;
  for (const std::string& entry : environment) {
    // For an entry without "=", find gives npos and the whole entry is taken as the name.
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    if (equalsUpcased(name, "REQUEST_METHOD") || equalsUpcased(name, "QUERY_STRING")) continue;
    entries.push_back(entry);
  }
  entries.push_back("REQUEST_METHOD=GET");
  entries.push_back("QUERY_STRING=" + std::string(queryString));
  return entries;
}

std::vector<std::string> aliasEntryPoints(const std::string& aliasFileName) {
  std::vector<std::string> entryPoints;
  std::set<std::string> seen;
  readKeyValueFile(aliasFileName, [&](std::string_view key, std::string_view) {
    // emplace reports whether the key was new, so a repeated key keeps its first place and the
    // pages are exported in file order.
    if (seen.emplace(key).second) entryPoints.emplace_back(key);
    return HandlerAnswer::GoOn;
  });
  return entryPoints;
}

// Returns 2 before any request is run if the program or the directory is unusable, 1 if an entry
// point failed or none is listed, and 0 otherwise.
int runExport(const ExportOptions& options, const std::vector<std::string>& environment,
              std::string& report) {
  if (access(options.program.c_str(), X_OK) != 0) {
    report += "quillmere-export: cannot run the program " + options.program + "\n";
    return 2;
  }
  std::error_code error;
  std::filesystem::create_directories(options.outputDirectory, error);
  // This check decides, not the error of the call above, so a directory that already exists is
  // fine.
  if (!std::filesystem::is_directory(options.outputDirectory, error)) {
    report +=
        "quillmere-export: cannot make the output directory " + options.outputDirectory + "\n";
    return 2;
  }

  std::vector<std::string> entryPoints = options.entryPoints;
  std::vector<std::string> listed;
  // With entry points given and no --links, neither the configuration nor the alias file is
  // needed, and neither is read.
  if (entryPoints.empty() || options.rewriteLinks) {
    // Must come before loadSettings, so that the alias file name can follow the configuration. The
    // child processes get `environment`, which main took before this call.
    applyConfigurationFile("quillmere.cfg");
    const Settings settings = loadSettings();
    listed = aliasEntryPoints(settings.aliasFileName);
    if (entryPoints.empty()) {
      entryPoints = listed;
      if (entryPoints.empty()) {
        report += "quillmere-export: the alias file " + settings.aliasFileName +
                  " lists no entry point\n";
        return 1;
      }
    }
  }
  const std::set<std::string> skipped(options.skipped.begin(), options.skipped.end());
  // The pages that links may lead to: every entry point a request can reach and that has a file,
  // whether or not this run exports it.
  std::set<std::string> linkTargets;
  for (const std::string& entryPoint : listed) {
    // A skipped entry point is no target, since this run writes no file for it and a rewritten
    // link could lead nowhere.
    if (skipped.count(entryPoint) == 0 && entryPointProblem(entryPoint).empty()) {
      linkTargets.insert(entryPoint);
    }
  }

  int written = 0;
  int failed = 0;
  int leftOut = 0;
  int warnings = 0;
  for (const std::string& entryPoint : entryPoints) {
    const std::string fileName = entryPoint + ".html";
    const std::string path = options.outputDirectory + "/" + fileName;
    const std::string name = entryPoint.empty() ? std::string("\"\"") : shown(entryPoint);
    std::string line = name + ": ";
    // Tested before the name is checked, so --skip also silences an entry point that would
    // otherwise count as failed.
    if (skipped.count(entryPoint) != 0) {
      ++leftOut;
      report += line + "left out (--skip)\n";
      continue;
    }
    const std::string problem = entryPointProblem(entryPoint);
    if (!problem.empty()) {
      ++failed;
      report += line + "not exported: " + problem + "\n";
      continue;
    }
    const ProgramRun run = runProgram(
        options.program,
        requestEnvironment(environment, exportQueryString(entryPoint, options.parameters)),
        options.timeoutSeconds);
    const CgiResponse response = splitResponse(run.output);
    const bool scriptErrors = !run.errorOutput.empty();
    std::string writeError;
    bool ok = false;
    // The order of these cases matters: a stopped request may already have sent a complete
    // response, and must be reported as stopped rather than written.
    if (!run.started) {
      line += "not exported: the program could not be started";
    } else if (run.timedOut) {
      line += "not exported: the request was still running after " +
              std::to_string(options.timeoutSeconds) +
              (options.timeoutSeconds == 1 ? " second" : " seconds") + " and was stopped";
    } else if (!response.complete || (response.status.empty() && run.exitStatus != 0)) {
      // A non-zero exit status without a Status line lands here even if the header ended; with a
      // Status line the page is reported as an error page instead.
      line += "not exported: the program ended without a complete response (exit status " +
              std::to_string(run.exitStatus) + ")";
    } else if (!response.status.empty()) {
      line += "error page (" + shown(response.status) + ")";
      const std::string message = errorMessage(response.body);
      if (!message.empty()) line += ": " + shown(message);
    } else if (scriptErrors && options.strict) {
      line += "not exported: its scripts wrote to standard error (--strict):\n" +
              shownErrorOutput(run.errorOutput);
      ++failed;
      report += line;
      // Leaves the loop body early because `line` already holds the error output and its final
      // newline; going on would report the same output again as a warning.
      continue;
    } else {
      RewrittenPage page{response.body, 0};
      if (options.rewriteLinks) page = rewriteEntryLinks(response.body, linkTargets);
      if (!replaceFile(options.outputDirectory, fileName, page.page, writeError)) {
        line += "not exported: cannot write " + shown(path) + ": " + writeError;
      } else {
        ok = true;
        // The size is that of the file after rewriting, which can differ from the size of the
        // response body.
        line += "wrote " + shown(path) + " (" + std::to_string(page.page.size()) + " bytes";
        if (options.rewriteLinks) line += ", " + counted(page.rewritten, "link") + " rewritten";
        line += ")";
      }
    }
    if (ok) {
      ++written;
    } else {
      ++failed;
    }
    report += line + "\n";
    // Reached for failed pages too, since what the scripts wrote may explain the failure.
    if (scriptErrors) {
      ++warnings;
      report += name + ": warning: its scripts wrote to standard error:\n" +
                shownErrorOutput(run.errorOutput);
    }
  }
  for (const std::string& name : options.skipped) {
    // Catches a mistyped --skip name. It counts as a warning only and leaves the exit status
    // alone.
    if (std::find(entryPoints.begin(), entryPoints.end(), name) == entryPoints.end()) {
      ++warnings;
      report += shown(name) + ": warning: --skip names no entry point of this export\n";
    }
  }
  // Reads, for example, "quillmere-export: 2 pages written to out, 1 entry point failed, 1 left
  // out"; the last two counts appear only when above zero.
  std::string summary = "quillmere-export: " + counted(written, "page") + " written to " +
                        shown(options.outputDirectory) + ", " +
                        (failed == 0 ? std::string("no entry point failed")
                                     : counted(failed, "entry point") + " failed");
  if (leftOut > 0) summary += ", " + std::to_string(leftOut) + " left out";
  if (warnings > 0) summary += ", " + counted(warnings, "warning");
  report += summary + "\n";
  return failed == 0 ? 0 : 1;
}
