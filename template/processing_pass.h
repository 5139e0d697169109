// One processing pass: a template document in, its processed form out. Text, comments and ordinary
// tags are copied byte for byte; SPECIAL directives insert, assign and include; server script
// regions run through the script runner.
#ifndef QUILLMERE_TEMPLATE_PROCESSING_PASS_H_
#define QUILLMERE_TEMPLATE_PROCESSING_PASS_H_

#include <cstdint>
#include <cstdio>

// The most bytes one top-level pass, its includes and its scripts included, may write. A pass that
// would write more stops where it stands, its output not whole (passOutputWhole).
constexpr std::int64_t kMaxPassOutputBytes = std::int64_t{256} << 20;

// How deep INCLUDE may nest below the template. An INCLUDE that would go deeper is handled like one
// whose file cannot be opened: the tag is copied.
constexpr std::int32_t kMaxIncludeDepth = 32;

// How many included files one top-level pass may process, at every depth together. An INCLUDE
// beyond that is handled like one whose file cannot be opened: the tag is copied. Without it a file
// that includes itself twice would double its work with every level of nesting.
constexpr std::int32_t kMaxIncludesPerPass = 10000;

// Reads `input` whole from its first byte, processes it and appends the result to `output`, which
// it flushes at the end. Yields the changed flag: 1 when the pass inserted a value, assigned a
// variable, handed on a script segment that is not blank, ran an include whose pass changed
// something, or failed before writing anything (no memory, an unreadable input); 0 otherwise.
// Neither stream is closed. A top-level pass that runs out of memory anywhere, its includes and
// scripts included, stops there with its output not whole, the working directory as it found it.
std::int32_t processPass(std::FILE* input, std::FILE* output);

// Whether the last top-level pass wrote its output whole. It did not when it reached
// kMaxPassOutputBytes, could not get memory, could not read its input or an included file whole,
// had a write or flush of the output fail (no space, the file-size limit), or ran a script whose
// output cannot be whole (runScript). Such an output must not be served, nor another pass's.
bool passOutputWhole();

// Writes `value` as HTML text: & < > " ' become entity references, every other byte stays. This is
// how DISPLAY inserts a value that came from outside the site.
void writeEscapedValue(std::FILE* output, const char* value);

#endif  // QUILLMERE_TEMPLATE_PROCESSING_PASS_H_
