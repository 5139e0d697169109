// A document held in memory and its division into segments: runs of text, tags, comments and the
// pieces of server script regions. A segment names an inclusive byte range of its document and
// copies nothing; tag names, attributes and script languages are views into the document (or, for a
// language taken from the settings, into the settings), so a segment list lives no longer than the
// document it was made from.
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

// One parsed attribute of a tag. `name` is the name as written; it stands for its upper-cased form,
// so compare it with equalsUpcased(). `value` is the value as written, or the one-space text " "
// for an attribute written without a value. Both end at the first zero byte of their ranges.
struct Attribute {
  std::string_view name;
  std::string_view value;
};

// The attributes of one tag, in the order written. Empty when the tag has none.
using AttributeList = std::span<const Attribute>;

struct Segment {
  std::int32_t first = 0;  // index of the first byte in the document
  std::int32_t last = 0;   // index of the last byte; the range includes both ends
  SegmentKind kind = SegmentKind::Suppressed;
  // For a Tag: whether parseTag found a name. For a Script: whether it has a language.
  bool hasName = false;
  // For a Tag: the tag name as written; it stands for its upper-cased form unless it begins with
  // '!' (compare with equalsUpcased()). For a Script: the language as written.
  std::string_view name;
  // For a Tag: its attributes, as a range of SegmentList::attributes.
  std::int32_t attributeFirst = 0;
  std::int32_t attributeCount = 0;
};

// A segment list. segments[0] is always the placeholder: first 0, last 0, Suppressed, no name.
// The list owns its segments and the attribute records they refer to; releasing it is one
// destructor call whatever its length.
struct SegmentList {
  std::vector<Segment> segments;
  std::vector<Attribute> attributes;
};

// Appends a segment with no name and no attributes after the last one. Constant time.
void appendSegment(SegmentList& list, std::int32_t first, std::int32_t last, SegmentKind kind);

// The attributes of `segment`, a segment of `list`. Valid until the list next grows. Empty when the
// segment's attribute range does not lie within list.attributes.
AttributeList attributesOf(const SegmentList& list, const Segment& segment);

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
