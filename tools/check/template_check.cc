// The checks on one template document. The segments come from the program's tokenizer and
// classifier; a copy of the list taken between the two shows what the classifier changed.
#include "tools/check/template_check.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include "common/text.h"
#include "template/script_classifier.h"
#include "template/segment.h"
#include "template/tag_parser.h"
#include "template/tokenizer.h"
#include "template/vocabulary.h"

namespace {

constexpr std::string_view kCommentOpen = "<!--";
constexpr std::string_view kCommentClose = "-->";

// An element whose content the browser reads as raw text (a style sheet, a script), where HTML
// escaping does not keep a value from changing what it does.
struct RawTextElement {
  std::string_view openWord;   // its tag name, upper case
  std::string_view closeWord;  // its closing tag's name
  std::string_view shown;      // as messages name it
};
constexpr RawTextElement kRawTextElements[] = {{"STYLE", "/STYLE", "style"},
                                               {kScriptWord, kScriptEndWord, "script"}};

struct DocumentContext {
  std::string_view bytes;
  const std::string& fileName;
  TextPositions positions;
  std::vector<Finding>& findings;

  Position at(std::int32_t index) const { return positionOf(positions, index); }
  void add(Severity severity, std::int32_t index, std::string message) {
    const Position position = at(index);
    findings.push_back({fileName, position.line, position.column, severity, std::move(message)});
  }
  std::string where(std::int32_t index) const {
    const Position position = at(index);
    return "line " + std::to_string(position.line) + ", column " + std::to_string(position.column);
  }
};

DocumentBuffer documentOf(std::string_view bytes) {
  DocumentBuffer document;
  document.length = static_cast<std::int32_t>(bytes.size());
  document.bytes = std::make_unique<unsigned char[]>(bytes.size() + 1);
  std::memcpy(document.bytes.get(), bytes.data(), bytes.size());
  return document;
}

// A double-quoted stretch of a comment: the tokenizer sees no "-->" in it.
struct QuotedStretch {
  std::int32_t open = -1;   // the opening double quote
  std::int32_t close = -1;  // the closing one; -1 when the document ends first
};

// Reads the comment that the "<!--" at `open` begins as the tokenizer reads it (its comment rows,
// which the tokenizer keeps to itself), up to where it closes or the document ends, and yields the
// first quoted stretch that holds a "-->": the double quote that kept the comment from closing
// there. None when no stretch hides one. A double quote right after '-' or "--" opens nothing.
std::optional<QuotedStretch> hidingStretch(std::string_view bytes, std::int32_t open) {
  enum class State {
    InComment,    // inside the comment, outside double quotes
    Dash,         // right after one '-'
    DashDash,     // right after "--"
    Quote,        // within double quotes
    QuoteEscape,  // within double quotes, right after a backslash
  };
  State state = State::InComment;
  QuotedStretch stretch;
  bool hides = false;  // the current stretch holds a "-->"
  const auto length = static_cast<std::int32_t>(bytes.size());
  for (std::int32_t i = open + static_cast<std::int32_t>(kCommentOpen.size()); i < length; ++i) {
    const char byte = bytes[static_cast<std::size_t>(i)];
    switch (state) {
      case State::InComment:
        if (byte == '"') {
          stretch.open = i;
          hides = false;
          state = State::Quote;
        } else if (byte == '-') {
          state = State::Dash;
        }
        break;
      case State::Dash:
        state = byte == '-' ? State::DashDash : State::InComment;
        break;
      case State::DashDash:
        if (byte == '>') return std::nullopt;
        state = State::InComment;
        break;
      case State::Quote:
        if (byte == '\\') {
          state = State::QuoteEscape;
        } else if (byte == '"') {
          if (hides) return QuotedStretch{stretch.open, i};
          state = State::InComment;
        } else if (byte == '>' && i - 2 > stretch.open &&
                   bytes[static_cast<std::size_t>(i - 1)] == '-' &&
                   bytes[static_cast<std::size_t>(i - 2)] == '-') {
          hides = true;
        }
        break;
      case State::QuoteEscape:
        state = State::Quote;
        break;
    }
  }
  if ((state == State::Quote || state == State::QuoteEscape) && hides) return stretch;
  return std::nullopt;
}

// The cause of a comment that runs to the end of the document, found by checkOpenAtEnd for the
// checks after it.
struct OpenComment {
  std::int32_t first = -1;               // the comment's "<!--"; -1 when none is open at the end
  std::optional<QuotedStretch> stretch;  // the quoted stretch that hid its "-->", if one did
};

// "the double quote at line L, column C opens a quoted stretch that hides " + `what`.
std::string quoteClause(const DocumentContext& document, const QuotedStretch& stretch,
                        std::string_view what) {
  return "the double quote at " + document.where(stretch.open) +
         " opens a quoted stretch that hides " + std::string(what);
}

// The tokenizer makes whatever is still open at the end of the document one last Text segment from
// its '<' on; a Text segment that follows a closed construct never begins with '<'. A comment held
// open by a double quote gets an error at the quote too; `insideRegion` says whether the comment
// holds a server script region's code.
OpenComment checkOpenAtEnd(DocumentContext& document, const std::vector<Segment>& lexical,
                           bool insideRegion) {
  OpenComment open;
  if (lexical.size() < 2) return open;
  const Segment& last = lexical.back();
  if (last.kind != SegmentKind::Text) return open;
  const std::string_view rest = document.bytes.substr(static_cast<std::size_t>(last.first));
  if (rest.empty() || rest.front() != '<') return open;
  if (rest.rfind(kCommentOpen, 0) != 0) {
    document.add(Severity::Error, last.first,
                 "this tag is never closed by a \">\" outside double quotes: from here to the end "
                 "of the file is plain text, and no directive in it is carried out");
    return open;
  }
  open.first = last.first;
  open.stretch = hidingStretch(document.bytes, last.first);
  std::string message =
      "this comment is never closed by \"-->\": from here to the end of the file is plain text, "
      "and no directive in it is carried out";
  if (open.stretch) {
    message += " (" + quoteClause(document, *open.stretch, "the \"-->\" that would close it") + ")";
  }
  document.add(Severity::Error, last.first, message);
  if (!open.stretch) return open;
  std::string cause =
      "this double quote opens a quoted stretch inside a comment; \"-->\" is not seen until the "
      "next unescaped double quote";
  if (open.stretch->close < 0) {
    cause += ", and none follows: the comment runs to the end of the file";
  } else {
    cause +=
        " (at " + document.where(open.stretch->close) + "), and the comment never closes after it";
  }
  if (insideRegion) cause += ", and so does the server script region whose code it holds";
  cause += "; pair it with a second double quote, or write it another way";
  if (insideRegion) cause += " (\\x22 in Perl)";
  document.add(Severity::Error, open.stretch->open, cause);
  return open;
}

// A comment closes at the first "--" + ">" after its opening dashes, except where a third dash or a
// double-quoted stretch intervenes; one that holds an earlier "-->" swallowed what its author meant
// to leave outside it.
void checkCommentEnds(DocumentContext& document, const std::vector<Segment>& lexical) {
  for (const Segment& segment : lexical) {
    if (segment.kind != SegmentKind::Comment) continue;
    const std::string_view comment =
        document.bytes.substr(static_cast<std::size_t>(segment.first),
                              static_cast<std::size_t>(segment.last - segment.first + 1));
    const std::size_t found = comment.find(kCommentClose, 2);
    if (found == std::string_view::npos || found + kCommentClose.size() >= comment.size()) continue;
    const auto hidden = segment.first + static_cast<std::int32_t>(found);
    std::string cause =
        "a third dash, the dashes of \"<!--\" or a double quote before it keep it open";
    if (comment.rfind(kCommentOpen, 0) == 0) {
      const std::optional<QuotedStretch> stretch = hidingStretch(document.bytes, segment.first);
      if (stretch && stretch->open < hidden && (stretch->close < 0 || stretch->close > hidden)) {
        cause = quoteClause(document, *stretch, "it");
      }
    }
    document.add(Severity::Warning, segment.first,
                 "this comment does not end at the \"-->\" at " + document.where(hidden) + " (" +
                     cause + "): it runs on to " + document.where(segment.last));
  }
}

// What one server script region holds, for the warnings given when it ends.
struct RegionPieces {
  bool wrapped = false;          // some of its code stands in a comment
  std::int32_t markup = -1;      // the first '<' the tokenizer read as markup inside it
  bool perl = false;             // its code runs as PERL
  std::int32_t openingTag = -1;  // index of the tag that opened it
};

void checkRegionPieces(DocumentContext& document, const RegionPieces& region) {
  if (region.openingTag < 0 || !region.perl || region.wrapped || region.markup < 0) return;
  document.add(
      Severity::Warning, region.openingTag,
      "this PERL region is not wrapped in \"<!--\" and \"-->\", and its text holds a \"<\" "
      "at " +
          document.where(region.markup) +
          ": the program reads what follows it as markup (a tag stays in the page, a "
          "directive is carried out), and perl gets the pieces around it as separate "
          "scripts; wrap the script in \"<!--\" and \"-->\"");
}

// Follows the regions through the classified list: a Tag the classifier made Suppressed is a
// region's opening SCRIPT tag or its closing /SCRIPT tag.
void checkRegions(DocumentContext& document, const DocumentBuffer& buffer, const SegmentList& list,
                  const std::vector<Segment>& lexical, const OpenComment& openComment,
                  TemplateFacts& facts) {
  std::int32_t start = -1;         // index of the tag that opened the current region
  std::int32_t opener = -1;        // the last opening tag in it, whose language governs
  std::int32_t languageSeen = -1;  // the opener whose language has been looked at
  RegionPieces pieces;
  for (std::size_t i = 1; i < list.segments.size(); ++i) {
    const Segment& segment = list.segments[i];
    if (lexical[i].kind == SegmentKind::Tag && segment.kind == SegmentKind::Suppressed) {
      if (equalsUpcased(segmentName(buffer, segment), kScriptWord)) {
        if (start >= 0) {
          document.add(Severity::Warning, segment.first,
                       "a second SCRIPT RUNON=SERVER tag inside the region opened at " +
                           document.where(list.segments[static_cast<std::size_t>(start)].first) +
                           ": it is dropped, and its language governs the rest of the region");
        } else {
          start = static_cast<std::int32_t>(i);
          pieces = RegionPieces();
          pieces.openingTag = segment.first;
        }
        opener = static_cast<std::int32_t>(i);
      } else {
        checkRegionPieces(document, pieces);
        pieces = RegionPieces();
        start = -1;
        opener = -1;
      }
      continue;
    }
    if (start < 0) continue;
    // A construct still open at the end is one last Text segment from its '<' on.
    const std::string_view rest = document.bytes.substr(static_cast<std::size_t>(lexical[i].first));
    const bool openAtEnd = lexical[i].kind == SegmentKind::Text && rest.front() == '<';
    if (lexical[i].kind == SegmentKind::Comment ||
        (openAtEnd && rest.rfind(kCommentOpen, 0) == 0)) {
      pieces.wrapped = true;
    } else if (pieces.markup < 0 && (segment.kind == SegmentKind::Tag || openAtEnd)) {
      pieces.markup = lexical[i].first;
    }
    if (segment.kind != SegmentKind::Script || languageSeen == opener) continue;
    languageSeen = opener;
    const Segment& openingTag = list.segments[static_cast<std::size_t>(opener)];
    const std::string_view language = scriptLanguage(buffer, list, segment);
    if (segment.hasName && equalsUpcased(language, kPerlWord)) {
      facts.perlRegions.push_back(document.at(openingTag.first));
      pieces.perl = true;
      continue;
    }
    std::string message =
        "this server script region is in the language " + quotedText(language) +
        ", which runs nothing: the region vanishes from the page without running; only PERL "
        "regions run";
    if (!findAttributeValue(buffer, attributesOf(list, openingTag), kLanguageWord)) {
      message += " (the tag names no LANGUAGE, so the DEFAULTSCRIPT setting decides)";
    }
    document.add(Severity::Error, openingTag.first, message);
  }
  if (start >= 0) {
    checkRegionPieces(document, pieces);
    std::string message =
        "this server script region is never closed by a /SCRIPT tag: everything after it to the "
        "end of the file is script";
    if (openComment.stretch && openComment.first > pieces.openingTag) {
      message += " (its comment never closes: " +
                 quoteClause(document, *openComment.stretch, "its \"-->\"") + ")";
    }
    document.add(Severity::Error, list.segments[static_cast<std::size_t>(start)].first, message);
  }
}

bool isDirectiveAttribute(std::string_view name) {
  return equalsUpcased(name, kTypeWord) || equalsUpcased(name, kNameWord) ||
         equalsUpcased(name, kValueWord);
}

// An unquoted value ends at the first blank: the words after it become attributes of their own,
// written without a value.
void checkUnquotedValues(DocumentContext& document, const DocumentBuffer& buffer,
                         AttributeList attributes) {
  for (std::size_t i = 0; i < attributes.size(); ++i) {
    const Attribute& attribute = attributes[i];
    if (attribute.valueOffset < 1 || buffer.bytes[attribute.valueOffset - 1] == '"') continue;
    std::size_t next = i + 1;
    std::string words;
    while (next < attributes.size() && attributes[next].valueOffset == kSpaceTextOffset &&
           !isDirectiveAttribute(attributeName(buffer, attributes[next]))) {
      words += ' ';
      words += attributeName(buffer, attributes[next]);
      ++next;
    }
    if (next == i + 1) continue;
    std::string name(attributeName(buffer, attribute));
    upcaseInPlace(name);
    const std::string value(attributeValue(buffer, attribute));
    document.add(Severity::Warning, attribute.nameOffset,
                 "the unquoted value " + quotedText(value) + " of " + name +
                     " ends at the blank before " + quotedText(words.substr(1)) +
                     ", which the program reads as attributes of their own: " + name + " is " +
                     quotedText(value) + "; quote a value that holds blanks: " + name + "=" +
                     quotedText(value + words));
    i = next - 1;
  }
}

void checkSpecialTag(DocumentContext& document, const DocumentBuffer& buffer,
                     const SegmentList& list, const Segment& segment,
                     std::string_view rawTextElement, TemplateFacts& facts) {
  const AttributeList attributes = attributesOf(list, segment);
  checkUnquotedValues(document, buffer, attributes);
  std::optional<std::string_view> type;
  if (!attributes.empty()) type = findAttributeValue(buffer, attributes, kTypeWord);
  if (!type) {
    document.add(Severity::Error, segment.first,
                 "SPECIAL tag without a TYPE value: it is left in the page as it stands");
    return;
  }
  const DirectiveRow* directive = findDirective(*type);
  if (directive == nullptr) {
    document.add(Severity::Error, segment.first,
                 (*type == " " ? std::string("SPECIAL tag whose TYPE has no value")
                               : "unknown TYPE " + quotedText(*type)) +
                     ": the tag is left in the page as it stands (TYPE is " +
                     std::string(directiveWordList()) + ")");
    return;
  }
  const std::optional<std::string_view> name = findAttributeValue(buffer, attributes, kNameWord);
  if (!name) {
    document.add(Severity::Error, segment.first,
                 "SPECIAL TYPE=" + std::string(directive->word) +
                     " without a NAME value: it is left in the page as it stands");
    return;
  }
  NamedDirective named{std::string(*name), document.at(segment.first), {}};
  switch (directive->type) {
    case DirectiveType::Display:
      named.rawTextElement = rawTextElement;
      facts.steps.push_back({StepKind::Display, facts.displays.size()});
      facts.displays.push_back(named);
      break;
    case DirectiveType::Include:
      facts.steps.push_back({StepKind::Include, facts.includes.size()});
      facts.includes.push_back(named);
      break;
    case DirectiveType::Add: {
      std::string assigned = named.name.substr(0, named.name.find('='));
      upcaseInPlace(assigned);
      if (assigned.empty()) break;
      facts.steps.push_back({StepKind::Add, facts.adds.size()});
      facts.adds.push_back(assigned);
      if (findAttributeValue(buffer, attributes, kValueWord)) {
        facts.assignedNames.push_back(assigned);
      }
      break;
    }
  }
}

// The raw-text element that a tag opens or closes: its name for "<style>", an empty view for
// "</style>", none for any other tag. The classifier has made a server region's tags Suppressed,
// so a SCRIPT tag here is one the browser runs.
std::optional<std::string_view> rawTextBoundary(const DocumentBuffer& buffer,
                                                const Segment& segment) {
  const std::string_view name = segmentName(buffer, segment);
  for (const RawTextElement& element : kRawTextElements) {
    if (equalsUpcased(name, element.openWord)) return element.shown;
    if (equalsUpcased(name, element.closeWord)) return std::string_view();
  }
  return std::nullopt;
}

}  // namespace

TemplateFacts checkTemplateDocument(std::string_view bytes, const std::string& fileName,
                                    std::vector<Finding>& findings,
                                    std::string_view defaultLanguage) {
  TemplateFacts facts;
  DocumentContext context{bytes, fileName, makeTextPositions(bytes), findings};
  const DocumentBuffer document = documentOf(bytes);
  std::unique_ptr<SegmentList> list = tokenizeDocument(&document);
  if (!list) return facts;
  const std::vector<Segment> lexical = list->segments;
  if (classifyScripts(&document, list.get(), defaultLanguage) == nullptr) return facts;

  const Segment& last = list->segments.back();
  const bool endsInRegion =
      last.kind == SegmentKind::Script && lexical.back().kind == SegmentKind::Text;
  const OpenComment openComment = checkOpenAtEnd(context, lexical, endsInRegion);
  checkCommentEnds(context, lexical);
  checkRegions(context, document, *list, lexical, openComment, facts);
  std::string_view rawTextElement;
  for (const Segment& segment : list->segments) {
    if (segment.kind != SegmentKind::Tag || !segment.hasName) continue;
    if (const std::optional<std::string_view> boundary = rawTextBoundary(document, segment)) {
      rawTextElement = *boundary;
    } else if (equalsUpcased(segmentName(document, segment), kSpecialWord)) {
      checkSpecialTag(context, document, *list, segment, rawTextElement, facts);
    }
  }
  return facts;
}
