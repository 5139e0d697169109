// Reads a tag segment's name and attributes, and looks attributes up by name.
#ifndef QUILLMERE_TEMPLATE_TAG_PARSER_H_
#define QUILLMERE_TEMPLATE_TAG_PARSER_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/text.h"
#include "template/segment.h"

// How much of a tag parseTag reads.
enum class TagParseMode : std::uint8_t {
  Whole = 0,           // the name and every attribute
  DirectivesOnly = 1,  // the name; the attributes only when the name is SCRIPT or SPECIAL
};

// Scans document bytes segment.first..segment.last; sets the segment's name when one is found and
// appends every complete attribute to list.attributes, recording them on the segment. With
// DirectivesOnly the scan stops at the end of a name that is neither SCRIPT nor SPECIAL (in any
// letter case), so such a tag records no attributes; the name is the same in either mode. Yields
// the segment, or nullptr (doing nothing) when `document` or `segment` is nullptr. `segment` must
// be an element of `list`. Only the part of the range inside the document is read.
Segment* parseTag(const DocumentBuffer* document, SegmentList& list, Segment* segment,
                  TagParseMode mode = TagParseMode::Whole);

// Adds one attribute made of document bytes nameFirst..nameLast and valueFirst..valueLast to
// `segment`; -1 for both value indexes stands for an attribute without a value (" "). Adds nothing
// when a range is empty or the name indexes are negative, so an empty quoted value adds nothing,
// and nothing when a range runs past the document's end. The segment's attributes stay one range of
// list.attributes (moved to its tail if they were not there already).
void addAttributeFromRanges(const DocumentBuffer* document, SegmentList& list, Segment* segment,
                            std::int32_t nameFirst, std::int32_t nameLast, std::int32_t valueFirst,
                            std::int32_t valueLast);

// The first attribute, from the head, whose upper-cased name equals `upperName` exactly; nullptr
// when there is none. Callers pass upper-case names. `document` is the one the attributes were read
// from. Inline, as is findAttributeValue: a pass looks up two or three on every directive.
inline const Attribute* findAttribute(const DocumentBuffer& document, AttributeList list,
                                      std::string_view upperName) {
  for (const Attribute& attribute : list) {
    if (attribute.nameLength == static_cast<std::int32_t>(upperName.size()) &&
        equalsUpcased(attributeName(document, attribute), upperName)) {
      return &attribute;
    }
  }
  return nullptr;
}

// The value of the attribute that findAttribute finds, provided that value is not empty; nothing
// otherwise. A later attribute of the same name is never consulted. The view points into the
// document (or is the static " ").
inline std::optional<std::string_view> findAttributeValue(const DocumentBuffer& document,
                                                          AttributeList list,
                                                          std::string_view upperName) {
  const Attribute* attribute = findAttribute(document, list, upperName);
  if (attribute == nullptr) return std::nullopt;
  const std::string_view value = attributeValue(document, *attribute);
  if (value.empty()) return std::nullopt;
  return value;
}

#endif  // QUILLMERE_TEMPLATE_TAG_PARSER_H_
