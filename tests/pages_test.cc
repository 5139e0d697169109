// End-to-end cases for processing: DISPLAY, ADD, INCLUDE, server script regions and the pass loop,
// with the bounds that keep every request finite.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/support/end_to_end.h"

namespace {

const SiteFile kAliases = {"quillmere.usr", "home page.html\n"};
const std::vector<std::string> kGet = {"REQUEST_METHOD=GET", "QUERY_STRING=home"};

std::vector<std::string> query(const std::string& text) {
  return {"REQUEST_METHOD=GET", "QUERY_STRING=" + text};
}

std::vector<SiteFile> site(const std::string& configuration, const std::string& page,
                           std::vector<SiteFile> more = {}) {
  std::vector<SiteFile> files = {kAliases, {"quillmere.cfg", configuration}, {"page.html", page}};
  files.insert(files.end(), more.begin(), more.end());
  return files;
}

std::string repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

}  // namespace

TEST(Pages, Display) {
  const std::string cfg =
      "GREETING \"Hi <b>there</b>\"\nOUTER \"<SPECIAL TYPE=DISPLAY NAME=INNER>\"\nINNER deep\n";
  expectCases({
      {"site value inserted as markup", site(cfg, "[<SPECIAL TYPE=DISPLAY NAME=GREETING>]"), kGet,
       "", pageResponse("[Hi <b>there</b>]")},
      {"names in any case", site(cfg, "<special type=display name=greeting>"), kGet, "",
       pageResponse("Hi <b>there</b>")},
      {"variable names ignore case", site(cfg, "<SPECIAL TYPE=DISPLAY NAME=Greeting>"), kGet, "",
       pageResponse("Hi <b>there</b>")},
      {"undefined variable keeps the tag", site(cfg, "<SPECIAL TYPE=DISPLAY NAME=NOPE>"), kGet, "",
       pageResponse("<SPECIAL TYPE=DISPLAY NAME=NOPE>")},
      {"value holding a directive takes two passes", site(cfg, "<SPECIAL TYPE=DISPLAY NAME=OUTER>"),
       kGet, "", pageResponse("deep")},
      {"not a directive",
       site(cfg,
            "<SPECIAL><SPECIAL TYPE><SPECIAL TYPE=\"\" NAME=INNER><SPECIAL TYPE=SHOW "
            "NAME=INNER><SPECIAL TYPE=DISPLAY>"),
       kGet, "",
       pageResponse("<SPECIAL><SPECIAL TYPE><SPECIAL TYPE=\"\" NAME=INNER><SPECIAL TYPE=SHOW "
                    "NAME=INNER><SPECIAL TYPE=DISPLAY>")},
      {"request value inserted as text", site(cfg, "<SPECIAL TYPE=DISPLAY NAME=WHO>"),
       query("home&who=<b>\"a'</b>"), "", pageResponse("&lt;b&gt;&quot;a&#39;&lt;/b&gt;")},
      {"server's value inserted as text",
       site(cfg, "<SPECIAL TYPE=DISPLAY NAME=HTTP_X>"),
       {"REQUEST_METHOD=GET", "QUERY_STRING=home", "HTTP_X=a&b<c>"},
       "",
       pageResponse("a&amp;b&lt;c&gt;")},
      {"parameter replaces a site value and is inserted as text",
       site(cfg, "<SPECIAL TYPE=DISPLAY NAME=GREETING>"), query("home&GREETING=<i>x</i>"), "",
       pageResponse("&lt;i&gt;x&lt;/i&gt;")},
      {"parameters are taken byte for byte", site(cfg, "<SPECIAL TYPE=DISPLAY NAME=q>"),
       query("home&q=a+b%26c"), "", pageResponse("a+b%26c")},
      {"query string still whole", site(cfg, "<SPECIAL TYPE=DISPLAY NAME=QUERY_STRING>"),
       query("home&a=1=2"), "", pageResponse("home&amp;a=1=2")},
      {"server script from a visitor does not run",
       site("SCRIPT_PERL cat\n", "<SPECIAL TYPE=DISPLAY NAME=X>"),
       query("home&x=<SCRIPT RUNON=SERVER><!-- pwned --></SCRIPT>"), "",
       pageResponse("&lt;SCRIPT RUNON=SERVER&gt;&lt;!-- pwned --&gt;&lt;/SCRIPT&gt;")},
      {"include from a header does not open the file",
       site("", "<SPECIAL TYPE=DISPLAY NAME=HTTP_USER_AGENT>"),
       {"REQUEST_METHOD=GET", "QUERY_STRING=home",
        "HTTP_USER_AGENT=<SPECIAL TYPE=INCLUDE NAME=/etc/passwd>"},
       "",
       pageResponse("&lt;SPECIAL TYPE=INCLUDE NAME=/etc/passwd&gt;")},
  });
}

TEST(Pages, Add) {
  const std::string cfg = "OLD old\n";
  expectCases({
      {"add then display",
       site(cfg, "<SPECIAL TYPE=ADD NAME=V VALUE=\"<b>v</b>\">[<SPECIAL TYPE=DISPLAY NAME=V>]"),
       kGet, "", pageResponse("[<b>v</b>]")},
      {"display then add of an undefined variable",
       site(cfg, "[<SPECIAL TYPE=DISPLAY NAME=V>]<SPECIAL TYPE=ADD NAME=V VALUE=late>"), kGet, "",
       pageResponse("[late]")},
      {"display then add of a defined variable",
       site(cfg, "[<SPECIAL TYPE=DISPLAY NAME=OLD>]<SPECIAL TYPE=ADD NAME=OLD VALUE=new>"), kGet,
       "", pageResponse("[old]")},
      {"add without value removes",
       site(cfg, "<SPECIAL TYPE=ADD NAME=OLD>[<SPECIAL TYPE=DISPLAY NAME=OLD>]"), kGet, "",
       pageResponse("[<SPECIAL TYPE=DISPLAY NAME=OLD>]")},
      {"add of an empty value removes",
       site(cfg, "<SPECIAL TYPE=ADD NAME=OLD VALUE=\"\">[<SPECIAL TYPE=DISPLAY NAME=OLD>]"), kGet,
       "", pageResponse("[<SPECIAL TYPE=DISPLAY NAME=OLD>]")},
      {"value written bare is one space",
       site(cfg, "<SPECIAL TYPE=ADD NAME=OLD VALUE>[<SPECIAL TYPE=DISPLAY NAME=OLD>]"), kGet, "",
       pageResponse("[ ]")},
      {"add without name is copied", site(cfg, "<SPECIAL TYPE=ADD VALUE=x>"), kGet, "",
       pageResponse("<SPECIAL TYPE=ADD VALUE=x>")},
      {"add replaces a parameter's value and makes it the site's",
       site(cfg, "<SPECIAL TYPE=ADD NAME=who VALUE=\"<b>me</b>\"><SPECIAL TYPE=DISPLAY NAME=WHO>"),
       query("home&who=<i>"), "", pageResponse("<b>me</b>")},
  });
}

TEST(Pages, Include) {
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
  expectCases({
      {"include of a plain file", site("", "[<SPECIAL TYPE=INCLUDE NAME=plain.html>]", parts), kGet,
       "", pageResponse("[plain]")},
      {"includes resolve from the including file's directory",
       site("", "<SPECIAL TYPE=INCLUDE NAME=sub/part.html>|<SPECIAL TYPE=INCLUDE NAME=inner.html>",
            parts),
       kGet, "", pageResponse("part[inner in sub]|inner at top")},
      {"a missing file in an existing directory leaves the including file's directory",
       site("", "<SPECIAL TYPE=INCLUDE NAME=sub/none.html>|<SPECIAL TYPE=INCLUDE NAME=inner.html>",
            parts),
       kGet, "", pageResponse("<SPECIAL TYPE=INCLUDE NAME=sub/none.html>|inner at top")},
      {"missing include is copied",
       site("", "x<SPECIAL TYPE=INCLUDE NAME=missing/none.html>y", parts), kGet, "",
       pageResponse("x<SPECIAL TYPE=INCLUDE NAME=missing/none.html>y")},
      {"directory include is copied", site("", "<SPECIAL TYPE=INCLUDE NAME=sub>", parts), kGet, "",
       pageResponse("<SPECIAL TYPE=INCLUDE NAME=sub>")},
      {"included directives run",
       site("V \"<i>v</i>\"\n", "<SPECIAL TYPE=INCLUDE NAME=sub/shows.html>", parts), kGet, "",
       pageResponse("<i>v</i>")},
      {"self include ends at the depth bound",
       site("", "<SPECIAL TYPE=INCLUDE NAME=self.html>", parts), kGet, "",
       pageResponse(selfIncluded)},
      {"a thousand missing includes",
       site("", repeat("<SPECIAL TYPE=INCLUDE NAME=gone.html>", 1000), parts), kGet, "",
       pageResponse(repeat("<SPECIAL TYPE=INCLUDE NAME=gone.html>", 1000))},
  });
}

TEST(Pages, IncludesPerPassAreBounded) {
  // Each level includes itself twice: without a bound the work doubles with every level.
  const std::string twice =
      "a<SPECIAL TYPE=INCLUDE NAME=twice.html><SPECIAL TYPE=INCLUDE NAME=twice.html>";
  Site files(site("", "<SPECIAL TYPE=INCLUDE NAME=twice.html>", {{"twice.html", twice}}));
  CgiRun run;
  run.directory = files.path();
  run.environment = kGet;
  run.timeoutSeconds = 30;
  CgiResult result = runCgi(run);
  ASSERT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitStatus, 0);
  std::string body = result.output.substr(std::string("content-type: text/html\n\n").size());
  EXPECT_EQ(std::count(body.begin(), body.end(), 'a'), 10000);
  EXPECT_EQ(body.substr(body.size() - 38), "<SPECIAL TYPE=INCLUDE NAME=twice.html>");
}

TEST(Pages, PassLoopBounds) {
  const std::string loop = "<SPECIAL TYPE=DISPLAY NAME=LOOP>";
  const std::string step = "<SPECIAL TYPE=DISPLAY NAME=STEP>";
  expectCases({
      {"a variable that displays itself stops after the last pass",
       site("LOOP \"" + loop + "\"\n", loop), kGet, "", pageResponse(loop)},
      // Each pass adds an x, so the page counts the passes: 100, the first adding none.
      {"the 100th pass's output is the page", site("STEP \"x" + step + "\"\n", step), kGet, "",
       pageResponse(repeat("x", 100) + step)},
  });
}

TEST(Pages, ScriptsThroughCat) {
  const std::string cfg = "SCRIPT_PERL cat\n";
  expectCases({
      {"region bytes handed on exactly",
       site(cfg, "x<SCRIPT RUNON=SERVER>\n<!-- a\r\n\tb -->\n</SCRIPT>y"), kGet, "",
       pageResponse("x a\r\n\tb y")},
      {"text pieces run one by one around a directive",
       site(cfg + "V v\n",
            "<script runon=server language=perl>one<SPECIAL TYPE=DISPLAY NAME=V>two</script>"),
       kGet, "", pageResponse("onevtwo")},
      {"output holding a directive is processed by the next pass",
       site(cfg + "V value\n",
            "<SCRIPT RUNON=SERVER><!--<SPECIAL TYPE=DISPLAY NAME=V>--></SCRIPT>"),
       kGet, "", pageResponse("value")},
      {"other languages run nothing",
       site(cfg, "a<SCRIPT RUNON=SERVER LANGUAGE=VBSCRIPT><!-- x --></SCRIPT>b"), kGet, "",
       pageResponse("ab")},
      {"client scripts are copied", site(cfg, "<SCRIPT LANGUAGE=JavaScript><!-- x --></SCRIPT>"),
       kGet, "", pageResponse("<SCRIPT LANGUAGE=JavaScript><!-- x --></SCRIPT>")},
      {"region left open runs to the end", site(cfg, "a<SCRIPT RUNON=SERVER>b<p>c"), kGet, "",
       pageResponse("ab<p>c")},
      {"configured default language",
       site(cfg + "DEFAULTSCRIPT VBSCRIPT\n", "a<SCRIPT RUNON=SERVER>b</SCRIPT>"), kGet, "",
       pageResponse("a")},
      {"command that does not exist",
       site("SCRIPT_PERL no-such-command-here\n", "a<SCRIPT RUNON=SERVER>b</SCRIPT>c"), kGet, "",
       pageResponse("ac"), 0, false, "/bin/sh: 1: no-such-command-here: not found\n"},
      {"default command is the setting's name", site("", "a<SCRIPT RUNON=SERVER>b</SCRIPT>c"), kGet,
       "", pageResponse("ac"), 0, false, "/bin/sh: 1: SCRIPT_PERL: not found\n"},
  });
}

TEST(Pages, ScriptsThroughPerl) {
  const std::string cfg = "SCRIPT_PERL perl\nSITE_VALUE from-config\n";
  auto perl = [](const std::string& code) {
    return "<SCRIPT RUNON=SERVER LANGUAGE=PERL><!--\n" + code + "\n--></SCRIPT>";
  };
  expectCases({
      {"script sees parameters, configuration and earlier ADD values",
       site(cfg, "<SPECIAL TYPE=ADD NAME=ADDED VALUE=yes>" +
                     perl("print \"$ENV{who}/$ENV{SITE_VALUE}/$ENV{ADDED}\";")),
       query("home&who=me"), "", pageResponse("me/from-config/yes")},
      {"each region sees the assignments made since the one before",
       site(cfg, perl("print $ENV{X} // 'unset';") + "<SPECIAL TYPE=ADD NAME=X VALUE=1>" +
                     perl("print $ENV{X} // 'unset';") + "<SPECIAL TYPE=ADD NAME=X VALUE=22>" +
                     perl("print $ENV{X} // 'unset';") + "<SPECIAL TYPE=ADD NAME=X>" +
                     perl("print $ENV{X} // 'unset';")),
       kGet, "", pageResponse("unset122unset")},
      {"script in an included file runs in that file's directory",
       site(cfg, "<SPECIAL TYPE=INCLUDE NAME=sub/s.html>",
            {{"sub/s.html", perl("open my $f, '<', 'here.txt' or die; print <$f>;")},
             {"sub/here.txt", "in sub"}}),
       kGet, "", pageResponse("in sub")},
      {"standard error stays off the page",
       site(cfg, "a" + perl("print STDERR \"oops\\n\"; print 'b';") + "c"), kGet, "",
       pageResponse("abc"), 0, false, "oops\n"},
      {"only the standard descriptors reach a script",
       site(cfg, perl("opendir my $d, '/proc/self/fd'; print join ',', sort grep { !/^\\./ } "
                      "readdir $d;")),
       kGet, "", pageResponse("0,1,2,3")},  // 3 is the listing's own handle
      {"parameters cannot choose what perl loads",
       site(cfg, perl("print defined $ENV{PERL5OPT} ? 'set' : 'unset';")),
       query("home&PERL5OPT=-Mstrict;print(q(pwned))"), "", pageResponse("unset")},
      {"parameters cannot move the search path",
       site(cfg, perl("print 'real perl';"), {{"evil/perl", "#!/bin/sh\necho pwned\n", 0755}}),
       query("home&path=evil"), "", pageResponse("real perl")},
      {"display still shows the parameter", site(cfg, "<SPECIAL TYPE=DISPLAY NAME=PERL5OPT>"),
       query("home&PERL5OPT=-d"), "", pageResponse("-d")},
      {"a parameter too long to pass on still lets scripts run",
       site(cfg, perl("print defined $ENV{BIG} ? 'big' : 'ran';")),
       {"REQUEST_METHOD=POST", "CONTENT_LENGTH=" + std::to_string(9 + 200 * 1024)},
       "home&BIG=" + std::string(200 * 1024, 'x'),
       pageResponse("ran")},
      {"ADD cannot change the command either",
       site(cfg, "<SPECIAL TYPE=ADD NAME=SCRIPT_PERL VALUE=cat>" + perl("print 'ran perl';")), kGet,
       "", pageResponse("ran perl")},
  });
}

TEST(Pages, SinglePassWhenNoTemporaryFileCanBeMade) {
  Site files(site("OUTER \"<SPECIAL TYPE=DISPLAY NAME=INNER>\"\nINNER deep\n",
                  "<SPECIAL TYPE=DISPLAY NAME=OUTER>"));
  CgiRun run;
  run.directory = files.path();
  run.environment = kGet;
  run.descriptorLimit = 4;  // 0, 1, 2 and the template
  CgiResult result = runCgi(run);
  EXPECT_EQ(result.output, pageResponse("<SPECIAL TYPE=DISPLAY NAME=INNER>"));
  EXPECT_EQ(result.exitStatus, 0);
}
