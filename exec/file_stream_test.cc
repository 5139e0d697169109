// Tests for the directory that temporary files fall back to.
#include "exec/file_stream.h"

#include <gtest/gtest.h>
#include <stdlib.h>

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
