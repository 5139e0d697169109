// quillmere-trace: runs one request of the site in the current directory, in this process, as a
// web server would have the CGI program run it, and reports on standard error what it did step by
// step. A separate program: the CGI program itself ignores its command line.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "driver/main_flow.h"
#include "exec/directory_stack.h"
#include "exec/file_stream.h"
#include "exec/request_body.h"
#include "store/variable_store.h"
#include "tools/trace/trace_options.h"
#include "tools/trace/trace_report.h"

namespace {

constexpr const char* kUsage =
    "usage: quillmere-trace [--param NAME=VALUE ...] [--post] [--header NAME=VALUE ...]\n"
    "                       [-o FILE] [--format text|json] ENTRY\n"
    "\n"
    "Run in a site's directory. Runs the request a web server would send for ENTRY, in this\n"
    "process, with this tool's environment plus the request's variables: a GET of\n"
    "ENTRY&NAME=VALUE... (QUERY_STRING), or with --post a POST of the same text as the body.\n"
    "--header User-Agent=x becomes HTTP_USER_AGENT (Content-Type becomes CONTENT_TYPE).\n"
    "\n"
    "Scripts run for real, with all their side effects: a form handler sends its mail, writes\n"
    "its files and changes its data as it would for a visitor.\n"
    "\n"
    "Reports on standard error, one line each, in the order of the request: each directive with\n"
    "the FILE:LINE:COLUMN it stood at (from the second pass on, the pass and the byte offset in\n"
    "its input, and where those bytes came from), what it did (DISPLAY: the bytes inserted, as\n"
    "site markup or escaped as text; ADD NAME=VALUE; INCLUDE: the file processed, or why not),\n"
    "SPECIAL tags copied as they stand and why, each script region (the command, its exit\n"
    "status, time, bytes written and standard error), each pass (bytes read and written, whether\n"
    "it changed anything), why the passes ended, and the response.\n"
    "\n"
    "  -o FILE        write the page (the response's body, byte for byte) to FILE; - for\n"
    "                 standard output. Without -o the page is not kept.\n"
    "  --format json  one JSON object per line instead of text\n"
    "\n"
    "Exit status: 0 the request ran, 1 it ended in an error page, 2 it could not run.\n";

// Copies the page to `page` (standard output when it is nullptr).
bool writePage(std::FILE* body, std::FILE* page) {
  std::FILE* to = page != nullptr ? page : stdout;
  return copyFile(body, to) && std::fflush(to) == 0;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "quillmere-trace: %s\n", message.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  TraceOptions options;
  std::string error;
  switch (parseTraceArguments(std::vector<std::string>(argv + 1, argv + argc), options, error)) {
    case TraceArguments::Run:
      break;
    case TraceArguments::Help:
      std::fputs(kUsage, stdout);
      return std::fflush(stdout) == 0 ? 0 : 2;
    case TraceArguments::Invalid:
      std::fprintf(stderr, "quillmere-trace: %s\n%s", error.c_str(), kUsage);
      return 2;
  }
  TraceReport report;
  report.format = options.format;
  report.pageFile = options.pageFile;
  if (!readWorkingDirectory(report.siteDirectory)) {
    return fail("cannot read the working directory");
  }
  // The page's file is made before the request runs, so that a name that cannot be written is
  // known before any script has run.
  FilePointer page;
  if (!options.pageFile.empty() && options.pageFile != "-") {
    page.reset(std::fopen(options.pageFile.c_str(), "wb"));
    if (!page) return fail("cannot write the page to " + options.pageFile);
  }
  FilePointer header = createTemporaryFile();
  FilePointer body = createTemporaryFile();
  if (!header || !body) return fail("cannot make a temporary file");
  // What a web server hands the CGI program: the request's variables, and its body (none for a
  // GET) on standard input.
  for (const auto& [name, value] : requestVariables(options)) setVariable(name, value);
  if (!provideRequestBody(options.post ? traceRequestText(options) : std::string())) {
    return fail("cannot put the request's body on standard input");
  }
  // A line at a time, so that a report is out before the script after it starts.
  static char errorBuffer[1 << 16];
  std::setvbuf(stderr, errorBuffer, _IOLBF, sizeof errorBuffer);

  reportRequest(report, options);
  prepareRequestProcess();
  const RequestObserver observer = traceObserver(report);
  const RequestOutcome outcome = serveRequest(
      RequestOptions{.header = header.get(), .body = body.get(), .observer = &observer});

  std::unique_ptr<unsigned char[]> headerBytes;
  const std::int64_t headerSize = readWholeFile(header.get(), headerBytes, 1 << 20);
  const std::string headerText = headerSize > 0
                                     ? std::string(reinterpret_cast<const char*>(headerBytes.get()),
                                                   static_cast<std::size_t>(headerSize))
                                     : std::string();
  const std::int64_t bodySize = fileSize(body.get());
  const bool written = options.pageFile.empty() || (writePage(body.get(), page.get()) &&
                                                    (!page || std::fclose(page.release()) == 0));
  reportResponse(report, outcome, headerText, bodySize);
  if (!written) return fail("cannot write the page to " + options.pageFile);
  if (std::fflush(stderr) != 0 || report.failed) return 2;
  return outcome.page == ResponsePage::Page ? 0 : 1;
}
