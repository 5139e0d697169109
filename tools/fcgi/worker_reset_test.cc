// Tests of putting a worker back after a request and of the check that it is: each runs in a child
// process of its own, which plays the worker.
#include "tools/fcgi/worker_reset.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "store/variable_store.h"
#include "tests/support/process_state.h"

namespace {

// A descriptor of the worker's own, open before the request (as a listening socket is).
int workerOwn = -1;

// What a request may leave: the environment and the working directory changed, descriptors 0, 1
// and 2 replaced, and a process running that its script started in the background.
void leaveWhatARequestLeaves() {
  setVariable("QUERY_STRING", "changed", VariableOrigin::Request);
  setVariable("PATH", "");
  setenv("BEHIND", "the store's back", 1);
  chdir("/");
  const int file = open("/dev/null", O_RDWR | O_CLOEXEC);
  dup2(file, STDIN_FILENO);
  dup2(file, STDOUT_FILENO);
  dup2(file, STDERR_FILENO);
  close(file);
  std::system("sleep 60 & exit 0");
}

// Plays a worker in a child process: records its start, lists its descriptors, serves a request
// that changes nothing, does `request`, resets, and reports the fault and whether the state is the
// starting one again.
std::string afterRequest(const std::function<void()>& request) {
  return inChildProcess([&request] {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    WorkerStart start;
    if (!recordWorkerStart(start)) return std::string("no start");
    char* directory = getcwd(nullptr, 0);
    const std::string startDirectory = directory;
    std::free(directory);
    const std::vector<std::string> startEntries = environmentEntries();
    workerOwn = open("/dev/null", O_RDONLY | O_CLOEXEC);
    std::vector<OpenDescriptor> before;
    if (!listOpenDescriptors(before, &start.descriptors)) return std::string("no list");
    // A request before that changed nothing: the listing after this one looks again through the
    // directory kept open since.
    if (resetWorker(start, before) != ResetFault::None) return std::string("first not back");
    request();
    const ResetFault fault = resetWorker(start, before);
    directory = getcwd(nullptr, 0);
    const bool back = directory == startDirectory && environmentEntries() == startEntries &&
                      endLeftoverProcesses();
    std::free(directory);
    return std::string(resetFaultName(fault)) + (back ? ", back" : ", not back");
  });
}

}  // namespace

TEST(WorkerReset, PutsBackWhatARequestChangesAndNamesWhatItCannot) {
  struct Case {
    const char* name;
    std::function<void()> request;
    const char* expected;
  } cases[] = {
      {"nothing changed", [] {}, "nothing, back"},
      {"what a request changes", leaveWhatARequestLeaves, "nothing, back"},
      {"a descriptor left open",
       [] {
         leaveWhatARequestLeaves();
         open("/dev/null", O_RDONLY);
       },
       "its open descriptors, back"},
      {"a worker's descriptor closed", [] { close(workerOwn); }, "its open descriptors, back"},
      {"a worker's descriptor taken by another file",
       [] {
         const int file = open("/dev/zero", O_RDONLY);
         dup2(file, workerOwn);
         close(file);
       },
       "its open descriptors, back"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(afterRequest(c.request), c.expected);
  }
}

TEST(WorkerReset, EndsEveryGenerationOfLeftoverProcessesButThoseKept) {
  EXPECT_EQ(inChildProcess([] {
              prctl(PR_SET_CHILD_SUBREAPER, 1);
              // A process in a group of its own whose child runs in the background, and a
              // process the caller keeps.
              std::system("setsid sh -c 'sleep 60 & sleep 60' & exit 0");
              const pid_t kept = fork();
              if (kept == 0) {
                pause();
                _exit(0);
              }
              // A kept process that has ended is left for its owner to reap, with its status.
              const pid_t keptEnded = fork();
              if (keptEnded == 0) _exit(7);
              usleep(100000);
              const bool ended = endLeftoverProcesses({kept, keptEnded});
              const bool keptLives = kill(kept, 0) == 0;
              int status = 0;
              const bool keptReaped =
                  waitpid(keptEnded, &status, WNOHANG) == keptEnded && WEXITSTATUS(status) == 7;
              kill(kept, SIGKILL);
              return std::string(ended ? "ended" : "not ended") +
                     (keptLives ? ", kept one lives" : ", kept one gone") +
                     (keptReaped ? ", ended kept one left to reap" : ", ended kept one reaped") +
                     (endLeftoverProcesses() ? ", none left" : ", some left");
            }),
            "ended, kept one lives, ended kept one left to reap, none left");
}
