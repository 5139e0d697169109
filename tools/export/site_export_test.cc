// Tests for the export's pieces: its command line, the request it makes, the names it refuses and
// the split of a response.
#include "tools/export/site_export.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/tool_tests.h"

namespace {

// The options as "out=OUTDIR params=A|B entries=X|Y timeout=N", then " skip=X|Y", " links" and
// " strict" when given, or "help", or "invalid: ERROR".
std::string parsed(const std::vector<std::string>& words) {
  ExportOptions options;
  std::string error;
  // The switch names each outcome and has no default. Help and Invalid return at once, so the
  // options are formatted only after a complete parse.
  switch (parseExportArguments(words, options, error)) {
    case ArgumentsOutcome::Run:
      break;
    case ArgumentsOutcome::Help:
      return "help";
    case ArgumentsOutcome::Invalid:
      return "invalid: " + error;
  }
  // The first four fields are printed even when empty or at their defaults, so a case also shows
  // what a command line leaves unset. Skip, links and strict appear only when given, which keeps
  // the other expectations short. The order of the fields is fixed and says nothing of the order
  // of the words.
  return "out=" + options.outputDirectory + " params=" + joined(options.parameters, "|") +
         " entries=" + joined(options.entryPoints, "|") +
         " timeout=" + std::to_string(options.timeoutSeconds) +
         (options.skipped.empty() ? "" : " skip=" + joined(options.skipped, "|")) +
         (options.rewriteLinks ? " links" : "") + (options.strict ? " strict" : "");
}

}  // namespace

// Options may stand before, between or after the plain words, of which the first is the output
// directory and the rest are entry points. An option that takes a value takes the next word
// whatever it looks like: in "--skip --links" the word "--links" is skipped as an entry point and
// turns nothing on. After "--" even "--param" is a plain word. The timeout is tried just outside
// both ends of its range, at 0 and 86401.
TEST(SiteExport, CommandLine) {
  struct Case {
    std::vector<std::string> words;
    std::string expected;
  } cases[] = {
      {{"out"}, "out=out params= entries= timeout=60"},
      {{"out", "home", "contact"}, "out=out params= entries=home|contact timeout=60"},
      {{"--param", "who=you", "--param", "q=a=b", "out", "home"},
       "out=out params=who=you|q=a=b entries=home timeout=60"},
      {{"out", "--param", "x=", "home"}, "out=out params=x= entries=home timeout=60"},
      {{"--timeout", "5", "out"}, "out=out params= entries= timeout=5"},
      {{"--", "--param", "-x"}, "out=--param params= entries=-x timeout=60"},
      {{"--links", "out", "--strict"}, "out=out params= entries= timeout=60 links strict"},
      {{"--skip", "send", "out", "--skip", "--links", "home"},
       "out=out params= entries=home timeout=60 skip=send|--links"},
      {{"out", "--", "--links"}, "out=out params= entries=--links timeout=60"},
      {{"out", "-"}, "out=out params= entries=- timeout=60"},
      {{"out", ""}, "out=out params= entries= timeout=60"},
      {{"--help"}, "help"},
      {{"out", "-h"}, "help"},
      {{}, "invalid: no output directory given"},
      {{"--param"}, "invalid: --param needs a value"},
      {{"--param", "novalue", "out"},
       "invalid: --param needs NAME=VALUE with a name, not \"novalue\""},
      {{"--param", "=x", "out"}, "invalid: --param needs NAME=VALUE with a name, not \"=x\""},
      {{"--param", "a=1&b=2", "out"},
       "invalid: --param \"a=1&b=2\" holds \"&\", which would split it into two request "
       "parameters"},
      {{"--timeout", "0", "out"},
       "invalid: --timeout needs a whole number of seconds from 1 to 86400"},
      {{"--timeout", "86401", "out"},
       "invalid: --timeout needs a whole number of seconds from 1 to 86400"},
      {{"--timeout", "1x", "out"},
       "invalid: --timeout needs a whole number of seconds from 1 to 86400"},
      {{"--verbose", "out"}, "invalid: unknown option \"--verbose\""},
      {{"out", "--skip"}, "invalid: --skip needs a value"},
      {{"--skip", "", "out"}, "invalid: --skip needs the name of an entry point"},
  };
  // The trace names the words of the failing case, since the cases share one expectation line.
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.words, "|"));
    EXPECT_EQ(parsed(c.words), c.expected);
  }
  // An empty word is an entry point like any other, refused later.
  ExportOptions options;
  std::string error;
  // ASSERT ends the test here on a failed parse, so the next line does not judge options that were
  // never completed.
  ASSERT_EQ(parseExportArguments({"out", ""}, options, error), ArgumentsOutcome::Run);
  // The table cannot show this: a list of one empty word prints the same as an empty list. The two
  // differ for the export, where an empty list stands for every entry point of the alias file.
  EXPECT_EQ(options.entryPoints, std::vector<std::string>{""});
}

// Nothing is escaped on the way: the angle brackets, the empty value and the second "=" of "q=a=b"
// come through byte for byte.
TEST(SiteExport, QueryStringPutsTheEntryPointFirst) {
  EXPECT_EQ(exportQueryString("home", {}), "home");
  EXPECT_EQ(exportQueryString("home", {"who=<b>you</b>", "empty=", "q=a=b"}),
            "home&who=<b>you</b>&empty=&q=a=b");
}

// An empty expectation means the name is accepted. A leading dash or dot is allowed, but ".." is
// refused anywhere in the name, so "a..b" fails as ".." does. The bytes C3 and A9 must pass
// although 0A and 7F are control bytes; a check that compared them as signed chars would see
// negative numbers, below 0x20.
TEST(SiteExport, EntryPointsThatMakeNoFileName) {
  struct Case {
    std::string entryPoint;
    std::string expected;
  } cases[] = {
      {"home", ""},
      {"home.v2", ""},
      {"-dash", ""},
      {".hidden", ""},
      {"caf\xC3\xA9", ""},
      {"", "an empty entry point names no page"},
      {"a/b", "the entry point holds \"/\", so its file would not lie in the output directory"},
      {"/etc/passwd",
       "the entry point holds \"/\", so its file would not lie in the output directory"},
      {"..", "the entry point holds \"..\", which makes no safe file name"},
      {"a..b", "the entry point holds \"..\", which makes no safe file name"},
      {"a=b", "the entry point holds \"&\" or \"=\", so no request can name it"},
      {"a&b", "the entry point holds \"&\" or \"=\", so no request can name it"},
      {"line\nbreak", "the entry point holds a control byte"},
      {"del\x7F", "the entry point holds a control byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entryPoint);
    EXPECT_EQ(entryPointProblem(c.entryPoint), c.expected);
  }
}

// Only the first blank line divides, so "a\n\nb" stays whole as a body. The Status name matches in
// any case, and the tab before its value is dropped. "status=1" inside another header line is no
// Status line. The last case gives its lengths, 19 and 12 bytes, because a string built from a
// plain literal would end at the zero byte and lose the "b".
TEST(SiteExport, ResponsesSplitAtTheFirstBlankLine) {
  struct Case {
    std::string response;
    std::string expected;  // "complete|status|body" or "incomplete"
  } cases[] = {
      {"content-type: text/html\n\n<p>x</p>", "complete||<p>x</p>"},
      {"content-type: text/html\n\n", "complete||"},
      {"content-type: text/html\n\na\n\nb", "complete||a\n\nb"},
      {"content-type: text/html\nStatus: 404 Not Found\n\n<p>e</p>",
       "complete|404 Not Found|<p>e</p>"},
      {"content-type: text/html\nstatus:\t400 Bad Request\n\nx", "complete|400 Bad Request|x"},
      {"content-type: text/plain; status=1\n\nx", "complete||x"},
      {"content-type: text/html\n", "incomplete"},
      {"", "incomplete"},
      {std::string("content-type: a\n\n\0b", 19), std::string("complete||\0b", 12)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.response);
    const CgiResponse split = splitResponse(c.response);
    EXPECT_EQ(split.complete ? "complete|" + split.status + "|" + split.body : "incomplete",
              c.expected);
  }
}

// Names are compared whole and without regard to case: "query_string" and "Request_Method" go,
// while "QUERY_STRINGS" stays because it is longer. The kept variables hold their order, and the
// two new ones follow them.
TEST(SiteExport, RequestEnvironmentReplacesTheRequestVariables) {
  const std::vector<std::string> environment = {"PATH=/bin",           "query_string=old",
                                                "REQUEST_METHOD=POST", "HTTP_X=1",
                                                "Request_Method=x",    "QUERY_STRINGS=kept"};
  EXPECT_EQ(joined(requestEnvironment(environment, "home&a=1"), "|"),
            "PATH=/bin|HTTP_X=1|QUERY_STRINGS=kept|REQUEST_METHOD=GET|QUERY_STRING=home&a=1");
}
