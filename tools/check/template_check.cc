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

namespace {

constexpr std::string_view kCommentClose = "-->";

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

// The tokenizer makes whatever is still open at the end of the document one last Text segment from
// its '<' on; a Text segment that follows a closed construct never begins with '<'.
void checkOpenAtEnd(DocumentContext& document, const std::vector<Segment>& lexical) {
  if (lexical.size() < 2) return;
  const Segment& last = lexical.back();
  if (last.kind != SegmentKind::Text) return;
  const std::string_view rest = document.bytes.substr(static_cast<std::size_t>(last.first));
  if (rest.empty() || rest.front() != '<') return;
  if (rest.rfind("<!--", 0) == 0) {
    document.add(Severity::Error, last.first,
                 "this comment is never closed by \"-->\": from here to the end of the file is "
                 "plain text, and no directive in it is carried out");
  } else {
    document.add(Severity::Error, last.first,
                 "this tag is never closed by a \">\" outside double quotes: from here to the end "
                 "of the file is plain text, and no directive in it is carried out");
  }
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
    document.add(Severity::Warning, segment.first,
                 "this comment does not end at the \"-->\" at " +
                     document.where(segment.first + static_cast<std::int32_t>(found)) +
                     " (a third dash, the dashes of \"<!--\" or a double quote before it keep it "
                     "open): it runs on to " +
                     document.where(segment.last));
  }
}

// Follows the regions through the classified list: a Tag the classifier made Suppressed is a
// region's opening SCRIPT tag or its closing /SCRIPT tag.
void checkRegions(DocumentContext& document, const DocumentBuffer& buffer, const SegmentList& list,
                  const std::vector<Segment>& lexical, TemplateFacts& facts) {
  std::int32_t start = -1;         // index of the tag that opened the current region
  std::int32_t opener = -1;        // the last opening tag in it, whose language governs
  std::int32_t languageSeen = -1;  // the opener whose language has been looked at
  for (std::size_t i = 1; i < list.segments.size(); ++i) {
    const Segment& segment = list.segments[i];
    if (lexical[i].kind == SegmentKind::Tag && segment.kind == SegmentKind::Suppressed) {
      if (equalsUpcased(segmentName(buffer, segment), "SCRIPT")) {
        if (start >= 0) {
          document.add(Severity::Warning, segment.first,
                       "a second SCRIPT RUNON=SERVER tag inside the region opened at " +
                           document.where(list.segments[static_cast<std::size_t>(start)].first) +
                           ": it is dropped, and its language governs the rest of the region");
        } else {
          start = static_cast<std::int32_t>(i);
        }
        opener = static_cast<std::int32_t>(i);
      } else {
        start = -1;
        opener = -1;
      }
      continue;
    }
    if (segment.kind != SegmentKind::Script || opener < 0 || languageSeen == opener) continue;
    languageSeen = opener;
    const Segment& openingTag = list.segments[static_cast<std::size_t>(opener)];
    const std::string_view language = scriptLanguage(buffer, list, segment);
    if (segment.hasName && equalsUpcased(language, "PERL")) {
      facts.perlRegions.push_back(document.at(openingTag.first));
      continue;
    }
    std::string message =
        "this server script region is in the language " + quotedText(language) +
        ", which runs nothing: the region vanishes from the page without running; only PERL "
        "regions run";
    if (!findAttributeValue(buffer, attributesOf(list, openingTag), "LANGUAGE")) {
      message += " (the tag names no LANGUAGE, so the DEFAULTSCRIPT setting decides)";
    }
    document.add(Severity::Error, openingTag.first, message);
  }
  if (start >= 0) {
    document.add(Severity::Error, list.segments[static_cast<std::size_t>(start)].first,
                 "this server script region is never closed by a /SCRIPT tag: everything after it "
                 "to the end of the file is script");
  }
}

void checkSpecialTag(DocumentContext& document, const DocumentBuffer& buffer,
                     const SegmentList& list, const Segment& segment, TemplateFacts& facts) {
  const AttributeList attributes = attributesOf(list, segment);
  std::optional<std::string_view> type;
  if (!attributes.empty()) type = findAttributeValue(buffer, attributes, "TYPE");
  if (!type) {
    document.add(Severity::Error, segment.first,
                 "SPECIAL tag without a TYPE value: it is left in the page as it stands");
    return;
  }
  const bool isDisplay = equalsUpcased(*type, "DISPLAY");
  const bool isInclude = equalsUpcased(*type, "INCLUDE");
  const bool isAdd = equalsUpcased(*type, "ADD");
  if (!isDisplay && !isInclude && !isAdd) {
    document.add(Severity::Error, segment.first,
                 (*type == " " ? std::string("SPECIAL tag whose TYPE has no value")
                               : "unknown TYPE " + quotedText(*type)) +
                     ": the tag is left in the page as it stands (TYPE is DISPLAY, INCLUDE or "
                     "ADD)");
    return;
  }
  std::string upperType(*type);
  upcaseInPlace(upperType);
  const std::optional<std::string_view> name = findAttributeValue(buffer, attributes, "NAME");
  if (!name) {
    document.add(
        Severity::Error, segment.first,
        "SPECIAL TYPE=" + upperType + " without a NAME value: it is left in the page as it stands");
    return;
  }
  const NamedDirective directive{std::string(*name), document.at(segment.first)};
  if (isDisplay) {
    facts.displays.push_back(directive);
  } else if (isInclude) {
    facts.includes.push_back(directive);
  } else if (findAttributeValue(buffer, attributes, "VALUE")) {
    std::string assigned = directive.name.substr(0, directive.name.find('='));
    upcaseInPlace(assigned);
    if (!assigned.empty()) facts.assignedNames.push_back(assigned);
  }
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

  checkOpenAtEnd(context, lexical);
  checkCommentEnds(context, lexical);
  checkRegions(context, document, *list, lexical, facts);
  for (const Segment& segment : list->segments) {
    if (segment.kind == SegmentKind::Tag && segment.hasName &&
        equalsUpcased(segmentName(document, segment), "SPECIAL")) {
      checkSpecialTag(context, document, *list, segment, facts);
    }
  }
  return facts;
}
