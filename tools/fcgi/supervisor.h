// The main process of quillmere-fcgi: opens the sockets, keeps the pool of workers full, and stops
// them on SIGTERM.
#ifndef QUILLMERE_TOOLS_FCGI_SUPERVISOR_H_
#define QUILLMERE_TOOLS_FCGI_SUPERVISOR_H_

#include "tools/fcgi/responder_options.h"

// Runs the responder until SIGTERM or SIGINT: then stops accepting, lets each worker finish its
// request in flight (up to the request timeout, after which the worker and its request's
// processes are killed), removes the unix socket it made and yields 0. A worker that ends is
// replaced, at most once a second while workers keep ending within a second of their start; the
// processes of the request a dead worker was serving are killed. Yields 2, after a message on
// standard error, when it cannot start.
int runResponder(const ResponderOptions& options);

#endif  // QUILLMERE_TOOLS_FCGI_SUPERVISOR_H_
