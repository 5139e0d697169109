// Tests for how the program's signals end the commands it starts.
#include "exec/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "exec/file_stream.h"
#include "exec/script_runner.h"
#include "tests/support/temp_dir.h"

namespace {

class ChildProcess : public TempDirTest {};

}  // namespace

TEST_F(ChildProcess, ServingSignalsLeaveSigtermAndEndTheRequestOnTheTimer) {
  // In a serving process, SIGTERM stays as the process set it (here: ignored), while the timer's
  // signal ends the running command as the CGI's SIGTERM does, then the process: the command is
  // told to end and may tidy up first.
  const auto started = std::chrono::steady_clock::now();
  std::fflush(nullptr);
  const pid_t server = fork();
  ASSERT_GE(server, 0);
  if (server == 0) {
    signal(SIGTERM, SIG_IGN);
    installServingSignals(SIGALRM);
    raise(SIGTERM);
    alarm(1);
    FilePointer output = createTemporaryFile();
    runScript("", output.get(),
              "trap 'sleep 0.2; echo ended > ended; exit 0' TERM; sleep 30 & wait",
              {"PATH=/usr/bin:/bin"});
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(server, &status, 0), server);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGALRM);
  EXPECT_TRUE(std::filesystem::exists("ended"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}
