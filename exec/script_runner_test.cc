// Tests for running one script command.
#include "exec/script_runner.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "exec/file_stream.h"
#include "tests/support/temp_dir.h"

TEST(ScriptRunner, CommandGetsTheScriptAndExactlyTheEnvironmentGiven) {
  FilePointer output = createTemporaryFile();
  ASSERT_NE(output, nullptr);
  std::fputs("before|", output.get());
  const std::string script("line one\nline\0two\n", 18);
  ScriptOutput ran = runScript(script, output.get(), "cat; echo \"[$QM_GIVEN][${HOME:-none}]\"",
                               {"QM_GIVEN=yes", "PATH=/usr/bin:/bin"});
  std::fputs("|after", output.get());
  EXPECT_TRUE(ran.started);
  EXPECT_TRUE(ran.whole);
  EXPECT_TRUE(WIFEXITED(ran.waitStatus) && WEXITSTATUS(ran.waitStatus) == 0);
  EXPECT_EQ(ran.appended, static_cast<std::int64_t>(script.size() + 12));
  EXPECT_EQ(contentOf(output.get()), "before|" + script + "[yes][none]\n|after");

  ran = runScript("", output.get(), "exit 3", {});
  EXPECT_TRUE(ran.started);
  EXPECT_TRUE(WIFEXITED(ran.waitStatus) && WEXITSTATUS(ran.waitStatus) == 3);
  EXPECT_EQ(ran.appended, 0);
}
