// Files opened, created, read and copied by a request.
#include "exec/file_stream.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "common/text.h"
#include "exec/descriptor.h"

namespace {

// A stream over `descriptor`, which it then owns; nullptr (the descriptor closed) when none can be
// made.
FilePointer streamOf(Descriptor descriptor, const char* mode) {
  if (!descriptor.valid()) return nullptr;
  std::FILE* file = fdopen(descriptor.fd, mode);
  if (file == nullptr) return nullptr;
  descriptor.release();
  return FilePointer(file);
}

bool writeAll(int descriptor, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t written = write(descriptor, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// Asks for the whole huge pages inside a large buffer about to be filled: a buffer of many
// megabytes then takes a few page faults instead of one per page, and fewer address translations
// while it is walked. Only advice: where the system has none to give, the pages stay small.
void adviseHugePages(unsigned char* bytes, std::size_t size) {
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  if (size < 2 * kHugePage) return;
  const auto start = reinterpret_cast<std::uintptr_t>(bytes);
  const std::uintptr_t from = (start + kHugePage - 1) / kHugePage * kHugePage;
  const std::uintptr_t to = (start + size) / kHugePage * kHugePage;
  if (from < to) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

}  // namespace

void openStandardDescriptors() {
  for (int descriptor = 0; descriptor <= 2; ++descriptor) {
    if (fcntl(descriptor, F_GETFD) >= 0 || errno != EBADF) continue;
    Descriptor opened(open("/dev/null", descriptor == 0 ? O_RDONLY : O_WRONLY));
    // The lowest free descriptor is the one missing, so the open usually fills its place itself.
    if (opened.fd == descriptor) {
      opened.release();
    } else if (opened.valid()) {
      dup2(opened.fd, descriptor);
    }
  }
  static char buffer[1 << 16];
  std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
}

FilePointer openFileForReading(const char* name) {
  // Non-blocking, so that naming a pipe with no writer cannot hold the request.
  Descriptor descriptor(open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!descriptor.valid()) return nullptr;
  struct stat status;
  if (fstat(descriptor.fd, &status) != 0 || !S_ISREG(status.st_mode)) return nullptr;
  // Of the flags F_SETFL sets, the open asked for none but O_NONBLOCK: setting none clears it.
  if (fcntl(descriptor.fd, F_SETFL, 0) != 0) return nullptr;
  return streamOf(std::move(descriptor), "rb");
}

OpenFailure openFailureOf(const char* name) {
  struct stat status;
  if (stat(name, &status) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? OpenFailure::Missing : OpenFailure::Unreadable;
  }
  return S_ISREG(status.st_mode) ? OpenFailure::Unreadable : OpenFailure::NotRegularFile;
}

FilePointer createTemporaryFile(const std::string& fallbackDirectory) {
  Descriptor descriptor(memfd_create("quillmere", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!descriptor.valid()) return createAnonymousFileIn(fallbackDirectory);
  return streamOf(std::move(descriptor), "w+b");
}

std::string recordTemporaryDirectory() {
  const char* value = getenv("TMPDIR");
  return value != nullptr && *value != '\0' ? value : P_tmpdir;
}

FilePointer createAnonymousFileIn(const std::string& directory) {
  return streamOf(Descriptor(open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)), "w+b");
}

bool releasePages(unsigned char* bytes, std::int64_t first, std::int64_t last) {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(bytes) + static_cast<std::uintptr_t>(first);
  const auto end = reinterpret_cast<std::uintptr_t>(bytes) + static_cast<std::uintptr_t>(last);
  const std::uintptr_t from = (start + page - 1) / page * page;
  const std::uintptr_t to = end / page * page;
  if (from >= to) return true;
  // Private anonymous memory: the pages go, and any later read finds zero bytes in their place.
  return madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED) == 0;
}

std::int64_t fileSize(std::FILE* file) {
  if (std::fflush(file) != 0) return -1;
  struct stat status;
  if (fstat(fileno(file), &status) != 0) return -1;
  return static_cast<std::int64_t>(status.st_size);
}

bool reachesFileSizeLimit(std::int64_t size) {
  rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
  return static_cast<std::uint64_t>(size) >= limit.rlim_cur;
}

std::int64_t readWholeFile(std::FILE* file, std::unique_ptr<unsigned char[]>& bytes,
                           std::int64_t limit) {
  // Straight from the descriptor, by position: one system call for the size and one per piece read,
  // where the stream would seek and read through its small buffer.
  if (std::fflush(file) != 0) return -1;
  const int descriptor = fileno(file);
  const off_t size = lseek(descriptor, 0, SEEK_END);
  if (size < 0 || size > limit) return -1;
  bytes.reset(new (std::nothrow) unsigned char[static_cast<std::size_t>(size) + 1]);
  if (!bytes) return -1;
  if (size == 0) return 0;
  adviseHugePages(bytes.get(), static_cast<std::size_t>(size));
  off_t got = 0;
  while (got < size) {
    ssize_t piece = pread(descriptor, bytes.get() + got, static_cast<std::size_t>(size - got), got);
    if (piece < 0 && errno == EINTR) continue;
    if (piece <= 0) break;
    got += piece;
  }
  if (got == 0) return -1;
  return static_cast<std::int64_t>(got);
}

bool copyFile(std::FILE* file, std::FILE* to) {
  if (std::fflush(to) != 0) return false;
  const std::int64_t size = fileSize(file);
  const int from = fileno(file);
  const int destination = fileno(to);
  bool ok = true;
  if (size > 0) {
    off_t offset = 0;
    // The kernel copies from the page file straight to the server's pipe where it can.
    while (offset < size) {
      ssize_t sent = sendfile(destination, from, &offset, static_cast<std::size_t>(size - offset));
      if (sent > 0) continue;
      if (sent < 0 && errno == EINTR) continue;
      break;
    }
    if (offset < size) {
      // sendfile is not possible on every pair of files: fall back to reading and writing.
      constexpr std::size_t kPiece = 1 << 16;
      const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kPiece);
      while (ok && offset < size) {
        ssize_t got = pread(from, buffer.get(), kPiece, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        ok = writeAll(destination, buffer.get(), static_cast<std::size_t>(got));
        offset += got;
      }
    }
    ok = ok && offset >= size;
  }
  return ok;
}

bool appendToStream(std::FILE* to, const void* data, std::size_t size) {
  // The stream's own buffer would first take what fits of a large piece and write that by itself.
  if (__fpending(to) == 0) return writeAll(fileno(to), static_cast<const char*>(data), size);
  return fwrite_unlocked(data, 1, size, to) == size;
}

namespace {

constexpr int kFrozenSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;

// Whether the file of `descriptor` can no longer change in size or bytes.
bool isFrozen(int descriptor) {
  const int seals = fcntl(descriptor, F_GET_SEALS);
  return seals >= 0 && (seals & kFrozenSeals) == kFrozenSeals;
}

}  // namespace

bool sealOwnFile(std::FILE* file) {
  if (std::fflush(file) != 0) return false;
  const int descriptor = fileno(file);
  return fcntl(descriptor, F_ADD_SEALS, kFrozenSeals) == 0 && isFrozen(descriptor);
}

std::optional<bool> fileHoldsUpcasedWord(std::FILE* file,
                                         std::span<const std::string_view> upperWords) {
  return fileHoldsUpcasedWord(file, upperWords, fileSize(file));
}

std::optional<bool> fileHoldsUpcasedWord(std::FILE* file,
                                         std::span<const std::string_view> upperWords,
                                         std::int64_t size) {
  if (size < 0) return std::nullopt;
  // A large file that can no longer change is looked through where it lies, without a copy:
  // nothing can cut it short under the mapping. A small one costs less to read than to map.
  constexpr std::int64_t kLeastMapped = std::int64_t{1} << 20;
  if (size >= kLeastMapped && isFrozen(fileno(file))) {
    void* mapped =
        mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, fileno(file), 0);
    if (mapped != MAP_FAILED) {
      const bool holds = holdsAnyUpcasedWord(static_cast<const unsigned char*>(mapped),
                                             static_cast<std::size_t>(size), upperWords);
      munmap(mapped, static_cast<std::size_t>(size));
      return holds;
    }
  }
  // Each piece is read after the last bytes of the one before, so that a word across two pieces
  // is seen.
  constexpr std::size_t kKept = 63;
  constexpr std::size_t kPiece = 1 << 16;
  // Left unfilled: only the bytes read are ever looked at.
  const std::unique_ptr<unsigned char[]> buffer =
      std::make_unique_for_overwrite<unsigned char[]>(kKept + kPiece);
  const int descriptor = fileno(file);
  std::int64_t read = 0;
  std::size_t kept = 0;
  for (;;) {
    const ssize_t got = pread(descriptor, buffer.get() + kept, kPiece, read);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    read += got;
    const std::size_t held = kept + static_cast<std::size_t>(got);
    if (holdsAnyUpcasedWord(buffer.get(), held, upperWords)) return true;
    kept = std::min(held, kKept);
    std::memmove(buffer.get(), buffer.get() + held - kept, kept);
  }
  if (read != size) return std::nullopt;
  return false;
}

bool replaceFile(const std::string& directory, const std::string& fileName, std::string_view bytes,
                 std::string& error) {
  std::string temporary = directory + "/.quillmere-export-XXXXXX";
  Descriptor file(mkstemp(temporary.data()));
  if (!file.valid()) {
    error = std::strerror(errno);
    return false;
  }
  const mode_t mask = umask(0);
  umask(mask);
  bool good = fchmod(file.fd, 0666 & ~mask) == 0 && writeAll(file.fd, bytes.data(), bytes.size());
  if (!good) error = std::strerror(errno);
  if (close(file.release()) != 0 && good) {
    good = false;
    error = std::strerror(errno);
  }
  if (good && rename(temporary.c_str(), (directory + "/" + fileName).c_str()) != 0) {
    good = false;
    error = std::strerror(errno);
  }
  if (!good) unlink(temporary.c_str());
  return good;
}
