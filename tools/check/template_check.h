// Checks one template document as a pass reads it, with the program's own tokenizer, tag parser and
// script classifier, and collects the directives that the site check follows up.
#ifndef QUILLMERE_TOOLS_CHECK_TEMPLATE_CHECK_H_
#define QUILLMERE_TOOLS_CHECK_TEMPLATE_CHECK_H_

#include <string>
#include <string_view>
#include <vector>

#include "tools/check/diagnostic.h"

// A directive with the NAME it names and where its tag begins.
struct NamedDirective {
  std::string name;
  Position position;
  // For a DISPLAY: the element whose raw text it stands in, "style" or "script" (a script the
  // browser runs, not a server region); empty elsewhere.
  std::string_view rawTextElement;
};

// One directive of the document, in the order a pass carries them out.
enum class StepKind {
  Add = 0,      // index into TemplateFacts::adds
  Display = 1,  // index into TemplateFacts::displays
  Include = 2,  // index into TemplateFacts::includes
};
struct DirectiveStep {
  StepKind kind = StepKind::Add;
  std::size_t index = 0;
};

// What a document asks of the rest of the site.
struct TemplateFacts {
  std::vector<NamedDirective> includes;  // INCLUDE directives, NAME as written
  std::vector<NamedDirective> displays;  // DISPLAY directives, NAME as written
  // The variables that ADD directives with a VALUE assign, upper-cased (the name before any "=").
  std::vector<std::string> assignedNames;
  // The variables that every ADD directive assigns or removes, upper-cased, in document order.
  std::vector<std::string> adds;
  std::vector<DirectiveStep> steps;   // every ADD, DISPLAY and INCLUDE above, in document order
  std::vector<Position> perlRegions;  // the opening tags of regions whose scripts run as PERL
};

// Tokenizes and classifies `bytes` as a pass would (with `defaultLanguage`, the defaultLanguage
// setting) and appends findings under `fileName`: a tag or comment still open at the end, a comment that runs on
// past a "-->", a double quote whose quoted stretch keeps a comment open to the end, a server
// script region that never closes or whose language runs nothing, a PERL region outside a comment
// whose text the tokenizer cuts at a "<", a second opening tag inside a region, SPECIAL tags
// without a usable TYPE, with an unknown TYPE or without NAME, and unquoted values followed by more
// words. Yields the directives found. `bytes` must be shorter than 2^31 bytes.
TemplateFacts checkTemplateDocument(std::string_view bytes, const std::string& fileName,
                                    std::vector<Finding>& findings,
                                    std::string_view defaultLanguage = "PERL");

#endif  // QUILLMERE_TOOLS_CHECK_TEMPLATE_CHECK_H_
