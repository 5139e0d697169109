// quillmere-export: renders the site's entry points to static files by running the CGI program
// (the installed one, or the one built next to this tool) once per entry point, as a web server
// would for a GET request.
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "store/variable_store.h"
#include "tools/export/site_export.h"

namespace {

constexpr const char* kUsage =
    "usage: quillmere-export [--param NAME=VALUE ...] [--skip ENTRY ...] [--links] [--strict]\n"
    "                        [--timeout SECONDS] OUTDIR [ENTRY ...]\n"
    "\n"
    "Run in a site's directory. For each ENTRY (every entry point of the alias file when none is\n"
    "given) runs the quillmere program as a GET request for ENTRY with the\n"
    "given parameters would (QUERY_STRING=ENTRY&NAME=VALUE...), with this tool's environment,\n"
    "and writes the body of the response, without its header, to OUTDIR/ENTRY.html. An entry\n"
    "point that ends in an error page, or whose name makes no file name inside OUTDIR, is\n"
    "reported and not written. What the page's scripts write to standard error is reported as a\n"
    "warning. A request still running after --timeout seconds (default 60) is stopped.\n"
    "\n"
    "  --skip ENTRY  leave out ENTRY (an entry point that only answers a POST form, say)\n"
    "  --links       rewrite links to entry points (href=\"?ENTRY\", \"/?ENTRY\", \"./?ENTRY\",\n"
    "                and \"./\" or \"/\" for home) into links to ENTRY.html, so that OUTDIR\n"
    "                browses as files; links with further parameters and form actions stay\n"
    "  --strict      a page whose scripts wrote to standard error fails and is not written\n"
    "\n"
    "The quillmere program is the installed one, or else the one built next to this tool.\n"
    "\n"
    "Exit status: 0 every page written, 1 some entry point failed, 2 the export could not run.\n";

// The CGI program this tool runs: the installed one, where the install rules put it relative to
// the installed tool, or else the one built next to this tool.
std::string programForThisTool() {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return "quillmere";
  const std::string self(path, static_cast<std::size_t>(length));
  const std::string directory = self.substr(0, self.rfind('/') + 1);
  const std::string installed = directory + QUILLMERE_INSTALLED_PROGRAM;
  if (access(installed.c_str(), X_OK) == 0) return installed;
  return directory + "quillmere";
}

}  // namespace

int main(int argc, char** argv) {
  // Taken before anything is applied, so that every request starts from the same environment.
  const std::vector<std::string> environment = environmentEntries();
  ExportOptions options;
  std::string error;
  switch (parseExportArguments(std::vector<std::string>(argv + 1, argv + argc), options, error)) {
    case ArgumentsOutcome::Run:
      break;
    case ArgumentsOutcome::Help:
      std::fputs(kUsage, stdout);
      return 0;
    case ArgumentsOutcome::Invalid:
      std::fprintf(stderr, "quillmere-export: %s\n%s", error.c_str(), kUsage);
      return 2;
  }
  options.program = programForThisTool();
  std::string report;
  const int status = runExport(options, environment, report);
  std::fwrite(report.data(), 1, report.size(), status == 2 ? stderr : stdout);
  if (std::fflush(stdout) != 0) return 2;
  return status;
}
