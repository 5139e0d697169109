// An owner for one open file descriptor, so that no path forgets to close it.
#ifndef QUILLMERE_EXEC_DESCRIPTOR_H_
#define QUILLMERE_EXEC_DESCRIPTOR_H_

// Owns a descriptor and closes it when it goes out of scope. Moves, never copies. A value below 0
// owns nothing.
struct Descriptor {
  int fd = -1;

  Descriptor() = default;
  explicit Descriptor(int descriptor) : fd(descriptor) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor(Descriptor&& other) noexcept : fd(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept;
  ~Descriptor();

  bool valid() const { return fd >= 0; }
  // Gives the descriptor up without closing it and yields it.
  int release();
  // Closes the descriptor now, if there is one.
  void reset();
};

#endif  // QUILLMERE_EXEC_DESCRIPTOR_H_
