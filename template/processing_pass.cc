// One processing pass over a template document.
#include "template/processing_pass.h"

#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <string_view>

#include "common/text.h"
#include "driver/settings.h"
#include "exec/directory_stack.h"
#include "exec/file_stream.h"
#include "exec/script_runner.h"
#include "store/variable_store.h"
#include "template/script_classifier.h"
#include "template/tag_parser.h"
#include "template/tokenizer.h"

namespace {

// State of the top-level pass that is running, shared with the passes its includes nest.
struct PassBudget {
  std::int32_t depth = 0;     // 0 for the template's pass, 1 inside its first include, ...
  std::int32_t includes = 0;  // included files this top-level pass has processed so far
  std::int64_t written = 0;   // bytes this top-level pass has written so far
  bool incomplete = false;    // the output cannot be whole (see passOutputWhole): the pass stops
};

PassBudget& budget() {
  static PassBudget passBudget;
  return passBudget;
}

// Appends bytes to the output unless that would take the pass past its bound. False, and the
// pass's output incomplete, when the bound is reached or the write fails.
bool writeBytes(std::FILE* output, const void* data, std::size_t size) {
  PassBudget& pass = budget();
  if (pass.incomplete) return false;
  if (pass.written + static_cast<std::int64_t>(size) > kMaxPassOutputBytes) {
    pass.incomplete = true;
    return false;
  }
  pass.written += static_cast<std::int64_t>(size);
  if (size > 0 && std::fwrite(data, 1, size, output) != size) {
    pass.incomplete = true;
    return false;
  }
  return true;
}

// The bytes of the document that copied segments have handed on but that are not written yet.
// Copied segments that follow each other in the document go out in one write; anything else the
// pass does (inserting, assigning, including, running a script) first writes the run, so the output
// and the moment the bound is reached are the same as when every segment is written by itself.
struct CopyRun {
  std::int32_t first = 0;
  std::int32_t last = -1;  // the run is empty while last < first
};

void writeRun(std::FILE* output, const DocumentBuffer& document, CopyRun& run) {
  if (run.last >= run.first) {
    writeBytes(output, document.bytes.get() + run.first,
               static_cast<std::size_t>(run.last - run.first + 1));
  }
  run = CopyRun{};
}

void copySegment(std::FILE* output, const DocumentBuffer& document, CopyRun& run,
                 const Segment& segment) {
  if (run.last >= run.first && segment.first == run.last + 1) {
    run.last = segment.last;
    return;
  }
  writeRun(output, document, run);
  run.first = segment.first;
  run.last = segment.last;
}

// Writes the pending run before the pass acts; false when the output is incomplete, so the pass
// must stop here.
bool readyToAct(std::FILE* output, const DocumentBuffer& document, CopyRun& run) {
  writeRun(output, document, run);
  return !budget().incomplete;
}

// Inserts a variable's value. Values the site's author gave are markup; anything that came from
// outside (the web server's environment, the request) is inserted as text, since the next pass
// would otherwise carry out whatever directives a visitor sent.
void displayValue(std::FILE* output, const char* value, VariableOrigin origin) {
  if (origin == VariableOrigin::Site) {
    writeBytes(output, value, std::strlen(value));
  } else {
    writeEscapedValue(output, value);
  }
}

std::int32_t includeFile(std::FILE* output, std::string_view name) {
  std::string path(name);
  std::string_view nameToOpen = path;
  bool saved = enterFileDirectory(nameToOpen);
  FilePointer file;
  PassBudget& pass = budget();
  if (pass.depth < kMaxIncludeDepth && pass.includes < kMaxIncludesPerPass) {
    file = openFileForReading(std::string(nameToOpen).c_str());
  }
  std::int32_t changed = -1;
  if (file) {
    ++pass.includes;
    ++budget().depth;
    changed = processPass(file.get(), output);
    --budget().depth;
    file.reset();
  }
  if (saved) leaveFileDirectory();
  return changed;
}

// Carries out one SPECIAL directive, or copies the tag when it is none. Yields the flag it sets.
std::int32_t carryOutTag(std::FILE* output, const DocumentBuffer& document, const SegmentList& list,
                         const Segment& segment, CopyRun& run) {
  AttributeList attributes = attributesOf(list, segment);
  std::optional<std::string_view> type;
  if (segment.hasName && !attributes.empty() &&
      equalsUpcased(segmentName(document, segment), "SPECIAL")) {
    type = findAttributeValue(document, attributes, "TYPE");
  }
  if (type) {
    std::optional<std::string_view> name = findAttributeValue(document, attributes, "NAME");
    if (equalsUpcased(*type, "DISPLAY") && name) {
      const VariableLookup variable = lookUpVariable(*name);
      if (variable.value != nullptr) {
        if (!readyToAct(output, document, run)) return 0;
        displayValue(output, variable.value, variable.origin);
        return 1;
      }
    } else if (equalsUpcased(*type, "INCLUDE") && name) {
      if (!readyToAct(output, document, run)) return 0;
      std::int32_t changed = includeFile(output, *name);
      if (changed >= 0) return changed;
    } else if (equalsUpcased(*type, "ADD") && name) {
      if (!readyToAct(output, document, run)) return 0;
      std::optional<std::string_view> value = findAttributeValue(document, attributes, "VALUE");
      setVariable(*name, value ? *value : std::string_view(), VariableOrigin::Site);
      return 1;
    }
  }
  copySegment(output, document, run, segment);
  return 0;
}

void runScriptSegment(std::FILE* output, const DocumentBuffer& document, const Segment& segment) {
  if (!segment.hasName || !equalsUpcased(segmentName(document, segment), "PERL")) return;
  PassBudget& pass = budget();
  if (pass.incomplete) return;
  const ScriptOutput script = runScript(document, segment, output, processSettings().scriptCommand);
  pass.written += script.appended;
  if (!script.whole || pass.written > kMaxPassOutputBytes) pass.incomplete = true;
}

// One pass, top-level or nested: reads, tokenizes, classifies, walks, releases and flushes.
std::int32_t processDocument(std::FILE* input, std::FILE* output) {
  PassBudget& pass = budget();
  DocumentBuffer document;
  std::int64_t length =
      readWholeFile(input, document.bytes, std::numeric_limits<std::int32_t>::max() - 1);
  if (length < 0) {
    // Nothing of this document can be written; an included file's place would stay empty.
    pass.incomplete = true;
    return 1;
  }
  document.length = static_cast<std::int32_t>(length);

  std::unique_ptr<SegmentList> segments = tokenizeDocument(&document);
  if (!segments) return 1;
  if (classifyScripts(&document, segments.get()) == nullptr) return 1;

  std::int32_t changed = 0;
  CopyRun run;
  for (const Segment& segment : segments->segments) {
    if (pass.incomplete) break;
    switch (segment.kind) {
      case SegmentKind::Suppressed:
        break;
      case SegmentKind::Text:
      case SegmentKind::Comment:
        copySegment(output, document, run, segment);
        break;
      case SegmentKind::Tag:
        changed |= carryOutTag(output, document, *segments, segment, run);
        break;
      case SegmentKind::Script:
        if (isBlankRange(document.bytes.get(), segment.first, segment.last)) break;
        if (!readyToAct(output, document, run)) break;
        runScriptSegment(output, document, segment);
        changed = 1;
        break;
    }
  }
  writeRun(output, document, run);
  segments.reset();
  document.bytes.reset();
  if (std::fflush(output) != 0 || std::ferror(output)) pass.incomplete = true;
  return changed;
}

}  // namespace

void writeEscapedValue(std::FILE* output, const char* value) {
  const char* run = value;
  for (const char* p = value;; ++p) {
    const char* entity = nullptr;
    switch (*p) {
      case '&':
        entity = "&amp;";
        break;
      case '<':
        entity = "&lt;";
        break;
      case '>':
        entity = "&gt;";
        break;
      case '"':
        entity = "&quot;";
        break;
      case '\'':
        entity = "&#39;";
        break;
      case '\0':
        break;
      default:
        continue;
    }
    writeBytes(output, run, static_cast<std::size_t>(p - run));
    if (entity == nullptr) return;
    writeBytes(output, entity, std::strlen(entity));
    run = p + 1;
  }
}

bool passOutputWhole() { return !budget().incomplete; }

std::int32_t processPass(std::FILE* input, std::FILE* output) {
  PassBudget& pass = budget();
  if (pass.depth > 0) return processDocument(input, output);
  pass = PassBudget{};
  const std::size_t directories = processDirectoryStack().entries.size();
  // Memory the standard containers cannot get ends the pass here, the one place besides the
  // reading of the request's parameters where the program catches: the pass's output is not whole,
  // and the includes it was inside are left, so the working directory is the template's again.
  try {
    return processDocument(input, output);
  } catch (const std::bad_alloc&) {
    while (processDirectoryStack().entries.size() > directories) leaveFileDirectory();
    pass.depth = 0;
    pass.incomplete = true;
    return 1;
  }
}
