// Tests for the directory that temporary files fall back to.
#include "exec/file_stream.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "tests/support/temp_dir.h"

namespace {

class TemporaryFiles : public TempDirTest {};

}  // namespace

TEST_F(TemporaryFiles, DirectoryIsTmpdirAsRecorded) {
  struct Case {
    const char* tmpdir;  // nullptr: unset
    std::string expected;
  } cases[] = {
      {nullptr, "/tmp"},
      {"", "/tmp"},
      {"/srv/private-tmp", "/srv/private-tmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpdir == nullptr ? "(unset)" : c.tmpdir);
    unsetenv("TMPDIR");
    if (c.tmpdir != nullptr) setenv("TMPDIR", c.tmpdir, 1);
    const std::string recorded = recordTemporaryDirectory();
    setenv("TMPDIR", "/chosen-by-a-request", 1);  // a later assignment changes nothing
    EXPECT_EQ(recorded, c.expected);
  }
}

TEST_F(TemporaryFiles, AnonymousFileInADirectoryLeavesNoName) {
  ASSERT_EQ(filesUnder(dir->path), std::vector<std::string>{});
  FilePointer file = createAnonymousFileIn(dir->path);
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(std::fputs("page bytes", file.get()), 1);
  ASSERT_EQ(std::fflush(file.get()), 0);
  EXPECT_EQ(fileSize(file.get()), 10);
  EXPECT_EQ(filesUnder(dir->path), std::vector<std::string>{});
  EXPECT_EQ(createAnonymousFileIn(dir->path + "/missing"), nullptr);
}

TEST_F(TemporaryFiles, OpenFailureNamesWhyAFileDidNotOpen) {
  const std::string base = dir->path + "/";
  ASSERT_EQ(mkdir((base + "sub").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo((base + "pipe").c_str(), 0644), 0);
  FilePointer secret(std::fopen((base + "secret").c_str(), "w"));
  ASSERT_NE(secret, nullptr);
  secret.reset();
  ASSERT_EQ(chmod((base + "secret").c_str(), 0), 0);
  ASSERT_EQ(chmod(dir->path.c_str(), 0755), 0);
  struct Case {
    std::string name;
    OpenFailure expected;
  } cases[] = {
      {"missing", OpenFailure::Missing},          {"missing/page.html", OpenFailure::Missing},
      {"sub", OpenFailure::NotRegularFile},       {"pipe", OpenFailure::NotRegularFile},
      {"/dev/null", OpenFailure::NotRegularFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.name[0] == '/' ? c.name : base + c.name;
    EXPECT_EQ(openFileForReading(path.c_str()), nullptr);
    EXPECT_EQ(openFailureOf(path.c_str()), c.expected);
  }
  // A file that is there but may not be read, seen as a user that file permissions hold back.
  const std::string secretPath = base + "secret";
  EXPECT_EQ(asUnprivilegedUser([&] {
              const bool opened = openFileForReading(secretPath.c_str()) != nullptr;
              return std::string(opened ? "opened" : "") +
                     (openFailureOf(secretPath.c_str()) == OpenFailure::Unreadable ? "unreadable"
                                                                                   : "other");
            }),
            "unreadable");
}
