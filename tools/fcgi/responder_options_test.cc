// Tests of quillmere-fcgi's command line and of the choice of a site by SCRIPT_FILENAME.
#include "tools/fcgi/responder_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The options as one line, or "invalid: ERROR", "help", "version".
std::string parsed(const std::vector<std::string>& words) {
  // Fresh options for each call, so a value no word sets shows up in the line as its default.
  ResponderOptions options;
  std::string error;
  switch (parseResponderArguments(words, options, error)) {
    case ResponderArguments::Help:
      return "help";
    case ResponderArguments::Version:
      return "version";
    case ResponderArguments::Invalid:
      return "invalid: " + error;
    // Only a complete set of options leaves the switch and is written out below; the other results
    // have already returned.
    case ResponderArguments::Run:
      break;
  }
  std::string out = "sites";
  for (const std::string& site : options.sites) out += " " + site;
  out += "; listen";
  for (const std::string& listen : options.listen) out += " " + listen;
  out += "; allow";
  for (const std::string& allow : options.allow) out += " " + allow;
  // The mode is printed in decimal, so the expected lines show 0660 as 432 (6 * 64 + 6 * 8) and
  // 0600 as 384 (6 * 64).
  out += "; mode " + std::to_string(options.socketMode) + " workers " +
         std::to_string(options.workers) + " max " + std::to_string(options.maxRequests) +
         " timeout " + std::to_string(options.requestTimeoutSeconds) + " idle " +
         std::to_string(options.idleTimeoutSeconds) +
         (options.isolate ? " isolate" : " in-process");
  return out;
}

// The second case mixes "--site=/a" with "--site", "/b" to cover both ways of giving a value and
// to show that sites keep their order. Among the refused numbers, "0" is read but falls below the
// range, while "5s" and "0990" are not read to their end.
TEST(ResponderOptions, DefaultsAndEachOption) {
  struct Case {
    std::vector<std::string> words;
    const char* expected;
  } cases[] = {
      {{"--site", "/s"},
       "sites /s; listen; allow; mode 432 workers 0 max 10000 timeout 60 idle 10 in-process"},
      {{"--isolate", "--site=/a", "--site", "/b", "--listen", "unix:/run/q.sock", "--socket-mode",
        "0600", "--workers=3", "--max-requests", "5", "--request-timeout", "2", "--idle-timeout",
        "1"},
       "sites /a /b; listen unix:/run/q.sock; allow; mode 384 workers 3 max 5 timeout 2 idle 1 "
       "isolate"},
      {{"--site", "/s", "--listen", "127.0.0.1:9000", "--allow", "127.0.0.1"},
       "sites /s; listen 127.0.0.1:9000; allow 127.0.0.1; mode 432 workers 0 max 10000 timeout "
       "60 idle 10 in-process"},
      {{"--site", "/s", "--help"}, "help"},
      {{"--version"}, "version"},
      {{"--isolate"}, "invalid: no --site given: name the site directory"},
      {{"--isolate", "--site", "/s", "--listen", "0.0.0.0:9000"},
       "invalid: --listen 0.0.0.0:9000 needs --allow with the addresses that may connect"},
      {{"--isolate", "--site", "/s", "--workers", "0"},
       "invalid: --workers takes a whole number from 1 to 1024, not \"0\""},
      {{"--isolate", "--site", "/s", "--request-timeout", "5s"},
       "invalid: --request-timeout takes a whole number from 1 to 86400, not \"5s\""},
      {{"--isolate", "--site", "/s", "--socket-mode", "0990"},
       "invalid: --socket-mode takes an octal mode such as 0660, not \"0990\""},
      {{"--isolate", "--site"}, "invalid: --site needs a value"},
      {{"--isolate", "--site", "/s", "--listen", "nowhere"},
       "invalid: --listen takes unix:PATH or HOST:PORT, not \"nowhere\""},
      {{"--isolate", "--site", "/s", "-x"}, "invalid: unknown option \"-x\""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.expected);
    // Compares the whole line, so an option that changes a field other than its own fails the case
    // too.
    EXPECT_EQ(parsed(test.words), test.expected);
  }
}

// The sites nest on purpose: "/srv/a/inner/quillmere.cgi" lies inside both of the first two, and
// index 1 wins with 12 characters against 6. "/srv/ab/quillmere.cgi" shares the letters of
// "/srv/a" but has no slash after them, so no site takes it.
TEST(ResponderOptions, SiteChosenOnlyAmongTheConfiguredOnes) {
  const std::vector<std::string> sites = {"/srv/a", "/srv/a/inner", "/srv/b"};
  struct Case {
    const char* scriptFileName;
    int expected;
  } cases[] = {
      {"/srv/a/quillmere.cgi", 0},
      {"/srv/a/inner/quillmere.cgi", 1},
      {"/srv/b/x/y.cgi", 2},
      {"/srv/ab/quillmere.cgi", -1},
      {"/srv/a", -1},
      {"/srv/a/", -1},
      {"/srv/a/../b/quillmere.cgi", -1},
      {"/srv/a/./quillmere.cgi", -1},
      {"srv/a/quillmere.cgi", -1},
      {"", -1},
      {"/etc/passwd", -1},
  };
  for (const Case& test : cases) {
    // Names the path in a failure's message, since several cases expect the same -1.
    SCOPED_TRACE(test.scriptFileName);
    EXPECT_EQ(chooseSite(sites, test.scriptFileName), test.expected);
  }
  // One site serves every request, whatever SCRIPT_FILENAME says.
  EXPECT_EQ(chooseSite({"/srv/a"}, "/elsewhere"), 0);
}

}  // namespace
