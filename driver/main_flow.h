// The life of one request, from the configuration file to the exit status.
#ifndef QUILLMERE_DRIVER_MAIN_FLOW_H_
#define QUILLMERE_DRIVER_MAIN_FLOW_H_

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "driver/settings.h"
#include "exec/directory_stack.h"
#include "exec/file_stream.h"
#include "store/script_environment.h"
#include "template/processing_pass.h"

// The most passes a request runs. When the last of them still reports a change, its output is the
// page all the same.
constexpr std::int32_t kMaxPasses = 100;

// Everything a request works with besides the variable store, read at its start and owned by the
// main flow, which hands each part to the operations that need it.
struct RequestContext {
  Settings settings;               // read once, after the configuration file
  LaunchEnvironment launch;        // the launch values, recorded before the request's parameters
  DirectoryStack directories;      // the starting directory at the bottom
  std::string temporaryDirectory;  // where temporary files go when memory files cannot be had
};

// The pass context of a request: its settings, directory stack and launch values.
PassContext passContextOf(RequestContext& request);

// Makes a temporary file for the pass loop; nullptr when none can be made.
using TemporaryFileMaker = std::function<FilePointer()>;

// How the pass loop ended.
enum class PassLoopEnd : std::uint8_t {
  Settled = 0,          // a pass changed nothing, or the next one would only copy: its output is
                        // the page
  PassBound = 1,        // the kMaxPasses-th pass still changed something: its output is the page
  Overflowed = 2,       // a pass reached its output bound: the page is empty
  Failed = 3,           // a pass could not write its output whole: the page is empty
  NoTemporaryFile = 4,  // no file for a pass after the first: the page is empty
  SinglePass = 5,       // not even the first temporary file: one pass wrote straight to the page
};

// Runs passes from `templateFile` until one reports no change and copies its output to `page`.
// When not even the first temporary file can be made, one pass writes straight to `page`. When a
// later one cannot be made, or a pass cannot write its output whole (its bound, no memory, no
// space, the file-size limit), nothing is written to `page`: no earlier pass's output is served,
// since it may hold what only a later pass would have carried out. Closes nothing it was given.
PassLoopEnd runPassLoop(PassContext& context, std::FILE* templateFile, std::FILE* page,
                        const TemporaryFileMaker& makeTemporaryFile);

// Sets the process up for requests, once, before the first: the request signals
// (installRequestSignals), descriptors 0, 1 and 2 open, and standard output's buffer.
void prepareRequestProcess();

// Serves the request described by the environment and standard input in a process already set up
// (by prepareRequestProcess, or by a responder that sets up its workers itself); writes the whole
// response to standard output, flushed, and yields the exit status: 1 when the request names no
// entry point or one the alias file does not list, 0 otherwise. It leaves the environment (the
// configuration file's variables, the request's parameters) and the working directory as the
// request left them: a process that serves another request puts them back first.
int serveRequest();

// The CGI program's whole run: prepareRequestProcess, then serveRequest.
int runRequest();

#endif  // QUILLMERE_DRIVER_MAIN_FLOW_H_
