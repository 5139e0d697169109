// Links between exported pages: a link that asks the CGI program for an entry point ("?entry",
// "/?entry") becomes a link to the file that entry point is exported to ("entry.html"), so that
// the exported folder browses as files.
#ifndef QUILLMERE_TOOLS_EXPORT_ENTRY_LINKS_H_
#define QUILLMERE_TOOLS_EXPORT_ENTRY_LINKS_H_

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

// The file name an entry point is exported to, as it goes into a link relative to the page:
// ENTRY.html with every byte other than a letter, a digit, "-", ".", "_" and "~" percent-encoded
// (so that a ":" cannot read as a scheme, nor a "%", "#" or "?" as anything but part of the name).
std::string exportedLinkName(std::string_view entryPoint);

// What rewriteEntryLinks made: the page, and how many links it changed.
struct RewrittenPage {
  std::string page;
  std::int32_t rewritten = 0;
};

// Rewrites the links of `page`, read as a browser reads HTML, that name one of `entryPoints` and
// nothing more: the value of an href attribute (of any element but BASE) that is exactly "?E",
// "/?E" or "./?E", or "/" or "./" for the entry point "home" (the shipped server configurations
// serve "/" as "?home"), each optionally followed by a "#fragment", which is kept. Every other
// byte is kept as it is: a link with further parameters ("?E&amp;x=1") gives another page than the
// exported one and is left alone, and so are form actions, links in comments and in the text of
// SCRIPT, STYLE, TEXTAREA, TITLE and the like, and the attributes of a tag that never closes.
RewrittenPage rewriteEntryLinks(std::string_view page, const std::set<std::string>& entryPoints);

#endif  // QUILLMERE_TOOLS_EXPORT_ENTRY_LINKS_H_
