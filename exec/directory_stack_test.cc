// Tests for the directory stack.
#include "exec/directory_stack.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/temp_dir.h"

namespace {

// Checks on real directories that entering and leaving a file's directory move the working
// directory and the stack together. The fixture builds a small tree, keeps the path it stands in
// as the base and records that as the stack's one entry, so a test starts at depth 1. The tests
// then change the process-wide working directory, enter and leave, and compare the place relative
// to the base, the reduced path and the depth.
class DirectoryStackTest : public TempDirTest {
 protected:
  void SetUp() override {
    // This must come first: the relative mkdir calls and the recorded base depend on the working
    // directory it leaves.
    TempDirTest::SetUp();
    for (const char* d : {"sub", "a", "a/b", "pages", "shared", "x"}) mkdir(d, 0755);
    readWorkingDirectory(base);
    recordStartDirectory(stack);
  }
  // The working directory relative to the test's directory.
  std::string here() {
    std::string cwd;
    readWorkingDirectory(cwd);
    if (cwd == base) return ".";
    // The added slash keeps out a sibling whose name merely begins with the base: with base /t/q,
    // /t/q/a/b gives a/b, while /t/qx stays whole.
    if (cwd.rfind(base + "/", 0) == 0) return cwd.substr(base.size() + 1);
    return cwd;
  }
  std::string base;
  DirectoryStack stack;
};

}  // namespace

// For /page.html the text before the last slash is empty, and chdir to an empty path fails, so the
// directory stays as it was, just as for the missing one.
TEST_F(DirectoryStackTest, EnterChangesIntoDirectoryPartAndReducesPath) {
  struct Case {
    std::string path;
    const char* start;
    const char* directory;
    const char* rest;
  } cases[] = {
      {"page.html", ".", ".", "page.html"},
      {"sub/page.html", ".", "sub", "page.html"},
      {"a/b/page.html", ".", "a/b", "page.html"},
      {"../shared/head.html", "x", "shared", "head.html"},
      {"sub\\page.html", ".", ".", "sub\\page.html"},
      {"/page.html", ".", ".", "page.html"},
      {"sub/", ".", "sub", ""},
      {"missing/page.html", ".", ".", "page.html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_EQ(chdir((base + "/" + c.start).c_str()), 0);
    std::size_t depth = stack.entries.size();
    std::string text = c.path;
    std::string_view path = text;
    EXPECT_TRUE(enterFileDirectory(stack, path));
    EXPECT_EQ(here(), c.directory);
    EXPECT_EQ(path, c.rest);
    EXPECT_EQ(text, c.path);  // the caller's text is left as it was
    EXPECT_EQ(stack.entries.size(), depth + 1);
    leaveFileDirectory(stack);
    EXPECT_EQ(here(), c.start);
    EXPECT_EQ(stack.entries.size(), depth);
  }
}

TEST_F(DirectoryStackTest, AbsoluteDirectoryAndNesting) {
  std::string text = "/tmp/page.html";
  std::string_view path = text;
  enterFileDirectory(stack, path);
  EXPECT_EQ(here(), "/tmp");
  leaveFileDirectory(stack);

  std::string first = "a/x.html", second = "b/y.html";
  std::string_view p1 = first, p2 = second;
  enterFileDirectory(stack, p1);
  enterFileDirectory(stack, p2);
  // The second path resolves from a, not from the base. The stack now holds base, base, base/a,
  // and the two leaves take it back to one entry.
  EXPECT_EQ(here(), "a/b");
  leaveFileDirectory(stack);
  EXPECT_EQ(here(), "a");
  leaveFileDirectory(stack);
  EXPECT_EQ(here(), ".");
  EXPECT_EQ(stack.entries.size(), 1u);
}

TEST_F(DirectoryStackTest, LeaveOnEmptyStackChangesNothing) {
  // With the recorded start entry still there, leaving would go back to the base.
  stack.entries.clear();
  ASSERT_EQ(chdir("sub"), 0);
  leaveFileDirectory(stack);
  EXPECT_EQ(here(), "sub");
  EXPECT_FALSE(popDirectory(stack).has_value());
}

TEST_F(DirectoryStackTest, UnreadableWorkingDirectorySavesNothing) {
  ASSERT_EQ(chdir("sub"), 0);
  ASSERT_EQ(rmdir((base + "/sub").c_str()), 0);  // the working directory no longer exists
  std::size_t depth = stack.entries.size();
  std::string text = "a/page.html";
  std::string_view path = text;
  EXPECT_FALSE(enterFileDirectory(stack, path));
  EXPECT_EQ(path, "a/page.html");
  EXPECT_EQ(stack.entries.size(), depth);
}

TEST_F(DirectoryStackTest, LongWorkingDirectoryIsReadWhole) {
  std::string deep;
  // 30 components of 61 bytes with their slashes make 1830, beyond the 1024-byte first buffer, so
  // the read must grow it at least once.
  for (int i = 0; i < 30; ++i) {
    std::string part(60, static_cast<char>('a' + i % 26));
    ASSERT_EQ(mkdir(part.c_str(), 0755), 0);
    ASSERT_EQ(chdir(part.c_str()), 0);
    deep += "/" + part;
  }
  std::string cwd;
  ASSERT_TRUE(readWorkingDirectory(cwd));
  EXPECT_GT(cwd.size(), 1800u);
  EXPECT_EQ(cwd, base + deep);
  std::string text = "../page.html";
  std::string_view path = text;
  EXPECT_TRUE(enterFileDirectory(stack, path));
  leaveFileDirectory(stack);
  std::string back;
  readWorkingDirectory(back);
  EXPECT_EQ(back, cwd);
}

TEST_F(DirectoryStackTest, ScopedEnterLeavesOnEveryPath) {
  const std::size_t depth = stack.entries.size();
  {
    std::string text = "a/b/page.html";
    std::string_view path = text;
    ScopedFileDirectory inside(stack, path);
    EXPECT_TRUE(inside.saved);
    EXPECT_EQ(here(), "a/b");
    EXPECT_EQ(path, "page.html");
    {
      // Taken from a/b, ../../sub is the sub under the base.
      std::string deeper = "../../sub/part.html";
      std::string_view part = deeper;
      ScopedFileDirectory nested(stack, part);
      EXPECT_EQ(here(), "sub");
    }
    EXPECT_EQ(here(), "a/b");
  }
  EXPECT_EQ(here(), ".");
  EXPECT_EQ(stack.entries.size(), depth);

  // An enter that saved nothing leaves nothing: the entry below stays.
  ASSERT_EQ(chdir("x"), 0);
  ASSERT_EQ(rmdir((base + "/x").c_str()), 0);
  {
    std::string text = "a/page.html";
    std::string_view path = text;
    ScopedFileDirectory unsaved(stack, path);
    EXPECT_FALSE(unsaved.saved);
  }
  // A destructor that popped regardless would have taken the start entry and left depth 0.
  EXPECT_EQ(stack.entries.size(), depth);
}
