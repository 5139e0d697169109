// Splits a document into text, tag and comment segments with one forward scan.
#ifndef QUILLMERE_TEMPLATE_TOKENIZER_H_
#define QUILLMERE_TEMPLATE_TOKENIZER_H_

#include <cstdint>
#include <memory>

#include "template/segment.h"

enum class TokenizerState : std::uint8_t {
  InText = 0,               // outside any tag or comment
  InTag = 1,                // inside a tag, outside double quotes
  TagQuote = 2,             // inside a tag, within double quotes
  TagQuoteEscape = 3,       // inside a tag's double quotes, right after a backslash
  AfterBang = 4,            // inside a tag, right after a '!' outside double quotes
  InComment = 5,            // inside a comment opened by "<!--"
  CommentDash = 6,          // inside a comment, right after one '-'
  CommentDashDash = 7,      // inside a comment, right after "--"
  AfterBangDash = 8,        // inside a tag, right after "!-"
  CommentQuote = 9,         // inside a comment, within double quotes
  CommentQuoteEscape = 10,  // inside a comment's double quotes, right after a backslash
};

// A scan through a document that yields its segments one at a time, as tokenizeDocument lists
// them, without a list: for a walk that acts on each segment as it is found.
struct TokenizerScan {
  const unsigned char* bytes = nullptr;
  std::int32_t length = 0;
  std::int32_t next = 0;  // the next byte to read
  std::int32_t mark = 0;  // the first byte not yet in a segment
  TokenizerState state = TokenizerState::InText;
};

// A scan of `document` from its first byte; it refers to the document, which must outlive it and
// not change while it is used.
TokenizerScan startScan(const DocumentBuffer& document);

// Reads on to the end of the next segment and yields it in `segment` (a Text, Tag or Comment, with
// no name and no attributes); false, leaving `segment` alone, when the document has no more.
bool nextSegment(TokenizerScan& scan, Segment& segment);

// Yields the segment list of `document`: the placeholder, then Text, Tag and Comment segments that
// cover every byte from 0 to length-1 exactly once, in order. Yields nullptr when `document` is
// nullptr; a document without bytes, or with a length of 0 or less, yields only the placeholder.
// The caller owns the list; it refers to the document, which must outlive it.
std::unique_ptr<SegmentList> tokenizeDocument(const DocumentBuffer* document);

#endif  // QUILLMERE_TEMPLATE_TOKENIZER_H_
