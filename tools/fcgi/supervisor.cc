// Starting, replacing and stopping the workers.
#include "tools/fcgi/supervisor.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <unordered_set>

#include "tools/fcgi/connection.h"
#include "tools/fcgi/in_process_request.h"
#include "tools/fcgi/listen_socket.h"
#include "tools/fcgi/worker.h"
#include "tools/fcgi/worker_reset.h"

namespace {

// A worker that ends within this long of its start is replaced only after this long, so that a
// worker that cannot run does not make the responder fork without pause.
constexpr auto kRestartPause = std::chrono::seconds(1);

struct WorkerSlot {
  pid_t pid = 0;  // 0 while no worker runs in the slot
  Clock::time_point started;
  Clock::time_point restartAt;  // when a replacement is due, while pid is 0
};

void openStandardDescriptorsOnNull() {
  for (int descriptor = 0; descriptor <= 2; ++descriptor) {
    if (fcntl(descriptor, F_GETFD) >= 0 || errno != EBADF) continue;
    const int opened = open("/dev/null", descriptor == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != descriptor) {
      dup2(opened, descriptor);
      close(opened);
    }
  }
}

bool resolveSites(const std::vector<std::string>& given, std::vector<std::string>& sites,
                  std::string& error) {
  for (const std::string& site : given) {
    char resolved[PATH_MAX];
    struct stat status;
    if (realpath(site.c_str(), resolved) == nullptr || stat(resolved, &status) != 0 ||
        !S_ISDIR(status.st_mode)) {
      error = "the site \"" + site + "\" is no directory";
      return false;
    }
    std::string path = resolved;
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    sites.push_back(path);
  }
  return true;
}

// The environment's entries, each name once: where a name comes twice, the first (the one a
// lookup finds) stays.
std::vector<std::string> currentEnvironment() {
  std::vector<std::string> entries;
  std::unordered_set<std::string> names;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (names.insert(text.substr(0, text.find('='))).second) entries.push_back(text);
  }
  return entries;
}

pid_t startWorker(const WorkerSetup& setup, pid_t mainProcess) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // A worker ends when the main process does, after its request in flight.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != mainProcess) _exit(0);
  std::signal(SIGCHLD, SIG_DFL);
  _exit(runWorker(setup));
}

// Kills the process group the worker posted, if it posted one, and yields what it posted.
pid_t killRequestGroup(std::atomic<pid_t>& group) {
  const pid_t request = group.exchange(0);
  if (request > 0) killpg(request, SIGKILL);
  return request;
}

}  // namespace

int runResponder(const ResponderOptions& options) {
  openStandardDescriptorsOnNull();
  std::string error;
  WorkerSetup setup;
  AllowList allow;
  std::vector<std::string> allowed = options.allow;
  if (const char* addresses = std::getenv("FCGI_WEB_SERVER_ADDRS")) {
    for (std::string& address : splitAddressList(addresses)) allowed.push_back(address);
    unsetenv("FCGI_WEB_SERVER_ADDRS");
  }
  std::vector<Listener> listeners;
  if (!resolveSites(options.sites, setup.sites, error) || !parseAllowList(allowed, allow, error) ||
      !openListeners(options.listen, options.socketMode, listeners, error)) {
    std::fprintf(stderr, "quillmere-fcgi: %s\n", error.c_str());
    return 2;
  }
  for (const Listener& listener : listeners) {
    if (listener.tcp && allow.empty()) {
      std::fputs(
          "quillmere-fcgi: a TCP socket needs --allow (or FCGI_WEB_SERVER_ADDRS) with the "
          "addresses that may connect\n",
          stderr);
      return 2;
    }
  }
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  const int workers = options.workers > 0 ? options.workers
                      : cores > 0         ? static_cast<int>(cores)
                                          : 1;

  setup.listeners = &listeners;
  setup.allow = &allow;
  setup.startEnvironment = currentEnvironment();
  setup.isolate = options.isolate;
  setup.maxRequests = options.maxRequests;
  setup.requestTimeoutSeconds = options.requestTimeoutSeconds;
  setup.idleTimeoutSeconds = options.idleTimeoutSeconds;
  setup.maxConnections = workers;
  void* shared = mmap(nullptr, sizeof(std::atomic<pid_t>) * static_cast<std::size_t>(workers),
                      PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) {
    std::perror("quillmere-fcgi: mmap");
    return 2;
  }
  auto* requestGroups = static_cast<std::atomic<pid_t>*>(shared);
  for (int i = 0; i < workers; ++i) new (&requestGroups[i]) std::atomic<pid_t>(0);

  sigset_t watched;
  sigemptyset(&watched);
  sigaddset(&watched, SIGCHLD);
  sigaddset(&watched, SIGTERM);
  sigaddset(&watched, SIGINT);
  sigprocmask(SIG_BLOCK, &watched, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  // What the scripts of a worker that died leave running comes to the main process, which ends it.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  const pid_t self = getpid();
  std::vector<WorkerSlot> slots(static_cast<std::size_t>(workers));
  auto start = [&](std::size_t i) {
    setup.requestGroup = &requestGroups[i];
    slots[i].pid = startWorker(setup, self);
    slots[i].started = Clock::now();
    if (slots[i].pid < 0) {
      std::perror("quillmere-fcgi: cannot fork a worker");
      slots[i].pid = 0;
      slots[i].restartAt = Clock::now() + kRestartPause;
    }
  };
  for (std::size_t i = 0; i < slots.size(); ++i) start(i);

  bool stopping = false;
  Clock::time_point stopDeadline;
  for (;;) {
    std::size_t running = 0;
    for (const WorkerSlot& slot : slots) running += slot.pid > 0 ? 1 : 0;
    if (stopping && running == 0) break;
    const Clock::time_point now = Clock::now();
    if (stopping && now >= stopDeadline) {
      for (std::size_t i = 0; i < slots.size(); ++i) {
        if (slots[i].pid > 0) kill(slots[i].pid, SIGKILL);
        killRequestGroup(requestGroups[i]);
      }
    }
    if (!stopping) {
      for (std::size_t i = 0; i < slots.size(); ++i) {
        if (slots[i].pid == 0 && now >= slots[i].restartAt) start(i);
      }
    }
    timespec pause = {0, 200 * 1000 * 1000};
    siginfo_t info;
    const int signal = sigtimedwait(&watched, &info, &pause);
    if (signal == SIGTERM || signal == SIGINT) {
      if (!stopping) {
        stopping = true;
        stopDeadline = Clock::now() + std::chrono::seconds(options.requestTimeoutSeconds + 1);
        for (const WorkerSlot& slot : slots) {
          if (slot.pid > 0) kill(slot.pid, SIGTERM);
        }
      }
      continue;
    }
    // Any signal, or none: reap what has ended.
    bool workerEnded = false;
    for (;;) {
      int status = 0;
      const pid_t ended = waitpid(-1, &status, WNOHANG);
      if (ended <= 0) break;
      for (std::size_t i = 0; i < slots.size(); ++i) {
        if (slots[i].pid != ended) continue;
        workerEnded = true;
        const pid_t posted = killRequestGroup(requestGroups[i]);
        slots[i].pid = 0;
        // Its requests done, or a request it served in its process ended by the timer: at the
        // request timeout, or when the request's connection went away or aborted it.
        const bool cutShort = WIFEXITED(status) && WEXITSTATUS(status) == 128 + kRequestTimerSignal;
        const bool replaced = (WIFEXITED(status) && WEXITSTATUS(status) == 0) || cutShort;
        const bool early = !replaced && Clock::now() - slots[i].started < kRestartPause;
        slots[i].restartAt = early ? Clock::now() + kRestartPause : Clock::now();
        if (WIFSIGNALED(status) && !stopping) {
          std::fprintf(stderr, "quillmere-fcgi: worker %d ended by signal %d; replaced\n",
                       static_cast<int>(ended), WTERMSIG(status));
        } else if (cutShort) {
          // When the request's connection went away or aborted it, the web server knows.
          if (posted != kConnectionEnded) {
            std::fprintf(stderr,
                         "quillmere-fcgi: worker %d ended a request at --request-timeout (its "
                         "script told to end); replaced\n",
                         static_cast<int>(ended));
          }
        } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
          std::fprintf(stderr, "quillmere-fcgi: worker %d exited with status %d\n",
                       static_cast<int>(ended), WEXITSTATUS(status));
        }
      }
    }
    if (workerEnded) {
      std::vector<pid_t> workerPids;
      for (const WorkerSlot& slot : slots) {
        if (slot.pid > 0) workerPids.push_back(slot.pid);
      }
      endLeftoverProcesses(workerPids);
    }
  }
  for (const Listener& listener : listeners) {
    if (!listener.madeSocket.empty()) unlink(listener.madeSocket.c_str());
  }
  return 0;
}
