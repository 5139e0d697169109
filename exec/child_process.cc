// Starting a command and waiting for it.
#include "exec/child_process.h"

#include <errno.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace {

// The signals whose setting the program changes for itself; a command starts with each at its
// default, so that a script that writes past the file-size limit ends as the system ends it.
constexpr int kProgramSignals[] = {SIGXFSZ};

// What the child needs, all made before it starts: until it runs the command it shares the
// program's memory (vfork), so it writes to nothing but its own call frames.
struct ChildStart {
  const char* path;
  char* const* arguments;
  char* const* environment;
  int input;
  int output;
  int descriptorLimit;  // the descriptors to close when the system cannot close a range at once
};

[[noreturn]] void startInChild(const ChildStart& start) {
  struct sigaction defaultAction;
  std::memset(&defaultAction, 0, sizeof defaultAction);
  defaultAction.sa_handler = SIG_DFL;
  for (int signal : kProgramSignals) sigaction(signal, &defaultAction, nullptr);
  if (dup2(start.input, STDIN_FILENO) < 0 || dup2(start.output, STDOUT_FILENO) < 0) _exit(127);
  if (close_range(STDERR_FILENO + 1, ~0U, 0) != 0) {
    for (int descriptor = STDERR_FILENO + 1; descriptor < start.descriptorLimit; ++descriptor) {
      close(descriptor);
    }
  }
  execve(start.path, start.arguments, start.environment);
  _exit(127);
}

int openDescriptorLimit() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > (1u << 20)) {
    return 1 << 20;
  }
  return static_cast<int>(limit.rlim_cur);
}

}  // namespace

void installRequestSignals() {
  struct sigaction ignore;
  std::memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, nullptr);
}

std::optional<int> runChild(const char* path, char* const arguments[], char* const environment[],
                            int input, int output) {
  const ChildStart start = {path, arguments, environment, input, output, openDescriptorLimit()};
  // vfork: the program may hold hundreds of megabytes, which a fork would have to map again for a
  // child that only replaces itself with the command.
  const pid_t child = vfork();
  if (child == 0) startInChild(start);
  if (child < 0) return std::nullopt;
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  return status;
}
