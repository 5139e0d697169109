// The reports of an observed pass: places, and the records handed to the observer.
#include "template/pass_observer.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "common/text.h"
#include "exec/directory_stack.h"
#include "template/tag_parser.h"

namespace {

// Both ends are inclusive: 3 to 5 gives three bytes, and `first` beyond `last` gives an empty
// view. The view points into the document's buffer and is valid only as long as that is.
std::string_view bytesOf(const DocumentBuffer& document, std::int32_t first, std::int32_t last) {
  if (first > last) return {};
  return std::string_view(reinterpret_cast<const char*>(document.bytes.get()) + first,
                          static_cast<std::size_t>(last - first + 1));
}

// Yields an empty string when the directory can't be read, dropping anything the failed call left
// in it.
std::string workingDirectory() {
  std::string directory;
  if (!readWorkingDirectory(directory)) directory.clear();
  return directory;
}

}  // namespace

SourcePlace placeAt(ObservedWalk& walk, std::int32_t offset) {
  LineCursor& cursor = walk.cursor;
  const unsigned char* bytes = walk.document.bytes.get();
  // Keeps the search inside the buffer; the place still reports the offset as it was given.
  const std::int32_t end = offset < walk.document.length ? offset : walk.document.length;
  // `end` itself is not searched, so a newline standing at `offset` belongs to the line it ends.
  while (cursor.offset < end) {
    const void* found =
        std::memchr(bytes + cursor.offset, '\n', static_cast<std::size_t>(end - cursor.offset));
    if (found == nullptr) {
      cursor.offset = end;
      break;
    }
    cursor.offset = static_cast<std::int32_t>(static_cast<const unsigned char*>(found) - bytes) + 1;
    ++cursor.line;
    cursor.lineStart = cursor.offset;
  }
  // Columns count bytes from 1, not characters.
  return SourcePlace{.depth = walk.depth,
                     .offset = offset,
                     .line = cursor.line,
                     .column = offset - cursor.lineStart + 1};
}

// reportCopy takes the place from here. It could not ask placeAt for it once the cursor has moved
// on to a later line.
void markCopyStart(ObservedWalk& walk, std::int32_t offset) {
  walk.runPlace = placeAt(walk, offset);
}

void reportCopy(ObservedWalk& walk, std::int32_t first, std::int32_t last,
                std::int64_t outputOffset) {
  if (walk.observer.copy == nullptr) return;
  walk.observer.copy(walk.observer.receiver, CopyEvent{.place = walk.runPlace,
                                                       .bytes = bytesOf(walk.document, first, last),
                                                       .outputOffset = outputOffset});
}

void reportDirective(ObservedWalk& walk, const SegmentList& list, const Segment& segment,
                     std::int64_t outputOffset, std::int64_t bytes) {
  if (walk.observer.directive == nullptr) return;
  const AttributeList attributes = attributesOf(list, segment);
  const std::optional<std::string_view> type =
      findAttributeValue(walk.document, attributes, kTypeWord);
  // A segment without a type, or with one that has no row, is left unreported and does not move
  // the cursor.
  const DirectiveRow* directive = type ? findDirective(*type) : nullptr;
  if (directive == nullptr) return;
  const std::string_view name =
      findAttributeValue(walk.document, attributes, kNameWord).value_or(std::string_view());
  DirectiveEvent event{.place = placeAt(walk, segment.first),
                       .type = directive->type,
                       .name = name,
                       .value = {},
                       .origin = VariableOrigin::Site,
                       .outputOffset = outputOffset,
                       .bytes = bytes};
  if (directive->type == DirectiveType::Display) {
    // The variable is looked up at the time of the report. The value is a view of the store's
    // text, valid until that variable is next assigned or removed, so an observer that keeps it
    // must copy it.
    const VariableLookup variable = lookUpVariable(name);
    // For an undefined variable the value stays empty, which looks the same as a variable defined
    // with an empty value.
    if (variable.value != nullptr) event.value = variable.value;
    event.origin = variable.origin;
  } else {
    event.value =
        findAttributeValue(walk.document, attributes, kValueWord).value_or(std::string_view());
  }
  walk.observer.directive(walk.observer.receiver, event);
}

void reportInclude(ObservedWalk& walk, const Segment& segment, IncludeStep step,
                   IncludeRefusal refusal, std::string_view name, std::string_view opened,
                   std::int64_t outputOffset, std::int64_t bytes) {
  if (walk.observer.include == nullptr) return;
  // The working directory is read at the time of the report, and not at all for Ended, which
  // carries an empty one.
  const std::string directory = step == IncludeStep::Ended ? std::string() : workingDirectory();
  walk.observer.include(walk.observer.receiver, IncludeEvent{.place = placeAt(walk, segment.first),
                                                             .step = step,
                                                             .refusal = refusal,
                                                             .name = name,
                                                             .opened = opened,
                                                             .directory = directory,
                                                             .outputOffset = outputOffset,
                                                             .bytes = bytes});
}

IncludeRefusal refusalOf(std::string_view opened) {
  // The copy supplies the terminating zero that a string_view does not promise.
  switch (openFailureOf(std::string(opened).c_str())) {
    case OpenFailure::Missing:
      return IncludeRefusal::Missing;
    case OpenFailure::NotRegularFile:
      return IncludeRefusal::NotRegularFile;
    case OpenFailure::Unreadable:
      return IncludeRefusal::Unreadable;
  }
  // Reached only by a value that is none of the enumerators; the switch has no default, so
  // compilers can warn when a new enumerator is not handled.
  return IncludeRefusal::Unreadable;
}

// Expects a tag that the pass has already copied through instead of carrying out, and works out
// why.
void reportCopiedTag(ObservedWalk& walk, const SegmentList& list, const Segment& segment) {
  if (walk.observer.copiedTag == nullptr || !segment.hasName ||
      !equalsUpcased(segmentName(walk.document, segment), kSpecialWord)) {
    return;
  }
  // The same reading as the pass's own, to say which of its conditions failed.
  const AttributeList attributes = attributesOf(list, segment);
  const std::optional<std::string_view> type =
      findAttributeValue(walk.document, attributes, kTypeWord);
  const std::optional<std::string_view> name =
      findAttributeValue(walk.document, attributes, kNameWord);
  const DirectiveRow* directive = type ? findDirective(*type) : nullptr;
  CopiedTagReason reason = CopiedTagReason::NoType;
  // The first condition that fails gives the reason: a tag with an unknown type and no name is
  // reported as UnknownType. A type of a single blank counts as no type.
  if (!type || equalsUpcased(*type, " ")) {
    reason = CopiedTagReason::NoType;
  } else if (directive == nullptr) {
    reason = CopiedTagReason::UnknownType;
  } else if (!name) {
    reason = CopiedTagReason::NoName;
  } else if (directive->type == DirectiveType::Display) {
    // Type and name are both good here, so for a copied tag an undefined variable is the cause
    // left.
    reason = CopiedTagReason::Undefined;
  } else {
    return;  // an INCLUDE, refused and reported as such
  }
  walk.observer.copiedTag(
      walk.observer.receiver,
      CopiedTagEvent{.place = placeAt(walk, segment.first),
                     .reason = reason,
                     .type = type.value_or(std::string_view()),
                     .name = name.value_or(std::string_view()),
                     .tag = bytesOf(walk.document, segment.first, segment.last)});
}

ScriptWatch startScriptWatch() {
  // Braced initializers are evaluated in order, so the clock is read after the temporary file is
  // made and its creation is not counted in the script's time.
  return ScriptWatch{.errors = createTemporaryFile(), .started = std::chrono::steady_clock::now()};
}

int scriptErrorDescriptor(const ScriptWatch& watch) {
  // Without a temporary file the errors go to standard error, descriptor 2. The watch keeps
  // ownership of the file, so the caller must not close this descriptor.
  return watch.errors ? fileno(watch.errors.get()) : 2;
}

// A null `output` means that the script was not run: the event then carries its place, language,
// command and output offset, and the watch is ignored.
void reportScript(ObservedWalk& walk, const Segment& segment, std::string_view language,
                  std::string_view command, const ScriptOutput* output, ScriptWatch* watch,
                  std::int64_t outputOffset) {
  if (walk.observer.script == nullptr) return;
  ScriptEvent event;
  event.place = placeAt(walk, segment.first);
  event.language = language;
  event.run = output != nullptr;
  event.command = command;
  event.outputOffset = outputOffset;
  // Declared out here because event.errors is a view into this buffer, which has to last until the
  // observer returns.
  std::unique_ptr<unsigned char[]> errors;
  if (output != nullptr) {
    event.output = *output;
    if (watch != nullptr) {
      // The time runs up to this report, before the error text is read back.
      event.seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - watch->started).count();
      // The command wrote through its own descriptor; the stream has read nothing yet.
      std::FILE* file = watch->errors.get();
      const std::int64_t size = file != nullptr ? fileSize(file) : 0;
      if (size > 0) {
        // Only the beginning of a long error text is kept, up to kKeptScriptErrors bytes.
        const std::int64_t kept = size < kKeptScriptErrors ? size : kKeptScriptErrors;
        errors = std::make_unique_for_overwrite<unsigned char[]>(static_cast<std::size_t>(kept));
        // The stream's descriptor may share its file position with the command's, which then
        // stands after the last byte written; reading from there would find nothing.
        std::rewind(file);
        const std::size_t got = std::fread(errors.get(), 1, static_cast<std::size_t>(kept), file);
        event.errors = std::string_view(reinterpret_cast<const char*>(errors.get()), got);
        // Compared with what was read, not with `kept`, so a short read is marked as cut too.
        event.errorsCut = size > static_cast<std::int64_t>(got);
      }
    }
  }
  walk.observer.script(walk.observer.receiver, event);
}
