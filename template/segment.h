// A document held in memory and its division into segments: runs of text, tags, comments and the
// pieces of server script regions. A segment names an inclusive byte range of its document and
// copies nothing; tag names, attributes and script languages are ranges of the document (or stand
// for the one-space text or the default language setting), so a segment list is read together with
// the document it was made from.
#ifndef QUILLMERE_TEMPLATE_SEGMENT_H_
#define QUILLMERE_TEMPLATE_SEGMENT_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// One document in memory. Every byte value, zero included, may occur; nothing is terminated.
// The pass that fills it owns it, and it must not change while a segment list made from it is used.
struct DocumentBuffer {
  std::unique_ptr<unsigned char[]> bytes;
  std::int32_t length = 0;
};

// A new document holding a copy of `bytes`. For tests, tools and benchmarks that have a document
// in hand as text.
DocumentBuffer makeDocument(std::string_view bytes);

enum class SegmentKind : std::uint8_t {
  Suppressed = 0,  // never written: the list's placeholder, script-region delimiters, blank pieces
  Text = 1,        // bytes outside tags and comments, and an unclosed tag or comment at the end
  Tag = 2,         // from a '<' to the '>' that closes it
  Comment = 3,     // from a '<' to the '>' that closes a comment
  Script = 4,      // the text of a server script region
};

// Offsets that stand for a text not in the document: the one-space text " " (the value of an
// attribute written without one, or a LANGUAGE so written), and the list's default language (a
// server script region that names none).
constexpr std::int32_t kSpaceTextOffset = -1;
constexpr std::int32_t kDefaultLanguageOffset = -2;

// One parsed attribute of a tag, as two ranges of the document. The name is as written; it stands
// for its upper-cased form, so compare it with equalsUpcased(). The value is as written, or the
// one-space text " " (valueOffset kSpaceTextOffset) for an attribute written without a value. Both
// end at the first zero byte of the range they were read from. Read them with attributeName() and
// attributeValue().
struct Attribute {
  std::int32_t nameOffset = 0;
  std::int32_t nameLength = 0;
  std::int32_t valueOffset = kSpaceTextOffset;
  std::int32_t valueLength = 1;
};

// The attributes of one tag, in the order written. Empty when the tag has none.
using AttributeList = std::span<const Attribute>;

// The most attributes one segment records; a tag holding more (it would be a gigabyte long) keeps
// the first ones.
constexpr std::int32_t kMaxSegmentAttributes = (1 << 29) - 1;

struct Segment {
  std::int32_t first = 0;  // index of the first byte in the document
  std::int32_t last = 0;   // index of the last byte; the range includes both ends
  // For a Tag: the tag name as written, as a range of the document; it stands for its upper-cased
  // form unless it begins with '!' (compare with equalsUpcased()). For a Script: the language as
  // written, a range of the document, kSpaceTextOffset or kDefaultLanguageOffset. Read a tag's
  // name with segmentName(), a Script's language with scriptLanguage().
  std::int32_t nameOffset = 0;
  std::uint32_t nameLength : 31 = 0;
  // For a Tag: whether parseTag found a name. For a Script: whether it has a language.
  bool hasName : 1 = false;
  // For a Tag: its attributes, as a range of SegmentList::attributes.
  std::int32_t attributeFirst = 0;
  std::uint32_t attributeCount : 29 = 0;
  SegmentKind kind : 3 = SegmentKind::Suppressed;
};

// Document bytes offset..offset+length-1 as a view; the one-space text for kSpaceTextOffset; empty
// when the range does not lie within the document. Inline, as are the readers below: a pass reads
// every tag's name and a directive's attributes through them.
inline std::string_view documentText(const DocumentBuffer& document, std::int32_t offset,
                                     std::int64_t length) {
  if (offset == kSpaceTextOffset) return " ";
  if (document.bytes == nullptr || offset < 0 || length <= 0 ||
      offset + length > std::int64_t{document.length}) {
    return {};
  }
  return std::string_view(reinterpret_cast<const char*>(document.bytes.get()) + offset,
                          static_cast<std::size_t>(length));
}

// The segment's name (see Segment::nameOffset); empty when it has none, when its range does not
// lie within the document, and for the default language, which only the list knows. Points into
// the document or into static storage (" ").
inline std::string_view segmentName(const DocumentBuffer& document, const Segment& segment) {
  if (!segment.hasName) return {};
  if (segment.nameOffset == kDefaultLanguageOffset) return {};
  return documentText(document, segment.nameOffset, segment.nameLength);
}

// The attribute's name and value; empty when a range does not lie within the document. They point
// into the document, or into static storage for " ".
inline std::string_view attributeName(const DocumentBuffer& document, const Attribute& attribute) {
  return documentText(document, attribute.nameOffset, attribute.nameLength);
}
inline std::string_view attributeValue(const DocumentBuffer& document, const Attribute& attribute) {
  return documentText(document, attribute.valueOffset, attribute.valueLength);
}

// A segment list. segments[0] is always the placeholder: first 0, last 0, Suppressed, no name.
// The list owns its segments and the attribute records they refer to; releasing it is one
// destructor call whatever its length.
struct SegmentList {
  std::vector<Segment> segments;
  std::vector<Attribute> attributes;
  // The language of a server script region that names none (the defaultLanguage setting), up to
  // its first zero byte; classifyScripts sets it.
  std::string defaultLanguage;
};

// A Script segment's language: segmentName(), or list.defaultLanguage for a region that named
// none. Empty when the segment has no language.
std::string_view scriptLanguage(const DocumentBuffer& document, const SegmentList& list,
                                const Segment& segment);

// Appends a segment with no name and no attributes after the last one. Constant time.
void appendSegment(SegmentList& list, std::int32_t first, std::int32_t last, SegmentKind kind);

// The attributes of `segment`, a segment of `list`. Valid until the list next grows. Empty when the
// segment's attribute range does not lie within list.attributes.
inline AttributeList attributesOf(const SegmentList& list, const Segment& segment) {
  const std::size_t size = list.attributes.size();
  if (segment.attributeFirst < 0 || segment.attributeCount <= 0) return {};
  const auto first = static_cast<std::size_t>(segment.attributeFirst);
  const auto count = static_cast<std::size_t>(segment.attributeCount);
  if (first > size || count > size - first) return {};
  return AttributeList(list.attributes.data() + first, count);
}

// The room to reserve for the records of a document of `length` bytes when `size` records have
// filled a vector after `done` bytes were read: what the whole document needs at the density seen
// so far, plus a sixteenth, and always at least a quarter more, so appending stays amortized
// constant time; until a sixteenth of the document has been read, at most double.
std::size_t roomForDocument(std::size_t size, std::int32_t done, std::int32_t length);

// The kind's name as written in tests and diagnostics: "Suppressed", "Text", "Tag", "Comment" or
// "Script".
std::string_view segmentKindName(SegmentKind kind);

// The segments after the placeholder as "Kind first-last" items joined by ", ", for example
// "Text 0-0, Tag 1-3, Text 4-4"; empty when there are none. For tests and diagnostics.
std::string describeSegments(const SegmentList& list);

#endif  // QUILLMERE_TEMPLATE_SEGMENT_H_
