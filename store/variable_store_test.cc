// Tests for the variable store over the process environment.
#include "store/variable_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <string>

#include "tests/support/process_state.h"

namespace {

// Folds a missing variable into "(none)" and puts any other value in brackets, so an empty value
// ("[]") or a blank one ("[ ]") can't be taken for a missing one. The result is a copy and
// outlives the next assignment.
std::string valueOf(const char* name) {
  const char* value = getVariable(name);
  return value == nullptr ? "(none)" : std::string("[") + value + "]";
}

// How many entries of the environment that a child would get are named `name`, any letter case.
int entriesNamed(const std::string& name) {
  int count = 0;
  for (const std::string& entry : environmentEntries()) {
    // An entry without "=" counts under its whole text, because find then yields npos and substr
    // takes everything.
    std::string entryName = entry.substr(0, entry.find('='));
    // Equal lengths let the loop below index both strings with one counter.
    if (entryName.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size(); ++i) {
      same = same && std::toupper(static_cast<unsigned char>(entryName[i])) ==
                         std::toupper(static_cast<unsigned char>(name[i]));
    }
    count += same ? 1 : 0;
  }
  return count;
}

// What a shell started now prints for `script`.
std::string childSays(const std::string& script) {
  // The single quotes keep the shell that popen starts from expanding the script, so its `$`
  // expressions are worked out by the inner shell. A script must therefore hold no single quote
  // itself.
  std::string command = "/bin/sh -c '" + script + "'";
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buffer[256];
  std::size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  // Waits for the child to end. Its exit status is dropped, so the tests judge by the output
  // alone.
  pclose(pipe);
  return out;
}

class VariableStore : public ProcessStateTest {};

}  // namespace

TEST_F(VariableStore, NamesIgnoreLetterCase) {
  setVariable("A", "x");
  EXPECT_EQ(valueOf("a"), "[x]");
  setVariable("a", "y");
  EXPECT_EQ(valueOf("A"), "[y]");
  EXPECT_EQ(entriesNamed("A"), 1);
  // setenv goes past the store, so this lookup passes only if the store sees entries it did not
  // make itself.
  setenv("usrfile", "u.usr", 1);
  EXPECT_EQ(valueOf("USRFILE"), "[u.usr]");
}

TEST_F(VariableStore, AssigningUnderAnotherCaseKeepsOneEntryForChildren) {
  // Copied into a string because the text getenv points to may not survive the assignment below.
  std::string path = getenv("PATH");
  setVariable("path", "/bin:/usr/bin");
  EXPECT_EQ(entriesNamed("PATH"), 1);
  EXPECT_STREQ(getenv("PATH"), "/bin:/usr/bin");  // the existing spelling stays
  // grep -c prints the number of matching lines and -i ignores case, so "1" means the child got
  // one spelling of PATH.
  EXPECT_EQ(childSays("env | grep -ic ^path="), "1\n");
  // Two inherited spellings of one name collapse into one on the next assignment.
  setenv("Dup", "1", 1);
  // setenv compares names exactly, so this adds a second entry beside "Dup" instead of replacing
  // it.
  setenv("DUP", "2", 1);
  setVariable("dup", "3");
  EXPECT_EQ(entriesNamed("DUP"), 1);
  EXPECT_EQ(valueOf("Dup"), "[3]");
  setenv("PATH", path.c_str(), 1);
}

TEST_F(VariableStore, EmptyValueRemovesAndEmptyNameChangesNothing) {
  setVariable("GONE", "here");
  setVariable("gone", "");
  EXPECT_EQ(valueOf("GONE"), "(none)");
  // `${GONE-unset}`, without a colon, yields "unset" only for an undefined variable. One left
  // defined but empty would print a blank line.
  EXPECT_EQ(childSays("echo ${GONE-unset}"), "unset\n");
  setVariable("NEVER_THERE", "");
  EXPECT_EQ(valueOf("NEVER_THERE"), "(none)");
  std::size_t before = environmentEntries().size();
  setVariable("", "v");
  // The first "=" stands at index 0, so the name before it is empty, as in the call above.
  setVariable("=x", "v");
  EXPECT_EQ(environmentEntries().size(), before);
}

TEST_F(VariableStore, EmptyValueRemovesEverySpellingTheEnvironmentHolds) {
  // An inherited environment may hold one name under several spellings; removing it removes all.
  ASSERT_EQ(setenv("Twice", "a", 1), 0);
  ASSERT_EQ(setenv("TWICE", "b", 1), 0);
  ASSERT_EQ(setenv("twice", "c", 1), 0);
  // Makes sure that three separate entries exist first; otherwise the zero expected after the
  // removal would prove little.
  EXPECT_EQ(entriesNamed("twice"), 3);
  setVariable("tWICE", "");
  EXPECT_EQ(valueOf("TWICE"), "(none)");
  EXPECT_EQ(entriesNamed("twice"), 0);
  EXPECT_EQ(childSays("echo ${Twice-unset} ${TWICE-unset} ${twice-unset}"), "unset unset unset\n");
}

TEST_F(VariableStore, NameHoldingEqualsAssignsThePartBeforeIt) {
  // The entry text is "A=B" + "=" + "c", that is "A=B=c"; cut at its first "=", it gives the name
  // A and the value "B=c".
  setVariable("A=B", "c");
  EXPECT_EQ(valueOf("A"), "[B=c]");
  // The value argument is empty, but the entry text "A=B=" still has the value "B=", so this
  // assigns and does not remove.
  setVariable("A=B", "");
  EXPECT_EQ(valueOf("A"), "[B=]");
}

TEST_F(VariableStore, ValuesAreKeptExactlyAndCopied) {
  std::string value = " ";
  setVariable("SPACE", value);
  value = "changed";
  EXPECT_EQ(valueOf("SPACE"), "[ ]");
  setVariable("PADDED", "  a b  ");
  EXPECT_EQ(valueOf("PADDED"), "[  a b  ]");
  EXPECT_EQ(valueOf("CONTENT"), "(none)");
  setVariable("CONTENT_TYPE", "text/plain");
  EXPECT_EQ(valueOf("CONTENT"), "(none)");
  // Assigning the shorter name must leave the longer one that starts with it alone.
  setVariable("CONTENT", "c");
  EXPECT_EQ(valueOf("CONTENT_TYPE"), "[text/plain]");
  // setVariable would remove the variable on an empty value, so setenv has to make this one.
  setenv("INHERITED_EMPTY", "", 1);
  EXPECT_EQ(valueOf("INHERITED_EMPTY"), "[]");
  // $SPACE is unquoted, so the shell drops its single blank when it splits words, and the output
  // starts with "text/plain".
  EXPECT_EQ(childSays("echo $SPACE$CONTENT_TYPE"), "text/plain\n");
}

TEST_F(VariableStore, RemembersWhoGaveTheValue) {
  setenv("FROM_SERVER", "1", 1);
  EXPECT_EQ(variableOrigin("from_server"), VariableOrigin::Outside);
  setVariable("from_server", "2", VariableOrigin::Site);
  EXPECT_EQ(variableOrigin("FROM_SERVER"), VariableOrigin::Site);
  setVariable("FROM_SERVER", "3", VariableOrigin::Outside);
  EXPECT_EQ(variableOrigin("FROM_SERVER"), VariableOrigin::Outside);
  setVariable("FROM_SERVER", "4", VariableOrigin::Site);
  setVariable("FROM_SERVER", "");
  EXPECT_EQ(variableOrigin("FROM_SERVER"), VariableOrigin::Outside);
  // The variable was last assigned by Site before its removal; that record must not come back with
  // the new entry.
  setenv("FROM_SERVER", "5", 1);  // reappears from outside the store
  EXPECT_EQ(variableOrigin("FROM_SERVER"), VariableOrigin::Outside);
  setVariable("A=B", "c", VariableOrigin::Site);
  EXPECT_EQ(variableOrigin("A"), VariableOrigin::Site);
}

TEST_F(VariableStore, LookupMatchesWholeNamesOnly) {
  // Entries the environment may hold: a prefix of another name, a value holding "=", an empty name
  // and an empty value; and a name that putenv without "=" leaves undefined.
  putenv(const_cast<char*>("LOOKUP_AB=ab"));
  // putenv puts the given string itself into the environment. The literals last as long as the
  // process, so the entries stay valid after the test returns.
  putenv(const_cast<char*>("LOOKUP_A=a=b"));
  putenv(const_cast<char*>("LOOKUP_BARE"));
  putenv(const_cast<char*>("=nameless"));
  putenv(const_cast<char*>("LOOKUP_EMPTY="));
  struct Case {
    // A std::string, so that a name can hold a zero byte: "LOOKUP_A" has 8 characters, and the
    // lengths 9 and 10 take in the zero byte and then the "B".
    std::string name;
    const char* expected;
  } cases[] = {
      {"LOOKUP_A", "[a=b]"},
      {"lookup_ab", "[ab]"},
      {"LOOKUP_", "(none)"},
      {"LOOKUP_ABC", "(none)"},
      {"LOOKUP_A=a", "(none)"},
      {"LOOKUP_BARE", "(none)"},
      {"", "[nameless]"},
      {"LOOKUP_EMPTY", "[]"},
      {std::string("LOOKUP_A\0", 9), "(none)"},
      {std::string("LOOKUP_A\0B", 10), "(none)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls getVariable directly because valueOf takes a C string: "LOOKUP_A\0" would be cut to
    // "LOOKUP_A" there and wrongly found as "[a=b]".
    const char* value = getVariable(c.name);
    EXPECT_EQ(value == nullptr ? "(none)" : std::string("[") + value + "]", c.expected);
  }
}

TEST_F(VariableStore, RestoreBringsBackTheSavedEntriesAndOrigins) {
  setenv("KEPT", "server", 1);
  setVariable("SITE_SET", "site", VariableOrigin::Site);
  setVariable("Mixed_Case", "one", VariableOrigin::Request);
  putenv(const_cast<char*>("=nameless"));
  const SavedVariables start = saveVariables();
  const std::vector<std::string> before = environmentEntries();

  // What a request may do: assign over each kind, under other spellings, remove, add, and change
  // the environment behind the store's back.
  setVariable("KEPT", "request", VariableOrigin::Request);
  setVariable("site_set", "", VariableOrigin::Request);
  setVariable("MIXED_CASE", "two", VariableOrigin::Site);
  setVariable("ADDED", "new", VariableOrigin::Site);
  setenv("BEHIND", "the back", 1);
  unsetenv("PATH");
  restoreVariables(start);

  // Comparing the vectors checks the order of the entries as well as their texts.
  EXPECT_EQ(environmentEntries(), before);
  EXPECT_EQ(valueOf("KEPT"), "[server]");
  EXPECT_EQ(variableOrigin("KEPT"), VariableOrigin::Outside);
  EXPECT_EQ(valueOf("SITE_SET"), "[site]");
  EXPECT_EQ(variableOrigin("SITE_SET"), VariableOrigin::Site);
  EXPECT_EQ(valueOf("mixed_case"), "[one]");
  EXPECT_EQ(variableOrigin("MIXED_CASE"), VariableOrigin::Request);
  EXPECT_EQ(valueOf("ADDED"), "(none)");
  // ADDED was given by Site after the save, so Outside shows that its origin record went along
  // with its entry.
  EXPECT_EQ(variableOrigin("ADDED"), VariableOrigin::Outside);
  EXPECT_EQ(valueOf("BEHIND"), "(none)");
  EXPECT_EQ(valueOf(""), "[nameless]");
  // Children see the restored environment, and the store goes on working on it.
  EXPECT_EQ(childSays("echo $KEPT.$SITE_SET.$ADDED.$BEHIND"), "server.site..\n");
  setVariable("kept", "again", VariableOrigin::Site);
  EXPECT_EQ(entriesNamed("KEPT"), 1);
  EXPECT_EQ(valueOf("KEPT"), "[again]");
  // Restores from the same save a second time: the first restore must not have used it up or
  // changed it.
  restoreVariables(start);
  EXPECT_EQ(environmentEntries(), before);
}
