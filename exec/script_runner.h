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

#include "template/segment.h"

// Remembers the variables that decide how the command interpreter and the script command start and
// what they load (PATH, IFS, PERL5OPT, LD_*, TZ, LANG, GLIBC_TUNABLES, *_PROXY, ...), as they stand
// now. Every later script gets these values, whatever the request's parameters or ADD directives
// assigned since. The main flow calls it once, after the configuration file and before the
// request's parameters.
void recordLaunchEnvironment();

// True for a variable name that recordLaunchEnvironment holds fixed, compared without regard to
// letter case.
bool isLaunchVariable(std::string_view name);

// How readily an entry is left out of a script's environment when the entries do not all fit:
// the request's parameters first, then the rest of what came from outside (the web server's
// variables, the request's headers among them), then the site's own values, and the launch values
// only when they alone do not fit.
enum class EntryRank {
  Launch = 0,   // a launch variable's recorded value
  Site = 1,     // the configuration file or an ADD directive
  Outside = 2,  // inherited from the web server
  Request = 3,  // a request parameter
};

struct EnvironmentEntry {
  const char* text = nullptr;  // NAME=VALUE, ending in a zero byte
  std::size_t size = 0;        // the bytes of text before its zero byte
  EntryRank rank = EntryRank::Outside;
};

// The bytes a script's environment may take when the system gives `argumentSpace` bytes to a new
// program's arguments and environment together (sysconf(_SC_ARG_MAX)): 1 MiB, or half of that
// space when it is smaller, so that the arguments and what the shell adds still fit. Each entry
// counts its bytes, its terminating zero byte and one pointer.
std::size_t environmentBudget(long argumentSpace);

// The environment a script command started now is given: the variable store as it stands, with the
// launch variables as recordLaunchEnvironment found them, fitted by fitEnvironment. The texts
// belong to the store and to the recorded launch values: valid until the next assignment.
std::vector<const char*> scriptEnvironment();

// The texts of `entries`, in order, without those the system cannot hand to a new program: every
// entry longer than 128 KiB less one byte, then, while the rest cost more than `budget`, the
// longest entries of the most readily dropped rank (EntryRank), the earliest first among entries of
// one length. Costs linear time in the entries, plus one sort of each rank that gives up entries.
std::vector<const char*> fitEnvironment(const std::vector<EnvironmentEntry>& entries,
                                        std::size_t budget);

// What a script command left in the pass's output.
struct ScriptOutput {
  std::int64_t appended = 0;  // bytes appended to the output's file; 0 when the count is unknown
  bool whole = true;          // false when the output cannot be whole (see runScript)
};

// Runs `command` through /bin/sh -c in the current working directory with bytes
// document.bytes[segment.first..segment.last] as its standard input and `output`'s file as its
// standard output (after flushing `output`); standard error is the program's own. Only descriptors
// 0, 1 and 2 reach the command. Waits for it to end. A command that cannot be started, or fails,
// is silent. The output is not whole, and the command does not run, when its input cannot be
// written whole or `output` cannot be flushed; it is not whole either when the command was ended
// by SIGXFSZ or its output's file reached the file-size limit.
ScriptOutput runScript(const DocumentBuffer& document, const Segment& segment, std::FILE* output,
                       const std::string& command);

#endif  // QUILLMERE_EXEC_SCRIPT_RUNNER_H_
