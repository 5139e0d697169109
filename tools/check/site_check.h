// The site checker: reads a site's configuration file and alias file as a request would, follows
// every entry point's template and every file it includes as the program does, and reports what the
// program would pass over in silence.
#ifndef QUILLMERE_TOOLS_CHECK_SITE_CHECK_H_
#define QUILLMERE_TOOLS_CHECK_SITE_CHECK_H_

#include <cstdint>
#include <string>
#include <vector>

#include "tools/check/diagnostic.h"

struct SiteCheck {
  bool ran = false;               // false when the check could not run at all
  std::string failure;            // why, when it could not
  std::vector<Finding> findings;  // by file (in the order the files were read), line and column
  std::int32_t filesRead = 0;     // the configuration file, the alias file, templates, includes
};

// Checks the site in the current working directory. Applies the configuration file to this
// process's environment and loads the settings, as the program does, so the alias file is the
// one the program reads and regions without LANGUAGE take the program's default language.
// Changes the working directory while it runs and is back in the site directory when it returns.
// Could not run: the working directory cannot be read, or neither "quillmere.cfg" nor the alias
// file exists.
SiteCheck checkSite();

// 2 when the check could not run, 1 when it found an error, 0 otherwise.
int checkExitStatus(const SiteCheck& check);

// One line per finding, then a summary line ("quillmere-check: 2 errors, 1 warning, 1 note in 6
// files" or "quillmere-check: no problems in 6 files"); every line ends with LF.
std::string formatReport(const SiteCheck& check);

#endif  // QUILLMERE_TOOLS_CHECK_SITE_CHECK_H_
