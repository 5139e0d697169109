// What tells one version of a file from another without reading it: the file it is (device and
// inode), its size, and the times of its last change of bytes and of anything, to the nanosecond.
// A process that keeps what it read of a file looks here, on each use, to see that it still may.
#ifndef QUILLMERE_EXEC_FILE_IDENTITY_H_
#define QUILLMERE_EXEC_FILE_IDENTITY_H_

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <optional>

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modifiedNanoseconds = 0;  // since the epoch, as the file system records them
  std::int64_t changedNanoseconds = 0;   // the last change of the bytes, the name or the mode
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the regular file that `name` names now (after symbolic links). Nothing when there
// is no such file, when it is not a regular file, or when it cannot be looked at.
std::optional<FileIdentity> identifyFile(const char* name);

// The identity of the regular file `file` is open on. Nothing when it cannot be looked at or is
// not a regular file.
std::optional<FileIdentity> identifyOpenFile(std::FILE* file);

#endif  // QUILLMERE_EXEC_FILE_IDENTITY_H_
