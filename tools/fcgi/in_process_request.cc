// One request in the worker's own process: spooling the body, calling the request flow, watching
// the connection while it runs, framing its output, and putting the worker back.
#include "tools/fcgi/in_process_request.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "driver/main_flow.h"
#include "exec/child_process.h"
#include "exec/file_stream.h"
#include "store/variable_store.h"
#include "tools/fcgi/isolated_request.h"
#include "tools/fcgi/request_environment.h"

namespace {

// What an aborted request's FCGI_END_REQUEST reports: the status of the CGI program ended by
// SIGTERM.
constexpr std::uint32_t kAbortedStatus = 128 + SIGTERM;
// How much of the body is taken in from the connection before it is written to its file.
constexpr std::size_t kSendAt = 1 << 20;
// The largest response whose file keeps its pages for the next one.
constexpr off_t kKeptResponseBytes = 256 << 10;
// The most bytes the connection's watch looks at: a partial record held from before the request,
// and what arrives while it runs. Beyond that no abort is looked for.
constexpr std::size_t kWatchedBytes = 3 << 16;

// The connection of the request the flow runs, as the signal handler sees it. Set before the
// handler can run and cleared after it no longer can.
struct ConnectionWatch {
  volatile sig_atomic_t armed = 0;
  std::atomic<pid_t>* posted = nullptr;  // the worker's WorkerSetup::requestGroup
  int socket = -1;
  int socketFlags = 0;  // the socket's status flags before the watch
  std::uint16_t requestId = 0;
  char endRecord[kRecordHeaderSize + 8] = {};  // the FCGI_END_REQUEST for an abort
  std::size_t heldBytes = 0;  // the bytes taken from the connection before the flow began
  char bytes[kWatchedBytes] = {};
};

ConnectionWatch watch;

// The worker's process, to which the connection's signal goes.
pid_t workerProcess = 0;

enum class ConnectionState {
  GoingOn,  // nothing for the request, or bytes that do not end it
  Gone,     // the web server closed the connection or it failed
  Aborted,  // the web server aborted the request
};

// Looks at what the connection holds without taking it. Async-signal-safe.
ConnectionState lookAtConnection() {
  const std::size_t room = sizeof watch.bytes - watch.heldBytes;
  if (room == 0) return ConnectionState::GoingOn;
  const ssize_t got =
      recv(watch.socket, watch.bytes + watch.heldBytes, room, MSG_PEEK | MSG_DONTWAIT);
  if (got == 0) return ConnectionState::Gone;
  if (got < 0) {
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? ConnectionState::GoingOn
                                                                     : ConnectionState::Gone;
  }
  const std::string_view seen(watch.bytes, watch.heldBytes + static_cast<std::size_t>(got));
  return holdsAbortRequest(seen, watch.requestId) ? ConnectionState::Aborted
                                                  : ConnectionState::GoingOn;
}

// The connection's signal while the flow runs: a request whose connection went away or that was
// aborted is ended as a timed-out one is, after the abort is answered.
void onConnectionSignal(int) {
  if (!watch.armed) return;
  const int saved = errno;
  const ConnectionState state = lookAtConnection();
  if (state == ConnectionState::Aborted) {
    (void)!send(watch.socket, watch.endRecord, sizeof watch.endRecord, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  if (state != ConnectionState::GoingOn) {
    watch.armed = 0;
    // The main process then replaces the worker without a word: the web server has seen the end.
    if (watch.posted != nullptr) watch.posted->store(kConnectionEnded);
    raise(kRequestTimerSignal);
  }
  errno = saved;
}

// Starts watching the connection: the bytes held from before the flow, then every arrival.
bool armWatch(const WorkerSetup& setup, Connection& connection) {
  const RecordReader& reader = connection.session.reader;
  const std::string_view held = std::string_view(reader.buffer).substr(reader.start);
  if (held.size() > sizeof watch.bytes) return false;
  std::memcpy(watch.bytes, held.data(), held.size());
  watch.heldBytes = held.size();
  watch.posted = setup.requestGroup;
  watch.socket = connection.socket.fd;
  watch.requestId = connection.session.requestId;
  std::string end;
  appendEndRequest(end, watch.requestId, kAbortedStatus, ProtocolStatus::RequestComplete);
  std::memcpy(watch.endRecord, end.data(), sizeof watch.endRecord);
  watch.armed = 1;
  watch.socketFlags = fcntl(watch.socket, F_GETFL);
  return watch.socketFlags >= 0 && fcntl(watch.socket, F_SETOWN, workerProcess) == 0 &&
         fcntl(watch.socket, F_SETFL, watch.socketFlags | O_ASYNC) == 0;
}

void disarmWatch() {
  watch.armed = 0;
  if (watch.socketFlags >= 0) fcntl(watch.socket, F_SETFL, watch.socketFlags & ~O_ASYNC);
}

// Arms the request timer for what is left until `deadline`; false when nothing is.
bool armTimer(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
  if (left <= 0) return false;
  itimerval timer = {};
  timer.it_value.tv_sec = static_cast<time_t>(left / 1000000);
  timer.it_value.tv_usec = static_cast<suseconds_t>(left % 1000000);
  return setitimer(ITIMER_REAL, &timer, nullptr) == 0;
}

void disarmTimer() {
  const itimerval none = {};
  setitimer(ITIMER_REAL, &none, nullptr);
}

sigset_t requestSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, kRequestTimerSignal);
  sigaddset(&signals, kConnectionSignal);
  return signals;
}

// Drops a timer or connection signal that came after the flow had returned.
void dropPendingRequestSignals() {
  const sigset_t signals = requestSignals();
  const timespec now = {0, 0};
  while (sigtimedwait(&signals, nullptr, &now) > 0) {
  }
}

void setDisposition(int signal, void (*handler)(int)) {
  struct sigaction action = {};
  action.sa_handler = handler;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

// Makes the worker's capture files when it has none; false when they cannot be made.
bool haveCaptureFiles(InProcessWorker& worker) {
  CaptureFiles& files = worker.files;
  if (files.body && files.output && files.errors) return true;
  const std::string fallback = recordTemporaryDirectory();
  files.body = createTemporaryFile(fallback);
  files.output = createTemporaryFile(fallback);
  files.errors = createTemporaryFile(fallback);
  worker.listed = false;
  if (files.body && files.output && files.errors) return true;
  files = CaptureFiles();
  return false;
}

// Readies the capture files for the next request, each standing at its first byte; drops them, to
// be made again, when one cannot be readied. The body and standard error are emptied: a request's
// scripts are handed both, and must find nothing of an earlier request there. The response's file
// is no script's, and is only ever written from its first byte and read up to where the writing
// stopped (capturedLength): it keeps its pages for the next response unless it grew beyond
// kKeptResponseBytes.
void emptyCaptureFiles(CaptureFiles& files) {
  for (FilePointer* file : {&files.body, &files.output, &files.errors}) {
    const int descriptor = fileno(file->get());
    const off_t end = lseek(descriptor, 0, SEEK_END);
    if (end == 0) continue;
    const bool keep = file == &files.output && end > 0 && end <= kKeptResponseBytes;
    if ((!keep && ftruncate(descriptor, 0) != 0) || lseek(descriptor, 0, SEEK_SET) != 0) {
      files = CaptureFiles();
      return;
    }
  }
}

// `base` with the connection's socket in its place; empty when the socket cannot be looked at.
std::vector<OpenDescriptor> withConnection(const std::vector<OpenDescriptor>& base,
                                           const Connection& connection) {
  struct stat status;
  if (fstat(connection.socket.fd, &status) != 0) return {};
  std::vector<OpenDescriptor> open = base;
  const OpenDescriptor socket = {connection.socket.fd, status.st_dev, status.st_ino};
  open.insert(std::upper_bound(open.begin(), open.end(), socket,
                               [](const OpenDescriptor& a, const OpenDescriptor& b) {
                                 return a.descriptor < b.descriptor;
                               }),
              socket);
  return open;
}

bool writeAll(int descriptor, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = write(descriptor, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

enum class BodyEnd {
  Whole,      // the body is in its file, and the records after it are taken in
  Aborted,    // the web server aborted the request
  Lost,       // the connection went away or broke the protocol
  TimedOut,   // the deadline passed first
  NotStored,  // the body could not be written to its file
};

// Reads the request's body from the connection into `body`, answering management records as they
// come, then takes in every whole record after it; `length` is how many bytes it wrote.
BodyEnd spoolBody(Connection& connection, int body, Clock::time_point deadline,
                  std::size_t& length) {
  length = 0;
  bool stored = true;
  bool ended = false;
  std::string piece;
  for (;;) {
    // Until the body has ended, and once more after: the records that came with its end.
    for (bool more = true; more;) {
      const Took took = takeRequestRecords(connection, piece, ended, stored, kSendAt);
      if (took == Took::Abort) return BodyEnd::Aborted;
      if (took == Took::Broken) return BodyEnd::Lost;
      more = piece.size() >= kSendAt;
      stored = stored && writeAll(body, piece);
      length += piece.size();
      piece.clear();
    }
    if (ended) return stored ? BodyEnd::Whole : BodyEnd::NotStored;
    const int wait = millisecondsUntil(deadline);
    if (wait == 0) return BodyEnd::TimedOut;
    pollfd ready = {connection.socket.fd,
                    static_cast<short>(POLLIN | (connection.pending.empty() ? 0 : POLLOUT)), 0};
    if (poll(&ready, 1, wait) < 0) {
      if (errno == EINTR) continue;
      return BodyEnd::Lost;
    }
    if ((ready.revents & (POLLIN | POLLHUP | POLLERR)) &&
        readConnection(connection) == Transfer::PeerClosed) {
      return BodyEnd::Lost;
    }
    if ((ready.revents & POLLOUT) && writeConnection(connection) == Transfer::PeerClosed) {
      return BodyEnd::Lost;
    }
  }
}

// Runs the request flow with the request's descriptors, environment and directory in place, the
// timer and the connection's watch armed and no signal blocked; yields its exit status.
int runFlow(const SavedVariables& environment, const std::string& site, InProcessWorker& worker) {
  CaptureFiles& files = worker.files;
  std::fflush(stdout);
  if (dup2(fileno(files.body.get()), STDIN_FILENO) < 0 ||
      dup2(fileno(files.output.get()), STDOUT_FILENO) < 0 ||
      dup2(fileno(files.errors.get()), STDERR_FILENO) < 0) {
    return -1;
  }
  restoreVariables(environment);
  if (chdir(site.c_str()) != 0) {
    const std::string text =
        "quillmere-fcgi: cannot enter the site " + site + ": " + std::strerror(errno) + "\n";
    writeAll(STDERR_FILENO, text);
    return 127;
  }
  sigset_t none;
  sigemptyset(&none);
  sigset_t before;
  sigprocmask(SIG_SETMASK, &none, &before);
  const int status =
      serveRequest(RequestOptions{.keyValueFiles = &worker.keyValueFiles}).exitStatus;
  sigprocmask(SIG_SETMASK, &before, nullptr);
  return status;
}

}  // namespace

bool prepareInProcessWorker(InProcessWorker& worker) {
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal == SIGTERM || signal == SIGINT || signal == SIGKILL || signal == SIGSTOP) continue;
    setDisposition(signal, SIG_DFL);
  }
  setDisposition(kConnectionSignal, onConnectionSignal);
  installServingSignals(kRequestTimerSignal);
  openStandardDescriptors();
  workerProcess = getpid();
  return recordWorkerStart(worker.start);
}

RequestEnd serveInProcess(const WorkerSetup& setup, InProcessWorker& worker, Connection& connection,
                          const std::string& site, Clock::time_point deadline) {
  const std::uint16_t requestId = connection.session.requestId;
  // Without the files or a way to check the descriptors afterwards, the request runs as the CGI
  // program runs it: in a process of its own, on pipes.
  if (haveCaptureFiles(worker) && !worker.listed) {
    worker.listed = listOpenDescriptors(worker.base, &worker.start.descriptors);
    std::erase_if(worker.base, [&](const OpenDescriptor& one) {
      return one.descriptor == connection.socket.fd;
    });
  }
  std::vector<OpenDescriptor> expected;
  if (worker.files.body && worker.listed) expected = withConnection(worker.base, connection);
  if (expected.empty()) {
    // The one place a worker serving in its process writes to a pipe: SIGPIPE, at its default
    // for the requests' scripts, must not end the worker.
    setDisposition(SIGPIPE, SIG_IGN);
    const RequestEnd end = serveIsolated(setup, connection, site, deadline);
    setDisposition(SIGPIPE, SIG_DFL);
    return end;
  }
  CaptureFiles& files = worker.files;
  // Emptied on every way out, once the request no longer needs them.
  struct Emptied {
    CaptureFiles& files;
    ~Emptied() { emptyCaptureFiles(files); }
  } emptied{files};
  std::size_t bodyLength = 0;
  switch (spoolBody(connection, fileno(files.body.get()), deadline, bodyLength)) {
    case BodyEnd::Whole:
      break;
    case BodyEnd::Aborted:
      appendEndRequest(connection.pending, requestId, kAbortedStatus,
                       ProtocolStatus::RequestComplete);
      return RequestEnd::Answered;
    case BodyEnd::Lost:
      return RequestEnd::ConnectionLost;
    case BodyEnd::TimedOut:
      return RequestEnd::TimedOut;
    case BodyEnd::NotStored:
      appendEndRequest(connection.pending, requestId, 0, ProtocolStatus::Overloaded);
      return RequestEnd::Answered;
  }
  // The files stand at their first byte between requests (emptyCaptureFiles): only a body that
  // was written needs to be gone back over.
  if (bodyLength > 0 && lseek(fileno(files.body.get()), 0, SEEK_SET) != 0) {
    appendEndRequest(connection.pending, requestId, 0, ProtocolStatus::Overloaded);
    return RequestEnd::Answered;
  }
  const SavedVariables environment = {
      .entries = requestEnvironment(setup.startEnvironment, connection.session.parameters),
      .origins = {}};

  // From here until the flow has returned, the timer or the connection may end the worker.
  if (!armWatch(setup, connection)) {
    disarmWatch();
    return serveIsolated(setup, connection, site, deadline);
  }
  switch (lookAtConnection()) {
    case ConnectionState::GoingOn:
      break;
    case ConnectionState::Gone:
      disarmWatch();
      return RequestEnd::ConnectionLost;
    case ConnectionState::Aborted:
      disarmWatch();
      appendEndRequest(connection.pending, requestId, kAbortedStatus,
                       ProtocolStatus::RequestComplete);
      return RequestEnd::Answered;
  }
  if (!armTimer(deadline)) {
    disarmWatch();
    return RequestEnd::TimedOut;
  }
  const int status = runFlow(environment, site, worker);
  disarmTimer();
  disarmWatch();
  dropPendingRequestSignals();

  const ResetFault fault = resetWorker(worker.start, expected);
  if (fault != ResetFault::None) {
    std::fprintf(stderr,
                 "quillmere-fcgi: worker %d could not put back %s after a request; "
                 "replaced\n",
                 static_cast<int>(getpid()), resetFaultName(fault));
    worker.mustEnd = true;
  }
  if (status < 0) {
    appendEndRequest(connection.pending, requestId, 0, ProtocolStatus::Overloaded);
    return RequestEnd::Answered;
  }
  bool anyOutput = false;
  bool anyErrors = false;
  // The response ends where the flow's writing left the file's position, not at its end: the
  // file may still hold an earlier, longer response beyond it.
  const off_t responseLength = lseek(fileno(files.output.get()), 0, SEEK_CUR);
  if (responseLength < 0) {
    appendEndRequest(connection.pending, requestId, 0, ProtocolStatus::Overloaded);
    return RequestEnd::Answered;
  }
  if (!sendFileRecords(connection, files.output.get(), RecordType::Stdout, deadline, anyOutput,
                       responseLength) ||
      !sendFileRecords(connection, files.errors.get(), RecordType::Stderr, deadline, anyErrors)) {
    return RequestEnd::ConnectionLost;
  }
  // FCGI_STDOUT ends with its empty record even when the flow wrote nothing; FCGI_STDERR only
  // when it was used.
  appendRecords(connection.pending, RecordType::Stdout, requestId, {});
  if (anyErrors) appendRecords(connection.pending, RecordType::Stderr, requestId, {});
  appendEndRequest(connection.pending, requestId, static_cast<std::uint32_t>(status),
                   ProtocolStatus::RequestComplete);
  return flushConnection(connection, deadline) ? RequestEnd::Answered : RequestEnd::ConnectionLost;
}
