// Serving a request inside the worker's own process (the default way): the body spooled to an
// anonymous file on descriptor 0, the CGI program's request flow called with the request's
// environment and the site as working directory, its output captured and framed after, and
// everything the request changed put back and checked before the next.
#ifndef QUILLMERE_TOOLS_FCGI_IN_PROCESS_REQUEST_H_
#define QUILLMERE_TOOLS_FCGI_IN_PROCESS_REQUEST_H_

#include <csignal>
#include <string>

#include "exec/file_stream.h"
#include "store/key_value_cache.h"
#include "tools/fcgi/connection.h"
#include "tools/fcgi/worker.h"
#include "tools/fcgi/worker_reset.h"

// The signal of the request timer. Its handler (installServingSignals) ends the running script as
// the CGI program's SIGTERM does and exits the worker; a connection that goes away or aborts its
// request while the flow runs raises it too.
constexpr int kRequestTimerSignal = SIGALRM;
// The signal the system sends when bytes arrive on the connection of the running request.
constexpr int kConnectionSignal = SIGIO;

// A request's body, output and standard error: anonymous files the worker keeps from request to
// request, empty between them.
struct CaptureFiles {
  FilePointer body;
  FilePointer output;
  FilePointer errors;
};

// What a worker keeps for serving in its own process.
struct InProcessWorker {
  WorkerStart start;
  CaptureFiles files;  // made again when a request finds them missing
  // The worker's open descriptors but the connection's, which every request must leave as it found
  // them; listed again whenever the files are made.
  std::vector<OpenDescriptor> base;
  bool listed = false;
  // Set when a request could not be put back: the worker answers it, then exits to be replaced.
  bool mustEnd = false;
  // The sites' configuration and alias files, read again whenever one has changed.
  KeyValueFileCache keyValueFiles;
};

// Sets the worker up for serving in its own process, once, before its first request: every signal
// at its default but SIGTERM and SIGINT (the worker's own stop), the request timer's and the
// connection's signal, and SIGXFSZ (ignored, as the CGI program sets it); the process the subreaper
// of its scripts; descriptors 0, 1 and 2 open and standard output's buffer; then the starting
// state. Both signals stay blocked outside a request. False when the starting state cannot be
// recorded.
bool prepareInProcessWorker(InProcessWorker& worker);

// Serves the request whose parameters `connection.session` holds, in `site`, until `deadline`.
// The request sees what the isolated child's request sees (serveIsolated): the environment made by
// requestEnvironment, its body on descriptor 0 (read whole from the connection first), descriptors
// 1 and 2 anonymous files that go out after it as FCGI_STDOUT and FCGI_STDERR (the worker's
// CaptureFiles, emptied again once the request is answered, so that no byte of one request is
// there for the next), `site` as working directory, no signal blocked. When no such file can be
// had, or the descriptors cannot be listed, the request is served isolated instead. An abort before
// the flow starts ends the request with appStatus 143 (as the CGI program ended by SIGTERM). While
// the flow runs, the request timeout, an abort (answered first with FCGI_END_REQUEST, appStatus
// 143) or the connection going away end its running script (SIGTERM, SIGKILL after the grace) and
// the worker with it, which closes the connection. After the flow, resetWorker puts the worker
// back; a fault there sets `worker.mustEnd` once the request is answered.
RequestEnd serveInProcess(const WorkerSetup& setup, InProcessWorker& worker, Connection& connection,
                          const std::string& site, Clock::time_point deadline);

#endif  // QUILLMERE_TOOLS_FCGI_IN_PROCESS_REQUEST_H_
