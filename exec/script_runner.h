// Runs one server script region through the configured command line: the region's bytes on the
// command's standard input, its standard output appended to the pass's output where the region
// stood.
#ifndef QUILLMERE_EXEC_SCRIPT_RUNNER_H_
#define QUILLMERE_EXEC_SCRIPT_RUNNER_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

// What one run of a script command did.
struct ScriptOutput {
  bool started = false;       // the interpreter was started and waited for
  int waitStatus = 0;         // its wait status, when started
  std::int64_t appended = 0;  // bytes appended to the output's file; 0 when the count is unknown
  bool whole = true;          // false when the output cannot be whole (see runScript)
  bool direct = false;        // the command was started without the shell
};

// How a script command is started.
enum class ScriptStart : std::uint8_t {
  DirectWhereNoShellIsNeeded = 0,  // without the shell when it could do nothing but start it
  ThroughShell = 1,                // always through /bin/sh -c
};

// Runs `command` as /bin/sh -c would, in the current working directory with the bytes of `script`
// as its standard input, `environment` (NAME=VALUE texts, without a closing null pointer) as the
// shell's environment, and `output`'s file as its standard output (after flushing `output`);
// standard error is descriptor `error`, the program's own when it is 2. Only descriptors 0, 1 and
// 2 reach the command. Waits for it
// to end. A command that cannot be started, or fails, is silent.
//
// A command the shell could do nothing with but split into words and start the first of
// (plainCommandWords) is started directly, found along the environment's PATH as the shell finds
// it, with the environment the shell would hand it (environmentThroughShell): the program sees
// what it would see through the shell, and no shell stands between it and the request. When it
// cannot be started so (not found, not executable, no "#!" line), it goes through the shell after
// all, so that the messages and exit statuses are the shell's. `start` ThroughShell always uses
// the shell. One difference remains in the wait status: a program started directly that a signal
// ends shows that signal, where the shell would have exited with 128 + its number.
//
// The output is not whole, and the command does not run, when its input cannot be written whole
// or `output` cannot be flushed; it is not whole either when the command was ended by SIGXFSZ or
// its output's file reached the file-size limit.
ScriptOutput runScript(std::string_view script, std::FILE* output, const std::string& command,
                       const std::vector<const char*>& environment,
                       ScriptStart start = ScriptStart::DirectWhereNoShellIsNeeded,
                       int error = 2);

#endif  // QUILLMERE_EXEC_SCRIPT_RUNNER_H_
