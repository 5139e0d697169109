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
// what code they load (PATH, IFS, PERL5OPT, LD_*, ...), as they stand now. Every later script gets
// these values, whatever the request's parameters or ADD directives assigned since. The main flow
// calls it once, after the configuration file and before the request's parameters.
void recordLaunchEnvironment();

// True for a variable name that recordLaunchEnvironment holds fixed, compared without regard to
// letter case.
bool isLaunchVariable(std::string_view name);

// The environment a script command started now is given: the variable store as it stands, with the
// launch variables as recordLaunchEnvironment found them, fitted by fitEnvironment.
std::vector<std::string> scriptEnvironment();

// `entries` without those the system cannot hand to a new program: any entry longer than 128 KiB
// less one byte, and, while they add up to more than 1 MiB, the longest of the rest. Order is kept.
std::vector<std::string> fitEnvironment(std::vector<std::string> entries);

// Runs `command` through /bin/sh -c in the current working directory with bytes
// document.bytes[segment.first..segment.last] as its standard input and `output`'s file as its
// standard output (after flushing `output`); standard error is the program's own. Only descriptors
// 0, 1 and 2 reach the command. Waits for it to end. Failures are silent. Yields the number of
// bytes the command appended to `output`'s file, 0 when it appended none or the count cannot be
// found.
std::int64_t runScript(const DocumentBuffer& document, const Segment& segment, std::FILE* output,
                       const std::string& command);

#endif  // QUILLMERE_EXEC_SCRIPT_RUNNER_H_
