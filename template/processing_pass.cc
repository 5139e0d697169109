// One processing pass over a template document.
#include "template/processing_pass.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "common/text.h"
#include "exec/directory_stack.h"
#include "exec/file_stream.h"
#include "exec/script_runner.h"
#include "store/variable_store.h"
#include "template/pass_observer.h"
#include "template/script_classifier.h"
#include "template/tag_parser.h"
#include "template/tokenizer.h"
#include "template/vocabulary.h"

namespace {

// The variables the pass has looked up, kept while the store stays as it was: a page that inserts
// the same few variables many times looks each of them up in the store once.
struct LookupCache {
  struct Slot {
    bool filled = false;
    std::string name;  // as the DISPLAY wrote it
    VariableLookup found;
  };
  static constexpr std::size_t kSlots = 64;
  std::uint64_t generation = 0;  // environmentGeneration() when the slots were filled
  std::array<Slot, kSlots> slots;
};

// lookUpVariable(name), from the cache when the store has not changed since the name was last
// looked up; what the store yields stays valid until a variable is assigned, which changes its
// generation.
VariableLookup cachedLookUp(LookupCache& cache, std::string_view name) {
  const std::uint64_t generation = environmentGeneration();
  if (generation != cache.generation) {
    for (LookupCache::Slot& slot : cache.slots) slot.filled = false;
    cache.generation = generation;
  }
  std::size_t hash = name.size();
  for (unsigned char byte : name) hash = hash * 31 + byte;
  LookupCache::Slot& slot = cache.slots[hash % LookupCache::kSlots];
  if (slot.filled && slot.name == name) return slot.found;
  slot.found = lookUpVariable(name);
  slot.name.assign(name);
  slot.filled = true;
  return slot.found;
}

// How many bytes of its document the walk leaves behind before it gives their memory back.
constexpr std::int32_t kReleaseBytes = 1 << 20;

// How much output a pass gathers before it hands it to its stream, in one write.
constexpr std::size_t kPendingBytes = 1 << 16;

// One top-level pass as it runs, shared with the passes its includes nest.
struct Pass {
  PassContext& context;
  std::FILE* output;
  std::int32_t depth = 0;     // 0 for the top-level document, 1 inside its first include, ...
  std::int32_t includes = 0;  // included files this pass has processed so far
  std::int64_t written = 0;   // bytes this pass has written so far
  PassWalk walkKind = PassWalk::AsFound;  // how every document of the pass is walked
  bool overflowed = false;  // the pass reached kMaxPassOutputBytes
  bool failed = false;      // the output cannot be whole for another reason (PassResult::Failed)
  ObservedWalk* walk = nullptr;  // trace: the document being walked, when the pass is observed
  LookupCache lookups = {};  // what DISPLAY has looked up
  // Output not yet handed to the stream: the pieces a pass writes are mostly small, and the
  // stream's own buffer is one page of the file.
  std::unique_ptr<char[]> pending = std::make_unique_for_overwrite<char[]>(kPendingBytes);
  std::size_t pendingSize = 0;
  // What the pass has seen of the active words in its output, when asked (processPass's `words`):
  // every write is looked through, together with the last bytes before it, so that a word written
  // in two pieces is seen.
  bool watchingWords = false;
  bool wordWritten = false;   // an active word is in the output
  bool outputUnseen = false;  // a script wrote to the output, past the pass
  std::array<unsigned char, kLongestActiveWord - 1> lastBytes = {};
  std::size_t lastSize = 0;  // how many of lastBytes the output has ended in so far

  bool stopped() const { return overflowed || failed; }
};

// Looks through bytes the pass is about to write, and the seam with what it wrote before, for the
// active words.
void watchWords(Pass& pass, const unsigned char* bytes, std::size_t size) {
  if (!pass.watchingWords || pass.wordWritten || pass.outputUnseen || size == 0) return;
  // The seam: the last bytes written before and the first of these. A word across it begins among
  // the former and ends among the latter.
  constexpr std::size_t kKept = kLongestActiveWord - 1;
  std::array<unsigned char, 2 * kKept> seam;
  const std::size_t head = std::min(size, kKept);
  std::memcpy(seam.data(), pass.lastBytes.data(), pass.lastSize);
  std::memcpy(seam.data() + pass.lastSize, bytes, head);
  const std::size_t seamSize = pass.lastSize + head;
  if (holdsAnyUpcasedWord(seam.data(), seamSize, kActiveWords) ||
      holdsAnyUpcasedWord(bytes, size, kActiveWords)) {
    pass.wordWritten = true;
    return;
  }
  const unsigned char* const end = size >= kKept ? bytes + size : seam.data() + seamSize;
  pass.lastSize = std::min(kKept, size >= kKept ? size : seamSize);
  std::memcpy(pass.lastBytes.data(), end - pass.lastSize, pass.lastSize);
}

// Hands the pending output to the stream. False, and the pass stopped, when the write fails.
bool writePending(Pass& pass) {
  if (pass.pendingSize == 0) return true;
  watchWords(pass, reinterpret_cast<const unsigned char*>(pass.pending.get()), pass.pendingSize);
  const bool whole = appendToStream(pass.output, pass.pending.get(), pass.pendingSize);
  pass.pendingSize = 0;
  if (!whole) pass.failed = true;
  return whole;
}

// Appends bytes to the output unless that would take the pass past its bound. False, and the pass
// stopped, when the bound is reached or the write fails.
bool writeBytes(Pass& pass, const void* data, std::size_t size) {
  if (pass.stopped()) return false;
  if (pass.written + static_cast<std::int64_t>(size) > kMaxPassOutputBytes) {
    pass.overflowed = true;
    return false;
  }
  pass.written += static_cast<std::int64_t>(size);
  if (pass.pendingSize + size > kPendingBytes && !writePending(pass)) return false;
  if (size >= kPendingBytes) {
    watchWords(pass, static_cast<const unsigned char*>(data), size);
    if (appendToStream(pass.output, data, size)) return true;
    pass.failed = true;
    return false;
  }
  if (size > 0) std::memcpy(pass.pending.get() + pass.pendingSize, data, size);
  pass.pendingSize += size;
  return true;
}

// Writes `value` as HTML text: & < > " ' become entity references, every other byte stays. This is
// how DISPLAY inserts a value that came from outside the site.
void writeEscapedValue(Pass& pass, const char* value) {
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
    writeBytes(pass, run, static_cast<std::size_t>(p - run));
    if (entity == nullptr) return;
    writeBytes(pass, entity, std::strlen(entity));
    run = p + 1;
  }
}

// The bytes of the document that copied segments have handed on but that are not written yet.
// Copied segments that follow each other in the document go out in one write; anything else the
// pass does (inserting, assigning, including, running a script) first writes the run, so the output
// and the moment the bound is reached are the same as when every segment is written by itself.
struct CopyRun {
  std::int32_t first = 0;
  std::int32_t last = -1;  // the run is empty while last < first
};

// Inline: every copied stretch goes out through here, and the pass pays for a call otherwise.
inline void writeRun(Pass& pass, const DocumentBuffer& document, CopyRun& run) {
  if (run.last >= run.first) {
    if (pass.walk != nullptr) [[unlikely]]
      reportCopy(*pass.walk, run.first, run.last, pass.written);  // trace
    writeBytes(pass, document.bytes.get() + run.first,
               static_cast<std::size_t>(run.last - run.first + 1));
  }
  run = CopyRun{};
}

void copySegment(Pass& pass, const DocumentBuffer& document, CopyRun& run, const Segment& segment) {
  if (run.last >= run.first && segment.first == run.last + 1) {
    run.last = segment.last;
    return;
  }
  writeRun(pass, document, run);
  run.first = segment.first;
  run.last = segment.last;
  if (pass.walk != nullptr) [[unlikely]]
    markCopyStart(*pass.walk, segment.first);  // trace
}

// Writes the pending run before the pass acts; false when the pass has stopped, so it must stop
// here.
bool readyToAct(Pass& pass, const DocumentBuffer& document, CopyRun& run) {
  writeRun(pass, document, run);
  return !pass.stopped();
}

// Inserts a variable's value. Values the site's author gave are markup; anything that came from
// outside (the web server's environment, the request) is inserted as text, since the next pass
// would otherwise carry out whatever directives a visitor sent.
void displayValue(Pass& pass, const char* value, VariableOrigin origin) {
  if (origin == VariableOrigin::Site) {
    writeBytes(pass, value, std::strlen(value));
  } else {
    writeEscapedValue(pass, value);
  }
}

// What an INCLUDE came to: its file processed in its place (and whether that changed anything),
// or the tag to be copied as it stands.
struct IncludeOutcome {
  bool done = false;     // false: the file could not be opened or a bound was reached
  bool changed = false;  // the nested pass changed something
};

bool processDocument(Pass& pass, std::FILE* input);

// Trace: reports an INCLUDE step of `tag` when the pass is observed.
void observeInclude(Pass& pass, const Segment& tag, IncludeStep step, IncludeRefusal refusal,
                    std::string_view name, std::string_view nameToOpen, std::int64_t before) {
  if (pass.walk == nullptr) return;
  reportInclude(*pass.walk, tag, step, refusal, name, nameToOpen, before, pass.written - before);
}

IncludeOutcome includeFile(Pass& pass, const Segment& tag, std::string_view name) {
  std::string path(name);
  std::string_view nameToOpen = path;
  ScopedFileDirectory directory(pass.context.directories, nameToOpen);
  const std::int64_t before = pass.written;
  if (pass.depth >= kMaxIncludeDepth || pass.includes >= kMaxIncludesPerPass) {
    observeInclude(
        pass, tag, IncludeStep::Refused,
        pass.depth >= kMaxIncludeDepth ? IncludeRefusal::DepthBound : IncludeRefusal::CountBound,
        name, nameToOpen, before);
    return {};
  }
  FilePointer file = openFileForReading(std::string(nameToOpen).c_str());
  if (!file) {
    if (pass.walk != nullptr) [[unlikely]] {
      observeInclude(pass, tag, IncludeStep::Refused, refusalOf(nameToOpen), name, nameToOpen,
                     before);
    }
    return {};
  }
  observeInclude(pass, tag, IncludeStep::Opened, IncludeRefusal::None, name, nameToOpen, before);
  ++pass.includes;
  ++pass.depth;
  const bool changed = processDocument(pass, file.get());
  --pass.depth;
  observeInclude(pass, tag, IncludeStep::Ended, IncludeRefusal::None, name, nameToOpen, before);
  return {true, changed};
}

// Carries out one SPECIAL directive, or copies the tag when it is none. Yields whether it changed
// something.
bool carryOutTag(Pass& pass, const DocumentBuffer& document, const SegmentList& list,
                 const Segment& segment, CopyRun& run) {
  AttributeList attributes = attributesOf(list, segment);
  const DirectiveRow* directive = nullptr;
  if (segment.hasName && !attributes.empty() &&
      equalsUpcased(segmentName(document, segment), kSpecialWord)) {
    std::optional<std::string_view> type = findAttributeValue(document, attributes, kTypeWord);
    if (type) directive = findDirective(*type);
  }
  const std::optional<std::string_view> name =
      directive != nullptr ? findAttributeValue(document, attributes, kNameWord) : std::nullopt;
  if (name) {
    switch (directive->type) {
      case DirectiveType::Display: {
        const VariableLookup variable = cachedLookUp(pass.lookups, *name);
        if (variable.value == nullptr) break;
        if (!readyToAct(pass, document, run)) return false;
        const std::int64_t before = pass.written;
        displayValue(pass, variable.value, variable.origin);
        if (pass.walk != nullptr) [[unlikely]] {  // trace
          reportDirective(*pass.walk, list, segment, before, pass.written - before);
        }
        return directive->setsChanged;
      }
      case DirectiveType::Include: {
        if (!readyToAct(pass, document, run)) return false;
        const IncludeOutcome included = includeFile(pass, segment, *name);
        if (!included.done) break;
        return directive->setsChanged || included.changed;
      }
      case DirectiveType::Add: {
        if (!readyToAct(pass, document, run)) return false;
        const std::optional<std::string_view> value =
            findAttributeValue(document, attributes, kValueWord);
        setVariable(*name, value ? *value : std::string_view(), VariableOrigin::Site);
        if (pass.walk != nullptr) [[unlikely]]
          reportDirective(*pass.walk, list, segment, pass.written, 0);  // trace
        return directive->setsChanged;
      }
    }
  }
  if (pass.walk != nullptr) [[unlikely]]
    reportCopiedTag(*pass.walk, list, segment);  // trace
  copySegment(pass, document, run, segment);
  return false;
}

void runScriptSegment(Pass& pass, const DocumentBuffer& document, const SegmentList& list,
                      const Segment& segment) {
  if (!segment.hasName || !equalsUpcased(scriptLanguage(document, list, segment), kPerlWord)) {
    if (pass.walk != nullptr) [[unlikely]] {  // trace
      reportScript(*pass.walk, segment, scriptLanguage(document, list, segment), {}, nullptr,
                   nullptr, pass.written);
    }
    return;
  }
  // What the pass wrote goes to the stream first, so that the script's output follows it.
  if (pass.stopped() || !writePending(pass)) return;
  // The script writes to the output itself, and a process it leaves behind may go on doing so.
  pass.outputUnseen = true;
  const std::string_view script(reinterpret_cast<const char*>(document.bytes.get()) + segment.first,
                                static_cast<std::size_t>(segment.last - segment.first + 1));
  ScriptWatch watch;  // trace: the script's standard error and time, when the pass is observed
  if (pass.walk != nullptr) [[unlikely]]
    watch = startScriptWatch();
  const ScriptOutput ran =
      runScript(script, pass.output, std::string(pass.context.scriptCommand),
                scriptEnvironment(pass.context.launch), ScriptStart::DirectWhereNoShellIsNeeded,
                scriptErrorDescriptor(watch));
  if (pass.walk != nullptr) [[unlikely]] {
    reportScript(*pass.walk, segment, kPerlWord, pass.context.scriptCommand, &ran, &watch,
                 pass.written);
  }
  pass.written += ran.appended;
  if (!ran.whole) pass.failed = true;
  if (pass.written > kMaxPassOutputBytes) pass.overflowed = true;
}

// Copies or carries out one classified segment of `list`; yields whether it changed something.
bool carryOutSegment(Pass& pass, const DocumentBuffer& document, const SegmentList& list,
                     const Segment& segment, CopyRun& run) {
  switch (segment.kind) {
    case SegmentKind::Suppressed:
      return false;
    case SegmentKind::Text:
    case SegmentKind::Comment:
      copySegment(pass, document, run, segment);
      return false;
    case SegmentKind::Tag:
      return carryOutTag(pass, document, list, segment, run);
    case SegmentKind::Script:
      if (isBlankRange(document.bytes.get(), segment.first, segment.last)) return false;
      if (!readyToAct(pass, document, run)) return false;
      runScriptSegment(pass, document, list, segment);
      return true;
  }
  return false;
}

// Whether `segment` is a tag whose name, as the tag parser finds it, begins with a byte no name the
// classifier or the pass reads begins with (or that has no name at all): the byte after its '<' is
// the first of the name unless it is whitespace. Such a tag is an OtherTag to the classifier in
// either region state, and the pass copies it.
bool isPlainTag(const DocumentBuffer& document, const Segment& segment) {
  if (segment.kind != SegmentKind::Tag || segment.first < 0 || segment.last <= segment.first ||
      segment.last >= document.length) {
    return false;
  }
  const unsigned char* bytes = document.bytes.get();
  const unsigned char next = bytes[segment.first + 1];
  return bytes[segment.first] == '<' && !isWhitespace(next) && !mayBeginReadTagName(next);
}

// Whether the walk copies `segment` whatever the classifier and the pass would find in it: a text
// or a comment outside a server script region, which the classifier leaves as it is there, and a
// plain tag anywhere.
bool isPlainSegment(const DocumentBuffer& document, const Segment& segment,
                    const ScriptRegion& region) {
  switch (segment.kind) {
    case SegmentKind::Text:
    case SegmentKind::Comment:
      return region.state == RegionState::OutsideRegion;
    case SegmentKind::Tag:
      return isPlainTag(document, segment);
    case SegmentKind::Suppressed:
    case SegmentKind::Script:
      return false;
  }
  return false;
}

// One document, top-level or included: reads, tokenizes, classifies, walks and releases; the
// top-level one flushes.
// Yields the changed flag: true also when the document could not be split, which asks for another
// pass over the nothing written.
bool processDocument(Pass& pass, std::FILE* input) {
  DocumentBuffer document;
  std::int64_t length =
      readWholeFile(input, document.bytes, std::numeric_limits<std::int32_t>::max() - 1);
  if (length < 0) {
    // Nothing of this document can be written; an included file's place would stay empty.
    pass.failed = true;
    return true;
  }
  document.length = static_cast<std::int32_t>(length);

  std::unique_ptr<SegmentList> segments;  // the whole list, for the walk over it
  if (pass.walkKind == PassWalk::OverSegmentList) {
    segments = tokenizeDocument(&document);
    if (!segments) return true;
    if (classifyScripts(&document, segments.get(), pass.context.defaultLanguage) == nullptr) {
      return true;
    }
  }
  // Trace: the observer's view of this document while it is walked, when the pass has one.
  std::optional<ObservedWalk> walk;
  ObservedWalk* const outerWalk = pass.walk;
  if (pass.context.observer != nullptr) {
    pass.walk = &walk.emplace(ObservedWalk{*pass.context.observer, document, pass.depth, {}, {}});
  }

  bool changed = false;
  CopyRun run;
  if (segments) {
    for (const Segment& segment : segments->segments) {
      if (pass.stopped()) break;
      if (carryOutSegment(pass, document, *segments, segment, run)) changed = true;
    }
  } else {
    // Each segment is classified and carried out as the scan finds it: no list of the document's
    // segments is made, only the attributes of the tag at hand. Classifying never looks ahead, so
    // every segment is what the whole list would have made of it.
    // The bytes behind the walk that nothing reads again are given back as it goes, so that the
    // document and the output together take little more than the document did: all but those of
    // the copied stretch not yet written and the LANGUAGE of the region the walk is in. An
    // observed walk keeps them all: the observer reads the document behind the walk.
    SegmentList current;
    current.defaultLanguage.assign(textBeforeZero(pass.context.defaultLanguage));
    TokenizerScan scan = startScan(document);
    ScriptRegion region;
    Segment segment;
    std::int32_t released = 0;  // the bytes before this have been given back
    while (!pass.stopped() && nextSegment(scan, segment)) {
      current.attributes.clear();
      if (pass.walk == nullptr && isPlainSegment(document, segment, region)) {
        // Neither the classifier nor the pass changes or reads it: it is copied as they would.
        copySegment(pass, document, run, segment);
      } else {
        classifySegment(document, current, segment, region);
        if (carryOutSegment(pass, document, current, segment, run)) changed = true;
      }
      if (pass.walk != nullptr) continue;
      // A long copied stretch goes out at a segment's end, as if its segments were written one
      // by one, so that its bytes can go.
      if (run.last - run.first + 1 >= kReleaseBytes) writeRun(pass, document, run);
      std::int32_t needed = scan.mark;  // the first byte that may still be read
      if (run.last >= run.first) needed = std::min(needed, run.first);
      if (region.state == RegionState::InsideRegion && region.language.offset >= 0) {
        needed = std::min(needed, region.language.offset);
      }
      if (needed - released >= kReleaseBytes) {
        releasePages(document.bytes.get(), released, needed);
        released = needed;
      }
    }
  }
  writeRun(pass, document, run);
  pass.walk = outerWalk;
  segments.reset();
  document.bytes.reset();
  // The top-level document hands on all the pass gathered. An included one leaves its output
  // gathered with the rest of its parent's, in order: a write costs a system call, and an include
  // is often a small part.
  if (pass.depth > 0) return changed;
  if (!writePending(pass) || std::fflush(pass.output) != 0 || std::ferror(pass.output)) {
    pass.failed = true;
  }
  return changed;
}

}  // namespace

PassResult processPass(PassContext& context, std::FILE* input, std::FILE* output, PassWalk walk,
                       OutputWords* words) {
  Pass pass{context, output};
  pass.walkKind = walk;
  pass.watchingWords = words != nullptr;
  if (words != nullptr) *words = OutputWords::Unknown;
  bool changed = true;
  // Memory the standard containers cannot get ends the pass here, the one place besides the
  // reading of the request's parameters where the program catches: the pass's output is not whole.
  // The includes it was inside have left their directories on the way out (ScopedFileDirectory),
  // so the working directory is the template's again.
  try {
    changed = processDocument(pass, input);
  } catch (const std::bad_alloc&) {
    pass.failed = true;
  }
  if (pass.overflowed) return PassResult::Overflowed;
  if (pass.failed) return PassResult::Failed;
  if (words != nullptr && !pass.outputUnseen) {
    *words = pass.wordWritten ? OutputWords::Some : OutputWords::None;
  }
  return changed ? PassResult::Changed : PassResult::Unchanged;
}

std::string_view passResultName(PassResult result) {
  switch (result) {
    case PassResult::Unchanged:
      return "unchanged";
    case PassResult::Changed:
      return "changed";
    case PassResult::Overflowed:
      return "overflowed";
    case PassResult::Failed:
      return "failed";
  }
  return "failed";
}
