// Tests for the checks on one template document.
#include "tools/check/template_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/tool_tests.h"

namespace {

// Runs checkTemplateDocument on small documents held in memory and compares both things it yields:
// the findings, matched by their opening text, and the facts, flattened by describe into one line.
// The table tests hand a list of Case to expectCases, which checks each document from an empty
// findings list, so no case depends on another. The last test calls the checker directly and looks
// at single fields, because its document is built at run time.
std::string at(const Position& position) {
  return "@" + std::to_string(position.line) + ":" + std::to_string(position.column);
}

// The facts as "include NAME@L:C, display NAME@L:C, add NAME, perl @L:C", in that order.
std::string describe(const TemplateFacts& facts) {
  // Items are grouped by kind, not by place in the document: includes, displays, assigned
  // variables, PERL regions. A DISPLAY that follows two ADD tags is therefore still printed before
  // them. The adds and steps members are not printed, so an ADD without a VALUE leaves no trace in
  // this text.
  std::vector<std::string> items;
  for (const NamedDirective& d : facts.includes)
    items.push_back("include " + d.name + at(d.position));
  for (const NamedDirective& d : facts.displays) {
    // The suffix appears only for a display inside raw text, as in "display C@1:19 in style".
    // rawTextElement is a string_view, which has to become a std::string before it can be joined
    // with "+".
    items.push_back("display " + d.name + at(d.position) +
                    (d.rawTextElement.empty() ? "" : " in " + std::string(d.rawTextElement)));
  }
  // Assigned names are plain strings without a position, so these items carry no "@line:column".
  for (const std::string& name : facts.assignedNames) items.push_back("add " + name);
  for (const Position& region : facts.perlRegions) items.push_back("perl " + at(region));
  return joined(items, ", ");
}

// Cases are written as brace lists, so the order of these members matters: document, findings,
// facts.
struct Case {
  std::string document;
  // Because these are prefixes, one case can spell a message out in full while others stop after
  // the part that tells it apart.
  std::vector<std::string> expected;  // finding prefixes, in order
  // A case that leaves this out expects no include, display, assigned variable or PERL region to
  // be reported.
  std::string facts = "";
};

void expectCases(const std::vector<Case>& cases, std::string_view defaultLanguage = "PERL") {
  for (const Case& c : cases) {
    // The cases of a table share the same check lines, so the document is added to failure
    // messages to show which one failed.
    SCOPED_TRACE(c.document);
    // checkTemplateDocument appends to the list it is given; a list declared outside the loop
    // would carry findings from one case into the next.
    std::vector<Finding> findings;
    const TemplateFacts facts =
        checkTemplateDocument(c.document, "page.html", findings, defaultLanguage);
    expectFindings(findings, c.expected);
    // EXPECT rather than ASSERT lets the remaining cases run after a mismatch.
    EXPECT_EQ(describe(facts), c.facts);
  }
}

}  // namespace

TEST(TemplateCheck, SpecialTagsThatAreLeftInThePage) {
  // TYPE is matched in any letter case, and a bare TYPE gets a different message from a missing or
  // empty one. In the ADD case, "Color" becomes COLOR, "gone" is absent because it has no VALUE,
  // and "a=b" is cut at the "=" to give A. With two NAME attributes the first counts. An unknown
  // TYPE inside a comment brings no finding.
  expectCases({
      {"", {}},
      {"<p>plain</p>\n<!DOCTYPE html>", {}},
      {"<SPECIAL TYPE=DISPLAY NAME=who>", {}, "display who@1:1"},
      {"x\n  <special type=include name=a.html>", {}, "include a.html@2:3"},
      {"<SPECIAL>", {"1:1 error: SPECIAL tag without a TYPE value: it is left in the page"}},
      {"<SPECIAL TYPE=\"\" NAME=x>", {"1:1 error: SPECIAL tag without a TYPE value"}},
      {"<SPECIAL NAME=x TYPE>",
       {"1:1 error: SPECIAL tag whose TYPE has no value: the tag is left"}},
      {"<SPECIAL TYPE=show NAME=x>",
       {"1:1 error: unknown TYPE \"show\": the tag is left in the page as it stands (TYPE is "
        "DISPLAY, INCLUDE or ADD)"}},
      {"<SPECIAL TYPE=add VALUE=1>",
       {"1:1 error: SPECIAL TYPE=ADD without a NAME value: it is left in the page as it stands"}},
      {"<SPECIAL TYPE=INCLUDE NAME=\"\">", {"1:1 error: SPECIAL TYPE=INCLUDE without a NAME"}},
      {"<SPECIAL TYPE=ADD NAME=Color VALUE=1><SPECIAL TYPE=ADD NAME=gone><SPECIAL TYPE=ADD "
       "NAME=a=b VALUE=c>",
       {},
       "add COLOR, add A"},
      {"<!-- <SPECIAL TYPE=SHOW> -->", {}},
      {"<SPECIAL TYPE=DISPLAY NAME=a NAME=b>", {}, "display a@1:1"},
  });
}

TEST(TemplateCheck, ConstructsLeftOpenAtTheEnd) {
  // The dashes of "<!--" cannot also serve as the closing ones: "<!-->" stays open, while
  // "<!---->" is a whole comment. In "<!-- a ---> b -->" the dashes start at column 8, so the
  // "-->" at column 9 has a third dash before it and does not close; the reported end, column 17,
  // is that of the final ">". An unpaired double quote in a tag hides the ">" in the same way.
  expectCases({
      {"a\n<!-- open\n<SPECIAL TYPE=DISPLAY NAME=x>",
       {"2:1 error: this comment is never closed by \"-->\": from here to the end of the file is "
        "plain text, and no directive in it is carried out"}},
      {"a <b class=\"x>\n<SPECIAL TYPE=DISPLAY NAME=x>",
       {"1:3 error: this tag is never closed by a \">\" outside double quotes: from here to the "
        "end of the file is plain text"}},
      {"x<a", {"1:2 error: this tag is never closed"}},
      {"<!-->", {"1:1 error: this comment is never closed"}},
      {"a > b <b>bold</b>", {}},
      {"<a>tail", {}},
      {"<!-- a ---> b -->",
       {"1:1 warning: this comment does not end at the \"-->\" at line 1, column 9 (a third dash, "
        "the dashes of \"<!--\" or a double quote before it keep it open): it runs on to line 1, "
        "column 17"}},
      {"<!--> x\n-->",
       {"1:1 warning: this comment does not end at the \"-->\" at line 1, column 3"}},
      {"<!-- \"-->\" -->",
       {"1:1 warning: this comment does not end at the \"-->\" at line 1, column 7"}},
      {"<!---->\n<!-- fine -->", {}},
  });
}

TEST(TemplateCheck, ServerScriptRegions) {
  // A script without RUNON=SERVER is no region, and a stray closing tag after one brings no
  // finding. A region in a language that runs nothing is reported unless it holds just blanks and
  // an empty comment. For a second opening tag, the region is still listed once, at the first tag:
  // "<SCRIPT RUNON=SERVER>" takes 21 columns and "a" one more, so the dropped tag stands at column
  // 23.
  expectCases({
      {"<SCRIPT RUNON=SERVER><!-- print 1; --></SCRIPT>", {}, "perl @1:1"},
      {"<script runon=server language=perl>x</script>", {}, "perl @1:1"},
      {"<SCRIPT LANGUAGE=JavaScript>x</SCRIPT><SCRIPT RUNON=CLIENT>y</SCRIPT></SCRIPT>", {}},
      {"a\n<SCRIPT RUNON=SERVER><!-- print 1; -->",
       {"2:1 error: this server script region is never closed by a /SCRIPT tag: everything after "
        "it to the end of the file is script"},
       "perl @2:1"},
      {"<SCRIPT RUNON=SERVER LANGUAGE=VBScript><!-- x --></SCRIPT>",
       {"1:1 error: this server script region is in the language \"VBScript\", which runs "
        "nothing: the region vanishes from the page without running; only PERL regions run"}},
      {"<SCRIPT RUNON=SERVER LANGUAGE=VBScript>\n<!---->\n</SCRIPT>", {}},
      {"<SCRIPT RUNON=SERVER LANGUAGE>x</SCRIPT>",
       {"1:1 error: this server script region is in the language \" \", which runs nothing"}},
      {"<SCRIPT RUNON=SERVER>a<SCRIPT RUNON=SERVER LANGUAGE=TCL>b</SCRIPT>",
       {"1:23 warning: a second SCRIPT RUNON=SERVER tag inside the region opened at line 1, "
        "column 1: it is dropped, and its language governs the rest of the region",
        "1:23 error: this server script region is in the language \"TCL\""},
       "perl @1:1"},
      {"<SCRIPT RUNON=SERVER LANGUAGE=TCL>a</SCRIPT><SCRIPT RUNON=SERVER LANGUAGE=TCL>b</SCRIPT>",
       {"1:1 error: this server script region is in the language \"TCL\"",
        "1:45 error: this server script region is in the language \"TCL\""}},
      {"<SCRIPT RUNON=SERVER>a<SPECIAL TYPE=SHOW>b</SCRIPT>",
       {"1:1 warning: this PERL region is not wrapped", "1:23 error: unknown TYPE \"SHOW\""},
       "perl @1:1"},
  });
}

TEST(TemplateCheck, DoubleQuoteThatKeepsACommentOpen) {
  // The quote gets a finding of its own, placed at the quote, right after the one for its comment;
  // a region left open as a result comes last, although its tag stands first. In the 5" case with
  // a later tag, the stretch ends at the first quote of class="x", and the second quote opens a
  // new one that reaches the end. An escaped quote does not end a stretch, and the quote directly
  // after a dash in the last case opens none.
  expectCases({
      {"<p>a</p>\n<!-- a 5\" screen -->\n<p>b</p>",
       {"2:1 error: this comment is never closed by \"-->\": from here to the end of the file is "
        "plain text, and no directive in it is carried out (the double quote at line 2, column 9 "
        "opens a quoted stretch that hides the \"-->\" that would close it)",
        "2:9 error: this double quote opens a quoted stretch inside a comment; \"-->\" is not seen "
        "until the next unescaped double quote, and none follows: the comment runs to the end of "
        "the file; pair it with a second double quote, or write it another way"}},
      // The code of a region: the region never closes either.
      {"<SCRIPT RUNON=SERVER LANGUAGE=PERL><!--\n$t =~ s/\"/&quot;/g; print $t;\n--></SCRIPT>\n"
       "<p>after</p>",
       {"1:36 error: this comment is never closed by \"-->\": from here to the end of the file is "
        "plain text, and no directive in it is carried out (the double quote at line 2, column 9 "
        "opens",
        "2:9 error: this double quote opens a quoted stretch inside a comment; \"-->\" is not seen "
        "until the next unescaped double quote, and none follows: the comment runs to the end of "
        "the file, and so does the server script region whose code it holds; pair it with a "
        "second double quote, or write it another way (\\x22 in Perl)",
        "1:1 error: this server script region is never closed by a /SCRIPT tag: everything after "
        "it to the end of the file is script (its comment never closes: the double quote at line "
        "2, column 9 opens a quoted stretch that hides its \"-->\")"},
       "perl @1:1"},
      // The stretch ends at a later quote, and the quotes after it pair up the other way.
      {"<!-- 5\" -->\n<p class=\"x\">",
       {"1:1 error: this comment is never closed",
        "1:7 error: this double quote opens a quoted stretch inside a comment; \"-->\" is not seen "
        "until the next unescaped double quote (at line 2, column 10), and the comment never "
        "closes after it;"}},
      // Held open by a quote but closed further on: the warning names the quote.
      {"<!-- \"-->\" -->",
       {"1:1 warning: this comment does not end at the \"-->\" at line 1, column 7 (the double "
        "quote at line 1, column 6 opens a quoted stretch that hides it): it runs on to line 1, "
        "column 14"}},
      // Quotes that pair up, escaped ones, and a comment open for want of "-->" alone.
      {"<!-- say \"hi\" -->\n<!-- \"a\\\"b\" -->", {}},
      {"<!-- \"a\" and b",
       {"1:1 error: this comment is never closed by \"-->\": from here to the "
        "end of the file is plain text, and no directive in it is carried "
        "out"}},
      {"<!-- a -\"-> -->", {}},
  });
}

TEST(TemplateCheck, PerlRegionOutsideAComment) {
  // The warning stands at the region's tag and names the place of the "<" in its text. In the "$a
  // < $b" case that "<" opens a tag whose first ">" is the one ending "</SCRIPT>", so the region
  // also stays open. The TCL region holds a "<" too but gets just the language error, since this
  // check is for PERL.
  expectCases({
      {"<SCRIPT RUNON=SERVER LANGUAGE=PERL>print \"<p>hi</p>\";</SCRIPT>",
       {"1:1 warning: this PERL region is not wrapped in \"<!--\" and \"-->\", and its text holds "
        "a \"<\" at line 1, column 43: the program reads what follows it as markup (a tag stays in "
        "the page, a directive is carried out), and perl gets the pieces around it as separate "
        "scripts; wrap the script in \"<!--\" and \"-->\""},
       "perl @1:1"},
      // The tag that the "<" opens swallows the closing tag.
      {"<SCRIPT RUNON=SERVER>\nif ($a < $b) { print 1 }</SCRIPT>",
       {"1:1 warning: this PERL region is not wrapped in \"<!--\" and \"-->\", and its text holds "
        "a \"<\" at line 2, column 8:",
        "1:1 error: this server script region is never closed by a /SCRIPT tag"},
       "perl @1:1"},
      // A ">" alone leaves the text whole.
      {"<SCRIPT RUNON=SERVER>print $h->{a} if $x > 1;</SCRIPT>", {}, "perl @1:1"},
      {"<SCRIPT RUNON=SERVER><!-- print \"<p>\"; --></SCRIPT>", {}, "perl @1:1"},
      {"<SCRIPT RUNON=SERVER LANGUAGE=TCL>puts <b></SCRIPT>",
       {"1:1 error: this server script region is in the language \"TCL\""}},
  });
}

TEST(TemplateCheck, UnquotedValueFollowedByMoreWords) {
  // The position is that of the attribute, not of the tag: VALUE starts at column 33 in the first
  // case. The stray words end at the next word with a "=", so in "value=a b name=x" just "b" is
  // reported and name still counts. The facts keep the cut value, "my". In the last case the later
  // TYPE=x neither draws a warning nor replaces the first TYPE.
  expectCases({
      {"<SPECIAL TYPE=ADD NAME=GREETING VALUE=hello world>",
       {"1:33 warning: the unquoted value \"hello\" of VALUE ends at the blank before \"world\", "
        "which the program reads as attributes of their own: VALUE is \"hello\"; quote a value "
        "that holds blanks: VALUE=\"hello world\""},
       "add GREETING"},
      {"<SPECIAL TYPE=INCLUDE NAME=my big page.html>",
       {"1:23 warning: the unquoted value \"my\" of NAME ends at the blank before \"big "
        "page.html\", which the program reads as attributes of their own: NAME is \"my\"; quote a "
        "value that holds blanks: NAME=\"my big page.html\""},
       "include my@1:1"},
      {"<special type=add value=a b name=x>",
       {"1:19 warning: the unquoted value \"a\" of VALUE ends at the blank before \"b\""},
       "add X"},
      {"<SPECIAL TYPE=ADD NAME=A VALUE=\"hello world\"><SPECIAL TYPE=ADD NAME=B VALUE=1 TYPE=x>"
       "<SPECIAL TYPE=DISPLAY NAME=C>",
       {},
       "display C@1:86, add A, add B"},
  });
}

TEST(TemplateCheck, DisplaysInStyleSheetsAndScripts) {
  // Directives in a style sheet or browser script are still found, and the element is recorded in
  // lower case however its tag is written. The mark ends with the closing tag: D and P, which
  // follow one, carry no suffix.
  expectCases({
      {"<style>a { color: <SPECIAL TYPE=DISPLAY NAME=C>; }</style><SPECIAL TYPE=DISPLAY NAME=D>",
       {},
       "display C@1:19 in style, display D@1:59"},
      {"<STYLE media=print>\n<SPECIAL TYPE=DISPLAY NAME=C>\n</Style>",
       {},
       "display C@2:1 in style"},
      {"<script>var q = '<SPECIAL TYPE=DISPLAY NAME=Q>';</script><p><SPECIAL TYPE=DISPLAY NAME=P>",
       {},
       "display Q@1:18 in script, display P@1:61"},
      // A server region is no script of the browser's.
      {"<SCRIPT RUNON=SERVER><!-- 1 --></SCRIPT><SPECIAL TYPE=DISPLAY NAME=C>",
       {},
       "display C@1:41, perl @1:1"},
  });
}

TEST(TemplateCheck, RegionWithoutLanguageTakesTheDefaultLanguage) {
  // The second argument applies just to the tag that names no LANGUAGE. The other case names Perl
  // itself, in mixed case, and still counts as a PERL region.
  expectCases(
      {
          {"<SCRIPT RUNON=SERVER>x</SCRIPT>",
           {"1:1 error: this server script region is in the language \"VBSCRIPT\", which runs "
            "nothing: the region vanishes from the page without running; only PERL regions run "
            "(the "
            "tag names no LANGUAGE, so the DEFAULTSCRIPT setting decides)"}},
          {"<SCRIPT RUNON=SERVER LANGUAGE=Perl>x</SCRIPT>", {}, "perl @1:1"},
      },
      "VBSCRIPT");
}

TEST(TemplateCheck, DocumentsWithZeroBytesAndLongLines) {
  // The explicit length keeps the zero byte: built from the literal alone, the string would stop
  // after "NAME=a". The 31 bytes run from "<" to ">", with the zero as the 29th.
  std::string document = std::string("<SPECIAL TYPE=DISPLAY NAME=a\0b>", 31) + "\n";
  document += std::string(100000, 'x') + "<SPECIAL TYPE=SHOW NAME=x>";
  std::vector<Finding> findings;
  const TemplateFacts facts = checkTemplateDocument(document, "page.html", findings);
  // ASSERT stops the test here when the count is wrong, since the next lines index into the list.
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].line, 2);
  EXPECT_EQ(findings[0].column, 100001);
  ASSERT_EQ(facts.displays.size(), 1u);
  // The name ends before the zero byte, yet the tag is still read to its ">" and the document
  // after it is still checked.
  EXPECT_EQ(facts.displays[0].name, "a");
}
