// A worker process of quillmere-fcgi: accepts connections, one at a time, and serves the requests
// on each, one after another.
#ifndef QUILLMERE_TOOLS_FCGI_WORKER_H_
#define QUILLMERE_TOOLS_FCGI_WORKER_H_

#include <sys/types.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/fcgi/listen_socket.h"

// What every worker is given by the main process.
struct WorkerSetup {
  const std::vector<Listener>* listeners = nullptr;
  const AllowList* allow = nullptr;
  std::vector<std::string> sites;  // absolute, without a trailing "/"
  std::vector<std::string>
      startEnvironment;  // NAME=VALUE: the environment every request starts from
  bool isolate = false;  // each request in a forked child, not in the worker's own process
  long maxRequests = 10000;
  int requestTimeoutSeconds = 60;
  int idleTimeoutSeconds = 10;
  std::int32_t maxConnections = 1;  // what FCGI_GET_VALUES answers
  // Where the worker posts the process group of the request it runs in a child (0 while none), so
  // that the main process can end the request's processes when the worker dies, or
  // kConnectionEnded when it ends because the connection of the request it runs in its own
  // process went away or aborted the request. Shared with the main process.
  std::atomic<pid_t>* requestGroup = nullptr;
};

// What a worker posts before it ends because its request's connection went away or aborted it.
constexpr pid_t kConnectionEnded = -1;

// How serving one request ended.
enum class RequestEnd {
  Answered,        // FCGI_END_REQUEST is written: the connection may carry another request
  ConnectionLost,  // the web server went away or broke the protocol: close the connection
  TimedOut,        // the request timeout passed: its processes are ended, close the connection
};

// Set by SIGTERM in a worker: stop accepting, finish the request in flight, exit.
extern volatile sig_atomic_t workerStopping;

// Runs the worker until SIGTERM, or until it has served setup.maxRequests requests. Yields the
// worker's exit status: 0.
int runWorker(const WorkerSetup& setup);

#endif  // QUILLMERE_TOOLS_FCGI_WORKER_H_
