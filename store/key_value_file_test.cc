// Tests for the key/value scanner, the file reader and its two users.
#include "store/key_value_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "store/variable_store.h"
#include "tests/support/temp_dir.h"

namespace {

// The entries handed on, as "key=value" joined by "|".
std::string entriesOfContent(std::string_view content) {
  // An entry adds at least its "=", so out is empty only before the first entry and the "|" stands
  // only between entries.
  std::string out;
  readKeyValueContent(content, [&](std::string_view key, std::string_view value) {
    if (!out.empty()) out += "|";
    out.append(key).append("=").append(value);
    return HandlerAnswer::GoOn;
  });
  return out;
}

// Gives the same text form as entriesOfContent. A file that cannot be read and a file without
// entries both come out as "", so this helper cannot tell them apart.
std::string entriesOfFile(const std::string& fileName) {
  std::string out;
  readKeyValueFile(fileName, [&](std::string_view key, std::string_view value) {
    if (!out.empty()) out += "|";
    out.append(key).append("=").append(value);
    return HandlerAnswer::GoOn;
  });
  return out;
}

// The switch has no default, so a compiler that checks enum switches can point out an ending added
// later. Until it is listed here it prints as "?", which no expected text contains.
const char* endingName(KeyValueEnding ending) {
  switch (ending) {
    case KeyValueEnding::LineEndAfterKey:
      return "LineEndAfterKey";
    case KeyValueEnding::ValueClosed:
      return "ValueClosed";
    case KeyValueEnding::LineEndInQuotedValue:
      return "LineEndInQuotedValue";
    case KeyValueEnding::ContentEndInKey:
      return "ContentEndInKey";
    case KeyValueEnding::ContentEndInValue:
      return "ContentEndInValue";
    case KeyValueEnding::LineEndInQuotedKey:
      return "LineEndInQuotedKey";
    case KeyValueEnding::ContentEndAfterKey:
      return "ContentEndAfterKey";
    case KeyValueEnding::ContentEndInKeyEscape:
      return "ContentEndInKeyEscape";
    case KeyValueEnding::ContentEndInValueEscape:
      return "ContentEndInValueEscape";
  }
  return "?";
}

const char* useName(KeyValueUse use) {
  switch (use) {
    case KeyValueUse::Handed:
      return "Handed";
    case KeyValueUse::NotEmitted:
      return "NotEmitted";
    case KeyValueUse::EmptyKey:
      return "EmptyKey";
    case KeyValueUse::EmptyValue:
      return "EmptyValue";
    case KeyValueUse::ZeroKey:
      return "ZeroKey";
    case KeyValueUse::ZeroValue:
      return "ZeroValue";
  }
  return "?";
}

// Every raw entry as "Ending first-end key f-l [value f-l] Use", joined by ", ".
std::string rawEntriesOf(std::string_view content) {
  // Goes through the raw scan because that also hands on the entries readKeyValueContent drops;
  // keyValueUse then tells why each was dropped.
  std::string out;
  scanKeyValueContent(content, [&](const KeyValueRawEntry& entry) {
    if (!out.empty()) out += ", ";
    // Ranges name the first and the last byte, both included, so an empty text ends one before it
    // starts: the value of k "" is 3-2. endIndex is the byte that ended the entry, or the
    // content's length when the content ran out.
    out += std::string(endingName(entry.ending)) + " " + std::to_string(entry.entryFirst) + "-" +
           std::to_string(entry.endIndex) + " key " + std::to_string(entry.keyFirst) + "-" +
           std::to_string(entry.keyLast);
    // For these two endings the range is printed whatever hasValue says, to show how far the
    // scanner had read. After k "vw and a line feed it is 3-4, although the value handed on for
    // such an entry is a single space.
    if (entry.hasValue || entry.ending == KeyValueEnding::LineEndInQuotedValue ||
        entry.ending == KeyValueEnding::ContentEndInValueEscape) {
      out += " value " + std::to_string(entry.valueFirst) + "-" + std::to_string(entry.valueLast);
    }
    out += std::string(" ") + useName(keyValueUse(content, entry));
    return HandlerAnswer::GoOn;
  });
  return out;
}

// Both are std::string with a length of their own, because a plain literal would be cut at its
// first zero byte.
struct Case {
  std::string input;
  std::string expected;
};

TEST(KeyValueFile, ScannerEdgeCases) {
  // A key without a value gets a single space when a line feed ends it, or when the content ends
  // right in it: "a" gives "a= ". Blanks or a closing quote before the end of the content leave it
  // dropped, as with "a  \t". A "#" starts a comment only where a key could start, so "k # x"
  // yields the value "#" and then the key "x". An "=" is an ordinary byte: "KEY=value" is one key,
  // and the last "=" in its expected text comes from entriesOfContent. Backslashes stay in the
  // text.
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r \n", ""},
      {"# x\n   # y\n#z", ""},
      {"a b", "a=b"},
      {"a b\n", "a=b"},
      {"a", "a= "},
      {"a\n", "a= "},
      {"a  \t\n", "a= "},
      {"a  \t", ""},
      {"\"a\"\n", "a= "},
      {"\"a\"", ""},
      {"\"a\"  ", ""},
      {"a b c d", "a=b|c=d"},
      {"a b c", "a=b|c= "},
      {"\"a b\" \"c d\"", "a b=c d"},
      {"\"a\"b", "a=b"},
      {"\"a\"\"b\"", "a=b"},
      {"k \"v\"w", "k=v|w= "},
      {"\"a\\\"b\\\"\" c", "a\\\"b\\\"=c"},
      {"k \"x\\\\\"", "k=x\\\\"},
      {"k \"a\\\nb\" c", "k=a\\\nb|c= "},
      {"\"a\\\nb\" v", "a\\\nb=v"},
      {"\"ab\nc d", "c=d"},
      {"\"ab", "ab= "},
      {"\"ab\\", ""},
      {"k \"v\nc d", "k= |c=d"},
      {"k \"v", "k=v"},
      {"k \"", ""},
      {"k \"v\\", ""},
      {"k \"\"", ""},
      {"k \"\"\nm n", "m=n"},
      {"\"\" v\nm n", "m=n"},
      {"\"\"\n", ""},
      {"k#x v", "k#x=v"},
      {"k v#x", "k=v#x"},
      {"k \"v\" # x", "k=v"},
      {"k # x", "k=#|x= "},
      {"\"k\"#x", "k=#x"},
      {"a b #c\nd e", "a=b|d=e"},
      {"KEY=value", "KEY=value= "},
      {"k b\\c", "k=b\\c"},
      {"k b\\ c", "k=b\\|c= "},
      {"a\"b c\"d", "a\"b=c\"d"},
      {"k\rv", "k=v"},
      {"k\r\nv w", "k= |v=w"},
      {"a\vb\fc d", "a=b|c=d"},
      {"\xc3\xa9 \xa0x\x85\xff", "\xc3\xa9=\xa0x\x85\xff"},
      {"\x1a\x01 \x7f", "\x1a\x01=\x7f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(entriesOfContent(c.input), c.expected);
  }
}

TEST(KeyValueFile, TextsEndAtZeroByte) {
  // The explicit lengths keep the zero bytes in the input. A zero byte cuts the text but does not
  // end it for the scanner: in "k\0x v" the key runs to the blank, so "x" does not become the
  // value.
  const Case cases[] = {
      {std::string("k\0x v", 5), "k=v"},
      {std::string("k v\0w\nm n", 9), "k=v|m=n"},
      {std::string("\"a\0b\" \"c\0d\"", 11), "a=c"},
      // A key or value that a zero byte makes empty is ignored like an empty one.
      {std::string("\0k v\nm n", 8), "m=n"},
      {std::string("k \0v\nm n", 8), "m=n"},
      {std::string("k \"\0\"", 5), ""},
      {std::string("\0", 1), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(entriesOfContent(c.input), c.expected);
  }
}

TEST(KeyValueFile, RawEntriesTellDroppedEntriesApart) {
  // An empty key is reported ahead of an empty value, as the case with two empty pairs of quotes
  // shows. A text that starts with a zero byte has a range of real length, such as 0-0, and so
  // gets ZeroKey or ZeroValue instead of EmptyKey or EmptyValue.
  const Case cases[] = {
      {"a b\n", "ValueClosed 0-3 key 0-0 value 2-2 Handed"},
      {"a\n", "LineEndAfterKey 0-1 key 0-0 Handed"},
      {"\"ab\nc", "LineEndInQuotedKey 0-3 key 1-2 NotEmitted, ContentEndInKey 4-5 key 4-4 Handed"},
      {"k \"vw\nx",
       "LineEndInQuotedValue 0-5 key 0-0 value 3-4 Handed, "
       "ContentEndInKey 6-7 key 6-6 Handed"},
      {"k \"\"\n", "ValueClosed 0-3 key 0-0 value 3-2 EmptyValue"},
      {"\"\" v", "ContentEndInValue 0-4 key 1-0 value 3-3 EmptyKey"},
      {"\"\" \"\"", "ValueClosed 0-4 key 1-0 value 4-3 EmptyKey"},
      {"  k  ", "ContentEndAfterKey 2-5 key 2-2 NotEmitted"},
      {"\"a\\", "ContentEndInKeyEscape 0-3 key 1-2 NotEmitted"},
      {"k \"v\\", "ContentEndInValueEscape 0-5 key 0-0 value 3-4 NotEmitted"},
      {"k \"", "ContentEndInValue 0-3 key 0-0 value 3-2 EmptyValue"},
      {"\"", "ContentEndInKey 0-1 key 1-0 EmptyKey"},
      {std::string("\0 v", 3), "ContentEndInValue 0-3 key 0-0 value 2-2 ZeroKey"},
      {std::string("k \0", 3), "ContentEndInValue 0-3 key 0-0 value 2-2 ZeroValue"},
      {"# c\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(rawEntriesOf(c.input), c.expected);
  }
}

TEST(KeyValueFile, StopEndsTheScanAtOnce) {
  std::string seen;
  // The entry that is answered with Stop has already been seen, so "b" is in the result while "c"
  // and the unfinished "d" are not.
  readKeyValueContent("a 1\nb 2\nc 3\nd", [&](std::string_view key, std::string_view) {
    seen.append(key);
    return key == "b" ? HandlerAnswer::Stop : HandlerAnswer::GoOn;
  });
  EXPECT_EQ(seen, "ab");

  // Stopping at the last emission inside the content skips the end-of-content emission.
  seen.clear();
  readKeyValueContent("a 1\nb", [&](std::string_view key, std::string_view) {
    seen.append(key);
    return HandlerAnswer::Stop;
  });
  EXPECT_EQ(seen, "a");

  std::int32_t calls = 0;
  // The unclosed key "x" is never handed to a reader of keys and values, but the raw handler does
  // get it and may stop there. Without the Stop, "y" would make a second call.
  scanKeyValueContent("\"x\ny\n", [&](const KeyValueRawEntry&) {
    ++calls;
    return HandlerAnswer::Stop;
  });
  EXPECT_EQ(calls, 1);
}

TEST(KeyValueFile, TextModeReduction) {
  // Only a CR directly before an LF goes, and the first 0x1A cuts off itself and all that follows.
  // In "\r\r\n\r" the first CR stands before a CR and stays, the second goes with its LF, and the
  // last has no LF after it. The literal with "b" is split because a hex escape takes in every hex
  // digit that follows.
  const Case cases[] = {
      {"a\r\nb", "a\nb"},
      {"a\rb", "a\rb"},
      {"\r\r\n\r", "\r\n\r"},
      {"\r\n\r\n", "\n\n"},
      {"ab\x1a\ncd", "ab"},
      {"\x1a", ""},
      {"a\x1a"
       "b\x1a"
       "c",
       "a"},
      {"\x1a\x1a", ""},
      {"a\r\x1a\n", "a\r"},
      {std::string("a\0\r\nb", 5), std::string("a\0\nb", 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    std::string bytes = c.input;
    reduceTextMode(bytes);
    EXPECT_EQ(bytes, c.expected);
  }
}

// Runs in a temporary directory of its own; the environment is put back afterwards.
class KeyValueFileTest : public TempDirTest {};

TEST_F(KeyValueFileTest, FilesThatYieldNothing) {
  EXPECT_EQ(entriesOfFile("missing.cfg"), "");
  // A directory is a case apart from a missing file: opening it for reading can succeed, and only
  // the read then fails.
  ASSERT_EQ(mkdir("folder", 0755), 0);
  EXPECT_EQ(entriesOfFile("folder"), "");
  writeFile("empty.cfg", "");
  EXPECT_EQ(entriesOfFile("empty.cfg"), "");
  writeFile("comments.cfg", "# only\n  \t# comments\r\n\n");
  EXPECT_EQ(entriesOfFile("comments.cfg"), "");
  EXPECT_EQ(entriesOfFile(""), "");
}

TEST_F(KeyValueFileTest, UnreadableFileYieldsNothing) {
  // Run as nobody when the tests run as root, who could read the file anyway; the readable twin
  // shows that the reading process reaches the directory.
  ASSERT_EQ(chmod(".", 0755), 0);
  writeFile("open.cfg", "a b\n");
  writeFile("locked.cfg", "a b\n");
  // Mode 0 takes the read permission from the owner too, so the file is also locked when the tests
  // do not run as root.
  ASSERT_EQ(chmod("locked.cfg", 0), 0);
  EXPECT_EQ(asUnprivilegedUser([] { return entriesOfFile("open.cfg"); }), "a=b");
  EXPECT_EQ(asUnprivilegedUser([] { return entriesOfFile("locked.cfg"); }), "");
}

TEST_F(KeyValueFileTest, FileBytesAreReducedLikeTextMode) {
  // A lone CR is a blank between texts but stays as it is inside quotes. A 0x1A ends the file even
  // within quotes or a line, so a value it cuts short counts as ended by the end of the content.
  const Case cases[] = {
      {"a 1\r\nb 2\r\n", "a=1|b=2"},
      {"k v\r\n", "k=v"},
      // The CR LF is one LF before the scan: the backslash escapes the LF, not the CR.
      {"k \"a\\\r\nb\"", "k=a\\\nb"},
      {"k \"a\rb\"", "k=a\rb"},
      {"k\rv\rw", "k=v|w= "},
      {"a 1\n\x1a b 2", "a=1"},
      {"a 1\x1a\n2", "a=1"},
      {"\x1a a 1", ""},
      {"a 1\x1a b 2\x1a c 3", "a=1"},
      {"a 1\nb 2\n\x1a\x1a\nc 3", "a=1|b=2"},
      {std::string("a 1\0\nb 2", 9), "a=1|b=2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    writeFile("test.cfg", c.input);
    EXPECT_EQ(entriesOfFile("test.cfg"), c.expected);
  }
}

TEST_F(KeyValueFileTest, LargeFileIsReadWhole) {
  std::string bytes;
  for (int i = 0; i < 20000; ++i) bytes.append("key").append(std::to_string(i)).append(" v\r\n");
  // The last entry has no line end and brings the file to 328895 bytes, so a reader that stops
  // after a first buffer loses it or shortens its value.
  bytes += "last " + std::string(100000, 'x');
  writeFile("big.cfg", bytes);
  std::int32_t count = 0;
  std::size_t lastValueLength = 0;
  readKeyValueFile("big.cfg", [&](std::string_view key, std::string_view value) {
    ++count;
    if (key == "last") lastValueLength = value.size();
    return HandlerAnswer::GoOn;
  });
  EXPECT_EQ(count, 20001);
  EXPECT_EQ(lastValueLength, 100000u);
}

TEST_F(KeyValueFileTest, ConfigurationLaterEntryWins) {
  // The two spellings of QM_TEST_A are one variable to the store, so the later value replaces the
  // earlier. QM_TEST_C=x is a key whose value is a space; setVariable joins them to "QM_TEST_C=x=
  // " and splits at the first "=", which leaves the value "x= ".
  writeFile("quillmere.cfg",
            "QM_TEST_A first\nqm_test_a second\nQM_TEST_B\nQM_TEST_C=x\n\"QM TEST D\" \"a b\"\n"
            "QM_TEST_E \"\"\n");
  // Must be set before the file is applied: setVariable with an empty value would remove the
  // variable, so finding it afterwards with its old origin shows that the entry never reached the
  // store.
  setVariable("QM_TEST_E", "kept");
  applyConfigurationFile("quillmere.cfg");
  ASSERT_NE(getVariable("QM_TEST_A"), nullptr);
  EXPECT_STREQ(getVariable("QM_TEST_A"), "second");
  EXPECT_EQ(variableOrigin("QM_TEST_A"), VariableOrigin::Site);
  ASSERT_NE(getVariable("QM_TEST_B"), nullptr);
  EXPECT_STREQ(getVariable("QM_TEST_B"), " ");
  ASSERT_NE(getVariable("QM_TEST_C"), nullptr);
  EXPECT_STREQ(getVariable("QM_TEST_C"), "x= ");
  ASSERT_NE(getVariable("QM TEST D"), nullptr);
  EXPECT_STREQ(getVariable("QM TEST D"), "a b");
  // An entry with an empty value is ignored, so it removes nothing.
  ASSERT_NE(getVariable("QM_TEST_E"), nullptr);
  EXPECT_STREQ(getVariable("QM_TEST_E"), "kept");
  EXPECT_EQ(variableOrigin("QM_TEST_E"), VariableOrigin::Outside);
}

TEST_F(KeyValueFileTest, MissingConfigurationAssignsNothing) {
  setVariable("QM_TEST_KEEP", "inherited");
  // Whole entries are compared in order, so an added, removed, changed or moved variable would
  // show.
  const std::vector<std::string> before = environmentEntries();
  applyConfigurationFile("quillmere.cfg");
  EXPECT_EQ(environmentEntries(), before);
}

TEST_F(KeyValueFileTest, AliasLookUp) {
  struct AliasCase {
    std::string file;
    std::string name;
    std::string expected;  // the template path, "(none)" when there is no match
  };
  // Unlike in the configuration file, the first match wins and letter case counts: "A x" does not
  // answer for "a". An entry with an empty value is passed over, so a later one can still match.
  // Names must match whole, so neither "homepage" nor "hom" is taken for "home".
  const AliasCase cases[] = {
      {"home a.html\nhome b.html\n", "home", "a.html"},
      {"A x\na y\n", "a", "y"},
      {"A x\n", "a", "(none)"},
      {"a \"\"\na y\n", "a", "y"},
      {"a\n", "a", " "},
      {"a", "a", " "},
      {"\"my page\" \"dir/my page.html\"", "my page", "dir/my page.html"},
      {"homepage x\nhom y\nhome z", "home", "z"},
      {"home x", "", "(none)"},
      {std::string("home\0x a\n", 9), "home", "a"},
      {"other x\r\nhome sub/t.html\r\n", "home", "sub/t.html"},
      {"# home x\n", "home", "(none)"},
      {"", "home", "(none)"},
  };
  for (const AliasCase& c : cases) {
    SCOPED_TRACE(c.file + " / " + c.name);
    writeFile("aliases.usr", c.file);
    const std::optional<std::string> path = lookUpAlias("aliases.usr", c.name);
    EXPECT_EQ(path ? *path : "(none)", c.expected);
  }
}

TEST_F(KeyValueFileTest, AliasFileMissingOrDirectory) {
  EXPECT_FALSE(lookUpAlias("nowhere.usr", "home"));
  ASSERT_EQ(mkdir("aliases", 0755), 0);
  EXPECT_FALSE(lookUpAlias("aliases", "home"));
}

TEST_F(KeyValueFileTest, AliasValueIsTakenWholeAtAnyLength) {
  const std::string name(5000, 'n');
  const std::string value(70000, 'v');
  writeFile("quillmere.usr", name + " " + value + "\n");
  // An empty optional equals no string, so a failed look-up fails here just as a shortened value
  // does.
  EXPECT_EQ(lookUpAlias("quillmere.usr", name), value);
}

}  // namespace
