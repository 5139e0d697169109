// Table-driven end-to-end cases: each lays out a site, runs the program in it as a web server
// would, and compares every byte of standard output and the exit status.
#ifndef QUILLMERE_TESTS_SUPPORT_END_TO_END_H_
#define QUILLMERE_TESTS_SUPPORT_END_TO_END_H_

#include <string>
#include <vector>

#include "tests/support/cgi_run.h"
#include "tests/support/site.h"

struct EndToEndCase {
  std::string name;
  std::vector<SiteFile> files;
  std::vector<std::string> environment;  // NAME=VALUE; PATH is added unless given
  std::string body;                      // standard input
  std::string expected;                  // every byte of standard output
  int exitStatus = 0;
  bool asNobody = false;             // run as nobody when the tests run as root
  std::string expectedErrors;        // every byte written to standard error
  std::vector<int> openDescriptors;  // handed down to the program, as CgiRun says
};

// Runs every case and reports each mismatch under the case's name. Also checks what the process
// wrote to standard error and that it left no file behind in the site.
void expectCases(const std::vector<EndToEndCase>& cases);

// Runs one case and yields what the program did; checks that no file appeared or vanished in its
// site.
CgiResult runCase(const EndToEndCase& c);

// Lays out `files` in a new site, runs `run` there (in place of its directory) and yields what the
// program did; checks that no file appeared or vanished in the site.
CgiResult runInSite(const std::vector<SiteFile>& files, CgiRun run);

// Shown for a mismatch: the bytes with control bytes escaped.
std::string printable(const std::string& bytes);

#endif  // QUILLMERE_TESTS_SUPPORT_END_TO_END_H_
