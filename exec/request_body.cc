// Reads the request body from standard input with read(2), so that no stream layer translates or
// buffers bytes beyond the body.
#include "exec/request_body.h"

#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>

#include "exec/descriptor.h"

namespace {

// The first buffer size. Later growth doubles what has arrived, so a body of any length is read in
// amortized linear time while a body announced as large but short takes no more than it delivers.
constexpr std::size_t kFirstChunk = 64 * 1024;

}  // namespace

bool readRequestBody(std::int32_t length, std::string& body) {
  body.clear();
  if (length < 0) return false;
  const auto wanted = static_cast<std::size_t>(length);
  std::size_t got = 0;
  while (got < wanted) {
    if (got == body.size()) {
      body.resize(std::min(wanted, std::max(kFirstChunk, body.size() * 2)));
    }
    const ssize_t n = read(0, body.data() + got, body.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  body.resize(got);
  return got == wanted;
}

void discardRequestBody(std::int32_t length) {
  char buffer[16 * 1024];
  std::int64_t left = length;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::int64_t>(left, static_cast<std::int64_t>(sizeof buffer)));
    const ssize_t n = read(0, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (n == 0) return;
    left -= n;
  }
}

bool provideRequestBody(std::string_view body) {
  Descriptor file(memfd_create("quillmere-body", MFD_CLOEXEC));
  if (!file.valid()) return false;
  const char* bytes = body.data();
  std::size_t remaining = body.size();
  while (remaining > 0) {
    const ssize_t written = write(file.fd, bytes, remaining);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    remaining -= static_cast<std::size_t>(written);
  }
  return lseek(file.fd, 0, SEEK_SET) == 0 && dup2(file.fd, STDIN_FILENO) == STDIN_FILENO;
}
