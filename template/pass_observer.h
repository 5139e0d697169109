// What a pass tells an observer while it walks a document: each directive carried out, each
// INCLUDE opened or refused, each server script region, each tag that looked like a directive but
// was copied, and each stretch of the document copied as it stands. A traced request hands an
// observer down in its PassContext; without one the pass reports nothing and does nothing for it.
#ifndef QUILLMERE_TEMPLATE_PASS_OBSERVER_H_
#define QUILLMERE_TEMPLATE_PASS_OBSERVER_H_

#include <chrono>
#include <cstdint>
#include <string_view>

#include "exec/file_stream.h"
#include "exec/script_runner.h"
#include "store/variable_store.h"
#include "template/segment.h"
#include "template/vocabulary.h"

// Where a segment stood in the document being walked.
struct SourcePlace {
  std::int32_t depth = 0;   // 0: the pass's own input; 1: a file it included; 2: one that included
  std::int32_t offset = 0;  // of the segment's first byte in its document, from 0
  std::int32_t line = 1;    // of that byte, from 1; only LF ends a line
  std::int32_t column = 1;  // of that byte within its line, in bytes, from 1
};

// A DISPLAY or an ADD carried out.
struct DirectiveEvent {
  SourcePlace place;
  DirectiveType type = DirectiveType::Display;
  std::string_view name;   // the NAME value as written
  std::string_view value;  // DISPLAY: the variable's value; ADD: the VALUE (empty: removed)
  VariableOrigin origin = VariableOrigin::Site;  // DISPLAY: who gave the value; Site values are
                                                 // written as markup, any other is escaped as text
  std::int64_t outputOffset = 0;  // the bytes the pass had written before the directive
  std::int64_t bytes = 0;         // the bytes it wrote in the tag's place (DISPLAY)
};

enum class IncludeStep : std::uint8_t {
  Opened = 0,   // the file is open; its document's reports follow, at one depth more
  Ended = 1,    // the file's document is done
  Refused = 2,  // the file was not processed: the tag is copied as it stands
};

// Why an INCLUDE was refused.
enum class IncludeRefusal : std::uint8_t {
  None = 0,
  Missing = 1,         // no file of that name where it was looked for
  NotRegularFile = 2,  // a directory, device, pipe or socket
  Unreadable = 3,      // the file may not be read
  DepthBound = 4,      // kMaxIncludeDepth files are open already
  CountBound = 5,      // this pass has included kMaxIncludesPerPass files already
};

struct IncludeEvent {
  SourcePlace place;  // of the INCLUDE tag, in the includer's document
  IncludeStep step = IncludeStep::Opened;
  IncludeRefusal refusal = IncludeRefusal::None;
  std::string_view name;          // the NAME value as written
  std::string_view opened;        // the name looked for in `directory`: NAME's last component
  std::string_view directory;     // the working directory it was looked for in; empty when unknown
  std::int64_t outputOffset = 0;  // Opened, Refused: the bytes the pass had written before it
  std::int64_t bytes = 0;         // Ended: the bytes written in the tag's place
};

// Why a tag that names SPECIAL was copied as it stands.
enum class CopiedTagReason : std::uint8_t {
  NoType = 0,       // no usable TYPE value
  UnknownType = 1,  // a TYPE value that names no directive
  NoName = 2,       // a directive without a NAME value
  Undefined = 3,    // a DISPLAY of a variable that is not defined
};

struct CopiedTagEvent {
  SourcePlace place;
  CopiedTagReason reason = CopiedTagReason::NoType;
  std::string_view type;  // the TYPE value as written; empty when there is none
  std::string_view name;  // the NAME value as written; empty when there is none
  std::string_view tag;   // the tag's bytes, from its '<' to its '>'
};

// A server script region that is not blank.
struct ScriptEvent {
  SourcePlace place;              // of the region's first byte
  std::string_view language;      // as the region names it (or the default); empty when none
  bool run = false;               // a PERL region: the command was given it; any other runs nothing
  std::string_view command;       // the command line it was given
  ScriptOutput output;            // what running it did
  double seconds = 0;             // how long the command took, start to end
  std::int64_t outputOffset = 0;  // the bytes the pass had written before the region
  std::string_view
      errors;              // what the command wrote to its standard error (up to kKeptScriptErrors)
  bool errorsCut = false;  // the command wrote more than that
};

// A stretch of the document copied to the output as it stands.
struct CopyEvent {
  SourcePlace place;              // of its first byte
  std::string_view bytes;         // the bytes copied
  std::int64_t outputOffset = 0;  // the bytes the pass had written before them
};

// The observer: a receiver and a function for each kind of report, each called in document
// order with a record whose views stay valid for the call only. A null function is not called.
struct PassObserver {
  void* receiver = nullptr;
  void (*directive)(void* receiver, const DirectiveEvent& event) = nullptr;
  void (*include)(void* receiver, const IncludeEvent& event) = nullptr;
  void (*copiedTag)(void* receiver, const CopiedTagEvent& event) = nullptr;
  void (*script)(void* receiver, const ScriptEvent& event) = nullptr;
  void (*copy)(void* receiver, const CopyEvent& event) = nullptr;
};

// How much of one script's standard error an observed pass keeps for the report.
constexpr std::int64_t kKeptScriptErrors = std::int64_t{1} << 20;

// A document's line count up to a point, carried forward as an observed pass walks it, so that
// finding the line and column of each report costs only the bytes since the one before.
struct LineCursor {
  std::int32_t offset = 0;     // the bytes before it have been counted
  std::int32_t line = 1;       // the line `offset` is on
  std::int32_t lineStart = 0;  // where that line begins
};

// One document as an observed pass walks it: what the reports below need besides their own
// arguments. The pass makes one for each document it walks while it has an observer.
struct ObservedWalk {
  const PassObserver& observer;
  const DocumentBuffer& document;
  std::int32_t depth = 0;  // as SourcePlace::depth
  LineCursor cursor;
  SourcePlace runPlace;  // where the copied stretch that waits to be written begins
};

// The place of byte `offset` of the walk's document; moves the cursor there. The offsets asked
// for on one walk must not go back.
SourcePlace placeAt(ObservedWalk& walk, std::int32_t offset);

// The start of a copied stretch, at `offset`: reportCopy reports it from there.
void markCopyStart(ObservedWalk& walk, std::int32_t offset);

// Reports the copied stretch first..last, whose start markCopyStart marked, which goes out after
// `outputOffset` bytes of the pass's output.
void reportCopy(ObservedWalk& walk, std::int32_t first, std::int32_t last,
                std::int64_t outputOffset);

// Reports the DISPLAY or ADD `segment` of `list` just carried out, which wrote `bytes` after
// `outputOffset` bytes of the pass's output. Reads the tag's NAME and VALUE and the variable
// inserted again, as the pass found them.
void reportDirective(ObservedWalk& walk, const SegmentList& list, const Segment& segment,
                     std::int64_t outputOffset, std::int64_t bytes);

// Reports a step of the INCLUDE `segment` (NAME `name`, looked for as `opened` in the working
// directory, which this reads when the step is not Ended).
void reportInclude(ObservedWalk& walk, const Segment& segment, IncludeStep step,
                   IncludeRefusal refusal, std::string_view name, std::string_view opened,
                   std::int64_t outputOffset, std::int64_t bytes);

// Why the INCLUDE of `opened` failed to open, looked at now.
IncludeRefusal refusalOf(std::string_view opened);

// Reports the tag `segment` of `list` as copied, when it names SPECIAL; any other tag, and an
// INCLUDE (whose refusal is reported with it), is not reported.
void reportCopiedTag(ObservedWalk& walk, const SegmentList& list, const Segment& segment);

// A script about to run in an observed pass: its standard error goes into a file of its own, and
// its time is taken.
struct ScriptWatch {
  FilePointer errors;  // nullptr when no file could be made: standard error is the program's
  std::chrono::steady_clock::time_point started;
};

// Starts watching a script about to run.
ScriptWatch startScriptWatch();

// The descriptor to give the script as its standard error: the watch's file, or 2.
int scriptErrorDescriptor(const ScriptWatch& watch);

// Reports the script region `segment` in `language`: run with `command` and watched by `watch`
// when `output` is given, not run otherwise.
void reportScript(ObservedWalk& walk, const Segment& segment, std::string_view language,
                  std::string_view command, const ScriptOutput* output, ScriptWatch* watch,
                  std::int64_t outputOffset);

#endif  // QUILLMERE_TEMPLATE_PASS_OBSERVER_H_
