// The script classifier: one walk over a segment list that parses every tag and marks the server
// script regions.
#include "template/script_classifier.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "common/text.h"
#include "template/tag_parser.h"
#include "template/vocabulary.h"

namespace {

// What one segment is to the region walk.
enum class Piece : std::uint8_t {
  ServerScriptTag,  // a Tag named SCRIPT whose RUNON value is SERVER
  ScriptEndTag,     // a Tag named /SCRIPT
  OtherTag,         // any other Tag, a Tag without a name included
  TextPiece,        // a Text segment
  CommentPiece,     // a Comment segment
  Settled,          // a Suppressed or Script segment, which is never changed
};

// Drops the attributes of `segment`; when they are the last records of the list, their room is
// given back too.
void releaseAttributes(SegmentList& list, Segment& segment) {
  const auto size = static_cast<std::int32_t>(list.attributes.size());
  if (segment.attributeCount > 0 && segment.attributeFirst >= 0 &&
      segment.attributeFirst + segment.attributeCount == size) {
    list.attributes.resize(static_cast<std::size_t>(segment.attributeFirst));
  }
  segment.attributeFirst = 0;
  segment.attributeCount = 0;
}

// Parses a Tag and says what it is. A name beginning with '!' loses its attributes and is kept as
// written; every other name counts in its upper-cased form, and so does the RUNON value.
Piece readPiece(const DocumentBuffer* document, SegmentList& list, Segment& segment) {
  switch (segment.kind) {
    case SegmentKind::Text:
      return Piece::TextPiece;
    case SegmentKind::Comment:
      return Piece::CommentPiece;
    case SegmentKind::Suppressed:
    case SegmentKind::Script:
      return Piece::Settled;
    case SegmentKind::Tag:
      break;
  }
  // Only SCRIPT tags (RUNON, LANGUAGE) and SPECIAL directives have attributes anyone reads.
  parseTag(document, list, &segment, TagParseMode::DirectivesOnly);
  if (!segment.hasName) return Piece::OtherTag;
  const std::string_view name = segmentName(*document, segment);
  if (!name.empty() && name.front() == '!') {
    releaseAttributes(list, segment);
    return Piece::OtherTag;
  }
  if (equalsUpcased(name, kScriptWord)) {
    const std::optional<std::string_view> runOn =
        findAttributeValue(*document, attributesOf(list, segment), kRunOnWord);
    if (runOn && equalsUpcased(*runOn, kServerWord)) return Piece::ServerScriptTag;
    return Piece::OtherTag;
  }
  if (equalsUpcased(name, kScriptEndWord)) return Piece::ScriptEndTag;
  return Piece::OtherTag;
}

// `index` moved by `delta`, held within the range of an index.
std::int32_t shifted(std::int32_t index, std::int32_t delta) {
  const std::int64_t moved = std::int64_t{index} + delta;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      moved, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// True when every byte of the segment's range that lies in the document is whitespace.
bool isBlankSegment(const DocumentBuffer& document, const Segment& segment) {
  if (document.bytes == nullptr) return true;
  return isBlankRange(document.bytes.get(), std::max(segment.first, 0),
                      std::min(segment.last, document.length - 1));
}

// Turns a piece of a region into a Script segment of `language`, or into Suppressed when blank.
void takeScriptPiece(const DocumentBuffer& document, Segment& segment, ScriptLanguage language) {
  if (isBlankSegment(document, segment)) {
    segment.kind = SegmentKind::Suppressed;
    return;
  }
  segment.kind = SegmentKind::Script;
  segment.nameOffset = language.offset;
  segment.nameLength = static_cast<std::uint32_t>(language.length);
  segment.hasName = true;
}

}  // namespace

// Rules that are easy to get wrong:
// - A comment inside a region loses 4 bytes at the front and 3 at the back whatever its form, so
//   "<a!>" keeps nothing; a range left empty or inverted is blank.
// - Only the first RUNON attribute counts, and one written without a value (" ") is not SERVER.
// - A SCRIPT tag with RUNON=SERVER inside a region is suppressed and its LANGUAGE, or the default,
//   governs the rest of the region; the first /SCRIPT ends it, and a region left open runs to the
//   end of the document.
void classifySegment(const DocumentBuffer& document, SegmentList& list, Segment& segment,
                     ScriptRegion& region) {
  auto openRegion = [&] {
    const Attribute* written = findAttribute(document, attributesOf(list, segment), kLanguageWord);
    region.language = ScriptLanguage{};
    if (written != nullptr && !attributeValue(document, *written).empty()) {
      region.language = ScriptLanguage{written->valueOffset, written->valueLength};
    }
    segment.kind = SegmentKind::Suppressed;
  };

  const Piece piece = readPiece(&document, list, segment);
  switch (region.state) {
    case RegionState::OutsideRegion:
      if (piece == Piece::ServerScriptTag) {
        openRegion();
        region.state = RegionState::InsideRegion;
      }
      break;
    case RegionState::InsideRegion:
      switch (piece) {
        case Piece::ServerScriptTag:
          openRegion();
          break;
        case Piece::ScriptEndTag:
          segment.kind = SegmentKind::Suppressed;
          region.state = RegionState::OutsideRegion;
          break;
        case Piece::CommentPiece:
          // Meant to drop "<!--" and "-->"; the bytes dropped are not examined.
          segment.first = shifted(segment.first, 4);
          segment.last = shifted(segment.last, -3);
          takeScriptPiece(document, segment, region.language);
          break;
        case Piece::TextPiece:
          takeScriptPiece(document, segment, region.language);
          break;
        case Piece::OtherTag:
        case Piece::Settled:
          break;
      }
      break;
  }
}

SegmentList* classifyScripts(const DocumentBuffer* document, SegmentList* segments,
                             std::string_view defaultLanguage) {
  if (document == nullptr || segments == nullptr) return nullptr;
  segments->defaultLanguage.assign(textBeforeZero(defaultLanguage));
  ScriptRegion region;
  for (Segment& segment : segments->segments)
    classifySegment(*document, *segments, segment, region);
  return segments;
}
