// The effective settings of a run, read once from the variables right after the configuration file
// has been applied. Nothing later in the request changes them.
#ifndef QUILLMERE_DRIVER_SETTINGS_H_
#define QUILLMERE_DRIVER_SETTINGS_H_

#include <string>

struct Settings {
  // Language of a server script region whose SCRIPT tag names none (DEFAULTSCRIPT).
  std::string defaultLanguage = "PERL";
  // "content-type: " TYPE "\n\n", written first on every response.
  std::string responseHeader = "content-type: text/html\n\n";
  // The alias file (USRFILE).
  std::string aliasFileName = "quillmere.usr";
  // The command line that runs a PERL region (SCRIPT_PERL).
  std::string scriptCommand = "SCRIPT_PERL";
};

// The settings the variables give now, with the defaults for a variable that does not exist. The
// response's content type is the configuration file's CONTENT_TYPE when the file gave one, and
// "text/html" otherwise: an inherited CONTENT_TYPE describes the request's body, not the response.
// The request reads them once, right after the configuration file, and keeps them unchanged.
Settings loadSettings();

#endif  // QUILLMERE_DRIVER_SETTINGS_H_
