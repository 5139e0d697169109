// Tests for the rewriting of links to entry points in exported pages: which links are rewritten,
// which are left alone, and what they become.
#include "tools/export/entry_links.h"

#include <gtest/gtest.h>

#include <string>

// Pins down the two functions of entry_links.h: exportedLinkName on its own, and rewriteEntryLinks
// through a table of pages and a separate case for "home". Each table row goes through
// rewriteEntryLinks with the same set of entry points, and the link count and page that come back
// are compared with the row. The rows that expect a count of 0 matter as much as the others, since
// they show that the page comes back byte for byte. Names with a colon or a percent sign appear in
// both the name test and the table, which ties the escaping to the links built from it.
TEST(EntryLinks, FileNamesAreEscapedForALink) {
  EXPECT_EQ(exportedLinkName("hello"), "hello.html");
  EXPECT_EQ(exportedLinkName("v1.2_x-y~z"), "v1.2_x-y~z.html");
  EXPECT_EQ(exportedLinkName("a:b"), "a%3Ab.html");
  EXPECT_EQ(exportedLinkName("caf%C3%A9"), "caf%25C3%25A9.html");
  EXPECT_EQ(exportedLinkName("caf\xC3\xA9 #?\"<"), "caf%C3%A9%20%23%3F%22%3C.html");
}

TEST(EntryLinks, LinksToEntryPointsBecomeLinksToTheirFiles) {
  // "nowhere" and "HELLO" are deliberately absent, so the rows that link to them show that a name
  // must be in the set with exact case.
  const std::set<std::string> entryPoints = {"home", "hello", "a:b", "caf%C3%A9"};
  struct Case {
    // A std::string because one row holds a NUL byte. That row gives its length itself: 17 bytes
    // of tag, the NUL and 14 bytes of tag make 32; a plain literal would end at the NUL.
    std::string page;
    std::string expected;  // "N|page": the links rewritten and the page
  } cases[] = {
      {"<a href=\"?hello\">x</a>", "1|<a href=\"hello.html\">x</a>"},
      {"<a href='/?hello'>", "1|<a href='hello.html'>"},
      {"<A HREF=./?hello CLASS=x>", "1|<A HREF=hello.html CLASS=x>"},
      {"<a href = \"?hello\" >", "1|<a href = \"hello.html\" >"},
      {"<a href=\"./\">Home</a> <a href=\"/\">",
       "2|<a href=\"home.html\">Home</a> <a href=\"home.html\">"},
      {"<a href=\"/#top\"><a href=\"?hello#part\">",
       "2|<a href=\"home.html#top\"><a href=\"hello.html#part\">"},
      {"<link rel=next href=?hello><area href=\"?home\">",
       "2|<link rel=next href=hello.html><area href=\"home.html\">"},
      {"<a title=\"1 > 0\" href=\"?hello\">", "1|<a title=\"1 > 0\" href=\"hello.html\">"},
      {"<a href=\"?a:b\"><a href=\"?caf%C3%A9\">",
       "2|<a href=\"a%3Ab.html\"><a href=\"caf%25C3%25A9.html\">"},
      {"<!DOCTYPE html><p>1 < 2 <a href=?hello>", "1|<!DOCTYPE html><p>1 < 2 <a href=hello.html>"},
      {"<!--> <a href=\"?hello\">", "1|<!--> <a href=\"hello.html\">"},
      {"<script>s='<a href=\"?hello\">'</script ><a href=\"?hello\">",
       "1|<script>s='<a href=\"?hello\">'</script ><a href=\"hello.html\">"},
      {std::string("<a href=\"?hello\">\0<a href=?home>", 32),
       std::string("2|<a href=\"hello.html\">\0<a href=home.html>", 42)},
      // Left alone: other pages, parameters, form actions, other attributes and places that hold
      // no markup.
      {"<a href=\"?hello&amp;who=Ada\"><a href=\"?hello&who=Ada\">",
       "0|<a href=\"?hello&amp;who=Ada\"><a href=\"?hello&who=Ada\">"},
      {"<a href=\"?nowhere\"><a href=\"?HELLO\"><a href=\"?\"><a href=\"\"><a href=\"hello\">",
       "0|<a href=\"?nowhere\"><a href=\"?HELLO\"><a href=\"?\"><a href=\"\"><a href=\"hello\">"},
      {"<a href=\"//?hello\"><a href=\"../?hello\"><a href=?hello/>",
       "0|<a href=\"//?hello\"><a href=\"../?hello\"><a href=?hello/>"},
      {"<form action=\"?hello\"><form action=\"./\"><a data-href=\"?hello\">",
       "0|<form action=\"?hello\"><form action=\"./\"><a data-href=\"?hello\">"},
      {"<base href=\"/\"></a href=\"?hello\">", "0|<base href=\"/\"></a href=\"?hello\">"},
      {"<!-- <a href=\"?hello\"> --><a href=\"?hello\">",
       "1|<!-- <a href=\"?hello\"> --><a href=\"hello.html\">"},
      {"<STYLE>a[href=\"?hello\"]{}</Style><textarea><a href=?hello></textarea>",
       "0|<STYLE>a[href=\"?hello\"]{}</Style><textarea><a href=?hello></textarea>"},
      {"<title><a href=?hello></title><noscript><a href=?hello></noscript>",
       "0|<title><a href=?hello></title><noscript><a href=?hello></noscript>"},
      {"<plaintext><a href=?hello>", "0|<plaintext><a href=?hello>"},
      {"<script><a href=?hello>", "0|<script><a href=?hello>"},
      {"<!-- never closed <a href=?hello>", "0|<!-- never closed <a href=?hello>"},
      // A tag that never closes is no element, and so is what follows it.
      {"<a href=\"?hello\"", "0|<a href=\"?hello\""},
      {"<a href=\"?hello\" title=\"x><a href=?hello>",
       "0|<a href=\"?hello\" title=\"x><a href=?hello>"},
      {"", "0|"},
      {"<", "0|<"},
  };
  for (const Case& c : cases) {
    // A failed EXPECT_EQ does not end the loop, so the trace tells which row a failure belongs to.
    SCOPED_TRACE(c.page);
    const RewrittenPage rewritten = rewriteEntryLinks(c.page, entryPoints);
    // Count and page are joined so that one comparison covers both: a page with two changed links
    // must give "2|" and then its text.
    EXPECT_EQ(std::to_string(rewritten.rewritten) + "|" + rewritten.page, c.expected);
  }
}

TEST(EntryLinks, HomeIsRewrittenOnlyWhenItIsExported) {
  // Both spellings of the home link are tried against a set without "home"; "./" gets no special
  // treatment when its target is not exported.
  const RewrittenPage rewritten = rewriteEntryLinks("<a href=\"./\"><a href=\"?home\">", {"hello"});
  EXPECT_EQ(rewritten.page, "<a href=\"./\"><a href=\"?home\">");
  EXPECT_EQ(rewritten.rewritten, 0);
}
