// Table-driven end-to-end cases.
#include "tests/support/end_to_end.h"

#include <gtest/gtest.h>

#include <cstdio>

// Runs the program once per table row and compares what it did with what the row expects.
// expectCases passes each row to runCase, which copies it into a CgiRun for runInSite. Both
// outputs go through printable, so byte 0x01 shows as \x01 in a failure.
std::string printable(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c >= 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

CgiResult runInSite(const std::vector<SiteFile>& files, CgiRun run) {
  Site site(files);
  run.directory = site.path();
  // Taken after the layout, so that the case's own files do not count as new.
  std::vector<std::string> before = site.listing();
  CgiResult result = runCgi(run);
  EXPECT_EQ(site.listing(), before) << "files appeared or vanished in the site";
  return result;
}

CgiResult runCase(const EndToEndCase& c) {
  CgiRun run;
  run.environment = c.environment;
  run.body = c.body;
  run.asNobody = c.asNobody;
  run.openDescriptors = c.openDescriptors;
  return runInSite(c.files, run);
}

void expectCases(const std::vector<EndToEndCase>& cases) {
  for (const EndToEndCase& c : cases) {
    SCOPED_TRACE(c.name);
    CgiResult result = runCase(c);
    // EXPECT, not ASSERT: a mismatch lets the remaining checks and cases run.
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(printable(result.output), printable(c.expected));
    EXPECT_EQ(result.exitStatus, c.exitStatus);
    EXPECT_EQ(result.errorOutput, c.expectedErrors);
  }
}
