// The tokenizer: one forward scan that divides a document into text, tag and comment segments.
#include "template/tokenizer.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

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

// The index of the first '<' at or after `from`, or `length` when there is none.
std::int32_t nextOpen(const unsigned char* bytes, std::int32_t from, std::int32_t length) {
  const void* found = std::memchr(bytes + from, '<', static_cast<std::size_t>(length - from));
  if (found == nullptr) return length;
  return static_cast<std::int32_t>(static_cast<const unsigned char*>(found) - bytes);
}

// Appends a segment, making room first when the list is full, by the density of the document read
// so far.
void emit(SegmentList& list, std::int32_t first, std::int32_t last, SegmentKind kind,
          std::int32_t length) {
  std::vector<Segment>& segments = list.segments;
  if (segments.size() == segments.capacity()) {
    segments.reserve(roomForDocument(segments.size(), last + 1, length));
  }
  appendSegment(list, first, last, kind);
}

// Emits the tag or comment that runs from the start mark to the '>' at `close`.
void emitClosed(SegmentList& list, std::int32_t& mark, std::int32_t close, SegmentKind kind,
                std::int32_t length) {
  emit(list, mark, close, kind, length);
  mark = close + 1;
}

}  // namespace

// Rules that are easy to get wrong:
// - '!' outside quotes switches a tag to AfterBang wherever it stands, so "<a!>" is a comment, and
//   the byte after '!' is taken without the checks InTag makes: a double quote there opens nothing.
// - "<!-" followed by anything but '-' goes back to InTag having consumed that byte, so the '>' of
//   "<!->" closes nothing.
// - A comment closes only at "-->" whose dashes follow the opening ones: "<!-->" and "<!--->" stay
//   open; a third dash in a row starts the count again.
// - Whatever state the scan ends in, the bytes from the start mark on become one Text segment.
std::unique_ptr<SegmentList> tokenizeDocument(const DocumentBuffer* document) {
  if (document == nullptr) return nullptr;
  auto list = std::make_unique<SegmentList>();
  appendSegment(*list, 0, 0, SegmentKind::Suppressed);
  const unsigned char* bytes = document->bytes.get();
  const std::int32_t length = bytes == nullptr ? 0 : document->length;

  TokenizerState state = TokenizerState::InText;
  std::int32_t mark = 0;  // the first byte not yet in a segment
  for (std::int32_t i = 0; i < length; ++i) {
    const unsigned char byte = bytes[i];
    switch (state) {
      case TokenizerState::InText:
        if (byte == '<') {
          if (mark < i) {
            emit(*list, mark, i - 1, SegmentKind::Text, length);
            mark = i;
          }
          state = TokenizerState::InTag;
        } else {
          // Every byte up to the next '<' stays in text: pass over them in one search.
          i = nextOpen(bytes, i + 1, length) - 1;
        }
        break;
      case TokenizerState::InTag:
        if (byte == '!') {
          state = TokenizerState::AfterBang;
        } else if (byte == '"') {
          state = TokenizerState::TagQuote;
        } else if (byte == '>') {
          emitClosed(*list, mark, i, SegmentKind::Tag, length);
          state = TokenizerState::InText;
        }
        break;
      case TokenizerState::TagQuote:
        if (byte == '\\') {
          state = TokenizerState::TagQuoteEscape;
        } else if (byte == '"') {
          state = TokenizerState::InTag;
        }
        break;
      case TokenizerState::TagQuoteEscape:
        state = TokenizerState::TagQuote;
        break;
      case TokenizerState::AfterBang:
        if (byte == '>') {
          emitClosed(*list, mark, i, SegmentKind::Comment, length);
          state = TokenizerState::InText;
        } else if (byte == '-') {
          state = TokenizerState::AfterBangDash;
        } else {
          state = TokenizerState::InTag;
        }
        break;
      case TokenizerState::InComment:
        if (byte == '"') {
          state = TokenizerState::CommentQuote;
        } else if (byte == '-') {
          state = TokenizerState::CommentDash;
        }
        break;
      case TokenizerState::CommentDash:
        if (byte == '-') {
          state = TokenizerState::CommentDashDash;
        } else {
          state = TokenizerState::InComment;
        }
        break;
      case TokenizerState::CommentDashDash:
        if (byte == '>') {
          emitClosed(*list, mark, i, SegmentKind::Comment, length);
          state = TokenizerState::InText;
        } else {
          state = TokenizerState::InComment;
        }
        break;
      case TokenizerState::AfterBangDash:
        if (byte == '-') {
          state = TokenizerState::InComment;
        } else {
          state = TokenizerState::InTag;
        }
        break;
      case TokenizerState::CommentQuote:
        if (byte == '\\') {
          state = TokenizerState::CommentQuoteEscape;
        } else if (byte == '"') {
          state = TokenizerState::InComment;
        }
        break;
      case TokenizerState::CommentQuoteEscape:
        state = TokenizerState::CommentQuote;
        break;
    }
  }
  if (mark < length) emit(*list, mark, length - 1, SegmentKind::Text, length);
  return list;
}
