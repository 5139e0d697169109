// End-to-end cases for processing: DISPLAY, ADD, INCLUDE, server script regions and the pass loop,
// with the bounds that keep every request finite.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/support/end_to_end.h"
#include "tests/support/requests.h"

// What DISPLAY writes depends on where the value came from. A value from the configuration goes in
// as markup, while one from a parameter or the web server's environment has & < > " and ' replaced
// by character references, so <b> comes out as &lt;b&gt;. That escaping also matters to the pass
// loop: a tag carried in by a request no longer starts with < when a later pass reads the page, so
// it is shown as text and is not carried out.
TEST(Pages, Display) {
  // OUTER's value is itself a DISPLAY of INNER, so reaching "deep" takes two passes: the first
  // writes INNER's tag, the second replaces it. The quotes around the first two values are not
  // part of them.
  const std::string cfg =
      "GREETING \"Hi <b>there</b>\"\nOUTER \"<SPECIAL TYPE=DISPLAY NAME=INNER>\"\nINNER deep\n";
  // A tag that names no defined variable, or that lacks a usable TYPE or NAME, must come out byte
  // for byte as written. Parameter values are not decoded either: q=a+b%26c shows the plus sign
  // and %26 unchanged. The GREETING parameter shows that origin follows the latest assignment: the
  // name belongs to the site's configuration, but the request's value replaces it and is escaped.
  expectCases({
      {.name = "site value inserted as markup",
       .files = site(cfg, "[<SPECIAL TYPE=DISPLAY NAME=GREETING>]"),
       .environment = kGet,
       .expected = pageResponse("[Hi <b>there</b>]")},
      {.name = "names in any case",
       .files = site(cfg, "<special type=display name=greeting>"),
       .environment = kGet,
       .expected = pageResponse("Hi <b>there</b>")},
      {.name = "variable names ignore case",
       .files = site(cfg, "<SPECIAL TYPE=DISPLAY NAME=Greeting>"),
       .environment = kGet,
       .expected = pageResponse("Hi <b>there</b>")},
      {.name = "undefined variable keeps the tag",
       .files = site(cfg, "<SPECIAL TYPE=DISPLAY NAME=NOPE>"),
       .environment = kGet,
       .expected = pageResponse("<SPECIAL TYPE=DISPLAY NAME=NOPE>")},
      {.name = "value holding a directive takes two passes",
       .files = site(cfg, "<SPECIAL TYPE=DISPLAY NAME=OUTER>"),
       .environment = kGet,
       .expected = pageResponse("deep")},
      {.name = "not a directive",
       .files = site(cfg,
                     "<SPECIAL><SPECIAL TYPE><SPECIAL TYPE=\"\" NAME=INNER><SPECIAL TYPE=SHOW "
                     "NAME=INNER><SPECIAL TYPE=DISPLAY>"),
       .environment = kGet,
       .expected =
           pageResponse("<SPECIAL><SPECIAL TYPE><SPECIAL TYPE=\"\" NAME=INNER><SPECIAL TYPE=SHOW "
                        "NAME=INNER><SPECIAL TYPE=DISPLAY>")},
      {.name = "request value inserted as text",
       .files = site(cfg, "<SPECIAL TYPE=DISPLAY NAME=WHO>"),
       .environment = query("home&who=<b>\"a'</b>"),
       .expected = pageResponse("&lt;b&gt;&quot;a&#39;&lt;/b&gt;")},
      {.name = "server's value inserted as text",
       .files = site(cfg, "<SPECIAL TYPE=DISPLAY NAME=HTTP_X>"),
       .environment = {"REQUEST_METHOD=GET", "QUERY_STRING=home", "HTTP_X=a&b<c>"},
       .expected = pageResponse("a&amp;b&lt;c&gt;")},
      {.name = "parameter replaces a site value and is inserted as text",
       .files = site(cfg, "<SPECIAL TYPE=DISPLAY NAME=GREETING>"),
       .environment = query("home&GREETING=<i>x</i>"),
       .expected = pageResponse("&lt;i&gt;x&lt;/i&gt;")},
      {.name = "parameters are taken byte for byte",
       .files = site(cfg, "<SPECIAL TYPE=DISPLAY NAME=q>"),
       .environment = query("home&q=a+b%26c"),
       .expected = pageResponse("a+b%26c")},
      {.name = "query string still whole",
       .files = site(cfg, "<SPECIAL TYPE=DISPLAY NAME=QUERY_STRING>"),
       .environment = query("home&a=1=2"),
       .expected = pageResponse("home&amp;a=1=2")},
      {.name = "server script from a visitor does not run",
       .files = site("SCRIPT_PERL cat\n", "<SPECIAL TYPE=DISPLAY NAME=X>"),
       .environment = query("home&x=<SCRIPT RUNON=SERVER><!-- pwned --></SCRIPT>"),
       .expected = pageResponse("&lt;SCRIPT RUNON=SERVER&gt;&lt;!-- pwned --&gt;&lt;/SCRIPT&gt;")},
      {.name = "include from a header does not open the file",
       .files = site("", "<SPECIAL TYPE=DISPLAY NAME=HTTP_USER_AGENT>"),
       .environment = {"REQUEST_METHOD=GET", "QUERY_STRING=home",
                       "HTTP_USER_AGENT=<SPECIAL TYPE=INCLUDE NAME=/etc/passwd>"},
       .expected = pageResponse("&lt;SPECIAL TYPE=INCLUDE NAME=/etc/passwd&gt;")},
  });
}

// ADD writes nothing to the page and takes effect at its place in the document, so a DISPLAY
// before it sees the older value. A DISPLAY that finds nothing is copied, and the next pass tries
// it again with whatever the whole first pass left behind. That is why [DISPLAY V] followed by ADD
// V=late ends as [late], although the variable was undefined when the tag was first met.
TEST(Pages, Add) {
  // OLD starts out defined, so the cases can tell replacing and removing a value from defining a
  // new one.
  const std::string cfg = "OLD old\n";
  // In the case with five displays, the first pass writes old, new, new, then copies the fourth
  // tag because ADD NAME=Old has just removed the variable, then writes again. The second pass
  // finds the variable set and fills the fourth place with again too. An absent VALUE and VALUE=""
  // both remove, whereas a bare VALUE stores one space. An ADD over a parameter also changes its
  // origin, so <b>me</b> is then inserted as markup.
  expectCases({
      {.name = "add then display",
       .files =
           site(cfg, "<SPECIAL TYPE=ADD NAME=V VALUE=\"<b>v</b>\">[<SPECIAL TYPE=DISPLAY NAME=V>]"),
       .environment = kGet,
       .expected = pageResponse("[<b>v</b>]")},
      {.name = "display then add of an undefined variable",
       .files = site(cfg, "[<SPECIAL TYPE=DISPLAY NAME=V>]<SPECIAL TYPE=ADD NAME=V VALUE=late>"),
       .environment = kGet,
       .expected = pageResponse("[late]")},
      {.name = "display then add of a defined variable",
       .files = site(cfg, "[<SPECIAL TYPE=DISPLAY NAME=OLD>]<SPECIAL TYPE=ADD NAME=OLD VALUE=new>"),
       .environment = kGet,
       .expected = pageResponse("[old]")},
      {.name = "each display sees the value of its moment, in any spelling",
       .files = site(cfg,
                     "[<SPECIAL TYPE=DISPLAY NAME=OLD>]<SPECIAL TYPE=ADD NAME=OLD VALUE=new>"
                     "[<SPECIAL TYPE=DISPLAY NAME=OLD>][<SPECIAL TYPE=DISPLAY NAME=old>]"
                     "<SPECIAL TYPE=ADD NAME=Old>[<SPECIAL TYPE=DISPLAY NAME=OLD>]"
                     "<SPECIAL TYPE=ADD NAME=OLD VALUE=again>[<SPECIAL TYPE=DISPLAY NAME=old>]"),
       .environment = kGet,
       .expected = pageResponse("[old][new][new][again][again]")},
      {.name = "add without value removes",
       .files = site(cfg, "<SPECIAL TYPE=ADD NAME=OLD>[<SPECIAL TYPE=DISPLAY NAME=OLD>]"),
       .environment = kGet,
       .expected = pageResponse("[<SPECIAL TYPE=DISPLAY NAME=OLD>]")},
      {.name = "add of an empty value removes",
       .files =
           site(cfg, "<SPECIAL TYPE=ADD NAME=OLD VALUE=\"\">[<SPECIAL TYPE=DISPLAY NAME=OLD>]"),
       .environment = kGet,
       .expected = pageResponse("[<SPECIAL TYPE=DISPLAY NAME=OLD>]")},
      {.name = "value written bare is one space",
       .files = site(cfg, "<SPECIAL TYPE=ADD NAME=OLD VALUE>[<SPECIAL TYPE=DISPLAY NAME=OLD>]"),
       .environment = kGet,
       .expected = pageResponse("[ ]")},
      {.name = "add without name is copied",
       .files = site(cfg, "<SPECIAL TYPE=ADD VALUE=x>"),
       .environment = kGet,
       .expected = pageResponse("<SPECIAL TYPE=ADD VALUE=x>")},
      {.name = "add replaces a parameter's value and makes it the site's",
       .files = site(
           cfg, "<SPECIAL TYPE=ADD NAME=who VALUE=\"<b>me</b>\"><SPECIAL TYPE=DISPLAY NAME=WHO>"),
       .environment = query("home&who=<i>"),
       .expected = pageResponse("<b>me</b>")},
  });
}

// An included name is resolved from the directory of the file holding the tag, and that directory
// must be restored after an include whether or not the file could be opened. An include that
// cannot be opened leaves its tag on the page.
TEST(Pages, Include) {
  // The two files called inner.html differ in text, so the page itself tells which directory a
  // name was resolved from. sub/part.html must reach the one in sub, and the template must reach
  // the one at the top even after an include from sub has ended.
  const std::vector<SiteFile> parts = {
      {"plain.html", "plain"},
      {"sub/part.html", "part[<SPECIAL TYPE=INCLUDE NAME=inner.html>]"},
      {"sub/inner.html", "inner in sub"},
      {"inner.html", "inner at top"},
      {"sub/shows.html", "<SPECIAL TYPE=DISPLAY NAME=V>"},
      {"self.html", "a<SPECIAL TYPE=INCLUDE NAME=self.html>"},
  };
  // The template includes self.html, which nests 32 levels deep before the bound copies the tag.
  std::string selfIncluded = repeat("a", 32) + "<SPECIAL TYPE=INCLUDE NAME=self.html>";
  // The sub/none.html case covers the failing path: sub exists but the file does not, and the next
  // include must still find inner.html at the top. Exactly 32 a's in the self include also mean
  // that no later pass expands the tag left by the depth bound. The thousand missing includes
  // check that failed ones add up to nothing but copied tags.
  expectCases({
      {.name = "include of a plain file",
       .files = site("", "[<SPECIAL TYPE=INCLUDE NAME=plain.html>]", parts),
       .environment = kGet,
       .expected = pageResponse("[plain]")},
      {.name = "includes resolve from the including file's directory",
       .files = site(
           "", "<SPECIAL TYPE=INCLUDE NAME=sub/part.html>|<SPECIAL TYPE=INCLUDE NAME=inner.html>",
           parts),
       .environment = kGet,
       .expected = pageResponse("part[inner in sub]|inner at top")},
      {.name = "a missing file in an existing directory leaves the including file's directory",
       .files = site(
           "", "<SPECIAL TYPE=INCLUDE NAME=sub/none.html>|<SPECIAL TYPE=INCLUDE NAME=inner.html>",
           parts),
       .environment = kGet,
       .expected = pageResponse("<SPECIAL TYPE=INCLUDE NAME=sub/none.html>|inner at top")},
      {.name = "missing include is copied",
       .files = site("", "x<SPECIAL TYPE=INCLUDE NAME=missing/none.html>y", parts),
       .environment = kGet,
       .expected = pageResponse("x<SPECIAL TYPE=INCLUDE NAME=missing/none.html>y")},
      {.name = "directory include is copied",
       .files = site("", "<SPECIAL TYPE=INCLUDE NAME=sub>", parts),
       .environment = kGet,
       .expected = pageResponse("<SPECIAL TYPE=INCLUDE NAME=sub>")},
      {.name = "included directives run",
       .files = site("V \"<i>v</i>\"\n", "<SPECIAL TYPE=INCLUDE NAME=sub/shows.html>", parts),
       .environment = kGet,
       .expected = pageResponse("<i>v</i>")},
      {.name = "self include ends at the depth bound",
       .files = site("", "<SPECIAL TYPE=INCLUDE NAME=self.html>", parts),
       .environment = kGet,
       .expected = pageResponse(selfIncluded)},
      {.name = "a thousand missing includes",
       .files = site("", repeat("<SPECIAL TYPE=INCLUDE NAME=gone.html>", 1000), parts),
       .environment = kGet,
       .expected = pageResponse(repeat("<SPECIAL TYPE=INCLUDE NAME=gone.html>", 1000))},
  });
}

// The depth bound alone would not keep this request small: with two includes in each file, 32
// levels come to 2^32 - 1 files. A second bound, on the number of includes, has to end it, and
// tags beyond that bound are copied.
TEST(Pages, IncludesPerPassAreBounded) {
  // Each level includes itself twice: without a bound the work doubles with every level.
  const std::string twice =
      "a<SPECIAL TYPE=INCLUDE NAME=twice.html><SPECIAL TYPE=INCLUDE NAME=twice.html>";
  // The template holds a single include, so the a's on the page come only from opened copies of
  // twice.html.
  Site files(site("", "<SPECIAL TYPE=INCLUDE NAME=twice.html>", {{"twice.html", twice}}));
  CgiRun run;
  run.directory = files.path();
  run.environment = kGet;
  // Unbounded work would show up as a run that does not end, so the time limit turns it into a
  // failed test.
  run.timeoutSeconds = 30;
  CgiResult result = runCgi(run);
  // ASSERT leaves the test here, since the output of a run that was cut off says nothing about the
  // counts below.
  ASSERT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitStatus, 0);
  // The header is cut off by its length, which holds only while the page uses the default content
  // type and no Status line.
  std::string body = result.output.substr(std::string("content-type: text/html\n\n").size());
  // The tag has capital A's but no small one, so counting 'a' counts the opened files: 10000
  // includes were carried out, and the rest were copied.
  EXPECT_EQ(std::count(body.begin(), body.end(), 'a'), 10000);
  // The tag is 38 characters long. Finding it at the very end shows that includes over the bound
  // are left as written and not dropped.
  EXPECT_EQ(body.substr(body.size() - 38), "<SPECIAL TYPE=INCLUDE NAME=twice.html>");
}

// Both variables put a directive back on the page whenever they are displayed, so the loop would
// have no natural end. Only the limit on passes stops it, and the output of the last pass is sent
// as the page, with the directive still in it.
TEST(Pages, PassLoopBounds) {
  // LOOP's value is its own tag, so a pass writes exactly what it read and the page cannot show
  // how many passes ran.
  const std::string loop = "<SPECIAL TYPE=DISPLAY NAME=LOOP>";
  // STEP's value is an x followed by its own tag, so the page does count: one replacement gives x
  // and the tag, two give xx and the tag, and 100 x's mean 100 replacements.
  const std::string step = "<SPECIAL TYPE=DISPLAY NAME=STEP>";
  expectCases({
      {.name = "a variable that displays itself stops after the last pass",
       .files = site("LOOP \"" + loop + "\"\n", loop),
       .environment = kGet,
       .expected = pageResponse(loop)},
      // Each pass adds an x, so the page counts the passes: 100, the first adding none.
      {.name = "the 100th pass's output is the page",
       .files = site("STEP \"x" + step + "\"\n", step),
       .environment = kGet,
       .expected = pageResponse(repeat("x", 100) + step)},
  });
}

// With cat as the interpreter, the page shows exactly the bytes that a server script region hands
// to its command. The <!-- and --> marks are taken off and blank text around them is not run, so
// "\n<!-- a\r\n\tb -->\n" arrives as " a\r\n\tb ".
TEST(Pages, ScriptsThroughCat) {
  // SCRIPT_PERL holds the command for regions in Perl, which is also the language of a region that
  // names none unless DEFAULTSCRIPT says otherwise.
  const std::string cfg = "SCRIPT_PERL cat\n";
  // A region in another language vanishes with its contents, while a SCRIPT tag without
  // RUNON=SERVER is copied whole. A command that cannot be run costs only its own region: the text
  // after it still reaches the page, and the shell's message goes to standard error. Those
  // messages are compared exactly and follow the wording of dash, so a system whose /bin/sh is
  // another shell would word them differently. With no setting, the name SCRIPT_PERL itself is
  // tried as the command.
  expectCases({
      {.name = "region bytes handed on exactly",
       .files = site(cfg, "x<SCRIPT RUNON=SERVER>\n<!-- a\r\n\tb -->\n</SCRIPT>y"),
       .environment = kGet,
       .expected = pageResponse("x a\r\n\tb y")},
      {.name = "text pieces run one by one around a directive",
       .files =
           site(cfg + "V v\n",
                "<script runon=server language=perl>one<SPECIAL TYPE=DISPLAY NAME=V>two</script>"),
       .environment = kGet,
       .expected = pageResponse("onevtwo")},
      {.name = "output holding a directive is processed by the next pass",
       .files = site(cfg + "V value\n",
                     "<SCRIPT RUNON=SERVER><!--<SPECIAL TYPE=DISPLAY NAME=V>--></SCRIPT>"),
       .environment = kGet,
       .expected = pageResponse("value")},
      {.name = "other languages run nothing",
       .files = site(cfg, "a<SCRIPT RUNON=SERVER LANGUAGE=VBSCRIPT><!-- x --></SCRIPT>b"),
       .environment = kGet,
       .expected = pageResponse("ab")},
      {.name = "client scripts are copied",
       .files = site(cfg, "<SCRIPT LANGUAGE=JavaScript><!-- x --></SCRIPT>"),
       .environment = kGet,
       .expected = pageResponse("<SCRIPT LANGUAGE=JavaScript><!-- x --></SCRIPT>")},
      {.name = "region left open runs to the end",
       .files = site(cfg, "a<SCRIPT RUNON=SERVER>b<p>c"),
       .environment = kGet,
       .expected = pageResponse("ab<p>c")},
      {.name = "configured default language",
       .files = site(cfg + "DEFAULTSCRIPT VBSCRIPT\n", "a<SCRIPT RUNON=SERVER>b</SCRIPT>"),
       .environment = kGet,
       .expected = pageResponse("a")},
      {.name = "command that does not exist",
       .files = site("SCRIPT_PERL no-such-command-here\n", "a<SCRIPT RUNON=SERVER>b</SCRIPT>c"),
       .environment = kGet,
       .expected = pageResponse("ac"),
       .expectedErrors = "/bin/sh: 1: no-such-command-here: not found\n"},
      {.name = "default command is the setting's name",
       .files = site("", "a<SCRIPT RUNON=SERVER>b</SCRIPT>c"),
       .environment = kGet,
       .expected = pageResponse("ac"),
       .expectedErrors = "/bin/sh: 1: SCRIPT_PERL: not found\n"},
  });
}

// A script receives the variables as its environment, brought up to date for each region. Names
// that steer the interpreter or the command search are the exception: a parameter called PERL5OPT
// or path can be displayed or kept as a variable, but must not alter how perl is found or started.
TEST(Pages, ScriptsThroughPerl) {
  // SITE_VALUE has no meaning to the program; it is there to show that a configured value reaches
  // the script's environment.
  const std::string cfg = "SCRIPT_PERL perl\nSITE_VALUE from-config\n";
  // Linux refuses to start a program when one environment string exceeds 128 KB, and this one has
  // 200 KB of x's. It is sent as a POST body because a query string of that size would meet the
  // same limit when the test starts the program itself.
  const std::string big = "home&BIG=" + std::string(200 * 1024, 'x');
  // In the case with four regions, "unset122unset" reads as unset, 1, 22, unset, so a removal must
  // reach the script as well as a new value. The overlong BIG is left out of the environment and
  // the script still runs. ADD of SCRIPT_PERL must not change the command: cat would have printed
  // the script's source in place of "ran perl".
  expectCases({
      {.name = "script sees parameters, configuration and earlier ADD values",
       .files = site(cfg, "<SPECIAL TYPE=ADD NAME=ADDED VALUE=yes>" +
                              perl("print \"$ENV{who}/$ENV{SITE_VALUE}/$ENV{ADDED}\";")),
       .environment = query("home&who=me"),
       .expected = pageResponse("me/from-config/yes")},
      {.name = "each region sees the assignments made since the one before",
       .files =
           site(cfg, perl("print $ENV{X} // 'unset';") + "<SPECIAL TYPE=ADD NAME=X VALUE=1>" +
                         perl("print $ENV{X} // 'unset';") + "<SPECIAL TYPE=ADD NAME=X VALUE=22>" +
                         perl("print $ENV{X} // 'unset';") + "<SPECIAL TYPE=ADD NAME=X>" +
                         perl("print $ENV{X} // 'unset';")),
       .environment = kGet,
       .expected = pageResponse("unset122unset")},
      {.name = "script in an included file runs in that file's directory",
       .files = site(cfg, "<SPECIAL TYPE=INCLUDE NAME=sub/s.html>",
                     {{"sub/s.html", perl("open my $f, '<', 'here.txt' or die; print <$f>;")},
                      {"sub/here.txt", "in sub"}}),
       .environment = kGet,
       .expected = pageResponse("in sub")},
      {.name = "standard error stays off the page",
       .files = site(cfg, "a" + perl("print STDERR \"oops\\n\"; print 'b';") + "c"),
       .environment = kGet,
       .expected = pageResponse("abc"),
       .expectedErrors = "oops\n"},
      {.name = "only the standard descriptors reach a script",
       .files =
           site(cfg, perl("opendir my $d, '/proc/self/fd'; print join ',', sort grep { !/^\\./ } "
                          "readdir $d;")),
       .environment = kGet,
       .expected = pageResponse("0,1,2,3")},  // 3 is the listing's own handle
      {.name = "parameters cannot choose what perl loads",
       .files = site(cfg, perl("print defined $ENV{PERL5OPT} ? 'set' : 'unset';")),
       .environment = query("home&PERL5OPT=-Mstrict;print(q(pwned))"),
       .expected = pageResponse("unset")},
      {.name = "parameters cannot move the search path",
       .files =
           site(cfg, perl("print 'real perl';"), {{"evil/perl", "#!/bin/sh\necho pwned\n", 0755}}),
       .environment = query("home&path=evil"),
       .expected = pageResponse("real perl")},
      {.name = "display still shows the parameter",
       .files = site(cfg, "<SPECIAL TYPE=DISPLAY NAME=PERL5OPT>"),
       .environment = query("home&PERL5OPT=-d"),
       .expected = pageResponse("-d")},
      {.name = "a parameter too long to pass on still lets scripts run",
       .files = site(cfg, perl("print defined $ENV{BIG} ? 'big' : 'ran';")),
       .environment = post(big),
       .body = big,
       .expected = pageResponse("ran")},
      {.name = "ADD cannot change the command either",
       .files =
           site(cfg, "<SPECIAL TYPE=ADD NAME=SCRIPT_PERL VALUE=cat>" + perl("print 'ran perl';")),
       .environment = kGet,
       .expected = pageResponse("ran perl")},
  });
}

// Further passes need a temporary file to hold the output of the one before. When none can be
// made, the request must still succeed with what a single pass gives.
TEST(Pages, SinglePassWhenNoTemporaryFileCanBeMade) {
  // OUTER needs two passes to become "deep", so the page tells whether a second pass took place.
  Site files(site("OUTER \"<SPECIAL TYPE=DISPLAY NAME=INNER>\"\nINNER deep\n",
                  "<SPECIAL TYPE=DISPLAY NAME=OUTER>"));
  CgiRun run;
  run.directory = files.path();
  run.environment = kGet;
  run.descriptorLimit = 4;  // 0, 1, 2 and the template
  CgiResult result = runCgi(run);
  // INNER's tag on the page is the output of the first pass: OUTER was replaced, and nothing read
  // the result again.
  EXPECT_EQ(result.output, pageResponse("<SPECIAL TYPE=DISPLAY NAME=INNER>"));
  EXPECT_EQ(result.exitStatus, 0);
}
