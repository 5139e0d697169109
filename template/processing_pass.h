// One processing pass: a template document in, its processed form out. Text, comments and ordinary
// tags are copied byte for byte; SPECIAL directives insert, assign and include; server script
// regions run through the script runner.
#ifndef QUILLMERE_TEMPLATE_PROCESSING_PASS_H_
#define QUILLMERE_TEMPLATE_PROCESSING_PASS_H_

#include <cstdint>
#include <cstdio>
#include <string_view>

#include "exec/directory_stack.h"
#include "store/script_environment.h"

struct PassObserver;

// The most bytes one top-level pass, its includes and its scripts included, may write. A pass that
// would write more stops where it stands: PassResult::Overflowed.
constexpr std::int64_t kMaxPassOutputBytes = std::int64_t{256} << 20;

// How deep INCLUDE may nest below the template. An INCLUDE that would go deeper is handled like one
// whose file cannot be opened: the tag is copied.
constexpr std::int32_t kMaxIncludeDepth = 32;

// How many included files one top-level pass may process, at every depth together. An INCLUDE
// beyond that is handled like one whose file cannot be opened: the tag is copied. Without it a file
// that includes itself twice would double its work with every level of nesting.
constexpr std::int32_t kMaxIncludesPerPass = 10000;

// What a pass works with besides its two streams. The request owns every part and hands it down.
struct PassContext {
  std::string_view scriptCommand;    // the scriptCommand setting: the command line of PERL regions
  std::string_view defaultLanguage;  // the defaultLanguage setting
  DirectoryStack& directories;  // the request's directory stack, which includes enter and leave
  LaunchEnvironment& launch;    // what every script is started with
  // Told what the pass does, when the request is traced (template/pass_observer.h); nullptr when
  // it is not, which is every request the program serves.
  const PassObserver* observer = nullptr;
};

// What a top-level pass did. Only Unchanged and Changed leave an output that may be served.
enum class PassResult : std::uint8_t {
  Unchanged = 0,   // nothing inserted, assigned or run: the output is final
  Changed = 1,     // a value inserted, a variable assigned, a script region handed on, an include
                   // whose pass changed something: the output wants another pass
  Overflowed = 2,  // the output reached kMaxPassOutputBytes and stopped there
  Failed = 3,      // no memory, an unreadable input or included file, a write or flush of the
                   // output that failed (no space, the file-size limit), or a script whose output
                   // cannot be whole (runScript)
};

// How a pass walks a document's segments.
enum class PassWalk : std::uint8_t {
  AsFound = 0,          // each segment classified and carried out as the tokenizer yields it
  OverSegmentList = 1,  // the whole segment list made and classified first, then walked: the plain
                        // algorithm, which the tests hold AsFound to
};

// What a pass knows, from the bytes it wrote itself, of the words a further pass acts on
// (kActiveWords in some letter case) in its output.
enum class OutputWords : std::uint8_t {
  None = 0,     // every byte of the output went through the pass, and none of the words is there
  Some = 1,     // one of the words is in the output
  Unknown = 2,  // a script wrote to the output too, past the pass, or the pass did not finish:
                // only reading the output tells
};

// The result as one lower-case word, for reports: "unchanged", "changed", "overflowed" or
// "failed".
std::string_view passResultName(PassResult result);

// Reads `input` whole from its first byte, processes it and appends the result to `output`, which
// it flushes at the end. Neither stream is closed. The working directory is as it was when the pass
// returns, whatever happened inside its includes; running out of memory anywhere in the pass, its
// includes and scripts included, stops it there with PassResult::Failed. Both walks write the same
// bytes and yield the same result. With `words`, the pass also looks through what it writes, as it
// writes it, for the words a further pass acts on, and tells what it found there.
PassResult processPass(PassContext& context, std::FILE* input, std::FILE* output,
                       PassWalk walk = PassWalk::AsFound, OutputWords* words = nullptr);

#endif  // QUILLMERE_TEMPLATE_PROCESSING_PASS_H_
