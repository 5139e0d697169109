// Starting a command, waiting for it, and ending it with the program.
#include "exec/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

// The signals that end the request: the running command's process group is ended with it.
constexpr int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The signals whose setting the program changes for itself; a command starts with each at its
// default, so that a script that writes past the file-size limit ends as the system ends it, and
// one that is told to end does.
constexpr int kProgramSignals[] = {SIGXFSZ, SIGTERM, SIGINT, SIGHUP};

// How long a command's process group has to end after SIGTERM before it gets SIGKILL, and how
// often the handler looks.
constexpr long kGraceMilliseconds = 1000;
constexpr long kLookMilliseconds = 10;

// The process group of the command that runs now, which is the number of the process started; 0
// while none runs. The one state the signal handler reads: it is set and cleared with the ending
// signals blocked, and the group's first process stays unreaped while it is set, so the number
// cannot pass to another group.
volatile sig_atomic_t runningGroup = 0;

// The signal of a serving process's request timer, which ends the request as the ending signals
// do; 0 when none was installed.
volatile sig_atomic_t timeoutSignalNumber = 0;

// Reaps the processes of `group` that have ended; true while one of them still runs. Every process
// of the group is the program's child, or becomes it when its parent ends first (the program is
// their subreaper), so none is missed, and the group keeps its number while one is left.
bool groupRuns(pid_t group) {
  for (;;) {
    const pid_t reaped = waitpid(-group, nullptr, WNOHANG);
    if (reaped == 0) return true;
    if (reaped < 0 && errno != EINTR) return false;
  }
}

// Ends the running command's process group (SIGTERM, then SIGKILL to what is left after the
// grace), waits for all of it, and ends the program with 128 + the signal's number. Only
// async-signal-safe calls.
void endRequest(int signal) {
  const pid_t group = runningGroup;
  if (group > 0) {
    kill(-group, SIGTERM);
    bool running = groupRuns(group);
    for (long waited = 0; running && waited < kGraceMilliseconds; waited += kLookMilliseconds) {
      const timespec pause = {0, kLookMilliseconds * 1000000};
      nanosleep(&pause, nullptr);
      running = groupRuns(group);
    }
    if (running) kill(-group, SIGKILL);
    while (groupRuns(group)) {
      const timespec pause = {0, kLookMilliseconds * 1000000};
      nanosleep(&pause, nullptr);
    }
  }
  _exit(128 + signal);
}

// What the child needs, all made before it starts: until it runs the command it shares the
// program's memory (vfork), so it writes to nothing but its own call frames and the fellBack flag,
// which the program reads once the child has started its program.
struct ChildStart {
  const ChildProgram& program;
  volatile bool* fellBack;  // the program's flag, which the child sets before the fallback starts
  int input;
  int output;
  int error;
  int descriptorLimit;   // the descriptors to close when the system cannot close a range at once
  pid_t parent;          // the program
  const sigset_t* mask;  // the program's signal mask before the ending signals were blocked
};

[[noreturn]] void startInChild(const ChildStart& start) {
  struct sigaction defaultAction;
  std::memset(&defaultAction, 0, sizeof defaultAction);
  defaultAction.sa_handler = SIG_DFL;
  for (int signal : kProgramSignals) sigaction(signal, &defaultAction, nullptr);
  if (timeoutSignalNumber != 0) sigaction(timeoutSignalNumber, &defaultAction, nullptr);
  sigprocmask(SIG_SETMASK, start.mask, nullptr);
  // A group of its own, so that ending the command ends every process it starts, and the death
  // signal, so that a program killed outright takes the command with it. A program that died
  // before the signal was set is seen as a changed parent.
  if (setpgid(0, 0) != 0 || prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != start.parent) {
    _exit(127);
  }
  if (dup2(start.input, STDIN_FILENO) < 0 || dup2(start.output, STDOUT_FILENO) < 0) _exit(127);
  if (start.error != STDERR_FILENO && dup2(start.error, STDERR_FILENO) < 0) _exit(127);
  if (close_range(STDERR_FILENO + 1, ~0U, 0) != 0) {
    for (int descriptor = STDERR_FILENO + 1; descriptor < start.descriptorLimit; ++descriptor) {
      close(descriptor);
    }
  }
  const ChildProgram& program = start.program;
  for (const char* const* candidate = program.candidates; candidate != nullptr && *candidate;
       ++candidate) {
    execve(*candidate, program.arguments, program.environment);
    if (errno != ENOENT && errno != ENOTDIR) break;
  }
  if (program.fallbackPath != nullptr) {
    *start.fellBack = true;
    execve(program.fallbackPath, program.fallbackArguments, program.fallbackEnvironment);
  }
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

sigset_t endingSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (int signal : kEndingSignals) sigaddset(&signals, signal);
  if (timeoutSignalNumber != 0) sigaddset(&signals, timeoutSignalNumber);
  return signals;
}

// What installRequestSignals and installServingSignals share: the subreaper role (processes a
// command leaves behind become the program's children, so that ending a command's group can wait
// for every process of it) and SIGXFSZ ignored.
void installCommonSignals() {
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  struct sigaction ignore;
  std::memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, nullptr);
}

struct sigaction endingAction() {
  struct sigaction ending;
  std::memset(&ending, 0, sizeof ending);
  ending.sa_handler = endRequest;
  ending.sa_mask = endingSignals();
  return ending;
}

}  // namespace

void installRequestSignals() {
  installCommonSignals();
  const struct sigaction ending = endingAction();
  for (int signal : kEndingSignals) sigaction(signal, &ending, nullptr);
}

void installServingSignals(int timeoutSignal) {
  installCommonSignals();
  timeoutSignalNumber = timeoutSignal;
  const struct sigaction ending = endingAction();
  sigaction(timeoutSignal, &ending, nullptr);
}

std::optional<ChildEnd> runChild(const ChildProgram& program, int input, int output, int error) {
  const sigset_t ending = endingSignals();
  sigset_t before;
  if (sigprocmask(SIG_BLOCK, &ending, &before) != 0) return std::nullopt;
  // Volatile: the child writes it in the program's memory, behind the compiler's back.
  volatile bool fellBack = false;
  const ChildStart start = {program, &fellBack, input, output, error, openDescriptorLimit(),
                            getpid(), &before};
  // vfork: the program may hold hundreds of megabytes, which a fork would have to map again for a
  // child that only replaces itself with the command. The program goes on once the child has.
  const pid_t child = vfork();
  if (child == 0) startInChild(start);
  if (child > 0) runningGroup = child;
  sigprocmask(SIG_SETMASK, &before, nullptr);
  if (child < 0) return std::nullopt;

  // Waits without reaping, so that the group keeps its number while the handler may use it.
  siginfo_t info;
  while (waitid(P_PID, child, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  sigprocmask(SIG_BLOCK, &ending, nullptr);
  runningGroup = 0;
  int status = 0;
  pid_t reaped = -1;
  while ((reaped = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
  }
  sigprocmask(SIG_SETMASK, &before, nullptr);
  if (reaped != child) return std::nullopt;
  return ChildEnd{status, fellBack};
}

namespace {

double secondsNow() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

TimedRun runProgramWithTimeout(const char* path, char* const arguments[], char* const environment[],
                               int input, int output, int errorOutput, int timeoutSeconds,
                               int graceSeconds) {
  TimedRun run;
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) return run;
  if (child == 0) {
    setpgid(0, 0);
    const int from = input >= 0 ? input : open("/dev/null", O_RDONLY);
    if (from < 0 || dup2(from, STDIN_FILENO) < 0 || dup2(output, STDOUT_FILENO) < 0) _exit(127);
    if (errorOutput >= 0 && dup2(errorOutput, STDERR_FILENO) < 0) _exit(127);
    closefrom(STDERR_FILENO + 1);
    execve(path, arguments, environment);
    _exit(127);
  }
  setpgid(child, child);  // also here, so that a kill never misses the group
  run.started = true;

  const double deadline = secondsNow() + timeoutSeconds;
  long pauseNanoseconds = 1000000;
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (done < 0 && errno != EINTR) break;
    if (!run.timedOut && secondsNow() >= deadline) {
      run.timedOut = true;
      kill(child, SIGTERM);
    }
    if (run.timedOut && secondsNow() >= deadline + graceSeconds) {
      kill(-child, SIGKILL);
      kill(child, SIGKILL);
      while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    const timespec pause = {0, pauseNanoseconds};
    nanosleep(&pause, nullptr);
    if (pauseNanoseconds < 20000000) pauseNanoseconds *= 2;
  }
  run.waitStatus = status;
  return run;
}
