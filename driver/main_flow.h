// The life of one request, from the configuration file to the exit status.
#ifndef QUILLMERE_DRIVER_MAIN_FLOW_H_
#define QUILLMERE_DRIVER_MAIN_FLOW_H_

#include <cstdint>
#include <cstdio>

#include "exec/file_stream.h"

// The most passes a request runs. When the last of them still reports a change, its output is the
// page all the same.
constexpr std::int32_t kMaxPasses = 100;

// Makes a temporary file for the pass loop; createTemporaryFile unless a test substitutes another.
using TemporaryFileMaker = FilePointer (*)();

// Runs passes from `templateFile` until one reports no change and copies its output to standard
// output. When not even the first temporary file can be made, one pass writes straight to standard
// output. When a later one cannot be made, or a pass cannot write its output whole
// (passOutputWhole: its bound, no memory, no space, the file-size limit), the page is empty.
// Closes nothing it was given.
void runPassLoop(std::FILE* templateFile, TemporaryFileMaker makeTemporaryFile);

// Serves the request described by the environment and standard input; writes the whole response
// to standard output and yields the exit status: 1 when the request names no entry point or one the
// alias file does not list, 0 otherwise.
int runRequest();

#endif  // QUILLMERE_DRIVER_MAIN_FLOW_H_
