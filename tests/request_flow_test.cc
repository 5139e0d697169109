// End-to-end cases for the life of a request: parameters, configuration and alias files, the
// template's directory, the header and the three error pages.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/support/end_to_end.h"
#include "tests/support/requests.h"

namespace {

// An alias file with a second entry point, "sub", for a template in a subdirectory.
const SiteFile kTwoAliases = {"quillmere.usr", "home page.html\nsub sub/page.html\n"};
// The alias "home" leads to this file. Its text has no directives, so a request that reaches it
// gives the same bytes back.
const SiteFile kPage = {"page.html", "<p>home</p>\n"};

// The text must stay equal to kPage's content, since the cases compare the whole output.
std::string home() { return pageResponse("<p>home</p>\n"); }

// Gives the byte values from first to 255 in rising order: 256 bytes from 0, or 255 bytes from 1,
// which leaves out the zero byte.
std::string allBytesFrom(int first) {
  std::string bytes;
  // The counter is an int because a byte could not hold 256, and the loop would then have no end.
  for (int b = first; b < 256; ++b) bytes += static_cast<char>(b);
  return bytes;
}

}  // namespace

// The name of the first parameter that has one is the entry point, and the alias file turns it
// into a template. The request can stop at three places, each with its own page: no entry point
// given, an entry point the alias file does not list, and a template that cannot be read.
TEST(RequestFlow, EntryPointsAndErrorPages) {
  // In "&=x&&home=1&" the empty pieces and the one without a name are passed over, so home is the
  // entry point and its value 1 plays no part. An alias file that is absent, empty, a directory or
  // unreadable gives the same answer as an unlisted name. The cases with mode 0200 run as nobody
  // because root may read a file whatever its mode. An alias without a value stands for one space,
  // which is why a file named " " is served.
  expectCases({
      {.name = "no request method",
       .files = {kTwoAliases, kPage},
       .expected = noEntryPointResponse(),
       .exitStatus = 1},
      {.name = "get", .files = {kTwoAliases, kPage}, .environment = kGet, .expected = home()},
      {.name = "head reads the query as get does",
       .files = {kTwoAliases, kPage},
       .environment = {"REQUEST_METHOD=HEAD", "QUERY_STRING=home"},
       .expected = home()},
      {.name = "head gets get's error pages",
       .files = {kTwoAliases, kPage},
       .environment = {"REQUEST_METHOD=HEAD", "QUERY_STRING=nope"},
       .expected = invalidAliasResponse(),
       .exitStatus = 1},
      {.name = "head reads no body",
       .files = {kTwoAliases, kPage},
       .environment = {"REQUEST_METHOD=HEAD", "CONTENT_LENGTH=4"},
       .body = "home",
       .expected = noEntryPointResponse(),
       .exitStatus = 1},
      {.name = "empty request method",
       .files = {kTwoAliases, kPage},
       .environment = {"REQUEST_METHOD="},
       .expected = noEntryPointResponse(),
       .exitStatus = 1},
      {.name = "get without query",
       .files = {kTwoAliases, kPage},
       .environment = {"REQUEST_METHOD=GET"},
       .expected = noEntryPointResponse(),
       .exitStatus = 1},
      {.name = "empty query",
       .files = {kTwoAliases, kPage},
       .environment = query(""),
       .expected = noEntryPointResponse(),
       .exitStatus = 1},
      {.name = "empty names skipped",
       .files = {kTwoAliases, kPage},
       .environment = query("&=x&&home=1&"),
       .expected = home()},
      {.name = "unlisted entry point",
       .files = {kTwoAliases, kPage},
       .environment = query("nope"),
       .expected = invalidAliasResponse(),
       .exitStatus = 1},
      {.name = "alias case counts",
       .files = {kTwoAliases, kPage},
       .environment = query("HOME"),
       .expected = invalidAliasResponse(),
       .exitStatus = 1},
      {.name = "no alias file",
       .files = {kPage},
       .environment = kGet,
       .expected = invalidAliasResponse(),
       .exitStatus = 1},
      {.name = "alias file is a directory",
       .files = {{"quillmere.usr/"}, kPage},
       .environment = kGet,
       .expected = invalidAliasResponse(),
       .exitStatus = 1},
      {.name = "empty alias file",
       .files = {{"quillmere.usr", ""}, kPage},
       .environment = kGet,
       .expected = invalidAliasResponse(),
       .exitStatus = 1},
      {.name = "binary alias file",
       .files = {{"quillmere.usr", allBytesFrom(0)}, kPage},
       .environment = kGet,
       .expected = invalidAliasResponse(),
       .exitStatus = 1},
      {.name = "unreadable alias file",
       .files = {{"quillmere.usr", "home page.html\n", 0200}, kPage},
       .environment = kGet,
       .expected = invalidAliasResponse(),
       .exitStatus = 1,
       .asNobody = true},
      {.name = "inherited empty USRFILE",
       .files = {kTwoAliases, kPage},
       .environment = {"REQUEST_METHOD=GET", "QUERY_STRING=home", "USRFILE="},
       .expected = invalidAliasResponse(),
       .exitStatus = 1},
      {.name = "template missing",
       .files = {kTwoAliases},
       .environment = kGet,
       .expected = noInputFileResponse()},
      {.name = "template is a directory",
       .files = {kTwoAliases, {"page.html/"}},
       .environment = kGet,
       .expected = noInputFileResponse()},
      {.name = "template unreadable",
       .files = {kTwoAliases, {"page.html", "secret", 0200}},
       .environment = kGet,
       .expected = noInputFileResponse(),
       .asNobody = true},
      {.name = "template in a subdirectory",
       .files = {kTwoAliases, {"sub/page.html", "sub page"}},
       .environment = query("sub"),
       .expected = pageResponse("sub page")},
      {.name = "alias with no value names a file called space",
       .files = {{"quillmere.usr", "home\n"}, {" ", "space"}},
       .environment = kGet,
       .expected = pageResponse("space")},
      {.name = "entry point holding ../",
       .files = {kTwoAliases, kPage},
       .environment = query("../page.html"),
       .expected = invalidAliasResponse(),
       .exitStatus = 1},
      {.name = "entry point of 10000 bytes",
       .files = {kTwoAliases, kPage},
       .environment = query(std::string(10000, 'e')),
       .expected = invalidAliasResponse(),
       .exitStatus = 1},
  });
}

// Methods are compared exactly, so "get", "Post" and "GET " with a trailing blank are refused just
// as PUT is. An absent or empty method is another matter and gets the page for a missing entry
// point.
TEST(RequestFlow, OtherMethodsAreNotAllowed) {
  // The body has the wording used for a missing entry point. Only the Status and Allow lines tell
  // the client that the method was at fault.
  const std::string notAllowed =
      "content-type: text/html\nStatus: 405 Method Not Allowed\nAllow: GET, HEAD, POST\n\n"
      "<html><body><h3>Quillmere</h3>\n<p>no entry point specified</p></body></html>";
  std::vector<EndToEndCase> cases;
  for (const char* method : {"PUT", "DELETE", "OPTIONS", "get", "Post", "GET ", "PROPFIND"}) {
    // The query and the body both name home, and 4 is the body's length. If one of these methods
    // were handled as GET or as POST, the home page would appear and the case would fail.
    cases.push_back({.name = method,
                     .files = {kTwoAliases, kPage},
                     .environment = {std::string("REQUEST_METHOD=") + method, "QUERY_STRING=home",
                                     "CONTENT_LENGTH=4"},
                     .body = "home",
                     .expected = notAllowed,
                     .exitStatus = 1});
  }
  expectCases(cases);
}

// Variable names ignore case inside the program, but a script's environment can hold several
// spellings side by side. A removal therefore has to clear them together, or a script would still
// see one that DISPLAY no longer finds.
TEST(RequestFlow, AnEmptyParameterRemovesEverySpelling) {
  // The web server passed the name in three spellings (with one value: which spelling DISPLAY
  // finds depends on their order, which a wrapper such as valgrind changes); "twice=" removes them
  // all, for DISPLAY and for scripts, and "once=" the one.
  const std::vector<SiteFile> files = {
      {"quillmere.cfg", "SCRIPT_PERL perl\n"},
      kAliases,
      {"page.html",
       "[<SPECIAL TYPE=DISPLAY NAME=TWICE>]<SCRIPT RUNON=SERVER LANGUAGE=PERL>"
       "print join(' ', map { $ENV{$_} // '-' } qw(Twice TWICE twice once Once)), '|';"
       "</SCRIPT>"}};
  // The script prints the five names in the order Twice, TWICE, twice, once, Once, with a dash for
  // an unset one. Without the parameters that gives "a a a - d", as only the spelling Once was
  // passed. With them it gives five dashes, and the DISPLAY tag is copied because its variable is
  // gone.
  expectCases({
      {.name = "three spellings, then an empty parameter",
       .files = files,
       .environment = {"REQUEST_METHOD=GET", "QUERY_STRING=home&twice=&once=", "Twice=a", "TWICE=a",
                       "twice=a", "Once=d"},
       .expected = pageResponse("[<SPECIAL TYPE=DISPLAY NAME=TWICE>]- - - - -|")},
      {.name = "without the parameter",
       .files = files,
       .environment = {"REQUEST_METHOD=GET", "QUERY_STRING=home", "Twice=a", "TWICE=a", "twice=a",
                       "Once=d"},
       .expected = pageResponse("[a]a a a - d|")},
  });
}

// A POST takes its parameters from the body alone, and reads as many bytes as CONTENT_LENGTH
// gives. A length that is missing, zero, negative or not a number leaves the request without an
// entry point.
TEST(RequestFlow, PostBodies) {
  // "ignored" is not in the alias file, so if the query were read after all, the invalid alias
  // page would appear in place of the expected one.
  auto with = [](const std::string& length) {
    return std::vector<std::string>{"REQUEST_METHOD=POST", "QUERY_STRING=ignored",
                                    "CONTENT_LENGTH=" + length};
  };
  // The length is read like a number with leading blanks and trailing junk, so " 4abc" means 4,
  // and 4 bytes of "homeward" are home. 4294967300 is 2^32 + 4: cut to 32 bits it would be 4 and
  // let the request through, so it must be refused. A body shorter than its length is refused
  // whole, although "home=1" did arrive. The body with a zero byte is built with an explicit size,
  // since a plain literal would end at that byte; the name read from it ends there too.
  expectCases({
      {.name = "post",
       .files = {kTwoAliases, kPage},
       .environment = with("6"),
       .body = "home=1",
       .expected = home()},
      {.name = "post ignores query",
       .files = {kTwoAliases, kPage},
       .environment = {"REQUEST_METHOD=POST", "QUERY_STRING=home"},
       .expected = noEntryPointResponse(),
       .exitStatus = 1},
      {.name = "post reads exactly the length",
       .files = {kTwoAliases, kPage},
       .environment = with("4"),
       .body = "homeward",
       .expected = home()},
      {.name = "length with blanks and junk",
       .files = {kTwoAliases, kPage},
       .environment = with(" 4abc"),
       .body = "home",
       .expected = home()},
      {.name = "negative length",
       .files = {kTwoAliases, kPage},
       .environment = with("-4"),
       .body = "home",
       .expected = noEntryPointResponse(),
       .exitStatus = 1},
      {.name = "length not a number",
       .files = {kTwoAliases, kPage},
       .environment = with("four"),
       .body = "home",
       .expected = noEntryPointResponse(),
       .exitStatus = 1},
      {.name = "length zero",
       .files = {kTwoAliases, kPage},
       .environment = with("0"),
       .body = "home",
       .expected = noEntryPointResponse(),
       .exitStatus = 1},
      {.name = "length beyond 32 bits",
       .files = {kTwoAliases, kPage},
       .environment = with("4294967300"),
       .body = "home",
       .expected = noEntryPointResponse(),
       .exitStatus = 1},
      {.name = "length larger than the body",
       .files = {kTwoAliases, kPage},
       .environment = with("2147483647"),
       .body = "home=1",
       .expected = noEntryPointResponse(),
       .exitStatus = 1},
      {.name = "body with a zero byte",
       .files = {kTwoAliases, kPage},
       .environment = with("9"),
       .body = std::string("home\0=junk", 9),
       .expected = home()},
      {.name = "body with CR LF taken raw",
       .files = {kTwoAliases, kPage},
       .environment = with("11"),
       .body = "home=a\r\nb=c",
       .expected = home()},
      {.name = "body with high bytes",
       .files = {kTwoAliases, kPage},
       .environment = with("7"),
       .body = "home=\xff\x80",
       .expected = home()},
      {.name = "form content type does not become the page's",
       .files = {kTwoAliases, kPage},
       .environment = {"REQUEST_METHOD=POST", "CONTENT_LENGTH=4",
                       "CONTENT_TYPE=application/x-www-form-urlencoded"},
       .body = "home",
       .expected = home()},
  });
}

// The configuration is optional: when it is missing, empty, binary, a directory or unreadable, the
// request goes on with the defaults. CONTENT_TYPE sets the page's header when it comes from this
// file, unlike the variable of the same name that describes a posted form.
TEST(RequestFlow, ConfigurationFile) {
  // The unreadable file names an alias file that does not exist, so if it were read the result
  // would be the invalid alias page. The type with percent signs must come out unchanged, which
  // fails if it is ever used as a printf format. The last case has no method and no alias file,
  // and shows that the configuration is read before an error page is written.
  expectCases({
      {.name = "empty configuration",
       .files = {{"quillmere.cfg", ""}, kTwoAliases, kPage},
       .environment = kGet,
       .expected = home()},
      {.name = "binary configuration",
       .files = {{"quillmere.cfg", allBytesFrom(1)}, kTwoAliases, kPage},
       .environment = kGet,
       .expected = home()},
      {.name = "configuration is a directory",
       .files = {{"quillmere.cfg/"}, kTwoAliases, kPage},
       .environment = kGet,
       .expected = home()},
      {.name = "unreadable configuration",
       .files = {{"quillmere.cfg", "USRFILE nothing", 0200}, kTwoAliases, kPage},
       .environment = kGet,
       .expected = home(),
       .asNobody = true},
      {.name = "configured alias file",
       .files = {{"quillmere.cfg", "USRFILE other.usr\n"}, {"other.usr", "home page.html"}, kPage},
       .environment = kGet,
       .expected = home()},
      {.name = "configured content type",
       .files = {{"quillmere.cfg", "CONTENT_TYPE \"text/plain; charset=utf-8\"\n"},
                 kTwoAliases,
                 kPage},
       .environment = kGet,
       .expected = "content-type: text/plain; charset=utf-8\n\n<p>home</p>\n"},
      {.name = "percent signs in the type",
       .files = {{"quillmere.cfg", "CONTENT_TYPE text/%s%d%%\n"}, kTwoAliases, kPage},
       .environment = kGet,
       .expected = "content-type: text/%s%d%%\n\n<p>home</p>\n"},
      {.name = "configured type on an error page",
       .files = {{"quillmere.cfg", "CONTENT_TYPE text/plain\n"}},
       .expected =
           "content-type: text/plain\nStatus: 400 Bad Request\n\n<html><body><h3>Quillmere</h3>\n"
           "<p>no entry point specified</p></body></html>",
       .exitStatus = 1},
  });
}

// Template bytes other than directives must pass through unchanged, including zero bytes, CR LF
// and a final LF that may or may not be there.
TEST(RequestFlow, PageBytesAndArguments) {
  // The size 6 is given because the literal holds zero bytes and would otherwise end after the a.
  // With the 256 byte values the template is 262 bytes long, and it includes "<=>", which has the
  // shape of a tag but must be copied.
  std::string binary = std::string("a\0b\r\n\0", 6) + allBytesFrom(0);
  expectCases({
      {.name = "empty template",
       .files = {kTwoAliases, {"page.html", ""}},
       .environment = kGet,
       .expected = pageResponse("")},
      {.name = "zero bytes and every byte value",
       .files = {kTwoAliases, {"page.html", binary}},
       .environment = kGet,
       .expected = pageResponse(binary)},
      {.name = "last byte LF",
       .files = {kTwoAliases, {"page.html", "one\ntwo\n"}},
       .environment = kGet,
       .expected = pageResponse("one\ntwo\n")},
  });
  Site site({kTwoAliases, kPage});
  CgiRun run;
  run.directory = site.path();
  run.environment = kGet;
  // Words on the command line, even those that look like options, must have no effect: the entry
  // point comes from QUERY_STRING.
  run.arguments = {"home", "--help", "-x"};
  CgiResult result = runCgi(run);
  EXPECT_EQ(result.output, home());
  EXPECT_EQ(result.exitStatus, 0);
}

// Opening a pipe for reading normally blocks until a writer opens it. The program has to treat
// such a file as one it cannot use: without a configuration the page is still served, and without
// an alias file the entry point is invalid.
TEST(RequestFlow, PipesInPlaceOfFilesAreNotWaitedOn) {
  // A configuration or alias file that is a named pipe with no writer would hold the request.
  struct Case {
    // The name of the file that the pipe replaces, which also labels the case in a failure
    // message.
    const char* pipe;
    std::string expected;
    // Zero suits the case where the page is served; the alias case sets 1.
    int exitStatus = 0;
  } cases[] = {
      {.pipe = "quillmere.cfg", .expected = home()},
      {.pipe = "quillmere.usr", .expected = invalidAliasResponse(), .exitStatus = 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pipe);
    std::vector<SiteFile> files = {kPage};
    // The alias file is left out when the pipe is to take its name, because mkfifo fails on a name
    // that exists. In the other case it is needed, or the home page could not be found.
    if (std::string(c.pipe) != kTwoAliases.path) files.push_back(kTwoAliases);
    Site site(files);
    // If the pipe cannot be made the test ends here, as the run would then only show how a missing
    // file is handled.
    ASSERT_EQ(mkfifo((site.path() + "/" + c.pipe).c_str(), 0644), 0);
    CgiRun run;
    run.directory = site.path();
    run.environment = kGet;
    // A program waiting for a writer would wait for good, so after 10 seconds the run counts as
    // failed.
    run.timeoutSeconds = 10;
    CgiResult result = runCgi(run);
    // EXPECT lets the loop go on, so a failure with one pipe does not hide the result for the
    // other.
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.output, c.expected);
    EXPECT_EQ(result.exitStatus, c.exitStatus);
  }
}
