// End-to-end cases for the life of a request: parameters, configuration and alias files, the
// template's directory, the header and the three error pages.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/support/end_to_end.h"

namespace {

const std::string kNoEntryPoint = "<p>no entry point specified</p>";
const std::string kInvalidAlias = "<p>invalid alias</p>";
const std::string kNoInputFile = "<p>no input file</p>";

const SiteFile kAliases = {"quillmere.usr", "home page.html\nsub sub/page.html\n"};
const SiteFile kPage = {"page.html", "<p>home</p>\n"};

std::string noEntry() { return errorResponse("400 Bad Request", kNoEntryPoint); }
std::string badAlias() { return errorResponse("404 Not Found", kInvalidAlias); }
std::string noInput() { return errorResponse("404 Not Found", kNoInputFile); }
std::string home() { return pageResponse("<p>home</p>\n"); }

std::string allBytesFrom(int first) {
  std::string bytes;
  for (int b = first; b < 256; ++b) bytes += static_cast<char>(b);
  return bytes;
}

}  // namespace

TEST(RequestFlow, EntryPointsAndErrorPages) {
  expectCases({
      {"no request method", {kAliases, kPage}, {}, "", noEntry(), 1},
      {"get", {kAliases, kPage}, {"REQUEST_METHOD=GET", "QUERY_STRING=home"}, "", home(), 0},
      {"head reads the query as get does",
       {kAliases, kPage},
       {"REQUEST_METHOD=HEAD", "QUERY_STRING=home"},
       "",
       home(),
       0},
      {"head gets get's error pages",
       {kAliases, kPage},
       {"REQUEST_METHOD=HEAD", "QUERY_STRING=nope"},
       "",
       badAlias(),
       1},
      {"head reads no body",
       {kAliases, kPage},
       {"REQUEST_METHOD=HEAD", "CONTENT_LENGTH=4"},
       "home",
       noEntry(),
       1},
      {"empty request method", {kAliases, kPage}, {"REQUEST_METHOD="}, "", noEntry(), 1},
      {"get without query", {kAliases, kPage}, {"REQUEST_METHOD=GET"}, "", noEntry(), 1},
      {"empty query", {kAliases, kPage}, {"REQUEST_METHOD=GET", "QUERY_STRING="}, "", noEntry(), 1},
      {"empty names skipped",
       {kAliases, kPage},
       {"REQUEST_METHOD=GET", "QUERY_STRING=&=x&&home=1&"},
       "",
       home(),
       0},
      {"unlisted entry point",
       {kAliases, kPage},
       {"REQUEST_METHOD=GET", "QUERY_STRING=nope"},
       "",
       badAlias(),
       1},
      {"alias case counts",
       {kAliases, kPage},
       {"REQUEST_METHOD=GET", "QUERY_STRING=HOME"},
       "",
       badAlias(),
       1},
      {"no alias file", {kPage}, {"REQUEST_METHOD=GET", "QUERY_STRING=home"}, "", badAlias(), 1},
      {"alias file is a directory",
       {{"quillmere.usr/"}, kPage},
       {"REQUEST_METHOD=GET", "QUERY_STRING=home"},
       "",
       badAlias(),
       1},
      {"empty alias file",
       {{"quillmere.usr", ""}, kPage},
       {"REQUEST_METHOD=GET", "QUERY_STRING=home"},
       "",
       badAlias(),
       1},
      {"binary alias file",
       {{"quillmere.usr", allBytesFrom(0)}, kPage},
       {"REQUEST_METHOD=GET", "QUERY_STRING=home"},
       "",
       badAlias(),
       1},
      {"unreadable alias file",
       {{"quillmere.usr", "home page.html\n", 0200}, kPage},
       {"REQUEST_METHOD=GET", "QUERY_STRING=home"},
       "",
       badAlias(),
       1,
       true},
      {"inherited empty USRFILE",
       {kAliases, kPage},
       {"REQUEST_METHOD=GET", "QUERY_STRING=home", "USRFILE="},
       "",
       badAlias(),
       1},
      {"template missing",
       {kAliases},
       {"REQUEST_METHOD=GET", "QUERY_STRING=home"},
       "",
       noInput(),
       0},
      {"template is a directory",
       {kAliases, {"page.html/"}},
       {"REQUEST_METHOD=GET", "QUERY_STRING=home"},
       "",
       noInput(),
       0},
      {"template unreadable",
       {kAliases, {"page.html", "secret", 0200}},
       {"REQUEST_METHOD=GET", "QUERY_STRING=home"},
       "",
       noInput(),
       0,
       true},
      {"template in a subdirectory",
       {kAliases, {"sub/page.html", "sub page"}},
       {"REQUEST_METHOD=GET", "QUERY_STRING=sub"},
       "",
       pageResponse("sub page"),
       0},
      {"alias with no value names a file called space",
       {{"quillmere.usr", "home\n"}, {" ", "space"}},
       {"REQUEST_METHOD=GET", "QUERY_STRING=home"},
       "",
       pageResponse("space"),
       0},
      {"entry point holding ../",
       {kAliases, kPage},
       {"REQUEST_METHOD=GET", "QUERY_STRING=../page.html"},
       "",
       badAlias(),
       1},
      {"entry point of 10000 bytes",
       {kAliases, kPage},
       {"REQUEST_METHOD=GET", "QUERY_STRING=" + std::string(10000, 'e')},
       "",
       badAlias(),
       1},
  });
}

TEST(RequestFlow, OtherMethodsAreNotAllowed) {
  const std::string notAllowed =
      "content-type: text/html\nStatus: 405 Method Not Allowed\nAllow: GET, HEAD, POST\n\n"
      "<html><body><h3>Quillmere</h3>\n<p>no entry point specified</p></body></html>";
  std::vector<EndToEndCase> cases;
  for (const char* method : {"PUT", "DELETE", "OPTIONS", "get", "Post", "GET ", "PROPFIND"}) {
    cases.push_back({.name = method,
                     .files = {kAliases, kPage},
                     .environment = {std::string("REQUEST_METHOD=") + method, "QUERY_STRING=home",
                                     "CONTENT_LENGTH=4"},
                     .body = "home",
                     .expected = notAllowed,
                     .exitStatus = 1});
  }
  expectCases(cases);
}

TEST(RequestFlow, AnEmptyParameterRemovesEverySpelling) {
  // The web server passed the name in three spellings (with one value: which spelling DISPLAY
  // finds depends on their order, which a wrapper such as valgrind changes); "twice=" removes them
  // all, for DISPLAY and for scripts, and "once=" the one.
  const std::vector<SiteFile> files = {
      {"quillmere.cfg", "SCRIPT_PERL perl\n"},
      {"quillmere.usr", "home page.html\n"},
      {"page.html",
       "[<SPECIAL TYPE=DISPLAY NAME=TWICE>]<SCRIPT RUNON=SERVER LANGUAGE=PERL>"
       "print join(' ', map { $ENV{$_} // '-' } qw(Twice TWICE twice once Once)), '|';"
       "</SCRIPT>"}};
  expectCases({
      {"three spellings, then an empty parameter",
       files,
       {"REQUEST_METHOD=GET", "QUERY_STRING=home&twice=&once=", "Twice=a", "TWICE=a", "twice=a",
        "Once=d"},
       "",
       pageResponse("[<SPECIAL TYPE=DISPLAY NAME=TWICE>]- - - - -|"),
       0},
      {"without the parameter",
       files,
       {"REQUEST_METHOD=GET", "QUERY_STRING=home", "Twice=a", "TWICE=a", "twice=a", "Once=d"},
       "",
       pageResponse("[a]a a a - d|"),
       0},
  });
}

TEST(RequestFlow, PostBodies) {
  std::vector<std::string> post = {"REQUEST_METHOD=POST", "QUERY_STRING=ignored"};
  auto with = [&](std::string length) {
    std::vector<std::string> env = post;
    env.push_back("CONTENT_LENGTH=" + length);
    return env;
  };
  expectCases({
      {"post", {kAliases, kPage}, with("6"), "home=1", home(), 0},
      {"post ignores query",
       {kAliases, kPage},
       {"REQUEST_METHOD=POST", "QUERY_STRING=home"},
       "",
       noEntry(),
       1},
      {"post reads exactly the length", {kAliases, kPage}, with("4"), "homeward", home(), 0},
      {"length with blanks and junk", {kAliases, kPage}, with(" 4abc"), "home", home(), 0},
      {"negative length", {kAliases, kPage}, with("-4"), "home", noEntry(), 1},
      {"length not a number", {kAliases, kPage}, with("four"), "home", noEntry(), 1},
      {"length zero", {kAliases, kPage}, with("0"), "home", noEntry(), 1},
      {"length beyond 32 bits", {kAliases, kPage}, with("4294967300"), "home", noEntry(), 1},
      {"length larger than the body",
       {kAliases, kPage},
       with("2147483647"),
       "home=1",
       noEntry(),
       1},
      {"body with a zero byte",
       {kAliases, kPage},
       with("9"),
       std::string("home\0=junk", 9),
       home(),
       0},
      {"body with CR LF taken raw", {kAliases, kPage}, with("11"), "home=a\r\nb=c", home(), 0},
      {"body with high bytes", {kAliases, kPage}, with("7"), "home=\xff\x80", home(), 0},
      {"form content type does not become the page's",
       {kAliases, kPage},
       {"REQUEST_METHOD=POST", "CONTENT_LENGTH=4",
        "CONTENT_TYPE=application/x-www-form-urlencoded"},
       "home",
       home(),
       0},
  });
}

TEST(RequestFlow, ConfigurationFile) {
  std::vector<std::string> get = {"REQUEST_METHOD=GET", "QUERY_STRING=home"};
  expectCases({
      {"empty configuration", {{"quillmere.cfg", ""}, kAliases, kPage}, get, "", home(), 0},
      {"binary configuration",
       {{"quillmere.cfg", allBytesFrom(1)}, kAliases, kPage},
       get,
       "",
       home(),
       0},
      {"configuration is a directory", {{"quillmere.cfg/"}, kAliases, kPage}, get, "", home(), 0},
      {"unreadable configuration",
       {{"quillmere.cfg", "USRFILE nothing", 0200}, kAliases, kPage},
       get,
       "",
       home(),
       0,
       true},
      {"configured alias file",
       {{"quillmere.cfg", "USRFILE other.usr\n"}, {"other.usr", "home page.html"}, kPage},
       get,
       "",
       home(),
       0},
      {"configured content type",
       {{"quillmere.cfg", "CONTENT_TYPE \"text/plain; charset=utf-8\"\n"}, kAliases, kPage},
       get,
       "",
       "content-type: text/plain; charset=utf-8\n\n<p>home</p>\n",
       0},
      {"percent signs in the type",
       {{"quillmere.cfg", "CONTENT_TYPE text/%s%d%%\n"}, kAliases, kPage},
       get,
       "",
       "content-type: text/%s%d%%\n\n<p>home</p>\n",
       0},
      {"configured type on an error page",
       {{"quillmere.cfg", "CONTENT_TYPE text/plain\n"}},
       {},
       "",
       "content-type: text/plain\nStatus: 400 Bad Request\n\n<html><body><h3>Quillmere</h3>\n" +
           kNoEntryPoint + "</body></html>",
       1},
  });
}

TEST(RequestFlow, PageBytesAndArguments) {
  std::vector<std::string> get = {"REQUEST_METHOD=GET", "QUERY_STRING=home"};
  std::string binary = std::string("a\0b\r\n\0", 6) + allBytesFrom(0);
  expectCases({
      {"empty template", {kAliases, {"page.html", ""}}, get, "", pageResponse(""), 0},
      {"zero bytes and every byte value",
       {kAliases, {"page.html", binary}},
       get,
       "",
       pageResponse(binary),
       0},
      {"last byte LF",
       {kAliases, {"page.html", "one\ntwo\n"}},
       get,
       "",
       pageResponse("one\ntwo\n"),
       0},
  });
  Site site({kAliases, kPage});
  CgiRun run;
  run.directory = site.path();
  run.environment = get;
  run.arguments = {"home", "--help", "-x"};
  CgiResult result = runCgi(run);
  EXPECT_EQ(result.output, home());
  EXPECT_EQ(result.exitStatus, 0);
}

TEST(RequestFlow, PipesInPlaceOfFilesAreNotWaitedOn) {
  // A configuration or alias file that is a named pipe with no writer would hold the request.
  struct Case {
    const char* pipe;
    std::string expected;
    int exitStatus;
  } cases[] = {
      {"quillmere.cfg", home(), 0},
      {"quillmere.usr", badAlias(), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pipe);
    std::vector<SiteFile> files = {kPage};
    if (std::string(c.pipe) != kAliases.path) files.push_back(kAliases);
    Site site(files);
    ASSERT_EQ(mkfifo((site.path() + "/" + c.pipe).c_str(), 0644), 0);
    CgiRun run;
    run.directory = site.path();
    run.environment = {"REQUEST_METHOD=GET", "QUERY_STRING=home"};
    run.timeoutSeconds = 10;
    CgiResult result = runCgi(run);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.output, c.expected);
    EXPECT_EQ(result.exitStatus, c.exitStatus);
  }
}
