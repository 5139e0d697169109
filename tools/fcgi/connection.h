// One connection from the web server as a worker holds it: the socket, its protocol state and the
// bytes waiting to be written to it.
#ifndef QUILLMERE_TOOLS_FCGI_CONNECTION_H_
#define QUILLMERE_TOOLS_FCGI_CONNECTION_H_

#include <chrono>
#include <string>

#include "exec/descriptor.h"
#include "tools/fcgi/fcgi_record.h"

using Clock = std::chrono::steady_clock;

struct Connection {
  Descriptor socket;  // non-blocking
  Session session;
  std::string pending;  // records not yet written
};

enum class Transfer {
  Moved,       // some bytes moved, or none could without waiting
  PeerClosed,  // the peer closed the connection or it failed
};

// Reads what the socket holds now into the session's reader.
Transfer readConnection(Connection& connection);

// Writes as much of `pending` as the socket takes now.
Transfer writeConnection(Connection& connection);

// Writes all of `pending`, waiting for the socket as needed, until `deadline`. False when the peer
// went away or the deadline passed first.
bool flushConnection(Connection& connection, Clock::time_point deadline);

// Milliseconds from now until `deadline`, 0 when it has passed, for poll.
int millisecondsUntil(Clock::time_point deadline);

#endif  // QUILLMERE_TOOLS_FCGI_CONNECTION_H_
