// What a worker that serves requests in its own process puts back after each one, and the check
// that everything a request can change is back: the environment, the working directory, the open
// descriptors, and no process left. Also the ending of processes a request left behind, which the
// main process uses for the workers it lost.
#ifndef QUILLMERE_TOOLS_FCGI_WORKER_RESET_H_
#define QUILLMERE_TOOLS_FCGI_WORKER_RESET_H_

#include <dirent.h>
#include <sys/types.h>

#include <memory>
#include <vector>

#include "exec/descriptor.h"
#include "store/variable_store.h"

// An open descriptor and the file it refers to.
struct OpenDescriptor {
  int descriptor = -1;
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const OpenDescriptor&) const = default;
};

// The directory the process's open descriptors are listed from, kept open from one listing to the
// next so that a listing after every request opens nothing (and allocates no buffer).
struct DirectoryCloser {
  void operator()(DIR* directory) const { closedir(directory); }
};
struct DescriptorDirectory {
  std::unique_ptr<DIR, DirectoryCloser> directory;  // opened at the first listing
};

// The process's open descriptors, lowest first (the one used to list them left out: `kept`'s,
// when given, which stays open for the next listing). False when they cannot be listed.
bool listOpenDescriptors(std::vector<OpenDescriptor>& open, DescriptorDirectory* kept = nullptr);

// Kills every child process of the caller that `keep` does not name, with its process group
// unless that is the caller's own, and waits for each; their children, which come to the caller as
// their subreaper, go the same way. A child that `keep` names is never reaped. True when no such
// child is left.
bool endLeftoverProcesses(const std::vector<pid_t>& keep = {});

// The state a worker starts each request from, recorded once when it starts.
struct WorkerStart {
  SavedVariables variables;
  Descriptor directory;  // the starting working directory
  dev_t directoryDevice = 0;
  ino_t directoryInode = 0;
  Descriptor input;  // copies of descriptors 0, 1 and 2
  Descriptor output;
  Descriptor errors;
  DescriptorDirectory descriptors;  // for the listing after each request
};

// Records the environment, the working directory and descriptors 0, 1 and 2 as they stand. False
// when one cannot be kept.
bool recordWorkerStart(WorkerStart& start);

// What was not back after a request.
enum class ResetFault {
  None = 0,
  Environment = 1,  // the environment differs from the starting one
  Directory = 2,    // the working directory is not the starting one
  Descriptors = 3,  // the open descriptors differ from `before`
  Processes = 4,    // a child process could not be ended
};

// Puts back what a request served in this process may have changed: flushes standard output and
// clears its error, puts the starting descriptors back as 0, 1 and 2, the starting environment and
// origin records, and the starting working directory, and ends every child process left. Then
// checks that the environment, the working directory and the open descriptors (`before`, listed
// before the request with start.descriptors) are as they were and that no child is left; the first
// that is not is named.
ResetFault resetWorker(WorkerStart& start, const std::vector<OpenDescriptor>& before);

// A word for the worker's message about `fault`.
const char* resetFaultName(ResetFault fault);

#endif  // QUILLMERE_TOOLS_FCGI_WORKER_RESET_H_
