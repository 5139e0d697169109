// End-to-end tests for quillmere-trace: its report lines for a site that uses every directive, a
// failing script, an include that cannot be opened and a second pass; the page it writes against
// the body the CGI program serves for the same request; its JSON lines read by a JSON parser; its
// exit statuses.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/cgi_run.h"
#include "tests/support/site.h"
#include "tests/support/temp_dir.h"

namespace {

// Runs the tracer, and for comparison the CGI program, over a small site and checks what comes
// back. The tests build a Site from this list and start the tool in its directory through trace();
// they read the report from the error output and the page from a file or standard output. Where
// the page itself is in question, serve() sends the matching request to the CGI program and the
// two bodies must be equal. The expected reports hold line, column and byte numbers counted in
// these templates, so an edit to a template moves numbers in several tests.
const std::vector<SiteFile> kTracedSite = {
    {"quillmere.cfg",
     "SCRIPT_PERL perl\nTITLE \"Trace <b>test</b>\"\nNEXT \"<SPECIAL TYPE=DISPLAY NAME=TITLE>\"\n"},
    {"quillmere.usr", "home pages/home.html\nplain pages/plain.html\nlost pages/lost.html\n"},
    {"pages/home.html",
     "<h1><SPECIAL TYPE=DISPLAY NAME=TITLE></h1>\n"
     "<p><SPECIAL TYPE=DISPLAY NAME=who> / <SPECIAL TYPE=DISPLAY NAME=NEXT></p>\n"
     "<p><SPECIAL TYPE=DISPLAY NAME=COLOR></p><SPECIAL TYPE=ADD NAME=COLOR VALUE=teal>\n"
     "<SPECIAL TYPE=INCLUDE NAME=../parts/head.html>\n"
     "<SPECIAL TYPE=INCLUDE NAME=../parts/missing.html> <SPECIAL TYPE=INCLUDE NAME=../parts>\n"
     "<SCRIPT RUNON=SERVER LANGUAGE=PERL><!--\n"
     "print \"<p>agent=$ENV{HTTP_USER_AGENT}</p>\\n\";\n"
     "print \"<SPECIAL TYPE=DISPLAY NAME=COLOR>\\n\";\n"
     "--></SCRIPT>\n"
     "<SCRIPT RUNON=SERVER><!--\n"
     "print \"<p>before the failure</p>\";\n"
     "warn \"no form\";\n"
     "exit 3;\n"
     "--></SCRIPT>\n"
     "<SCRIPT RUNON=SERVER LANGUAGE=VBSCRIPT>x</SCRIPT>\n"
     "<SPECIAL TYPE=DISPLY NAME=x> <SPECIAL TYPE=ADD> <SPECIAL NAME=y>\n"},
    {"parts/head.html", "<header><SPECIAL TYPE=INCLUDE NAME=nav.html></header>\n"},
    {"parts/nav.html", "<nav><SPECIAL TYPE=DISPLAY NAME=COLOR></nav>"},
    {"pages/plain.html", "<p>plain</p>\n"},
};

// Both programs must work in the same site directory, since the templates and the alias file are
// found relative to it. The environment is that of the tool's process; the request itself is
// described by the arguments.
CgiResult trace(const std::string& directory, const std::vector<std::string>& arguments,
                const std::vector<std::string>& environment = {}) {
  return runTool(QUILLMERE_TRACE_BINARY, directory, arguments, environment);
}

// What the CGI program serves for the request, and its body.
CgiResult serve(const std::string& directory, const std::vector<std::string>& environment,
                const std::string& body = "") {
  // A GET carries its parameters in QUERY_STRING, which is why the body is empty by default. A
  // POST case passes CONTENT_LENGTH among the environment strings, and that number has to agree
  // with the body.
  CgiRun run;
  run.directory = directory;
  run.environment = environment;
  run.body = body;
  return runCgi(run);
}

// The report with the times, which vary from run to run, as T.
std::string withoutTimes(const std::string& report) {
  // The pattern wants exactly one decimal, so "after 12.3 ms" becomes "after T ms" while "after
  // 12.34 ms" stays and fails the comparison. Each script that ran has such a time, and all of
  // them are replaced.
  return std::regex_replace(report, std::regex("after [0-9]+\\.[0-9] ms"), "after T ms");
}

}  // namespace

// Follows one request through three passes. Text inserted as site markup or printed by a script
// can itself hold tags, so the output of one pass is read again by the next until a pass changes
// nothing. NEXT shows this: pass 1 inserts its 33 bytes, which are a DISPLAY TITLE tag, and pass 2
// finds that tag at offset 44 and puts the 17 bytes of the title there.
TEST(TraceTool, ReportsEveryStepOfARequestAndWritesThePageTheProgramServes) {
  Site site(kTracedSite);
  const std::string page = site.path() + "/page.out";
  // The parameter holds angle brackets to show the difference between request text and site
  // markup: the 5 bytes of <Ada> go in as the 11 bytes of &lt;Ada&gt;, while TITLE from the
  // configuration keeps its <b> tags.
  const CgiResult result = trace(
      site.path(), {"--param", "who=<Ada>", "--header", "User-Agent=tester", "-o", page, "home"});
  // One script exits with status 3 and an include is missing, yet the tracer returns 0, because
  // the response is still a 200 page.
  EXPECT_EQ(result.exitStatus, 0);
  // With -o naming a file, neither the page nor the report goes to standard output.
  EXPECT_EQ(result.output, "");
  // The sizes follow from the site. The first script writes 54 bytes: 20 for the agent line with
  // "tester" and 34 for the COLOR tag with its line feed. Pass 2 shrinks the page by 16 bytes for
  // TITLE (33 to 17) and by 29 for each of two COLOR tags (33 to 4), so 391 becomes 317. COLOR is
  // copied at 3:4 because the ADD that defines it comes later, at 3:41; pass 2 already knows the
  // value.
  EXPECT_EQ(
      withoutTimes(result.errorOutput),
      "request: GET \"home&who=<Ada>\" as QUERY_STRING, HTTP_USER_AGENT=\"tester\"\n"
      "entry point \"home\": template pages/home.html\n"
      "pages/home.html:1:5: DISPLAY TITLE: inserted 17 bytes as site markup (set by "
      "quillmere.cfg): "
      "\"Trace <b>test</b>\"\n"
      "pages/home.html:2:4: DISPLAY who: inserted 11 bytes escaped as text (a request "
      "parameter): \"<Ada>\"\n"
      "pages/home.html:2:38: DISPLAY NEXT: inserted 33 bytes as site markup (set by "
      "quillmere.cfg): "
      "\"<SPECIAL TYPE=DISPLAY NAME=TITLE>\"\n"
      "pages/home.html:3:4: tag copied, DISPLAY COLOR: no variable \"COLOR\" is defined: "
      "\"<SPECIAL TYPE=DISPLAY NAME=COLOR>\"\n"
      "pages/home.html:3:41: ADD COLOR=\"teal\"\n"
      "pages/home.html:4:1: INCLUDE ../parts/head.html: processing parts/head.html in directory "
      "parts\n"
      "parts/head.html:1:9: INCLUDE nav.html: processing parts/nav.html in directory parts\n"
      "parts/nav.html:1:6: DISPLAY COLOR: inserted 4 bytes as site markup (set by the ADD at "
      "pages/home.html:3:41): \"teal\"\n"
      "pages/home.html:5:1: INCLUDE ../parts/missing.html: not included, there is no "
      "parts/missing.html; the tag stays as it is\n"
      "pages/home.html:5:51: INCLUDE ../parts: not included, parts is not a regular file; the tag "
      "stays as it is\n"
      "pages/home.html:6:40: script PERL: \"perl\" exited with status 0 after T ms, wrote 54 "
      "bytes, nothing on standard error\n"
      "pages/home.html:10:26: script PERL: \"perl\" exited with status 3 after T ms, wrote 25 "
      "bytes; standard error: \"no form at - line 3.\\n\" (- line 3 is pages/home.html:12)\n"
      "pages/home.html:15:40: script VBSCRIPT: not run, only PERL regions run; the region is "
      "left out\n"
      "pages/home.html:16:1: tag copied, TYPE \"DISPLY\" is none of DISPLAY, INCLUDE or ADD: "
      "\"<SPECIAL TYPE=DISPLY NAME=x>\"\n"
      "pages/home.html:16:30: tag copied, ADD without a NAME: \"<SPECIAL TYPE=ADD>\"\n"
      "pages/home.html:16:49: tag copied, SPECIAL without a usable TYPE: \"<SPECIAL NAME=y>\"\n"
      "pass 1: read 689 bytes, wrote 391 bytes, changed\n"
      "pass 2 @44 (inserted by DISPLAY NEXT at pages/home.html:2:38): DISPLAY TITLE: inserted 17 "
      "bytes as site markup (set by quillmere.cfg): \"Trace <b>test</b>\"\n"
      "pass 2 @85 (from pages/home.html:3:4): DISPLAY COLOR: inserted 4 bytes as site markup "
      "(set by the ADD at pages/home.html:3:41): \"teal\"\n"
      "pass 2 @157 (from pages/home.html:5:1): INCLUDE ../parts/missing.html: not included, "
      "there is no parts/missing.html; the tag stays as it is\n"
      "pass 2 @207 (from pages/home.html:5:51): INCLUDE ../parts: not included, parts is not a "
      "regular file; the tag stays as it is\n"
      "pass 2 @264 (written by the script at pages/home.html:6:40): DISPLAY COLOR: inserted 4 "
      "bytes as site markup (set by the ADD at pages/home.html:3:41): \"teal\"\n"
      "pass 2 @326 (from pages/home.html:16:1): tag copied, TYPE \"DISPLY\" is none of DISPLAY, "
      "INCLUDE or ADD: \"<SPECIAL TYPE=DISPLY NAME=x>\"\n"
      "pass 2 @355 (from pages/home.html:16:30): tag copied, ADD without a NAME: \"<SPECIAL "
      "TYPE=ADD>\"\n"
      "pass 2 @374 (from pages/home.html:16:49): tag copied, SPECIAL without a usable TYPE: "
      "\"<SPECIAL NAME=y>\"\n"
      "pass 2: read 391 bytes, wrote 317 bytes, changed\n"
      "pass 3 @112 (from pages/home.html:5:1): INCLUDE ../parts/missing.html: not included, "
      "there is no parts/missing.html; the tag stays as it is\n"
      "pass 3 @162 (from pages/home.html:5:51): INCLUDE ../parts: not included, parts is not a "
      "regular file; the tag stays as it is\n"
      "pass 3 @252 (from pages/home.html:16:1): tag copied, TYPE \"DISPLY\" is none of DISPLAY, "
      "INCLUDE or ADD: \"<SPECIAL TYPE=DISPLY NAME=x>\"\n"
      "pass 3 @281 (from pages/home.html:16:30): tag copied, ADD without a NAME: \"<SPECIAL "
      "TYPE=ADD>\"\n"
      "pass 3 @300 (from pages/home.html:16:49): tag copied, SPECIAL without a usable TYPE: "
      "\"<SPECIAL NAME=y>\"\n"
      "pass 3: read 317 bytes, wrote 317 bytes, unchanged (nothing inserted, assigned or run)\n"
      "end: pass 3 changed nothing: its output is the page\n"
      "response: 200 OK, 317 bytes; header \"content-type: text/html\\n\\n\"; page written to " +
          page + "\n");
  // The same request in CGI form: the entry point and parameter make up the query string, and the
  // User-Agent header arrives as HTTP_USER_AGENT.
  const CgiResult served = serve(
      site.path(), {"REQUEST_METHOD=GET", "QUERY_STRING=home&who=<Ada>", "HTTP_USER_AGENT=tester"});
  EXPECT_EQ(served.exitStatus, 0);
  EXPECT_EQ(readFile(page), bodyOf(served.output));
  // What a script printed before it failed stays in the page; the failing exit status does not
  // drop it.
  EXPECT_NE(readFile(page).find("<p>before the failure</p>"), std::string::npos);
  // The CGI program passes the script's standard error on; the tracer shows it in its report.
  EXPECT_EQ(served.errorOutput, "no form at - line 3.\n");
}

// Traces the same request twice, once per format, and walks the two reports side by side. Only the
// places at the start of the lines are compared, so the script times, which differ between the two
// runs, do not matter.
TEST(TraceTool, JsonReportsAreOneObjectPerLineInTheOrderOfTheText) {
  Site site(kTracedSite);
  const std::vector<std::string> request = {"--param", "who=Ada", "--header", "User-Agent=tester",
                                            "home"};
  const CgiResult text = trace(site.path(), request);
  std::vector<std::string> json = request;
  json.insert(json.begin(), {"--format", "json"});
  const CgiResult objects = trace(site.path(), json);
  ASSERT_EQ(objects.exitStatus, 0);
  // A JSON parser reads every line as one object; each names its event and, where it has one,
  // its place, in the order the text report has them.
  const std::string reportFile = site.path() + "/report.jsonl";
  // The stream is a temporary that closes at the end of the statement, so the whole report is on
  // disk before perl opens it. The parser script below is written the same way.
  std::ofstream(reportFile, std::ios::binary) << objects.errorOutput;
  const std::string parser = site.path() + "/parse.pl";
  std::ofstream(parser, std::ios::binary)
      << "use JSON::PP;\n"
         "while (<>) {\n"
         "  my $o = JSON::PP->new->decode($_);\n"
         "  my $where = defined $o->{file} ? \"$o->{file}:$o->{line}:$o->{column}\"\n"
         "    : defined $o->{offset} ? \"pass $o->{pass} \\@$o->{offset}\" : '-';\n"
         "  print join(' ', $o->{event}, $where, $o->{name} // $o->{why} // $o->{result} // '-'),"
         " \"\\n\";\n"
         "}\n";
  // Not through runCgi: the parser is no part of what a test wrapper (valgrind) should watch.
  std::string parsedOutput;
  // Standard error is joined to the output so that a decoding error from perl ends up in
  // parsedOutput and is shown when the exit status check fails.
  FILE* pipe = popen(("perl " + parser + " " + reportFile + " 2>&1").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    parsedOutput.append(buffer, got);
  }
  // The decoder dies on a line that is not valid JSON, which gives perl a nonzero status; zero
  // therefore means every line was parsed.
  ASSERT_EQ(pclose(pipe), 0) << parsedOutput;
  std::istringstream textLines(text.errorOutput);
  std::istringstream parsedLines(parsedOutput);
  std::string textLine;
  std::string parsedLine;
  int lines = 0;
  // The text report drives the loop. A missing JSON line fails inside it, and a surplus one is
  // caught by the getline after it.
  while (std::getline(textLines, textLine)) {
    ASSERT_TRUE(static_cast<bool>(std::getline(parsedLines, parsedLine))) << textLine;
    SCOPED_TRACE(textLine + " | " + parsedLine);
    // A parsed line is the event, its place and a label, parted by blanks. From "script
    // pages/home.html:10:26 -" this leaves "pages/home.html:10:26 -", and the next step cuts that
    // at the blank.
    const std::string place = parsedLine.substr(parsedLine.find(' ') + 1);
    const std::string where = place.substr(0, place.find(' '));
    // Events such as the request or the end of a pass have no place and were printed with "-", so
    // there is nothing to look for in the text line. Otherwise rfind from position 0 tests for a
    // prefix.
    if (where != "-") {
      EXPECT_EQ(textLine.rfind(where, 0), 0u);
    }
    ++lines;
  }
  EXPECT_FALSE(static_cast<bool>(std::getline(parsedLines, parsedLine))) << parsedLine;
  // The sum is 2 opening lines, 16 steps and a summary for pass 1, 8 and a summary for pass 2, 5
  // and a summary for pass 3, then the end and the response. It also keeps the loop from passing
  // on an empty report.
  EXPECT_EQ(lines, 36);
  EXPECT_NE(parsedOutput.find("\nscript pages/home.html:10:26 -\n"), std::string::npos);
  EXPECT_NE(objects.errorOutput.find(",\"exit_status\":3,\"signal\":null,"), std::string::npos);
  // The line feed in the script's message must stay escaped inside the string, or the object would
  // spread over two lines.
  EXPECT_NE(objects.errorOutput.find(",\"stderr\":\"no form at - line 3.\\n\","),
            std::string::npos);
  EXPECT_NE(parsedOutput.find("\nend - no-change\n"), std::string::npos) << parsedOutput;
}

// Each case gives the tracer arguments and the CGI program the equivalent request, then compares
// the pages. The two 404 cases differ in their cause: "nope" is not in the alias file, while
// "lost" is listed but its template does not exist.
TEST(TraceTool, PostsTheParametersAsTheBodyAndEndsWithTheErrorPagesExitStatus) {
  Site site(kTracedSite);
  // The cases share this file, so each trace has to replace what the one before it wrote.
  const std::string page = site.path() + "/page.out";
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> environment;  // of the CGI request it stands for
    std::string body;
    // A page served with 200 gives 0, an error page gives 1.
    int exitStatus;
    std::string lastLine;
  } cases[] = {
      {{"--post", "--param", "who=Bo", "-o", page, "home"},
       {"REQUEST_METHOD=POST", "CONTENT_LENGTH=11", "HTTP_USER_AGENT=-"},
       "home&who=Bo",
       0,
       "response: 200 OK, 303 bytes; header \"content-type: text/html\\n\\n\"; page written to " +
           page},
      {{"--header", "user-agent=-", "-o", page, "plain"},
       {"REQUEST_METHOD=GET", "QUERY_STRING=plain"},
       "",
       0,
       "response: 200 OK, 13 bytes; header \"content-type: text/html\\n\\n\"; page written to " +
           page},
      {{"-o", page, "nope"},
       {"REQUEST_METHOD=GET", "QUERY_STRING=nope"},
       "",
       1,
       "response: 404 Not Found, 65 bytes, the error page \"invalid alias\"; header "
       "\"content-type: text/html\\nStatus: 404 Not Found\\n\\n\"; page written to " +
           page},
      {{"-o", page, "lost"},
       {"REQUEST_METHOD=GET", "QUERY_STRING=lost"},
       "",
       1,
       "response: 404 Not Found, 65 bytes, the error page \"no input file\"; header "
       "\"content-type: text/html\\nStatus: 404 Not Found\\n\\n\"; page written to " +
           page},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    // The POST case has no --header, so its agent comes from this variable. Its page has 303 bytes
    // against 317 in the first test: "Bo" is 9 bytes shorter than the escaped <Ada>, and "-" is 5
    // shorter than "tester".
    const CgiResult traced = trace(site.path(), c.arguments, {"HTTP_USER_AGENT=-"});
    EXPECT_EQ(traced.exitStatus, c.exitStatus);
    // The line feed in front makes sure that lastLine is the entire last line and not just the end
    // of a longer one.
    EXPECT_TRUE(traced.errorOutput.ends_with("\n" + c.lastLine + "\n")) << traced.errorOutput;
    const CgiResult served = serve(site.path(), c.environment, c.body);
    EXPECT_EQ(readFile(page), bodyOf(served.output));
  }
  // The template holds no directive: no pass runs.
  EXPECT_NE(trace(site.path(), {"plain"})
                .errorOutput.find("\nend: the template holds no SPECIAL or SCRIPT: it is the page "
                                  "as it stands, no pass ran\n"),
            std::string::npos);
}

// Covers where the page goes and the command lines that are turned down. A refusal ends with 2,
// which keeps it apart from the 1 of an error page.
TEST(TraceTool, WritesThePageToStandardOutputAndRefusesWhatItCannotRun) {
  Site site(kTracedSite);
  const CgiResult toOutput = trace(site.path(), {"-o", "-", "plain"});
  EXPECT_EQ(toOutput.exitStatus, 0);
  // The exact comparison also shows that the report does not mix into the page when both are
  // produced.
  EXPECT_EQ(toOutput.output, "<p>plain</p>\n");

  const CgiResult help = trace(site.path(), {"--help"});
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_NE(help.output.find("Scripts run for real, with all their side effects"),
            std::string::npos);
  // The last case differs from the others: its request is fine, but the page cannot be written
  // because the directories in the path do not exist.
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  } cases[] = {
      {{}, "no entry point given"},
      {{"home", "plain"}, "one entry point only, not also \"plain\""},
      {{"home&x=1"}, "the entry point \"home&x=1\" must be a name without \"&\" or \"=\""},
      {{"--param", "=x", "home"}, "--param needs NAME=VALUE with a name, not \"=x\""},
      {{"--param", "a=1&b=2", "home"},
       "--param \"a=1&b=2\" holds \"&\", which would split it into two request parameters"},
      {{"--header", "Content-Length=3", "home"},
       "--header Content-Length cannot be given: the length is the request body's"},
      {{"--header", "X Y=1", "home"},
       "--header name \"X Y\" may hold only letters, digits, - and _"},
      {{"--format", "xml", "home"}, "--format is text or json, not \"xml\""},
      {{"--frobnicate", "home"}, "unknown option \"--frobnicate\""},
      {{"home", "-o"}, "-o needs a value"},
      {{"-o", site.path() + "/no/such/dir/page", "plain"},
       "cannot write the page to " + site.path() + "/no/such/dir/page"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const CgiResult refused = trace(site.path(), c.arguments);
    EXPECT_EQ(refused.exitStatus, 2);
    // The program name in front and the line feed behind pin the complete message, while other
    // text may stand around it.
    EXPECT_NE(refused.errorOutput.find("quillmere-trace: " + c.message + "\n"), std::string::npos)
        << refused.errorOutput;
  }
}
