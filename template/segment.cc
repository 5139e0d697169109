// Segment lists: appending, attribute ranges, reading names and values, and a printable form for
// tests.
#include "template/segment.h"

#include <algorithm>
#include <cstring>

#include "common/text.h"

// A list holds about one segment per tag, so their size is what a list costs.
static_assert(sizeof(Attribute) == 16);
static_assert(sizeof(Segment) <= 24);

DocumentBuffer makeDocument(std::string_view bytes) {
  DocumentBuffer document;
  document.length = static_cast<std::int32_t>(bytes.size());
  document.bytes = std::make_unique<unsigned char[]>(bytes.size());
  if (!bytes.empty()) std::memcpy(document.bytes.get(), bytes.data(), bytes.size());
  return document;
}

void appendSegment(SegmentList& list, std::int32_t first, std::int32_t last, SegmentKind kind) {
  Segment& segment = list.segments.emplace_back();
  segment.first = first;
  segment.last = last;
  segment.kind = kind;
}

std::size_t roomForDocument(std::size_t size, std::int32_t done, std::int32_t length) {
  const std::size_t least = size + size / 4 + 16;
  const std::size_t doubled = 2 * size + 16;
  if (done <= 0 || length <= 0) return doubled;
  const double estimate = static_cast<double>(size) * length / std::min(done, length);
  const auto wanted = static_cast<std::size_t>(estimate + estimate / 16) + 16;
  // Early on the density seen may not last, so the room at most doubles. Once a sixteenth has
  // been read the estimate is taken as it is: a large list then reaches its size without being
  // copied again and again, and the room never exceeds what a document as dense as the part read
  // would need.
  if (done < length / 16) return std::clamp(wanted, least, doubled);
  return std::max(wanted, least);
}

std::string_view scriptLanguage(const DocumentBuffer& document, const SegmentList& list,
                                const Segment& segment) {
  if (segment.hasName && segment.nameOffset == kDefaultLanguageOffset) return list.defaultLanguage;
  return segmentName(document, segment);
}

std::string_view segmentKindName(SegmentKind kind) {
  switch (kind) {
    case SegmentKind::Suppressed:
      return "Suppressed";
    case SegmentKind::Text:
      return "Text";
    case SegmentKind::Tag:
      return "Tag";
    case SegmentKind::Comment:
      return "Comment";
    case SegmentKind::Script:
      return "Script";
  }
  return "Unknown";
}

std::string describeSegments(const SegmentList& list) {
  std::string out;
  for (std::size_t k = 1; k < list.segments.size(); ++k) {
    const Segment& segment = list.segments[k];
    if (!out.empty()) out += ", ";
    out += segmentKindName(segment.kind);
    out += ' ';
    out += std::to_string(segment.first);
    out += '-';
    out += std::to_string(segment.last);
  }
  return out;
}
