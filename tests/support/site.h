// A site laid out by a test in a fresh temporary directory: configuration, alias file, templates
// and subdirectories.
#ifndef QUILLMERE_TESTS_SUPPORT_SITE_H_
#define QUILLMERE_TESTS_SUPPORT_SITE_H_

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

// One file of a site. A path ending in "/" makes a directory. `mode` is applied after writing.
struct SiteFile {
  std::string path;
  std::string content;
  unsigned mode = 0644;
};

// Lays out `files` in a new temporary directory, readable by every user so that a process run as
// nobody can serve it; removed with everything in it on destruction.
struct Site {
  explicit Site(const std::vector<SiteFile>& files);
  std::string path() const { return dir.path; }
  // Every file under the site, as paths relative to it, sorted.
  std::vector<std::string> listing() const;
  ScopedTempDir dir;
};

// The response the program writes for a page: the default header, then the body.
std::string pageResponse(const std::string& body);

// The response for one of the three error pages, with its CGI status.
std::string errorResponse(const std::string& status, const std::string& message);

// The three error pages as the program writes them with the default content type: no entry point
// in the request (400), an entry point that the alias file does not list (404), and a template that
// cannot be opened (404).
std::string noEntryPointResponse();
std::string invalidAliasResponse();
std::string noInputFileResponse();

#endif  // QUILLMERE_TESTS_SUPPORT_SITE_H_
