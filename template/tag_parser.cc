// The tag parser: one forward scan over a tag segment that finds its name and its attributes.
#include "template/tag_parser.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "template/byte_run.h"
#include "template/vocabulary.h"

namespace {

enum class TagParserState : std::uint8_t {
  SeekOpen = 1,            // nothing yet: looking for the '<'
  AfterOpen = 2,           // right after the '<'
  InTagName = 3,           // inside the tag name
  BlankBeforeName = 4,     // in whitespace between the '<' and the tag name
  BetweenAttributes = 5,   // in whitespace after the tag name or after an attribute
  InAttributeName = 6,     // inside an attribute name
  AfterEquals = 7,         // right after the '=' that follows an attribute name
  BlankAfterName = 8,      // in whitespace after an attribute name, before any '='
  InBareValue = 9,         // inside a value written without quotes
  BlankAfterEquals = 10,   // in whitespace after an attribute's '='
  InQuotedValue = 11,      // inside a value within double quotes
  QuotedValueEscape = 12,  // inside a quoted value, right after a backslash
  Done = 13,               // past the '>' that ends the tag: nothing more is read
};

// A range of the document as the records keep it: its offset and its length.
struct TextRange {
  std::int32_t offset = 0;
  std::int32_t length = 0;
};

// The value of an attribute written without one: " ".
constexpr TextRange kNoValue{kSpaceTextOffset, 1};

// bytes[first..last], a range the scan has read, ending at its first zero byte as textOfRange
// says. `lastZero` is the index of the last zero byte the scan has read (or below the range): when
// it lies before the range there is no zero byte to look for.
TextRange scannedText(const unsigned char* bytes, std::int32_t first, std::int32_t last,
                      std::int32_t lastZero) {
  if (first > last) return TextRange{first, 0};
  if (lastZero < first) return TextRange{first, last - first + 1};
  return TextRange{first, static_cast<std::int32_t>(textOfRange(bytes, first, last).size())};
}

// Appends an attribute to the segment's attributes. They are one range of the list's records:
// parsing tags one after another keeps each range at the tail, and should a segment gain
// attributes after another segment did, its range moves there. `end` is the index of the last
// document byte the attribute was made from.
void appendAttribute(SegmentList& list, Segment& segment, TextRange name, TextRange value,
                     std::int32_t end, std::int32_t length) {
  std::vector<Attribute>& attributes = list.attributes;
  const auto tail = static_cast<std::int32_t>(attributes.size());
  const std::int32_t count = segment.attributeCount;
  if (count >= kMaxSegmentAttributes) return;
  if (count <= 0 || segment.attributeFirst < 0 || segment.attributeFirst > tail - count) {
    segment.attributeFirst = tail;
    segment.attributeCount = 0;
  } else if (segment.attributeFirst + count != tail) {
    const std::vector<Attribute> moved(attributes.begin() + segment.attributeFirst,
                                       attributes.begin() + segment.attributeFirst + count);
    attributes.insert(attributes.end(), moved.begin(), moved.end());
    segment.attributeFirst = tail;
  }
  if (attributes.size() == attributes.capacity()) {
    attributes.reserve(roomForDocument(attributes.size(), end + 1, length));
  }
  attributes.push_back(Attribute{name.offset, name.length, value.offset, value.length});
  ++segment.attributeCount;
}

}  // namespace

void addAttributeFromRanges(const DocumentBuffer* document, SegmentList& list, Segment* segment,
                            std::int32_t nameFirst, std::int32_t nameLast, std::int32_t valueFirst,
                            std::int32_t valueLast) {
  if (document == nullptr || segment == nullptr || document->bytes == nullptr) return;
  if (nameFirst > nameLast || valueFirst > valueLast || nameFirst < 0) return;
  const unsigned char* bytes = document->bytes.get();
  const std::int32_t length = document->length;
  const bool withValue = valueFirst >= 0 && valueLast >= 0;
  if (nameLast >= length || (withValue && valueLast >= length)) return;
  // Neither range has been scanned: a zero byte is looked for in each (lastZero = its end).
  appendAttribute(list, *segment, scannedText(bytes, nameFirst, nameLast, nameLast),
                  withValue ? scannedText(bytes, valueFirst, valueLast, valueLast) : kNoValue,
                  std::max(nameLast, valueLast), length);
}

// Rules that are easy to get wrong:
// - A '>' right after "<" and whitespace is taken as the first byte of a name, and the name is set
//   only at a later whitespace or '>', so "< >" gets no name.
// - The scan stops at the first '>' outside a value the parser itself quoted, even when the
//   tokenizer saw that '>' inside quotes: "<a \"x>y\">" yields one attribute named "X.
// - A name or attribute still being read when the segment ends is dropped: "<x \"y=\" a>".
// - An empty quoted value, a="", adds nothing: its value range is empty.
// - DirectivesOnly ends the scan at the whitespace after a name that is not SCRIPT or SPECIAL; a
//   name that ends at '>' ends it there in either mode.
Segment* parseTag(const DocumentBuffer* document, SegmentList& list, Segment* segment,
                  TagParseMode mode) {
  if (document == nullptr || segment == nullptr) return nullptr;
  const unsigned char* bytes = document->bytes.get();
  if (bytes == nullptr) return segment;
  const std::int32_t first = std::max(segment->first, 0);
  const std::int32_t length = document->length;
  const std::int32_t last = std::min(segment->last, length - 1);

  TagParserState state = TagParserState::SeekOpen;
  std::int32_t nameStart = 0;
  std::int32_t attributeStart = 0;
  std::int32_t attributeEnd = 0;
  std::int32_t valueStart = 0;
  std::int32_t lastZero = first - 1;  // the last zero byte read, which may end a text early
  // The actions the states below take. Every range they take lies inside the part of the segment
  // read so far, so what addAttributeFromRanges would check holds except for an empty quoted value.
  auto setTagName = [&](std::int32_t i) {
    const TextRange name = scannedText(bytes, nameStart, i - 1, lastZero);
    segment->nameOffset = name.offset;
    segment->nameLength = static_cast<std::uint32_t>(name.length);
    segment->hasName = true;
  };
  // Whether the attributes after the name are wanted: always for a whole parse, else only for the
  // tags whose attributes the classifier and the pass read.
  auto wantsAttributes = [&]() {
    if (mode == TagParseMode::Whole) return true;
    const std::string_view name(reinterpret_cast<const char*>(bytes) + segment->nameOffset,
                                segment->nameLength);
    return isActiveTagName(name);
  };
  auto addWithoutValue = [&](std::int32_t i) {
    appendAttribute(list, *segment, scannedText(bytes, attributeStart, attributeEnd, lastZero),
                    kNoValue, i - 1, length);
  };
  auto addWithValue = [&](std::int32_t i) {
    if (valueStart > i - 1) return;  // a="" adds nothing
    appendAttribute(list, *segment, scannedText(bytes, attributeStart, attributeEnd, lastZero),
                    scannedText(bytes, valueStart, i - 1, lastZero), i - 1, length);
  };

  for (std::int32_t i = first; i <= last && state != TagParserState::Done; ++i) {
    const unsigned char byte = bytes[i];
    if (byte == 0) lastZero = i;
    switch (state) {
      case TagParserState::SeekOpen:
        if (byte == '<') state = TagParserState::AfterOpen;
        break;
      case TagParserState::AfterOpen:
        if (isWhitespace(byte)) {
          state = TagParserState::BlankBeforeName;
        } else if (byte == '>') {
          state = TagParserState::Done;
        } else {
          nameStart = i;
          state = TagParserState::InTagName;
        }
        break;
      case TagParserState::InTagName:
        if (isWhitespace(byte)) {
          setTagName(i);
          state = wantsAttributes() ? TagParserState::BetweenAttributes : TagParserState::Done;
        } else if (byte == '>') {
          setTagName(i);
          state = TagParserState::Done;
        } else {
          i = lastOfRun<kNameStops>(bytes, i, last, last);
        }
        break;
      case TagParserState::BlankBeforeName:
        if (!isWhitespace(byte)) {  // '>' included
          nameStart = i;
          state = TagParserState::InTagName;
        }
        break;
      case TagParserState::BetweenAttributes:
        if (isWhitespace(byte)) {
          // stays
        } else if (byte == '>') {
          state = TagParserState::Done;
        } else {
          attributeStart = i;
          state = TagParserState::InAttributeName;
        }
        break;
      case TagParserState::InAttributeName:
        if (isWhitespace(byte)) {
          attributeEnd = i - 1;
          state = TagParserState::BlankAfterName;
        } else if (byte == '=') {
          attributeEnd = i - 1;
          state = TagParserState::AfterEquals;
        } else if (byte == '>') {
          attributeEnd = i - 1;
          addWithoutValue(i);
          state = TagParserState::Done;
        } else {
          i = lastOfRun<kAttributeNameStops>(bytes, i, last, last);
        }
        break;
      case TagParserState::AfterEquals:
        if (isWhitespace(byte)) {
          state = TagParserState::BlankAfterEquals;
        } else if (byte == '>') {
          addWithoutValue(i);
          state = TagParserState::Done;
        } else if (byte == '"') {
          valueStart = i + 1;
          state = TagParserState::InQuotedValue;
        } else {
          valueStart = i;
          state = TagParserState::InBareValue;
        }
        break;
      case TagParserState::BlankAfterName:
        if (isWhitespace(byte)) {
          // stays
        } else if (byte == '=') {
          state = TagParserState::AfterEquals;
        } else if (byte == '>') {
          addWithoutValue(i);
          state = TagParserState::Done;
        } else {
          addWithoutValue(i);
          attributeStart = i;
          state = TagParserState::InAttributeName;
        }
        break;
      case TagParserState::InBareValue:
        if (isWhitespace(byte)) {
          addWithValue(i);
          state = TagParserState::BetweenAttributes;
        } else if (byte == '>') {
          addWithValue(i);
          state = TagParserState::Done;
        } else {
          i = lastOfRun<kNameStops>(bytes, i, last, last);
        }
        break;
      case TagParserState::BlankAfterEquals:
        if (isWhitespace(byte)) {
          // stays
        } else if (byte == '>') {
          addWithoutValue(i);
          state = TagParserState::Done;
        } else if (byte == '"') {
          valueStart = i + 1;
          state = TagParserState::InQuotedValue;
        } else {
          valueStart = i;
          state = TagParserState::InBareValue;
        }
        break;
      case TagParserState::InQuotedValue:
        if (byte == '"') {
          addWithValue(i);
          state = TagParserState::BetweenAttributes;
        } else if (byte == '\\') {
          state = TagParserState::QuotedValueEscape;
        } else {
          i = lastOfRun<kQuotedValueStops>(bytes, i, last, last);
        }
        break;
      case TagParserState::QuotedValueEscape:
        state = TagParserState::InQuotedValue;
        break;
      case TagParserState::Done:
        break;  // not reached: the loop ends once the state is Done
    }
  }
  return segment;
}
