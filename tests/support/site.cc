// Sites laid out by tests.
#include "tests/support/site.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

// Writes a list of SiteFile to disk in order and builds the exact response texts that tests
// compare with.
Site::Site(const std::vector<SiteFile>& files) {
  // mkdtemp creates the directory with mode 0700, which would keep nobody out.
  chmod(dir.path.c_str(), 0755);
  for (const SiteFile& file : files) {
    std::string full = dir.path + "/" + file.path;
    if (!file.path.empty() && file.path.back() == '/') {
      std::filesystem::create_directories(full);
      // The default 0644 has no search bit, so a directory left at it gets 0755; another mode,
      // such as 0500, is applied as given.
      chmod(full.c_str(), file.mode == 0644 ? 0755 : file.mode);
      continue;
    }
    writeFile(full, file.content);
    chmod(full.c_str(), file.mode);
  }
}

std::vector<std::string> Site::listing() const { return filesUnder(dir.path); }

std::string pageResponse(const std::string& body) { return "content-type: text/html\n\n" + body; }

// The empty line after Status ends the headers; `message` goes in unescaped, as markup.
std::string errorResponse(const std::string& status, const std::string& message) {
  return "content-type: text/html\nStatus: " + status + "\n\n<html><body><h3>Quillmere</h3>\n" +
         message + "</body></html>";
}

std::string noEntryPointResponse() {
  return errorResponse("400 Bad Request", "<p>no entry point specified</p>");
}

std::string invalidAliasResponse() {
  return errorResponse("404 Not Found", "<p>invalid alias</p>");
}

std::string noInputFileResponse() { return errorResponse("404 Not Found", "<p>no input file</p>"); }
