// The static export: renders entry points of the site in the current directory to files by running
// the CGI program once per entry point, exactly as a web server runs it for a GET request, and
// keeping the body of each response.
#ifndef QUILLMERE_TOOLS_EXPORT_SITE_EXPORT_H_
#define QUILLMERE_TOOLS_EXPORT_SITE_EXPORT_H_

#include <string>
#include <string_view>
#include <vector>

struct ExportOptions {
  std::vector<std::string> parameters;   // NAME=VALUE request parameters, in order
  std::string outputDirectory;           // made when missing
  std::vector<std::string> entryPoints;  // empty: every entry point of the alias file
  std::vector<std::string> skipped;      // entry points left out (--skip)
  int timeoutSeconds = 60;               // a request still running after this long is killed
  bool rewriteLinks = false;             // --links: links to entry points become links to files
  bool strict = false;  // --strict: a page whose scripts wrote to standard error is not written
  std::string program;  // the CGI program to run
};

enum class ArgumentsOutcome {
  Run,      // the options are complete
  Help,     // --help was asked for
  Invalid,  // `error` says what is wrong
};

// Reads the words after the program name: [--param NAME=VALUE ...] [--skip ENTRY ...] [--links]
// [--strict] [--timeout SECONDS] OUTDIR [ENTRY ...], with "--" ending the options. A parameter
// needs a name, and neither its name nor its value may hold "&" (which would split it into two
// parameters); a skipped entry point is not empty. Leaves `options.program` alone.
ArgumentsOutcome parseExportArguments(const std::vector<std::string>& words, ExportOptions& options,
                                      std::string& error);

// The QUERY_STRING of a GET request for `entryPoint` with `parameters`: the entry point, then "&"
// and each parameter, taken byte for byte as the program reads them.
std::string exportQueryString(std::string_view entryPoint,
                              const std::vector<std::string>& parameters);

// Why `entryPoint` cannot be exported, or the empty text when it can: it must be requestable (no
// "&" or "=") and make a file name inside the output directory (not empty, no "/", no "..", no
// control bytes).
std::string entryPointProblem(std::string_view entryPoint);

// A CGI response split at its first blank line.
struct CgiResponse {
  bool complete = false;  // a blank line ends the header
  std::string header;     // the header lines, the blank line not included
  std::string body;       // everything after the blank line
  std::string status;     // the value of a Status line, empty without one
};

// Splits `response` at its first blank line (the first LF LF); without one, nothing is complete and
// the body is empty. The Status line is found without regard to the letter case of its name.
CgiResponse splitResponse(std::string_view response);

// `environment` (NAME=VALUE entries) as a GET request for `queryString` has it: every variable
// named REQUEST_METHOD or QUERY_STRING, in any letter case, replaced by REQUEST_METHOD=GET and
// QUERY_STRING=`queryString` at the end.
std::vector<std::string> requestEnvironment(const std::vector<std::string>& environment,
                                            std::string_view queryString);

// Every entry point that a request can reach through the alias file `aliasFileName` (the
// aliasFileName setting), each once, in the order of the file.
std::vector<std::string> aliasEntryPoints(const std::string& aliasFileName);

// Runs the export: for each entry point but the skipped ones, runs `options.program` in the current
// directory with `environment` (NAME=VALUE entries: the tool's own environment as it started),
// REQUEST_METHOD=GET and the query string in place of any variables of those two names, standard
// input empty and standard error captured; writes the body of a response without a Status line to
// OUTDIR/ENTRY.html, replacing the file (never following a link there). With
// `options.rewriteLinks`, the body's links to the entry points of the alias file that are not
// skipped become links to their files first (rewriteEntryLinks). What the page's scripts wrote to
// standard error is reported as a warning, with its text; with `options.strict` such a page is not
// written and counts as failed. Appends to `report` one line per entry point (and the text of each
// warning, indented) and a summary line. Yields 0 when every page was written, 1 when any entry
// point failed (an error page, a name that makes no file, a program that did not answer, a write
// that failed, standard error written under `strict`, or no entry point at all), 2 when the output
// directory cannot be made or the program is not there.
int runExport(const ExportOptions& options, const std::vector<std::string>& environment,
              std::string& report);

#endif  // QUILLMERE_TOOLS_EXPORT_SITE_EXPORT_H_
