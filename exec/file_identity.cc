// Looking at a file's identity.
#include "exec/file_identity.h"

#include <sys/stat.h>

namespace {

// Turns what stat or fstat reports into a comparable identity, through one shared conversion, so
// that a name and an open stream on the same unchanged file compare equal.
std::int64_t nanosecondsOf(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

std::optional<FileIdentity> identityOf(const struct stat& status) {
  if (!S_ISREG(status.st_mode)) return std::nullopt;
  return FileIdentity{.device = status.st_dev,
                      .inode = status.st_ino,
                      .size = static_cast<std::int64_t>(status.st_size),
                      .modifiedNanoseconds = nanosecondsOf(status.st_mtim),
                      .changedNanoseconds = nanosecondsOf(status.st_ctim)};
}

}  // namespace

std::optional<FileIdentity> identifyFile(const char* name) {
  struct stat status;
  if (stat(name, &status) != 0) return std::nullopt;
  return identityOf(status);
}

std::optional<FileIdentity> identifyOpenFile(std::FILE* file) {
  struct stat status;
  // This asks about the open file itself, so another file renamed over its name does not alter
  // which one is identified.
  if (fstat(fileno(file), &status) != 0) return std::nullopt;
  return identityOf(status);
}
