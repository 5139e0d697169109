// One connection from the web server as a worker holds it: the socket, its protocol state and the
// bytes waiting to be written to it.
#ifndef QUILLMERE_TOOLS_FCGI_CONNECTION_H_
#define QUILLMERE_TOOLS_FCGI_CONNECTION_H_

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <limits>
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

// Appends `file` from its first byte, up to its end or to `length` bytes when that comes first, to
// the pending output as records of `type` for the session's request, writing them out whenever a
// megabyte of them waits; sets `any` when it sent a byte. False when the peer went away or
// `deadline` passed while writing.
bool sendFileRecords(Connection& connection, std::FILE* file, RecordType type,
                     Clock::time_point deadline, bool& any,
                     off_t length = std::numeric_limits<off_t>::max());

enum class Took {
  GoingOn,  // the records buffered so far are taken in
  Abort,    // the web server aborted the request
  Broken,   // the connection broke the protocol
};

// Takes in the records the connection holds while its request's body comes: the body's bytes
// appended to `body` when `keepBody` (dropped otherwise), `bodyEnded` set at its end, replies
// appended to the pending output. Stops early once `body` holds `limit` bytes.
Took takeRequestRecords(Connection& connection, std::string& body, bool& bodyEnded, bool keepBody,
                        std::size_t limit);

// Milliseconds from now until `deadline`, 0 when it has passed, for poll.
int millisecondsUntil(Clock::time_point deadline);

#endif  // QUILLMERE_TOOLS_FCGI_CONNECTION_H_
