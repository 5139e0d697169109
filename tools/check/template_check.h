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
};

// What a document asks of the rest of the site.
struct TemplateFacts {
  std::vector<NamedDirective> includes;  // INCLUDE directives, NAME as written
  std::vector<NamedDirective> displays;  // DISPLAY directives, NAME as written
  // The variables that ADD directives with a VALUE assign, upper-cased (the name before any "=").
  std::vector<std::string> assignedNames;
  std::vector<Position> perlRegions;  // the opening tags of regions whose scripts run as PERL
};

// Tokenizes and classifies `bytes` as a pass would (with `defaultLanguage`, the defaultLanguage
// setting) and appends findings under `fileName`: a tag or comment still open at the end, a comment
// that runs on past a "-->", a server script region that never closes or whose language runs
// nothing, a second opening tag inside a region, SPECIAL tags without a usable TYPE, with an
// unknown TYPE or without NAME. Yields the directives found. `bytes` must be shorter than 2^31
// bytes.
TemplateFacts checkTemplateDocument(std::string_view bytes, const std::string& fileName,
                                    std::vector<Finding>& findings,
                                    std::string_view defaultLanguage = "PERL");

#endif  // QUILLMERE_TOOLS_CHECK_TEMPLATE_CHECK_H_
