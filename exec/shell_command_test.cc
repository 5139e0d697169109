// Tests for the shell's word splitting and command search as the direct start reproduces them.
// What the started program sees, against the shell itself, is script_runner_test.cc's.
#include "exec/shell_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The words as "[w1][w2]", or "shell" when the command needs the shell.
std::string describeWords(std::string_view command) {
  // An engaged but empty list would be described as an empty text, which no row expects, so a
  // command of blanks alone has to come back as no value at all.
  const std::optional<std::vector<std::string>> words = plainCommandWords(command);
  if (!words) return "shell";
  std::string described;
  // The brackets keep the word boundaries visible: "[a][b]" and "[a b]" differ, where joined words
  // would hide a wrong split.
  for (const std::string& word : *words) described += "[" + word + "]";
  return described;
}

}  // namespace

// Bytes from 0x80 up count as ordinary, and the reserved words are matched whole and by case,
// which is why "Echo" and "printf2" still start directly.
TEST(ShellCommand, OnlyWordsOfOrdinaryBytesAreStartedWithoutTheShell) {
  struct Case {
    // Owning a length matters for the row with a zero byte: built from the literal alone, its
    // command would end at the zero and pass as plain "perl".
    std::string command;
    std::string expected;
  };
  const Case cases[] = {
      {"perl", "[perl]"},
      {"  /usr/bin/perl\t-T  -w ", "[/usr/bin/perl][-T][-w]"},
      {"perl -Mstrict,warnings x+y@z:1 ^a ./b.pl",
       "[perl][-Mstrict,warnings][x+y@z:1][^a][./b.pl]"},
      {"caf\xc3\xa9 \x81\x88", "[caf\xc3\xa9][\x81\x88]"},
      {"", "shell"},
      {" \t ", "shell"},
      // Each special byte, inside a word as well as alone.
      {"perl $HOME", "shell"},
      {"perl a&", "shell"},
      {"perl *.pl", "shell"},
      {"perl (x)", "shell"},
      {"perl {x}", "shell"},
      {"perl [x]", "shell"},
      {"perl 'x'", "shell"},
      {"perl \"x\"", "shell"},
      {"perl; x", "shell"},
      {"perl a\\b", "shell"},
      {"perl | cat", "shell"},
      {"perl a?", "shell"},
      {"perl <x", "shell"},
      {"perl >x", "shell"},
      {"perl ~/x", "shell"},
      {"perl `x`", "shell"},
      {"perl a#b", "shell"},
      {"perl !", "shell"},
      {"A=1 perl", "shell"},
      {"perl %1", "shell"},
      {"perl\nexit", "shell"},
      {"perl\rx", "shell"},
      {std::string("perl\0x", 6), "shell"},
      {"perl \x7f", "shell"},
      {"perl\x0bx", "shell"},
      // Reserved words and builtins as the first word, and only there.
      {"if", "shell"},
      {"while x", "shell"},
      {"exec perl", "shell"},
      {"echo hi", "shell"},
      {"test x", "shell"},
      {". x", "shell"},
      {": x", "shell"},
      {"cd /", "shell"},
      {"command perl", "shell"},
      {"perl echo if", "[perl][echo][if]"},
      {"Echo hi", "[Echo][hi]"},
      {"printf2", "[printf2]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(describeWords(c.command), c.expected);
  }
}

// A word with a slash ignores the path. Otherwise each entry gives one candidate in order, and an
// empty entry gives the bare word: ":/bin:" has three entries, hence "perl /bin/perl perl". A
// trailing slash is kept, not merged.
TEST(ShellCommand, CandidatesFollowTheSearchPathAsTheShellReadsIt) {
  struct Case {
    std::string word;
    std::string path;
    std::string expected;  // candidates joined by " ", or "shell"
  };
  const Case cases[] = {
      {"perl", "/usr/bin:/bin", "/usr/bin/perl /bin/perl"},
      {"perl", "", "perl"},
      {"perl", ":/bin:", "perl /bin/perl perl"},
      {"perl", "/usr/bin/", "/usr/bin//perl"},
      {"perl", "relative/dir", "relative/dir/perl"},
      {"./perl", "/usr/bin", "./perl"},
      {"/opt/x/perl", "/usr/bin", "/opt/x/perl"},
      {"perl", "/usr/bin%builtin:/bin", "shell"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word + " along " + c.path);
    const std::optional<std::vector<std::string>> candidates = commandCandidates(c.word, c.path);
    // Cleared only when there is a list, so an empty list would show as an empty text and not pass
    // for "shell".
    std::string described = "shell";
    if (candidates) {
      described.clear();
      for (const std::string& candidate : *candidates) {
        described += (described.empty() ? "" : " ") + candidate;
      }
    }
    EXPECT_EQ(described, c.expected);
  }
}

TEST(ShellCommand, TheSearchPathIsTheLastPathEntryOrTheShellsDefault) {
  EXPECT_EQ(shellSearchPath({"A=1", "PATH=/a", "B=2", "PATH=/b"}), "/b");
  // An empty PATH is a value of its own and must not fall back to the default, which is for a
  // missing entry only.
  EXPECT_EQ(shellSearchPath({"PATH=", "A=1"}), "");
  // The name has to match whole and in upper case; neither "path" nor "PATHS" counts.
  EXPECT_EQ(shellSearchPath({"path=/a", "PATHS=/b", "A=1"}), kShellDefaultPath);
  EXPECT_EQ(shellSearchPath({}), kShellDefaultPath);
}
