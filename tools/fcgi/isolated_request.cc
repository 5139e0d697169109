// One request in a forked child: the child's setup, the worker's relay of the body, and the
// sending of its output.
#include "tools/fcgi/isolated_request.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "driver/main_flow.h"
#include "exec/file_stream.h"
#include "tools/fcgi/request_environment.h"
#include "tools/fcgi/worker_reset.h"

namespace {

// Where the child's output comes through pipes (no anonymous file could be had for it): while this
// much output waits for the web server, the pipes are not read, so that a slow reader holds the
// child back instead of the worker's memory growing;
constexpr std::size_t kOutputHighWater = 1 << 20;
// and output is held back until the child has ended or this much of it waits: the whole response
// of a usual page goes out in one write, and a worker that dies before its child ends has sent
// nothing of such a page, so that the web server can still try the request elsewhere.
constexpr std::size_t kHeldOutput = 1 << 16;
// While this much of the body waits for the child, the connection is not read.
constexpr std::size_t kBodyHighWater = 1 << 20;
// How often the child is looked at when no descriptor can tell that it ended.
constexpr int kReapPollMilliseconds = 20;
// How long a child told to end with SIGTERM has before its group is killed: the request flow
// gives its running script a second after SIGTERM, then waits for it.
constexpr auto kEndGrace = std::chrono::seconds(2);

struct Pipe {
  Descriptor read;
  Descriptor write;
};

bool makePipe(Pipe& pipe) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  pipe.read = Descriptor(ends[0]);
  pipe.write = Descriptor(ends[1]);
  return true;
}

bool setNonBlocking(int descriptor) {
  const int flags = fcntl(descriptor, F_GETFL);
  return flags >= 0 && fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) == 0;
}

void writeError(const char* what) {
  const std::string text =
      std::string("quillmere-fcgi: ") + what + ": " + std::strerror(errno) + "\n";
  (void)!write(STDERR_FILENO, text.data(), text.size());
}

// The signals whose disposition in this worker is not the default, looked at once, before its
// first request in a child. A worker sets its dispositions before it serves (runWorker,
// prepareInProcessWorker, and SIGPIPE ignored while a request runs in a child) and keeps them, so
// each child puts back these few instead of every signal.
const std::vector<int>& signalsNotAtDefault() {
  static const std::vector<int> notAtDefault = [] {
    std::vector<int> found;
    for (int signal = 1; signal < NSIG; ++signal) {
      struct sigaction now = {};
      if (sigaction(signal, nullptr, &now) != 0) continue;
      if ((now.sa_flags & SA_SIGINFO) != 0 || now.sa_handler != SIG_DFL) found.push_back(signal);
    }
    return found;
  }();
  return notAtDefault;
}

// In the forked child: becomes what a web server starts as a CGI, then runs the request flow.
// Its environment is made here, not before the fork: what the worker allocates and frees while the
// child lives costs it copies of the pages the two still share.
[[noreturn]] void runChild(const WorkerSetup& setup, const Session& session,
                           const std::string& site, Pipe& body, int output, int errors,
                           const std::vector<int>& notAtDefault) {
  setpgid(0, 0);
  struct sigaction standard = {};
  standard.sa_handler = SIG_DFL;
  for (int signal : notAtDefault) sigaction(signal, &standard, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (dup2(body.read.fd, STDIN_FILENO) < 0 || dup2(output, STDOUT_FILENO) < 0 ||
      dup2(errors, STDERR_FILENO) < 0) {
    _exit(127);
  }
  syscall(SYS_close_range, 3U, ~0U, 0U);
  std::vector<std::string> environment =
      requestEnvironment(setup.startEnvironment, session.parameters);
  std::vector<char*> pointers;
  pointers.reserve(environment.size() + 1);
  for (std::string& entry : environment) pointers.push_back(entry.data());
  pointers.push_back(nullptr);
  environ = pointers.data();
  if (chdir(site.c_str()) != 0) {
    writeError(("cannot enter the site " + site).c_str());
    _exit(127);
  }
  const int status = runRequest();
  std::fflush(nullptr);
  _exit(status);
}

int reap(pid_t child) {
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return 0;
  }
  return status;
}

std::uint32_t appStatusOf(int status) {
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 128U + static_cast<std::uint32_t>(WTERMSIG(status));
  return 0;
}

// The child and its process group, while the request runs.
struct RunningChild {
  pid_t pid = 0;
  bool exited = false;
  int status = 0;
  std::atomic<pid_t>* posted = nullptr;

  // Ends the child, if it has not ended already, as a web server ends a CGI: SIGTERM, on which the
  // request flow ends its running script and exits, then SIGKILL to the child's group when it is
  // still there after kEndGrace; waits for it. The group is killed before the child is reaped,
  // while its number cannot name another group.
  void stop() {
    if (!exited) {
      kill(pid, SIGTERM);
      const Clock::time_point giveUp = Clock::now() + kEndGrace;
      Descriptor watchExit(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
      siginfo_t ended = {};
      while (Clock::now() < giveUp) {
        if (waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            ended.si_pid == pid) {
          break;
        }
        pollfd ready = {watchExit.fd, POLLIN, 0};
        const int wait = watchExit.valid() ? millisecondsUntil(giveUp) : kReapPollMilliseconds;
        if (poll(&ready, watchExit.valid() ? 1 : 0, wait) < 0 && errno != EINTR) break;
      }
      killpg(pid, SIGKILL);
      status = reap(pid);
      exited = true;
      endLeftoverProcesses();
    }
    if (posted != nullptr) posted->store(0);
  }
};

// Reads what `stream` holds now and appends it as records of `type`, and sets `*any`, when given,
// if it read something. False at its end, where it closes `stream`.
bool relayOutput(Descriptor& stream, RecordType type, std::uint16_t requestId, std::string& out,
                 bool* any) {
  char buffer[1 << 16];
  const ssize_t got = read(stream.fd, buffer, sizeof buffer);
  if (got > 0) {
    appendRecords(out, type, requestId, std::string_view(buffer, static_cast<std::size_t>(got)));
    if (any != nullptr) *any = true;
    return true;
  }
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  stream.reset();
  return false;
}

}  // namespace

RequestEnd serveIsolated(const WorkerSetup& setup, Connection& connection, const std::string& site,
                         Clock::time_point deadline) {
  const std::uint16_t requestId = connection.session.requestId;
  // The child's standard output and standard error go to anonymous files of their own, which the
  // worker reads once the child has ended: it sleeps while the child runs instead of waking for
  // each write. Without such files, they go through pipes that the worker relays as they come.
  const std::string temporaryDirectory = recordTemporaryDirectory();
  FilePointer captured = createTemporaryFile(temporaryDirectory);
  FilePointer capturedErrors = captured ? createTemporaryFile(temporaryDirectory) : nullptr;
  if (!capturedErrors) captured.reset();
  Pipe body;
  Pipe output;
  Pipe errors;
  if (!makePipe(body) || (!captured && (!makePipe(output) || !makePipe(errors)))) {
    appendEndRequest(connection.pending, requestId, 0, ProtocolStatus::Overloaded);
    return RequestEnd::Answered;
  }
  const std::vector<int>& notAtDefault = signalsNotAtDefault();
  std::fflush(nullptr);
  RunningChild child;
  child.pid = fork();
  if (child.pid < 0) {
    writeError("cannot fork a request's process");
    appendEndRequest(connection.pending, requestId, 0, ProtocolStatus::Overloaded);
    return RequestEnd::Answered;
  }
  if (child.pid == 0) {
    runChild(setup, connection.session, site, body,
             captured ? fileno(captured.get()) : output.write.fd,
             captured ? fileno(capturedErrors.get()) : errors.write.fd, notAtDefault);
  }
  setpgid(child.pid, child.pid);  // also done by the child: whichever runs first
  child.posted = setup.requestGroup;
  if (child.posted != nullptr) child.posted->store(child.pid);
  body.read.reset();
  output.write.reset();
  errors.write.reset();
  Descriptor toChild = std::move(body.write);
  Descriptor fromChild = std::move(output.read);
  Descriptor childErrors = std::move(errors.read);
  setNonBlocking(toChild.fd);
  if (fromChild.valid()) setNonBlocking(fromChild.fd);
  if (childErrors.valid()) setNonBlocking(childErrors.fd);
  Descriptor exitWatch(static_cast<int>(syscall(SYS_pidfd_open, child.pid, 0)));

  std::string waiting;  // body bytes the child has not taken yet
  bool bodyEnded = false;
  bool wroteErrors = false;
  for (;;) {
    switch (takeRequestRecords(connection, waiting, bodyEnded, toChild.valid(), kBodyHighWater)) {
      case Took::GoingOn:
        break;
      case Took::Abort:
        child.stop();
        appendEndRequest(connection.pending, requestId, appStatusOf(child.status),
                         ProtocolStatus::RequestComplete);
        return RequestEnd::Answered;
      case Took::Broken:
        child.stop();
        return RequestEnd::ConnectionLost;
    }
    if (bodyEnded && waiting.empty()) toChild.reset();
    if (child.exited && !fromChild.valid() && !childErrors.valid()) break;

    pollfd ready[5];
    nfds_t count = 0;
    const bool sending = child.exited || connection.pending.size() >= kHeldOutput;
    const short connectionEvents =
        static_cast<short>((waiting.size() < kBodyHighWater ? POLLIN : 0) |
                           (sending && !connection.pending.empty() ? POLLOUT : 0));
    ready[count++] = {connection.socket.fd, connectionEvents, 0};
    const nfds_t toChildAt = count;
    if (toChild.valid() && !waiting.empty()) ready[count++] = {toChild.fd, POLLOUT, 0};
    const nfds_t fromChildAt = count;
    const bool roomForOutput = connection.pending.size() < kOutputHighWater;
    if (fromChild.valid() && roomForOutput) ready[count++] = {fromChild.fd, POLLIN, 0};
    const nfds_t errorsAt = count;
    if (childErrors.valid() && roomForOutput) ready[count++] = {childErrors.fd, POLLIN, 0};
    const nfds_t exitAt = count;
    if (exitWatch.valid() && !child.exited) ready[count++] = {exitWatch.fd, POLLIN, 0};
    int wait = millisecondsUntil(deadline);
    if (wait == 0) {
      child.stop();
      return RequestEnd::TimedOut;
    }
    if (!exitWatch.valid() && !child.exited && wait > kReapPollMilliseconds) {
      wait = kReapPollMilliseconds;
    }
    if (poll(ready, count, wait) < 0) {
      if (errno == EINTR) continue;
      child.stop();
      return RequestEnd::ConnectionLost;
    }
    auto fired = [&](nfds_t at, nfds_t next) { return at < next && ready[at].revents != 0; };

    if (ready[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      if (readConnection(connection) == Transfer::PeerClosed) {
        child.stop();
        return RequestEnd::ConnectionLost;
      }
    }
    if (fired(toChildAt, fromChildAt)) {
      const ssize_t put = write(toChild.fd, waiting.data(), waiting.size());
      if (put > 0) {
        waiting.erase(0, static_cast<std::size_t>(put));
      } else if (put < 0 && errno != EINTR && errno != EAGAIN) {
        // The child reads no more of its body: the rest is dropped as it comes.
        toChild.reset();
        std::string().swap(waiting);
      }
    }
    if (fired(fromChildAt, errorsAt)) {
      relayOutput(fromChild, RecordType::Stdout, requestId, connection.pending, nullptr);
    }
    if (fired(errorsAt, exitAt)) {
      relayOutput(childErrors, RecordType::Stderr, requestId, connection.pending, &wroteErrors);
    }
    if (!child.exited && (fired(exitAt, count) || !exitWatch.valid())) {
      siginfo_t ended = {};
      if (waitid(P_PID, static_cast<id_t>(child.pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          ended.si_pid == child.pid) {
        // Nothing of the request outlives it: what is left of the child's group goes now, before
        // the child is reaped and its number could name another group, and then what its scripts
        // left running, which came to the worker and may hold the output pipes open.
        killpg(child.pid, SIGKILL);
        child.status = reap(child.pid);
        child.exited = true;
        endLeftoverProcesses();
      }
    }
    const bool held = !child.exited && connection.pending.size() < kHeldOutput;
    // Once the child and its output have ended, what waits goes out after the loop together with
    // the records that end the request, in one write.
    const bool allRead = child.exited && !fromChild.valid() && !childErrors.valid();
    if (!held && !allRead && !connection.pending.empty() &&
        writeConnection(connection) == Transfer::PeerClosed) {
      child.stop();
      return RequestEnd::ConnectionLost;
    }
  }
  if (child.posted != nullptr) child.posted->store(0);
  bool wroteOutput = false;
  if (captured &&
      (!sendFileRecords(connection, captured.get(), RecordType::Stdout, deadline, wroteOutput) ||
       !sendFileRecords(connection, capturedErrors.get(), RecordType::Stderr, deadline,
                        wroteErrors))) {
    return RequestEnd::ConnectionLost;
  }
  // FCGI_STDOUT ends with its empty record even when the child wrote nothing; FCGI_STDERR only
  // when it was used.
  appendRecords(connection.pending, RecordType::Stdout, requestId, {});
  if (wroteErrors) appendRecords(connection.pending, RecordType::Stderr, requestId, {});
  appendEndRequest(connection.pending, requestId, appStatusOf(child.status),
                   ProtocolStatus::RequestComplete);
  return flushConnection(connection, deadline) ? RequestEnd::Answered : RequestEnd::ConnectionLost;
}
