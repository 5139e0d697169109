// Fuzzes the tokenizer, the tag parser and the script classifier on one document. Checks that the
// tokenizer's segments reproduce the document byte for byte, that every tag name and attribute the
// parser records lies inside its tag and holds no zero byte, that the classifier changes only
// what a server script region owns, and that the scanners' eight-byte run search ends every run
// where the byte-at-a-time one does.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/text.h"
#include "template/byte_run.h"
#include "template/script_classifier.h"
#include "template/segment.h"
#include "template/tag_parser.h"
#include "template/tokenizer.h"

namespace {

// Aborting makes the fuzzer keep the input as a crash, and unlike assert it stays active when
// NDEBUG is defined.
void check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "markup invariant broken: %s\n", what);
  std::abort();
}

// Whether the range of `length` bytes at `offset` lies within document bytes first..last.
bool rangeInside(std::int32_t offset, std::int64_t length, std::int32_t first, std::int32_t last) {
  // The 64-bit length widens the sum, so a large offset cannot overflow it. With last 7, offset 5
  // and length 3 just fit (8 <= 8), and an empty range may start at 8.
  return offset >= first && length >= 0 && offset + length <= std::int64_t{last} + 1;
}

// Walks the segments with a cursor, next, holding the first byte not yet covered. For "a<b>" the
// text 0..0 moves it to 1 and the tag 1..3 to 4, the length. An empty document has the placeholder
// alone, and the cursor stays at 0.
void checkTokens(const DocumentBuffer& document, std::string_view bytes, const SegmentList& list) {
  check(!list.segments.empty(), "no placeholder");
  const Segment& placeholder = list.segments.front();
  check(placeholder.first == 0 && placeholder.last == 0 &&
            placeholder.kind == SegmentKind::Suppressed && !placeholder.hasName,
        "placeholder");
  std::string rebuilt;
  std::int32_t next = 0;
  // Starts at 1 because the placeholder claims byte 0 without owning it; counting it would make
  // the first real segment look like an overlap.
  for (std::size_t i = 1; i < list.segments.size(); ++i) {
    const Segment& segment = list.segments[i];
    check(segment.first == next, "segments leave a gap or overlap");
    // Has to come before the switch and the substr below, which index the bytes by this range. It
    // also rules out empty segments.
    check(segment.last >= segment.first && segment.last < document.length, "segment range");
    switch (segment.kind) {
      case SegmentKind::Text:
        break;
      case SegmentKind::Tag:
      case SegmentKind::Comment:
        check(bytes[static_cast<std::size_t>(segment.first)] == '<' &&
                  bytes[static_cast<std::size_t>(segment.last)] == '>',
              "tag or comment without its brackets");
        break;
      case SegmentKind::Suppressed:
      case SegmentKind::Script:
        check(false, "tokenizer made a classifier's kind");
        break;
    }
    rebuilt.append(bytes.substr(static_cast<std::size_t>(segment.first),
                                static_cast<std::size_t>(segment.last - segment.first + 1)));
    next = segment.last + 1;
  }
  check(next == document.length, "segments stop short of the end");
  check(rebuilt == bytes, "segments do not reproduce the document");
}

// Compares the lists index by index, so the classifier may rewrite a segment in place but neither
// insert nor remove one; the count is checked first for that reason.
void checkClassified(const DocumentBuffer& document, const SegmentList& before,
                     const SegmentList& after) {
  check(after.segments.size() == before.segments.size(), "classifier changed the segment count");
  for (std::size_t i = 0; i < after.segments.size(); ++i) {
    const Segment& was = before.segments[i];
    const Segment& is = after.segments[i];
    if (is.kind == SegmentKind::Script) {
      check(was.kind == SegmentKind::Text || was.kind == SegmentKind::Comment,
            "script made from a tag");
      // A script taken from a comment loses four bytes in front and three behind: a comment at
      // 10..20 must become a script at 14..17. Text keeps its whole range.
      std::int32_t trimFront = was.kind == SegmentKind::Comment ? 4 : 0;
      std::int32_t trimBack = was.kind == SegmentKind::Comment ? 3 : 0;
      check(is.first == was.first + trimFront && is.last == was.last - trimBack, "script range");
      // A comment of seven bytes at 0..6 would trim to 4..3, so it must not become a script. The
      // blank test below needs a proper range too.
      check(is.first <= is.last && is.first >= 0 && is.last < document.length,
            "script range outside the document");
      check(!isBlankRange(document.bytes.get(), is.first, is.last), "blank script kept");
      check(is.hasName, "script without a language");
      check(scriptLanguage(document, after, is).find('\0') == std::string_view::npos,
            "zero byte in a language");
      check(!scriptLanguage(document, after, is).empty(), "script with an empty language");
      // The checks below compare with the former segment or read tag attributes, and neither
      // applies to a script.
      continue;
    }
    // A suppressed segment is exempt from this comparison, yet its attributes still go through the
    // bounds checks below.
    if (is.kind != SegmentKind::Suppressed) {
      check(is.kind == was.kind && is.first == was.first && is.last == was.last,
            "classifier changed a segment outside a region");
    }
    if (is.kind == SegmentKind::Tag && is.hasName) {
      check(rangeInside(is.nameOffset, is.nameLength, is.first, is.last),
            "tag name outside its tag");
      check(segmentName(document, is).find('\0') == std::string_view::npos,
            "zero byte in a tag name");
    }
    AttributeList attributes = attributesOf(after, is);
    if (is.kind == SegmentKind::Tag) {
      check(static_cast<std::int32_t>(attributes.size()) == is.attributeCount,
            "attribute range outside the list");
    }
    const std::string_view tagName = segmentName(document, is);
    // The emptiness test must precede front(), which is undefined on an empty view.
    if (is.kind == SegmentKind::Tag && is.hasName && !tagName.empty() && tagName.front() == '!') {
      check(attributes.empty(), "bang tag kept attributes");
    }
    for (const Attribute& attribute : attributes) {
      // A text ends at its first zero byte, so a value that begins with one is empty.
      const std::string_view name = attributeName(document, attribute);
      const std::string_view value = attributeValue(document, attribute);
      check(rangeInside(attribute.nameOffset, attribute.nameLength, is.first, is.last),
            "attribute name outside");
      // A value of a single space is accepted wherever its offset points; any other value has to
      // lie inside the tag.
      check(value == " " ||
                rangeInside(attribute.valueOffset, attribute.valueLength, is.first, is.last),
            "attribute value outside");
      check(name.find('\0') == std::string_view::npos && value.find('\0') == std::string_view::npos,
            "zero byte in an attribute");
    }
    if (is.kind == SegmentKind::Tag) {
      // Lookups stay within what was parsed.
      for (std::string_view name : {"TYPE", "NAME", "VALUE", "RUNON", "LANGUAGE"}) {
        const Attribute* found = findAttribute(document, attributes, name);
        if (found == nullptr) continue;
        check(equalsUpcased(attributeName(document, *found), name), "lookup found another name");
        std::optional<std::string_view> value = findAttributeValue(document, attributes, name);
        // An attribute that is present but empty must yield no value, so through
        // findAttributeValue it looks the same as a missing one.
        check(value.has_value() == !attributeValue(document, *found).empty(),
              "value lookup disagrees");
      }
    }
  }
}

// The run search from each of the first bytes to the end, reading whole words up to the end, and
// to a few bytes before it, reading on to the end.
template <const RunStops& stops>
void checkRuns(const unsigned char* bytes, std::int32_t length) {
  // Each start may scan to the end of the input, so the cap of 256 starts keeps the cost from
  // growing with the square of the length.
  for (std::int32_t i = 0; i < length && i < 256; ++i) {
    // For length 20 and start 2 the run may end at 19 or at 16; in the second case bytes 17 to 19
    // are readable but must not affect the answer. The max keeps the end from falling before the
    // start, as for start 18.
    for (std::int32_t last : {length - 1, std::max(i, length - 4)}) {
      check(lastOfRun<stops>(bytes, i, last, length - 1) == lastOfRunByByte(bytes, i, last, stops),
            "the eight-byte run search ends a run elsewhere");
    }
  }
}

}  // namespace

// Tokenizes, checks the segments, tries the run searches on the raw input, then classifies a copy.
// A broken rule ends in check's abort, so a normal return means that they all held.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  DocumentBuffer document = makeDocument(bytes);
  std::unique_ptr<SegmentList> tokens = tokenizeDocument(&document);
  check(tokens != nullptr, "tokenizer yielded nothing");
  checkTokens(document, bytes, *tokens);
  const auto length = static_cast<std::int32_t>(size);
  // The stop table is a template argument, so every table gets its own instance of the search and
  // needs its own call here.
  checkRuns<kTagRunStops>(data, length);
  checkRuns<kCommentRunStops>(data, length);
  checkRuns<kQuoteRunStops>(data, length);
  checkRuns<kNameStops>(data, length);
  checkRuns<kAttributeNameStops>(data, length);
  checkRuns<kQuotedValueStops>(data, length);

  // The classifier works in place, so it gets a copy; the untouched tokens are what
  // checkClassified compares against.
  SegmentList classified = *tokens;
  check(classifyScripts(&document, &classified, "PERL") == &classified,
        "classifier yielded another list");
  checkClassified(document, *tokens, classified);
  return 0;
}
