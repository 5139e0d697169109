// Serving one request in a child process of its own (--isolate): the child sets up what a CGI
// started by a web server would see and runs the CGI program's request flow; the worker relays the
// body to it and sends its output back as records.
#ifndef QUILLMERE_TOOLS_FCGI_ISOLATED_REQUEST_H_
#define QUILLMERE_TOOLS_FCGI_ISOLATED_REQUEST_H_

#include <string>

#include "tools/fcgi/connection.h"
#include "tools/fcgi/worker.h"

// Serves the request whose parameters `connection.session` holds, in `site`, until `deadline`.
// The child: its own process group; default signal dispositions and no signal blocked; the
// environment setup.startEnvironment with the parameters put over it (a parameter whose name is
// empty or holds "=" or a zero byte, or whose value holds a zero byte, is left out); descriptor 0
// the body, 1 its standard output, 2 its standard error, and no other descriptor; `site` its
// working directory. Its standard output and standard error go to anonymous files, sent once the
// child has ended as FCGI_STDOUT and FCGI_STDERR (when no such file can be had, they go through
// pipes, relayed as they come, held back until the child ends or 64 KiB wait), and its exit status
// (128 + the signal for one killed) as FCGI_END_REQUEST's appStatus. When the child has exited,
// what is left of its process group is killed. On FCGI_ABORT_REQUEST, at the deadline and when the
// connection goes, the child is ended as a web server ends a CGI: SIGTERM (on which it ends its
// running script and exits), then SIGKILL to its group after a grace; an aborted request is then
// ended with the child's status. When no child can be made, the request is ended with
// FCGI_OVERLOADED.
RequestEnd serveIsolated(const WorkerSetup& setup, Connection& connection, const std::string& site,
                         Clock::time_point deadline);

#endif  // QUILLMERE_TOOLS_FCGI_ISOLATED_REQUEST_H_
