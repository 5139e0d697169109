// Runs the built program exactly as a web server would: in a given working directory, with an
// environment holding only what the caller sets (and PATH), the request body on standard input, and
// standard output and the exit status captured. When QUILLMERE_TEST_WRAPPER is set (for example to
// a valgrind command line), its words are put in front of the program, so that every end-to-end
// case runs under that command.
#ifndef QUILLMERE_TESTS_SUPPORT_CGI_RUN_H_
#define QUILLMERE_TESTS_SUPPORT_CGI_RUN_H_

#include <sys/types.h>

#include <string>
#include <vector>

struct CgiRun {
  std::string program;                   // the executable; the built quillmere when empty
  std::string directory;                 // working directory of the process
  std::vector<std::string> environment;  // NAME=VALUE entries; PATH is added unless given
  std::string body;                      // standard input, read from a file
  std::vector<std::string> arguments;    // command-line words after the program name
  int timeoutSeconds = 60;               // the process is killed after this long
  long descriptorLimit = 0;              // RLIMIT_NOFILE for the process when above 0
  long addressSpaceLimit = 0;            // RLIMIT_AS for the process in bytes when above 0
  long fileSizeLimit = 0;                // RLIMIT_FSIZE for the process in bytes when above 0
  bool fileSizeSignalIgnored = false;    // start the process with SIGXFSZ ignored
  bool asNobody = false;                 // when run as root, run the process as nobody
  // Descriptors above 2 that the process starts with, open on /dev/null, as a web server may hand
  // them down; every other descriptor above 2 is closed.
  std::vector<int> openDescriptors;
};

struct CgiResult {
  std::string output;       // every byte written to standard output
  std::string errorOutput;  // every byte written to standard error
  int exitStatus = -1;      // exit status, or -1 when the process did not exit normally
  bool timedOut = false;
  long peakKilobytes = 0;     // peak resident memory of the process
  double elapsedSeconds = 0;  // wall-clock time from start to exit
};

CgiResult runCgi(const CgiRun& run);

// Runs a site tool, `program` with `arguments`, in `directory` with `environment` (and PATH), as
// runCgi runs the program.
CgiResult runTool(const std::string& program, const std::string& directory,
                  const std::vector<std::string>& arguments,
                  const std::vector<std::string>& environment = {});

// The body of a CGI response: everything after the first blank line; empty without one.
std::string bodyOf(const std::string& response);

// A run of the program that goes on while the test acts on it (sends it a signal, say): started as
// a web server would, directly, with standard output into a file, in a process group of its own.
// The environment, directory and body of `run` apply; its limits and wrapper do not.
struct CgiProcess {
  pid_t pid = -1;
  int output = -1;  // holds what the program wrote to standard output
};
CgiProcess startCgi(const CgiRun& run);

// Waits up to `seconds` for the process to end, then kills its process group. The result holds its
// output and exit status (-1 when it ended by a signal) and whether it timed out.
CgiResult finishCgi(CgiProcess& process, double seconds);

// Waits up to `seconds` for process `pid` to end (a zombie has ended); false if it still runs then.
bool waitUntilGone(pid_t pid, double seconds);

// The words of QUILLMERE_TEST_WRAPPER, split at spaces; empty when it is unset. A case whose time
// or memory bound is the program's own relaxes or skips that check when the program runs wrapped.
std::vector<std::string> testWrapper();

// The built program, and the source tree, as the build knows them.
std::string quillmereBinary();
std::string sourceDirectory();

#endif  // QUILLMERE_TESTS_SUPPORT_CGI_RUN_H_
