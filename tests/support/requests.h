// The requests and sites that end-to-end cases are made of: the alias file most sites use, GET and
// POST requests as a web server passes them, a site of one configuration and one template, a
// server script region, and a value escaped as DISPLAY escapes it.
#ifndef QUILLMERE_TESTS_SUPPORT_REQUESTS_H_
#define QUILLMERE_TESTS_SUPPORT_REQUESTS_H_

#include <cstddef>
#include <string>
#include <vector>

#include "tests/support/site.h"

// The alias file quillmere.usr with one entry point, "home", that names page.html.
inline const SiteFile kAliases = {"quillmere.usr", "home page.html\n"};

// The environment of a GET request of "home".
inline const std::vector<std::string> kGet = {"REQUEST_METHOD=GET", "QUERY_STRING=home"};

// The environment of a GET request whose QUERY_STRING is `text`.
std::vector<std::string> query(const std::string& text);

// The environment of a POST request whose body is `body`: its CONTENT_LENGTH. The body itself goes
// to standard input (EndToEndCase::body, CgiRun::body).
std::vector<std::string> post(const std::string& body);

// A site of kAliases, quillmere.cfg holding `configuration` and page.html holding `page`, then
// `more`, in that order.
std::vector<SiteFile> site(const std::string& configuration, const std::string& page,
                           const std::vector<SiteFile>& more = {});

// A server script region in PERL holding `code` on lines of its own, wrapped in a comment.
std::string perl(const std::string& code);

// `text` as DISPLAY inserts a value from outside: & < > " ' as entity references, every other
// byte as it is.
std::string escaped(const std::string& text);

// `text` written `times` times over.
std::string repeat(const std::string& text, std::size_t times);

#endif  // QUILLMERE_TESTS_SUPPORT_REQUESTS_H_
