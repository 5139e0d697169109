// Moving a connection's bytes without blocking.
#include "tools/fcgi/connection.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

// Moves bytes between a non-blocking socket and two buffers, the session's reader for input and
// `pending` for output. Input enters through readConnection and is taken out record by record in
// takeRequestRecords. Replies and file contents collect in `pending` and leave through
// writeConnection, or through flushConnection when the caller can wait until a deadline.
// takeRequestRecords only queues its replies, so its caller has to write them afterwards.
Transfer readConnection(Connection& connection) {
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = read(connection.socket.fd, buffer, sizeof buffer);
    if (got > 0) {
      feedRecordReader(connection.session.reader, std::string_view(buffer, got));
      // A read that does not fill the buffer has most likely emptied the socket, so this saves a
      // further call that would only report EAGAIN.
      if (static_cast<std::size_t>(got) < sizeof buffer) return Transfer::Moved;
      continue;
    }
    if (got == 0) return Transfer::PeerClosed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Transfer::Moved;
    return Transfer::PeerClosed;
  }
}

Transfer writeConnection(Connection& connection) {
  std::size_t written = 0;
  while (written < connection.pending.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; without it SIGPIPE would
    // end a process that does not handle the signal.
    const ssize_t put = send(connection.socket.fd, connection.pending.data() + written,
                             connection.pending.size() - written, MSG_NOSIGNAL);
    if (put > 0) {
      written += static_cast<std::size_t>(put);
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return Transfer::PeerClosed;
  }
  // Erasing once after the loop moves the unsent rest a single time, however many sends it took.
  connection.pending.erase(0, written);
  return Transfer::Moved;
}

bool flushConnection(Connection& connection, Clock::time_point deadline) {
  for (;;) {
    if (writeConnection(connection) == Transfer::PeerClosed) return false;
    if (connection.pending.empty()) return true;
    const int wait = millisecondsUntil(deadline);
    if (wait == 0) return false;
    pollfd ready = {connection.socket.fd, POLLOUT, 0};
    // An interrupted or timed-out poll goes round again: the write is tried once more and the wait
    // is worked out afresh, so signals cannot stretch the deadline.
    if (poll(&ready, 1, wait) < 0 && errno != EINTR) return false;
  }
}

namespace {

// How much of a file is framed at a time, and how much waits for the web server before it is sent.
constexpr std::size_t kFramedPiece = 1 << 16;
constexpr std::size_t kSendAt = 1 << 20;

}  // namespace

bool sendFileRecords(Connection& connection, std::FILE* file, RecordType type,
                     Clock::time_point deadline, bool& any, off_t length) {
  char buffer[kFramedPiece];
  const int descriptor = fileno(file);
  for (off_t at = 0; at < length;) {
    const auto piece = static_cast<std::size_t>(std::min<off_t>(length - at, sizeof buffer));
    // pread takes its own offset and leaves the file's position alone. It also bypasses the
    // stream's buffer, so bytes written through `file` must have been flushed first.
    const ssize_t got = pread(descriptor, buffer, piece, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return true;
    at += got;
    any = true;
    appendRecords(connection.pending, type, connection.session.requestId,
                  std::string_view(buffer, static_cast<std::size_t>(got)));
    // Less than kSendAt may still be pending at the end; the caller flushes that.
    if (connection.pending.size() >= kSendAt && !flushConnection(connection, deadline)) {
      return false;
    }
  }
  return true;
}

Took takeRequestRecords(Connection& connection, std::string& body, bool& bodyEnded, bool keepBody,
                        std::size_t limit) {
  // The limit is tested between records, so the last one may carry `body` up to 65534 bytes past
  // it. With `keepBody` false the body does not grow, and the records run on until none is whole.
  while (body.size() < limit) {
    SessionStep step = stepSession(connection.session);
    switch (step.event) {
      case SessionEvent::NeedMore:
        return Took::GoingOn;
      case SessionEvent::Malformed:
      // The parameters ended before the body began, so their end cannot properly come here.
      case SessionEvent::ParamsDone:
        return Took::Broken;
      case SessionEvent::Reply:
      case SessionEvent::CloseAfterReply:
        connection.pending += step.reply;
        break;
      case SessionEvent::Ignored:
        break;
      case SessionEvent::Stdin:
        if (keepBody) body.append(step.data);
        break;
      case SessionEvent::StdinDone:
        bodyEnded = true;
        break;
      case SessionEvent::Abort:
        return Took::Abort;
    }
  }
  return Took::GoingOn;
}

int millisecondsUntil(Clock::time_point deadline) {
  // Rounding up keeps 0 for a deadline that has passed: 0.4 ms left gives 1, where cutting off
  // would give 0 and make flushConnection give up early.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}
