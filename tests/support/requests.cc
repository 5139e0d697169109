// Requests and sites for end-to-end cases.
#include "tests/support/requests.h"

// Assembles the strings and file lists that describe a request and its site, without touching the
// disk or the environment.
std::vector<std::string> query(const std::string& text) {
  return {"REQUEST_METHOD=GET", "QUERY_STRING=" + text};
}

// Counts bytes: a body of "a=1" gives CONTENT_LENGTH=3.
std::vector<std::string> post(const std::string& body) {
  return {"REQUEST_METHOD=POST", "CONTENT_LENGTH=" + std::to_string(body.size())};
}

std::vector<SiteFile> site(const std::string& configuration, const std::string& page,
                           const std::vector<SiteFile>& more) {
  std::vector<SiteFile> files = {kAliases, {"quillmere.cfg", configuration}, {"page.html", page}};
  // Site writes the list in order, so an entry of `more` that repeats an earlier path replaces
  // that file's content.
  files.insert(files.end(), more.begin(), more.end());
  return files;
}

std::string perl(const std::string& code) {
  return "<SCRIPT RUNON=SERVER LANGUAGE=PERL><!--\n" + code + "\n--></SCRIPT>";
}

// Each input byte is looked at once, so inserted ampersands are not escaped again, while a text
// already holding &lt; becomes &amp;lt;.
std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string repeat(const std::string& text, std::size_t times) {
  std::string out;
  out.reserve(text.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}
