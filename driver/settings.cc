// Loading the effective settings of a run.
#include "driver/settings.h"

#include "store/variable_store.h"

Settings loadSettings() {
  Settings settings;
  const char* value = getVariable("DEFAULTSCRIPT");
  settings.defaultLanguage = value != nullptr ? value : "PERL";

  // CGI gives an inherited CONTENT_TYPE the media type of the request's body; only the site's
  // own configuration decides the type of the response.
  value = getVariable("CONTENT_TYPE");
  bool fromSite = value != nullptr && variableOrigin("CONTENT_TYPE") == VariableOrigin::Site;
  settings.responseHeader = "content-type: ";
  settings.responseHeader += fromSite ? value : "text/html";
  settings.responseHeader += "\n\n";

  value = getVariable("USRFILE");
  settings.aliasFileName = value != nullptr ? value : "quillmere.usr";
  value = getVariable("SCRIPT_PERL");
  settings.scriptCommand = value != nullptr ? value : "SCRIPT_PERL";
  return settings;
}
