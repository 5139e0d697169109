// The commands a request starts: how they are started and waited for, how the program's own
// signals are set so that a failed write shows as one, and how a command ends with the program.
#ifndef QUILLMERE_EXEC_CHILD_PROCESS_H_
#define QUILLMERE_EXEC_CHILD_PROCESS_H_

#include <optional>

// Sets how the program takes signals for the rest of its run. SIGXFSZ is ignored, so that a write
// past the file-size limit fails, and is seen to fail, instead of killing the program. SIGTERM,
// SIGINT and SIGHUP (a web server ending a CGI that runs too long) end the process group of the
// command that runs, if one does: SIGTERM, then SIGKILL to what is left of it after a grace of a
// second; the program waits for all of the group (it is made the subreaper of the processes its
// commands leave behind, so that they stay its children) and exits with status 128 + the signal's
// number, writing nothing more. The main flow calls it first.
void installRequestSignals();

// In place of installRequestSignals, for a process that serves requests one after another (a
// FastCGI responder's worker): SIGXFSZ is ignored and the process is made the subreaper as there,
// SIGTERM, SIGINT and SIGHUP are left as the caller has set them, and `timeoutSignal` (the signal
// of the caller's request timer) ends the request as they do there: the running command's process
// group gets SIGTERM, then SIGKILL after the grace, and the process exits with 128 +
// `timeoutSignal`, writing nothing more. Commands start with `timeoutSignal` at its default.
void installServingSignals(int timeoutSignal);

// A program to start: each of `candidates` in turn (as the shell tries the files its search path
// names) with `arguments` and `environment`, and, when none of them can be started, the fallback
// program with its own arguments and environment. Every array ends in a null pointer; the fallback
// may be absent (fallbackPath nullptr).
struct ChildProgram {
  const char* const* candidates = nullptr;
  char* const* arguments = nullptr;
  char* const* environment = nullptr;
  const char* fallbackPath = nullptr;
  char* const* fallbackArguments = nullptr;
  char* const* fallbackEnvironment = nullptr;
};

// How a child ended, and which of its programs it became.
struct ChildEnd {
  int waitStatus = 0;
  bool fellBack = false;  // a candidate could not be started and the fallback was
};

// Starts `program` with descriptor `input` as its standard input, `output` as its standard output,
// `error` as its standard error (the program's own when it is 2; any other must be above 2), and
// no other descriptor, in a process group of its own. A
// candidate that does not exist (ENOENT, ENOTDIR) makes way for the next; any other failure to
// start one, or the last, makes way for the fallback at once. SIGXFSZ, SIGTERM, SIGINT and SIGHUP
// are at their defaults in it, whatever the program's own settings, and it is sent SIGKILL when
// the program dies first. Waits for it to end; nothing when it could not be started (a child that
// can start nothing ends with status 127).
std::optional<ChildEnd> runChild(const ChildProgram& program, int input, int output,
                                 int error = 2);

// What became of a program run with a time limit.
struct TimedRun {
  bool started = false;
  bool timedOut = false;  // it was still running after the time limit and was told to end
  int waitStatus = 0;     // its wait status, when started
};

// For the site tools: starts the program `path` with `arguments` and `environment` (each ending in
// a null pointer), descriptor `input` as its standard input (an empty one when `input` is -1),
// `output` as its standard output, `errorOutput` as its standard error (the caller's when
// `errorOutput` is -1), and no other descriptor, in a process group of its own, and waits for it.
// One still running after `timeoutSeconds` is sent SIGTERM, as a web server ends a CGI (the
// program then ends the scripts it started); one still running `graceSeconds` after that is killed
// with its group.
TimedRun runProgramWithTimeout(const char* path, char* const arguments[], char* const environment[],
                               int input, int output, int errorOutput, int timeoutSeconds,
                               int graceSeconds);

#endif  // QUILLMERE_EXEC_CHILD_PROCESS_H_
