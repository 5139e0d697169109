// Putting a worker back after a request, and checking that it is.
#include "tools/fcgi/worker_reset.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// How many times the children are looked at again: each look ends one generation of what a
// request left, whose children then come to the caller.
constexpr int kLeftoverRounds = 64;

// The caller's children, as the system lists them for its thread.
std::vector<pid_t> childProcesses() {
  std::vector<pid_t> children;
  std::FILE* list = std::fopen("/proc/thread-self/children", "re");
  if (list == nullptr) return children;
  long pid = 0;
  while (std::fscanf(list, "%ld", &pid) == 1) children.push_back(static_cast<pid_t>(pid));
  std::fclose(list);
  return children;
}

// Reaps the children that have ended; false when the caller has no child at all.
bool reapEnded() {
  pid_t reaped = 0;
  while ((reaped = waitpid(-1, nullptr, WNOHANG)) > 0) {
  }
  return reaped == 0 || errno != ECHILD;
}

// Whether the environment holds exactly `entries`, in order; compared where it stands.
bool environmentIs(const std::vector<std::string>& entries) {
  const std::vector<StoredEntry> stored = storedEntries();
  if (stored.size() != entries.size()) return false;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (entries[i] != stored[i].text) return false;
  }
  return true;
}

// Whether the process's open descriptors are exactly `expected` (as listOpenDescriptors lists them
// through `kept`). Where the system gives the number of open descriptors as the size of their
// directory, that number and each expected descriptor's file are looked at: every expected one
// there, on its file, and no more of them than that, is the same set, found without listing the
// directory. Elsewhere the directory is listed.
bool descriptorsAre(const std::vector<OpenDescriptor>& expected, DescriptorDirectory& kept) {
  std::vector<OpenDescriptor> open;
  if (kept.directory == nullptr) {
    return listOpenDescriptors(open, &kept) && open == expected;
  }
  struct stat listing;
  if (fstat(dirfd(kept.directory.get()), &listing) != 0 || listing.st_size <= 0) {
    return listOpenDescriptors(open, &kept) && open == expected;
  }
  // The directory's own descriptor is counted too.
  if (static_cast<std::uint64_t>(listing.st_size) != expected.size() + 1) return false;
  for (const OpenDescriptor& one : expected) {
    struct stat status;
    if (fstat(one.descriptor, &status) != 0 || status.st_dev != one.device ||
        status.st_ino != one.inode) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool listOpenDescriptors(std::vector<OpenDescriptor>& open, DescriptorDirectory* kept) {
  open.clear();
  DescriptorDirectory once;
  DescriptorDirectory& from = kept != nullptr ? *kept : once;
  if (from.directory == nullptr) {
    from.directory.reset(opendir("/proc/self/fd"));
    if (from.directory == nullptr) return false;
  } else {
    rewinddir(from.directory.get());
  }
  DIR* listing = from.directory.get();
  const int own = dirfd(listing);
  while (const dirent* entry = readdir(listing)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const int descriptor = std::atoi(entry->d_name);
    if (descriptor == own) continue;
    OpenDescriptor one;
    one.descriptor = descriptor;
    struct stat status;
    if (fstat(descriptor, &status) == 0) {
      one.device = status.st_dev;
      one.inode = status.st_ino;
    }
    open.push_back(one);
  }
  std::sort(open.begin(), open.end(), [](const OpenDescriptor& a, const OpenDescriptor& b) {
    return a.descriptor < b.descriptor;
  });
  return true;
}

bool endLeftoverProcesses(const std::vector<pid_t>& keep) {
  pid_t ownGroup = 0;
  for (int round = 0; round < kLeftoverRounds; ++round) {
    // With processes to keep, only the others are reaped: a kept one that has ended is its
    // owner's to reap, with its status.
    if (keep.empty() && !reapEnded()) return true;
    if (ownGroup == 0) ownGroup = getpgrp();
    std::vector<pid_t> left;
    for (pid_t child : childProcesses()) {
      if (std::find(keep.begin(), keep.end(), child) == keep.end()) left.push_back(child);
    }
    if (left.empty()) return true;
    for (pid_t child : left) {
      const pid_t group = getpgid(child);
      if (group > 0 && group != ownGroup) killpg(group, SIGKILL);
      kill(child, SIGKILL);
    }
    for (pid_t child : left) {
      while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  return false;
}

bool recordWorkerStart(WorkerStart& start) {
  start.variables = saveVariables();
  start.directory = Descriptor(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat status;
  if (!start.directory.valid() || fstat(start.directory.fd, &status) != 0) return false;
  start.directoryDevice = status.st_dev;
  start.directoryInode = status.st_ino;
  start.input = Descriptor(fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3));
  start.output = Descriptor(fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
  start.errors = Descriptor(fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
  return start.input.valid() && start.output.valid() && start.errors.valid();
}

ResetFault resetWorker(WorkerStart& start, const std::vector<OpenDescriptor>& before) {
  std::fflush(stdout);
  std::clearerr(stdout);
  const bool standard = dup2(start.input.fd, STDIN_FILENO) == STDIN_FILENO &&
                        dup2(start.output.fd, STDOUT_FILENO) == STDOUT_FILENO &&
                        dup2(start.errors.fd, STDERR_FILENO) == STDERR_FILENO;
  restoreVariables(start.variables);
  const bool entered = fchdir(start.directory.fd) == 0;
  const bool noneLeft = endLeftoverProcesses();

  if (!environmentIs(start.variables.entries)) return ResetFault::Environment;
  struct stat here;
  if (!entered || stat(".", &here) != 0 || here.st_dev != start.directoryDevice ||
      here.st_ino != start.directoryInode) {
    return ResetFault::Directory;
  }
  if (!standard || !descriptorsAre(before, start.descriptors)) return ResetFault::Descriptors;
  if (!noneLeft) return ResetFault::Processes;
  return ResetFault::None;
}

const char* resetFaultName(ResetFault fault) {
  switch (fault) {
    case ResetFault::None:
      return "nothing";
    case ResetFault::Environment:
      return "its environment";
    case ResetFault::Directory:
      return "its working directory";
    case ResetFault::Descriptors:
      return "its open descriptors";
    case ResetFault::Processes:
      return "a process the request left";
  }
  return "?";
}
