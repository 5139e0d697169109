// The commands a request starts: how they are started and waited for, and how the program's own
// signals are set so that a failed write shows as one.
#ifndef QUILLMERE_EXEC_CHILD_PROCESS_H_
#define QUILLMERE_EXEC_CHILD_PROCESS_H_

#include <optional>

// Sets how the program takes signals for the rest of its run: SIGXFSZ is ignored, so that a write
// past the file-size limit fails, and is seen to fail, instead of killing the program. The main
// flow calls it first.
void installRequestSignals();

// Starts the program `path` with `arguments` and `environment` (each ending in a null pointer),
// descriptor `input` as its standard input, `output` as its standard output, the program's standard
// error, and no other descriptor. SIGXFSZ is at its default in it, whatever the program's own
// setting. Waits for it to end and yields its wait status; nothing when it could not be started (a
// program that cannot be run ends with status 127).
std::optional<int> runChild(const char* path, char* const arguments[], char* const environment[],
                            int input, int output);

#endif  // QUILLMERE_EXEC_CHILD_PROCESS_H_
