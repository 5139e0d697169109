// The tokenizer: one forward scan that divides a document into text, tag and comment segments.
#include "template/tokenizer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "template/byte_run.h"

namespace {

// The index of the first '<' at or after `from`, or `length` when there is none.
std::int32_t nextOpen(const unsigned char* bytes, std::int32_t from, std::int32_t length) {
  const void* found = std::memchr(bytes + from, '<', static_cast<std::size_t>(length - from));
  if (found == nullptr) return length;
  return static_cast<std::int32_t>(static_cast<const unsigned char*>(found) - bytes);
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
// The scan stops after each segment it yields and goes on from there at the next call.
bool nextSegment(TokenizerScan& scan, Segment& segment) {
  const unsigned char* bytes = scan.bytes;
  const std::int32_t length = scan.length;
  // Yields the bytes from the start mark to `last`, which the scan has read.
  auto yield = [&](std::int32_t last, SegmentKind kind) {
    segment = Segment{};
    segment.first = scan.mark;
    segment.last = last;
    segment.kind = kind;
    scan.mark = last + 1;
    return true;
  };
  for (std::int32_t i = scan.next; i < length; ++i) {
    const unsigned char byte = bytes[i];
    switch (scan.state) {
      case TokenizerState::InText:
        if (byte == '<') {
          scan.state = TokenizerState::InTag;
          if (scan.mark < i) {
            scan.next = i + 1;
            return yield(i - 1, SegmentKind::Text);
          }
        } else {
          // Every byte up to the next '<' stays in text: pass over them in one search.
          i = nextOpen(bytes, i + 1, length) - 1;
        }
        break;
      case TokenizerState::InTag:
        if (byte == '!') {
          scan.state = TokenizerState::AfterBang;
        } else if (byte == '"') {
          scan.state = TokenizerState::TagQuote;
        } else if (byte == '>') {
          scan.state = TokenizerState::InText;
          scan.next = i + 1;
          return yield(i, SegmentKind::Tag);
        } else {
          // Every byte up to the next '!', '"' or '>' stays in the tag: pass over them at once.
          i = lastOfRun<kTagRunStops>(bytes, i, length - 1, length - 1);
        }
        break;
      case TokenizerState::TagQuote:
        if (byte == '\\') {
          scan.state = TokenizerState::TagQuoteEscape;
        } else if (byte == '"') {
          scan.state = TokenizerState::InTag;
        } else {
          // Every byte up to the next '\\' or '"' stays within the quotes.
          i = lastOfRun<kQuoteRunStops>(bytes, i, length - 1, length - 1);
        }
        break;
      case TokenizerState::TagQuoteEscape:
        scan.state = TokenizerState::TagQuote;
        break;
      case TokenizerState::AfterBang:
        if (byte == '>') {
          scan.state = TokenizerState::InText;
          scan.next = i + 1;
          return yield(i, SegmentKind::Comment);
        } else if (byte == '-') {
          scan.state = TokenizerState::AfterBangDash;
        } else {
          scan.state = TokenizerState::InTag;
        }
        break;
      case TokenizerState::InComment:
        if (byte == '"') {
          scan.state = TokenizerState::CommentQuote;
        } else if (byte == '-') {
          scan.state = TokenizerState::CommentDash;
        } else {
          // Every byte up to the next '"' or '-' stays in the comment.
          i = lastOfRun<kCommentRunStops>(bytes, i, length - 1, length - 1);
        }
        break;
      case TokenizerState::CommentDash:
        if (byte == '-') {
          scan.state = TokenizerState::CommentDashDash;
        } else {
          scan.state = TokenizerState::InComment;
        }
        break;
      case TokenizerState::CommentDashDash:
        if (byte == '>') {
          scan.state = TokenizerState::InText;
          scan.next = i + 1;
          return yield(i, SegmentKind::Comment);
        } else {
          scan.state = TokenizerState::InComment;
        }
        break;
      case TokenizerState::AfterBangDash:
        if (byte == '-') {
          scan.state = TokenizerState::InComment;
        } else {
          scan.state = TokenizerState::InTag;
        }
        break;
      case TokenizerState::CommentQuote:
        if (byte == '\\') {
          scan.state = TokenizerState::CommentQuoteEscape;
        } else if (byte == '"') {
          scan.state = TokenizerState::InComment;
        } else {
          i = lastOfRun<kQuoteRunStops>(bytes, i, length - 1, length - 1);
        }
        break;
      case TokenizerState::CommentQuoteEscape:
        scan.state = TokenizerState::CommentQuote;
        break;
    }
  }
  scan.next = length;
  if (scan.mark < length) return yield(length - 1, SegmentKind::Text);
  return false;
}

TokenizerScan startScan(const DocumentBuffer& document) {
  TokenizerScan scan;
  scan.bytes = document.bytes.get();
  scan.length = scan.bytes == nullptr ? 0 : std::max(document.length, 0);
  return scan;
}

std::unique_ptr<SegmentList> tokenizeDocument(const DocumentBuffer* document) {
  if (document == nullptr) return nullptr;
  auto list = std::make_unique<SegmentList>();
  appendSegment(*list, 0, 0, SegmentKind::Suppressed);
  TokenizerScan scan = startScan(*document);
  std::vector<Segment>& segments = list->segments;
  Segment segment;
  while (nextSegment(scan, segment)) {
    // Room by the density of the document read so far.
    if (segments.size() == segments.capacity()) {
      segments.reserve(roomForDocument(segments.size(), segment.last + 1, scan.length));
    }
    segments.push_back(segment);
  }
  return list;
}
