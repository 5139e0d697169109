// The worker's loop: accept a connection, take in its records, serve its requests, close it.
#include "tools/fcgi/worker.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "tools/fcgi/connection.h"
#include "tools/fcgi/in_process_request.h"
#include "tools/fcgi/isolated_request.h"
#include "tools/fcgi/responder_options.h"
#include "tools/fcgi/worker_reset.h"

volatile sig_atomic_t workerStopping = 0;

namespace {

// A connection that has begun no request for this long is given up when another connection has
// waited to be accepted for this long too (so no other worker is free to take it): idle
// connections never hold the workers that requests need.
constexpr auto kIdleGrace = std::chrono::milliseconds(25);

void onStop(int) { workerStopping = 1; }

const std::string* parameter(const Session& session, std::string_view name) {
  const std::string* found = nullptr;
  for (const auto& [key, value] : session.parameters) {
    if (key == name) found = &value;
  }
  return found;
}

// Serves the request whose parameters the session holds, in the site its SCRIPT_FILENAME chooses,
// in the worker's own process unless `inProcess` is null.
RequestEnd answerRequest(const WorkerSetup& setup, InProcessWorker* inProcess,
                         Connection& connection, Clock::time_point deadline) {
  const std::string* script = parameter(connection.session, "SCRIPT_FILENAME");
  const int site = chooseSite(setup.sites, script == nullptr ? std::string_view() : *script);
  if (site < 0) {
    const std::uint16_t id = connection.session.requestId;
    appendRecords(
        connection.pending, RecordType::Stdout, id,
        "Status: 404 Not Found\ncontent-type: text/plain\n\nno site serves this script\n");
    appendRecords(connection.pending, RecordType::Stdout, id, {});
    appendRecords(connection.pending, RecordType::Stderr, id,
                  "quillmere-fcgi: SCRIPT_FILENAME names no file inside a --site directory\n");
    appendRecords(connection.pending, RecordType::Stderr, id, {});
    appendEndRequest(connection.pending, id, 1, ProtocolStatus::RequestComplete);
    return flushConnection(connection, deadline) ? RequestEnd::Answered
                                                 : RequestEnd::ConnectionLost;
  }
  const std::string& chosen = setup.sites[static_cast<std::size_t>(site)];
  return inProcess != nullptr ? serveInProcess(setup, *inProcess, connection, chosen, deadline)
                              : serveIsolated(setup, connection, chosen, deadline);
}

bool listenerWaiting(const WorkerSetup& setup) {
  std::vector<pollfd> ready;
  for (const Listener& listener : *setup.listeners)
    ready.push_back({listener.socket.fd, POLLIN, 0});
  if (poll(ready.data(), ready.size(), 0) <= 0) return false;
  for (const pollfd& one : ready) {
    if (one.revents & POLLIN) return true;
  }
  return false;
}

// Serves the requests of one connection until it closes, breaks the protocol, stays idle past the
// idle timeout (or past kIdleGrace while another connection waits), or the worker is to stop.
void serveConnection(const WorkerSetup& setup, InProcessWorker* inProcess, Connection& connection,
                     long& served, const sigset_t& waitMask) {
  const auto idleTimeout = std::chrono::seconds(setup.idleTimeoutSeconds);
  const auto requestTimeout = std::chrono::seconds(setup.requestTimeoutSeconds);
  Clock::time_point idleSince = Clock::now();
  Clock::time_point begunAt;
  bool begun = false;
  Clock::time_point waitingSeenAt;
  bool waitingSeen =
      false;  // a connection was seen waiting at waitingSeenAt and at every look since
  for (;;) {
    for (bool more = true; more;) {
      SessionStep step = stepSession(connection.session);
      switch (step.event) {
        case SessionEvent::NeedMore:
          more = false;
          break;
        case SessionEvent::Malformed:
          return;
        case SessionEvent::Reply:
          connection.pending += step.reply;
          break;
        case SessionEvent::CloseAfterReply:
          connection.pending += step.reply;
          flushConnection(connection, Clock::now() + idleTimeout);
          return;
        case SessionEvent::Ignored:
        case SessionEvent::Stdin:
        case SessionEvent::StdinDone:
          if (!begun && connection.session.state != SessionState::AwaitingBegin) {
            begun = true;
            begunAt = Clock::now();
          }
          break;
        case SessionEvent::ParamsDone: {
          ++served;
          const RequestEnd end =
              answerRequest(setup, inProcess, connection, begunAt + requestTimeout);
          const bool keep = connection.session.keepConnection;
          finishRequest(connection.session);
          if (end != RequestEnd::Answered) return;
          const bool mustEnd = inProcess != nullptr && inProcess->mustEnd;
          if (!keep || workerStopping || served >= setup.maxRequests || mustEnd) {
            flushConnection(connection, begunAt + requestTimeout);
            return;
          }
          begun = false;
          idleSince = Clock::now();
          break;
        }
        case SessionEvent::Abort: {
          const bool keep = connection.session.keepConnection;
          appendEndRequest(connection.pending, connection.session.requestId, 0,
                           ProtocolStatus::RequestComplete);
          finishRequest(connection.session);
          if (!keep) {
            flushConnection(connection, begunAt + requestTimeout);
            return;
          }
          begun = false;
          idleSince = Clock::now();
          break;
        }
      }
    }
    if (!begun && workerStopping && connection.pending.empty()) return;
    const Clock::time_point now = Clock::now();
    const Clock::time_point deadline = begun ? begunAt + requestTimeout : idleSince + idleTimeout;
    if (now >= deadline) return;
    if (!begun && now - idleSince >= kIdleGrace) {
      if (!listenerWaiting(setup)) {
        waitingSeen = false;
      } else if (!waitingSeen) {
        waitingSeen = true;
        waitingSeenAt = now;
      } else if (now - waitingSeenAt >= kIdleGrace) {
        return;
      }
    }
    Clock::time_point wakeAt = deadline;
    // While idle, look at the listeners every grace period for a connection that needs the worker.
    if (!begun) wakeAt = std::min(deadline, now + kIdleGrace);
    pollfd ready = {connection.socket.fd,
                    static_cast<short>(POLLIN | (connection.pending.empty() ? 0 : POLLOUT)), 0};
    const int wait = millisecondsUntil(wakeAt);
    timespec timeout = {wait / 1000, (wait % 1000) * 1000000L};
    if (ppoll(&ready, 1, &timeout, &waitMask) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if ((ready.revents & (POLLIN | POLLHUP | POLLERR)) &&
        readConnection(connection) == Transfer::PeerClosed) {
      return;
    }
    if ((ready.revents & POLLOUT) && writeConnection(connection) == Transfer::PeerClosed) return;
  }
}

}  // namespace

int runWorker(const WorkerSetup& setup) {
  struct sigaction stop = {};
  stop.sa_handler = onStop;
  stop.sa_flags = SA_RESTART;  // a request served in the process goes on through it
  sigemptyset(&stop.sa_mask);
  sigaction(SIGTERM, &stop, nullptr);
  sigaction(SIGINT, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // SIGTERM and SIGINT arrive only while the worker waits in ppoll (or while a request runs in its
  // process), so that none is lost between looking at workerStopping and waiting. The request
  // timer's and the connection's signals arrive only while a request runs.
  sigset_t waitMask;
  sigemptyset(&waitMask);
  sigaddset(&waitMask, kRequestTimerSignal);
  sigaddset(&waitMask, kConnectionSignal);
  sigset_t blocked = waitMask;
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGINT);
  sigprocmask(SIG_SETMASK, &blocked, nullptr);
  // What a request's scripts leave running comes to the worker, which ends it after the request.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  InProcessWorker inProcessWorker;
  InProcessWorker* inProcess = nullptr;
  if (!setup.isolate) {
    if (!prepareInProcessWorker(inProcessWorker)) {
      std::perror("quillmere-fcgi: a worker cannot record its starting state");
      return 1;
    }
    inProcess = &inProcessWorker;
  }

  long served = 0;
  std::vector<pollfd> ready;
  while (!workerStopping && served < setup.maxRequests &&
         (inProcess == nullptr || !inProcess->mustEnd)) {
    ready.clear();
    for (const Listener& listener : *setup.listeners) {
      ready.push_back({listener.socket.fd, POLLIN, 0});
    }
    if (ppoll(ready.data(), ready.size(), nullptr, &waitMask) < 0) {
      if (errno == EINTR) continue;
      std::perror("quillmere-fcgi: poll");
      return 1;
    }
    for (std::size_t i = 0; i < ready.size() && !workerStopping; ++i) {
      if ((ready[i].revents & POLLIN) == 0) continue;
      const Listener& listener = (*setup.listeners)[i];
      Connection connection;
      connection.socket =
          Descriptor(accept4(listener.socket.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!connection.socket.valid()) continue;  // another worker took it
      if (listener.tcp && !peerAllowed(connection.socket.fd, *setup.allow)) {
        std::fputs("quillmere-fcgi: refused a connection from an address not in --allow\n", stderr);
        continue;
      }
      connection.session.maxConnections = setup.maxConnections;
      serveConnection(setup, inProcess, connection, served, waitMask);
      break;
    }
  }
  return 0;
}
