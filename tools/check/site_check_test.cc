// Tests for the site walk: settings, alias entries, templates and includes followed as the program
// follows them, and the report.
#include "tools/check/site_check.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "exec/directory_stack.h"
#include "tests/support/temp_dir.h"

namespace {

// Builds small sites out of literal files in a temporary directory, runs checkSite() there and
// compares the whole report text, so wording, positions and order are all pinned. A test lays its
// files first and checks afterwards, because checkSite() takes no path and works on the current
// directory. The tests share one process environment, which checkSite() changes when it applies a
// configuration file; SetUp therefore clears the settings that would otherwise carry over. Most
// tests go through findings(), and those about counts or exit status look at the SiteCheck itself.
class SiteCheckTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // A value left by an earlier test would change a later result: with SCRIPT_PERL still set to
    // "perl", PerlRegionsNeedTheScriptCommand would get no error. A new test that sets another
    // variable whose absence matters elsewhere has to add it to this list.
    for (const char* name : {"USRFILE", "DEFAULTSCRIPT", "SCRIPT_PERL", "CONTENT_TYPE"}) {
      unsetenv(name);
    }
  }
  // Paths are relative to the current directory, and the tests count on writeFile making parent
  // directories: "sub/x" is laid without a separate step for "sub".
  void lay(const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [path, content] : files) writeFile(path, content);
  }
  // The report without its summary line.
  std::string findings(const SiteCheck& check) {
    // The summary is the last line, so cutting at the last "quillmere-check: " leaves the finding
    // lines, or an empty string when there are none. A report without that prefix would make erase
    // throw, since rfind then returns npos.
    std::string report = formatReport(check);
    report.erase(report.rfind("quillmere-check: "));
    return report;
  }
};

}  // namespace

// Nothing is laid, so both the configuration file and the default alias file are missing. One of
// them is enough for the check to run, as MissingAliasFile shows.
TEST_F(SiteCheckTest, CannotRunOutsideASite) {
  SiteCheck check = checkSite();
  EXPECT_FALSE(check.ran);
  EXPECT_EQ(checkExitStatus(check), 2);
  EXPECT_EQ(check.failure,
            "neither quillmere.cfg nor the alias file quillmere.usr is here: run the checker in a "
            "site's directory");
}

// Covers the quiet cases together: an include two levels down, a DISPLAY of "title" satisfied by
// an ADD of "TITLE" in nav.html, and QUERY_STRING, which the web server supplies. The five files
// are the alias file and four documents; the absent quillmere.cfg is not counted.
TEST_F(SiteCheckTest, CleanSiteReportsNothing) {
  lay({{"quillmere.usr", "home pages/home.html\nabout about.html\n"},
       {"pages/home.html",
        "<SPECIAL TYPE=INCLUDE NAME=../parts/head.html><SPECIAL TYPE=DISPLAY NAME=title>"},
       {"parts/head.html", "<SPECIAL TYPE=INCLUDE NAME=nav.html>"},
       {"parts/nav.html", "<nav></nav><SPECIAL TYPE=ADD NAME=TITLE VALUE=Home>"},
       {"about.html", "<p><SPECIAL TYPE=DISPLAY NAME=QUERY_STRING></p>"}});
  SiteCheck check = checkSite();
  EXPECT_TRUE(check.ran);
  EXPECT_EQ(formatReport(check), "quillmere-check: no problems in 5 files\n");
  EXPECT_EQ(checkExitStatus(check), 0);
  // The walk has to resolve paths from pages/ and parts/, so this confirms that the working
  // directory is the site's again afterwards.
  std::string directory;
  ASSERT_TRUE(readWorkingDirectory(directory));
  EXPECT_EQ(directory, dir->path);
}

// Of the four includes in parts/head.html, the first resolves normally, the third names a missing
// file, and the second and fourth name directories that cannot be entered from parts/. Three of
// them end up at parts/nav.html, yet its own error appears once.
TEST_F(SiteCheckTest, IncludesResolveFromTheIncludingFilesDirectory) {
  lay({{"quillmere.cfg", "SCRIPT_PERL perl\n"},
       {"quillmere.usr", "home pages/home.html\n"},
       {"pages/home.html", "<SPECIAL TYPE=INCLUDE NAME=../parts/head.html>\n"},
       {"parts/head.html",
        "<SPECIAL TYPE=INCLUDE NAME=nav.html>\n<SPECIAL TYPE=INCLUDE NAME=parts/nav.html>\n"
        "<SPECIAL TYPE=INCLUDE NAME=menu.html>\n<SPECIAL TYPE=INCLUDE NAME=../pages/x/nav.html>"},
       {"parts/nav.html", "<SPECIAL TYPE=SHOW NAME=x>"}});
  SiteCheck check = checkSite();
  // From parts/, "parts/nav.html" names no directory, and the program opens parts/nav.html.
  EXPECT_EQ(findings(check),
            "parts/head.html:2:1: error: INCLUDE target \"parts/nav.html\": its directory "
            "\"parts\" cannot be entered, so the program looks for \"nav.html\" in \"parts\" "
            "instead, and opens \"parts/nav.html\"\n"
            "parts/head.html:3:1: error: INCLUDE target \"menu.html\" does not exist in \"parts\": "
            "the tag is left in the page as it stands\n"
            "parts/head.html:4:1: error: INCLUDE target \"../pages/x/nav.html\": its directory "
            "\"../pages/x\" cannot be entered, so the program looks for \"nav.html\" in "
            "\"parts\" instead, and opens \"parts/nav.html\"\n"
            "parts/nav.html:1:1: error: unknown TYPE \"SHOW\": the tag is left in the page as it "
            "stands (TYPE is DISPLAY, INCLUDE or ADD)\n");
  EXPECT_EQ(checkExitStatus(check), 1);
}

// The same fallback applies to template paths in the alias file. The columns point at the path,
// not the alias: "home " takes five characters, so the path starts at column 6. The file sub/x is
// there only to make "sub" a directory, so that "sub/" can be entered but names no file.
TEST_F(SiteCheckTest, DirectoryThatCannotBeEnteredFallsBackToTheCurrentOne) {
  lay({{"quillmere.usr", "home nowhere/page.html\nother sub/\n"},
       {"page.html", "<SPECIAL TYPE=DISPLAY>"},
       {"sub/x", ""}});
  SiteCheck check = checkSite();
  EXPECT_EQ(
      findings(check),
      "quillmere.usr:1:6: error: template \"nowhere/page.html\" of entry point \"home\": its "
      "directory \"nowhere\" cannot be entered, so the program looks for \"page.html\" in "
      "\".\" instead, and opens \"page.html\"\n"
      "quillmere.usr:2:7: error: template \"sub/\" of entry point \"other\" does not exist in "
      "\"sub\": a request for it gets the \"no input file\" page\n"
      "page.html:1:1: error: SPECIAL TYPE=DISPLAY without a NAME value: it is left in the "
      "page as it stands\n");
}

// Laying pages/x.html makes "pages" a directory, so the template path exists but cannot be opened
// as a page. The message differs from the one for a path that does not exist.
TEST_F(SiteCheckTest, TemplatesThatAreNoRegularFile) {
  lay({{"quillmere.usr", "home pages\n"}, {"pages/x.html", ""}});
  SiteCheck check = checkSite();
  EXPECT_EQ(findings(check),
            "quillmere.usr:1:6: error: template \"pages\" of entry point \"home\" is not a regular "
            "file: a request for it gets the \"no input file\" page\n");
}

// A file including itself is the shortest cycle; b.html and sub/c.html form one across
// directories. The finding sits on the include that leads back, so the second is reported in
// sub/c.html and not in b.html, and the chain shows "../b.html" as "b.html".
TEST_F(SiteCheckTest, IncludeCyclesAreReportedOnceWhereTheyClose) {
  lay({{"quillmere.usr", "a a.html\nb b.html\n"},
       {"a.html", "<SPECIAL TYPE=INCLUDE NAME=a.html>"},
       {"b.html", "<SPECIAL TYPE=INCLUDE NAME=sub/c.html>"},
       {"sub/c.html", "<SPECIAL TYPE=INCLUDE NAME=../b.html>"}});
  SiteCheck check = checkSite();
  EXPECT_EQ(findings(check),
            "a.html:1:1: error: INCLUDE target \"a.html\" closes an include cycle (a.html -> "
            "a.html): the program nests it 32 levels deep and then leaves the tag in the page\n"
            "sub/c.html:1:1: error: INCLUDE target \"../b.html\" closes an include cycle (b.html "
            "-> sub/c.html -> b.html): the program nests it 32 levels deep and then leaves the tag "
            "in the page\n");
}

TEST_F(SiteCheckTest, IncludesNestAtMostThirtyTwoLevels) {
  // f0 includes f1, ... up to fLAST; the program opens f1 to f32 and no deeper.
  for (int last : {32, 33}) {
    SCOPED_TRACE(last);
    // Each round starts from an empty directory, so no file of the previous chain can be picked
    // up.
    std::filesystem::remove_all("site");
    std::filesystem::create_directory("site");
    ASSERT_EQ(chdir("site"), 0);
    writeFile("quillmere.usr", "deep f0.html\n");
    for (int i = 0; i <= last; ++i) {
      // The last file is empty and ends the chain. With last at 33, f32.html still holds an
      // include, and that is the one beyond the limit.
      writeFile("f" + std::to_string(i) + ".html",
                i < last ? "<SPECIAL TYPE=INCLUDE NAME=f" + std::to_string(i + 1) + ".html>" : "");
    }
    SiteCheck check = checkSite();
    if (last == 32) {
      EXPECT_EQ(findings(check), "");
      // The alias file plus f0.html to f32.html makes 1 + 33 = 34.
      EXPECT_EQ(check.filesRead, 34);
    } else {
      EXPECT_EQ(findings(check),
                "f32.html:1:1: error: INCLUDE target \"f33.html\" lies more than 32 includes below "
                "its template: the program leaves the tag in the page\n");
      // Still 34: f33.html exists but lies past the limit, so it is neither read nor counted.
      EXPECT_EQ(check.filesRead, 34);
    }
    // Without this step the next round would look for "site" inside the current one and nest its
    // directory there.
    ASSERT_EQ(chdir(".."), 0);
  }
}

// Walking every path would mean over a billion visits to d30.html, so this test finishes in
// reasonable time only if a file's result is reused when it is reached again.
TEST_F(SiteCheckTest, SharedIncludesAreCheckedOnceAndDiamondsStayCheap) {
  // Every level includes the next one twice: 2^30 paths, 31 files.
  std::string aliases = "top d0.html\n";
  writeFile("quillmere.usr", aliases);
  for (int i = 0; i < 30; ++i) {
    const std::string next = "d" + std::to_string(i + 1) + ".html";
    writeFile("d" + std::to_string(i) + ".html",
              "<SPECIAL TYPE=INCLUDE NAME=" + next + "><SPECIAL TYPE=INCLUDE NAME=" + next + ">");
  }
  // The error at the very bottom proves that the walk gets through all levels, and that a file
  // reached along many paths is reported once.
  writeFile("d30.html", "<SPECIAL TYPE=SHOW NAME=x>");
  SiteCheck check = checkSite();
  EXPECT_EQ(findings(check),
            "d30.html:1:1: error: unknown TYPE \"SHOW\": the tag is left in the page as it stands "
            "(TYPE is DISPLAY, INCLUDE or ADD)\n");
  // The 31 documents and the alias file.
  EXPECT_EQ(check.filesRead, 32);
}

// Names are compared without regard to case, and an ADD counts as a definition even when it comes
// after the DISPLAY, as COLOR in part.html does for "color". The ADD of "gone" has no VALUE and so
// defines nothing. Columns count from the tag's "<": two 33-character tags put "who" at column 67.
TEST_F(SiteCheckTest, DisplayNotesAndDefinitions) {
  lay({{"quillmere.cfg", "Title \"The site\"\n"},
       {"quillmere.usr", "home home.html\n"},
       {"home.html",
        "<SPECIAL TYPE=DISPLAY NAME=TITLE><SPECIAL TYPE=DISPLAY NAME=color>"
        "<SPECIAL TYPE=DISPLAY NAME=who>\n<SPECIAL TYPE=DISPLAY NAME=REQUEST_METHOD>"
        "<SPECIAL TYPE=DISPLAY NAME=a=b><SPECIAL TYPE=DISPLAY NAME=gone>"
        "<SPECIAL TYPE=INCLUDE NAME=part.html>"},
       {"part.html", "<SPECIAL TYPE=ADD NAME=COLOR VALUE=red><SPECIAL TYPE=ADD NAME=gone>"}});
  SiteCheck check = checkSite();
  EXPECT_EQ(findings(check),
            "home.html:1:67: note: nothing in the site defines \"who\" (neither quillmere.cfg nor "
            "an ADD): the tag stays in the page unless a request parameter or the web server "
            "gives it a value\n"
            "home.html:2:43: error: DISPLAY of \"a=b\": a variable name holds no \"=\", so the tag "
            "is left in the page\n"
            "home.html:2:74: note: nothing in the site defines \"gone\" (neither quillmere.cfg nor "
            "an ADD): the tag stays in the page unless a request parameter or the web server "
            "gives it a value\n");
  // The "a=b" error alone decides this; the two notes would leave the status at 0.
  EXPECT_EQ(checkExitStatus(check), 1);
}

// Suggestions come from the site's names and the web server's alike: TITEL gives TITLE, REMOTE_ADR
// gives REMOTE_ADDR. COLOURS, two letters longer than COLOR, still gets one, while CL and xyz are
// too far from anything. The last line of the page must yield no notes.
TEST_F(SiteCheckTest, NamesCloseToADefinedOneAndTheWebServersVariables) {
  lay({{"quillmere.cfg", "TITLE \"The site\"\nCOLOR red\n"},
       {"quillmere.usr", "home home.html\n"},
       {"home.html",
        "<SPECIAL TYPE=DISPLAY NAME=TITEL><SPECIAL TYPE=DISPLAY NAME=colour>\n"
        "<SPECIAL TYPE=DISPLAY NAME=REMOTE_ADR><SPECIAL TYPE=DISPLAY NAME=xyz>\n"
        "<SPECIAL TYPE=DISPLAY NAME=CL><SPECIAL TYPE=DISPLAY NAME=COLOURS>\n"
        // The web server's variables, some only for some requests, and any request header.
        "<SPECIAL TYPE=DISPLAY NAME=REMOTE_ADDR><SPECIAL TYPE=DISPLAY NAME=request_uri>"
        "<SPECIAL TYPE=DISPLAY NAME=CONTENT_LENGTH><SPECIAL TYPE=DISPLAY NAME=PATH_INFO>"
        "<SPECIAL TYPE=DISPLAY NAME=REMOTE_USER><SPECIAL TYPE=DISPLAY NAME=HTTP_USER_AGENT>"
        "<SPECIAL TYPE=DISPLAY NAME=Http_X_Forwarded_For><SPECIAL TYPE=DISPLAY NAME=HTTPS>"}});
  const std::string note =
      " (neither quillmere.cfg nor an ADD): the tag stays in the page unless a request parameter "
      "or the web server gives it a value";
  EXPECT_EQ(findings(checkSite()),
            "home.html:1:1: note: nothing in the site defines \"TITEL\"" + note +
                "; did you mean \"TITLE\"?\n"
                "home.html:1:34: note: nothing in the site defines \"colour\"" +
                note +
                "; did you mean \"COLOR\"?\n"
                "home.html:2:1: note: nothing in the site defines \"REMOTE_ADR\"" +
                note +
                "; did you mean \"REMOTE_ADDR\"?\n"
                "home.html:2:39: note: nothing in the site defines \"xyz\"" +
                note +
                "\n"
                "home.html:3:1: note: nothing in the site defines \"CL\"" +
                note +
                "\n"
                "home.html:3:31: note: nothing in the site defines \"COLOURS\"" +
                note + "; did you mean \"COLOR\"?\n");
}

// PAGE is warned about because one of the two routes to style.html has no ADD before it. An ADD
// after the DISPLAY does not help LATE. GONE gets only a note, as its ADD without a VALUE precedes
// it but defines nothing. ACCENT draws a warning inside the style element and none in the
// paragraph.
TEST_F(SiteCheckTest, DisplaysInStyleSheetsAndScriptsNeedAnAddBeforeThem) {
  // The pages reach the shared style sheet after an ADD of PAGE, or without one.
  lay({{"quillmere.cfg", "ACCENT teal\n"},
       {"quillmere.usr", "home pages/home.html\nother pages/other.html\n"},
       {"pages/home.html",
        "<SPECIAL TYPE=ADD NAME=PAGE VALUE=home><SPECIAL TYPE=INCLUDE NAME=../parts/style.html>\n"
        "<style>b { x: <SPECIAL TYPE=DISPLAY NAME=LATE>; }</style>"
        "<SPECIAL TYPE=ADD NAME=LATE VALUE=1>"},
       {"pages/other.html", "<SPECIAL TYPE=INCLUDE NAME=../parts/style.html>"},
       {"parts/style.html",
        "<SPECIAL TYPE=ADD NAME=SAFE VALUE=1><SPECIAL TYPE=ADD NAME=GONE><style>\n"
        "a { color: <SPECIAL TYPE=DISPLAY NAME=ACCENT>; }\n"
        "a.<SPECIAL TYPE=DISPLAY NAME=safe> { x: <SPECIAL TYPE=DISPLAY NAME=GONE>; }\n"
        "nav .<SPECIAL TYPE=DISPLAY NAME=PAGE> { y: 1; }\n"
        "</style><p><SPECIAL TYPE=DISPLAY NAME=ACCENT></p>\n"
        "<script>var q = '<SPECIAL TYPE=DISPLAY NAME=QUERY_STRING>';</script>\n"}});
  // Stops before the element name, which each expected message appends as <style> or <script>.
  const std::string why =
      " text: a request parameter can replace any variable that no ADD has set before this point, "
      "the configuration file's included, and HTML escaping does not protect this place; set it "
      "with an ADD before the DISPLAY, or keep it out of ";
  EXPECT_EQ(
      findings(checkSite()),
      "pages/home.html:2:15: warning: DISPLAY of \"LATE\" inside <style>" + why +
          "<style>\n"
          "parts/style.html:2:12: warning: DISPLAY of \"ACCENT\" inside <style>" +
          why +
          "<style>\n"
          "parts/style.html:3:41: note: nothing in the site defines \"GONE\" (neither "
          "quillmere.cfg nor an ADD): the tag stays in the page unless a request parameter or "
          "the web server gives it a value\n"
          "parts/style.html:4:6: warning: DISPLAY of \"PAGE\" inside <style>" +
          why +
          "<style>\n"
          "parts/style.html:6:18: warning: DISPLAY of \"QUERY_STRING\" inside <script>" +
          why + "<script>\n");
}

TEST_F(SiteCheckTest, PerlRegionsNeedTheScriptCommand) {
  // The code stands in a comment, so the warning about unwrapped PERL regions cannot join the one
  // error expected here.
  const std::string page = "<SCRIPT RUNON=SERVER><!-- print 1; --></SCRIPT>";
  lay({{"quillmere.usr", "home home.html\n"}, {"home.html", page}});
  EXPECT_EQ(findings(checkSite()),
            "home.html:1:1: error: this PERL region runs the command line \"SCRIPT_PERL\", since "
            "nothing sets SCRIPT_PERL: nothing runs and the region leaves the page; set it in "
            "quillmere.cfg, for example \"SCRIPT_PERL perl\"\n");
}

// The same page as in the test before, with the one setting added: the error depends on that
// setting alone.
TEST_F(SiteCheckTest, PerlRegionsRunWithAConfiguredCommand) {
  lay({{"quillmere.cfg", "SCRIPT_PERL perl\n"},
       {"quillmere.usr", "home home.html\n"},
       {"home.html", "<SCRIPT RUNON=SERVER><!-- print 1; --></SCRIPT>"}});
  EXPECT_EQ(findings(checkSite()), "");
}

// The default quillmere.usr is a decoy: reading it would report missing.html, so the single
// finding proves that USRFILE was followed. The region has no LANGUAGE, which lets DEFAULTSCRIPT
// choose TCL.
TEST_F(SiteCheckTest, SettingsComeFromTheConfigurationFile) {
  lay({{"quillmere.cfg", "USRFILE site.aliases\nDEFAULTSCRIPT TCL\n"},
       {"site.aliases", "home home.html\n"},
       {"quillmere.usr", "home missing.html\n"},
       {"home.html", "<SCRIPT RUNON=SERVER>x</SCRIPT>"}});
  EXPECT_EQ(findings(checkSite()),
            "home.html:1:1: error: this server script region is in the language \"TCL\", which "
            "runs nothing: the region vanishes from the page without running; only PERL regions "
            "run (the tag names no LANGUAGE, so the DEFAULTSCRIPT setting decides)\n");
}

// The configuration file exists, so the check runs and the missing alias file becomes an ordinary
// error, given without line or column. Only quillmere.cfg counts as read.
TEST_F(SiteCheckTest, MissingAliasFile) {
  lay({{"quillmere.cfg", "USRFILE gone.usr\n"}});
  SiteCheck check = checkSite();
  EXPECT_TRUE(check.ran);
  EXPECT_EQ(formatReport(check),
            "gone.usr: error: the alias file does not exist: every request gets the \"invalid "
            "alias\" page\n"
            "quillmere-check: 1 error, 0 warnings, 0 notes in 1 file\n");
}

// z.html comes before a.html because it is read first, which an alphabetical sort would reverse.
// a.html is reached both as an include and as an entry point, but its note appears once.
TEST_F(SiteCheckTest, FindingsComeInFileOrderThenPosition) {
  lay({{"quillmere.cfg", "A=b\nB \"\"\n"},
       {"quillmere.usr", "z z.html\na a.html\n"},
       {"z.html", "<SPECIAL>\n<SPECIAL TYPE=INCLUDE NAME=a.html><SPECIAL TYPE=X NAME=y>"},
       {"a.html", "<SPECIAL TYPE=DISPLAY NAME=q>"}});
  SiteCheck check = checkSite();
  // Only places are compared, so rewording a message does not break this test.
  std::vector<std::string> places;
  for (const Finding& finding : check.findings) {
    places.push_back(finding.file + ":" + std::to_string(finding.line) + ":" +
                     std::to_string(finding.column));
  }
  EXPECT_EQ(places, (std::vector<std::string>{"quillmere.cfg:1:1", "quillmere.cfg:2:3",
                                              "z.html:1:1", "z.html:2:35", "a.html:1:1"}));
  EXPECT_EQ(formatReport(check).substr(formatReport(check).rfind("quillmere-check")),
            "quillmere-check: 4 errors, 0 warnings, 1 note in 4 files\n");
}
