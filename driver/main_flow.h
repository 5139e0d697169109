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
#include "store/key_value_cache.h"
#include "store/script_environment.h"
#include "template/pass_observer.h"
#include "template/processing_pass.h"

// The most passes a request runs. When the last of them still reports a change, its output is the
// page all the same.
constexpr std::int32_t kMaxPasses = 100;

struct RequestObserver;

// Everything a request works with besides the variable store, read at its start and owned by the
// main flow, which hands each part to the operations that need it.
struct RequestContext {
  Settings settings;               // read once, after the configuration file
  LaunchEnvironment launch;        // the launch values, recorded before the request's parameters
  DirectoryStack directories;      // the starting directory at the bottom
  std::string temporaryDirectory;  // where temporary files go when memory files cannot be had
  const RequestObserver* observer = nullptr;  // when the request is traced
};

// The pass context of a request: its settings, directory stack and launch values, and its
// observer's pass reports when it has one.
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

// One pass of the loop, as a traced request reports it.
struct PassEndEvent {
  std::int32_t pass = 0;          // 1 for the first
  std::int64_t inputBytes = -1;   // the size of what it read; -1 when unknown
  std::int64_t outputBytes = -1;  // the size of what it wrote; -1 when unknown
  PassResult result = PassResult::Unchanged;
};

// What a traced request is told besides its passes' reports. The functions are called in the
// order of the request with `pass.receiver`; a null one is not called.
struct RequestObserver {
  PassObserver pass;  // what each pass does (template/pass_observer.h)
  // The entry point the request names and the template the alias file gives it (empty when the
  // alias file lists no such entry point), before the template is opened.
  void (*routed)(void* receiver, std::string_view entryPoint,
                 std::string_view templatePath) = nullptr;
  // Each pass of the loop, when it has ended.
  void (*passEnded)(void* receiver, const PassEndEvent& event) = nullptr;
  // Why the loop ended, after `passes` passes (0: the template was served as it stands).
  void (*loopEnded)(void* receiver, PassLoopEnd end, std::int32_t passes) = nullptr;
};

// Runs passes from `templateFile` until one reports no change and copies its output to `page`.
// When not even the first temporary file can be made, one pass writes straight to `page`. When a
// later one cannot be made, or a pass cannot write its output whole (its bound, no memory, no
// space, the file-size limit), nothing is written to `page`: no earlier pass's output is served,
// since it may hold what only a later pass would have carried out. Closes nothing it was given.
// Tells `observer`, when given, of every pass and of the end.
PassLoopEnd runPassLoop(PassContext& context, std::FILE* templateFile, std::FILE* page,
                        const TemporaryFileMaker& makeTemporaryFile,
                        const RequestObserver* observer = nullptr);

// Where a request's response goes, who is told what it does, and what the process keeps from one
// request to the next. The CGI program writes both parts to standard output, has no observer and
// keeps nothing.
struct RequestOptions {
  std::FILE* header = stdout;  // the header lines and the blank line that ends them
  std::FILE* body = stdout;    // the page or the error page
  const RequestObserver* observer = nullptr;
  // When given, the configuration file and the alias file are read through it
  // (store/key_value_cache.h), which a process serving request after request keeps.
  KeyValueFileCache* keyValueFiles = nullptr;
};

// Which page a request was answered with.
enum class ResponsePage : std::uint8_t {
  Page = 0,          // the page was served (empty when the pass loop could not finish)
  NoEntryPoint = 1,  // the error page "no entry point specified" (400, or 405 for the method)
  InvalidAlias = 2,  // the error page "invalid alias" (404)
  NoInputFile = 3,   // the error page "no input file" (404)
};

struct RequestOutcome {
  int exitStatus = 0;  // what the CGI program exits with
  ResponsePage page = ResponsePage::Page;
};

// Serves the request as serveRequest() does, but writes the response's header to
// `options.header` and its body to `options.body`, both flushed, and tells `options.observer` what
// it does.
RequestOutcome serveRequest(const RequestOptions& options);

// Sets the process up for requests, once, before the first: the request signals
// (installRequestSignals), descriptors 0, 1 and 2 open, and standard output's buffer.
void prepareRequestProcess();

// Serves the request described by the environment and standard input in a process already set up
// (by prepareRequestProcess, or by a responder that sets up its workers itself); writes the whole
// response to standard output, flushed, and yields the exit status: 1 when the request names no
// entry point or one the alias file does not list, 0 otherwise. It leaves the environment (the
// configuration file's variables, the request's parameters) and the working directory as the
// request left them: a process that serves another request puts them back first. The same as
// serveRequest with the default options.
int serveRequest();

// The CGI program's whole run: prepareRequestProcess, then serveRequest.
int runRequest();

#endif  // QUILLMERE_DRIVER_MAIN_FLOW_H_
