// End-to-end tests for the site tools: quillmere-check on a broken copy of the demo site and on the
// demo site itself, and quillmere-export against the pages the CGI program serves.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/cgi_run.h"
#include "tests/support/end_to_end.h"
#include "tests/support/requests.h"
#include "tests/support/site.h"
#include "tests/support/temp_dir.h"

namespace {

// What the program serves in `directory` for a GET request whose query string is `parameters`,
// with `environment` from the server besides.
CgiResult serve(const std::string& directory, const std::string& parameters,
                const std::vector<std::string>& environment = {}) {
  // The caller's environment is assigned first because the assignment replaces the whole list; the
  // entries made from the query string are then appended to it.
  CgiRun run;
  run.directory = directory;
  run.environment = environment;
  for (const std::string& entry : query(parameters)) run.environment.push_back(entry);
  return runCgi(run);
}

// The fixture is checked where it lies in the source tree, not in a temporary copy, so its test
// also compares the file listing before and after the run.
const std::string kBrokenSite = sourceDirectory() + "/tests/fixtures/broken-site";

// A site that uses every directive, a server script and a zero byte.
const std::vector<SiteFile> kFullSite = {
    {"quillmere.cfg",
     "SCRIPT_PERL perl\nTITLE \"Tools <b>test</b>\"\nNEXT \"<SPECIAL TYPE=DISPLAY "
     "NAME=TITLE>\"\n"},
    {"quillmere.usr", "home pages/home.html\nplain plain.html\nwhere pages/where.html\n"},
    {"pages/home.html",
     "<h1><SPECIAL TYPE=DISPLAY NAME=TITLE></h1>\n"
     "<p><SPECIAL TYPE=DISPLAY NAME=who> / <SPECIAL TYPE=DISPLAY NAME=NEXT></p>\n"
     "<SPECIAL TYPE=ADD NAME=COLOR VALUE=teal><p><SPECIAL TYPE=DISPLAY NAME=COLOR></p>\n"
     "<SPECIAL TYPE=INCLUDE NAME=../parts/head.html>\n"
     "<SCRIPT RUNON=SERVER LANGUAGE=PERL><!--\n"
     "print \"<p>q=$ENV{QUERY_STRING} m=$ENV{REQUEST_METHOD} x=$ENV{HTTP_X}</p>\\n\";\n"
     "print \"<SPECIAL TYPE=DISPLAY NAME=COLOR>\\n\";\n"
     "--></SCRIPT>\n"
     "<SPECIAL TYPE=DISPLAY NAME=missing> <SPECIAL TYPE=DISPLAY NAME=color>\n"},
    {"parts/head.html", "<header><SPECIAL TYPE=INCLUDE NAME=nav.html></header>\n"},
    {"parts/nav.html", "<nav><SPECIAL TYPE=DISPLAY NAME=COLOR></nav>"},
    {"plain.html", std::string("bytes \0 and <b>markup</b>\n", 26)},
    {"pages/where.html",
     "<SCRIPT RUNON=SERVER><!-- use Cwd; my @d = split m{/}, getcwd(); print $d[-1]; "
     "--></SCRIPT>"},
};

}  // namespace

// Compares the whole report as one text, so the order of the findings counts as much as their
// wording: first quillmere.cfg, then quillmere.usr, then the pages, and within each file by rising
// line and column. A change to a message or to the fixture has to be matched here, the totals in
// the last line included.
TEST(ToolsCheck, BrokenDemoSiteShowsEveryFault) {
  // Taken before the checker runs, so that the last check can tell whether a file was added or
  // removed.
  const std::vector<std::string> before = filesUnder(kBrokenSite);
  const CgiResult result = runTool(QUILLMERE_CHECK_BINARY, kBrokenSite, {});
  EXPECT_EQ(
      result.output,
      "quillmere.cfg:4:1: error: the key \"GREETING=Hello\" holds \"=\": this entry sets "
      "\"GREETING\" to \"Hello= \"; to set \"GREETING\" to \"Hello\", write the name, a blank "
      "and the value\n"
      "quillmere.cfg:5:14: error: the quote that opens the value of \"TAGLINE\" is not closed "
      "on its line: the text after it is dropped and \"TAGLINE\" is set to one space\n"
      "quillmere.cfg:6:14: error: empty value: the entry is ignored, so \"FOOTER\" is not "
      "set\n"
      "quillmere.cfg:7:18: warning: \"Quillmere\" begins a second entry on this line: the "
      "bare value \"The\" of \"TITLE\" ended at the blank before it; quote a value that holds "
      "blanks\n"
      "quillmere.cfg:8:1: warning: \"SITE_NAME\" is set again: this value replaces the one "
      "from line 3\n"
      "quillmere.cfg:9:14: warning: this \"#\" is the value of \"ACCENT\", not a comment: a "
      "comment begins only where an entry may begin\n"
      "quillmere.cfg:9:16: warning: \"none\" begins a second entry on this line: the bare "
      "value \"#\" of \"ACCENT\" ended at the blank before it; quote a value that holds "
      "blanks\n"
      "quillmere.cfg:10:1: error: the key \"WELCOME=Hello\" holds \"=\": this entry sets "
      "\"WELCOME\" to \"Hello=there\"; to set \"WELCOME\" to \"Hello there\", write the name, a "
      "blank and the value, in double quotes since it holds blanks\n"
      "quillmere.usr:3:17: error: template \"pages/contact.html\" of entry point \"contact\" "
      "does not exist in \"pages\": a request for it gets the \"no input file\" page\n"
      "quillmere.usr:4:1: error: entry point \"home\" is listed again: the entry on line 2 "
      "matches first, so this one never does\n"
      "quillmere.usr:5:17: error: empty template path: the entry is ignored, so entry point "
      "\"empty\" never matches here\n"
      "quillmere.usr:6:1: error: entry point \"a=b\" can never be requested: a request "
      "splits its parameters at \"&\" and \"=\"\n"
      "quillmere.usr:7:17: error: template \"nowhere/home.html\" of entry point \"lost\" does "
      "not exist (its directory \"nowhere\" cannot be entered, so the program looks for "
      "\"home.html\" in \".\" instead): a request for it gets the \"no input file\" page\n"
      "quillmere.usr:8:17: error: template \"pages/my\" of entry point \"gallery\" does not "
      "exist in \"pages\": a request for it gets the \"no input file\" page\n"
      "quillmere.usr:8:26: error: entry point \"gallery.html\" has no template path: it maps "
      "to \" \"; the bare path \"pages/my\" ended at the blank before it, so quote a path "
      "that holds blanks\n"
      "pages/home.html:5:1: error: INCLUDE target \"../parts/menu.html\" does not exist in "
      "\"parts\": the tag is left in the page as it stands\n"
      "pages/home.html:6:1: error: INCLUDE target \"../parts\" is not a regular file: the "
      "tag is left in the page as it stands\n"
      "pages/home.html:7:11: note: nothing in the site defines \"who\" (neither "
      "quillmere.cfg nor an ADD): the tag stays in the page unless a request parameter or "
      "the web server gives it a value\n"
      "pages/home.html:9:1: error: SPECIAL tag without a TYPE value: it is left in the page "
      "as it stands\n"
      "pages/home.html:10:1: error: unknown TYPE \"SHOW\": the tag is left in the page as it "
      "stands (TYPE is DISPLAY, INCLUDE or ADD)\n"
      "pages/home.html:11:1: error: SPECIAL TYPE=DISPLAY without a NAME value: it is left "
      "in the page as it stands\n"
      "pages/home.html:12:1: warning: this comment does not end at the \"-->\" at line 12, "
      "column 22 (a third dash, the dashes of \"<!--\" or a double quote before it keep it "
      "open): it runs on to line 12, column 44\n"
      "pages/home.html:16:1: error: this server script region is in the language "
      "\"VBSCRIPT\", which runs nothing: the region vanishes from the page without running; "
      "only PERL regions run\n"
      "parts/nav.html:2:1: error: INCLUDE target \"header.html\" closes an include cycle "
      "(parts/header.html -> parts/nav.html -> parts/header.html): the program nests it 32 "
      "levels deep and then leaves the tag in the page\n"
      "parts/footer.html:1:9: note: nothing in the site defines \"FOOTER\" (neither "
      "quillmere.cfg nor an ADD): the tag stays in the page unless a request parameter or "
      "the web server gives it a value\n"
      "parts/footer.html:2:1: error: this comment is never closed by \"-->\": from here to "
      "the end of the file is plain text, and no directive in it is carried out\n"
      "pages/regions.html:3:1: error: this server script region is never closed by a "
      "/SCRIPT tag: everything after it to the end of the file is script\n"
      "pages/regions.html:6:1: warning: a second SCRIPT RUNON=SERVER tag inside the region "
      "opened at line 3, column 1: it is dropped, and its language governs the rest of the "
      "region\n"
      "pages/regions.html:6:1: error: this server script region is in the language "
      "\"VBSCRIPT\", which runs nothing: the region vanishes from the page without running; "
      "only PERL regions run\n"
      "pages/regions.html:7:1: error: this tag is never closed by a \">\" outside double "
      "quotes: from here to the end of the file is plain text, and no directive in it is "
      "carried out\n"
      "pages/shop.html:3:13: warning: DISPLAY of \"ACCENT\" inside <style> text: a request "
      "parameter can replace any variable that no ADD has set before this point, the configuration "
      "file's included, and HTML escaping does not protect this place; set it with an ADD before "
      "the DISPLAY, or keep it out of <style>\n"
      "pages/shop.html:5:21: warning: DISPLAY of \"SITE_NAME\" inside <script> text: a request "
      "parameter can replace any variable that no ADD has set before this point, the configuration "
      "file's included, and HTML escaping does not protect this place; set it with an ADD before "
      "the DISPLAY, or keep it out of <script>\n"
      "pages/shop.html:6:15: note: nothing in the site defines \"TITEL\" (neither quillmere.cfg "
      "nor an ADD): the tag stays in the page unless a request parameter or the web server gives "
      "it a value; did you mean \"TITLE\"?\n"
      "pages/shop.html:7:31: warning: the unquoted value \"Big\" of VALUE ends at the blank before "
      "\"sale today\", which the program reads as attributes of their own: VALUE is \"Big\"; quote "
      "a value that holds blanks: VALUE=\"Big sale today\"\n"
      "pages/shop.html:8:1: warning: this PERL region is not wrapped in \"<!--\" and \"-->\", and "
      "its text holds a \"<\" at line 9, column 8: the program reads what follows it as markup (a "
      "tag stays in the page, a directive is carried out), and perl gets the pieces around it as "
      "separate scripts; wrap the script in \"<!--\" and \"-->\"\n"
      "pages/shop.html:12:1: error: this comment is never closed by \"-->\": from here to the end "
      "of the file is plain text, and no directive in it is carried out (the double quote at line "
      "12, column 12 opens a quoted stretch that hides the \"-->\" that would close it)\n"
      "pages/shop.html:12:12: error: this double quote opens a quoted stretch inside a comment; "
      "\"-->\" is not seen until the next unescaped double quote, and none follows: the comment "
      "runs to the end of the file; pair it with a second double quote, or write it another way\n"
      "parts/escape.html:1:1: error: this server script region is never closed by a /SCRIPT tag: "
      "everything after it to the end of the file is script (its comment never closes: the double "
      "quote at line 2, column 36 opens a quoted stretch that hides its \"-->\")\n"
      "parts/escape.html:1:36: error: this comment is never closed by \"-->\": from here to the "
      "end of the file is plain text, and no directive in it is carried out (the double quote at "
      "line 2, column 36 opens a quoted stretch that hides the \"-->\" that would close it)\n"
      "parts/escape.html:2:36: error: this double quote opens a quoted stretch inside a comment; "
      "\"-->\" is not seen until the next unescaped double quote, and none follows: the comment "
      "runs to the end of the file, and so does the server script region whose code it holds; pair "
      "it with a second double quote, or write it another way (\\x22 in Perl)\n"
      "quillmere-check: 27 errors, 10 warnings, 3 notes in 9 files\n");
  EXPECT_EQ(result.errorOutput, "");
  // Findings go to standard output and errors among them make the status 1; status 2 is kept for
  // runs that check nothing, as the CommandLine test shows.
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(filesUnder(kBrokenSite), before) << "the checker changed the site";
}

// The demo site's report is not compared word for word: warnings and notes may change with its
// content, but an error may not appear.
TEST(ToolsCheck, DemoSitePassesWithoutErrors) {
  const CgiResult result =
      runTool(QUILLMERE_CHECK_BINARY, sourceDirectory() + "/examples/site", {});
  EXPECT_EQ(result.exitStatus, 0) << result.output;
  // This text occurs in a finding such as "quillmere.cfg:4:1: error: the key", but not in a
  // summary such as "quillmere-check: 0 errors", so the summary cannot trip the search.
  EXPECT_EQ(result.output.find(": error: "), std::string::npos) << result.output;
  // Empty output would pass the search for errors, so the summary line has to be there too.
  EXPECT_NE(result.output.find("quillmere-check: "), std::string::npos) << result.output;
}

// Only the names that nothing in the site defines are noted: "who" at 2:4, just after the three
// characters of the p tag, and "missing" at 9:1. The lower-case "color" gives no note, because the
// ADD of COLOR covers it whatever the case. The 7 files are the five pages and parts plus
// quillmere.cfg and quillmere.usr, and notes alone leave the exit status at 0.
TEST(ToolsCheck, FullSiteHasOnlyNotes) {
  Site site(kFullSite);
  const CgiResult result = runTool(QUILLMERE_CHECK_BINARY, site.path(), {});
  EXPECT_EQ(result.output,
            "pages/home.html:2:4: note: nothing in the site defines \"who\" (neither quillmere.cfg "
            "nor an ADD): the tag stays in the page unless a request parameter or the web server "
            "gives it a value\n"
            "pages/home.html:9:1: note: nothing in the site defines \"missing\" (neither "
            "quillmere.cfg nor an ADD): the tag stays in the page unless a request parameter or "
            "the web server gives it a value\n"
            "quillmere-check: 0 errors, 0 warnings, 2 notes in 7 files\n");
  EXPECT_EQ(result.exitStatus, 0);
}

// Runs in an empty directory, so --help has to work without a site. A stray argument and a missing
// site both give status 2, with the message on standard error and nothing on standard output.
TEST(ToolsCheck, CommandLine) {
  ScopedTempDir empty;
  CgiResult help = runTool(QUILLMERE_CHECK_BINARY, empty.path, {"--help"});
  EXPECT_EQ(help.exitStatus, 0);
  // rfind with position 0 can match only at the start, so this is a test for a prefix; the rest of
  // the help text is free to change.
  EXPECT_EQ(help.output.rfind("usage: quillmere-check [--help]\n", 0), 0u) << help.output;

  CgiResult wrong = runTool(QUILLMERE_CHECK_BINARY, empty.path, {"site"});
  EXPECT_EQ(wrong.exitStatus, 2);
  EXPECT_EQ(wrong.output, "");
  EXPECT_EQ(wrong.errorOutput.rfind("quillmere-check: unexpected argument \"site\"\n", 0), 0u);

  // The same directory as before but without arguments, so the complaint is now about the missing
  // site and not about the command line.
  CgiResult nowhere = runTool(QUILLMERE_CHECK_BINARY, empty.path, {});
  EXPECT_EQ(nowhere.exitStatus, 2);
  EXPECT_EQ(nowhere.output, "");
  EXPECT_EQ(nowhere.errorOutput,
            "quillmere-check: neither quillmere.cfg nor the alias file quillmere.usr is here: run "
            "the checker in a site's directory\n");
}

// A web server may hand a CGI program the words of a query string as command-line arguments, so
// options must not change what it does: with these two it still has to answer with the page.
TEST(ToolsCheck, TheCgiProgramStillIgnoresItsArguments) {
  Site site({kAliases, {"page.html", "page"}});
  CgiRun run;
  run.directory = site.path();
  run.environment = kGet;
  run.arguments = {"--help", "--check"};
  const CgiResult result = runCgi(run);
  EXPECT_EQ(result.output, pageResponse("page"));
  EXPECT_EQ(result.exitStatus, 0);
}

// Exports three entry points with request parameters and compares each file with the body the CGI
// program gives for the same request. The export and the direct request must get the same
// parameters in the same order and the same environment, because the home page's script prints
// QUERY_STRING and HTTP_X into the page.
TEST(ToolsExport, PagesEqualTheBodiesTheProgramServes) {
  Site site(kFullSite);
  ScopedTempDir out;
  // This directory does not exist yet; the export has to make it.
  const std::string outDir = out.path + "/pages";
  const std::vector<std::string> environment = {"HTTP_X=x1"};
  // "color=" gives a parameter with an empty value. The ADD in the home page still wins over it,
  // so COLOR shows as "teal".
  const std::vector<std::string> parameters = {"--param", "who=<i>you</i>", "--param", "color="};
  std::vector<std::string> arguments = parameters;
  arguments.push_back(outDir);
  const CgiResult result = runTool(QUILLMERE_EXPORT_BINARY, site.path(), arguments, environment);

  std::string expectedReport;
  // The braces hold plain C strings; the loop variable is a std::string so that each is converted
  // and can be joined with + below.
  for (const std::string entry : {"home", "plain", "where"}) {
    SCOPED_TRACE(entry);
    // The entry point comes first and the parameters follow in the order of the --param options,
    // which gives the query string "home&who=<i>you</i>&color=" that the exported page also shows.
    const CgiResult served = serve(site.path(), entry + "&who=<i>you</i>&color=", environment);
    ASSERT_EQ(served.exitStatus, 0);
    const std::string body = bodyOf(served.output);
    EXPECT_EQ(printable(readFile(outDir + "/" + entry + ".html")), printable(body));
    // The byte count is taken from the served body, so the report is checked against the program's
    // answer and not against the exported file.
    expectedReport += entry + ": wrote " + outDir + "/" + entry + ".html (" +
                      std::to_string(body.size()) + " bytes)\n";
  }
  EXPECT_EQ(result.output, expectedReport + "quillmere-export: 3 pages written to " + outDir +
                               ", no entry point failed\n");
  EXPECT_EQ(result.errorOutput, "");
  EXPECT_EQ(result.exitStatus, 0);

  // The pages hold what every directive made, so the comparison above compared something.
  EXPECT_EQ(readFile(outDir + "/home.html"),
            "<h1>Tools <b>test</b></h1>\n"
            "<p>&lt;i&gt;you&lt;/i&gt; / Tools <b>test</b></p>\n"
            "<p>teal</p>\n"
            "<header><nav>teal</nav></header>\n\n"
            "<p>q=home&who=<i>you</i>&color= m=GET x=x1</p>\n"
            "teal\n\n"
            "<SPECIAL TYPE=DISPLAY NAME=missing> teal\n");
  // The length 26 is needed because the text holds a zero byte: built from the literal alone, the
  // string would end after the six characters of "bytes ".
  EXPECT_EQ(readFile(outDir + "/plain.html"), std::string("bytes \0 and <b>markup</b>\n", 26));
  // The script prints the last part of its working directory, so "pages" shows that it runs in the
  // directory of its template and not in the site's root.
  EXPECT_EQ(readFile(outDir + "/where.html"), "pages");
}

// The first run names its entry points on the command line and the second takes them from
// quillmere.usr. In both, a failed entry gets a line in the report but no file, the others are
// still exported, and the exit status is 1.
TEST(ToolsExport, ErrorPagesAndBadNamesAreReportedAndNotWritten) {
  Site site({{"quillmere.usr", "home page.html\ngone missing.html\na=b page.html\n"},
             {"page.html", "page"}});
  ScopedTempDir out;
  const std::string outDir = out.path + "/out";
  // Of these eight names only "home" gives a page, hence "7 entry points failed". The last one is
  // "tab", a tab character and "here", since the compiler reads the \t as an escape; the report
  // shows the tab as \x09.
  const CgiResult named =
      runTool(QUILLMERE_EXPORT_BINARY, site.path(),
              {outDir, "home", "gone", "nope", "../escape", "a/b", "", "a&b", "tab\there"});
  // The two error pages differ in their cause: "gone" is listed but its template is missing, while
  // "nope" is not listed at all. The names after them are refused with a reason of their own, not
  // with an error page.
  EXPECT_EQ(
      named.output,
      "home: wrote " + outDir +
          "/home.html (4 bytes)\n"
          "gone: error page (404 Not Found): no input file\n"
          "nope: error page (404 Not Found): invalid alias\n"
          "../escape: not exported: the entry point holds \"/\", so its file would not lie in "
          "the output directory\n"
          "a/b: not exported: the entry point holds \"/\", so its file would not lie in the "
          "output directory\n"
          "\"\": not exported: an empty entry point names no page\n"
          "a&b: not exported: the entry point holds \"&\" or \"=\", so no request can name it\n"
          "tab\\x09here: not exported: the entry point holds a control byte\n"
          "quillmere-export: 1 page written to " +
          outDir + ", 7 entry points failed\n");
  EXPECT_EQ(named.exitStatus, 1);
  // Lists the parent of the output directory, because a file made for "../escape" would land
  // there, beside "out".
  EXPECT_EQ(filesUnder(out.path), (std::vector<std::string>{"out", "out/home.html"}));
  // The site itself must gain no file from the export.
  EXPECT_EQ(filesUnder(site.path()), (std::vector<std::string>{"page.html", "quillmere.usr"}));

  // Without names, the entries come in the order of quillmere.usr. "a=b" is listed there with a
  // template that exists, yet it fails, because a request splits its parameters at "=". The
  // home.html of the first run is simply written again.
  const CgiResult all = runTool(QUILLMERE_EXPORT_BINARY, site.path(), {outDir});
  EXPECT_EQ(
      all.output,
      "home: wrote " + outDir +
          "/home.html (4 bytes)\n"
          "gone: error page (404 Not Found): no input file\n"
          "a=b: not exported: the entry point holds \"&\" or \"=\", so no request can name it\n"
          "quillmere-export: 1 page written to " +
          outDir + ", 2 entry points failed\n");
  EXPECT_EQ(all.exitStatus, 1);
}

// Puts a symbolic link where the export will write home.html. Writing through the link would
// overwrite "victim" outside the output directory, so the link itself has to give way to a regular
// file.
TEST(ToolsExport, ALinkInTheOutputDirectoryIsReplacedNotFollowed) {
  Site site({kAliases, {"page.html", "page"}});
  ScopedTempDir out;
  writeFile(out.path + "/victim", "keep me");
  std::filesystem::create_directory(out.path + "/out");
  // Without the link the checks below would prove nothing, so a failure here ends the test.
  ASSERT_EQ(symlink((out.path + "/victim").c_str(), (out.path + "/out/home.html").c_str()), 0);
  const CgiResult result = runTool(QUILLMERE_EXPORT_BINARY, site.path(), {out.path + "/out"});
  EXPECT_EQ(result.exitStatus, 0) << result.output;
  EXPECT_EQ(readFile(out.path + "/victim"), "keep me");
  // symlink_status looks at the link itself. A plain is_regular_file on the path would follow a
  // link to "victim" and pass even if it were still in place.
  EXPECT_TRUE(std::filesystem::is_regular_file(
      std::filesystem::symlink_status(out.path + "/out/home.html")));
  EXPECT_EQ(readFile(out.path + "/out/home.html"), "page");
  // The page must be the only file left, with no temporary file beside it.
  EXPECT_EQ(filesUnder(out.path + "/out"), std::vector<std::string>{"home.html"});
}

// The slow script installs its TERM handler before it writes its process id, so once the id can be
// read the script is ready to note the signal. It closes the "pid" file before it sleeps, because
// the id could otherwise stay in the buffer.
TEST(ToolsExport, ARequestThatRunsTooLongIsStoppedWithItsScripts) {
  // The script runs in a process group of its own, under the shell. The export tells the program
  // to end (SIGTERM), and the program ends the script, which notes that it was told.
  Site site({{"quillmere.cfg", "SCRIPT_PERL perl\n"},
             {"quillmere.usr", "slow slow.html\nquick quick.html\n"},
             {"slow.html",
              "<SCRIPT RUNON=SERVER><!-- $SIG{TERM} = sub { open(my $t, '>', 'told'); exit 1 };\n"
              "open(my $f, '>', 'pid'); print $f $$; close $f; sleep 300; --></SCRIPT>"},
             {"quick.html", "quick"}});
  ScopedTempDir out;
  // The monotonic clock is not moved when the system time is set, so the measured time stays true.
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  const CgiResult result =
      runTool(QUILLMERE_EXPORT_BINARY, site.path(), {"--timeout", "2", out.path});
  timespec end;
  clock_gettime(CLOCK_MONOTONIC, &end);
  // Far above the timeout of 2 seconds, to allow for a slow machine, and far below the 300 seconds
  // of the script's sleep, so waiting for the script to finish would fail here.
  EXPECT_LT(end.tv_sec - start.tv_sec, 30);
  // "quick" follows "slow" in quillmere.usr, so its page shows that a stopped request does not end
  // the export.
  EXPECT_EQ(result.output,
            "slow: not exported: the request was still running after 2 seconds and was stopped\n"
            "quick: wrote " +
                out.path +
                "/quick.html (5 bytes)\n"
                "quillmere-export: 1 page written to " +
                out.path + ", 1 entry point failed\n");
  EXPECT_EQ(result.exitStatus, 1);

  const std::string pid = readFile(site.path() + "/pid");
  // The script has to have started within the 2 seconds. The check also guards the calls below:
  // atoi gives 0 for an empty text, and kill with process id 0 would signal the test's own process
  // group.
  ASSERT_FALSE(pid.empty());
  const bool gone = waitUntilGone(std::atoi(pid.c_str()), 20);
  EXPECT_TRUE(gone) << "the script " << pid << " outlived its request";
  // Ends a script that is still there, so that a failed test does not leave it asleep for the rest
  // of its 300 seconds.
  if (!gone) kill(std::atoi(pid.c_str()), SIGKILL);
  // Being gone is not enough: a script ended by SIGKILL alone would leave no "told" file, since
  // only its TERM handler writes it. The file lies in the site's root because slow.html does.
  EXPECT_TRUE(std::filesystem::exists(site.path() + "/told")) << "the script was not told to end";
}

// Goes through what can stop an export before any page is made. A missing output directory
// argument, a directory that cannot be made and a missing CGI program give status 2; an alias file
// without entries gives status 1.
TEST(ToolsExport, CommandLineAndWhatItNeeds) {
  Site site({kAliases, {"page.html", "page"}});
  CgiResult help = runTool(QUILLMERE_EXPORT_BINARY, site.path(), {"--help"});
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_EQ(help.output.rfind("usage: quillmere-export [--param NAME=VALUE ...]", 0), 0u);

  CgiResult none = runTool(QUILLMERE_EXPORT_BINARY, site.path(), {});
  EXPECT_EQ(none.exitStatus, 2);
  EXPECT_EQ(none.errorOutput.rfind("quillmere-export: no output directory given\nusage:", 0), 0u);

  // "file" is a regular file, so no directory can be made below it. The path is relative and is
  // taken from the site's directory, where the tool runs.
  writeFile(site.path() + "/file", "");
  CgiResult blocked = runTool(QUILLMERE_EXPORT_BINARY, site.path(), {"file/out"});
  EXPECT_EQ(blocked.exitStatus, 2);
  EXPECT_EQ(blocked.errorOutput, "quillmere-export: cannot make the output directory file/out\n");

  // The export looks for the program "quillmere" in the directory of its own binary. A copy of the
  // export alone in a fresh directory therefore finds none, and the message names the path it
  // tried.
  ScopedTempDir alone;
  std::error_code copyError;
  // With the error code argument the copy does not throw, so a failure is reported by the
  // assertion that follows.
  std::filesystem::copy_file(QUILLMERE_EXPORT_BINARY, alone.path + "/quillmere-export", copyError);
  ASSERT_FALSE(copyError) << copyError.message();
  chmod((alone.path + "/quillmere-export").c_str(), 0755);
  CgiResult lonely = runTool(alone.path + "/quillmere-export", site.path(), {"out"});
  EXPECT_EQ(lonely.exitStatus, 2);
  EXPECT_EQ(lonely.errorOutput,
            "quillmere-export: cannot run the program " + alone.path + "/quillmere\n");

  // The alias file exists but holds only a comment, so there is nothing to export, and the message
  // comes on standard output.
  Site empty(std::vector<SiteFile>{{"quillmere.usr", "# nothing\n"}});
  CgiResult nothing = runTool(QUILLMERE_EXPORT_BINARY, empty.path(), {"out"});
  EXPECT_EQ(nothing.exitStatus, 1);
  EXPECT_EQ(nothing.output,
            "quillmere-export: the alias file quillmere.usr lists no entry point\n");
}

// Checks which links --links rewrites. A link changes only when it leads to an entry point of the
// alias file that is not skipped and carries no further parameter. Text inside a comment, a script
// or a form's action is left as it is.
TEST(ToolsExport, LinksToEntryPointsLeadToTheExportedFiles) {
  // The shared menu links every entry point, home twice; "send" is a POST target, left out.
  Site site(
      {{"quillmere.usr", "home home.html\nnews news.html\nsend send.html\ngone missing.html\n"},
       {"menu.html",
        "<a href=\"./\">Home</a> <a href=\"/?news#top\">News</a> <a href='?send'>Send</a> "
        "<a href=?gone>Gone</a> <a href=\"?nowhere\">No page</a> "
        "<a href=\"?news&amp;page=2\">More</a>\n"
        "<form method=post action=\"?send\"><!-- <a href=\"?news\"> --></form>\n"},
       {"home.html", "<SPECIAL TYPE=INCLUDE NAME=menu.html><p>home</p>"},
       {"news.html",
        "<SPECIAL TYPE=INCLUDE NAME=menu.html><script>x='<a href=\"?home\">'"
        "</script>"},
       {"send.html", "sent"}});
  ScopedTempDir out;
  // Three links change: "./" is the home page, "/?news#top" keeps its fragment, and "?gone" is
  // rewritten although its own export fails, because it is listed. "?send" is skipped, "?nowhere"
  // is not listed, and "?news&amp;page=2" has a second parameter, which a file name cannot carry.
  const std::string menu =
      "<a href=\"home.html\">Home</a> <a href=\"news.html#top\">News</a> <a href='?send'>Send</a> "
      "<a href=gone.html>Gone</a> <a href=\"?nowhere\">No page</a> "
      "<a href=\"?news&amp;page=2\">More</a>\n"
      "<form method=post action=\"?send\"><!-- <a href=\"?news\"> --></form>\n";
  const CgiResult all =
      runTool(QUILLMERE_EXPORT_BINARY, site.path(), {"--links", "--skip", "send", out.path});
  // The sizes are the menu plus what each page adds: 11 bytes for "<p>home</p>" and 37 for the
  // script element of news.html. "send" counts as left out and not as failed, so the status of 1
  // comes from "gone" alone.
  EXPECT_EQ(all.output, "home: wrote " + out.path + "/home.html (" +
                            std::to_string(menu.size() + 11) +
                            " bytes, 3 links rewritten)\n"
                            "news: wrote " +
                            out.path + "/news.html (" + std::to_string(menu.size() + 37) +
                            " bytes, 3 links rewritten)\n"
                            "send: left out (--skip)\n"
                            "gone: error page (404 Not Found): no input file\n"
                            "quillmere-export: 2 pages written to " +
                            out.path + ", 1 entry point failed, 1 left out\n");
  EXPECT_EQ(all.exitStatus, 1);
  EXPECT_EQ(readFile(out.path + "/home.html"), menu + "<p>home</p>");
  // The link inside the script text still reads "?home"; had it been taken for a tag, the report
  // would count 4 links here.
  EXPECT_EQ(readFile(out.path + "/news.html"), menu + "<script>x='<a href=\"?home\">'</script>");
  EXPECT_EQ(filesUnder(out.path), (std::vector<std::string>{"home.html", "news.html"}));

  // Named entry points: links go to every page of the alias file, exported now or not; without
  // --links the page is the body as served.
  ScopedTempDir one;
  const CgiResult named =
      runTool(QUILLMERE_EXPORT_BINARY, site.path(), {"--links", one.path, "news"});
  EXPECT_EQ(named.exitStatus, 0) << named.output;
  // This run has no --skip, so the link to "send" becomes send.html although only "news" is
  // exported. From the link to "gone" onwards the menu is the same as in the first run, so that
  // part is cut from it.
  EXPECT_EQ(readFile(one.path + "/news.html"),
            "<a href=\"home.html\">Home</a> <a href=\"news.html#top\">News</a> <a "
            "href='send.html'>Send</a> " +
                menu.substr(menu.find("<a href=gone")) + "<script>x='<a href=\"?home\">'</script>");
  // Writes to the same directory without --links, so the rewritten page has to be replaced by the
  // body as served, and the report line has no count of links.
  const CgiResult plain = runTool(QUILLMERE_EXPORT_BINARY, site.path(), {one.path, "news"});
  const std::string served = bodyOf(serve(site.path(), "news").output);
  EXPECT_EQ(readFile(one.path + "/news.html"), served);
  EXPECT_EQ(plain.output, "news: wrote " + one.path + "/news.html (" +
                              std::to_string(served.size()) +
                              " bytes)\nquillmere-export: 1 page written to " + one.path +
                              ", no entry point failed\n");
}

// Three exports of the same site: by default the noisy page is written with a warning, --strict
// turns that warning into a failure, and skipping the page lets --strict pass.
TEST(ToolsExport, ScriptErrorsAreWarningsAndUnderStrictFailures) {
  // What the CGI passes on from its scripts' standard error is captured, not shown as the tool's.
  Site site({{"quillmere.cfg", "SCRIPT_PERL perl\n"},
             {"quillmere.usr", "noisy noisy.html\nquiet quiet.html\n"},
             {"noisy.html",
              "<p>a</p><SCRIPT RUNON=SERVER><!--\nprint 'b'; warn \"first\\n\";\n"
              "die \"second\\twith a tab\";\n--></SCRIPT><SCRIPT RUNON=SERVER><!--\n"
              "print 'c';\n--></SCRIPT>"},
             {"quiet.html", "quiet"}});
  ScopedTempDir out;
  const std::string noisyErrors =
      "    first\n"
      "    second\\x09with a tab at - line 3.\n";
  const CgiResult lax = runTool(QUILLMERE_EXPORT_BINARY, site.path(), {out.path});
  // The page has 10 bytes: 8 for "<p>a</p>", then "b" and "c". The "die" ends only its own script
  // region, so the second region still prints "c".
  EXPECT_EQ(lax.output, "noisy: wrote " + out.path +
                            "/noisy.html (10 bytes)\n"
                            "noisy: warning: its scripts wrote to standard error:\n" +
                            noisyErrors + "quiet: wrote " + out.path +
                            "/quiet.html (5 bytes)\n"
                            "quillmere-export: 2 pages written to " +
                            out.path + ", no entry point failed, 1 warning\n");
  EXPECT_EQ(lax.errorOutput, "");
  EXPECT_EQ(lax.exitStatus, 0);
  EXPECT_EQ(readFile(out.path + "/noisy.html"), "<p>a</p>bc");

  // A directory of its own, since the first run left a noisy.html in the other one and the listing
  // below must show that --strict writes none.
  ScopedTempDir strictOut;
  const CgiResult strict =
      runTool(QUILLMERE_EXPORT_BINARY, site.path(), {"--strict", strictOut.path});
  EXPECT_EQ(strict.output,
            "noisy: not exported: its scripts wrote to standard error (--strict):\n" + noisyErrors +
                "quiet: wrote " + strictOut.path +
                "/quiet.html (5 bytes)\n"
                "quillmere-export: 1 page written to " +
                strictOut.path + ", 1 entry point failed\n");
  EXPECT_EQ(strict.exitStatus, 1);
  EXPECT_EQ(filesUnder(strictOut.path), std::vector<std::string>{"quiet.html"});

  // A page whose scripts write nothing there passes under --strict; a --skip that matches no
  // entry point is a warning.
  const CgiResult quiet = runTool(QUILLMERE_EXPORT_BINARY, site.path(),
                                  {"--strict", "--skip", "noisy", "--skip", "typo", out.path});
  // The unknown name "typo" counts as a warning but not as a failure, so the status stays 0 even
  // under --strict.
  EXPECT_EQ(quiet.output, "noisy: left out (--skip)\nquiet: wrote " + out.path +
                              "/quiet.html (5 bytes)\n"
                              "typo: warning: --skip names no entry point of this export\n"
                              "quillmere-export: 1 page written to " +
                              out.path + ", no entry point failed, 1 left out, 1 warning\n");
  EXPECT_EQ(quiet.exitStatus, 0);
}

// The script writes 70000 bytes without a line end. The report shows the first 65536 of them and
// states the remainder: 70000 - 65536 = 4464.
TEST(ToolsExport, AFloodOnStandardErrorIsShownInPart) {
  Site site({{"quillmere.cfg", "SCRIPT_PERL perl\n"},
             {"quillmere.usr", "flood flood.html\n"},
             {"flood.html", "<SCRIPT RUNON=SERVER><!--\nprint STDERR 'x' x 70000;\n--></SCRIPT>"}});
  ScopedTempDir out;
  const CgiResult result = runTool(QUILLMERE_EXPORT_BINARY, site.path(), {out.path});
  const std::string warning = "flood: warning: its scripts wrote to standard error:\n    ";
  const std::size_t at = result.output.find(warning);
  // On failure only the first 300 characters are shown, because the output can hold the whole
  // flood.
  ASSERT_NE(at, std::string::npos) << result.output.substr(0, 300);
  const std::string rest = result.output.substr(at + warning.size());
  // 64 KiB of it shown, and the count of the bytes that were not.
  EXPECT_EQ(rest.find_first_not_of('x'), 65536u);
  // The 61 characters are the line end, the line with the count and the start of the summary. They
  // show that the report goes on normally after the cut.
  EXPECT_EQ(rest.substr(65536, 61),
            "\n    ... and 4464 bytes more\nquillmere-export: 1 page written");
  EXPECT_EQ(result.exitStatus, 0);
}

// Exports the whole demo site once to learn its entry points from the report, then compares them
// one by one with what the program serves. New demo pages are thus covered without a change here.
TEST(ToolsExport, DemoSitePagesEqualTheBodiesTheProgramServes) {
  const std::string demo = sourceDirectory() + "/examples/site";
  ScopedTempDir out;
  const CgiResult all = runTool(QUILLMERE_EXPORT_BINARY, demo, {out.path});
  ASSERT_EQ(all.exitStatus, 0) << all.output;
  std::vector<std::string> entries;
  std::size_t lineStart = 0;
  // Takes one report line per turn. From "home: wrote ..." it keeps "home", the text before the
  // colon.
  while (lineStart < all.output.size()) {
    const std::size_t colon = all.output.find(": wrote ", lineStart);
    const std::size_t lineEnd = all.output.find('\n', lineStart);
    // The search runs on past the end of the line, so a match counts only if it lies before the
    // line end; otherwise a line without ": wrote " would take its name from a later line. The
    // summary has "pages written" and gives no entry.
    if (colon != std::string::npos && colon < lineEnd) {
      entries.push_back(all.output.substr(lineStart, colon - lineStart));
    }
    lineStart = lineEnd + 1;
  }
  // With no entries the loop below would compare nothing and the test would pass.
  ASSERT_FALSE(entries.empty()) << all.output;
  // Demo pages may show the time, which can tick between the export and the request; a page is
  // exported and requested again, up to five times, before a difference counts.
  for (const std::string& entry : entries) {
    SCOPED_TRACE(entry);
    // The loop has no condition of its own: it ends at the first match or after the fifth attempt.
    for (int attempt = 1;; ++attempt) {
      // Exports just this entry again, over the file from before, so that the page and the request
      // that follows are as close in time as they can be.
      const CgiResult one = runTool(QUILLMERE_EXPORT_BINARY, demo, {out.path, entry});
      ASSERT_EQ(one.exitStatus, 0) << one.output;
      const std::string body = bodyOf(serve(demo, entry).output);
      const std::string page = readFile(out.path + "/" + entry + ".html");
      if (page == body) break;
      // Only the last attempt reports a difference. EXPECT_EQ and the break let the remaining
      // entries be compared, while a failed export above ends the whole test.
      if (attempt == 5) {
        EXPECT_EQ(printable(page), printable(body));
        break;
      }
    }
  }
}
