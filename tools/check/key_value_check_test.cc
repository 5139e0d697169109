// Tests for the checks on the configuration file and the alias file.
#include "tools/check/key_value_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/tool_tests.h"

namespace {

// One row of the tables below. A test hands the content straight to a checker, compares the
// findings with the expected prefixes, then compares one joined string with what the checker
// yielded besides: assigned names for the configuration file, reachable entries for the alias
// file. Rows run independently of each other.
struct Case {
  // Content as it stands after reduction, so no row holds a 0x1A byte. A row with a zero byte
  // gives std::string an explicit length, because conversion from a plain literal would stop at
  // that byte: "K \0v\n" needs the 5.
  std::string content;
  // A prefix starts at line:column and may stop before the message does, so a row spells out only
  // the wording it is about.
  std::vector<std::string> expected;  // finding prefixes, in order
  // The alias test keeps its reachable entries here instead, each as
  // entryPoint=templatePath@line:column.
  std::string names = "";             // configuration: the names assigned, "|"-joined
};

}  // namespace

// An entry acts as the assignment key, "=", value, split at the first "=". So "A=b c" sets A to
// "b=c", and "GREETING=Hello", whose missing value counts as one space, sets GREETING to "Hello=
// ". Names come out upper-cased though messages keep the file's spelling, and an ignored entry
// adds no name.
TEST(KeyValueCheck, ConfigurationEntriesReadDifferentlyThanTheyLook) {
  // Words pair up as key and value, even along one line. In "TITLE=The Quillmere demo  # old" the
  // pairs are TITLE=The with Quillmere, demo with "#", and old with nothing, hence the names
  // TITLE, DEMO and OLD. A "#" after a complete entry does start a comment, as in "K v # a
  // comment".
  const Case cases[] = {
      {"SITE_NAME \"Quillmere demo\"\nSCRIPT_PERL perl\n", {}, "SITE_NAME|SCRIPT_PERL"},
      {"GREETING=Hello\n",
       {"1:1 error: the key \"GREETING=Hello\" holds \"=\": this entry sets \"GREETING\" to "
        "\"Hello= \"; to set \"GREETING\" to \"Hello\", write the name, a blank and the value"},
       "GREETING"},
      {"A=b c\n",
       {"1:1 error: the key \"A=b\" holds \"=\": this entry sets \"A\" to \"b=c\"; to set \"A\" to "
        "\"b c\", write the name, a blank and the value, in double quotes since it holds blanks"},
       "A"},
      // The rest of the line is the value meant, up to what would be a comment once it is quoted.
      {"TITLE=The Quillmere demo  # old\n",
       {"1:1 error: the key \"TITLE=The\" holds \"=\": this entry sets \"TITLE\" to "
        "\"The=Quillmere\"; to set \"TITLE\" to \"The Quillmere demo\", write the name, a blank "
        "and the value, in double quotes since it holds blanks",
        "1:21 warning: \"demo\" begins a second entry on this line",
        "1:27 warning: this \"#\" is the value of \"demo\", not a comment",
        "1:29 warning: \"old\" begins a second entry on this line"},
       "TITLE|DEMO|OLD"},
      {"G=\"Hello world\"\n",
       {"1:1 error: the key \"G=\\\"Hello\" holds \"=\": this entry sets \"G\" to "
        "\"\\\"Hello=world\\\"\"; to set \"G\" to \"Hello world\", write the name, a blank and the "
        "value, in double quotes since it holds blanks"},
       "G"},
      {"\"Q=a\" b\n",
       {"1:1 error: the key \"Q=a\" holds \"=\": this entry sets \"Q\" to \"a=b\""},
       "Q"},
      {"=x y\n", {"1:1 error: the key \"=x\" begins with \"=\": the entry sets no variable"}, ""},
      {"T \"abc\nU v\n",
       {"1:3 error: the quote that opens the value of \"T\" is not closed on its line: the text "
        "after it is dropped and \"T\" is set to one space"},
       "T|U"},
      {"\"abc\nU v\n",
       {"1:1 error: the quote that opens this key is not closed on its line: the entry is ignored"},
       "U"},
      {"K \"\"\n", {"1:3 error: empty value: the entry is ignored, so \"K\" is not set"}, ""},
      {"\"\" v\n", {"1:1 error: empty key: the entry is ignored"}, ""},
      {"K v", {}, "K"},
      {"K   ",
       {"1:1 error: the file ends after the key \"K\" and before a line end: the entry is ignored"},
       ""},
      {"\"K\"",
       {"1:1 error: the file ends after the key \"K\" and before a line end: the entry is ignored"},
       ""},
      {"K \"abc",
       {"1:3 error: the quote that opens the value of \"K\" is not closed before the end of the "
        "file: the value runs to the end"},
       "K"},
      {"\"abc",
       {"1:1 error: the quote that opens this key is not closed before the end of the file: it "
        "is read as the key \"abc\" without a value"},
       "ABC"},
      {"K \"a\\",
       {"1:3 error: the file ends after a backslash inside the quoted value of \"K\""},
       ""},
      {"\"a\\", {"1:1 error: the file ends after a backslash inside this quoted key"}, ""},
      {"TITLE The Quillmere demo\n",
       {"1:11 warning: \"Quillmere\" begins a second entry on this line: the bare value \"The\" "
        "of \"TITLE\" ended at the blank before it; quote a value that holds blanks"},
       "TITLE|QUILLMERE"},
      {"T \"a b\" U v\nW x\n", {}, "T|U|W"},
      {"K # note\n",
       {"1:3 warning: this \"#\" is the value of \"K\", not a comment",
        "1:5 warning: \"note\" begins a second entry on this line"},
       "K|NOTE"},
      {"COLOR #fff\nK v # a comment\n", {}, "COLOR|K"},
      {"A 1\na 2\n",
       {"2:1 warning: \"a\" is set again: this value replaces the one from line 1"},
       "A|A"},
      {"K \"a\\\nb\"\n",
       {"1:3 warning: the quoted value of \"K\" runs on into the next line"},
       "K"},
      {std::string("K \0v\n", 5), {"1:3 error: the value of \"K\" begins with a zero byte"}, ""},
      {std::string("\0K v\n", 5), {"1:1 error: the key begins with a zero byte"}, ""},
      {std::string("K v\0w\n", 6),
       {"1:3 warning: a zero byte cuts the value of \"K\" short: it reads as \"v\""},
       "K"},
      {"\"a\"b\n", {}, "A"},
      {"\"a\"\"b\n", {"1:4 error: the quote that opens the value of \"a\" is not closed"}, "A"},
      {"# only a comment\n   # and another\n\n", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    // Both vectors are new for each row because the checker appends to them; shared ones would
    // carry earlier results along.
    std::vector<Finding> findings;
    std::vector<std::string> names;
    checkConfigurationContent(c.content, "quillmere.cfg", findings, names);
    expectFindings(findings, c.expected);
    // Comparing one joined string checks order and repeats too: a name set twice must appear
    // twice, as in "A|A".
    EXPECT_EQ(joined(names, "|"), c.names);
    // The prefixes carry no file name, so it is checked separately here.
    for (const Finding& finding : findings) EXPECT_EQ(finding.file, "quillmere.cfg");
  }
}

// Entry points keep their case, so "A" and "a" are two entries. An entry without a template path
// still claims its name: after "home", "home x" is unreachable. One ignored for an empty quoted
// path claims nothing, so "e x" after it is reachable.
TEST(KeyValueCheck, AliasEntriesThatCanNeverMatch) {
  // The position is that of the path's first byte, past an opening quote: column 4 for the quoted
  // path of "g", column 3 for the bare one.
  const Case cases[] = {
      {"home pages/home.html\n", {}, "home=pages/home.html@1:6"},
      {"home a\nhome b\n",
       {"2:1 error: entry point \"home\" is listed again: the entry on line 1 matches first, so "
        "this one never does"},
       "home=a@1:6"},
      {"A x\na y\n", {}, "A=x@1:3|a=y@2:3"},
      {"a x b y\n", {}, "a=x@1:3|b=y@1:7"},
      {"a=b x\nc&d y\n",
       {"1:1 error: entry point \"a=b\" can never be requested: a request splits its parameters "
        "at \"&\" and \"=\"",
        "2:1 error: entry point \"c&d\" can never be requested"},
       ""},
      {"home\n", {"1:1 error: entry point \"home\" has no template path: it maps to \" \""}, ""},
      {"home\nhome x\n",
       {"1:1 error: entry point \"home\" has no template path",
        "2:1 error: entry point \"home\" is listed again: the entry on line 1 matches first"},
       ""},
      {"g pages/my page.html\n",
       {"1:12 error: entry point \"page.html\" has no template path: it maps to \" \"; the bare "
        "path \"pages/my\" ended at the blank before it, so quote a path that holds blanks"},
       "g=pages/my@1:3"},
      {"g \"pages/my page.html\"\n", {}, "g=pages/my page.html@1:4"},
      {"e \"\"\ne x\n",
       {"1:3 error: empty template path: the entry is ignored, so entry point \"e\" never "
        "matches here"},
       "e=x@2:3"},
      {"h \"pages/a\nh b\n",
       {"1:3 error: the quote that opens the value of \"h\" is not closed on its line: the text "
        "after it is dropped and the entry point has no template path",
        "2:1 error: entry point \"h\" is listed again"},
       ""},
      {"home pages/home.html", {}, "home=pages/home.html@1:6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    std::vector<Finding> findings;
    const std::vector<AliasEntry> entries = checkAliasContent(c.content, "quillmere.usr", findings);
    expectFindings(findings, c.expected);
    std::string reachable;
    for (const AliasEntry& entry : entries) {
      // The parentheses around the conditional matter: without them everything after "|" would
      // belong to its second branch, and the string would stay empty.
      reachable += (reachable.empty() ? "" : "|") + entry.entryPoint + "=" + entry.templatePath +
                   "@" + std::to_string(entry.position.line) + ":" +
                   std::to_string(entry.position.column);
    }
    EXPECT_EQ(reachable, c.names);
  }
}

// Only CR LF pairs shrink; a lone CR stays. A 0x1A byte with nothing after it is dropped without a
// finding.
TEST(KeyValueCheck, ContentIsReducedAsTheReaderReducesIt) {
  struct ReduceCase {
    // One literal is split after \x1A because the "e" that follows would otherwise be read as
    // another hex digit.
    std::string raw;
    std::string content;
    std::vector<std::string> expected;
  } cases[] = {
      {"a b\r\nc d\r\n", "a b\nc d\n", {}},
      {"a\rb\n", "a\rb\n", {}},
      {"a b\n\x1A", "a b\n", {}},
      {"a b\nc d\x1A"
       "e f\n",
       "a b\nc d",
       {"2:4 error: a Ctrl-Z byte (0x1A) ends the content here: the 4 bytes after it are never "
        "read"}},
      {"\r\n\r\n\x1Ax", "\n\n", {"3:1 error: a Ctrl-Z byte (0x1A) ends the content here: the 1 "}},
  };
  for (const ReduceCase& c : cases) {
    SCOPED_TRACE(c.raw);
    std::vector<Finding> findings;
    // This call also fills the findings, so it has to come before they are compared.
    EXPECT_EQ(readableKeyValueContent(c.raw, "quillmere.cfg", findings), c.content);
    expectFindings(findings, c.expected);
  }
}
