// Closing owned descriptors.
#include "exec/descriptor.h"

#include <unistd.h>

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) {
    reset();
    fd = other.release();
  }
  return *this;
}

Descriptor::~Descriptor() { reset(); }

int Descriptor::release() {
  const int descriptor = fd;
  fd = -1;
  return descriptor;
}

void Descriptor::reset() {
  // A close interrupted by a signal has still released the descriptor on Linux: never retry it.
  if (fd >= 0) close(fd);
  fd = -1;
}
