// The tracer's command line, and the request it makes of it: the text of the request's parameters
// and the CGI variables a web server would set for it.
#ifndef QUILLMERE_TOOLS_TRACE_TRACE_OPTIONS_H_
#define QUILLMERE_TOOLS_TRACE_TRACE_OPTIONS_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

enum class TraceFormat {
  Text = 0,  // one line of text per report
  Json = 1,  // one JSON object per report
};

struct TraceOptions {
  std::vector<std::string> parameters;  // NAME=VALUE request parameters, in order
  bool post = false;                    // a POST of the parameters' text, not a GET
  std::vector<std::string> headers;     // NAME=VALUE request headers, in order
  std::string pageFile;  // where the page goes: a file, "-" for standard output, empty: nowhere
  TraceFormat format = TraceFormat::Text;
  std::string entryPoint;
};

enum class TraceArguments {
  Run = 0,      // the options are complete
  Help = 1,     // --help was asked for
  Invalid = 2,  // `error` says what is wrong
};

// Reads the words after the program name: [--param NAME=VALUE ...] [--post] [--header NAME=VALUE
// ...] [-o FILE] [--format text|json] ENTRY, with "--" ending the options. A parameter needs a
// name, and neither it nor ENTRY may hold "&" (which would split it in two); ENTRY must be a name
// without "=". A header needs a name of letters, digits, "-" and "_", and may not be
// Content-Length, which the request's body decides.
TraceArguments parseTraceArguments(const std::vector<std::string>& words, TraceOptions& options,
                                   std::string& error);

// The request's parameters as the program reads them: ENTRY, then "&" and each parameter. The
// QUERY_STRING of a GET, the body of a POST.
std::string traceRequestText(const TraceOptions& options);

// The CGI variable a web server passes a request header in: HTTP_ and the name upper-cased with
// "-" as "_" ("User-Agent" is HTTP_USER_AGENT), but Content-Type as CONTENT_TYPE.
std::string headerVariable(std::string_view name);

// The variables the request sets on top of the tool's environment, in order, as NAME and VALUE;
// an empty value removes the variable. A GET sets REQUEST_METHOD and QUERY_STRING and removes
// CONTENT_LENGTH; a POST sets REQUEST_METHOD, CONTENT_LENGTH and CONTENT_TYPE (form encoding,
// unless a Content-Type header is given) and removes QUERY_STRING. Then each header's variable.
std::vector<std::pair<std::string, std::string>> requestVariables(const TraceOptions& options);

#endif  // QUILLMERE_TOOLS_TRACE_TRACE_OPTIONS_H_
