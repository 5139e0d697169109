// quillmere-check: checks the site in the current directory and reports what the program would pass
// over in silence. A separate program: the CGI program itself ignores its command line.
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/check/site_check.h"

namespace {

// Runs the site check once and turns its result into a report on standard output and an exit
// status. Arguments are dealt with first, so a help request or a mistyped option never starts the
// check. Complaints about the run itself go to standard error, apart from the findings.
constexpr const char* kUsage =
    "usage: quillmere-check [--help]\n"
    "\n"
    "Run in a site's directory. Reads quillmere.cfg and the alias file as a request would, then\n"
    "every entry point's template and every file they include, from each file's own directory,\n"
    "and reports each problem as FILE:LINE:COLUMN: error|warning|note: MESSAGE (FILE: ... for a\n"
    "whole file), then a summary line.\n"
    "\n"
    "  errors    alias entries whose template is missing or unreadable or that never match,\n"
    "            INCLUDE targets that are missing, include cycles, SPECIAL tags without a usable\n"
    "            TYPE or NAME, tags, comments and server script regions left open (and the\n"
    "            double quote that holds a comment open), regions in a language other than\n"
    "            PERL, configuration entries the file format reads differently from how they look\n"
    "  warnings  entries and comments that work, but likely not as meant: unquoted values\n"
    "            followed by more words, PERL regions outside a comment whose text holds \"<\",\n"
    "            DISPLAY in <style> or <script> of a variable no ADD has set before it\n"
    "  notes     DISPLAY of a variable only a request or the web server can define, with the\n"
    "            defined name it comes close to\n"
    "\n"
    "Exit status: 0 no error, 1 errors found, 2 the check could not run.\n";

}  // namespace

int main(int argc, char** argv) {
  // The first argument decides, since both branches return: "--help x" prints the help and gives
  // 0, "x --help" gives 2.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    std::fprintf(stderr, "quillmere-check: unexpected argument \"%s\"\n%s", argv[i], kUsage);
    return 2;
  }
  const SiteCheck check = checkSite();
  // A check that could not run has no findings to judge, so it must not reach the report or be
  // taken for a site without errors.
  if (!check.ran) {
    std::fprintf(stderr, "quillmere-check: %s\n", check.failure.c_str());
    return 2;
  }
  const std::string report = formatReport(check);
  std::fwrite(report.data(), 1, report.size(), stdout);
  // Buffered output may fail only when it is flushed, for example on a full disk. Returning 2
  // keeps a lost report from passing as a finished check.
  if (std::fflush(stdout) != 0) return 2;
  return checkExitStatus(check);
}
