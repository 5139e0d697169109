// Links between exported pages: the page is read as a browser's HTML tokenizer reads it, as far as
// finding tags, their attributes and their values goes: comments, markup declarations and the
// text of elements whose content is not markup (SCRIPT, STYLE, ...) hold no links.
#include "tools/export/entry_links.h"

#include <cstdio>
#include <vector>

namespace {

// The elements whose content a browser reads as text up to their end tag, not as markup.
constexpr std::string_view kTextOnlyElements[] = {"script", "style",   "textarea", "title",   "xmp",
                                                  "iframe", "noembed", "noframes", "noscript"};

// HTML's whitespace: TAB, LF, FF, CR and SPACE (VT is not among them).
bool isHtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Whether `page` at `at` holds `word` in any letter case (`word` is lower case).
bool holdsAt(std::string_view page, std::size_t at, std::string_view word) {
  return at + word.size() <= page.size() && lowered(page.substr(at, word.size())) == word;
}

// Where the comment whose "<!--" ends just before `at` ends: just past its "-->" (or "--!>"; and
// "<!-->" and "<!--->" are whole comments); the end of the page when it never ends.
std::size_t commentEnd(std::string_view page, std::size_t at) {
  if (page.substr(at, 1) == ">") return at + 1;
  if (page.substr(at, 2) == "->") return at + 2;
  for (std::size_t i = at; i < page.size(); ++i) {
    if (page.substr(i, 3) == "-->") return i + 3;
    if (page.substr(i, 4) == "--!>") return i + 4;
  }
  return page.size();
}

// Where the text of element `name` that starts at `at` ends: at its end tag ("</name" in any case,
// then a space, "/" or ">"); the end of the page when there is none.
std::size_t textOnlyEnd(std::string_view page, std::size_t at, std::string_view name) {
  for (std::size_t i = page.find("</", at); i != std::string_view::npos;
       i = page.find("</", i + 2)) {
    const std::size_t after = i + 2 + name.size();
    if (holdsAt(page, i + 2, name) && (after == page.size() || isHtmlSpace(page[after]) ||
                                       page[after] == '/' || page[after] == '>')) {
      return i;
    }
  }
  return page.size();
}

// The link that replaces the href value `value`, or the empty text when it names none of
// `entryPoints` as a whole.
std::string linkTarget(std::string_view value, const std::set<std::string>& entryPoints) {
  // A "&" starts a further parameter, or a character reference that may spell anything.
  if (value.find('&') != std::string_view::npos) return "";
  const std::size_t hash = value.find('#');
  const std::string_view base = value.substr(0, hash);
  const std::string_view fragment = hash == std::string_view::npos ? "" : value.substr(hash);
  std::string_view entryPoint;
  if (base == "/" || base == "./") {
    entryPoint = "home";
  } else if (base.substr(0, 1) == "?") {
    entryPoint = base.substr(1);
  } else if (base.substr(0, 2) == "/?") {
    entryPoint = base.substr(2);
  } else if (base.substr(0, 3) == "./?") {
    entryPoint = base.substr(3);
  } else {
    return "";
  }
  if (entryPoint.empty() || entryPoints.count(std::string(entryPoint)) == 0) return "";
  return exportedLinkName(entryPoint) + std::string(fragment);
}

// A value of a tag to be replaced once the tag is seen to close.
struct Replacement {
  std::size_t first;  // the value's first byte
  std::size_t end;    // just past its last byte
  std::string link;
};

}  // namespace

std::string exportedLinkName(std::string_view entryPoint) {
  std::string name;
  for (const char c : std::string(entryPoint) + ".html") {
    if (isAsciiLetter(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
        c == '~') {
      name += c;
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
      name += escaped;
    }
  }
  return name;
}

RewrittenPage rewriteEntryLinks(std::string_view page, const std::set<std::string>& entryPoints) {
  RewrittenPage result;
  const std::size_t size = page.size();
  std::size_t copied = 0;  // page[0, copied) is in result.page
  std::size_t i = 0;
  std::vector<Replacement> pending;
  while (i < size) {
    const std::size_t open = page.find('<', i);
    if (open == std::string_view::npos || open + 1 == size) break;
    i = open + 1;
    if (page.substr(i, 3) == "!--") {
      i = commentEnd(page, i + 3);
      continue;
    }
    const bool endTag = page[i] == '/';
    const std::size_t nameStart = endTag ? i + 1 : i;
    if (nameStart == size) break;
    if (!isAsciiLetter(page[nameStart])) {
      // "<!...>", "<?...>" and "</ ...>" are read as comments up to the next ">"; a "<" before
      // anything else is text.
      if (page[i] == '!' || page[i] == '?' || endTag) {
        const std::size_t close = page.find('>', i);
        i = close == std::string_view::npos ? size : close + 1;
      }
      continue;
    }
    i = nameStart;
    while (i < size && !isHtmlSpace(page[i]) && page[i] != '/' && page[i] != '>') ++i;
    const std::string name = lowered(page.substr(nameStart, i - nameStart));

    // The attributes, each a name and, after a "=", a value in double or single quotes or bare.
    pending.clear();
    bool closed = false;
    while (i < size) {
      if (isHtmlSpace(page[i]) || page[i] == '/') {
        ++i;
        continue;
      }
      if (page[i] == '>') {
        closed = true;
        ++i;
        break;
      }
      const std::size_t attributeStart = i++;  // its first byte is part of the name, "=" too
      while (i < size && !isHtmlSpace(page[i]) && page[i] != '/' && page[i] != '>' &&
             page[i] != '=') {
        ++i;
      }
      const std::string attribute = lowered(page.substr(attributeStart, i - attributeStart));
      while (i < size && isHtmlSpace(page[i])) ++i;
      if (i == size || page[i] != '=') continue;
      ++i;
      while (i < size && isHtmlSpace(page[i])) ++i;
      if (i == size || page[i] == '>') continue;
      std::size_t valueStart = i;
      std::size_t valueEnd = i;
      if (page[i] == '"' || page[i] == '\'') {
        valueStart = i + 1;
        valueEnd = page.find(page[i], valueStart);
        if (valueEnd == std::string_view::npos) break;
        i = valueEnd + 1;
      } else {
        while (i < size && !isHtmlSpace(page[i]) && page[i] != '>') ++i;
        valueEnd = i;
      }
      if (!endTag && attribute == "href" && name != "base") {
        std::string link = linkTarget(page.substr(valueStart, valueEnd - valueStart), entryPoints);
        if (!link.empty()) pending.push_back({valueStart, valueEnd, std::move(link)});
      }
    }
    // A tag that runs to the end of the page is no element; nothing after it is markup.
    if (!closed) break;
    for (const Replacement& replacement : pending) {
      result.page.append(page.substr(copied, replacement.first - copied));
      result.page += replacement.link;
      copied = replacement.end;
      ++result.rewritten;
    }
    if (endTag) continue;
    if (name == "plaintext") break;
    for (const std::string_view textOnly : kTextOnlyElements) {
      if (name == textOnly) i = textOnlyEnd(page, i, name);
    }
  }
  result.page.append(page.substr(copied));
  return result;
}
